// The installer's start-up and shutdown, as the program entry runs them, and
// the process-wide facts start-up leaves behind: the program paths, the
// internal archive, the preset destination, the streaming and skinned flags
// and the program to start at shutdown.
#pragma once
#include <string>

#include "InstallResult.h"
#include "OperationList.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

// Prepares the run before any window exists: the command line, the program
// paths, the internal archive, the skin archive, the tables, the hand-offs,
// streaming, the run's symbols, the temporary data folder, the conditions,
// the patch script, the preset destination and the decryption key. True
// when the program may go on to its main window; a failed step has shown
// its message. Reads this process's command line, or the arguments given
// (argument 0 being the program).
bool StartUpInstaller();
bool StartUpInstaller(int count, const char* const* arguments);
// Finishes in the folder what runs ended from outside left there, from the
// journals this program's records name (their rollback, or the rest of
// their removal: FinishEndedCommit), each step a line carried to the run's
// install log; nothing for a dry run. Start-up calls it for the bootstrap
// folder and the located game's folder before anything reads the game
// there. While another copy holds the folder's lock, it waits, and hands
// over to that copy once its window is up: a CANCEL without a text then,
// and start-up ends handed over. An ERROR when a step failed. Where
// something was finished, its MESSAGE comes first in what start-up shows
// should it stop, and the carried lines then go into the folder's install
// log as this run's entry.
InstallResult FinishEndedRunIn(const std::string& folder);
// The WARNINGs of FinishEndedRunIn (what stays of an ended run), taken once
// by the run that goes on, for its message log.
MessageList TakeRecoveryWarnings();
// Undoes what outlives a run: streaming, the program to start at shutdown,
// the temporary data folder. Runs whatever start-up gave.
void ShutDownInstaller();

// How start-up ended.
enum class StartUpOutcome {
    ready,       // the program goes on to its run
    handedOver,  // another installer took over (a running one, or a newer one)
    failed,      // a step failed (its message shown)
};
StartUpOutcome GetStartUpOutcome();

// The program's exit codes.
namespace ExitCode {
constexpr int completed = 0;      // the run completed, or start-up handed over
constexpr int notCompleted = 1;   // the run did not complete
constexpr int startUpFailed = 2;  // start-up failed (its message shown)
constexpr int canceled = 3;       // the user cancelled the run
}  // namespace ExitCode
// The exit code of a run that did not reach its install: from the outcome
// (completed for a hand-over, startUpFailed for a failure).
int GetStartUpExitCode();

// The running program's folder, with its trailing separator.
std::string GetProgramFolder();
// The program that started the install (the path option, else this program).
std::string GetBootstrapEXE();
// The install folder fixed before the run (with its trailing '\'); empty when
// none.
std::string GetPresetDestination();
void SetPresetDestination(const std::string& folder);
// True when start-up found a streaming manifest beside the bootstrap program.
bool IsStreamingMode();
// The internal archive start-up opened; null before (or without) it.
ArchiveHandle GetInternalArchive();

// Whether the skin archive opened at start-up: the progress window and the
// message list then take their skinned look.
bool IsSkinnedLook();
void SetSkinnedLook(bool skinned);

}  // namespace Vardmoor

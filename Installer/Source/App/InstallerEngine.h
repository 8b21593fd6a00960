// The object that runs an install: it owns the run's operation list and
// carries the flags the user interface and the operations consult.
#pragma once
#include <cstdint>
#include <string>

#include "OperationList.h"

namespace Vardmoor {

class LauncherClient;

class InstallerEngine : public OperationList {
public:
    // Starts a run on the user-interface thread (the program entry calls it
    // when a preset destination exists): resets, the conditions ("a,b"; the
    // first empty field ends them), the agreement folder, then the script.
    // Ignored while installing.
    static void Start(const std::string& conditions);
    // Finds the install folder (the preset destination, ForceInstallPath, the
    // registry, else the folder dialog) and goes on with it.
    static void ChooseLocation();
    // The worker's phases: Preflight, Execute, the commit, the change list
    // and Postflight; true when the install completed.
    static bool Install(MessageList& messages);
    // The last run's outcome.
    static bool IsComplete();
    // The program's exit code for the run (ExitCode of App/Startup.h):
    // completed, notCompleted or canceled; completed before any run.
    static int GetExitCode();
    // The page the progress window shows; empty when none.
    static const std::string& GetNotesPath();

    // The cancel request: written by the user-interface thread, read between
    // operations and inside long loops by the install worker. Once the
    // commit has begun a cancel changes nothing: a committed install is
    // never undone.
    static bool IsCanceled();
    // Before the commit: asks the user interface to disable the Cancel
    // button (posted), then sets the flag. From the commit on: nothing.
    static void Cancel();
    // A run's start clears the flag.
    static void ClearCanceled();
    // The commit has begun (or is done); a cancel no longer counts.
    static bool IsCommitting();
    // Running to committing, unless a cancel came first (false).
    static bool BeginCommit();

    // From just before the install worker starts until FinishInstallerRun
    // has the run's exit code: a close meanwhile cancels.
    static bool IsInstalling();
    static void SetInstalling(bool installing);

    // Asked (hiddenProcessing), links to the launcher on the loopback port
    // (App/LauncherClient.h): the engine keeps the client, linked when its
    // hello was accepted. True without a link when not asked. Keeps the
    // tools-patching flag.
    static bool ConnectLauncher(bool asked, uint16_t port, bool toolsPatching);
    static bool IsToolsPatching();
    // The launcher link: linked once a client has connected. The engine
    // owns the client.
    static bool IsLinked();
    static LauncherClient* GetLauncherClient();
    static void SetLauncherClient(LauncherClient* client, bool linked);
    // Forwarded to the launcher only when linked.
    static void ReportProgress(int value, int scale);
    static void ReportStatus(const std::string& text);
};

// The one engine of the process.
extern InstallerEngine g_installerEngine;

// The launcher's requests, from the link's receiver thread; neither waits
// for the user-interface thread. The close cancels a run that is installing
// at once (as the main window's close does), then posts the close.
void OnLauncherClose();
void OnLauncherToggleWindow();

// The steps of the flow. On the user-interface thread: the script with the
// agreement's choice (1 agreed), the chosen folder (null: the chooser was
// cancelled) and the run's end; the worker's body runs on the thread of
// StartWorkerThread.
void LoadInstallScript(int choice);
void OnInstallLocationChosen(const char* folder);
uint32_t InstallWorker(void* argument);
void FinishInstallerRun();

// Test seam: the grant of full access to everyone on a folder below Program
// Files (null: GrantEveryoneFullAccess).
void SetFolderGrant(bool (*grant)(const wchar_t* folder));
// Test and bench seam: told the name of each step of the run as it begins
// ("generate", at start-up, then "agreement", "script", "ConflictCheck",
// "placeholders", "notes", "InstallLog::Open", "Preflight", "Execute",
// "commit", "LogChanges", "Postflight", "rollback", "log write", "outcome",
// "finish", "shutdown"), on the thread that runs it.
void SetInstallPhaseObserver(void (*observer)(const char* phase));
// Tells the observer, when there is one, that the step begins.
void EnterInstallPhase(const char* phase);

}  // namespace Vardmoor

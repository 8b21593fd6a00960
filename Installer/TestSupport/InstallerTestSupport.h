// What every test program of the install layer shares, beside the core's
// TestSupport: archives written with the archive library, test doubles of
// operation factories, and tables filled for one test.
#pragma once
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "FileOperation.h"
#include "OperationList.h"
#include "Packages/Zorvak/TFile.h"
#include "SymbolTable.h"

namespace Vardmoor {
namespace InstallerTest {

using Files = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// A new archive at the path holding the files (names with '\'), written
// with the archive library; false when anything failed. With a signature
// entry, also a plain "(signature)" of zeros that a weak signature fills
// (TestSupport::SignArchiveFile).
bool WriteArchive(const std::string& path, const Files& files, bool signatureEntry = false);
// WriteArchive, then TFileOpenArchive with the priority; null on failure.
ArchiveHandle MakeArchive(const std::string& path, const Files& files, int32_t priority = 1000);

// The text that many times over: hostile input is made of such runs.
std::string Repeated(const std::string& text, size_t times);
// One to four random edits of the text: a byte replaced, a run deleted, one
// of the pieces or a run of the text itself inserted.
std::string Mutated(std::string text, const std::vector<std::string>& pieces, std::mt19937& random);
// What reading one hostile input may take: a bound against a hang only, as
// a loaded machine may be slow, never this slow.
constexpr std::chrono::seconds HangBound{30};

// The smallest installed game start-up accepts, in the folder (with its
// trailing '\'): "Emh.exe", "Data\common.ZVK" and the enUS locale and speech
// archives. Installer/Sample/MakeGame.sh writes the same layout, with an
// "Emh.exe" of a version and a version condition in its patch.
bool WriteSmallestGame(const std::string& folder);
// Its patch, for an internal archive: "patch.cmd" with "TargetVersion
// 2.0.0.0" and the four required lists, whose only lines delete one file
// for "base" and for enUS.
Files SmallestPatch();

// A program file with the archive of the files appended at a 512-byte
// boundary, as an internal archive.
bool WriteProgramWithArchive(const std::string& path, const Files& files);
// Start-up runs once per process, so its tests run it in a child: the
// arguments travel in the environment variable, '\n' after each, and come
// back with the program's name first.
std::vector<std::string> ChildArguments(const char* variable);
// The results and buttons of a message log, one a line, without its frame.
std::string ReadMessageLog(const std::string& path);

// Signs the archive as the maker signs a patch: the build's strong key over
// the archive and the text "ARCHIVE" that the generated script asks for.
// CanSignPatches: the build has the key's private half.
bool CanSignPatches();
bool SignPatchArchive(const std::string& path);

// The hold probe's events (the installer with the probe, under
// VARDMOOR_PROBE_HOLD=STEP:N), made here when no program has made them
// yet; the point is set in the environment of the programs started while
// the hold lives. Its end releases the run.
class ProbeHold {
public:
    explicit ProbeHold(const char* point);
    ~ProbeHold();
    ProbeHold(const ProbeHold&) = delete;
    ProbeHold& operator=(const ProbeHold&) = delete;
    // The run is held (within a bound against a hang only).
    bool Reached();
    void Release();

private:
    void* held_;
    void* release_;
};

// Runs the body on a thread of the core library and waits for it, as the
// install worker runs the phases after the commit (COM starts fresh there).
void RunOnLibraryThread(const std::function<void()>& body);

// The operation that the factory registered under the class name makes of
// the attributes (name, value, name, value, ...), and the result of its
// Create; a null operation when the factory handed none out or there is no
// factory.
struct MadeOperation {
    std::unique_ptr<FileOperation> operation;
    InstallResult result;
    FileOperation* operator->() const { return operation.get(); }
};
MadeOperation MakeOperation(const char* className, std::initializer_list<const char*> attributes = {});
MadeOperation MakeOperation(const char* className, const std::vector<const char*>& attributes);

// An install of the script file as the engine runs it: the conflict manager
// reset, the script read, Validate and the costs, ConflictCheck and the
// placeholders on this thread, then Preflight, Execute, the commit, the
// change list into the install log and Postflight on a library thread; a run
// that does not complete is rolled back. The run state is the caller's.
struct InstallRun {
    bool complete = false;
    InstallResult parsed;
    MessageList messages;  // WARNING and up, of every phase
    // The messages' texts, one a line.
    std::string Texts() const;
};
InstallRun RunInstallScript(const std::string& path);
// The same install of operations read already: the list may run again.
InstallRun RunInstall(OperationList& list);

// A factory registered for its lifetime; the previous one comes back after.
class ScopedOperationFactory {
public:
    ScopedOperationFactory(const char* className, OperationFactory factory);
    ~ScopedOperationFactory();
    ScopedOperationFactory(const ScopedOperationFactory&) = delete;
    ScopedOperationFactory& operator=(const ScopedOperationFactory&) = delete;

private:
    const char* className_;
    OperationFactory previous_;
};

// The table cleared and filled with the pairs; cleared again at the end.
class ScopedTable {
public:
    ScopedTable(SymbolTable& table, const std::vector<std::pair<std::string, std::string>>& symbols);
    ~ScopedTable();
    ScopedTable(const ScopedTable&) = delete;
    ScopedTable& operator=(const ScopedTable&) = delete;

private:
    SymbolTable& table_;
};

}  // namespace InstallerTest
}  // namespace Vardmoor

/*
 * Builds the archives, game folders and patch contents that install tests need, and runs whole
 * installs in the test process. WriteArchive is the base of the helpers that make archives, games
 * and program files. RunInstallScript reads a script and hands the operations to RunInstall, which
 * works on the one global conflict manager, so installs must run one after another. The scoped
 * helpers change state shared by the whole process or by its child programs and undo their change
 * when they end.
 */
#include "TestSupport/InstallerTestSupport.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "App/TemporaryData.h"
#include "ConflictManager.h"
#include "FileListParser.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "System/Thread/Thread.h"
#include "TestSupport/ArchiveSigning.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace InstallerTest {

namespace {
// Each test program's own temporary data folder, which support files and
// extraction fill, goes when it ends, as the installer's does at shutdown;
// the sample's tests look for folders left there.
struct RemoveTheRunsFolder : ::testing::Environment {
    void TearDown() override { RemoveTemporaryDataFolder(); }
};
// Registration happens while globals are initialized, before the tests run. The comma expression
// only gives the call a value to initialize with, and googletest owns the environment object from
// then on.
const bool g_removal = (::testing::AddGlobalTestEnvironment(new RemoveTheRunsFolder), true);
}  // namespace

std::string Repeated(const std::string& text, size_t times)
{
    std::string all;
    all.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

std::string Mutated(std::string text, const std::vector<std::string>& pieces, std::mt19937& random)
{
    // One to four edits, ending early once a deletion has emptied the text, since the position is
    // taken modulo its size.
    for (int edits = 1 + random() % 4; edits > 0 && !text.empty(); --edits) {
        size_t at = random() % text.size();
        switch (random() % 4) {
        case 0:
            text[at] = char(random());
            break;
        case 1:
            // A run reaching past the end is cut there by erase, so the position alone has to be
            // valid.
            text.erase(at, 1 + random() % 16);
            break;
        case 2:
            // The list of pieces must not be empty, because its size is the divisor.
            text.insert(at, pieces[random() % pieces.size()]);
            break;
        default:
            text.insert(at, text.substr(random() % text.size(), random() % 200));
        }
    }
    return text;
}

void RunOnLibraryThread(const std::function<void()>& body)
{
    ThreadRecord* record = nullptr;
    auto entry = [](void* argument) -> uint32_t {
        (*static_cast<const std::function<void()>*>(argument))();
        return 0;
    };
    // Only the address of the body is passed on. It stays valid because this function waits for
    // the thread before it returns. If no thread starts, the body does not run and the test is
    // marked as failed.
    if (!Thread::Create(entry, const_cast<std::function<void()>*>(&body), &record, "Test", 0, 0)) {
        ADD_FAILURE() << "no library thread";
        return;
    }
    Thread::Wait(record);
    Thread::Release(record);
}

MadeOperation MakeOperation(const char* className, std::initializer_list<const char*> attributes)
{
    return MakeOperation(className, std::vector<const char*>(attributes));
}

MadeOperation MakeOperation(const char* className, const std::vector<const char*>& attributes)
{
    MadeOperation made;
    OperationFactory factory = FindOperationFactory(className);
    if (!factory) {
        ADD_FAILURE() << "no factory for " << className;
        return made;
    }
    // The factory finds the end of the attributes by a null, so a copy of the list gets one; the
    // strings stay the caller's.
    std::vector<const char*> list = attributes;
    list.push_back(nullptr);
    FileOperation* operation = nullptr;
    factory(&made.result, &operation, list.data());
    if (operation)
        operation->className = className;  // as the reader names it
    // Whatever the factory handed out is owned from here on, even when the result is a failure.
    made.operation.reset(operation);
    return made;
}

std::string InstallRun::Texts() const
{
    std::string texts;
    for (const InstallResult& m : messages)
        texts += m.message + "\n";
    return texts;
}

InstallRun RunInstallScript(const std::string& path)
{
    OperationList list;
    InstallResult parsed = ParseInstallScriptFile(path, list);
    InstallRun run;
    if (!parsed.IsFailure())
        run = RunInstall(list);
    // Set after the install, whose returned run replaces the whole object. After a failed read the
    // run holds just this result, with no messages and complete false.
    run.parsed = parsed;
    return run;
}

InstallRun RunInstall(OperationList& list)
{
    InstallRun run;
    MessageList& messages = run.messages;
    // The manager is global and keeps what an earlier run left, so it is emptied before this list
    // registers anything.
    g_conflictManager.Reset();
    if (!list.Validate(messages) || !list.ComputeTotals(messages) || !list.ConflictCheck(messages))
        return run;
    // As the installer runs: the outputs take their placeholders open.
    g_conflictManager.SetKeptPlaceholderLimit(KeptPlaceholderLimit());
    // Success is judged by the messages, so a failure among them is what leads to the rollback
    // below.
    g_conflictManager.CreateAllObjects(messages);
    for (const InstallResult& m : messages)
        if (m.IsFailure()) {
            // This may add to the list being walked, so the loop must be left right after it.
            g_conflictManager.UncreateAllObjects(messages);
            return run;
        }
    RunOnLibraryThread([&] {
        // The first phase that fails skips the rest. The return leaves only the thread's body, and
        // complete keeps its false.
        if (!list.Preflight(messages) || !list.Execute(messages) || !g_conflictManager.ResolveConflicts(messages)) {
            g_conflictManager.UncreateAllObjects(messages);
            return;
        }
        g_conflictManager.LogChanges();
        // Runs after the commit: a failure here shows in complete, and nothing is taken back.
        run.complete = list.Postflight(messages);
    });
    return run;
}

bool WriteArchive(const std::string& path, const Files& files, bool signatureEntry)
{
    // Read, write, create always.
    IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(), 0x0103);
    ArchiveHandle archive = nullptr;
    bool ok = unit && TFileCreateArchive(unit, path.c_str(), 1000, 0, &archive, Zorvak::DefaultSectorSize);
    if (unit)
        IOUnit::Release(unit);  // the archive holds its own reference
    if (!ok)
        return false;
    // A copy, so the signature entry can be added without touching the caller's list.
    Files all = files;
    if (signatureEntry)
        all.push_back({Zorvak::SignatureName, std::string(TestSupport::WeakSignatureEntrySize, '\0')});
    for (const auto& [name, bytes] : all) {
        // The signature entry lies plain, where the weak check reads it.
        uint32_t flags = name == Zorvak::SignatureName ? 0 : TFileCreateFlags::Compressed;
        IOUnit* file = nullptr;
        // The call stands before "&& ok" so that it runs even after an earlier failure, while ok
        // remembers that failure to the end.
        ok = TFileCreateFile(archive, name.c_str(), uint32_t(bytes.size()), flags, &file) && ok;
        if (file) {
            if (!bytes.empty())
                ok = TFileWriteFile(file, bytes.data(), uint32_t(bytes.size())) && ok;
            // The result of the release counts too, so an entry that fails only when it is
            // finished makes the whole archive fail.
            ok = IOUnit::Release(file) && ok;
        }
    }
    // Closing comes first in the expression, so the archive is closed even when an entry failed.
    return TFileCloseArchive(archive) && ok;
}

bool WriteSmallestGame(const std::string& folder)
{
    TestSupport::MakeFolders(folder + "Data\\enUS");
    return TestSupport::WriteBytes(folder + "Emh.exe", std::string("MZ")) &&
           WriteArchive(folder + "Data\\common.ZVK", {{"common.txt", "common"}}) &&
           WriteArchive(folder + "Data\\enUS\\locale-enUS.ZVK", {{"locale.txt", "locale"}}) &&
           WriteArchive(folder + "Data\\enUS\\speech-enUS.ZVK", {{"speech.txt", "speech"}});
}

bool WriteProgramWithArchive(const std::string& path, const Files& files)
{
    if (!WriteArchive(path + ".zvk", files))
        return false;
    // "MZ" and 1022 zeros make 1024 bytes, twice 512, so the archive behind them starts on a
    // boundary.
    std::string image = "MZ" + std::string(1022, '\0') + TestSupport::ReadBytes(path + ".zvk");
    DeleteFileW(TestSupport::Wide(path + ".zvk").c_str());
    return TestSupport::WriteBytes(path, image);
}

bool CanSignPatches()
{
    TestSupport::RsaKey strong;
    // A key may load with its public half alone, which cannot sign, so both are asked.
    return strong.Load("signature\\built-in-strong") && strong.HasPrivate();
}

bool SignPatchArchive(const std::string& path)
{
    TestSupport::RsaKey strong;
    return strong.Load("signature\\built-in-strong") && strong.HasPrivate() &&
           TestSupport::SignArchiveFile(path, nullptr, &strong, "ARCHIVE");
}

// Both events are manual-reset and start unset: once set, they stay set for later waits. Their
// names are fixed, so two holds at the same time would share them.
ProbeHold::ProbeHold(const char* point)
    : held_(CreateEventW(nullptr, TRUE, FALSE, L"Local\\Vardmoor Probe Held")),
      release_(CreateEventW(nullptr, TRUE, FALSE, L"Local\\Vardmoor Probe Release"))
{
    SetEnvironmentVariableA("VARDMOOR_PROBE_HOLD", point);
}

ProbeHold::~ProbeHold()
{
    // Comes first so that a program still held can go on before the handles close.
    Release();
    SetEnvironmentVariableA("VARDMOOR_PROBE_HOLD", nullptr);
    CloseHandle(held_);
    CloseHandle(release_);
}

bool ProbeHold::Reached()
{
    // Waits at most 60 seconds; false means that the point was not reached in that time.
    return WaitForSingleObject(held_, 60000) == WAIT_OBJECT_0;
}

void ProbeHold::Release()
{
    SetEvent(release_);
}

std::vector<std::string> ChildArguments(const char* variable)
{
    std::vector<std::string> arguments = {"VardmoorUpdater.exe"};
    const std::string all = std::getenv(variable) ? std::getenv(variable) : "";
    // "a\nb\n" gives "a" and "b". Two breaks in a row give an empty argument, and text after the
    // last break is dropped.
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        arguments.push_back(all.substr(start, end - start));
    return arguments;
}

std::string ReadMessageLog(const std::string& path)
{
    std::string text;
    std::istringstream shown(TestSupport::ReadBytes(path));
    for (std::string line; std::getline(shown, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only a line that begins with "====" belongs to the frame; the same signs further in are
        // kept.
        if (!line.empty() && line.rfind("====", 0) != 0)
            text += line + "\n";
    }
    return text;
}

Files SmallestPatch()
{
    return {
        {"patch.cmd", "TargetVersion 2.0.0.0\r\n"},
        {"patch.lst", "D:Gone.txt;base\r\nD:Gone.txt;enUS\r\n"},
        {"revert.lst", "\r\n"},
        {"hdfiles.lst", "\r\n"},
        {"delete.lst", "\r\n"},
    };
}

ArchiveHandle MakeArchive(const std::string& path, const Files& files, int32_t priority)
{
    ArchiveHandle archive = nullptr;
    if (!WriteArchive(path, files) || !TFileOpenArchive(path.c_str(), priority, 0, &archive))
        return nullptr;
    // The caller owns the handle and closes it with TFileCloseArchive.
    return archive;
}

ScopedOperationFactory::ScopedOperationFactory(const char* className, OperationFactory factory)
    : className_(className), previous_(RegisterOperationFactory(className, factory))
{
}

ScopedOperationFactory::~ScopedOperationFactory()
{
    // Scopes for the same class name must end in reverse order, as locals do, or an older factory
    // would come back too early.
    RegisterOperationFactory(className_, previous_);
}

ScopedTable::ScopedTable(SymbolTable& table, const std::vector<std::pair<std::string, std::string>>& symbols)
    : table_(table)
{
    table_.Clear();
    for (const auto& [name, value] : symbols)
        table_.SetPermanentSymbol(name, value);
}

ScopedTable::~ScopedTable()
{
    // Empties the table and does not bring back what it held before, so two scopes on one table
    // must not overlap.
    table_.Clear();
}

}  // namespace InstallerTest
}  // namespace Vardmoor

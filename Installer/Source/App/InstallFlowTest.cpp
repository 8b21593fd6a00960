// The install flow in this process: a script of probe operations in an
// internal archive, installed into a preset destination with the program's
// own main window and message loop.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/CommandLine.h"
#include "App/InstallLog.h"
#include "App/InstallerEngine.h"
#include "App/LauncherClient.h"
#include "App/Startup.h"
#include "App/TemporaryData.h"
#include "CommitJournal.h"
#include "Conditions.h"
#include "FileOperation.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/Bridge.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"
#include "Win32/Resources/ResourceIds.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;
using TestSupport::ScratchFolder;

namespace {

// What a probe does in one phase, by its message.
struct Plan {
    // A non-zero severity here also gives the probe's result the text "ConflictCheck says so",
    // which the tests then look for in the log.
    InstallResult::Severity conflictCheck = InstallResult::SUCCESS;
    InstallResult::Severity postflight = InstallResult::SUCCESS;
    bool cancelInExecute = false;
    bool cancelInPostflight = false;
};
// Written before each run and read by the probe on both threads: ConflictCheck on the main one,
// Execute and Postflight on the worker. It needs no lock, as no test writes it while a run is
// going.
Plan g_plan;

// What the user interface showed when the commit was done and a cancel came
// from every side.
struct HeldCommit {
    // Both defaults are the opposite of what the test expects, so a callback that never ran fails
    // it.
    bool window = false;
    bool cancelEnabled = true;
};
HeldCommit g_held;

// Posted by the probe from Postflight, so it runs on the main window's thread after BeginCommit
// has closed the door to cancels.
int CancelFromEverySide(void*)
{
    // The window and its button are read before the two cancels below, which might change them.
    g_held.window = g_progressWindow.window != nullptr;
    g_held.cancelEnabled = IsWindowEnabled(GetDlgItem(g_progressWindow.window, IDC_FIRST_BUTTON));
    // Sent, not posted: the close is handled in full before the progress window's own cancel is
    // tried. While a run is installing, a close counts as a cancel.
    SendMessageW(GetMainWindowHandle(), WM_CLOSE, 0, 0);
    CancelInstallFromProgress(g_progressWindow);
    return 0;
}

// What the progress window showed once a wait put it up, and what the
// watch then did: pressed Cancel, or let the lock go.
struct ShownWait {
    bool cancel = false;
    // Set by the watch or, at the latest, by the test after the run; the thread that holds the
    // lock waits on it.
    HANDLE letGo = nullptr;
    bool shown = false;
    std::wstring status;
};
ShownWait g_wait;

// A timer procedure without a window: it runs only when the main thread dispatches messages, so
// while planning blocks in Start it is the wait's own message handling that calls it.
void CALLBACK WatchForTheWait(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND window = g_progressWindow.window;
    // The timer stays alive here, so the next tick looks again.
    if (!window || !IsWindowVisible(window))
        return;
    // Stopped before anything else, so that the watch acts once per run.
    KillTimer(nullptr, timer);
    g_wait.shown = true;
    wchar_t status[512] = {};
    GetDlgItemTextW(window, IDC_STATUS_TEXT, status, 512);
    g_wait.status = status;
    // The same message a real click sends: the button's id in the low word, BN_CLICKED in the high
    // word, the button's handle as the last argument. Posted, so it is handled after this callback
    // has returned.
    if (g_wait.cancel)
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDC_FIRST_BUTTON, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(window, IDC_FIRST_BUTTON)));
    else
        SetEvent(g_wait.letGo);
}

// Guards g_threads and the fake launcher's text, both of which are filled from the worker too. It
// is not recursive: call Record before taking it, never while holding it.
std::mutex g_mutex;
std::vector<std::pair<std::string, DWORD>> g_threads;

void Record(const char* phase)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_threads.push_back({phase, GetCurrentThreadId()});
}

// Stands in for <log>: records the thread of every phase.
struct Probe : Vardmoor::FileOperation {
    InstallResult Validate() override { return Record("Validate"), InstallResult(); }
    InstallResult ComputeCost() override { return Record("ComputeCost"), InstallResult(); }
    InstallResult ConflictCheck() override
    {
        Record("ConflictCheck");
        return InstallResult(g_plan.conflictCheck, g_plan.conflictCheck ? "ConflictCheck says so" : "");
    }
    InstallResult Preflight() override { return Record("Preflight"), InstallResult(); }
    InstallResult Execute() override
    {
        Record("Execute");
        // The cancel lands before BeginCommit, so the run can still be stopped and InstallWorker
        // rolls back.
        if (g_plan.cancelInExecute)
            InstallerEngine::Cancel();
        return InstallResult();
    }
    InstallResult Postflight() override
    {
        Record("Postflight");
        if (g_plan.cancelInPostflight) {
            // A cancel from a thread that is neither the worker nor the user interface's. The join
            // makes sure it has been tried before the other two are queued.
            std::thread([] { InstallerEngine::Cancel(); }).join();
            // Queued behind the Cancel button's disabling.
            PostToMainWindow(CancelFromEverySide, nullptr, true);
        }
        return InstallResult(g_plan.postflight, g_plan.postflight ? "Postflight says so" : "");
    }
    // The attribute has to be accepted for the script to parse; its value plays no part.
    InstallResult SetMessage(const char*) { return InstallResult(); }
    static void Create(InstallResult* result, Vardmoor::FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<Probe> table{{"message", &Probe::SetMessage}};
        CreateOperation(result, operation, attributes, table);
    }
};

class FakeLauncher : public LauncherClient {
public:
    bool SendInstallComplete() override
    {
        Record("SendInstallComplete");
        return true;
    }
    bool SendProgress(int, int) override { return true; }
    bool SendText(const std::string& sent, int kind, bool flag) override
    {
        // Texts of kind 0 are not kept; the others count as the message list.
        if (kind == 0)
            return true;
        // Record takes and releases g_mutex itself, so it has to come before the lock below.
        Record("ShowMessages");
        std::lock_guard<std::mutex> lock(g_mutex);
        text += sent;
        // Stays set once any text came with the flag, so a later text cannot hide an offered
        // repair.
        repair = repair || flag;
        return true;
    }
    std::string text;
    bool repair = false;
};

// The folder is the visible trace of an install, there after a commit and gone after a rollback;
// the log element brings in the probe.
const char* const Script = R"(<install>
  <target location="user">
    <create_folder path="Data"/>
    <log message="probe"/>
  </target>
</install>
)";

class InstallFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SetProgramInstance(GetModuleHandleW(nullptr));
        ASSERT_TRUE(CreateMainWindow());
        ASSERT_FALSE(GetTemporaryDataFolder().path.empty());
    }
    static void TearDownTestSuite() { RemoveTemporaryDataFolder(); }

    void SetUp() override
    {
        // The plan and the recorded phases are globals and would otherwise carry over from the
        // test before.
        g_plan = Plan();
        g_threads.clear();
        archive_ = folder_ / "internal.zvk";
        ASSERT_TRUE(InstallerTest::WriteArchive(archive_, {{"InstallCD\\InstallerFileList\\InstallerFileList.xml", Script}}));
        Symbols.SetPermanentSymbol("InternalArchive", archive_);
        // With a preset destination Start skips the agreement and ChooseLocation the folder
        // dialog, and FinishInstallerRun posts the close that ends Run's message loop. A test that
        // changes destination_ must set it again.
        SetPresetDestination(destination_);
    }
    void TearDown() override
    {
        SetPresetDestination("");
        ClearCommandLineOptions();
        InstallerEngine::SetLauncherClient(nullptr, false);
        SetFolderGrant(nullptr);
        Conditions.ClearUserConditions();
    }

    // Start, then the message loop until the run closes the main window
    // (bounded: a run that never ends fails the test).
    int Run(const std::string& conditions = "")
    {
        // Taken here because inside the watchdog's lambda the call would give the watchdog's own
        // id.
        const DWORD mainThread = GetCurrentThreadId();
        std::atomic<bool> ended{false};
        std::thread watchdog([&] {
            // 600 waits of 100 ms: the run has about 60 seconds. The flag is looked at between
            // waits, so the join below costs at most about one more.
            for (int n = 0; n < 600 && !ended; ++n)
                Sleep(100);
            if (!ended)
                PostThreadMessageW(mainThread, WM_QUIT, 0, 0);
        });
        // Script, checks and placeholders are all done inside this call; the loop after it serves
        // what the worker posts, FinishInstallerRun included.
        InstallerEngine::Start(conditions);
        RunMessageLoop();
        ended = true;
        watchdog.join();
        // FinishInstallerRun clears the flag before it posts the close, so it is still set only
        // when the watchdog broke off a run whose worker had been started.
        EXPECT_FALSE(InstallerEngine::IsInstalling()) << "the run did not end";
        return InstallerEngine::GetExitCode();
    }

    // With same true the phases recorded on the thread, with false those on every other one, in
    // the order they came. Call it after Run, when nothing records any more.
    std::vector<std::string> PhasesOn(DWORD thread, bool same)
    {
        std::vector<std::string> phases;
        for (const auto& [phase, id] : g_threads)
            if ((id == thread) == same)
                phases.push_back(phase);
        return phases;
    }

    // Has to stay ahead of destination_, whose initializer uses it: members are initialized in the
    // order they are declared.
    ScratchFolder folder_{"InstallFlow"};
    std::string archive_;
    std::string destination_ = folder_.Path() + "Emberhold\\";
    InstallerTest::ScopedOperationFactory probe_{"Log", &Probe::Create};
    // "Flow Log" gives the log its name, "Flow Log.html" in the destination, and "Flow Sample" is
    // the heading looked for in it.
    ScopedTable product_{InstallerProductData, {{"ProductName", "Flow Sample"}, {"LogFileName", "Flow Log"}}};
    ScopedTable texts_{InstallerLocalization,
                       {{"FilesMayBeLeftBehind", "Files may be left behind."},
                        {"InstallSuccessful", "The installation completed successfully."},
                        {"RepairButton", "Repair"},
                        {"OK", "OK"},
                        {"Warning", "Warning"},
                        {"Error", "Error"}}};
};

}  // namespace

TEST_F(InstallFlow, EachPhaseRunsOnItsThread)
{
    g_plan.postflight = InstallResult::WARNING;  // a final list to show
    FakeLauncher* launcher = new FakeLauncher;
    InstallerEngine::SetLauncherClient(launcher, true);
    EXPECT_EQ(Run("a,,b"), ExitCode::completed);
    const DWORD main = GetCurrentThreadId();
    // LoadInstallScript and OnInstallLocationChosen run inside Start, and FinishInstallerRun is
    // posted back, so these four belong to the main thread. The message list does not:
    // InstallWorker shows it before it posts the end.
    EXPECT_EQ(PhasesOn(main, true),
              (std::vector<std::string>{"Validate", "ComputeCost", "ConflictCheck", "SendInstallComplete"}));
    const std::vector<std::string> worker = PhasesOn(main, false);
    ASSERT_EQ(worker, (std::vector<std::string>{"Preflight", "Execute", "Postflight", "ShowMessages"}));
    DWORD workerThread = 0;
    for (const auto& [phase, id] : g_threads)
        if (id != main) {
            // The first foreign id is stored and compared with itself; each later one is compared
            // with the stored id, so a second worker thread would fail here.
            EXPECT_EQ(workerThread ? workerThread : (workerThread = id), id) << phase;
        }
    EXPECT_NE(launcher->text.find("Postflight says so"), std::string::npos) << launcher->text;
    EXPECT_TRUE(TestSupport::IsFolder(destination_ + "Data"));
    // No patch command file named versions: the title is the product's.
    EXPECT_NE(TestSupport::ReadBytes(destination_ + "Flow Log.html").find("<h2>Flow Sample</h2>"), std::string::npos);
    // The first empty field ends the conditions.
    EXPECT_TRUE(Conditions.Contains("a"));
    EXPECT_FALSE(Conditions.Contains("b"));
    EXPECT_TRUE(Conditions.Contains("InstallComplete"));
}

TEST_F(InstallFlow, APostflightFailureAfterTheCommitIsReportedNeverUndone)
{
    g_plan.postflight = InstallResult::ERROR;
    TestSupport::MakeFolders(destination_);
    // InstallWorker offers the repair only when this is a regular file; the content does not
    // matter, as nothing starts it here.
    ASSERT_TRUE(TestSupport::WriteBytes(destination_ + "Repair.exe", "MZ"));
    FakeLauncher* launcher = new FakeLauncher;
    InstallerEngine::SetLauncherClient(launcher, true);
    EXPECT_EQ(Run(), ExitCode::notCompleted);
    EXPECT_TRUE(TestSupport::IsFolder(destination_ + "Data"));
    const std::string log = TestSupport::ReadBytes(destination_ + "Flow Log.html");
    // Install adds this warning itself when Postflight fails, to the log as well as to the
    // messages, hence the two checks.
    EXPECT_NE(log.find("Warning: Files may be left behind. (InstallerEngine::Install)"), std::string::npos) << log;
    EXPECT_NE(launcher->text.find("Files may be left behind. (InstallerEngine::Install)"), std::string::npos);
    EXPECT_TRUE(launcher->repair) << "a failed run offers the repair program";
    EXPECT_EQ(TestSupport::RunLinux("find " + TestSupport::Quoted(destination_) + " -name '*.temp' -o -name '*.Trash'"),
              "");
    EXPECT_FALSE(Conditions.Contains("InstallComplete"));
    for (const auto& [phase, id] : g_threads)
        EXPECT_NE(phase, "SendInstallComplete");
}

// Refused as it plans, holding the destination's lock, a run writes its
// install log entry with its ERROR, as a run that fails later does, and
// leaves nothing made.
TEST_F(InstallFlow, ARunRefusedAsItPlansWritesItsEntry)
{
    ScratchFolder outside("InstallFlowOutside");
    struct Case {
        const char* name;
        bool link;  // "Data", which the script makes, a link to a folder outside
        const char* said;
    } cases[] = {
        {"a check's ERROR", false, "Error: ConflictCheck says so"},
        {"a link where it makes a folder", true, "/link)"},
    };
    // A folder made below "Data" too: one that lies behind the link.
    ASSERT_TRUE(InstallerTest::WriteArchive(
        archive_, {{"InstallCD\\InstallerFileList\\InstallerFileList.xml",
                    R"(<install><target location="user"><create_folder path="Data\Sub"/>)"
                    R"(<log message="probe"/></target></install>)"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves its log behind, and the second must not find that entry.
        TestSupport::RunLinux("rm -rf " + TestSupport::Quoted(destination_));
        TestSupport::MakeFolders(destination_);
        g_plan = Plan();
        if (c.link)
            ASSERT_TRUE(TestSupport::MakeLinuxLink(outside.Path(), destination_ + "Data"));
        else
            g_plan.conflictCheck = InstallResult::ERROR;
        SetCommandLineOption("errors", folder_ / "refused.log");
        EXPECT_EQ(Run(), ExitCode::notCompleted);
        const std::string log = TestSupport::ReadBytes(destination_ + "Flow Log.html");
        EXPECT_NE(log.find("<h2>Flow Sample</h2>"), std::string::npos) << log;
        // The expected text is searched from the first "Error: " on, so the same words earlier in
        // the log do not count.
        const size_t error = log.find("Error: ");
        ASSERT_NE(error, std::string::npos) << log;
        EXPECT_NE(log.find(c.said, error), std::string::npos) << log;
        // find does not follow links, so "./Data" is the link itself, left as it was; whether
        // anything was made behind it is checked next.
        EXPECT_EQ(TestSupport::RunLinux("cd " + TestSupport::Quoted(destination_) +
                                        " && find . ! -name 'Flow Log.html' | sort"),
                  c.link ? ".\n./Data\n" : ".\n");
        EXPECT_EQ(TestSupport::RunLinux("ls -A " + TestSupport::Quoted(outside.Path())), "");
        TestSupport::RunLinux("rm -f " + TestSupport::Quoted(destination_ + "Data"));
    }
    ClearCommandLineOptions();
}

TEST_F(InstallFlow, ACancelCountsOnlyBeforeTheCommit)
{
    g_plan.cancelInPostflight = true;
    g_held = HeldCommit();
    EXPECT_EQ(Run(), ExitCode::completed);
    EXPECT_FALSE(InstallerEngine::IsCanceled());
    EXPECT_TRUE(g_held.window);
    EXPECT_FALSE(g_held.cancelEnabled) << "the Cancel button is disabled once the commit begins";
    EXPECT_TRUE(TestSupport::IsFolder(destination_ + "Data"));

    ScratchFolder second("InstallFlowCancel");
    destination_ = second.Path() + "Emberhold\\";
    // SetUp has already handed over the first destination, so the new one must be set before the
    // second run.
    SetPresetDestination(destination_);
    g_plan = Plan();
    g_plan.cancelInExecute = true;
    SetCommandLineOption("errors", second / "messages.log");
    EXPECT_EQ(Run(), ExitCode::canceled);
    // The folder did not exist before the run, so the rollback has to remove it as well, not just
    // "Data".
    EXPECT_FALSE(TestSupport::Exists(destination_)) << "the run was rolled back";
}

// The destination's lock held by another process: the planning's wait is
// shown in the progress window, with no bound; its Cancel gives it up with
// an ERROR naming the lock, nothing changed, and a lock let go while it is
// shown lets the run go on.
TEST_F(InstallFlow, AWaitForALockHeldByAnotherIsShownAndCanBeGivenUp)
{
    // The lock's name is made from the resolved path and the folder's identity, so the folder must
    // exist before the name can be worked out.
    TestSupport::MakeFolders(destination_);
    std::string resolved;
    ItemIdentity identity;
    ASSERT_TRUE(ResolveFolder(StripTrailingSeparators(destination_), &resolved));
    ASSERT_TRUE(GetFolderIdentity(resolved, &identity));
    const std::string name = DestinationLockName(resolved, identity);
    SetDestinationLockWaiter(ShowLockWait);
    struct Case {
        const char* name;
        bool cancel;
        int exit;
    } cases[] = {{"given up", true, ExitCode::canceled}, {"let go", false, ExitCode::completed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A lock kept from the run before would spare this one the wait.
        ReleaseDestinationLocks();
        HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_wait = ShownWait();
        g_wait.cancel = c.cancel;
        g_wait.letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // A mutex belongs to a thread, and its owner can take it again without waiting. It is
        // therefore held on a thread of its own, which must also be the one to release it.
        std::thread holder([&] {
            HANDLE mutex = CreateMutexW(nullptr, TRUE, UTF8StringToWide(name).c_str());
            SetEvent(held);
            WaitForSingleObject(g_wait.letGo, INFINITE);
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        });
        // The run may start only once the other thread owns the mutex.
        WaitForSingleObject(held, INFINITE);
        const std::string log = folder_ / (std::string(c.name) + ".log");
        SetCommandLineOption("errors", log);
        const UINT_PTR timer = SetTimer(nullptr, 0, 20, WatchForTheWait);
        EXPECT_EQ(Run(), c.exit);
        KillTimer(nullptr, timer);
        // In the "given up" case nobody has set the event yet, and the join would never return;
        // setting it a second time does no harm.
        SetEvent(g_wait.letGo);
        holder.join();
        CloseHandle(g_wait.letGo);
        CloseHandle(held);
        EXPECT_TRUE(g_wait.shown) << "the wait was never shown";
        EXPECT_NE(g_wait.status.find(L"Waiting for another installer"), std::wstring::npos);
        EXPECT_EQ(g_progressWindow.window, nullptr);
        const std::string text = TestSupport::ReadBytes(log);
        if (c.cancel) {
            EXPECT_NE(text.find("The wait for the lock \"" + name + "\" of "), std::string::npos) << text;
            EXPECT_NE(text.find("was given up: nothing was changed there."), std::string::npos) << text;
            // Not even a log: a run that never got the lock writes no entry into the destination.
            EXPECT_EQ(TestSupport::RunLinux("cd " + TestSupport::Quoted(destination_) + " && find . | sort"), ".\n");
        } else {
            EXPECT_TRUE(TestSupport::IsFolder(destination_ + "Data"));
        }
    }
    SetDestinationLockWaiter(nullptr);
    ReleaseDestinationLocks();
}

// A dry run changes nothing, never grants access and offers no repair.
TEST_F(InstallFlow, ANondestructiveRunUndoesEverything)
{
    ScratchFolder programFiles("InstallFlowGrant");
    std::vector<std::string> granted;
    // SetFolderGrant takes a plain function pointer, so the lambda can capture nothing and reaches
    // the test's list through this static.
    static std::vector<std::string>* grants;
    grants = &granted;
    SetFolderGrant([](const wchar_t* folder) {
        grants->push_back(TestSupport::Narrow(folder));
        return true;
    });
    wchar_t path[MAX_PATH] = {};
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_PROGRAM_FILES, FALSE));
    // Access is granted only below Program Files, so a scratch folder would leave the list empty
    // in both runs and prove nothing.
    destination_ = TestSupport::Narrow(path) + "\\Vardmoor Flow Test\\";
    SetPresetDestination(destination_);
    EXPECT_EQ(Run(), ExitCode::completed);
    EXPECT_EQ(granted, std::vector<std::string>{destination_});
    TestSupport::RunLinux("rm -rf " + TestSupport::Quoted(destination_));

    granted.clear();
    const std::string log = programFiles / "messages.log";
    SetCommandLineOption("errors", log);
    SetCommandLineOption("nondestructive", "1");
    TestSupport::MakeFolders(destination_);
    ASSERT_TRUE(TestSupport::WriteBytes(destination_ + "Repair.exe", "MZ"));
    // Install ends a dry run that went well with Cancel and a CANCEL result, so it takes the
    // rollback path and this exit code.
    EXPECT_EQ(Run(), ExitCode::canceled);
    EXPECT_TRUE(granted.empty());
    EXPECT_EQ(TestSupport::RunLinux("cd " + TestSupport::Quoted(destination_) + " && find . | sort"), ".\n./Repair.exe\n");
    const std::string text = TestSupport::ReadBytes(log);
    EXPECT_NE(text.find("\r\n CANCEL: Installation completed successfully in non-destructive mode. All changes have "
                        "been undone.\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Repair"), std::string::npos) << text;
    TestSupport::RunLinux("rm -rf " + TestSupport::Quoted(destination_));
}

// The disk full right after the commit: the old log stays whole, and the
// run's entry that could not be written is told with the run's messages,
// as a warning: the install itself completed.
TEST_F(InstallFlow, ALogThatCannotBeWrittenIsAWarningOfTheRun)
{
    // The first run leaves a whole log for the second to fail on.
    EXPECT_EQ(Run(), ExitCode::completed);
    const std::string log = destination_ + "Flow Log.html";
    const std::string before = TestSupport::ReadBytes(log);
    ASSERT_FALSE(before.empty());
    FakeLauncher* launcher = new FakeLauncher;
    InstallerEngine::SetLauncherClient(launcher, true);
    // Returning false lets a request through; true with *result false makes it fail. Only writes
    // to paths ending in ".new" are hit, and the size test keeps size() - 4 from wrapping on short
    // paths.
    TestSupport::FileHook full([](FileLayer*, FileRequest* request, bool* result) {
        const std::string path = request->file && request->file->path ? request->file->path : "";
        if (request->operation != FileOp::WriteAt || path.size() < 4 || path.compare(path.size() - 4, 4, ".new") != 0)
            return false;
        *result = false;
        return true;
    });
    // InstallWorker has settled the outcome before it writes the log, so the failed write adds a
    // message and leaves the exit code alone.
    EXPECT_EQ(Run(), ExitCode::completed);
    full.handler = nullptr;
    EXPECT_EQ(TestSupport::ReadBytes(log), before);
    EXPECT_NE(launcher->text.find(destination_ + "Flow Log.html.new"), std::string::npos) << launcher->text;
    EXPECT_FALSE(TestSupport::Exists(log + ".new"));
}

// The hidden main window and the bridge through it: what it runs and what it
// refuses, its close, restart and tray handling, the single-instance search,
// and the program itself against a second instance and a hostile poster.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <string>

#include "App/InstallerEngine.h"
#include "Conditions.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/Bridge.h"
#include "Win32/DiscSearch.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/SystemServices.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;

// The restart hooks, the PromptForRestart condition and the thread's quit message all outlive a
// single test, so the tear-down resets each of them.
class MainWindowTest : public WindowFixture {
protected:
    void TearDown() override
    {
        WindowFixture::TearDown();
        SetRestartQuestion(nullptr);
        // DropQuit comes last, so that a quit posted by any of the steps before it is taken out as
        // well and cannot end the next test's message loop.
        SetRestartAction(nullptr);
        Conditions.SetSystemCondition("PromptForRestart", false);
        DropQuit();
    }
    // A quit message that a close left in the queue.
    static bool DropQuit()
    {
        MSG message;
        // The filter takes WM_QUIT alone and leaves other messages queued. The result tells a test
        // whether a close asked the loop to end, and removing the message lets later pumping go
        // on.
        return PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    }
};

TEST_F(MainWindowTest, IsAHiddenWindowOfTheProductsClass)
{
    HWND window = GetMainWindowHandle();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(GetClassLongW(window, GCL_STYLE), 0x23u);
    // The mask compares bits 16 to 23 only; the visibility bit lies above them and is checked on
    // its own.
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & 0x00FF0000, 0xCA0000);
    wchar_t className[256] = {};
    GetClassNameW(window, className, 256);
    EXPECT_EQ(std::wstring(className), L"(Vardmoor Entertainment) Window Tests Installer");
    {
        // The name is worked out from the product table at each call, while the existing window
        // keeps the class it was created with.
        ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}});
        EXPECT_EQ(GetMainWindowClassName(), L"(Vardmoor Entertainment) Emberhold Installer");
    }
    EXPECT_EQ(GetMainWindowClassName(), L"(Vardmoor Entertainment) Vardmoor Updater Installer");
}

// Returns 0, which is also what a refused message gives, so tests must look at the counter and not
// at the send's result.
int CountCall(void* argument)
{
    ++*static_cast<std::atomic<int>*>(argument);
    return 0;
}

TEST_F(MainWindowTest, RunsOnlyWhatTheBridgeRegistered)
{
    // A record the bridge never made, and a disc request it never sent.
    std::atomic<int> calls{0};
    // The record is well formed and its callback would work, so only its missing registration can
    // be the reason for refusing it.
    UICallback forged{CountCall, &calls};
    EXPECT_EQ(SendMessageW(GetMainWindowHandle(), WM_APP_UI_CALLBACK, reinterpret_cast<WPARAM>(&forged), 0), 0);
    PostMessageW(GetMainWindowHandle(), WM_APP_UI_CALLBACK, reinterpret_cast<WPARAM>(&forged), 0);
    // An address that holds no record: reading through it before checking it would crash the test.
    PostMessageW(GetMainWindowHandle(), WM_APP_UI_CALLBACK, 0x1234, 0);
    char result[DiscResultSize] = "untouched";
    DiscRequest request{"", "Setup.exe", "Disc 1", result};
    EXPECT_EQ(SendMessageW(GetMainWindowHandle(), WM_APP_DISC_REQUEST, 0, reinterpret_cast<LPARAM>(&request)), 0);
    // The two posted messages are handled only here. Without the pumping the count of 0 would
    // prove nothing about them.
    Pump(50);
    EXPECT_EQ(calls, 0);
    EXPECT_STREQ(result, "untouched");
    // The bridge's own records run, once each.
    EXPECT_TRUE(PostToMainWindow(CountCall, &calls, false));
    // With false the call is only queued: the count stays 0 until the pump makes it 1. With true
    // it has run before the return, so the count is 2 without another pump.
    EXPECT_EQ(calls, 0);
    Pump(50);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(PostToMainWindow(CountCall, &calls, true));
    EXPECT_EQ(calls, 2);
}

// While the main window is about to handle a registered record, its address
// is sent once under the other message, as another process could.
struct CrossSend {
    // -1 means not sent yet. A refusal answers 0, so the test can tell a refused message from one
    // that the hook never sent.
    LRESULT callbackAsDisc = -1;  // a callback record's address as a disc request
    LRESULT discAsCallback = -1;  // a disc request's address as a callback record
    // Set during the nested send, which passes through the same hook again and would otherwise
    // recurse.
    bool sending = false;
};
// A hook procedure has no argument for its caller's data, so the record is reached through this
// pointer; while it is null the hook only passes messages on.
CrossSend* g_cross = nullptr;

// A WH_CALLWNDPROC hook runs before the window procedure sees a sent message, so the record is
// still registered and waiting at this moment.
LRESULT CALLBACK SendUnderTheOtherMessage(int code, WPARAM wParam, LPARAM lParam)
{
    const CWPSTRUCT* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && g_cross && !g_cross->sending && call->hwnd == GetMainWindowHandle()) {
        g_cross->sending = true;
        // A callback message carries its record in wParam and a disc request in lParam, so the
        // address changes places when it goes out under the other message.
        if (call->message == WM_APP_UI_CALLBACK && g_cross->callbackAsDisc == -1)
            g_cross->callbackAsDisc = SendMessageW(call->hwnd, WM_APP_DISC_REQUEST, 0, LPARAM(call->wParam));
        else if (call->message == WM_APP_DISC_REQUEST && g_cross->discAsCallback == -1)
            g_cross->discAsCallback = SendMessageW(call->hwnd, WM_APP_UI_CALLBACK, WPARAM(call->lParam), 0);
        g_cross->sending = false;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(MainWindowTest, ALiveRecordIsRefusedUnderTheOtherMessage)
{
    CrossSend cross;
    g_cross = &cross;
    // The hook covers this thread only, the one that owns the main window. For a procedure in the
    // same process and thread no module handle is needed.
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, SendUnderTheOtherMessage, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    std::atomic<int> calls{0};
    EXPECT_TRUE(PostToMainWindow(CountCall, &calls, true));
    // A disc that drive C: holds, so that a prompt never waits for a user.
    const char* checkFile = "windows\\system32\\kernel32.dll";
    std::string answer = "unset";
    Worker worker([&] { answer = RequestDisc("", checkFile, "Disc 1"); });
    EXPECT_TRUE(worker.Finish());
    // The hook goes before the pointer is cleared and before the local record leaves scope, so no
    // later message can reach it.
    UnhookWindowsHookEx(hook);
    g_cross = nullptr;
    EXPECT_EQ(cross.callbackAsDisc, 0);
    EXPECT_EQ(cross.discAsCallback, 0);
    // Both went on as their senders meant.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(answer, FindDiscPath("", checkFile));
    // Two empty strings would pass the comparison above, so the search must really have found the
    // disc.
    EXPECT_FALSE(answer.empty());
}

int RecordThread(void* argument)
{
    *static_cast<DWORD*>(argument) = GetCurrentThreadId();
    return 0;
}

TEST_F(MainWindowTest, AWorkersSynchronousCallRunsOnTheUserInterfaceThreadBeforeItReturns)
{
    DWORD ranOn = 0;
    bool delivered = false;
    // ranOn starts at 0, which is no valid thread id. Reading it in the worker straight after the
    // call shows that the callback had already run, not merely that it ran before the worker
    // finished.
    Worker worker([&] { delivered = PostToMainWindow(RecordThread, &ranOn, true) && ranOn != 0; });
    EXPECT_TRUE(worker.Finish());
    EXPECT_TRUE(delivered);
    EXPECT_EQ(ranOn, GetCurrentThreadId());
}

TEST_F(MainWindowTest, DiscRequestGivenUpIsEmpty)
{
    std::string answer = "unset";
    auto cancel = [](HWND dialog) { Press(dialog, IDC_SECOND_BUTTON); };
    ShowWith(
        [&] {
            // Asked from a worker first, so that the request has to cross to the user interface
            // thread; the last line of the test asks from this thread directly.
            Worker worker([&] { answer = RequestDisc("EMBERHOLD1", "Setup.exe", "Emberhold Disc 1"); });
            EXPECT_TRUE(worker.Finish());
            return 0;
        },
        cancel);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(ShowWith([] { return RequestDisc("", "Setup.exe", "Disc").empty() ? 1 : 0; }, cancel), 1);
}

// The question and action hooks are plain functions without captures, so they leave what they saw
// in globals. A test that uses them resets the counts first.
std::wstring g_askedText, g_askedCaption;
int g_asked = 0, g_restarted = 0;

bool AnswerYes(HWND, const std::wstring& text, const std::wstring& caption)
{
    ++g_asked;
    g_askedText = text;
    g_askedCaption = caption;
    return true;
}

// Takes the place of the real restart, so the machine running the tests stays up.
bool RecordRestart()
{
    ++g_restarted;
    return true;
}

TEST_F(MainWindowTest, CloseCancelsWhileInstallingAndOtherwiseEndsTheLoop)
{
    HWND window = GetMainWindowHandle();
    InstallerEngine::SetInstalling(true);
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(InstallerEngine::IsCanceled());
    // While installing, a close only marks the run as cancelled; the loop has to go on. Once
    // installing is off, the same message posts the quit, and in neither case is the window
    // destroyed.
    EXPECT_FALSE(DropQuit());
    InstallerEngine::SetInstalling(false);
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(DropQuit());
    EXPECT_TRUE(IsWindow(window));
}

TEST_F(MainWindowTest, ClosingAsksOnceToRestartWhenARestartIsPending)
{
    ScopedTable texts(InstallerLocalization, {{"Win32_GenericRestartMessage", "Restart to finish."},
                                              {"Win32_RestartRequired", "Restart Required"}});
    g_asked = g_restarted = 0;
    SetRestartQuestion(AnswerYes);
    SetRestartAction(RecordRestart);
    Conditions.SetSystemCondition("PromptForRestart", true);
    SendMessageW(GetMainWindowHandle(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(DropQuit());
    // The first close asked, restarted and removed the condition, so the second one only posts its
    // quit and both counts stay at 1.
    SendMessageW(GetMainWindowHandle(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(DropQuit());
    EXPECT_EQ(g_asked, 1);
    EXPECT_EQ(g_restarted, 1);
    EXPECT_EQ(g_askedText, L"Restart to finish.");
    EXPECT_EQ(g_askedCaption, L"Restart Required");
    EXPECT_FALSE(Conditions.Contains("PromptForRestart"));
}

// A modify request with no flags set changes nothing and fails when no icon has this window and
// id, which makes it a test for existence.
bool TrayIconExists()
{
    NOTIFYICONDATAW data = {};
    data.cbSize = 936;
    data.hWnd = GetMainWindowHandle();
    data.uID = 0;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST_F(MainWindowTest, TrayBalloonOnlyWhenTheInstallerIsNotInFrontAndGoneAfterItsTimeOut)
{
    ProgressWindowCreate("");
    // Coming to the front takes some message handling, and the balloon is held back only while a
    // window of the installer is in front.
    ASSERT_TRUE(PumpUntil([] { return GetForegroundWindow() == g_progressWindow.window; }));
    ShowTrayBalloon("Emberhold", "Installation complete.");
    EXPECT_FALSE(TrayIconExists());
    ProgressWindowDestroy();
    Pump(50);
    HWND front = GetForegroundWindow();
    // No foreground window at all is fine too, as can happen while activation changes. One of this
    // process would suppress the balloon and spoil the next check.
    ASSERT_TRUE(!front || GetWindowProcessId(front) != GetCurrentProcessId());
    ShowTrayBalloon("Emberhold", "Installation complete.");
    ASSERT_TRUE(TrayIconExists()) << "no system tray on the test display";
    // The shell's notification is sent by hand, with the event in lParam, so the test need not
    // wait for a real time-out. The icon is then shown anew to try the click.
    SendMessageW(GetMainWindowHandle(), WM_APP_TRAY_NOTIFY, 0, NIN_BALLOONTIMEOUT);
    EXPECT_FALSE(TrayIconExists());
    ShowTrayBalloon("Emberhold", "Installation complete.");
    SendMessageW(GetMainWindowHandle(), WM_APP_TRAY_NOTIFY, 0, NIN_BALLOONUSERCLICK);
    EXPECT_FALSE(TrayIconExists());
}

TEST_F(MainWindowTest, ActivatingTheRunningInstallerBringsItsVisibleWindowToTheFront)
{
    ProgressWindowCreate("");
    HWND progress = g_progressWindow.window;
    ASSERT_NE(progress, nullptr);
    // Another window is in front; it stays active but goes to the bottom.
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                                 nullptr, nullptr);
    SetForegroundWindow(other);
    // Being in front and being on top are set apart here: without SWP_NOACTIVATE the call could
    // change the activation that the test relies on.
    SetWindowPos(other, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    Pump(50);
    ASSERT_EQ(GetForegroundWindow(), other);
    {
        // The search goes by class name, so the product must be the one this process's main window
        // was created for, "Window Tests".
        ScopedTable product(InstallerProductData, {{"ProductName", "Window Tests"}});
        EXPECT_TRUE(ActivateRunningInstaller());
    }
    EXPECT_TRUE(PumpUntil([&] { return GetForegroundWindow() == progress; }));
    DestroyWindow(other);
    // No installer of that product runs.
    ScopedTable product(InstallerProductData, {{"ProductName", "Nothing Like It"}});
    EXPECT_FALSE(ActivateRunningInstaller());
}

TEST_F(MainWindowTest, WindowProcessesAndTheOwnerRule)
{
    EXPECT_EQ(GetWindowProcessId(nullptr), 0u);
    // A handle that names no window gives 0, the same as null, so callers can compare the result
    // with a process id without checking the handle first.
    EXPECT_EQ(GetWindowProcessId(reinterpret_cast<HWND>(0x7FFFFFF0)), 0u);
    EXPECT_EQ(GetWindowProcessId(GetMainWindowHandle()), GetCurrentProcessId());
    // The progress window is the owner while it exists; before and after that it is the main
    // window.
    EXPECT_EQ(GetOwnerWindow(), GetMainWindowHandle());
    ProgressWindowCreate("");
    EXPECT_EQ(GetOwnerWindow(), g_progressWindow.window);
    ProgressWindowDestroy();
    EXPECT_EQ(GetOwnerWindow(), GetMainWindowHandle());
}

uint32_t SignalFromWorker(void* event)
{
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

TEST_F(MainWindowTest, WorkerThreadRunsItsEntry)
{
    // Manual reset and unsignalled at first, so the wait succeeds whether the worker sets the
    // event before or after the wait begins. The time limit turns a worker that never runs into a
    // failure instead of a hang.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(StartWorkerThread(SignalFromWorker, event));
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(MainWindowTest, DefaultInstallFolderComesFromTheProduct)
{
    {
        ScopedTable product(InstallerProductData, {{"Win32_BaseInstallLocation", "D:\\Games\\Emberhold\\"}});
        EXPECT_EQ(GetDefaultInstallFolder(), "D:\\Games\\Emberhold\\");
    }
    // Without the table entry the folder falls back to the program files folder.
    EXPECT_EQ(GetDefaultInstallFolder(), GetProgramFilesFolder());
}

// ---- The program ------------------------------------------------------------------------

// A copy of the program in the smallest installed game with an internal
// archive beside it ("emh-final.ZVK": its tables and the game's patch): it
// patches the game and holds at its finished message, which nothing closes.
struct ProgramFolder {
    // Must stay declared before path, whose initialiser uses it.
    TestSupport::ScratchFolder folder{"Program"};
    std::string path = folder / "VardmoorUpdater.exe";
    bool Make()
    {
        std::string program = TestSupport::ProgramPath();
        // Swaps the last component of the test program's own path: C:\Out\Tests.exe becomes
        // C:\Out\VardmoorUpdater.exe.
        program = program.substr(0, program.find_last_of('\\') + 1) + "VardmoorUpdater.exe";
        InstallerTest::Files files = InstallerTest::SmallestPatch();
        files.push_back({"InstallCD\\Unpack\\Localization.xml", "<localization>\n</localization>\n"});
        files.push_back({"InstallCD\\Unpack\\ProductData.xml", "<product_data>\n</product_data>\n"});
        return CopyFileW(TestSupport::Wide(program).c_str(), TestSupport::Wide(path).c_str(), FALSE) &&
               InstallerTest::WriteSmallestGame(folder.Path()) &&
               InstallerTest::WriteArchive(folder / "emh-final.ZVK", files);
    }
};

struct Program {
    PROCESS_INFORMATION process = {};
    bool Start(const std::string& program)
    {
        std::wstring path = TestSupport::Wide(program);
        // Quoted so that a path with spaces stays one argument. CreateProcessW may write into the
        // command line, hence the modifiable string.
        std::wstring commandLine = L"\"" + path + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        return CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process) != FALSE;
    }
    ~Program()
    {
        if (process.hProcess) {
            // A zero wait that times out means still running. Ending the process here keeps a
            // failed assertion from leaving it behind; declared after its ProgramFolder, it goes
            // before the folder is destroyed.
            if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(process.hProcess, 1);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
    // Ended within the time; its exit code.
    bool Ended(DWORD milliseconds, DWORD* code)
    {
        // When the process is still running, code is left as it was.
        if (WaitForSingleObject(process.hProcess, milliseconds) != WAIT_OBJECT_0)
            return false;
        GetExitCodeProcess(process.hProcess, code);
        return true;
    }
};

struct ClassSearch {
    DWORD process;
    const std::wstring* className;
    HWND found;
};

// Returning TRUE goes on to the next window, FALSE stops at the first match. Without a match found
// is left alone, so callers start it at null and may repeat the search.
BOOL CALLBACK FindClassOfProcess(HWND window, LPARAM lParam)
{
    ClassSearch* search = reinterpret_cast<ClassSearch*>(lParam);
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    if (GetWindowProcessId(window) != search->process || *search->className != name)
        return TRUE;
    search->found = window;
    return FALSE;
}

TEST_F(MainWindowTest, TheProgramRefusesASecondInstanceAndForgedPosts)
{
    const std::wstring className = L"(Vardmoor Entertainment) Vardmoor Updater Installer";
    ProgramFolder copy;
    ASSERT_TRUE(copy.Make());
    Program first;
    ASSERT_TRUE(first.Start(copy.path));
    ClassSearch search{first.process.dwProcessId, &className, nullptr};
    ASSERT_TRUE(TestSupport::WaitUntil([&] {
        EnumWindows(FindClassOfProcess, reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
    }, 20000));
    HWND window = search.found;
    EXPECT_FALSE(IsWindowVisible(window));
    // Until its loop runs, a loaded machine may leave the window looking hung.
    DWORD_PTR idle = 0;
    // WM_NULL does nothing, so any answer shows that the window's thread is handling messages.
    // Each try waits up to one second, and the tries go on for up to 30.
    ASSERT_TRUE(TestSupport::WaitUntil(
        [&] { return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &idle) != 0; }, 30000));

    // Pointers into nowhere: neither is called or written through.
    PostMessageW(window, WM_APP_UI_CALLBACK, 0x00001234, 0);
    PostMessageW(window, WM_APP_UI_CALLBACK, reinterpret_cast<WPARAM>(window), 0);
    // Starts at 99, so the 0 expected below must have come from the window.
    DWORD_PTR answer = 99;
    EXPECT_TRUE(SendMessageTimeoutW(window, WM_APP_DISC_REQUEST, 0, 0x00005678, SMTO_ABORTIFHUNG, 5000, &answer));
    EXPECT_EQ(answer, 0u);
    DWORD code = 0;
    // A wild pointer that was followed would have ended the process; half a second gives the
    // posted messages time to be handled.
    EXPECT_FALSE(first.Ended(500, &code));

    // A second start finds the first and ends after its start-up (which
    // reads through the whole program file for an appended archive first).
    Program second;
    ASSERT_TRUE(second.Start(copy.path));
    ASSERT_TRUE(second.Ended(30000, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(first.Ended(0, &code));

    // Its run holds at the finished message; closed, that gives its first
    // button, and the program ends. The archive carries no signature, which
    // the generated script asks for: the run did not complete.
    const std::wstring dialogClass = L"#32770";
    // The class of standard dialogs is shared by many programs, which is why the search also
    // matches the process. The dialog can exist before it is shown, so the wait asks for
    // visibility too.
    ClassSearch finished{first.process.dwProcessId, &dialogClass, nullptr};
    ASSERT_TRUE(TestSupport::WaitUntil([&] {
        EnumWindows(FindClassOfProcess, reinterpret_cast<LPARAM>(&finished));
        return finished.found != nullptr && IsWindowVisible(finished.found);
    }, 30000));
    PostMessageW(finished.found, WM_CLOSE, 0, 0);
    ASSERT_TRUE(first.Ended(10000, &code));
    EXPECT_EQ(code, 1u);
}

}  // namespace
}  // namespace Vardmoor

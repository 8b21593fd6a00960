// The progress window for real, under the test display: fed by a worker
// through the bridge, its button's delays and modes, launcher mode against a
// fake client, and what the X server shows of it.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "App/InstallerEngine.h"
#include "App/LauncherClient.h"
#include "App/Startup.h"
#include "TestSupport/InstallerTestSupport.h"
#include "System/Lock/Lock.h"
#include "System/Time/Time.h"
#include "TestSupport/TestSupport.h"
#include "Win32/Bridge.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;

class ProgressWindowTest : public WindowFixture {
protected:
    HWND Button() const { return GetDlgItem(g_progressWindow.window, IDC_FIRST_BUTTON); }
    int BarPosition() const
    {
        return int(SendDlgItemMessageW(g_progressWindow.window, IDC_PROGRESS_BAR, PBM_GETPOS, 0, 0));
    }
    // The window, created and shown as the bridge would, with the button
    // usable.
    void CreateAndSettle()
    {
        ProgressWindowCreate("");
        ASSERT_NE(g_progressWindow.window, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Button()) != FALSE; }));
    }

    ScopedTable product_{InstallerProductData, {{"ProductName", "Emberhold"}}};
    ScopedTable texts_{InstallerLocalization, {{"Cancel", "&Cancel"}, {"OK", "&OK"}}};
};

// What a worker sees of the window after each of its posts, read on the
// user-interface thread once the post before it has been handled.
struct Snapshot {
    std::wstring title;
    int position;
};

int TakeSnapshot(void* argument)
{
    auto* shots = static_cast<std::vector<Snapshot>*>(argument);
    shots->push_back({GetText(g_progressWindow.window),
                      int(SendDlgItemMessageW(g_progressWindow.window, IDC_PROGRESS_BAR, PBM_GETPOS, 0, 0))});
    return 0;
}

TEST_F(ProgressWindowTest, WorkerFeedsTheWindowThroughTheBridge)
{
    const float fractions[] = {0.0f, 0.004f, 0.006f, 0.5f, 1.0f};
    const struct {
        const wchar_t* title;
        int position;
    } expected[] = {{L"0% - ", 0}, {L"0% - ", 40}, {L"1% - ", 60}, {L"50% - ", 5000}, {L"100% - ", 10000}};

    std::vector<Snapshot> shots;
    std::atomic<bool> created{false}, release{false};
    Worker worker([&] {
        SendCreateProgressWindow("");
        created = true;
        for (float fraction : fractions) {
            PostProgressFraction(fraction);
            PostToMainWindow(TakeSnapshot, &shots, false);
        }
        PostStatusText("Copying Data\\Emberhold.zvk");
        PostProgressFraction(0.5f);
        while (!release)
            Sleep(5);
        SendDestroyProgressWindow();
    }, [&] { release = true; });
    ASSERT_TRUE(PumpUntil([&] { return shots.size() == 5; }));
    for (size_t i = 0; i < shots.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shots[i].title, std::wstring(expected[i].title) + L"Emberhold");
        EXPECT_EQ(shots[i].position, expected[i].position);
    }
    // The X side shows the same window: its name, and its pixels at one half
    // once Cancel is usable.
    HWND window = g_progressWindow.window;
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Button()) != FALSE; }));
    EXPECT_EQ(RunX("xdotool getwindowname " + std::to_string(GetXWindow(window))), "50% - Emberhold");
    Capture capture = CaptureWindow(window, "progress-half");
    ASSERT_FALSE(capture.png.empty());
    EXPECT_FALSE(capture.IsBlank());
    RECT frame, bar;
    GetWindowRect(window, &frame);
    GetWindowRect(GetDlgItem(window, IDC_PROGRESS_BAR), &bar);
    EXPECT_EQ(capture.width, frame.right - frame.left);
    // Along the bar's middle row the fill colour ends at its middle.
    const int row = (bar.top + bar.bottom) / 2 - frame.top;
    const int left = bar.left - frame.left + 2, right = bar.right - frame.left - 2;
    const uint32_t fill = capture.At(left + 1, row);
    const uint32_t empty = capture.At(right - 1, row);
    EXPECT_NE(fill, empty);
    int end = left;
    while (end < right && capture.At(end, row) == fill)
        ++end;
    EXPECT_NEAR(end, (bar.left + bar.right) / 2 - frame.left, 2);
    std::string words = ReadWordsFolded(capture.png);
    EXPECT_NE(words.find("copying data"), std::string::npos) << words;
    EXPECT_NE(words.find("cancel"), std::string::npos) << words;

    release = true;
    EXPECT_TRUE(worker.Finish());
    EXPECT_TRUE(created);
    EXPECT_EQ(g_progressWindow.window, nullptr);
    EXPECT_FALSE(IsWindow(window));
}

// The titles the progress window was given, with its creation and end, as
// the user-interface thread saw them.
std::vector<std::wstring>* g_seen = nullptr;

LRESULT CALLBACK RecordProgressMessages(int code, WPARAM wParam, LPARAM lParam)
{
    const CWPSTRUCT* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && g_seen && GetDlgItem(call->hwnd, IDC_PROGRESS_BAR)) {
        if (call->message == WM_INITDIALOG)
            g_seen->push_back(L"created");
        else if (call->message == WM_SETTEXT)
            g_seen->push_back(reinterpret_cast<const wchar_t*>(call->lParam));
        else if (call->message == WM_DESTROY)
            g_seen->push_back(L"destroyed");
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(ProgressWindowTest, PostsArriveInOrderBetweenCreationAndDestruction)
{
    std::vector<std::wstring> seen;
    g_seen = &seen;
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, RecordProgressMessages, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    Worker worker([] {
        SendCreateProgressWindow("");
        for (float fraction : {0.2f, 0.4f, 0.6f})
            PostProgressFraction(fraction);
        SendDestroyProgressWindow();
    });
    EXPECT_TRUE(worker.Finish());
    UnhookWindowsHookEx(hook);
    g_seen = nullptr;
    const std::vector<std::wstring> expected = {L"created", L"0% - Emberhold", L"20% - Emberhold",
                                                L"40% - Emberhold", L"60% - Emberhold", L"destroyed"};
    EXPECT_EQ(seen, expected);
}

// The status line's texts as the user-interface thread set them, each with
// its tick, and the window's end.
std::vector<std::pair<std::wstring, uint64_t>>* g_statuses = nullptr;

LRESULT CALLBACK RecordStatusTexts(int code, WPARAM wParam, LPARAM lParam)
{
    const CWPSTRUCT* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    HWND window = g_progressWindow.window;
    if (code == HC_ACTION && g_statuses && window) {
        if (call->message == WM_SETTEXT && call->hwnd == GetDlgItem(window, IDC_STATUS_TEXT))
            g_statuses->push_back({reinterpret_cast<const wchar_t*>(call->lParam), Time::GetTickMilliseconds()});
        else if (call->message == WM_DESTROY && call->hwnd == window)
            g_statuses->push_back({L"destroyed", Time::GetTickMilliseconds()});
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(ProgressWindowTest, FileNamesChangeTheLineAtMostEvery50MsAndOtherTextsAtOnce)
{
    std::vector<std::pair<std::wstring, uint64_t>> seen;
    g_statuses = &seen;
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, RecordStatusTexts, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    Worker worker([] {
        SendCreateProgressWindow("");
        // As the copy names every file it opens, now and then after a pause.
        for (int i = 0; i < 3000; ++i) {
            if (i % 500 == 0)
                Sleep(60);
            if (i == 1500)
                PostStatusText("Preparing");
            PostFileStatusText("Installing file" + std::to_string(i) + ".bin");
        }
        PostFileStatusText("Installing the last one");
        SendDestroyProgressWindow();
    });
    EXPECT_TRUE(worker.Finish());
    UnhookWindowsHookEx(hook);
    g_statuses = nullptr;
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.back().first, L"destroyed");
    EXPECT_EQ(seen[seen.size() - 2].first, L"Installing the last one");
    // Every other text is shown, in its place: no name from before it after it.
    auto preparing = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == L"Preparing"; });
    ASSERT_NE(preparing, seen.end());
    for (auto it = preparing + 1; it + 2 < seen.end(); ++it)
        EXPECT_GE(std::stoi(it->first.substr(std::wstring(L"Installing file").size())), 1500) << it - seen.begin();
    // The end shows the newest name at once; before it, each name waited
    // for its turn (a timer may fire a little early).
    std::vector<uint64_t> names;
    for (size_t i = 0; i + 2 < seen.size(); ++i)
        if (seen[i].first != L"Preparing")
            names.push_back(seen[i].second);
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_GE(names[i] - names[i - 1], 40u) << i;
}

// Pressing the button the way a user does, through the X server; returns
// once the release has reached the window and been handled.
bool ClickButton(HWND button)
{
    QueueWatch releases([](const MSG& message) { return message.message == WM_LBUTTONUP; });
    RECT rect;
    GetWindowRect(button, &rect);
    RunX("xdotool mousemove " + std::to_string((rect.left + rect.right) / 2) + " " +
         std::to_string((rect.top + rect.bottom) / 2) + " click 1");
    return PumpUntil([&] { return releases.Seen() > 0; });
}

// Another window of the test takes the activation, then gives it back.
void Reactivate(HWND window)
{
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                                 nullptr, nullptr);
    SetForegroundWindow(other);
    EXPECT_TRUE(PumpUntil([&] { return GetForegroundWindow() == other; }));
    DestroyWindow(other);
    SetForegroundWindow(window);
    EXPECT_TRUE(PumpUntil([&] { return GetForegroundWindow() == window; }));
}

// Matches the button's re-enable timer as the window takes it.
bool IsCancelTimer(const MSG& message)
{
    return message.message == WM_TIMER && message.wParam == CancelTimerId;
}

bool IsSignalled(HANDLE event)
{
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

TEST_F(ProgressWindowTest, CancelIsUsableOnlyAfterTheDelay)
{
    ProgressWindowCreate("");
    HWND window = g_progressWindow.window;
    ASSERT_NE(window, nullptr);
    const DWORD start = GetTickCount();
    EXPECT_EQ(g_progressWindow.cancelDelay, 1000u);
    EXPECT_FALSE(IsWindowEnabled(Button()));
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Button()) != FALSE; }));
    // A loaded machine can only make it later.
    EXPECT_GE(GetTickCount() - start, 900u);
    EXPECT_EQ(GetText(Button()), L"&Cancel");
    // A click inside the delay does nothing. The delay outlasts the test, so
    // the click lands inside it however late it arrives.
    g_progressWindow.cancelDelay = 600000;
    Reactivate(window);
    ASSERT_FALSE(IsWindowEnabled(Button()));
    ASSERT_TRUE(ClickButton(Button()));
    EXPECT_FALSE(InstallerEngine::IsCanceled());
    EXPECT_FALSE(IsWindowEnabled(Button()));
    // Once usable, a click cancels the run, and the cancel disables the button.
    g_progressWindow.cancelDelay = 1000;
    Reactivate(window);
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Button()) != FALSE; }));
    ASSERT_TRUE(ClickButton(Button()));
    EXPECT_TRUE(PumpUntil([] { return InstallerEngine::IsCanceled(); }));
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowEnabled(Button()); }));
    EXPECT_FALSE(g_progressWindow.cancelEnabled);
}

TEST_F(ProgressWindowTest, DisabledCancelStaysDisabledAndIgnoresClose)
{
    CreateAndSettle();
    ProgressWindowEnableCancel(false);
    {
        QueueWatch timers(IsCancelTimer);
        Reactivate(g_progressWindow.window);
        ASSERT_TRUE(PumpUntil([&] { return timers.Seen() > 0; }));
    }
    EXPECT_FALSE(IsWindowEnabled(Button()));
    SendMessageW(g_progressWindow.window, WM_CLOSE, 0, 0);
    SendMessageW(g_progressWindow.window, WM_COMMAND, MAKEWPARAM(IDC_FIRST_BUTTON, BN_CLICKED), 0);
    Pump(50);
    EXPECT_FALSE(InstallerEngine::IsCanceled());
    EXPECT_TRUE(IsWindow(g_progressWindow.window));
    // With Cancel enabled, closing the window cancels the run instead.
    ProgressWindowEnableCancel(true);
    SendMessageW(g_progressWindow.window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(InstallerEngine::IsCanceled());
    EXPECT_TRUE(IsWindow(g_progressWindow.window));
}

TEST_F(ProgressWindowTest, FinishTurnsCancelIntoOkThatSignalsTheLastEventOnce)
{
    CreateAndSettle();
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE last = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ProgressWindowFinish(first);
    ProgressWindowFinish(last);
    EXPECT_EQ(GetText(Button()), L"&OK");
    EXPECT_TRUE(GetWindowLongW(Button(), GWL_STYLE) & BS_DEFPUSHBUTTON);
    // Usable 1 ms after an activation.
    EXPECT_EQ(g_progressWindow.cancelDelay, 1u);
    Reactivate(g_progressWindow.window);
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Button()) != FALSE; }));
    ASSERT_TRUE(ClickButton(Button()));
    EXPECT_TRUE(PumpUntil([&] { return IsSignalled(last); }));
    EXPECT_FALSE(IsSignalled(first));
    EXPECT_FALSE(InstallerEngine::IsCanceled());
    SendMessageW(g_progressWindow.window, WM_COMMAND, MAKEWPARAM(IDC_FIRST_BUTTON, BN_CLICKED), 0);
    SendMessageW(g_progressWindow.window, WM_CLOSE, 0, 0);
    Pump(50);
    EXPECT_FALSE(IsSignalled(last));
    CloseHandle(first);
    CloseHandle(last);
}

TEST_F(ProgressWindowTest, FinishedAndWaitReturnsAtOnceWithoutAWindow)
{
    ASSERT_EQ(g_progressWindow.window, nullptr);
    // Waiting for an OK nobody can press would hang until the bound.
    Worker worker([] { ShowFinishedAndWait(); });
    EXPECT_TRUE(worker.Finish());
}

TEST_F(ProgressWindowTest, FinishedAndWaitWaitsForOk)
{
    std::atomic<bool> returned{false};
    Worker worker([&] {
        SendCreateProgressWindow("");
        ShowFinishedAndWait();
        returned = true;
        SendDestroyProgressWindow();
    });
    ASSERT_TRUE(PumpUntil([&] { return g_progressWindow.onCancel == ProgressWindowSignalFinished; }));
    Pump(300);
    EXPECT_FALSE(returned);
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Button()) != FALSE; }));
    EXPECT_FALSE(returned);
    SendMessageW(Button(), BM_CLICK, 0, 0);
    EXPECT_TRUE(worker.Finish());
    EXPECT_TRUE(returned);
}

// The skinned flag with no skin archive (no images at all): the frame
// would have no caption, bar or button to show.
TEST_F(ProgressWindowTest, AnOpenedSkinWithoutItsImagesGivesThePlainLook)
{
    SetSkinnedLook(true);
    ProgressWindowCreate("");
    SetSkinnedLook(false);
    HWND window = g_progressWindow.window;
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(GetWindowLongW(window, GWL_STYLE) & WS_CAPTION);
    wchar_t className[64] = {};
    GetClassNameW(GetDlgItem(window, IDC_PROGRESS_BAR), className, 64);
    EXPECT_STREQ(className, L"msctls_progress32");
    EXPECT_EQ(GetDlgItem(window, IDC_PROGRESS_BAR_HIDDEN), nullptr);
}

// A launcher that records what the progress window reports. Its completion
// can hold the user-interface thread, as a real reply would.
struct FakeLauncher : LauncherClient {
    bool SendInstallComplete() override
    {
        ++completions;
        if (duringCompletion)
            duringCompletion();
        return true;
    }
    bool SendProgress(int value, int scale) override
    {
        progress.push_back({value, scale});
        return true;
    }
    bool SendText(const std::string& text, int kind, bool flag) override
    {
        texts.push_back(text + "|" + std::to_string(kind) + "|" + (flag ? "1" : "0"));
        return true;
    }
    int completions = 0;
    std::vector<std::pair<int, int>> progress;
    std::vector<std::string> texts;
    std::function<void()> duringCompletion;
};

// Linked to the fake launcher (which the engine then owns), with the window
// created.
FakeLauncher* CreateLinked()
{
    FakeLauncher* launcher = new FakeLauncher;
    InstallerEngine::SetLauncherClient(launcher, true);
    ProgressWindowCreate("");
    return launcher;
}

TEST_F(ProgressWindowTest, LauncherModeHidesReportsAndFinishesAtOnce)
{
    FakeLauncher* launcher = CreateLinked();
    HWND window = g_progressWindow.window;
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    ASSERT_FALSE(launcher->progress.empty());
    EXPECT_EQ(launcher->progress.back(), std::make_pair(0, 1000000));
    ProgressWindowSetFraction(0.42f);
    EXPECT_EQ(launcher->progress.back(), std::make_pair(420000, 1000000));
    ProgressWindowSetStatus(L"Patching \u00e9t\u00e9");
    ASSERT_FALSE(launcher->texts.empty());
    EXPECT_EQ(launcher->texts.back(), "Patching \xC3\xA9t\xC3\xA9|0|0");
    // The launcher's toggle shows it; the close box hides it again, and the
    // run goes on.
    ToggleProgressWindow();
    EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(window) != FALSE; }));
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(window); }));
    EXPECT_FALSE(InstallerEngine::IsCanceled());
    // Finish tells the launcher and signals without a click.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ProgressWindowFinish(event);
    EXPECT_EQ(launcher->completions, 1);
    EXPECT_TRUE(IsSignalled(event));
    EXPECT_EQ(g_progressWindow.finishEvent, nullptr);
    CloseHandle(event);
}

TEST_F(ProgressWindowTest, ToggleFromAnotherThreadNeverWaitsForTheUserInterface)
{
    FakeLauncher* launcher = CreateLinked();
    HWND window = g_progressWindow.window;
    ASSERT_NE(window, nullptr);
    // While the user-interface thread waits in the completion, the launcher's
    // receiver asks for the window: a toggle that waited for this thread
    // would return only at the bound.
    bool returnedWhileHeld = false;
    launcher->duringCompletion = [&] {
        HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread receiver([returned] {
            ToggleProgressWindow();
            SetEvent(returned);
        });
        returnedWhileHeld = WaitForSingleObject(returned, 30000) == WAIT_OBJECT_0;
        receiver.join();
        CloseHandle(returned);
    };
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ProgressWindowFinish(event);
    EXPECT_TRUE(returnedWhileHeld);
    EXPECT_TRUE(IsSignalled(event));
    // The toggle then arrives on the user-interface thread.
    EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(window) != FALSE; }));
    CloseHandle(event);
}

}  // namespace
}  // namespace Vardmoor

// The user interface when the WebBrowser cannot be made at all: the CTest
// test_Win32_nobrowser runs these with Wine's ieframe disabled
// (VARDMOOR_NOBROWSER set); elsewhere they are skipped.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/Dialogs.h"
#include "Win32/HtmlView.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;

// A skip in SetUp keeps the test body from running, so each test here can take it for granted that
// no browser can be made. Only the presence of the variable counts, not its value.
class WithoutBrowser : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        if (!std::getenv("VARDMOOR_NOBROWSER"))
            GTEST_SKIP() << "the browser exists (test_Win32_nobrowser runs these without it)";
    }
};

TEST_F(WithoutBrowser, EmbeddingFailsAndLeavesNothing)
{
    HWND host = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(host, nullptr);
    // Embedding reports its failure as -2, while the calls below answer -1 for a host that has no
    // browser. ShowNotes in the progress window takes anything but 0 as a failure.
    EXPECT_EQ(EmbedBrowser(host), -2);
    EXPECT_EQ(GetWindowLongPtrW(host, GWLP_USERDATA), 0);
    EXPECT_EQ(GetBrowserHost(host), nullptr);
    long offset = 1, height = 2, top = 3;
    EXPECT_EQ(BrowserNavigate(host, L"C:\\x.html"), -1);
    EXPECT_EQ(BrowserGetScroll(host, &offset, &height, &top), -1);
    // These two return nothing to compare: the point is that they come back from a host without a
    // browser.
    BrowserResize(host, 10, 10);
    UnembedBrowser(host);
    DestroyWindow(host);
}

TEST_F(WithoutBrowser, TheProgressWindowRunsWithoutNotesAndOnlyWidens)
{
    TestSupport::ScratchFolder folder("progress-notes");
    const std::string notes = folder / "Notes.html";
    // A real file, so ProgressWindowCreate starts with showNotes set and only the failed
    // EmbedBrowser in ShowNotes clears it. The empty path and the folder are already turned down
    // by IsRegularFile.
    ASSERT_TRUE(TestSupport::WriteBytes(notes, "<html></html>"));
    // An empty path, a folder, and a page the view cannot show: all without
    // the notes view.
    for (const std::string& path : {std::string(), folder.Path(), notes}) {
        SCOPED_TRACE(path);
        ProgressWindowCreate(path);
        HWND window = g_progressWindow.window;
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(g_progressWindow.showNotes);
        RECT rect;
        GetWindowRect(window, &rect);
        const int height = rect.bottom - rect.top;
        // Without notes PlainLimits gives 76 as both the least and the greatest height, so
        // FitToLimits brings the window to just that plus the frame and the caption.
        EXPECT_EQ(height, 76 + GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYSIZE));
        // The width of 700 is taken as asked, but the 200 extra in height are refused, since the
        // two height limits are equal.
        SetWindowPos(window, nullptr, 0, 0, 700, height + 200, SWP_NOMOVE | SWP_NOZORDER);
        GetWindowRect(window, &rect);
        EXPECT_EQ(rect.right - rect.left, 700);
        EXPECT_EQ(rect.bottom - rect.top, height);
        // 100 is under the least width, so the window stops at 400.
        SetWindowPos(window, nullptr, 0, 0, 100, height, SWP_NOMOVE | SWP_NOZORDER);
        GetWindowRect(window, &rect);
        EXPECT_EQ(rect.right - rect.left, 400);
        // Clears the shared record's window, so the next path starts from nothing and no window
        // outlives the test.
        ProgressWindowDestroy();
    }
}

// Where the callback leaves the dialog's answer for the test. -99 is neither of the expected
// results, so a callback that was not called shows up.
int g_result = -99;
void RecordResult(int result)
{
    g_result = result;
}

TEST_F(WithoutBrowser, TheAgreementShowsNoPageAndOnlyDisagreeOrClosingEndIt)
{
    TestSupport::ScratchFolder folder("eula-nobrowser");
    const std::string page = folder / "EULA.html";
    ASSERT_TRUE(TestSupport::WriteBytes(page, "<!DOCTYPE html><html><body>The agreement.</body></html>"));
    ScopedTable texts(InstallerLocalization, {{"ScrollToEnd", "Read it to its end."}});
    for (bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox);
        g_result = -99;
        // Both start as the opposite of what is expected, so they can only become false in the
        // check.
        bool embedded = true, agree = true;
        ShowWith(
            [&] {
                EulaDialog::Show(GetProgramInstance(), page.c_str(), "Agreement", "&Agree", "&Disagree", RecordResult,
                                 true);
                // A filler for ShowWith: the real answer arrives through RecordResult.
                return 0;
            },
            [&](HWND dialog) {
                auto timers = WatchMessages(dialog, WM_TIMER);
                embedded = GetBrowserHost(GetDlgItem(dialog, IDC_NOTES_VIEW)) != nullptr;
                // The state of the Agree button is read only after timer 1 has ticked, so a timer
                // that enabled it without a page would be caught.
                EXPECT_TRUE(PumpUntil([&] { return std::find(timers->begin(), timers->end(), 1) != timers->end(); }));
                // Resizing and maximising with no view to follow.
                SetWindowPos(dialog, nullptr, 0, 0, 800, 600, SWP_NOMOVE | SWP_NOZORDER);
                ShowWindow(dialog, SW_MAXIMIZE);
                ShowWindow(dialog, SW_RESTORE);
                Pump(50);
                // Read after the resizing as well, so neither the timer nor a change of size may
                // have enabled the button.
                agree = IsWindowEnabled(GetDlgItem(dialog, IDC_FIRST_BUTTON)) != FALSE;
                if (closeBox)
                    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
                else
                    Press(dialog, IDC_SECOND_BUTTON);
            });
        EXPECT_FALSE(embedded);
        EXPECT_FALSE(agree);
        // The close box gives 0 and Disagree gives 2, so the caller can tell them apart.
        EXPECT_EQ(g_result, closeBox ? 0 : 2);
    }
}

}  // namespace
}  // namespace Vardmoor

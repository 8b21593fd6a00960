// The agreement dialog for real: its hint and Agree rule over Wine's blank
// view, each way out, its layout as it grows and its minimum, and through
// the view's scroll seam the rule that enables Agree at the page's end.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>

#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/DialogHelpers.h"
#include "Win32/Dialogs.h"
#include "Win32/HtmlView.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;

// Shows the real agreement dialog and checks both what it looks like and the result it hands to
// its continuation. Each test passes a check that runs while the dialog is up, notes what it sees
// and ends the dialog; the expectations mostly follow once it is gone. The result travels through
// g_result, because the continuation is a plain function pointer that can capture nothing. Two
// tests put AnswerScroll behind the view's scroll query, so g_scroll has to be filled before the
// dialog is shown.
int g_result = -99;
void RecordResult(int result)
{
    g_result = result;
}

// Whether the dialog has had its delay timer (1), handled.
std::shared_ptr<std::vector<WPARAM>> g_timers;
// Null until the first watch is set, hence the test before the search.
bool TimerSeen()
{
    return g_timers && std::find(g_timers->begin(), g_timers->end(), 1) != g_timers->end();
}
// Needs the dialog's window, so it is called inside the check, and again for each dialog: the
// assignment drops the former list, in which TimerSeen would still find the last dialog's timer.
void WatchForTheTimer(HWND dialog)
{
    g_timers = WatchMessages(dialog, WM_TIMER);
}

// What the scroll seam answers, and how often it was asked.
struct Scroll {
    // Anything but 0 is a failed query, on which the dialog gives up before it compares heights.
    int result = 0;
    // The end is in view once scrollHeight - scrollTop is no more than offsetHeight. With 300 and
    // 1000, a top of 0 leaves 1000 and is too early; a top of 700 leaves 300 and is enough.
    long offsetHeight = 0, scrollHeight = 0, scrollTop = 0;
    int asked = 0;
};
Scroll g_scroll;

int AnswerScroll(HWND, long* offsetHeight, long* scrollHeight, long* scrollTop)
{
    // Counted before the result is looked at, so that failed queries count too; one test waits for
    // this number to grow.
    ++g_scroll.asked;
    if (g_scroll.result == 0) {
        *offsetHeight = g_scroll.offsetHeight;
        *scrollHeight = g_scroll.scrollHeight;
        *scrollTop = g_scroll.scrollTop;
    }
    return g_scroll.result;
}

const wchar_t* const ScrollHint = L"Please read the agreement to its end.";
const wchar_t* const ConfirmHint = L"Thank you for reading it.";

class EulaDialogTest : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        // An ASSERT in SetUp keeps the test body from running without its page.
        ASSERT_TRUE(TestSupport::WriteBytes(page_, "<!DOCTYPE html><html><body><p>The agreement.</p></body></html>"));
    }
    void TearDown() override
    {
        // Also reached after a failed assertion, so AnswerScroll does not stay behind for the next
        // test.
        SetBrowserScrollQuery(nullptr);
        WindowFixture::TearDown();
    }
    // The dialog is modal and calls the continuation before EulaDialog::Show returns, so g_result
    // is settled by the last line. The -99 is none of the dialog's own results (0, 1 and 2) and
    // shows up if the continuation was not called.
    int Show(bool mustScroll, std::function<void(HWND)> check)
    {
        g_result = -99;
        ShowWith(
            [&] {
                EulaDialog::Show(GetProgramInstance(), page_.c_str(), "Emberhold Agreement", "&Agree", "&Disagree",
                                 RecordResult, mustScroll);
                return 0;
            },
            std::move(check));
        return g_result;
    }
    TestSupport::ScratchFolder folder_{"eula"};
    // Built from folder_, which therefore has to be declared first.
    const std::string page_ = folder_ / "EULA.html";
    ScopedTable texts_{InstallerLocalization,
                       {{"ScrollToEnd", TestSupport::Narrow(ScrollHint)}, {"ConfirmAgreement", TestSupport::Narrow(ConfirmHint)}}};
};

bool IsAgreeEnabled(HWND dialog)
{
    return IsWindowEnabled(GetDlgItem(dialog, IDC_FIRST_BUTTON)) != FALSE;
}

std::wstring Hint(HWND dialog)
{
    return GetText(GetDlgItem(dialog, IDC_EULA_HINT));
}

TEST_F(EulaDialogTest, MustScrollShowsTheHintAndKeepsAgreeOffOverAViewWithoutADocument)
{
    Capture capture;
    // Each flag starts as the opposite of what is expected, so a check that did not run fails the
    // test.
    bool embedded = false, agreeAtStart = true, agreeAfterTimer = true, hintVisible = false;
    std::wstring title;
    int result = Show(true, [&](HWND dialog) {
        WatchForTheTimer(dialog);
        embedded = GetBrowserHost(GetDlgItem(dialog, IDC_NOTES_VIEW)) != nullptr;
        title = GetText(dialog);
        agreeAtStart = IsAgreeEnabled(dialog);
        hintVisible = IsWindowVisible(GetDlgItem(dialog, IDC_EULA_HINT)) != FALSE;
        // Before the timer Agree is off in any case. Only after it does the state show that a view
        // without a document does not count as read.
        EXPECT_TRUE(PumpUntil(TimerSeen));
        capture = CaptureWindow(dialog, "eula");
        agreeAfterTimer = IsAgreeEnabled(dialog);
        Press(dialog, IDC_SECOND_BUTTON);
    });
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(embedded);
    EXPECT_EQ(title, L"Emberhold Agreement");
    EXPECT_FALSE(agreeAtStart);
    EXPECT_FALSE(agreeAfterTimer);
    EXPECT_TRUE(hintVisible);
    // Stops here without an image, as the word search below would have nothing to read.
    ASSERT_FALSE(capture.png.empty());
    EXPECT_FALSE(capture.IsBlank());
    const std::string words = ReadWordsFolded(capture.png);
    // Two parts of the hint, which tesseract reads apart from any misread word.
    for (const char* expected : {"please read", "to its end"})
        EXPECT_NE(words.find(expected), std::string::npos) << expected << " in: " << words;
}

TEST_F(EulaDialogTest, EachWayOut)
{
    enum Action { Agree, Disagree, EscapeKey, CloseBox };
    const struct {
        Action action;
        int result;
    } cases[] = {{Agree, 1}, {Disagree, 2}, {EscapeKey, 0}, {CloseBox, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Shown without mustScroll, so that Agree is enabled from the start for the first case.
        int result = Show(false, [&](HWND dialog) {
            switch (c.action) {
            case Agree: SendMessageW(GetDlgItem(dialog, IDC_FIRST_BUTTON), BM_CLICK, 0, 0); break;
            case Disagree: SendMessageW(GetDlgItem(dialog, IDC_SECOND_BUTTON), BM_CLICK, 0, 0); break;
            case EscapeKey:
                // The key goes to whichever window has the focus, so the dialog comes to the front
                // first. Escape reaches the procedure as IDCANCEL, the close box as WM_CLOSE; both
                // end with 0.
                SetForegroundWindow(dialog);
                RunX("xdotool key Escape");
                break;
            case CloseBox: PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); break;
            }
        });
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(EulaDialogTest, AMissingPageStillShowsTheDialog)
{
    g_result = -99;
    bool agree = true;
    // Calls ShowWith itself because the fixture's Show passes an existing page and real texts.
    // Here the title and both button texts are null, which the dialog turns into empty strings.
    ShowWith(
        [&] {
            EulaDialog::Show(GetProgramInstance(), (folder_ / "Missing.html").c_str(), nullptr, nullptr, nullptr,
                             RecordResult, true);
            return 0;
        },
        [&](HWND dialog) {
            agree = IsAgreeEnabled(dialog);
            Press(dialog, IDC_SECOND_BUTTON);
        });
    EXPECT_FALSE(agree);
    EXPECT_EQ(g_result, 2);
}

TEST_F(EulaDialogTest, WithoutMustScrollAgreeIsOnAtOnceAndTheHintHidden)
{
    bool agree = false, hint = true;
    Show(false, [&](HWND dialog) {
        agree = IsAgreeEnabled(dialog);
        hint = IsWindowVisible(GetDlgItem(dialog, IDC_EULA_HINT)) != FALSE;
        Press(dialog, IDC_SECOND_BUTTON);
    });
    EXPECT_TRUE(agree);
    EXPECT_FALSE(hint);
}

TEST_F(EulaDialogTest, GrowingKeepsTheButtonsCentredAndTheHintFullWidth)
{
    RECT client = {}, agree = {}, disagree = {}, hint = {}, view = {}, small = {}, hintBefore = {}, clientBefore = {};
    Show(true, [&](HWND dialog) {
        auto inClient = [&](int id) {
            RECT rect;
            GetWindowRect(GetDlgItem(dialog, id), &rect);
            // A RECT is handed over as its two corner points, turned from screen into client
            // coordinates.
            MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
            return rect;
        };
        // Taken before the dialog grows: the margins measured here must come back unchanged at the
        // larger size.
        GetClientRect(dialog, &clientBefore);
        hintBefore = inClient(IDC_EULA_HINT);
        SetWindowPos(dialog, nullptr, 0, 0, 800, 600, SWP_NOMOVE | SWP_NOZORDER);
        GetClientRect(dialog, &client);
        agree = inClient(IDC_FIRST_BUTTON);
        disagree = inClient(IDC_SECOND_BUTTON);
        hint = inClient(IDC_EULA_HINT);
        view = inClient(IDC_NOTES_VIEW);
        // Far below the minimum, so the size tracking has to answer with its limits, 500 wide and
        // 400 plus the extra height.
        SetWindowPos(dialog, nullptr, 0, 0, 10, 10, SWP_NOMOVE | SWP_NOZORDER);
        GetWindowRect(dialog, &small);
        Press(dialog, IDC_SECOND_BUTTON);
    });
    // The pair's middle is the client area's middle (to the pixel that the
    // division leaves).
    EXPECT_NEAR((agree.left + disagree.right) / 2.0, client.right / 2.0, 1.0);
    EXPECT_EQ(hint.left, hintBefore.left);
    EXPECT_EQ(client.right - hint.right, clientBefore.right - hintBefore.right);
    EXPECT_LT(hint.bottom, agree.top);
    // A RECT's bottom lies one past its last row, so the hint may touch the view but not overlap
    // it.
    EXPECT_GT(hint.top, view.bottom - 1);
    // Measured against the hint's old margin, so the view and the hint must share one right margin
    // in the template.
    EXPECT_EQ(client.right - view.right, clientBefore.right - hintBefore.right);
    EXPECT_EQ(small.right - small.left, 500);
    EXPECT_EQ(small.bottom - small.top, 400 + GetSizeLimitExtra());
}

TEST_F(EulaDialogTest, AgreeComesOnAtTheTimerOnceThePageEndIsInView)
{
    SetBrowserScrollQuery(AnswerScroll);
    struct Case {
        const char* name;
        Scroll start;
        long scrolledTo;  // set before the timer; -1 leaves it
    } cases[] = {
        {"a page shorter than the view", {0, 500, 300, 0}, -1},
        {"scrolled to the end in the first second", {0, 300, 1000, 0}, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_scroll = c.start;
        bool offAtStart = false, enabledAfterTimer = false, stays = false;
        std::wstring hintAtStart, hintAtEnd, hintLater;
        HWND focus = nullptr, agreeButton = nullptr;
        int result = Show(true, [&](HWND dialog) {
            WatchForTheTimer(dialog);
            // Until the timer has fired, the dialog returns before it queries the view, so no
            // question may have been counted yet.
            offAtStart = !IsAgreeEnabled(dialog) && g_scroll.asked == 0;
            hintAtStart = Hint(dialog);
            if (c.scrolledTo >= 0)
                g_scroll.scrollTop = c.scrolledTo;
            // Nothing is sent to the dialog here; the timer's own check must enable Agree. The
            // first case passes with 300 - 0 against 500, the second with 1000 - 700 against 300.
            EXPECT_TRUE(PumpUntil([&] { return IsAgreeEnabled(dialog); }));
            enabledAfterTimer = TimerSeen();
            hintAtEnd = Hint(dialog);
            agreeButton = GetDlgItem(dialog, IDC_FIRST_BUTTON);
            focus = GetFocus();
            // Scrolled back up, Agree stays on.
            g_scroll = {0, 300, 1000, 0};
            // The resize and the mouse message both make the dialog look again, now at a page back
            // at its top. Agree stays on because scrolledToEnd ends the check before the query.
            SetWindowPos(dialog, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
            PostMessageW(dialog, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
            Pump(50);
            stays = IsAgreeEnabled(dialog);
            hintLater = Hint(dialog);
            SendMessageW(agreeButton, BM_CLICK, 0, 0);
        });
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(offAtStart);
        EXPECT_EQ(hintAtStart, ScrollHint);
        EXPECT_TRUE(enabledAfterTimer);
        EXPECT_EQ(hintAtEnd, ConfirmHint);
        EXPECT_EQ(focus, agreeButton);
        EXPECT_TRUE(stays);
        EXPECT_EQ(hintLater, ConfirmHint);
    }
}

TEST_F(EulaDialogTest, FailingScrollQueriesLeaveAgreeOff)
{
    SetBrowserScrollQuery(AnswerScroll);
    // A query that fails, then one that reads a page not yet at its end.
    for (Scroll answer : {Scroll{-1, 500, 300, 0}, Scroll{0, 300, 1000, 0}}) {
        // The failing answer carries heights that would pass (300 - 0 against 500), so its result
        // alone must keep Agree off. The second succeeds but has 1000 left against 300.
        g_scroll = answer;
        bool agree = true;
        std::wstring hint;
        Show(true, [&](HWND dialog) {
            WatchForTheTimer(dialog);
            EXPECT_TRUE(PumpUntil(TimerSeen));
            // Taken after the timer, so the wait below proves that an ordinary message brings a
            // further query and that this one leaves Agree off too.
            const int asked = g_scroll.asked;
            PostMessageW(dialog, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
            EXPECT_TRUE(PumpUntil([&] { return g_scroll.asked > asked; }));
            agree = IsAgreeEnabled(dialog);
            hint = Hint(dialog);
            Press(dialog, IDC_SECOND_BUTTON);
        });
        EXPECT_GT(g_scroll.asked, 0);
        EXPECT_FALSE(agree);
        EXPECT_EQ(hint, ScrollHint);
    }
}

}  // namespace
}  // namespace Vardmoor

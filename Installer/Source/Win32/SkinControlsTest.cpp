// The skinned controls on real windows under the test display: the bar's
// fill from its two images, the scroll bar's layout, reports and
// auto-repeat to a parent that records them, the static's text placement
// and the edit made frameless.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <richedit.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Win32/SkinControls.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;

// Capture::At's 0xRRGGBB of a COLORREF.
uint32_t Rgb(COLORREF colour)
{
    return (uint32_t(GetRValue(colour)) << 16) | (uint32_t(GetGValue(colour)) << 8) | GetBValue(colour);
}

// A bitmap of one colour with 2 x 2 blocks of another at its corners: the
// corner colour is the key the controls read from the top-left pixel.
HBITMAP CornerKeyedBitmap(int width, int height, COLORREF body, COLORREF corners)
{
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HDC dc = CreateCompatibleDC(screen);
    HGDIOBJ previous = SelectObject(dc, bitmap);
    auto fill = [&](int left, int top, int right, int bottom, COLORREF colour) {
        RECT rect = {left, top, right, bottom};
        HBRUSH brush = CreateSolidBrush(colour);
        FillRect(dc, &rect, brush);
        DeleteObject(brush);
    };
    fill(0, 0, width, height, body);
    fill(0, 0, 2, 2, corners);
    fill(width - 2, 0, width, 2, corners);
    fill(0, height - 2, 2, height, corners);
    fill(width - 2, height - 2, width, height, corners);
    SelectObject(dc, previous);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return bitmap;
}

struct Report {
    int code;
    int position;
    HWND bar;
    DWORD tick;  // when the bar posted it, not when it arrived
};

// A frameless popup whose client is its window, recording every WM_VSCROLL.
class RecordingParent {
public:
    RecordingParent(int x, int y, int width, int height)
    {
        static const ATOM atom = [] {
            WNDCLASSW windowClass = {};
            windowClass.lpfnWndProc = Procedure;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
            windowClass.hbrBackground = HBRUSH(GetStockObject(BLACK_BRUSH));
            windowClass.lpszClassName = L"SkinControlsTestParent";
            return RegisterClassW(&windowClass);
        }();
        EXPECT_NE(atom, 0);
        window = CreateWindowExW(WS_EX_TOPMOST, L"SkinControlsTestParent", L"skin controls", WS_POPUP | WS_VISIBLE, x,
                                 y, width, height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
        SetForegroundWindow(window);
        UpdateWindow(window);
    }
    ~RecordingParent()
    {
        if (IsWindow(window))
            DestroyWindow(window);
    }
    HWND Child(const wchar_t* className, DWORD style, int id, int x, int y, int width, int height,
               const wchar_t* text = L"") const
    {
        return CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height, window,
                               HMENU(INT_PTR(id)), GetModuleHandleW(nullptr), nullptr);
    }
    int Count(int code) const
    {
        return int(std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return r.code == code; }));
    }

    HWND window = nullptr;
    std::vector<Report> reports;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE)
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              LONG_PTR(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
        auto* self = reinterpret_cast<RecordingParent*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_VSCROLL && self)
            self->reports.push_back({LOWORD(wParam), short(HIWORD(wParam)), HWND(lParam), DWORD(GetMessageTime())});
        return DefWindowProcW(window, message, wParam, lParam);
    }
};

using SkinControlsTest = WindowFixture;

// ---- progress bar ----

TEST_F(SkinControlsTest, ProgressBarFillsFromItsImagesUpToThePosition)
{
    const COLORREF background = RGB(0x20, 0x30, 0x90), full = RGB(0xF0, 0xC0, 0x00), empty = RGB(0x48, 0x48, 0x48),
                   key = RGB(0x00, 0xFF, 0x00);
    RecordingParent parent(40, 40, 540, 60);
    HWND control = parent.Child(L"STATIC", 0, 1022, 10, 10, 100, 12, L"Static");
    // The background's own key is its top-left pixel, as the skin's cut corner.
    HBITMAP backgroundImage = CornerKeyedBitmap(540, 60, background, RGB(0, 0, 0));
    HBITMAP fullImage = CornerKeyedBitmap(503, 26, full, key);
    HBITMAP emptyImage = CornerKeyedBitmap(503, 26, empty, key);
    {
        CQKProgressBar bar;
        const RECT fillRect = {12, 0, 491, 26};
        bar.SetProgressImages(fullImage, emptyImage, &fillRect);
        bar.SubclassWindow(control);
        bar.SetBitmap(backgroundImage, 10, 10);
        bar.SizeToBitmap();
        RECT client;
        GetClientRect(control, &client);
        EXPECT_EQ(client.right, 503);
        EXPECT_EQ(client.bottom, 26);

        SendMessageW(control, PBM_SETRANGE, 0, MAKELPARAM(0, 10000));
        SendMessageW(control, PBM_SETPOS, 5000, 0);
        EXPECT_EQ(bar.FillEdge(), 251);
        EXPECT_EQ(SendMessageW(control, PBM_GETPOS, 0, 0), 5000);
        PBRANGE range = {-1, -1};
        EXPECT_EQ(SendMessageW(control, PBM_GETRANGE, TRUE, LPARAM(&range)), 0);
        EXPECT_EQ(range.iLow, 0);
        EXPECT_EQ(range.iHigh, 10000);
        EXPECT_EQ(SendMessageW(control, PBM_GETRANGE, FALSE, 0), 10000);

        Capture half = CaptureWindow(parent.window, "skin-progress-half");
        ASSERT_FALSE(half.png.empty());
        const int y = 10 + 13;
        EXPECT_EQ(half.At(10 + 12, y), Rgb(full));
        EXPECT_EQ(half.At(10 + 250, y), Rgb(full));
        EXPECT_EQ(half.At(10 + 251, y), Rgb(empty));
        EXPECT_EQ(half.At(10 + 490, y), Rgb(empty));
        // The images' corners are keyed out: the background piece shows.
        EXPECT_EQ(half.At(10, 10), Rgb(background));
        EXPECT_EQ(half.At(10 + 502, 10 + 25), Rgb(background));

        SendMessageW(control, PBM_SETPOS, 0, 0);
        EXPECT_EQ(bar.FillEdge(), 12);
        Capture none = CaptureWindow(parent.window, "skin-progress-none");
        ASSERT_FALSE(none.png.empty());
        for (int x = 10; x < 10 + 503; ++x)
            ASSERT_NE(none.At(x, y), Rgb(full)) << x;

        // The 32-bit range message is the static's: the bar's range stays.
        SendMessageW(control, PBM_SETRANGE32, 0, 20);
        EXPECT_EQ(SendMessageW(control, PBM_GETRANGE, FALSE, 0), 10000);
        bar.UnsubclassWindow();
    }
    DeleteObject(backgroundImage);
    DeleteObject(fullImage);
    DeleteObject(emptyImage);
}

TEST_F(SkinControlsTest, ProgressBarFillEdgeStaysInsideItsRectangle)
{
    RecordingParent parent(40, 40, 540, 60);
    HWND control = parent.Child(L"STATIC", 0, 1022, 10, 10, 503, 26);
    CQKProgressBar bar;
    const RECT fillRect = {12, 0, 491, 26};
    bar.SetProgressImages(nullptr, nullptr, &fillRect);
    bar.SubclassWindow(control);
    const struct {
        int min, max, pos, edge;
    } cases[] = {
        {0, 10000, 5000, 251}, {0, 10000, 10000, 491}, {0, 10000, 0, 12},
        {0, 10000, 20000, 491},  // past the end: the end
        {0, 1, 0x7FFFFFFF, 491},  // far past it, in a range of one
        {0, 10000, -5, 12},      // before the start: the start
        {100, 200, 150, 251},    // counted from min
        {5, 5, 5, 131},          // an empty range keeps the edge there was
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " at " + std::to_string(c.pos));
        bar.SetRange(0, 20000, false);
        SendMessageW(control, PBM_SETPOS, 5000, 0);
        ASSERT_EQ(bar.FillEdge(), 131);
        bar.SetRange(c.min, c.max, true);
        SendMessageW(control, PBM_SETPOS, c.pos, 0);
        EXPECT_EQ(bar.FillEdge(), c.edge);
        EXPECT_EQ(SendMessageW(control, PBM_GETPOS, 0, 0), c.pos);
    }
    // SetRange tells whether the fill moved.
    EXPECT_FALSE(bar.SetRange(5, 5, true));
    EXPECT_TRUE(bar.SetRange(0, 10, true));
    EXPECT_FALSE(bar.SetRange(0, 10, true));
    // Without images nothing of the bar is drawn, and nothing fails.
    EXPECT_TRUE(RedrawWindow(control, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW));
    bar.UnsubclassWindow();
}

// ---- scroll bar ----

// The arrows' height the layout examples use, whatever the system's.
class TestScrollBar : public CQKScrollBar {
public:
    void SetArrowHeight(int height)
    {
        arrowHeight = height;
        Layout();
    }
};

class ScrollBarTest : public SkinControlsTest {
protected:
    void SetUp() override
    {
        SkinControlsTest::SetUp();
        parent_ = std::make_unique<RecordingParent>(60, 60, 40, 200);
        control_ = parent_->Child(L"STATIC", 0, 1094, 10, 10, 17, 168);
        bar_.SubclassWindow(control_);
        bar_.SetArrowHeight(17);
        ASSERT_EQ(bar_.SetRange(0, 100, false), 1);
    }
    void TearDown() override
    {
        bar_.UnsubclassWindow();
        parent_.reset();
        SkinControlsTest::TearDown();
    }
    // The bar's point as lParam of a mouse message.
    static LPARAM At(const RECT& rect) { return MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2); }
    bool PumpUntilReported(int code, int count = 1)
    {
        return PumpUntil([&] { return parent_->Count(code) >= count; });
    }

    std::unique_ptr<RecordingParent> parent_;
    HWND control_ = nullptr;
    TestScrollBar bar_;
};

TEST_F(ScrollBarTest, ThumbFollowsRangePageAndPosition)
{
    const struct {
        int min, max, page, pos;
        int thumbHeight, thumbTop;
    } cases[] = {
        {0, 100, 0, 0, 134, 17},     // no page: the whole track
        {0, 100, 0, 60, 134, 17},
        {0, 100, 25, 0, 33, 17},
        {0, 100, 25, 75, 33, 118},   // the last page at the bottom
        {0, 100, 25, 100, 33, 118},  // past the last page: still the bottom
        {10, 110, 25, 10, 33, 17},   // a range from 10 starts at the up arrow
        {10, 110, 25, 85, 33, 118},
        {0, 100, 100, 50, 134, 17},  // a page as large as the range
        {5, 5, 10, 5, 134, 17},      // an empty range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " page " + std::to_string(c.page) +
                     " at " + std::to_string(c.pos));
        bar_.SetPage(c.page, false);
        ASSERT_EQ(bar_.SetRange(c.min, c.max, false), 1);
        bar_.SetPos(c.pos, false);
        EXPECT_EQ(bar_.Pos(), c.pos);
        EXPECT_EQ(bar_.ThumbHeight(), c.thumbHeight);
        EXPECT_EQ(bar_.Thumb().top, c.thumbTop);
        EXPECT_EQ(bar_.Thumb().bottom, c.thumbTop + c.thumbHeight);
        EXPECT_EQ(bar_.UpArrow().bottom, 17);
        EXPECT_EQ(bar_.DownArrow().top, 151);
        // The thumb's top stands for the position it was placed for.
        if (c.page > 0 && c.page < c.max - c.min) {
            EXPECT_EQ(bar_.PositionForThumbTop(c.thumbTop), std::min(c.pos, c.max - c.page));
        }
        EXPECT_EQ(bar_.HitTest(8, c.thumbTop), CQKScrollBar::PartThumb);
    }
}

TEST_F(ScrollBarTest, RefusesAReversedRangeAndAnOutsidePosition)
{
    bar_.SetPage(25, false);
    ASSERT_EQ(bar_.SetPos(40, false), 0);  // the previous position
    EXPECT_EQ(bar_.SetPos(60, false), 40);
    EXPECT_EQ(bar_.SetRange(50, 49, true), 0);
    EXPECT_EQ(bar_.Min(), 0);
    EXPECT_EQ(bar_.Max(), 100);
    EXPECT_EQ(bar_.SetPos(101, true), 0);
    EXPECT_EQ(bar_.SetPos(-1, true), 0);
    EXPECT_EQ(bar_.Pos(), 60);
    // A range that leaves the position outside clamps it.
    EXPECT_EQ(bar_.SetRange(0, 30, false), 1);
    EXPECT_EQ(bar_.Pos(), 30);
}

TEST_F(ScrollBarTest, DrawsTrackArrowsAndThumbInGrey)
{
    bar_.SetPage(25, false);
    bar_.SetPos(0, true);
    Capture capture = CaptureWindow(parent_->window, "skin-scrollbar");
    ASSERT_FALSE(capture.png.empty());
    auto at = [&](int x, int y) { return capture.At(10 + x, 10 + y); };
    EXPECT_EQ(at(0, 0), 0x2F2F2Fu);                       // the bar's border
    EXPECT_EQ(at(8, 100), 0x161616u);                     // the track below the thumb
    EXPECT_EQ(at(8, (17 + 50) / 2), 0x585858u);           // the thumb
    EXPECT_EQ(at(3, 3), 0x585858u);                       // the up arrow
    EXPECT_EQ(at((1 + 16) / 2, 1 + 6), 0x2F2F2Fu);        // the up glyph's apex
    EXPECT_EQ(at((1 + 16) / 2 - 3, 1 + 9), 0x2F2F2Fu);    // its widest row
    EXPECT_EQ(at((1 + 16) / 2 - 3, 1 + 6), 0x585858u);
    EXPECT_EQ(at((1 + 16) / 2, 151 + 10), 0x2F2F2Fu);     // the down glyph's apex
    EXPECT_EQ(at((1 + 16) / 2 + 3, 151 + 7), 0x2F2F2Fu);  // its widest row
}

// The press through the X server, as a user holds the down arrow.
TEST_F(ScrollBarTest, HoldingTheDownArrowRepeatsItsLineUntilTheRelease)
{
    RECT arrow = bar_.DownArrow();
    MapWindowPoints(control_, nullptr, reinterpret_cast<POINT*>(&arrow), 2);
    const std::string x = std::to_string((arrow.left + arrow.right) / 2);
    const std::string y = std::to_string((arrow.top + arrow.bottom) / 2);
    RunX("xdotool mousemove " + x + " " + y);
    ASSERT_TRUE(PumpUntil([&] {
        POINT cursor;
        return GetCursorPos(&cursor) && WindowFromPoint(cursor) == control_;
    }));
    RunX("xdotool mousedown 1");
    // The first report, the one after the first delay, then six repeats.
    const bool repeated = PumpUntilReported(SB_LINEDOWN, 8);
    RunX("xdotool mouseup 1");
    ASSERT_TRUE(repeated);
    ASSERT_TRUE(PumpUntilReported(SB_ENDSCROLL));

    const std::vector<Report>& reports = parent_->reports;
    ASSERT_GE(reports.size(), 9u);
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].code, SB_LINEDOWN) << i;
        EXPECT_EQ(reports[i].bar, control_) << i;
    }
    EXPECT_EQ(reports.back().code, SB_ENDSCROLL);
    EXPECT_EQ(reports.back().bar, control_);
    // The first delay is a one-shot timer, which never fires early. The
    // repeats are not held to a gap each: on a loaded machine a late one may
    // be followed closely by the next.
    EXPECT_GE(reports[1].tick - reports[0].tick, 200u);
    // The repeat is quicker than the first delay, over the six together.
    const size_t last = reports.size() - 2;
    EXPECT_LT((reports[last].tick - reports[2].tick) / (last - 2), 250u);
}

TEST_F(ScrollBarTest, ARangeSetDuringAThumbDragWaitsForTheRelease)
{
    bar_.SetPage(25, false);
    bar_.SetPos(0, false);
    const RECT thumb = bar_.Thumb();
    const int x = (thumb.left + thumb.right) / 2, y = (thumb.top + thumb.bottom) / 2;
    SendMessageW(control_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(control_, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y + 40));
    EXPECT_EQ(bar_.Thumb().top, thumb.top + 40);
    const int dragged = bar_.PositionForThumbTop(thumb.top + 40);
    EXPECT_EQ(dragged, 75 * 40 / 101);

    EXPECT_EQ(bar_.SetRange(0, 300, true), 1);
    EXPECT_EQ(bar_.Max(), 100);
    EXPECT_EQ(bar_.SetPos(10, true), 0);  // refused while dragging
    EXPECT_EQ(bar_.Pos(), 0);
    SendMessageW(control_, WM_LBUTTONUP, 0, MAKELPARAM(x, y + 40));
    EXPECT_EQ(bar_.Max(), 300);
    ASSERT_TRUE(PumpUntilReported(SB_ENDSCROLL));

    const std::vector<Report>& reports = parent_->reports;
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].code, SB_THUMBTRACK);
    EXPECT_EQ(reports[0].position, dragged);
    EXPECT_EQ(reports[1].code, SB_THUMBPOSITION);
    EXPECT_EQ(reports[1].position, dragged);  // by the old range
    EXPECT_EQ(reports[2].code, SB_ENDSCROLL);
    // After the drag the thumb shows the position the parent holds.
    EXPECT_EQ(bar_.Thumb().top, 17);
}

TEST_F(ScrollBarTest, ThumbPressedAndReleasedInPlaceReportsItsPosition)
{
    bar_.SetPage(25, false);
    bar_.SetPos(75, false);
    const LPARAM point = At(bar_.Thumb());
    SendMessageW(control_, WM_LBUTTONDOWN, MK_LBUTTON, point);
    SendMessageW(control_, WM_LBUTTONUP, 0, point);
    ASSERT_TRUE(PumpUntilReported(SB_ENDSCROLL));
    ASSERT_EQ(parent_->reports.size(), 2u);
    EXPECT_EQ(parent_->reports[0].code, SB_THUMBPOSITION);
    EXPECT_EQ(parent_->reports[0].position, 75);
}

TEST_F(ScrollBarTest, ClicksOnAreasAndArrowsReportTheirActionsAndTheReleaseEndsTheScroll)
{
    bar_.SetPage(25, false);
    bar_.SetPos(40, false);
    const struct {
        RECT area;
        int part, code;
    } cases[] = {{bar_.PageUpArea(), CQKScrollBar::PartPageUp, SB_PAGEUP},
                 {bar_.PageDownArea(), CQKScrollBar::PartPageDown, SB_PAGEDOWN},
                 {bar_.UpArrow(), CQKScrollBar::PartUpArrow, SB_LINEUP}};
    // The static's class takes double clicks, which a quick second click
    // becomes.
    ASSERT_TRUE(GetClassLongW(control_, GCL_STYLE) & CS_DBLCLKS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const LPARAM point = At(c.area);
        EXPECT_EQ(bar_.HitTest(LOWORD(point), HIWORD(point)), c.part);
        for (UINT press : {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK}) {
            SCOPED_TRACE(press);
            parent_->reports.clear();
            SendMessageW(control_, press, MK_LBUTTON, point);
            SendMessageW(control_, WM_LBUTTONUP, 0, point);
            ASSERT_TRUE(PumpUntilReported(SB_ENDSCROLL));
            ASSERT_GE(parent_->reports.size(), 2u);
            EXPECT_EQ(parent_->reports.front().code, c.code);
            EXPECT_EQ(parent_->reports.back().code, SB_ENDSCROLL);
        }
    }
}

TEST_F(ScrollBarTest, CaptureLostEndsTheRepeat)
{
    const LPARAM point = At(bar_.DownArrow());
    SendMessageW(control_, WM_LBUTTONDOWN, MK_LBUTTON, point);
    ASSERT_EQ(GetCapture(), control_);
    ReleaseCapture();
    ASSERT_TRUE(PumpUntilReported(SB_ENDSCROLL));
    const size_t seen = parent_->reports.size();
    // Another press-and-release round trip: nothing of the first press runs on.
    SendMessageW(control_, WM_LBUTTONDOWN, MK_LBUTTON, point);
    SendMessageW(control_, WM_LBUTTONUP, 0, point);
    ASSERT_TRUE(PumpUntilReported(SB_ENDSCROLL, 2));
    EXPECT_EQ(parent_->reports.size(), seen + 2);
}

// ---- static ----

TEST(CQKStaticFlags, StyleTypeAndEllipsisAreValuesUnderTheirMasks)
{
    const UINT base = DT_NOPREFIX | DT_WORDBREAK;
    const struct {
        DWORD style;
        UINT format;
        UINT flags;
    } cases[] = {
        {SS_LEFT, 0, base},
        {SS_CENTER, DT_VCENTER | DT_SINGLELINE, base | DT_CENTER | DT_VCENTER | DT_SINGLELINE},
        {SS_RIGHT, 0, base | DT_RIGHT},
        {SS_ICON, 0, base},  // 3: neither centred nor right
        {SS_LEFTNOWORDWRAP, DT_WORD_ELLIPSIS | DT_END_ELLIPSIS, DT_NOPREFIX | DT_SINGLELINE},
        {SS_WORDELLIPSIS, DT_END_ELLIPSIS | DT_PATH_ELLIPSIS, base | DT_WORD_ELLIPSIS},  // no path ellipsis
        {SS_PATHELLIPSIS, 0, base | DT_PATH_ELLIPSIS | DT_SINGLELINE},
        {SS_ENDELLIPSIS, 0, base},
        {SS_CENTER | SS_WORDELLIPSIS, 0, base | DT_CENTER | DT_WORD_ELLIPSIS},
        {SS_RIGHT | SS_PATHELLIPSIS | WS_CHILD | WS_VISIBLE, 0, base | DT_RIGHT | DT_PATH_ELLIPSIS | DT_SINGLELINE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.style));
        EXPECT_EQ(CQKStatic::TextFlags(c.style, c.format), c.flags);
    }
}

// The box around the pixels that differ from the background, in capture
// coordinates; empty when none does.
RECT InkBox(const Capture& capture, const RECT& region, uint32_t background)
{
    RECT box = {region.right, region.bottom, region.left, region.top};
    for (int y = region.top; y < region.bottom; ++y)
        for (int x = region.left; x < region.right; ++x)
            if (capture.At(x, y) != background) {
                box.left = std::min(box.left, LONG(x));
                box.top = std::min(box.top, LONG(y));
                box.right = std::max(box.right, LONG(x + 1));
                box.bottom = std::max(box.bottom, LONG(y + 1));
            }
    return box;
}

TEST_F(SkinControlsTest, CentredSingleLineStaticDrawsOneLineInTheMiddle)
{
    const COLORREF background = RGB(0x30, 0x50, 0x80), plain = RGB(0x20, 0x40, 0x10);
    RecordingParent parent(40, 40, 340, 160);
    HWND centred = parent.Child(L"STATIC", SS_CENTER, 1, 20, 20, 300, 60, L"Centred line");
    HWND bare = parent.Child(L"STATIC", 0, 2, 20, 100, 300, 40, L"");
    HBITMAP image = CornerKeyedBitmap(340, 160, background, RGB(0, 0, 0));
    {
        CQKStatic text;
        text.SubclassWindow(centred);
        text.SetBitmap(image, 20, 20);
        text.format = DT_VCENTER | DT_SINGLELINE;
        text.textColour = RGB(0xFF, 0xFF, 0xFF);
        CQKStatic empty;
        empty.SubclassWindow(bare);
        empty.backColour = plain;
        InvalidateRect(bare, nullptr, TRUE);

        Capture capture = CaptureWindow(parent.window, "skin-static-centred");
        ASSERT_FALSE(capture.png.empty());
        const RECT region = {20, 20, 320, 80};
        EXPECT_EQ(capture.At(21, 21), Rgb(background));
        const RECT ink = InkBox(capture, region, Rgb(background));
        ASSERT_LT(ink.left, ink.right) << "no text drawn";
        EXPECT_LT(ink.bottom - ink.top, 20) << "more than one line";
        EXPECT_NEAR(ink.left - region.left, region.right - ink.right, 3);
        EXPECT_NEAR(ink.top - region.top, region.bottom - ink.bottom, 3);
        // Without a bitmap the client shows the background colour.
        EXPECT_TRUE(capture.IsBlank(RECT{20, 100, 320, 140}));
        EXPECT_EQ(capture.At(25, 105), Rgb(plain));

        // A disabled static keeps the skin's look and writes in the disabled
        // colour; the screen is read without a forced redraw, since the
        // static's own procedure paints at once when it is disabled.
        EnableWindow(centred, FALSE);
        RedrawWindow(centred, nullptr, nullptr, RDW_UPDATENOW);
        RECT screen;
        GetWindowRect(centred, &screen);
        Capture disabled;
        auto grey = [&] {
            for (int y = ink.top - 20; y < ink.bottom - 20; ++y)
                for (int x = ink.left - 20; x < ink.right - 20; ++x)
                    if (disabled.At(x, y) == Rgb(text.disabledTextColour))
                        return true;
            return false;
        };
        PumpUntil([&] {
            disabled = CaptureScreen(screen, "skin-static-disabled");
            return !disabled.png.empty() && disabled.At(1, 1) == Rgb(background) && grey();
        }, 3000);
        ASSERT_FALSE(disabled.png.empty());
        EXPECT_EQ(disabled.At(1, 1), Rgb(background));
        EXPECT_TRUE(grey());
        text.UnsubclassWindow();
        empty.UnsubclassWindow();
    }
    DeleteObject(image);
}

// ---- edit ----

TEST_F(SkinControlsTest, FramelessEditsClientCoversItsWindow)
{
    RecordingParent parent(40, 40, 300, 200);
    // Enough lines for the rich edit to show its bar.
    std::wstring lines;
    for (int i = 0; i < 30; ++i)
        lines += L"line\r\n";
    for (const wchar_t* className : {L"EDIT", L"RichEdit20A"}) {
        SCOPED_TRACE(std::string(className, className + wcslen(className)));
        HWND edit = parent.Child(className, ES_MULTILINE | ES_READONLY | WS_VSCROLL, 1032, 20, 20, 200, 120,
                                 lines.c_str());
        ASSERT_NE(edit, nullptr);
        RECT window, client;
        GetWindowRect(edit, &window);
        GetClientRect(edit, &client);
        ASSERT_LT(client.right, window.right - window.left) << "the vertical bar takes no room";

        CColorEdit frameless;
        frameless.SubclassWindow(edit);
        frameless.SetNoFrame(true);
        GetWindowRect(edit, &window);
        GetClientRect(edit, &client);
        EXPECT_EQ(window.right - window.left, 200);
        EXPECT_EQ(window.bottom - window.top, 120);
        EXPECT_EQ(client.right, 200);
        EXPECT_EQ(client.bottom, 120);
        POINT origin = {0, 0};
        ClientToScreen(edit, &origin);
        EXPECT_EQ(origin.x, window.left);
        EXPECT_EQ(origin.y, window.top);
        // Scrolled, the edit still draws no bar of its own: where it was
        // shows the edit's background.
        SendMessageW(edit, EM_SCROLL, SB_PAGEDOWN, 0);
        Capture capture = CaptureWindow(parent.window, "skin-edit-frameless");
        ASSERT_FALSE(capture.png.empty());
        const RECT strip = {20 + 200 - GetSystemMetrics(SM_CXVSCROLL), 20, 20 + 200, 20 + 120};
        EXPECT_TRUE(capture.IsBlank(strip));
        EXPECT_EQ(capture.At(strip.left, 80), capture.At(20 + 150, 80));

        frameless.SetNoFrame(false);
        GetClientRect(edit, &client);
        EXPECT_LT(client.right, 200);
        frameless.UnsubclassWindow();
        DestroyWindow(edit);
    }
}

}  // namespace
}  // namespace Vardmoor

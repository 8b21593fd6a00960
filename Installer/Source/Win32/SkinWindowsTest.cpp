// The skin's window classes on real windows of the test display: the shared
// procedure's answers, the frame's and the button's regions, and, through
// the X server with xdotool, the drag band, the caption icon's double click
// and the button's hover states.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"
#include "Win32/SkinResources.h"
#include "Win32/SkinWindows.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;

// ---- Bitmaps and windows made here

// A 32-bit bitmap of one colour whose corners, where the distance from the
// corner (x + y) is below the cut, are magenta: the top ones, or all four.
HBITMAP MakeBitmap(int width, int height, COLORREF colour, int corner = 0, bool bottomToo = true)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    // The 32-bit format has no row padding and the negative height stores the top row first, so
    // pixel (x, y) is p[y * width + x] with y counted from the top, as GDI counts it.
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap)
        return nullptr;
    // DIB pixels are 0x00RRGGBB, a COLORREF 0x00BBGGRR.
    auto pixel = [](COLORREF c) { return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c); };
    uint32_t* p = static_cast<uint32_t*>(bits);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The distance to the nearer side, so one test serves left and right. With width 111
            // and corner 5, x = 110 gives dx = 0; together with y = 4 the sum is 4, which is below
            // 5, and the pixel becomes magenta. At y = 5 it keeps the colour.
            const int dx = std::min(x, width - 1 - x);
            const int dy = bottomToo ? std::min(y, height - 1 - y) : y;
            p[y * width + x] = pixel(dx + dy < corner ? SkinKeyMagenta : colour);
        }
    }
    GdiFlush();
    return bitmap;
}

// 0xRRGGBB of a COLORREF, as Capture::At reads pixels.
uint32_t Rgb(COLORREF c)
{
    return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
}

// The previous procedure: its answers differ from DefWindowProcW's.
LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // 999 and 1234 stand out from what DefWindowProcW would give for the same messages, the
    // title's length and 0, so a test can read from the answer alone which procedure was reached.
    if (message == WM_GETTEXTLENGTH)
        return 999;
    if (message == WM_APP)
        return 1234;
    return DefWindowProcW(window, message, wParam, lParam);
}

// The default title has five characters: that is the 5 the tests expect when WM_GETTEXTLENGTH
// reaches DefWindowProcW instead of PlainProc.
HWND MakePlainWindow(const wchar_t* title = L"Skin!")
{
    // Registered on the first call and kept for the process: many tests make such a window, and a
    // second registration of the same class name would fail.
    static ATOM atom = [] {
        WNDCLASSW cls = {};
        cls.lpfnWndProc = PlainProc;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"SkinWindowsTestPlain";
        return RegisterClassW(&cls);
    }();
    (void)atom;
    // Without WS_VISIBLE the window stays hidden. Its 600 x 400 differs from the 500 x 300
    // background on purpose of the frame test, where taking the bitmap's size has to show as a
    // change.
    return CreateWindowExW(0, L"SkinWindowsTestPlain", title, WS_POPUP, 0, 0, 600, 400, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// An object that answers every message with rc, storing the value when asked.
class FakeObject : public CQKCustomWnd {
public:
    // The window must be given back here, while the object is still a FakeObject. Once the base
    // destructor runs, WindowProc is pure virtual again, and a message arriving then would have no
    // function to go to.
    ~FakeObject() override { RestoreWindow(); }
    int WindowProc(UINT message, WPARAM, LPARAM, LRESULT* result) override
    {
        seen.push_back(message);
        if (store)
            *result = stored;
        // Detaches in the middle of a message, after the message was recorded and before rc is
        // returned. The answer then comes from an object that has no window any more, yet with rc
        // = 1 the previous procedure still has to be called.
        if (detachInside)
            UnsubclassWindow();
        return rc;
    }
    void OnAttach() override { ++attached; }
    // Counts calls of UnsubclassWindow, also those made without a window. The destructor above
    // goes straight to RestoreWindow and so adds nothing here.
    void OnDetach() override { ++detached; }

    int rc = 1;
    bool store = false;
    LRESULT stored = 0;
    bool detachInside = false;
    std::vector<UINT> seen;
    int attached = 0;
    int detached = 0;
};

WNDPROC ProcedureOf(HWND window)
{
    // The W call matches the class registered with RegisterClassW, so the value is the plain
    // address and can be compared with a function. A mix of ANSI and Unicode may yield a handle
    // that suits CallWindowProcW alone.
    return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
}

// ---- The shared procedure

class SkinWindowProcTest : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        window = MakePlainWindow();
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override
    {
        // One test destroys the window itself to see its object let go, so the handle may already
        // be dead here.
        if (IsWindow(window))
            DestroyWindow(window);
        WindowFixture::TearDown();
    }
    HWND window = nullptr;
};

TEST_F(SkinWindowProcTest, TheObjectsAnswerSaysWhoAnswers)
{
    struct Case {
        const char* what;
        int rc;
        bool store;
        LRESULT stored;
        UINT message;
        bool detachInside;
        LRESULT expected;
    };
    const Case cases[] = {
        {"passed on: the previous procedure's answer", 1, false, 0, WM_GETTEXTLENGTH, false, 999},
        {"passed on: a stored value is not the answer", 1, true, 55, WM_APP, false, 1234},
        {"to DefWindowProcW: the title's length", -1, false, 0, WM_GETTEXTLENGTH, false, 5},
        {"handled: the stored value", 0, true, 77, WM_GETTEXTLENGTH, false, 77},
        {"handled, nothing stored: 0", 0, false, 0, WM_APP, false, 0},
        {"detached inside, passed on: still the previous procedure", 1, false, 0, WM_APP, true, 1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A marker for the window's earlier user data. It has to be set before SubclassWindow,
        // which saves it; finding 0x5151 again after detaching shows that the old value came back
        // and the field was not just cleared.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0x5151);
        FakeObject object;
        object.rc = c.rc;
        object.store = c.store;
        object.stored = c.stored;
        object.SubclassWindow(window);
        ASSERT_EQ(object.hwnd, window);
        EXPECT_EQ(object.attached, 1);
        EXPECT_EQ(ProcedureOf(window), SkinWindowProc);
        // Set after attaching, so the detach can happen only in the message sent on the next line
        // and the checks above see an attached object.
        object.detachInside = c.detachInside;
        EXPECT_EQ(SendMessageW(window, c.message, 0, 0), c.expected);
        // SendMessageW to a window of the same thread calls the procedure directly, so the list is
        // complete on return. It also shows that attaching sent the object no message of its own.
        EXPECT_EQ(object.seen, std::vector<UINT>{c.message});
        // In the last case the object has already detached itself, so this is a second detach. The
        // checks that follow hold for it too: the procedure and the user data must stay as the
        // first detach left them.
        object.UnsubclassWindow();
        EXPECT_EQ(object.hwnd, nullptr);
        EXPECT_EQ(ProcedureOf(window), PlainProc);
        EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0x5151);
        EXPECT_EQ(SendMessageW(window, WM_APP, 0, 0), 1234);
    }
}

TEST_F(SkinWindowProcTest, AWindowWithoutObjectGetsDefWindowProc)
{
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    // Puts the procedure in by hand, without SubclassWindow, so there is no object and no stored
    // procedure to fall back on. PlainProc would have answered 999 and 1234; 5 and 0 show that it
    // is out of the path.
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SkinWindowProc));
    EXPECT_EQ(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0), 5);
    EXPECT_EQ(SendMessageW(window, WM_APP, 0, 0), 0);
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PlainProc));
}

// A window procedure has no parameter for the one beneath it, so the test keeps it here. It holds
// SkinWindowProc, the value SetWindowLongPtrW returned when ProcedureOnTop was put in.
WNDPROC g_below = nullptr;
LRESULT CALLBACK ProcedureOnTop(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return CallWindowProcW(g_below, window, message, wParam, lParam);
}

// The blocks share one window, and those before the last leave PlainProc in place for the next.
// The block that destroys the window therefore has to stay at the end.
TEST_F(SkinWindowProcTest, DetachingRestoresOnlyWhatIsStillOurs)
{
    {
        SCOPED_TRACE("a procedure put on top stays, and finds no object after");
        auto object = std::make_unique<FakeObject>();
        // While attached, the object would answer 0. The 5 expected later can then come from
        // DefWindowProcW alone, not from the object and not from PlainProc, which gives 999.
        object->rc = 0;
        object->SubclassWindow(window);
        g_below = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ProcedureOnTop)));
        ASSERT_EQ(g_below, SkinWindowProc);
        object->UnsubclassWindow();
        EXPECT_EQ(object->detached, 1);
        // Writing PlainProc back at this point would cut ProcedureOnTop out of the chain, so the
        // detach leaves the window's procedure alone and lets go of the object only.
        EXPECT_EQ(ProcedureOf(window), ProcedureOnTop);
        // The object is freed before the next message is sent. That message still passes through
        // SkinWindowProc, so the window's user data must no longer hold the object's address, or a
        // dead object would be called.
        object.reset();
        EXPECT_EQ(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0), 5);
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PlainProc));
    }
    {
        SCOPED_TRACE("a second object on an attached window is refused");
        FakeObject first, second;
        first.rc = 0;
        first.SubclassWindow(window);
        // Accepting the second object would make SkinWindowProc its own previous procedure, and a
        // message passed on would come round again without end. The refusal shows as a null hwnd
        // and an OnAttach that did not run.
        second.SubclassWindow(window);
        EXPECT_EQ(second.hwnd, nullptr);
        EXPECT_EQ(second.attached, 0);
        // 0 is the first object's answer (rc = 0); PlainProc would have given 1234. The first
        // object is therefore still the one in charge after the refused attempt.
        EXPECT_EQ(SendMessageW(window, WM_APP, 0, 0), 0);
        EXPECT_EQ(first.seen.size(), 1u);
        first.UnsubclassWindow();
        EXPECT_EQ(ProcedureOf(window), PlainProc);
    }
    {
        SCOPED_TRACE("the destructor detaches");
        {
            FakeObject object;
            object.SubclassWindow(window);
        }
        EXPECT_EQ(ProcedureOf(window), PlainProc);
        EXPECT_EQ(SendMessageW(window, WM_APP, 0, 0), 1234);
    }
    {
        SCOPED_TRACE("a window destroyed while attached lets its object go");
        FakeObject object;
        object.SubclassWindow(window);
        // DestroyWindow sends its messages before it returns, and the object detaches during them
        // with no call from the test. Its rc is the default 1, so those messages are also passed
        // on to PlainProc.
        DestroyWindow(window);
        EXPECT_EQ(object.hwnd, nullptr);
        EXPECT_EQ(object.detached, 1);
        // A detach without a window still runs OnDetach, hence the count of 2. A detach step must
        // therefore release a handle once and clear it, so that the second run finds nothing.
        object.UnsubclassWindow();
        EXPECT_EQ(object.detached, 2);
    }
}

// ---- Drawing helpers

TEST(SkinDrawing, TheHelpersPutBackTheMemoryDCsSelection)
{
    HDC screen = GetDC(nullptr);
    DCPair dcs{screen, nullptr};
    HBITMAP own = MakeBitmap(4, 4, RGB(1, 2, 3));
    // With a cut of 2 the magenta pixels at the top left are (0,0), (1,0) and (0,1). The drawing
    // below begins at source (1,0), which is one of them.
    HBITMAP shared = MakeBitmap(8, 8, RGB(200, 10, 20), 2);
    dcs.memory = CreateCompatibleDC(screen);
    // A bitmap of the test's own is selected first, so the later checks can tell a restored
    // selection from a fresh DC's stock bitmap.
    HGDIOBJ original = SelectObject(dcs.memory, own);
    ASSERT_NE(original, nullptr);

    EXPECT_EQ(GetBitmapPixel(dcs, shared, 0, 0), SkinKeyMagenta);
    EXPECT_EQ(GetBitmapPixel(dcs, shared, 4, 4), RGB(200, 10, 20));
    EXPECT_EQ(GetBitmapPixel(dcs, nullptr, 0, 0), CLR_INVALID);
    EXPECT_EQ(GetCurrentObject(dcs.memory, OBJ_BITMAP), own);

    // Drawn onto a white target: the key (the pixel at (0,0), magenta) stays
    // white; -1 sizes are the bitmap's less the source offset.
    HDC target = CreateCompatibleDC(screen);
    HBITMAP canvas = MakeBitmap(10, 10, RGB(255, 255, 255));
    HGDIOBJ canvasBefore = SelectObject(target, canvas);
    DCPair onto{target, dcs.memory};
    // The first two arguments are height, then width. From source (1,0) the -1 sizes become 8 high
    // and 8 - 1 = 7 wide, so target x 0 to 6 shows source x 1 to 7, and target x 7 stays white.
    // The key is still read at the bitmap's (0,0), not at the source offset.
    DrawTransparentBitmap(-1, -1, onto, shared, 0, 0, SkinKeyFromImage, 1, 0);
    EXPECT_EQ(GetCurrentObject(dcs.memory, OBJ_BITMAP), own);
    EXPECT_EQ(GetPixel(target, 0, 0), RGB(255, 255, 255)) << "the key, at source (1,0)";
    EXPECT_EQ(GetPixel(target, 3, 3), RGB(200, 10, 20));
    EXPECT_EQ(GetPixel(target, 6, 3), RGB(200, 10, 20));
    EXPECT_EQ(GetPixel(target, 7, 3), RGB(255, 255, 255)) << "7 wide from source x 1";

    // The shared bitmap is free again for any other DC.
    HDC other = CreateCompatibleDC(screen);
    // SelectObject fails and returns null for a bitmap that is still selected into another memory
    // DC, so a non-null answer proves that the helpers let go of it.
    HGDIOBJ otherBefore = SelectObject(other, shared);
    EXPECT_NE(otherBefore, nullptr);
    SelectObject(other, otherBefore);
    DeleteDC(other);

    // The old bitmaps go back before the DCs and the test's bitmaps are deleted, since a bitmap
    // cannot be deleted while a DC holds it. DCs from CreateCompatibleDC go to DeleteDC, the one
    // from GetDC to ReleaseDC.
    SelectObject(target, canvasBefore);
    DeleteDC(target);
    DeleteObject(canvas);
    SelectObject(dcs.memory, original);
    DeleteDC(dcs.memory);
    DeleteObject(own);
    DeleteObject(shared);
    ReleaseDC(nullptr, screen);
}

// ---- Regions

// The rectangles of the window's region, in window coordinates.
std::vector<RECT> RegionRects(HWND window, RECT* box)
{
    std::vector<RECT> rects;
    // GetWindowRgn copies into a region that must already exist. The copy belongs to this function
    // and is deleted below; the window keeps its own.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    if (GetWindowRgn(window, region) != ERROR) {
        // The first call, without a buffer, asks for the size in bytes: a header followed by the
        // rectangles. On failure the list stays empty and the caller's box is left untouched, so
        // callers check the list first.
        const DWORD size = GetRegionData(region, 0, nullptr);
        std::vector<char> bytes(size);
        RGNDATA* data = reinterpret_cast<RGNDATA*>(bytes.data());
        if (size && GetRegionData(region, size, data) == size) {
            const RECT* r = reinterpret_cast<const RECT*>(data->Buffer);
            rects.assign(r, r + data->rdh.nCount);
            *box = data->rdh.rcBound;
        }
    }
    DeleteObject(region);
    return rects;
}

// [left, right) of the region's row y; {0, 0} when the row is empty. The
// rows of these shapes are one rectangle each.
std::pair<int, int> RowOf(const std::vector<RECT>& rects, int y)
{
    for (const RECT& r : rects) {
        if (r.top <= y && y < r.bottom)
            return {r.left, r.right};
    }
    return {0, 0};
}

class TestFrame : public CQKBmpDlg {
public:
    // The frame destroys its icon on detach, so the handle passed in must be one it may destroy,
    // such as a copy, and not a shared system icon.
    void SetIcon(HICON newIcon) { icon = newIcon; }
    HICON Icon() const { return icon; }
    HFONT CaptionFont() const { return captionFont; }
    HWND CloseButtonWindow() const { return closeButtonWindow; }
};

class TestButton : public CQKBmpButton {
public:
    bool Hovering() const { return hovering != 0; }
};

class SkinRegionTest : public SkinWindowProcTest {};

TEST_F(SkinRegionTest, TheFrameCutsItsTopCornersAndKeepsTheBottomSquare)
{
    HBITMAP background = MakeBitmap(500, 300, RGB(40, 60, 90), 4);
    TestFrame frame;
    // The bitmap must be set before attaching, because OnAttach takes the window's size from it:
    // 600 x 400 becomes 500 x 300 with no further call.
    frame.SetBitmap(background, 0, 0);
    frame.SubclassWindow(window);
    RECT rect = {};
    GetWindowRect(window, &rect);
    EXPECT_EQ(rect.right - rect.left, 500);
    EXPECT_EQ(rect.bottom - rect.top, 300);
    RECT box = {};
    const std::vector<RECT> rects = RegionRects(window, &box);
    ASSERT_FALSE(rects.empty());
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.right, 500);
    EXPECT_EQ(box.bottom, 300);
    // The top edge runs from (5,0) to (494,0); the polygon's right side is
    // not the mirror of its left.
    const std::pair<int, int> rows[] = {{5, 494}, {3, 496}, {2, 497}, {1, 499}, {1, 499}, {0, 500}};
    // The right ends are exclusive: {5, 494} in row 0 covers pixels 5 to 493. A mirror of the left
    // side would end at 500 - 5 = 495. From row 5 on the width is full.
    for (int y = 0; y < 6; ++y)
        EXPECT_EQ(RowOf(rects, y), rows[y]) << "row " << y;
    EXPECT_EQ(RowOf(rects, 299), std::make_pair(0, 500)) << "the bottom corners are square";
    frame.UnsubclassWindow();
    DeleteObject(background);
}

TEST_F(SkinRegionTest, TheButtonIsAnOctagonWithItsCornersCut)
{
    // For a child window the menu argument is the control id, here 1004. The 50 x 20 size is
    // deliberately not the image's, so that SizeToBitmap has something to change.
    HWND button = CreateWindowExW(0, L"BUTTON", L"b", WS_CHILD | WS_VISIBLE, 10, 10, 50, 20, window,
                                  reinterpret_cast<HMENU>(1004), GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(button, nullptr);
    HBITMAP image = MakeBitmap(111, 33, RGB(200, 40, 40), 5);
    TestButton object;
    object.SetImages(image, image, image, image, SkinKeyMagenta, 0, 0);
    object.SubclassWindow(button);
    EXPECT_EQ(GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW);
    // This first builds the octagon over 50 x 20; SizeToBitmap then changes the size to 111 x 33
    // and the region has to follow. Without that rebuild, the window would stay clipped to the
    // small shape.
    object.SetCornerCut(5);
    object.SizeToBitmap();
    RECT box = {};
    std::vector<RECT> rects = RegionRects(button, &box);
    ASSERT_FALSE(rects.empty());
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.right, 111);
    EXPECT_EQ(box.bottom, 32) << "the bottom edge runs at H - 1";
    // The cut of 5 leaves pixels 5 to 111 - 5 - 1 = 105 in the top row. Row 31 lies just above the
    // bottom edge at 32, where the slope has reached 4, so it runs from 4 to 111 - 4 = 107.
    EXPECT_EQ(RowOf(rects, 0), std::make_pair(5, 106));
    EXPECT_EQ(RowOf(rects, 5), std::make_pair(0, 111));
    EXPECT_EQ(RowOf(rects, 26), std::make_pair(0, 111));
    EXPECT_EQ(RowOf(rects, 31), std::make_pair(4, 107));

    // Resizing rebuilds it over the new size; cut 0 takes it away.
    SetWindowPos(button, nullptr, 0, 0, 60, 20, SWP_NOZORDER | SWP_NOMOVE);
    rects = RegionRects(button, &box);
    EXPECT_EQ(box.right, 60);
    EXPECT_EQ(box.bottom, 19);
    object.SetCornerCut(0);
    EXPECT_EQ(GetWindowRgn(button, CreateRectRgn(0, 0, 0, 0)), ERROR);
    object.UnsubclassWindow();
    DestroyWindow(button);
    DeleteObject(image);
}

// ---- A skinned dialog on the display

// An image of the test data (BMP data: exact colours), decoded.
HBITMAP TestImage(const char* name)
{
    // Missing data gives a null bitmap, which a skin class draws as nothing; the test that needs
    // the images asserts on them so that this shows as a missing image and not as a wrong colour.
    const std::string data = SkinImage(name);
    return data.empty() ? nullptr : DecodeSkinImage(data.data(), data.size(), false);
}

// The dialog of these tests: a frame over a 500 x 300 background, a close
// button, the caption icon and one image button (1004) with the test data's
// Cancel images, whose colours these are.
constexpr COLORREF BackgroundColour = RGB(40, 60, 90);
// The four states differ in colour, so a single pixel at the button's centre tells which image was
// drawn.
constexpr COLORREF NormalColour = RGB(0xC0, 0x30, 0x30);
constexpr COLORREF OverColour = RGB(0xF0, 0x70, 0x70);
constexpr COLORREF DownColour = RGB(0x70, 0x10, 0x10);
constexpr COLORREF DisabledColour = RGB(0xA0, 0x88, 0x88);
constexpr COLORREF CloseColour = RGB(0xB0, 0x20, 0x20);
// Used twice: as the button's place in the dialog and as the offset into the background bitmap.
// The two must agree, or what shows around the button's image would not line up with the dialog.
constexpr int ButtonX = 40;
constexpr int ButtonY = 200;

// The destructor's body runs before the members are destroyed, so frame and button outlive the
// bitmaps they point to. That works because they do not own them, and because destroying the
// dialog first has already detached both.
struct SkinnedDialog {
    TestFrame frame;
    TestButton button;
    // The bottom corners stay in the background colour here, because the frame's region leaves
    // them square and the tests expect that colour at (0,299) and (499,299).
    HBITMAP background = MakeBitmap(500, 300, BackgroundColour, 4, false);
    HBITMAP images[4] = {TestImage("btn_cancel_normal.jpg"), TestImage("btn_cancel_over.jpg"),
                         TestImage("btn_cancel_down.jpg"), TestImage("btn_cancel_disabled.jpg")};
    HBITMAP close = TestImage("btn_window_close_normal.bmp");
    HWND dialog = nullptr;
    std::vector<UINT> seen;  // what reached the dialog procedure
    // A manual-reset event: it stays set after the first press until a test resets it, so the
    // waiting thread cannot miss a press that came early.
    HANDLE pressed = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    ~SkinnedDialog()
    {
        if (IsWindow(dialog))
            DestroyWindow(dialog);
        for (HBITMAP image : images)
            DeleteObject(image);
        DeleteObject(close);
        DeleteObject(background);
        CloseHandle(pressed);
    }
    int Count(UINT message) const { return int(std::count(seen.begin(), seen.end(), message)); }
};

INT_PTR CALLBACK SkinnedDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The state lives in DWLP_USER because attaching the frame takes over the dialog's
    // GWLP_USERDATA for its own object. Messages that arrive before WM_INITDIALOG find null here
    // and are left to the default handling.
    SkinnedDialog* state = reinterpret_cast<SkinnedDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (message == WM_INITDIALOG) {
        state = reinterpret_cast<SkinnedDialog*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        state->dialog = dialog;
        state->frame.SetBitmap(state->background, 0, 0);
        // LoadIconW returns a shared icon that must not be destroyed. The frame destroys its icon
        // on detach, so it gets a copy.
        state->frame.SetIcon(CopyIcon(LoadIconW(nullptr, MAKEINTRESOURCEW(32512))));
        state->frame.SetCaptionButtonImages(1, state->close, state->close, state->close, state->close);
        // Attaching comes after the background and the caption images are set: it sizes the dialog
        // and creates just the caption buttons wanted by then.
        state->frame.SubclassWindow(dialog);
        HWND button = GetDlgItem(dialog, 1004);
        SetWindowPos(button, nullptr, ButtonX, ButtonY, 111, 33, SWP_NOZORDER);
        state->button.SetImages(state->images[0], state->images[1], state->images[2], state->images[3],
                                SkinKeyMagenta, 0, 0);
        state->button.SubclassWindow(button);
        // The button's pixel (0,0) takes the background's pixel (40,200), the one the dialog has
        // at that place, so keyed-out parts of the image look transparent.
        state->button.SetBitmap(state->background, ButtonX, ButtonY);
        state->button.SetCornerCut(5);
        state->button.SizeToBitmap();
        return TRUE;
    }
    if (!state)
        return FALSE;
    state->seen.push_back(message);
    switch (message) {
    // A press in the drag band shows up as WM_ENTERSIZEMOVE, one elsewhere as WM_LBUTTONDOWN.
    // Either releases the thread in Drag that is waiting to move the mouse.
    case WM_ENTERSIZEMOVE:
    case WM_LBUTTONDOWN:
        SetEvent(state->pressed);
        break;
    case WM_DRAWITEM:
        // A dialog procedure returns just whether it handled the message; the message's own result
        // travels in DWLP_MSGRESULT. It is stored last, after the button has drawn, because
        // messages sent in between may overwrite it.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT,
                          ReflectDrawItem(dialog, wParam, reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)));
        return TRUE;
    case WM_COMMAND:
        // Closing ends up here: the default dialog handling turns WM_CLOSE into an IDCANCEL
        // command. The dialog is modeless, so it is ended by DestroyWindow and not by EndDialog.
        if (LOWORD(wParam) == IDCANCEL) {
            DestroyWindow(dialog);
            return TRUE;
        }
        break;
    case WM_DESTROY:
        // WM_DESTROY reaches the dialog while its children still exist, so the button can be given
        // back its procedure. The frame is detached from within its own message here, the
        // situation the detached-inside case above tests.
        state->button.UnsubclassWindow();
        state->frame.UnsubclassWindow();
        break;
    }
    return FALSE;
}

// A popup dialog titled "Skinned Test" with one push button 1004, from a
// template in memory.
std::vector<WORD> DialogTemplate()
{
    std::vector<WORD> t;
    auto dword = [&](DWORD v) {
        t.push_back(LOWORD(v));
        t.push_back(HIWORD(v));
    };
    auto text = [&](const wchar_t* s) {
        for (; *s; ++s)
            t.push_back(*s);
        t.push_back(0);
    };
    // Without WS_VISIBLE the dialog is created hidden, which lets Open place it first. The style
    // asks for no font, so no font fields follow the title.
    dword(WS_POPUP);
    dword(0);
    t.insert(t.end(), {1, 0, 0, 300, 200, 0, 0});  // one item, x, y, cx, cy, no menu, default class
    text(L"Skinned Test");
    // An item must begin on a 4-byte boundary, that is at an even count of words. Here 4 + 7 words
    // and the title's 12 + 1 make 24, so nothing is added; a title one letter longer would need
    // the extra word.
    if (t.size() % 2)
        t.push_back(0);
    dword(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON);
    dword(0);
    // The place and size are in dialog units, and WM_INITDIALOG replaces them with pixels. 0xFFFF
    // says that the class is given by number, and 0x0080 is the button class.
    t.insert(t.end(), {20, 100, 60, 16, 1004, 0xFFFF, 0x0080});
    text(L"Cancel");
    t.push_back(0);
    return t;
}

class SkinnedDialogTest : public WindowFixture {
protected:
    // Opens the dialog at (100, 100), shown; false when it did not map.
    bool Open()
    {
        static const std::vector<WORD> dialogTemplate = DialogTemplate();
        HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr),
                                                 reinterpret_cast<const DLGTEMPLATE*>(dialogTemplate.data()),
                                                 nullptr, SkinnedDialogProc, reinterpret_cast<LPARAM>(&state));
        if (!dialog)
            return false;
        // SWP_NOSIZE keeps the 500 x 300 that attaching gave the dialog, so it covers exactly the
        // screen area from (100,100) to (600,400) that the frame test captures beforehand.
        SetWindowPos(dialog, HWND_TOP, 100, 100, 0, 0, SWP_NOSIZE);
        // A pointer left over the button by an earlier test would start it in the hover state.
        Xdo("mousemove 5 5");  // off the dialog
        ShowWindow(dialog, SW_SHOWNORMAL);
        SetForegroundWindow(dialog);
        return PumpUntil([&] { return IsViewable(dialog); });
    }
    static bool IsViewable(HWND window)
    {
        return GetXWindow(window) &&
               RunX("xwininfo -id " + std::to_string(GetXWindow(window)) + " | grep -c IsViewable") == "1";
    }
    static std::string Xdo(const std::string& command) { return RunX("xdotool " + command); }
    static std::string At(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }
    POINT Screen(int x, int y) const
    {
        POINT point = {x, y};
        ClientToScreen(state.dialog, &point);
        return point;
    }
    RECT WindowRect() const
    {
        RECT rect = {};
        GetWindowRect(state.dialog, &rect);
        return rect;
    }
    // Presses at the screen point, moves by (dx, dy) once the press has
    // reached the dialog (a drag, or a plain press) and releases; returns
    // once the release has been handled.
    void Drag(POINT from, int dx, int dy)
    {
        Xdo("mousemove " + At(from.x, from.y) + " mousedown 1");
        // A drag is a modal loop inside the dialog's dispatch: the rest
        // comes from another thread.
        Worker mover([&] {
            // After a timeout the thread still goes on to the release, so a failed case does not
            // leave the mouse button held down for the next one.
            if (WaitForSingleObject(state.pressed, 10000) != WAIT_OBJECT_0)
                ADD_FAILURE() << "the press never reached the dialog";
            Xdo("mousemove " + At(from.x + dx / 2, from.y + dy / 2) + " mousemove " + At(from.x + dx, from.y + dy) +
                " mouseup 1");
        });
        EXPECT_TRUE(mover.Finish());
        // A drag ends in WM_EXITSIZEMOVE, a plain press in WM_LBUTTONUP, so the sum covers both.
        // It counts from the last clearing of the list, which is why callers clear it between
        // cases.
        EXPECT_TRUE(PumpUntil([&] { return state.Count(WM_EXITSIZEMOVE) + state.Count(WM_LBUTTONUP) > 0; }));
    }

    SkinnedDialog state;
};

TEST_F(SkinnedDialogTest, TheTopBandDragsTheWindowUnlessMaximized)
{
    struct Case {
        const char* what;
        int y;
        bool maximize;
        bool moves;
    };
    const Case cases[] = {
        {"the band's last row", SkinCaptionHeight - 1, false, true},
        {"the first row below it", SkinCaptionHeight, false, false},
        {"maximized", 10, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Open());
        if (c.maximize) {
            ShowWindow(state.dialog, SW_MAXIMIZE);
            ASSERT_TRUE(PumpUntil([&] { return IsZoomed(state.dialog) != FALSE; }));
        }
        const RECT before = WindowRect();
        // Taken after maximizing, which moves the client area's origin; a point computed earlier
        // could miss the band.
        const POINT from = Screen(200, c.y);
        Drag(from, 40, 30);
        const RECT after = WindowRect();
        const int dx = c.moves ? 40 : 0;
        const int dy = c.moves ? 30 : 0;
        EXPECT_EQ(after.left, before.left + dx);
        EXPECT_EQ(after.top, before.top + dy);
        EXPECT_EQ(state.Count(WM_ENTERSIZEMOVE), c.moves ? 1 : 0);
        // The X server agrees.
        const std::string geometry = Xdo("getwindowgeometry " + std::to_string(GetXWindow(state.dialog)));
        EXPECT_NE(geometry.find("Position: " + std::to_string(after.left) + "," + std::to_string(after.top)),
                  std::string::npos)
            << geometry;
        DestroyWindow(state.dialog);
        // The list is cleared after DestroyWindow, which adds messages to it. A leftover entry
        // would end the next Drag at once, and an event still set would let its thread release the
        // mouse before the press was handled.
        state.seen.clear();
        ResetEvent(state.pressed);
    }
}

TEST_F(SkinnedDialogTest, ADoubleClickOnTheIconCloses)
{
    struct Case {
        const char* what;
        int x;
        int y;
        bool closes;
    };
    const Case cases[] = {
        {"on the icon", 12, 14, true},
        {"elsewhere in the caption", 150, 14, false},
        {"below the caption", 12, 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Open());
        const POINT at = Screen(c.x, c.y);
        // Installed before the clicks are sent, so that a release cannot slip past it.
        QueueWatch releases([](const MSG& message) { return message.message == WM_LBUTTONUP; });
        Xdo("mousemove " + At(at.x, at.y) + " click --repeat 2 --delay 80 1");
        if (c.closes) {
            EXPECT_TRUE(PumpUntil([&] { return !IsWindow(state.dialog); }));
        } else {
            // Both releases handled: a close posted by the double click would
            // have come before the second.
            EXPECT_TRUE(PumpUntil([&] { return state.Count(WM_LBUTTONDBLCLK) == 1 && releases.Seen() >= 1; }));
            Pump(0);
            EXPECT_TRUE(IsWindow(state.dialog));
            DestroyWindow(state.dialog);
        }
        state.seen.clear();
        ResetEvent(state.pressed);
    }
}

TEST_F(SkinnedDialogTest, TheButtonShowsNormalOverAndDown)
{
    ASSERT_TRUE(Open());
    HWND button = GetDlgItem(state.dialog, 1004);
    RECT inCapture = CaptureRect(state.dialog, 1004);
    // The middle of the 111 x 33 button, far from the cut corners. The captures are read at the
    // same offset, (55,16), from the button's corner.
    const POINT centre = Screen(ButtonX + 55, ButtonY + 16);
    const POINT away = Screen(300, 150);
    auto shown = [&](const char* name) {
        Capture capture = CaptureWindow(state.dialog, name);
        EXPECT_FALSE(capture.png.empty());
        return capture;
    };

    ASSERT_NE(state.images[0], nullptr) << "the test data's images";
    Capture normal = shown("skin-button-normal");
    EXPECT_EQ(normal.At(inCapture.left + 55, inCapture.top + 16), Rgb(NormalColour));
    // Outside the octagon the dialog shows, and the key nowhere.
    EXPECT_EQ(normal.At(inCapture.left + 1, inCapture.top + 1), Rgb(BackgroundColour));
    EXPECT_EQ(normal.Count(RECT{0, 0, normal.width, normal.height}, 0xFF00FF), 0);

    Xdo("mousemove " + At(centre.x, centre.y));
    // The pointer's move travels through the X server and the hover request has its own delay, so
    // the test waits for the flag before it captures.
    ASSERT_TRUE(PumpUntil([&] { return state.button.Hovering(); }));
    EXPECT_EQ(shown("skin-button-over").At(inCapture.left + 55, inCapture.top + 16), Rgb(OverColour));

    Xdo("mousemove " + At(away.x, away.y));
    ASSERT_TRUE(PumpUntil([&] { return !state.button.Hovering(); }));
    EXPECT_EQ(shown("skin-button-left").At(inCapture.left + 55, inCapture.top + 16), Rgb(NormalColour));

    Xdo("mousemove " + At(centre.x, centre.y) + " mousedown 1");
    ASSERT_TRUE(PumpUntil([&] { return (SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0; }));
    // The pointer is also over the button here, so this shows that the pressed image takes
    // precedence over the hover image.
    EXPECT_EQ(shown("skin-button-down").At(inCapture.left + 55, inCapture.top + 16), Rgb(DownColour));
    QueueWatch releases([](const MSG& message) { return message.message == WM_LBUTTONUP; });
    Xdo("mouseup 1");
    // The release has to be handled before the button is disabled. The click itself closes
    // nothing: the button is labelled Cancel, but its id is 1004 and not IDCANCEL.
    ASSERT_TRUE(PumpUntil([&] { return releases.Seen() > 0; }));

    EnableWindow(button, FALSE);
    // The pointer still rests on the button, so the disabled image has to win over the hover image
    // as well.
    EXPECT_EQ(shown("skin-button-disabled").At(inCapture.left + 55, inCapture.top + 16), Rgb(DisabledColour));
}

TEST_F(SkinnedDialogTest, TheButtonsKeyComesFromItsSettingOrTheImage)
{
    // Three bands, red, the middle one and blue, from the test data's BMPs.
    struct Case {
        const char* what;
        const char* image;
        COLORREF key;
        int keyPixelX;
        uint32_t left, middle, right;  // what the bands show, 0xRRGGBB
    };
    // What a keyed-out band shows: the piece of the dialog's background that lies under the
    // button.
    const uint32_t shows = Rgb(BackgroundColour);
    const Case cases[] = {
        {"key from the pixel named", "key_bands.jpg", SkinKeyFromImage, 15, 0xFF0000, shows, 0x0000FF},
        {"a yellow pixel named: the key is the pixel at (0,0)", "key_yellow.jpg", SkinKeyFromImage, 15, shows,
         0xFFFF00, 0x0000FF},
        {"a key of its own", "key_bands.jpg", RGB(0, 0, 255), 15, 0xFF0000, 0x00FF00, shows},
    };
    ASSERT_TRUE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = SkinImage(c.image);
        ASSERT_FALSE(data.empty());
        HBITMAP image = DecodeSkinImage(data.data(), data.size(), false);
        ASSERT_NE(image, nullptr);
        // The image is 30 pixels wide with bands of 10, so x 15 names the middle one. In the
        // second case that pixel is yellow, equal to SkinKeyFromImage, and the key falls back to
        // (0,0) in the left band. In the third the key is given and the named pixel plays no part.
        state.button.SetImages(image, image, image, image, c.key, c.keyPixelX, 5);
        // Without a cut there is no region, so a missing band can come only from the key.
        // SizeToBitmap then shrinks the window from the earlier image's 111 x 33 to this one.
        state.button.SetCornerCut(0);
        state.button.SizeToBitmap();
        const RECT at = CaptureRect(state.dialog, 1004);
        ASSERT_EQ(at.right - at.left, 30);
        const Capture capture = CaptureWindow(state.dialog, "skin-button-key");
        EXPECT_EQ(capture.At(at.left + 5, at.top + 5), c.left);
        EXPECT_EQ(capture.At(at.left + 15, at.top + 5), c.middle);
        EXPECT_EQ(capture.At(at.left + 25, at.top + 5), c.right);
        // The button keeps the handle without owning it, so it gets its usual images back before
        // this one is deleted; otherwise a later redraw would use a deleted bitmap.
        state.button.SetImages(state.images[0], state.images[1], state.images[2], state.images[3], SkinKeyMagenta, 0,
                               0);
        DeleteObject(image);
    }
}

TEST_F(SkinnedDialogTest, TheFrameDrawsItsCaptionAndLetsTheScreenShowAtTheCorners)
{
    // What the cut corners must show: the bare root. (Over another window
    // of this process, Xvfb's root image shows a Wine window all black.)
    const Capture before = CaptureScreen(RECT{100, 100, 600, 400}, "skin-frame-under");
    ASSERT_FALSE(before.png.empty());
    ASSERT_TRUE(Open());
    ASSERT_EQ(WindowRect().left, 100);
    ASSERT_EQ(WindowRect().top, 100);
    const Capture frame = CaptureScreenOf(state.dialog, "skin-frame");
    ASSERT_EQ(frame.width, 500);
    ASSERT_EQ(frame.height, 300);
    // These lie just outside the region: row 0 runs from 5 to 493 and row 4 from 1 to 498. At
    // (4,0) and (0,4) the bitmap already has its plain colour, since 4 is not below its cut of 4,
    // so the region alone hides them.
    for (POINT p : {POINT{0, 0}, POINT{4, 0}, POINT{0, 4}, POINT{499, 0}, POINT{494, 0}, POINT{499, 4}}) {
        // Guards the next check: if the screen beneath had the background's colour, a corner that
        // was not cut would look the same as one that was.
        EXPECT_NE(before.At(p.x, p.y), Rgb(BackgroundColour));
        EXPECT_EQ(frame.At(p.x, p.y), before.At(p.x, p.y)) << p.x << "," << p.y;
    }
    // The first pixels inside the same edges, then the two square bottom corners and a point in
    // the open middle.
    for (POINT p : {POINT{5, 0}, POINT{0, 5}, POINT{493, 0}, POINT{0, 299}, POINT{499, 299}, POINT{300, 150}})
        EXPECT_EQ(frame.At(p.x, p.y), Rgb(BackgroundColour)) << p.x << "," << p.y;
    EXPECT_EQ(frame.Count(RECT{0, 0, 500, 300}, 0xFF00FF), 0) << "the key never reaches the screen";
    EXPECT_GT(frame.Count(RECT{30, 5, 280, 27}, 0xFFFFFF), 20) << "the white caption";
    EXPECT_EQ(frame.Count(RECT{0, 27, 500, 300}, 0xFFFFFF), 0);
    EXPECT_FALSE(frame.IsBlank(RECT{8, 8, 24, 24})) << "the icon";
    // The close button sits 27 pixels in from the right edge and 4 down; adding 9 to both reaches
    // its inside. The click at the end of the test uses the same point.
    EXPECT_EQ(frame.At(500 - 27 + 9, 4 + 9), Rgb(CloseColour)) << "the close button";

    // A new title is drawn at once.
    const int whiteBefore = frame.Count(RECT{30, 5, 280, 27}, 0xFFFFFF);
    SetWindowTextW(state.dialog, L"Skinned Test With A Longer Title");
    const Capture retitled = CaptureScreenOf(state.dialog, "skin-frame-retitled");
    EXPECT_GT(retitled.Count(RECT{30, 5, 280, 27}, 0xFFFFFF), whiteBefore);

    // The caption font is one point larger than the GUI font, as a
    // character height, and black.
    LOGFONTW gui = {}, caption = {};
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(gui), &gui);
    ASSERT_TRUE(GetObjectW(state.frame.CaptionFont(), sizeof(caption), &caption));
    EXPECT_LT(caption.lfHeight, 0);
    EXPECT_EQ(caption.lfWeight, 900);
    // At 96 dots per inch a height of -11 is about 8 points, and 9 points give 9 * 96 / 72 = 12.
    // At another resolution the numbers differ, so the exact check is made for this case alone.
    if (gui.lfHeight == -11) {
        EXPECT_EQ(caption.lfHeight, -12);
    }

    // The close button closes; the frame's handles go with the window.
    HICON icon = state.frame.Icon();
    HFONT font = state.frame.CaptionFont();
    HWND close = state.frame.CloseButtonWindow();
    ASSERT_NE(close, nullptr);
    const POINT closeAt = Screen(500 - 27 + 9, 4 + 9);
    Xdo("mousemove " + At(closeAt.x, closeAt.y) + " click 1");
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(state.dialog); }));
    EXPECT_FALSE(IsWindow(close));
    // GetObjectType returns 0 for a handle that no longer names a GDI object, which shows that the
    // font was deleted and not merely forgotten.
    EXPECT_EQ(GetObjectType(font), 0u);
    ICONINFO info = {};
    EXPECT_FALSE(GetIconInfo(icon, &info));
    // Cleared as well as destroyed: the frame object lives on after its window, and its destructor
    // runs the detach step again.
    EXPECT_EQ(state.frame.Icon(), nullptr);
}

}  // namespace
}  // namespace Vardmoor

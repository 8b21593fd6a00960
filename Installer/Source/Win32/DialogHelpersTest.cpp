// The dialog helpers' arithmetic as tables, and the helpers on real windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "TestSupport/InstallerTestSupport.h"
#include "Win32/DialogHelpers.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using InstallerTest::ScopedTable;

// The three measurements of a direction are chosen to add up to the starting reference, as 10 +
// 280 + 10 = 300 across and 10 + 20 + 120 = 150 down. The growth is judged against these sums, so
// an entry that breaks the rule would also fail the check at the starting size. The reference
// field stays 0, because the reference rectangle is passed separately.
ControlAnchor Entry(uint16_t flags, uint16_t left, uint16_t width, uint16_t right, uint16_t top, uint16_t height,
                    uint16_t bottom)
{
    ControlAnchor anchor;
    anchor.control = 1;
    anchor.flags = flags;
    anchor.leftMargin = left;
    anchor.width = width;
    anchor.rightMargin = right;
    anchor.topMargin = top;
    anchor.height = height;
    anchor.bottomMargin = bottom;
    return anchor;
}

TEST(DialogHelpers, AnchorsShareTheExtraSpace)
{
    const struct {
        const char* name;
        ControlAnchor anchor;
        // The reference after the resize. With 0x28 the extra 100 is shared as 50 to 150, so the
        // left margin takes 100 * 50 / 200 = 25 and the control starts at 75. With 0x0C only the
        // left and top margins are flagged: 200 + 100 = 300 and 100 + 60 = 160.
        RECT reference;
        RECT expected;
    } cases[] = {
        // The reference started 300 x 150 in each entry below.
        {"width takes all of +100", Entry(0x01, 10, 280, 10, 10, 20, 120), {0, 0, 400, 150}, {10, 10, 390, 30}},
        {"left and right margins 50/150: +25", Entry(0x28, 50, 100, 150, 0, 10, 140), {0, 0, 400, 150},
         {75, 0, 175, 10}},
        {"0x0C stays bottom right", Entry(0x0C, 200, 50, 50, 100, 20, 30), {0, 0, 400, 210}, {300, 160, 350, 180}},
        {"width and bottom margin: stays at the top", Entry(0x11, 7, 286, 7, 10, 13, 127), {0, 0, 400, 250},
         {7, 10, 393, 23}},
        {"width and height", Entry(0x03, 7, 286, 7, 7, 100, 43), {0, 0, 400, 210}, {7, 7, 393, 167}},
        {"no flags: fixed offsets", Entry(0x00, 20, 30, 250, 5, 10, 135), {0, 0, 500, 400}, {20, 5, 50, 15}},
        // Flagged parts that add up to nothing: neither moves nor divides.
        {"zero-sum left margin", Entry(0x08, 0, 100, 200, 0, 10, 140), {0, 0, 400, 150}, {0, 0, 100, 10}},
        {"zero-sum height", Entry(0x02, 0, 100, 200, 10, 0, 140), {0, 0, 300, 250}, {0, 10, 100, 10}},
        // A reference smaller than the fixed parts leaves the control empty.
        {"shrunk past the control", Entry(0x01, 10, 50, 240, 0, 10, 140), {0, 0, 100, 150}, {10, 0, 10, 10}},
        // The reference's own place is added.
        {"reference offset", Entry(0x01, 10, 280, 10, 10, 20, 120), {50, 60, 450, 210}, {60, 70, 440, 90}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the shrunk case the width would be 50 - 200 = -150; the right edge is held at the
        // left one, 10, instead of crossing it.
        RECT placed = ComputeAnchoredRect(c.anchor, c.reference);
        EXPECT_EQ(placed.left, c.expected.left);
        EXPECT_EQ(placed.top, c.expected.top);
        EXPECT_EQ(placed.right, c.expected.right);
        EXPECT_EQ(placed.bottom, c.expected.bottom);
        // Back at the starting size the rectangle is the starting one.
        RECT start = {0, 0, 300, 150};
        RECT original = ComputeAnchoredRect(c.anchor, start);
        EXPECT_EQ(original.left, c.anchor.leftMargin);
        EXPECT_EQ(original.right - original.left, c.anchor.width);
        EXPECT_EQ(original.top, c.anchor.topMargin);
        EXPECT_EQ(original.bottom - original.top, c.anchor.height);
    }
}

TEST(DialogHelpers, SizeLimitsAddTheFrameToHeights)
{
    // A fixed number instead of GetSizeLimitExtra, so the expected heights do not hang on the
    // system's metrics: 76 + 22 = 98.
    const int extra = 22;
    const struct {
        const char* name;
        DialogSizeLimits limits;
        POINT minTrack, maxTrack;
    } cases[] = {
        {"fixed height 76", {400, 76, NoSizeLimit, 76}, {400, 98}, {1032, 98}},
        {"unlimited", {400, 300, NoSizeLimit, NoSizeLimit}, {400, 322}, {1032, 776}},
        {"the system's minimum wins", {50, 2, 600, 500}, {112, 27}, {600, 522}},
        {"no overflow at the largest height", {400, NoSizeLimit, NoSizeLimit, NoSizeLimit}, {400, NoSizeLimit},
         {1032, 776}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MINMAXINFO info = {};
        // What the system offers before the call. A limit below this minimum gives way to it: 50
        // becomes 112, and 2 + 22 = 24 becomes 27.
        info.ptMinTrackSize = {112, 27};
        // Where an unlimited direction ends: NoSizeLimit comes out as 1032 or 776. A smaller limit
        // stands, as in 500 + 22 = 522.
        info.ptMaxSize = {1032, 776};
        ApplySizeLimits(info, c.limits, extra);
        EXPECT_EQ(info.ptMinTrackSize.x, c.minTrack.x);
        EXPECT_EQ(info.ptMinTrackSize.y, c.minTrack.y);
        EXPECT_EQ(info.ptMaxTrackSize.x, c.maxTrack.x);
        EXPECT_EQ(info.ptMaxTrackSize.y, c.maxTrack.y);
    }
}

TEST(DialogHelpers, CentringDividesTowardZero)
{
    const struct {
        RECT window, reference;
        POINT expected;
    } cases[] = {
        {{0, 0, 400, 300}, {0, 0, 1024, 738}, {312, 219}},
        {{5, 5, 405, 305}, {100, 50, 301, 151}, {1, -49}},  // larger than its reference: -99.5 twice
        {{0, 0, 101, 11}, {0, 0, 100, 10}, {0, 0}},      // -0.5 truncates to 0
    };
    for (const auto& c : cases) {
        // The window's own place plays no part, only its size. In the second case (201 - 400) / 2
        // is -99, which gives 100 - 99 = 1 and 50 - 99 = -49; rounding down would give 0 and -50.
        POINT corner = ComputeCenteredPosition(c.window, c.reference);
        EXPECT_EQ(corner.x, c.expected.x);
        EXPECT_EQ(corner.y, c.expected.y);
    }
}

using DialogHelpersWindowTest = WindowTest::WindowFixture;

TEST_F(DialogHelpersWindowTest, CentresOnTheWorkAreaOrOnTheReference)
{
    ProgressWindowCreate("");
    HWND window = g_progressWindow.window;
    ASSERT_NE(window, nullptr);
    RECT area, rect;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    GetWindowRect(window, &rect);
    // Worked out from the size the window really has, which depends on the dialog font. Creating
    // the window must already have centred it, as nothing here has called CenterWindow yet.
    POINT expected = ComputeCenteredPosition(rect, area);
    EXPECT_EQ(rect.left, expected.x);
    EXPECT_EQ(rect.top, expected.y);

    // A popup without a frame or parent, so the numbers are screen coordinates and its window
    // rectangle is exactly 200 x 100 at 40, 30. It need not be visible to serve as a reference.
    HWND reference = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 40, 30, 200, 100, nullptr, nullptr, nullptr, nullptr);
    CenterWindow(window, reference);
    GetWindowRect(window, &rect);
    EXPECT_EQ(rect.left, 40 + (200 - (rect.right - rect.left)) / 2);
    EXPECT_EQ(rect.top, 30 + (100 - (rect.bottom - rect.top)) / 2);
    DestroyWindow(reference);
}

TEST_F(DialogHelpersWindowTest, DialogsGetTheInstallerIconsAndKeepTheirFontOnNt)
{
    // Korean page texts change the font only on Windows 9x.
    ScopedTable page(PageLocalization, {{"LanguageCode", "Korean"}});
    // The Korean page table has to be in place first: the font is chosen during WM_INITDIALOG, and
    // a later change of language would test nothing.
    ProgressWindowCreate("");
    HWND window = g_progressWindow.window;
    ASSERT_NE(window, nullptr);
    const InstallerIcons& icons = GetInstallerIcons();
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0)), icons.largeIcon);
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0)), icons.smallIcon);
    // The test program carries the installer's icon, so it is not the
    // system's.
    EXPECT_NE(icons.largeIcon, LoadIconW(nullptr, MAKEINTRESOURCEW(32512)));
    // A null handle would mean that no font was ever set; GetObjectW then fails and the assertion
    // below ends the test.
    HFONT font = reinterpret_cast<HFONT>(SendDlgItemMessageW(window, IDC_STATUS_TEXT, WM_GETFONT, 0, 0));
    LOGFONTW described = {};
    ASSERT_TRUE(GetObjectW(font, sizeof described, &described));
    EXPECT_NE(std::wstring(described.lfFaceName), L"Gulim");
    // The dialog manager gives the dialog's font to its controls, so equal handles show that this
    // control was not given another one afterwards.
    EXPECT_EQ(font, reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)));
}

}  // namespace
}  // namespace Vardmoor

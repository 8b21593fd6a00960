// The skinned frames for real, on the test display with the test skin: the
// layout table on a window of known size, the progress window placed by it
// and drawn from the skin (in a child, since the tables resolve once per
// process), the message list with its buttons by their texts and its scroll
// bar kept in step with the text, and the plain look whenever an essential
// image is missing.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <richedit.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "App/InstallerEngine.h"
#include "App/Startup.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/MainWindow.h"
#include "Win32/MessageListDialog.h"
#include "Win32/ProgressWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/SkinDialogs.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;

// The same string starts the child in RunChild and is recognised by IsChild in it, so both ends
// must use this one constant.
constexpr const char* PlacementChild = "skin-placement";

// The test skin's colours (TestData.sh), as 0xRRGGBB.
constexpr uint32_t CancelNormal = 0xC03030, CancelOver = 0xF07070, CancelDown = 0x701010, CancelDisabled = 0xA08888;
// OkNormal is also what an Install button shows: the two texts share one image set, as the cases
// of the message list's buttons expect.
constexpr uint32_t OkNormal = 0x30C030, RepairNormal = 0x3040D0;
constexpr uint32_t BarFull = 0xF0C000, BarEmpty = 0x484848;
constexpr uint32_t CloseNormal = 0xB02020;

// Turns a position and a size into edges, the right and bottom ones exclusive as Windows counts
// them: Rect(240, 160, 40, 20) is (240,160)-(280,180).
RECT Rect(int x, int y, int width, int height)
{
    return {x, y, x + width, y + height};
}
// Rectangles compare as text, which a failure shows.
std::string Text(const RECT& r)
{
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

// The centre pixel of a control in a capture of its dialog.
uint32_t CentreOf(const Capture& capture, HWND dialog, int control)
{
    const RECT r = CaptureRect(dialog, control);
    // The divisions round down: a button at 399 to 510 by 372 to 405 is read at (454, 388). One
    // pixel is enough because the tests expect a single known colour there for each button state.
    return capture.At((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}
// A capture of the window as the root shows it, taken until the condition
// holds of it (Wine paints on its own time); the last one taken.
Capture CaptureUntil(HWND window, const std::string& name, const std::function<bool(const Capture&)>& condition)
{
    Capture capture;
    // The condition is never asked about an empty capture, so it may read pixels freely. When the
    // time runs out the last capture comes back all the same, perhaps empty or not matching, which
    // is why the callers check the awaited colour again.
    PumpUntil([&] {
        capture = CaptureScreenOf(window, name);
        return !capture.png.empty() && condition(capture);
    }, 15000);
    return capture;
}

// Both tables are set before a test body runs and stay for its whole length. The frames find a
// button's images by comparing its text with the localized ones, so the texts the tests pass,
// ampersand included, must match the entries here.
class SkinDialogsTest : public WindowFixture {
protected:
    ScopedTable product_{InstallerProductData, {{"ProductName", "Emberhold"}}};
    // There is no LocaleString entry here, so tests that do not add their own run with the locale
    // code the frames take by default, enUS.
    ScopedTable texts_{InstallerLocalization, {{"Cancel", "&Cancel"},
                                               {"OK", "&OK"},
                                               {"Install", "&Install"},
                                               {"RepairButton", "&Repair"}}};
};

// ---- The layout table ------------------------------------------------------------------

HWND MakeChild(HWND parent, const wchar_t* className, int id, DWORD style = 0)
{
    // Each child starts as 10 x 10 at the origin, so finding it anywhere else later proves that
    // the layout moved it. For a child window the menu argument carries the control id, widened
    // first to the size of a handle.
    return CreateWindowExW(0, className, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

// Covers the whole life of a table: the first Apply resolves and attaches, Reset detaches but
// keeps the resolved values, and a second Apply against a larger client finds nothing left to
// resolve.
TEST_F(SkinDialogsTest, TheLayoutTableResolvesInPlaceOnceAndAttachesByKind)
{
    // A borderless parent: its client is its window, 300 x 200.
    HWND parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(parent, nullptr);
    HWND text = MakeChild(parent, L"STATIC", 11);
    HWND button = MakeChild(parent, L"BUTTON", 12);
    HWND hidden = MakeChild(parent, L"STATIC", 13);
    MakeChild(parent, L"STATIC", 14);
    // With a client of 300 x 200 the negative values become: y -30 to 170 for 11, x -60 and y -40
    // to (240, 160) for 12, and y -10 to 190 for 14. Record 13 only hides, so it gets no wrapper,
    // and 99 has no window at all.
    SkinControlRecord table[] = {
        {11, 10, -30, 50, 20, L"Set", SkinPlace | SkinText | SkinVCentre, nullptr, 0x123456, 0},
        {12, -60, -40, 40, 20, L"", SkinPlace | SkinImageButton, nullptr, 0, 0},
        {13, 5, 5, 5, 5, L"", SkinHide, nullptr, 0, 0},
        {99, 1, 1, 1, 1, L"", SkinPlace | SkinText, nullptr, 0, 0},  // no such control
        {14, 0, -10, 80, 10, L"", SkinPlace | SkinProgress, nullptr, 0, 0},
        {0, 0, 0, 0, 0, L"", 0, nullptr, 0, 0},
    };
    SkinLayoutTable layout;
    layout.SetLayout(table, nullptr);
    // The images are all null, since only the ids matter here. The third set repeats id 12, so the
    // call gives false while the sets for 12 and 14 stay, which is the count of two below.
    ButtonImageSet sets[3] = {{12, {}, {}}, {14, {}, {}}, {12, {}, {}}};
    EXPECT_FALSE(layout.AddImageSets(sets, 3)) << "the duplicate stops the adding";
    EXPECT_EQ(layout.imageSets.size(), 2u);
    EXPECT_NE(layout.FindImages(14), nullptr);
    EXPECT_EQ(layout.FindImages(13), nullptr);
    // Must be set before Apply: that is when a colour of 0 in a record is replaced for good, and a
    // later change of the default would not reach it.
    layout.defaultColour1 = 0x0A0B0C;
    layout.Apply(parent);

    EXPECT_EQ(Text(FactsOf(parent, 11).rect), Text(Rect(10, 170, 50, 20)));
    EXPECT_EQ(Text(FactsOf(parent, 12).rect), Text(Rect(240, 160, 40, 20)));
    EXPECT_EQ(GetText(text), L"Set");
    EXPECT_FALSE(IsWindowVisible(hidden));
    // The casts check that the kind of object follows from the record's flags: text gives a
    // CQKStatic, an image button a CQKBmpButton and a bar a CQKProgressBar.
    auto* textWrapper = dynamic_cast<CQKStatic*>(layout.FindWrapper(11));
    ASSERT_NE(textWrapper, nullptr);
    EXPECT_EQ(textWrapper->hwnd, text);
    EXPECT_EQ(textWrapper->textColour, 0x123456u);
    EXPECT_EQ(textWrapper->backColour, 0xFFFFFFu) << "colour2 0 takes the default";
    // Exactly this one bit: the record asks for vertical centring but not for a single line, so no
    // other format flag may appear.
    EXPECT_EQ(textWrapper->format, UINT(DT_VCENTER));
    auto* buttonWrapper = dynamic_cast<CQKBmpButton*>(layout.FindWrapper(12));
    ASSERT_NE(buttonWrapper, nullptr);
    EXPECT_EQ(buttonWrapper->hwnd, button);
    EXPECT_TRUE(GetWindowLongW(button, GWL_STYLE) & BS_OWNERDRAW);
    auto* barWrapper = dynamic_cast<CQKProgressBar*>(layout.FindWrapper(14));
    ASSERT_NE(barWrapper, nullptr);
    // The fill leaves 12 pixels free at either end: a bar 80 wide fills from 12 to 80 - 12 = 68,
    // over its full height of 10.
    EXPECT_EQ(Text(barWrapper->FillRect()), Text((RECT{12, 0, 68, 10})));
    EXPECT_EQ(layout.FindWrapper(99), nullptr);
    // Indexes, not ids: these are the three records that were placed and given a wrapper. Record 2
    // carries the hide flag from the start, and record 3 was skipped for want of a control.
    for (int i : {0, 1, 4})
        EXPECT_TRUE(table[i].flags & SkinHide) << i << ": a wrapper made by Apply is marked";
    // A placed static takes no button images (no crash, nothing changes).
    layout.SetButtonImages(11, nullptr, nullptr, nullptr, nullptr);

    // In place: a later client size finds the coordinates resolved already.
    layout.Reset();
    // Reset must take back both marks Apply left, the pointer and the hide bit. With the bit left
    // in place, the next Apply would hide controls that the table means to show.
    for (int i : {0, 1, 4}) {
        EXPECT_EQ(table[i].wrapper, nullptr);
        EXPECT_FALSE(table[i].flags & SkinHide) << i;
    }
    EXPECT_TRUE(table[2].flags & SkinHide) << "a record's own hide flag stays";
    // The static's window is still alive here, so releasing its wrapper must also have taken the
    // skin's window procedure off it; otherwise messages would go on to a deleted object.
    EXPECT_NE(GetWindowLongPtrW(text, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(SkinWindowProc));
    // Resolved afresh against 400 x 300, the button would land at (340, 260). It stays at (240,
    // 160) because the record now holds those positive numbers and nothing in it counts from the
    // far edge any more.
    SetWindowPos(parent, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER);
    layout.SetLayout(table, nullptr);
    layout.Apply(parent);
    EXPECT_EQ(Text(FactsOf(parent, 12).rect), Text(Rect(240, 160, 40, 20)));
    // Colours are kept in the records as well: the first had its own and is unchanged, the second
    // had 0 and still holds the default that was current at the first Apply.
    EXPECT_EQ(table[0].colour1, 0x123456u);
    EXPECT_EQ(table[1].colour1, 0x0A0B0Cu);
    // The wrappers outlive their windows; releasing them then only deletes.
    DestroyWindow(parent);
    layout.Reset();
    EXPECT_EQ(table[1].wrapper, nullptr);
}

// Works whether or not another test in this process has applied the tables before, because the
// hide bit is masked out wherever Apply has put it.
TEST_F(SkinDialogsTest, TheProgressTablesCarryTheirFlags)
{
    // Less the hide bit that Apply sets on the records whose wrappers live.
    auto flagsOf = [](const SkinControlRecord* record) {
        std::vector<std::pair<int, uint32_t>> flags;
        // The walk ends at the record with id 0. A record with a wrapper has its hide bit from
        // Apply, so it is removed; one without a wrapper has the bit from the table itself, so it
        // stays.
        for (; record->id != 0; ++record)
            flags.emplace_back(record->id, record->flags & ~(record->wrapper ? SkinHide : 0u));
        return flags;
    };
    // The values add up from the flag constants: 0x90 is place and notes frame, 0x82 place and
    // bar, 0x84 place and image button, and 0x1020A0 place, text, vertical centring and single
    // line.
    std::vector<std::pair<int, uint32_t>> withNotes = {
        {IDC_NOTES_VIEW, 0x90}, {IDC_PROGRESS_BAR, 0x82}, {IDC_STATUS_TEXT, 0x1020A0}, {IDC_FIRST_BUTTON, 0x84}};
    EXPECT_EQ(flagsOf(ProgressLayoutWithNotes), withNotes);
    std::vector<std::pair<int, uint32_t>> plain = withNotes;
    // The plain table differs only in its first record, which adds the hide flag: 0x4000 + 0x90 =
    // 0x4090.
    plain[0].second = 0x4090;
    EXPECT_EQ(flagsOf(ProgressLayoutPlain), plain);
}

// ---- The progress window, placed (in a child) ------------------------------------------

// Gtest's failures go to standard output; the parent reads the child's
// standard error, and learns there which tests ran.
class ErrorPrinter : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        // A failure outside any source file has a null file name, which must not reach the %s.
        if (result.failed())
            std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                         result.message());
    }
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        // The parent searches for these exact lines. Without them a filter that matched no test
        // would look like a success, since gtest then ends with exit code 0 too.
        std::fprintf(stderr, "ran %s\n", test.name());
    }
};
// Evaluated for its effect while the process starts up, before any test runs. In the parent the
// first operand is false, so no listener is made; in the child the comma expression appends one,
// which gtest then owns and deletes.
const bool g_placementChild =
    TestSupport::IsChild(PlacementChild) &&
    (::testing::UnitTest::GetInstance()->listeners().Append(new ErrorPrinter), true);

class SkinPlacementChild : public SkinDialogsTest {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before the base fixture's part has run, and gtest then
        // leaves out the test body. So an ordinary run that includes disabled tests never resolves
        // the tables through these two.
        if (!TestSupport::IsChild(PlacementChild))
            GTEST_SKIP() << "runs in its own process (SkinDialogsTest.TheProgressWindowIsPlacedAndDrawnFromTheSkin)";
        SkinDialogsTest::SetUp();
    }
    // Both read the window anew at each call, so they give null until ProgressWindowCreate has run
    // and must not be used to find a control before that.
    HWND Window() const { return g_progressWindow.window; }
    HWND Button() const { return GetDlgItem(g_progressWindow.window, IDC_FIRST_BUTTON); }
};

TEST_F(SkinDialogsTest, TheProgressWindowIsPlacedAndDrawnFromTheSkin)
{
    // The child inherits these variables: the filter narrows it to the two placement tests, and
    // the second lets it run them despite their DISABLED_ prefix. This process has read its own
    // gtest settings already, so its run is not affected.
    SetEnvironmentVariableA("GTEST_FILTER", "SkinPlacementChild.*");
    SetEnvironmentVariableA("GTEST_ALSO_RUN_DISABLED_TESTS", "1");
    TestSupport::ChildOutcome child = TestSupport::RunChild(PlacementChild);
    // A null value removes the variable. This comes after the child has ended, and before anything
    // else in this process can start another child that would inherit the filter.
    SetEnvironmentVariableA("GTEST_FILTER", nullptr);
    SetEnvironmentVariableA("GTEST_ALSO_RUN_DISABLED_TESTS", nullptr);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exitCode, 0u) << child.errorText;
    for (const char* test : {"ran DISABLED_WithoutNotes", "ran DISABLED_WithNotes"})
        EXPECT_NE(child.errorText.find(test), std::string::npos) << test << " in:\n" << child.errorText;
}

// Shares its process with DISABLED_WithNotes. That works although tables resolve once per process,
// because each of the two uses a different table.
TEST_F(SkinPlacementChild, DISABLED_WithoutNotes)
{
    TestSkin skin;
    ASSERT_TRUE(skin.Opened());
    const RECT screen = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    // Has to be taken before the window exists: it is the picture of what lies under the window,
    // against which the cut corners are compared further down.
    const Capture before = CaptureScreen(screen, "progress-skinned-before");
    ASSERT_FALSE(before.png.empty());

    // An empty path means no notes, which selects the plain table and its background.
    ProgressWindowCreate("");
    HWND window = Window();
    ASSERT_NE(window, nullptr);
    // Disabled for a while after its activation, and drawn so; a loaded
    // machine may have taken longer than that for the capture.
    const Capture activated = CaptureScreenOf(window, "progress-skinned-activated");
    // Asked after the capture on purpose: if the button is still disabled now, it was disabled
    // when the picture was taken. If it is enabled already, the picture may show either state and
    // proves nothing.
    if (!IsWindowEnabled(Button())) {
        EXPECT_EQ(CentreOf(activated, window, IDC_FIRST_BUTTON), CancelDisabled);
    }
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Button()) != FALSE; }));
    // WS_CAPTION is two style bits, and the check wants neither of them left, since the frame
    // draws its own caption.
    EXPECT_FALSE(GetWindowLongW(window, GWL_STYLE) & WS_CAPTION);
    RECT client = {};
    GetClientRect(window, &client);
    EXPECT_EQ(Text(client), Text(Rect(0, 0, 530, 420)));
    // The class names tell the two looks apart: with the skin the bar's id belongs to a static
    // that is drawn on, while the real progress control is hidden under an id of its own. Hidden
    // rows have an empty rectangle, which is not compared.
    const struct {
        int id;
        const wchar_t* className;
        bool visible;
        RECT rect;
    } placed[] = {
        {IDC_STATUS_TEXT, L"Static", true, Rect(30, 380, 356, 19)},
        {IDC_FIRST_BUTTON, L"Button", true, Rect(399, 372, 111, 33)},
        {IDC_PROGRESS_BAR, L"Static", true, Rect(13, 340, 503, 26)},
        {IDC_NOTES_VIEW, L"Static", false, {}},
        {IDC_PROGRESS_BAR_HIDDEN, L"msctls_progress32", false, {}},
    };
    for (const auto& p : placed) {
        SCOPED_TRACE(p.id);
        ControlFacts facts = FactsOf(window, p.id);
        EXPECT_EQ(facts.className, p.className);
        EXPECT_EQ(facts.visible, p.visible);
        if (p.visible) {
            EXPECT_EQ(Text(facts.rect), Text(p.rect));
        }
    }

    // The bar's fill spans x 12 to 491 inside it: nothing at 0, to 251 at 0.5.
    const int barY = 340 + 13;
    // The first picture must show the empty image both where the fill begins (x 12) and at 250,
    // the last pixel that half a fill will cover later.
    Capture empty = CaptureUntil(window, "progress-skinned-0", [&](const Capture& c) {
        return c.At(13 + 12, barY) == BarEmpty;
    });
    EXPECT_EQ(empty.At(13 + 12, barY), BarEmpty);
    EXPECT_EQ(empty.At(13 + 250, barY), BarEmpty);
    // The fill is 491 - 12 = 479 wide, and half of that is 239.5, so it ends at 251 with the
    // fraction dropped. The end is exclusive: 250 is the last full pixel and 251 the first empty
    // one.
    ProgressWindowSetFraction(0.5f);
    ProgressWindowSetStatus(L"Copying Data\\common.zvk");
    Capture half = CaptureUntil(window, "progress-skinned", [&](const Capture& c) {
        return c.At(13 + 250, barY) == BarFull;
    });
    ASSERT_FALSE(half.png.empty());
    EXPECT_EQ(half.At(13 + 12, barY), BarFull);
    EXPECT_EQ(half.At(13 + 250, barY), BarFull);
    EXPECT_EQ(half.At(13 + 251, barY), BarEmpty);
    EXPECT_EQ(half.Count(Rect(0, 0, half.width, half.height), 0xFF00FF), 0) << "the key colour never shows";
    // The cut top corners show what was there before.
    RECT frame = {};
    // The earlier picture is of the whole screen from (0, 0) while this one starts at the window's
    // corner, so the window's position is added to compare the same spot.
    GetWindowRect(window, &frame);
    for (POINT p : {POINT{0, 0}, POINT{1, 0}, POINT{0, 2}, POINT{529, 0}, POINT{527, 1}})
        EXPECT_EQ(half.At(p.x, p.y), before.At(frame.left + p.x, frame.top + p.y)) << p.x << "," << p.y;
    // Here the X server shows the cut corners black whatever lies under them:
    // the shape itself is the window's region.
    HRGN shape = CreateRectRgn(0, 0, 0, 0);
    // GetWindowRgn copies into a region that must exist already, hence the empty one above; the
    // copy belongs to the test, which deletes it below.
    ASSERT_NE(GetWindowRgn(window, shape), 0) << "the window has a region";  // 0: ERROR
    // These lie in the two cut top corners. Along each edge the cut takes the first five pixels,
    // so 4 is outside and 5, in the next list, is inside; the bottom corners are not cut and
    // belong to the window up to their last pixel.
    for (POINT p : {POINT{0, 0}, POINT{4, 0}, POINT{0, 4}, POINT{529, 0}, POINT{525, 0}, POINT{529, 4}})
        EXPECT_FALSE(PtInRegion(shape, p.x, p.y)) << p.x << "," << p.y;
    for (POINT p : {POINT{5, 0}, POINT{0, 5}, POINT{523, 0}, POINT{0, 419}, POINT{529, 419}, POINT{265, 200}})
        EXPECT_TRUE(PtInRegion(shape, p.x, p.y)) << p.x << "," << p.y;
    DeleteObject(shape);
    EXPECT_GT(half.Count(Rect(30, 5, 250, 22), 0xFFFFFF), 0) << "the title in white";
    EXPECT_FALSE(half.IsBlank(Rect(8, 8, 16, 16))) << "the icon";
    // The close button starts 27 from the right edge and 4 from the top; 9 further in each
    // direction reaches its middle, at (512, 13).
    EXPECT_EQ(half.At(530 - 27 + 9, 4 + 9), CloseNormal);
    EXPECT_GT(half.Count(Rect(30, 380, 356, 19), 0xC8C8C8, 40), 0) << "the status line";
    EXPECT_EQ(CentreOf(half, window, IDC_FIRST_BUTTON), CancelNormal);

    // The mouse over Cancel shows "over", pressed "down"; released away
    // from it, nothing is clicked.
    RECT button = {};
    // Screen coordinates, because xdotool moves the pointer on the root window and not within the
    // dialog.
    GetWindowRect(Button(), &button);
    const std::string centre = std::to_string((button.left + button.right) / 2) + " " +
                               std::to_string((button.top + button.bottom) / 2);
    SetForegroundWindow(window);
    RunX("xdotool mousemove " + centre);
    Capture over = CaptureUntil(window, "progress-skinned-over", [&](const Capture& c) {
        return CentreOf(c, window, IDC_FIRST_BUTTON) == CancelOver;
    });
    EXPECT_EQ(CentreOf(over, window, IDC_FIRST_BUTTON), CancelOver);
    // Pressed without a release, so the button stays down for as long as the capture needs. A full
    // click would cancel the installation and leave no time to see this image.
    RunX("xdotool mousedown 1");
    Capture down = CaptureUntil(window, "progress-skinned-down", [&](const Capture& c) {
        return CentreOf(c, window, IDC_FIRST_BUTTON) == CancelDown;
    });
    EXPECT_EQ(CentreOf(down, window, IDC_FIRST_BUTTON), CancelDown);
    // The release comes 100 pixels up and left of the button's corner. A button that lets go with
    // the pointer elsewhere sends no click, so the image returns to normal and the cancel flag
    // stays clear.
    RunX("xdotool mousemove " + std::to_string(button.left - 100) + " " + std::to_string(button.top - 100) +
         " mouseup 1");
    Capture left = CaptureUntil(window, "progress-skinned-left", [&](const Capture& c) {
        return CentreOf(c, window, IDC_FIRST_BUTTON) == CancelNormal;
    });
    EXPECT_EQ(CentreOf(left, window, IDC_FIRST_BUTTON), CancelNormal);
    EXPECT_FALSE(InstallerEngine::IsCanceled());

    // The test asks for the repaint itself, so what follows checks which image is chosen for a
    // disabled button and not when it is redrawn.
    ProgressWindowEnableCancel(false);
    InvalidateRect(Button(), nullptr, FALSE);
    Capture disabled = CaptureUntil(window, "progress-skinned-disabled", [&](const Capture& c) {
        return CentreOf(c, window, IDC_FIRST_BUTTON) == CancelDisabled;
    });
    EXPECT_EQ(CentreOf(disabled, window, IDC_FIRST_BUTTON), CancelDisabled);

    // Manual reset and not signalled at first: once the click on OK sets it, it stays set for the
    // check below.
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ProgressWindowFinish(finished);
    Capture ok = CaptureUntil(window, "progress-skinned-finished", [&](const Capture& c) {
        return CentreOf(c, window, IDC_FIRST_BUTTON) == OkNormal;
    });
    EXPECT_EQ(CentreOf(ok, window, IDC_FIRST_BUTTON), OkNormal);
    EXPECT_EQ(GetText(Button()), L"&OK");
    // The button can be disabled for a while after the finish, as after the window's activation,
    // so the click has to wait for it.
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Button()) != FALSE; }));
    SendMessageW(Button(), BM_CLICK, 0, 0);
    // No waiting time is needed: SendMessage returns only when the click has been handled, so the
    // event must be set by now.
    EXPECT_EQ(WaitForSingleObject(finished, 0), WAIT_OBJECT_0);
    // The window goes before the event is closed, since it was given the handle at the finish.
    ProgressWindowDestroy();
    CloseHandle(finished);
}

TEST_F(SkinPlacementChild, DISABLED_WithNotes)
{
    TestSkin skin;
    ASSERT_TRUE(skin.Opened());
    TestSupport::ScratchFolder folder("SkinNotes");
    const std::string notes = folder / "Notes.html";
    ASSERT_TRUE(TestSupport::WriteBytes(notes, "<html><body>Notes</body></html>"));
    ProgressWindowCreate(notes);
    HWND window = Window();
    ASSERT_NE(window, nullptr);
    // The path alone does not decide the layout: if the view cannot be embedded, the window falls
    // back to the plain table and the positions below would not apply.
    ASSERT_TRUE(g_progressWindow.showNotes) << "the view embeds";
    ControlFacts view = FactsOf(window, IDC_NOTES_VIEW);
    EXPECT_TRUE(view.visible);
    // The frame ends at y 52 + 308 = 360, which is 20 below the top of the bar at 340, so the two
    // overlap.
    EXPECT_EQ(Text(view.rect), Text(Rect(20, 52, 490, 308)));
    EXPECT_EQ(Text(FactsOf(window, IDC_PROGRESS_BAR).rect), Text(Rect(13, 340, 503, 26)));
    EXPECT_EQ(Text(FactsOf(window, IDC_FIRST_BUTTON).rect), Text(Rect(399, 372, 111, 33)));
    // The point (25, 353) lies inside both the notes frame and the bar, so finding the bar's empty
    // colour there shows that the bar is drawn on top where they meet.
    Capture capture = CaptureUntil(window, "progress-skinned-notes", [&](const Capture& c) {
        return c.At(13 + 12, 353) == BarEmpty;
    });
    EXPECT_EQ(capture.At(13 + 12, 353), BarEmpty);
    ProgressWindowDestroy();
}

// ---- The message list ------------------------------------------------------------------

std::vector<InstallResult> FortyLines()
{
    std::vector<InstallResult> results;
    // Forty lines are more than the edit can show at once, which the scroll tests depend on: with
    // a text that fits there would be no range and no thumb to move.
    for (int i = 1; i <= 40; ++i)
        results.push_back(InstallResult::MakeWarning("Line " + std::to_string(i) + " of the list."));
    return results;
}

// Collected while the dialog is up and checked after it has closed. The starting values are chosen
// so that a look that never took place fails: not skinned, and the header visible.
struct ListSeen {
    bool skinned = false;
    RECT client = {};
    bool headerVisible = true;
    ControlFacts first, second;
    uint32_t firstColour = 0, secondColour = 0;
};

// What a list shows: its frame, its buttons and their colours.
ListSeen LookAtList(HWND dialog, const std::string& name)
{
    ListSeen seen;
    // The plain dialog keeps its caption style and the skinned one has none, so the style tells
    // which look is up.
    seen.skinned = !(GetWindowLongW(dialog, GWL_STYLE) & WS_CAPTION);
    GetClientRect(dialog, &seen.client);
    seen.headerVisible = IsWindowVisible(GetDlgItem(dialog, IDC_HEADER_TEXT)) != FALSE;
    seen.first = FactsOf(dialog, IDC_FIRST_BUTTON);
    seen.second = FactsOf(dialog, IDC_SECOND_BUTTON);
    // A centre of 0 is black, taken to mean that the button is not painted yet; none of the button
    // colours is black. The second button's colour comes from the same picture and means something
    // only when that button is visible.
    Capture capture = CaptureUntil(dialog, name, [&](const Capture& c) {
        return CentreOf(c, dialog, IDC_FIRST_BUTTON) != 0;
    });
    seen.firstColour = CentreOf(capture, dialog, IDC_FIRST_BUTTON);
    seen.secondColour = CentreOf(capture, dialog, IDC_SECOND_BUTTON);
    return seen;
}

// Checks the way from text to images to result: the text picks the colour, an empty or null second
// text leaves one button, and the pressed button gives the return value.
TEST_F(SkinDialogsTest, TheListsButtonsTakeTheImagesOfTheirTexts)
{
    TestSkin skin;
    ASSERT_TRUE(skin.Opened());
    const struct {
        const char* first;
        const char* second;
        uint32_t firstColour;
        uint32_t secondColour;  // 0: hidden
        bool onWorker;
    } cases[] = {
        {"&Install", "&Cancel", OkNormal, CancelNormal, false},
        {"&OK", "&Repair", OkNormal, RepairNormal, true},
        {"&Install", "", OkNormal, 0, false},
        {"&Install", nullptr, OkNormal, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + (c.second ? c.second : "(null)"));
        ListSeen seen;
        int chosen = 0;
        auto show = [&] {
            // Show does not return until the list is closed, so the second function does the
            // looking and then the pressing. The press has to come last, as it ends the dialog.
            chosen = ShowWith(
                [&] { return MessageListDialog::Show(GetProgramInstance(), "Header", FortyLines(), c.first, c.second); },
                [&](HWND dialog) {
                    seen = LookAtList(dialog, "message-list-skinned");
                    // Presses the second button whenever there is one, so that both return values
                    // occur: 2 for it and 1 for the first.
                    Press(dialog, c.secondColour ? IDC_SECOND_BUTTON : IDC_FIRST_BUTTON);
                });
        };
        if (c.onWorker) {
            // The same list shown from another thread. The worker uses this function's variables
            // by reference, so it has to finish before they are read below.
            Worker worker(show);
            EXPECT_TRUE(worker.Finish(30000));
        } else {
            show();
        }
        EXPECT_EQ(chosen, c.secondColour ? 2 : 1);
        EXPECT_TRUE(seen.skinned);
        EXPECT_EQ(Text(seen.client), Text(Rect(0, 0, 450, 300)));
        EXPECT_FALSE(seen.headerVisible);
        // The first button keeps its place whether or not there is a second, which stands 10 to
        // its left: 200 + 111 = 311 against 321. Both begin 43 above the bottom of the 300 high
        // client.
        EXPECT_EQ(Text(seen.first.rect), Text(Rect(321, 257, 111, 33)));
        EXPECT_EQ(seen.firstColour, c.firstColour);
        EXPECT_EQ(seen.second.visible, c.secondColour != 0);
        if (c.secondColour) {
            EXPECT_EQ(Text(seen.second.rect), Text(Rect(200, 257, 111, 33)));
            EXPECT_EQ(seen.secondColour, c.secondColour);
        }
    }
}

TEST_F(SkinDialogsTest, TheScrollBarFollowsTheTextAndScrollsIt)
{
    TestSkin skin;
    ASSERT_TRUE(skin.Opened());
    // The frame's objects last for the whole process, so the reference can be taken before a list
    // is shown, but the bar has a window only while one is up.
    CQKScrollBar& bar = GetSkinnedDialogs().errorDlg.scrollBar;
    ShowWith([&] { return MessageListDialog::Show(GetProgramInstance(), "Header", FortyLines(), "&OK", nullptr); },
             [&](HWND dialog) {
                 HWND edit = GetDlgItem(dialog, IDC_MESSAGE_TEXT);
                 HWND barWindow = GetDlgItem(dialog, IDC_SKIN_SCROLL);
                 EXPECT_EQ(bar.hwnd, barWindow);
                 SCROLLINFO info = {};
                 info.cbSize = sizeof info;
                 info.fMask = SIF_ALL;
                 ASSERT_TRUE(GetScrollInfo(edit, SB_VERT, &info));
                 EXPECT_GT(info.nMax, 168) << "forty lines reach below the edit";
                 // Range and position are copied from the edit, whose own scroll state is the one
                 // that counts; throughout this test the bar is compared with a fresh reading of
                 // it.
                 EXPECT_EQ(bar.Max(), info.nMax);
                 EXPECT_EQ(bar.Pos(), info.nPos) << "the bar starts where the text is";
                 const int start = info.nPos;
                 const RECT thumbBefore = bar.Thumb();
                 const Capture before = CaptureScreenOf(barWindow, "message-list-bar-before");

                 // The text scrolled: its EN_VSCROLL moves the thumb.
                 SendMessageW(edit, EM_SCROLL, start > 0 ? SB_PAGEUP : SB_PAGEDOWN, 0);
                 ASSERT_TRUE(GetScrollInfo(edit, SB_VERT, &info));
                 EXPECT_NE(info.nPos, start);
                 EXPECT_TRUE(PumpUntil([&] { return bar.Pos() == info.nPos; }, 5000)) << bar.Pos();
                 // The position alone could change without the thumb following, so the thumb's
                 // rectangle is checked too, and after it the pixels.
                 EXPECT_NE(bar.Thumb().top, thumbBefore.top);
                 Capture moved;
                 PumpUntil([&] {
                     moved = CaptureScreenOf(barWindow, "message-list-bar-moved");
                     return !moved.png.empty() && moved.rgb != before.rgb;
                 }, 10000);
                 EXPECT_NE(moved.rgb, before.rgb) << "the thumb is drawn where it went";

                 // The bar's thumb track scrolls the text live; its release
                 // settles the bar where the text went.
                 SendMessageW(dialog, WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, 0), LPARAM(barWindow));
                 EXPECT_EQ(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
                 // The highest position a scroll bar can reach is its maximum less a page, plus
                 // one: a maximum of 599 with a page of 168 would give 432. The message has 16
                 // bits for it, so it must stay below 65536.
                 const int end = info.nMax - int(info.nPage) + 1;
                 SendMessageW(dialog, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, end), LPARAM(barWindow));
                 EXPECT_GT(LONG(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0)), 20);
                 ASSERT_TRUE(GetScrollInfo(edit, SB_VERT, &info));
                 // Checked without pumping messages first: the release has to bring the bar in
                 // step before the message returns. The edit may settle somewhat off the position
                 // asked for, so its actual one is compared.
                 EXPECT_EQ(bar.Pos(), info.nPos);
                 // The bar's arrows scroll the text a line.
                 SendMessageW(dialog, WM_VSCROLL, SB_LINEUP, LPARAM(barWindow));
                 // Holds the position from before the line scroll in spite of its name: info is
                 // read again only on the next line.
                 const int afterLine = info.nPos;
                 ASSERT_TRUE(GetScrollInfo(edit, SB_VERT, &info));
                 EXPECT_LT(info.nPos, afterLine);
                 EXPECT_TRUE(PumpUntil([&] { return bar.Pos() == info.nPos; }, 5000));
                 Press(dialog, IDC_FIRST_BUTTON);
             });
}

// The same path as the messages sent by hand in the test above, but started by a real pointer, so
// the bar's own capture and tracking take part.
TEST_F(SkinDialogsTest, DraggingTheThumbScrollsTheTextLiveAndSettlesAtTheRelease)
{
    TestSkin skin;
    ASSERT_TRUE(skin.Opened());
    CQKScrollBar& bar = GetSkinnedDialogs().errorDlg.scrollBar;
    ShowWith([&] { return MessageListDialog::Show(GetProgramInstance(), "Header", FortyLines(), "&OK", nullptr); },
             [&](HWND dialog) {
                 HWND edit = GetDlgItem(dialog, IDC_MESSAGE_TEXT);
                 auto firstLine = [&] { return LONG(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0)); };
                 auto textPos = [&] {
                     SCROLLINFO info = {};
                     info.cbSize = sizeof info;
                     info.fMask = SIF_POS;
                     GetScrollInfo(edit, SB_VERT, &info);
                     return info.nPos;
                 };
                 const LONG start = firstLine();
                 // The drag below goes upwards, which can only scroll if the text does not start
                 // at its top.
                 ASSERT_GT(start, 20) << "the list opens at its end";
                 const RECT thumb = bar.Thumb();
                 // The thumb's rectangle is in the bar's client coordinates; its middle is turned
                 // into a screen position for xdotool.
                 POINT at = {(thumb.left + thumb.right) / 2, (thumb.top + thumb.bottom) / 2};
                 ClientToScreen(bar.hwnd, &at);
                 SetForegroundWindow(dialog);
                 const std::string x = std::to_string(at.x);
                 // Moves, presses and drags up by 60 pixels in one command, and leaves the button
                 // down so that the live scrolling can be seen before the release.
                 RunX("xdotool mousemove " + x + " " + std::to_string(at.y) + " mousedown 1 mousemove " + x + " " +
                      std::to_string(at.y - 60));
                 EXPECT_TRUE(PumpUntil([&] { return firstLine() < start; }, 5000)) << "live, while held";
                 const LONG held = firstLine();
                 RunX("xdotool mouseup 1");
                 // Two things have to happen: the bar gives up the mouse, and its position becomes
                 // the edit's. Only then can the first line be compared with what was seen during
                 // the drag.
                 EXPECT_TRUE(PumpUntil([&] { return GetCapture() != bar.hwnd && bar.Pos() == textPos(); }, 5000))
                     << bar.Pos() << " " << textPos();
                 EXPECT_EQ(firstLine(), held) << "settled where the drag left it";
                 Press(dialog, IDC_FIRST_BUTTON);
             });
}

// ---- The plain look when the frame's images are not all there ---------------------------

TEST_F(SkinDialogsTest, AMissingEssentialImageGivesThePlainProgressWindow)
{
    // The look is decided before the dialog is created, so images that may be needed later count
    // as well: the notes background even though no notes are given, and the normal OK image, which
    // appears only at the finish.
    const struct {
        const char* image;  // left out; null for none
        bool skinned;
    } cases[] = {
        {nullptr, true},
        {"main_backgnd.jpg", false},
        {"main_backgnd_patchnote.jpg", false},
        {"progressbar.bmp", false},
        {"progressbar_empty.bmp", false},
        {"btn_cancel_normal.jpg", false},
        {"btn_ok_normal.jpg", false},
        // Not essential: drawn as nothing.
        {"btn_cancel_over.jpg", true},
        {"btn_window_close_normal.bmp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image ? c.image : "(none)");
        TestSkin::Changes changes;
        if (c.image)
            changes[c.image] = std::nullopt;
        // A new skin for each case, gone at the end of the loop body, so an image left out in one
        // case is back in the next.
        TestSkin skin(changes);
        ASSERT_TRUE(skin.Opened());
        ProgressWindowCreate("");
        HWND window = g_progressWindow.window;
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(FactsOf(window, IDC_PROGRESS_BAR).className, c.skinned ? L"Static" : L"msctls_progress32");
        EXPECT_EQ((GetWindowLongW(window, GWL_STYLE) & WS_CAPTION) == 0, c.skinned);
        // Either look works to its end.
        HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ProgressWindowFinish(finished);
        ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(GetDlgItem(window, IDC_FIRST_BUTTON)) != FALSE; }));
        SendMessageW(GetDlgItem(window, IDC_FIRST_BUTTON), BM_CLICK, 0, 0);
        EXPECT_EQ(WaitForSingleObject(finished, 0), WAIT_OBJECT_0);
        ProgressWindowDestroy();
        CloseHandle(finished);
        // Holds for both looks by different ways: the skinned window clears the images when it is
        // detached, and a failed check drops those it had loaded up to then.
        EXPECT_EQ(GetSkinnedDialogs().progressDlg.resources.EntryCount(), 0u) << "no images kept";
    }
}

TEST_F(SkinDialogsTest, TheImagesSizesMustHoldTheFramesLayouts)
{
    // The progress window's backgrounds are 530 x 420, the list's 450 x 300,
    // the buttons 111 x 33 and the bar 503 x 26; each case changes one
    // image's size. The sizes hold or fail whether or not the tables were
    // resolved against 530 x 420 already.
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
    // Most rows sit at a limit or one pixel past it. The bar ends at 13 + 503 = 516 and Cancel at
    // 372 + 33 = 405. An empty image 517 wide ends at 530, and 518 is too much. Cancel 132 wide
    // reaches 399 + 132 = 531, but in the list only 200 + 132 = 332. OK 130 wide reaches 529 here,
    // but 321 + 130 = 451 in the list.
    const struct {
        const char* image;
        int width;
        int height;
        bool progress;  // the progress window is skinned
        bool list;      // a list with OK and Cancel is skinned
    } cases[] = {
        {"main_backgnd.jpg", 516, 405, true, true},  // just holds the bar, the status line and Cancel
        {"main_backgnd.jpg", 515, 420, false, true},
        {"main_backgnd.jpg", 1, 1, false, true},
        {"main_backgnd.jpg", screenWidth + 1, 420, false, true},
        {"main_backgnd.jpg", 530, screenHeight + 1, false, true},
        {"main_backgnd_patchnote.jpg", 530, 359, false, true},  // the notes view's frame reaches 360
        {"progressbar_empty.bmp", 517, 26, true, true},  // the bar takes its empty image's size
        {"progressbar_empty.bmp", 518, 26, false, true},
        {"progressbar_empty.bmp", 503, 25, false, true},  // smaller than the bar's place
        {"progressbar.bmp", 502, 26, false, true},
        {"progressbar.bmp", screenWidth + 1, 26, false, true},  // no essential image beyond the screen
        {"btn_cancel_normal.jpg", 120, 40, true, true},
        {"btn_cancel_normal.jpg", 110, 33, false, false},
        {"btn_cancel_normal.jpg", 132, 33, false, true},  // the list's second button has more room
        {"btn_ok_normal.jpg", 110, 33, false, false},
        {"btn_ok_normal.jpg", 130, 33, true, false},  // OK on Cancel's place; the list's first runs past
        {"btn_ok_normal.jpg", 111, 44, true, false},  // the list's buttons sit 43 above its bottom
        {"pref_backgnd.jpg", 432, 220, true, true},  // just holds the text, its bar and both buttons
        {"pref_backgnd.jpg", 431, 300, true, false},
        {"pref_backgnd.jpg", 450, 219, true, false},
        {"pref_backgnd.jpg", screenWidth + 1, 300, true, false},
    };
    // The checks are called directly here, without a window that would prepare the thread, and
    // loading the images needs COM.
    const HRESULT com = CoInitialize(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        // The data is a plain bitmap even under a name ending in .jpg; only its size matters to
        // these checks.
        TestSkin skin({{c.image, SolidBmp(c.width, c.height, 0x305080)}});
        ASSERT_TRUE(skin.Opened());
        SkinnedDialogs& frames = GetSkinnedDialogs();
        EXPECT_EQ(frames.progressDlg.HasEssentialImages(), c.progress);
        // A check that succeeds leaves its images loaded for the window to come. No window follows
        // here, so they are cleared by hand, or the next case could meet the images of this one.
        frames.progressDlg.resources.Clear();
        EXPECT_EQ(frames.errorDlg.HasEssentialImages("&OK", "&Cancel"), c.list);
        frames.errorDlg.resources.Clear();
    }
    // Only a successful CoInitialize may be balanced. That includes the answer that COM was up
    // already, but not a refusal because the thread uses another model.
    if (SUCCEEDED(com))
        CoUninitialize();
    // Through the windows: a background too small for the layout gives the
    // plain progress window.
    TestSkin skin({{"main_backgnd.jpg", SolidBmp(515, 420, 0x305080)}});
    // The width of 515 again, one short of the bar's right edge at 516, now to see that the window
    // acts on the failed check.
    ProgressWindowCreate("");
    ASSERT_NE(g_progressWindow.window, nullptr);
    EXPECT_EQ(FactsOf(g_progressWindow.window, IDC_PROGRESS_BAR).className, L"msctls_progress32");
    ProgressWindowDestroy();
}

TEST_F(SkinDialogsTest, AListIsSkinnedOnlyWhenItsImagesAreThere)
{
    // The images looked at depend on the texts: the background always, and the normal image of
    // each button shown. So the missing repair image matters beside a Repair button and not to a
    // list with OK alone.
    const struct {
        const char* image;  // left out; null for none
        const char* first;
        const char* second;
        bool skinned;
    } cases[] = {
        {nullptr, "&Install", "&Cancel", true},
        {"pref_backgnd.jpg", "&Install", "&Cancel", false},
        {"btn_ok_normal.jpg", "&Install", "&Cancel", false},
        {"btn_cancel_normal.jpg", "&Install", "&Cancel", false},
        {"btn_repair_normal.jpg", "&OK", "&Repair", false},
        // Only the buttons shown count.
        {"btn_repair_normal.jpg", "&OK", nullptr, true},
        {"btn_ok_over.jpg", "&OK", nullptr, true},
        // A text with no image set, as start-up's lists: no visible button.
        {nullptr, "Go", nullptr, false},
        {nullptr, "&OK", "Elsewhere", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image ? c.image : "(none)") + " " + c.first);
        TestSkin::Changes changes;
        if (c.image)
            changes[c.image] = std::nullopt;
        TestSkin skin(changes);
        ASSERT_TRUE(skin.Opened());
        bool skinned = false;
        ShowWith([&] {
            return MessageListDialog::Show(GetProgramInstance(), "Header", {InstallResult::MakeError("It failed.")},
                                           c.first, c.second);
        }, [&](HWND dialog) {
            // The skin's scroll bar exists only in the skinned dialog, so its presence names the
            // look; the missing caption style has to agree with it.
            skinned = GetDlgItem(dialog, IDC_SKIN_SCROLL) != nullptr;
            EXPECT_EQ((GetWindowLongW(dialog, GWL_STYLE) & WS_CAPTION) == 0, skinned);
            Press(dialog, IDC_FIRST_BUTTON);
        });
        EXPECT_EQ(skinned, c.skinned);
        EXPECT_EQ(GetSkinnedDialogs().errorDlg.resources.EntryCount(), 0u) << "no images kept";
    }
}

TEST_F(SkinDialogsTest, TheFramesTakeTheLocalizationsLocale)
{
    // The code is expected even where the list stays plain, since the locale is set before any
    // image is looked for. With deDE the images under enUS are not found, while bare names serve
    // any of the locales tried.
    const struct {
        const char* locale;  // "{LocaleString}"; null for none
        bool bareNames;      // the skin's images under bare names, else "enUS\"
        uint32_t code;
        bool skinned;
    } cases[] = {
        {nullptr, false, LocaleCode("enUS"), true},
        {"enGB", false, LocaleCode("enGB"), true},  // falls back to enUS
        {"deDE", false, LocaleCode("deDE"), false},
        {"deDE", true, LocaleCode("deDE"), true},  // the bare names
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale ? c.locale : "(none)") + (c.bareNames ? " bare" : ""));
        std::vector<std::pair<std::string, std::string>> texts = {{"OK", "&OK"}};
        if (c.locale)
            texts.push_back({"LocaleString", c.locale});
        // Takes the place of the fixture's texts for this case. OK is the only button text needed,
        // as the list has one button.
        ScopedTable localization(InstallerLocalization, texts);
        TestSkin skin({}, c.bareNames);
        ASSERT_TRUE(skin.Opened());
        bool skinned = false;
        uint32_t code = 0;
        ShowWith([&] {
            return MessageListDialog::Show(GetProgramInstance(), "Header", {InstallResult::MakeError("It failed.")},
                                           "&OK", nullptr);
        }, [&](HWND dialog) {
            skinned = GetDlgItem(dialog, IDC_SKIN_SCROLL) != nullptr;
            // Read while the list is up, in the plain look too: a failed check drops the images
            // but leaves the locale it has set.
            code = GetSkinnedDialogs().errorDlg.resources.GetLocale();
            Press(dialog, IDC_FIRST_BUTTON);
        });
        EXPECT_EQ(skinned, c.skinned);
        EXPECT_EQ(code, c.code);
        ProgressWindowCreate("");
        ASSERT_NE(g_progressWindow.window, nullptr);
        EXPECT_EQ(FactsOf(g_progressWindow.window, IDC_PROGRESS_BAR).className,
                  c.skinned ? L"Static" : L"msctls_progress32");
        // The progress frame has a resource manager of its own, so its locale is checked
        // separately from the list's.
        EXPECT_EQ(GetSkinnedDialogs().progressDlg.resources.GetLocale(), c.code);
        ProgressWindowDestroy();
    }
}

}  // namespace
}  // namespace Vardmoor

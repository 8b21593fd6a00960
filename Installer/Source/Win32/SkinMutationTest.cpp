// A damaged skin never breaks the windows: each image the skinned frames
// load, and the skin archive itself, is made absent, empty, cut, flipped,
// random, tiny, huge, larger than the screen or of another format, and the
// progress window (a fraction, finish, OK) and a message list are shown with
// it. Each case runs in a child of this program, since the layout tables
// keep the first client rectangle they meet: no crash, the windows gone
// after, the plain look exactly when an image the frame cannot do without
// fails or cannot hold its layout, every shown button inside its window,
// and, where the sizes are intact, the button visible and working.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "App/Startup.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/MainWindow.h"
#include "Win32/MessageListDialog.h"
#include "Win32/ProgressWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/SkinArchive.h"
#include "Win32/SkinResources.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;

const char* const MutationVariable = "VARDMOOR_SKIN_MUTATION";
const char* const ChildPart = "skin_mutation";

// The images without which each frame takes the plain look.
const std::set<std::string> ProgressEssentials = {"main_backgnd.jpg",  "main_backgnd_patchnote.jpg",
                                                  "progressbar.bmp",   "progressbar_empty.bmp",
                                                  "btn_cancel_normal.jpg", "btn_ok_normal.jpg"};
const std::set<std::string> ListEssentials = {"pref_backgnd.jpg", "btn_ok_normal.jpg", "btn_cancel_normal.jpg"};

std::string HugeBmpHeader()
{
    // 30000 x 30000 at 24 bits: 2.7 GB of pixels claimed, 16 bytes given.
    std::string bmp(54 + 16, '\0');
    const struct {
        size_t at;
        uint32_t value;
        int bytes;
    } fields[] = {{0, 0x4D42, 2},  {2, uint32_t(bmp.size()), 4}, {10, 54, 4}, {14, 40, 4},   {18, 30000, 4},
                  {22, 30000, 4}, {26, 1, 2}, {28, 24, 2}, {38, 2835, 4}, {42, 2835, 4}};
    for (const auto& field : fields) {
        for (int i = 0; i < field.bytes; ++i)
            bmp[field.at + i] = char(field.value >> (8 * i));
    }
    return bmp;
}

std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random() & 0xFF);
    return bytes;
}

// The damage, by name, done to a file's bytes; nullopt leaves the file out.
std::optional<std::string> Damage(const std::string& kind, const std::string& bytes)
{
    if (kind == "absent")
        return std::nullopt;
    if (kind == "empty")
        return std::string();
    if (kind == "cut")
        return bytes.substr(0, bytes.size() / 2);
    if (kind == "flipped") {
        // A header byte and a run in the body.
        std::string flipped = bytes;
        if (flipped.size() > 1)
            flipped[1] = char(flipped[1] ^ 0xFF);
        for (size_t i = flipped.size() / 3; i < flipped.size() / 3 + 64 && i < flipped.size(); ++i)
            flipped[i] = char(flipped[i] ^ 0xFF);
        return flipped;
    }
    if (kind == "body-flipped") {
        std::string flipped = bytes;
        for (size_t i = flipped.size() / 3; i < flipped.size() / 3 + 64 && i < flipped.size(); ++i)
            flipped[i] = char(flipped[i] ^ 0xFF);
        return flipped;
    }
    if (kind == "random")
        return RandomBytes(4096, 27);
    if (kind == "1x1")
        return SkinImage("one_pixel.bmp");
    if (kind == "oversized")
        return SkinImage("oversized.jpg");
    if (kind == "huge")
        return HugeBmpHeader();
    if (kind == "png")
        return SkinImage("png_data.jpg");
    if (kind == "hidden-frame")
        return JpegWithHiddenFrame(bytes, 37838, 37838);
    if (kind == "header-flipped") {
        std::string flipped = bytes;
        flipped[0] = char(flipped[0] ^ 0xFF);
        return flipped;
    }
    if (kind == "not-an-archive")
        return SkinImage("main_backgnd.jpg");
    ADD_FAILURE() << "no damage " << kind;
    return bytes;
}

const char* const ImageDamages[] = {"absent", "empty",     "cut",  "flipped", "body-flipped", "random",
                                    "1x1",    "oversized", "huge", "png"};
const char* const ArchiveDamages[] = {"absent", "cut", "header-flipped", "not-an-archive"};

// ---- The child ---------------------------------------------------------------------

std::string Look(HWND window, bool list)
{
    if (!window)
        return "none";
    const bool caption = (GetWindowLongW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
    if (list)
        return caption ? "plain" : "skinned";
    wchar_t className[64] = {};
    GetClassNameW(GetDlgItem(window, IDC_PROGRESS_BAR), className, 64);
    const std::wstring bar = className;
    if (caption && bar == L"msctls_progress32")
        return "plain";
    if (!caption && bar == L"Static")
        return "skinned";
    return "mixed";
}

// What the screen shows over the rectangle, as 0xRRGGBB; read through the
// display driver, which is far cheaper than a capture and enough here.
std::vector<uint32_t> ScreenPixels(const RECT& rect)
{
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    std::vector<uint32_t> pixels(size_t(std::max(width, 0)) * size_t(std::max(height, 0)));
    if (pixels.empty())
        return pixels;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<const uint32_t*>(bits)[i] & 0xFFFFFF;
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// Whether every shown button of the dialog lies inside its window, where
// the user can reach it.
bool ButtonsInside(HWND dialog)
{
    RECT window = {};
    GetWindowRect(dialog, &window);
    for (int id : {IDC_FIRST_BUTTON, IDC_SECOND_BUTTON}) {
        HWND button = GetDlgItem(dialog, id);
        if (!button || !IsWindowVisible(button))
            continue;
        RECT rect = {};
        GetWindowRect(button, &rect);
        if (rect.left < window.left || rect.top < window.top || rect.right > window.right ||
            rect.bottom > window.bottom)
            return false;
    }
    return true;
}

// Whether the button stands out from what is around it: enough of its
// pixels differ from the dialog just left of it. Painting reaches the
// screen on the driver's time, so it is awaited.
bool ButtonVisible(HWND button)
{
    return PumpUntil(
        [&] {
            RECT rect = {};
            GetWindowRect(button, &rect);
            const RECT around = {rect.left - 3, (rect.top + rect.bottom) / 2, rect.left - 2, (rect.top + rect.bottom) / 2 + 1};
            const std::vector<uint32_t> outside = ScreenPixels(around), inside = ScreenPixels(rect);
            if (outside.empty() || inside.size() < 40)
                return false;
            int differing = 0;
            for (uint32_t pixel : inside)
                differing += !Near(pixel, outside[0], 24);
            return differing >= 40;
        },
        3000);
}

BOOL CALLBACK CountOwnDialog(HWND window, LPARAM lParam)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    if (process == GetCurrentProcessId() && lstrcmpW(className, L"#32770") == 0)
        ++*reinterpret_cast<int*>(lParam);
    return TRUE;
}

// The dialogs of this process, shown or not.
int OwnDialogCount()
{
    int count = 0;
    EnumWindows(CountOwnDialog, reinterpret_cast<LPARAM>(&count));
    return count;
}

void Report(const std::string& key, const std::string& value)
{
    fprintf(stderr, "%s=%s\n", key.c_str(), value.c_str());
    fflush(stderr);
}

// Opens the skin the case describes as the process's skin archive, as
// start-up does; for a damaged archive the program's own archive then
// answers with no images.
std::unique_ptr<TestSkin> OpenCaseSkin(const std::string& target, const std::string& kind,
                                       TestSupport::ScratchFolder& folder, ArchiveHandle* parent,
                                       ArchiveHandle* stand)
{
    if (target != "archive")
        return std::make_unique<TestSkin>(TestSkin::Changes{{target, Damage(kind, SkinImage(target))}});
    std::unique_ptr<TestSkin> intact = std::make_unique<TestSkin>();
    std::optional<std::string> bytes = Damage(kind, intact->Bytes());
    intact.reset();
    InstallerTest::Files internal = {{"InstallCD\\Unpack\\readme.txt", "not the skin"}};
    if (bytes)
        internal.emplace_back("InstallCD\\Unpack\\SkinUpdater.zvk", *bytes);
    *parent = InstallerTest::MakeArchive(folder / "internal.zvk", internal);
    SkinArchive* skin = GetSkinArchive();
    ClearSkinArchive(skin);
    SetSkinArchiveName(skin, "SkinUpdater.zvk");
    bool opened = OpenSkinArchive(skin, *parent, "InstallCD\\Unpack\\");
    Report("archive_opened", opened ? "1" : "0");
    if (!opened) {
        // The program's own archive, which carries no images, stands in.
        *stand = InstallerTest::MakeArchive(folder / "program.zvk", {{"ProductData.xml", "<ProductData/>"}});
        skin->handle = *stand;
        skin->opened = 1;
    }
    SetSkinnedLook(true);
    return nullptr;
}

void PlayCase(const std::string& target, const std::string& kind, bool intactSizes)
{
    TestSupport::ScratchFolder folder("SkinMutation");
    ArchiveHandle parent = nullptr, stand = nullptr;
    std::unique_ptr<TestSkin> skin = OpenCaseSkin(target, kind, folder, &parent, &stand);
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}});
    ScopedTable texts(InstallerLocalization, {{"OK", "&OK"},
                                              {"Cancel", "&Cancel"},
                                              {"Install", "&Install"},
                                              {"RepairButton", "&Repair"},
                                              {"LocaleString", "enUS"}});

    ProgressWindowCreate("");
    HWND window = g_progressWindow.window;
    Report("progress", Look(window, false));
    if (window) {
        HWND button = GetDlgItem(window, IDC_FIRST_BUTTON);
        ProgressWindowSetFraction(0.5f);
        HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ProgressWindowFinish(finished);
        PumpUntil([&] { return IsWindowEnabled(button) != FALSE; });
        Report("progress_buttons_inside", ButtonsInside(window) ? "1" : "0");
        if (intactSizes)
            Report("progress_button_visible", ButtonVisible(button) ? "1" : "0");
        SendMessageW(button, BM_CLICK, 0, 0);
        Report("progress_ok", PumpUntil([&] { return WaitForSingleObject(finished, 0) == WAIT_OBJECT_0; }) ? "1" : "0");
        CloseHandle(finished);
        ProgressWindowDestroy();
        Pump(20);
        Report("progress_gone", !IsWindow(window) && OwnDialogCount() == 0 ? "1" : "0");
    }

    std::string look = "none", visible = "0", inside = "0";
    HWND shown = nullptr;
    const int chosen = ShowWith(
        [&] {
            return MessageListDialog::Show(GetProgramInstance(), "Sorry, a problem occurred:",
                                           {InstallResult::MakeError("It failed."), InstallResult::MakeWarning("Look.")},
                                           "&OK", "&Cancel");
        },
        [&](HWND dialog) {
            shown = dialog;
            look = Look(dialog, true);
            inside = ButtonsInside(dialog) ? "1" : "0";
            HWND button = GetDlgItem(dialog, IDC_FIRST_BUTTON);
            if (intactSizes)
                visible = ButtonVisible(button) ? "1" : "0";
            SendMessageW(button, BM_CLICK, 0, 0);
        });
    Report("list", look);
    Report("list_buttons_inside", inside);
    if (intactSizes)
        Report("list_button_visible", visible);
    Report("list_result", std::to_string(chosen));
    Pump(20);
    Report("list_gone", shown && !IsWindow(shown) && OwnDialogCount() == 0 ? "1" : "0");

    skin.reset();
    if (target == "archive") {
        CloseSkinArchive(GetSkinArchive());
        ClearSkinArchive(GetSkinArchive());
        SetSkinnedLook(false);
        if (stand)
            TFileCloseArchive(stand);
        if (parent)
            TFileCloseArchive(parent);
    }
    Report("done", "1");
}

// In the child only (the parent names this test in its GTEST_FILTER); in
// the ordinary run it has nothing to do.
TEST(SkinMutationChild, PlaysOneCase)
{
    if (!TestSupport::IsChild(ChildPart))
        return;
    ASSERT_TRUE(PrepareUserInterface());
    const char* value = std::getenv(MutationVariable);
    ASSERT_NE(value, nullptr);
    std::istringstream fields(value);
    std::string target, kind, sizes;
    std::getline(fields, target, '|');
    std::getline(fields, kind, '|');
    std::getline(fields, sizes, '|');
    PlayCase(target, kind, sizes == "intact");
}

// ---- The parent ----------------------------------------------------------------------

struct Facts {
    TestSupport::ChildOutcome outcome;
    std::map<std::string, std::string> values;
    std::string Get(const std::string& key) const
    {
        auto found = values.find(key);
        return found == values.end() ? "(none)" : found->second;
    }
};

std::string SetVariable(const char* name, const char* value)
{
    char old[4096] = {};
    DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
    SetEnvironmentVariableA(name, value);
    return length && length < sizeof old ? old : "";
}

Facts RunCase(const std::string& target, const std::string& kind, bool intactSizes)
{
    const std::string filter = SetVariable("GTEST_FILTER", "SkinMutationChild.PlaysOneCase");
    SetEnvironmentVariableA(MutationVariable, (target + "|" + kind + "|" + (intactSizes ? "intact" : "changed")).c_str());
    Facts facts;
    facts.outcome = TestSupport::RunChild(ChildPart);
    SetEnvironmentVariableA(MutationVariable, nullptr);
    SetEnvironmentVariableA("GTEST_FILTER", filter.empty() ? nullptr : filter.c_str());
    std::istringstream lines(facts.outcome.errorText);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t equals = line.find('=');
        if (equals != std::string::npos && line.find(' ') > equals)
            facts.values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

// The size the bytes decode to, as the frames' manager decodes them; none
// when they decode to nothing.
std::optional<SIZE> DecodedSize(const std::optional<std::string>& bytes)
{
    if (!bytes || bytes->empty())
        return std::nullopt;
    HBITMAP bitmap = DecodeSkinImage(bytes->data(), bytes->size(), false);
    if (!bitmap)
        return std::nullopt;
    BITMAP facts = {};
    GetObjectW(bitmap, sizeof facts, &facts);
    DeleteObject(bitmap);
    return SIZE{facts.bmWidth, facts.bmHeight};
}

bool DecodesToNothing(const std::optional<std::string>& bytes)
{
    return !DecodedSize(bytes);
}

// Every shown button lies inside its window; with intact sizes (the image
// as drawn, or none at all) the buttons must show too.
void CheckCase(const std::string& target, const std::string& kind, bool progressPlain, bool listPlain,
               bool intactSizes)
{
    SCOPED_TRACE(target + " " + kind);
    const Facts facts = RunCase(target, kind, intactSizes);
    ASSERT_TRUE(facts.outcome.started);
    EXPECT_EQ(facts.outcome.exitCode, 0u) << facts.outcome.errorText;
    EXPECT_EQ(facts.Get("done"), "1") << facts.outcome.errorText;
    EXPECT_EQ(facts.Get("progress"), progressPlain ? "plain" : "skinned");
    EXPECT_EQ(facts.Get("progress_buttons_inside"), "1");
    EXPECT_EQ(facts.Get("progress_ok"), "1");
    EXPECT_EQ(facts.Get("progress_gone"), "1");
    EXPECT_EQ(facts.Get("list"), listPlain ? "plain" : "skinned");
    EXPECT_EQ(facts.Get("list_buttons_inside"), "1");
    EXPECT_EQ(facts.Get("list_result"), "1");
    EXPECT_EQ(facts.Get("list_gone"), "1");
    if (intactSizes) {
        EXPECT_EQ(facts.Get("progress_button_visible"), "1");
        EXPECT_EQ(facts.Get("list_button_visible"), "1");
    }
}

// The look follows whether an essential image still decodes at its size:
// none of the other sizes the damages give (one pixel, 16 x 16, larger than
// the screen) holds its frame's layout.
void CheckImageCase(const std::string& image, const std::string& kind)
{
    const std::optional<SIZE> original = DecodedSize(SkinImage(image));
    ASSERT_TRUE(original);
    const std::optional<SIZE> damaged = DecodedSize(Damage(kind, SkinImage(image)));
    const bool sameSize = damaged && damaged->cx == original->cx && damaged->cy == original->cy;
    CheckCase(image, kind, !sameSize && ProgressEssentials.count(image), !sameSize && ListEssentials.count(image),
              !damaged || sameSize);
}

class SkinMutation : public WindowFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(SkinMutation, EveryDamageOfTheImageLeavesWorkingWindows)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    for (const char* kind : ImageDamages)
        CheckImageCase(GetParam(), kind);
}

INSTANTIATE_TEST_SUITE_P(EachImage, SkinMutation, ::testing::ValuesIn(SkinImageNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (char c : info.param)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

class SkinMutationTest : public WindowFixture {};

TEST_F(SkinMutationTest, TheDamagesThatMustFailDoFail)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    // Larger than the screen, or of another format: refused before the
    // picture loader sees it.
    for (const char* kind : {"absent", "empty", "random", "huge", "oversized", "png", "hidden-frame"}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(DecodesToNothing(Damage(kind, SkinImage("main_backgnd.jpg"))));
    }
    EXPECT_FALSE(DecodesToNothing(Damage("1x1", "")));
}

// The background with a frame of 37,838 x 37,838 hidden from the frame
// check behind a stuffed "FF 00": the decoder took it and wrote past a heap
// block at start-up. Now the windows take the plain look.
TEST_F(SkinMutationTest, ABackgroundWithAHiddenFrameGivesThePlainLook)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    CheckImageCase("main_backgnd.jpg", "hidden-frame");
}

TEST_F(SkinMutationTest, ADamagedSkinArchiveGivesThePlainLook)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    for (const char* kind : ArchiveDamages)
        CheckCase("archive", kind, true, true, true);
}

// test_Win32_heap runs these under Wine's heap checks (the children inherit
// them): a skinned window beside a damaged image, and the plain look taken
// after a frame's check has loaded and dropped its other images.
TEST_F(SkinMutationTest, ASampleUnderTheHeapChecks)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    CheckImageCase("btn_ok_over.jpg", "random");
    CheckImageCase("btn_cancel_normal.jpg", "random");
}

}  // namespace
}  // namespace Vardmoor

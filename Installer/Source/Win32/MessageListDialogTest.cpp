// The message-list dialog for real: its lines and severity bitmaps as the
// rich edit holds them, its buttons, Escape and the close box, its size
// limits and anchors, and what the X server shows of it.
#include <gtest/gtest.h>

#include <windows.h>
#include <ole2.h>
#include <richedit.h>
#include <richole.h>

#include <functional>
#include <string>
#include <vector>

#include "App/Startup.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/DialogHelpers.h"
#include "Win32/MainWindow.h"
#include "Win32/MessageListDialog.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;
using TestSupport::Narrow;

// Shows the list on this thread; while it is up, the check runs (and ends it).
int ShowList(const std::vector<InstallResult>& results, const char* second, std::function<void(HWND)> check,
             int closeResult = 0)
{
    // The first lambda's value, which is Show's own, is what ShowList hands back; the tests
    // compare it with 1 for the first button and 2 for the second.
    return ShowWith(
        [&] {
            return MessageListDialog::Show(GetProgramInstance(), "Sorry, a problem occurred:", results, "&OK", second,
                                           closeResult);
        },
        std::move(check));
}

// Googletest makes a new fixture object for each test, so the product name below is in place
// before a test body opens a dialog.
class MessageListDialogTest : public WindowTest::WindowFixture {
protected:

    ScopedTable product_{InstallerProductData, {{"ProductName", "Emberhold"}}};
};

// The pixels of a bitmap as a 16 x 16 picture.
std::vector<uint32_t> PixelsOf(HBITMAP bitmap)
{
    // At 32 bits a pixel the rows need no padding, so 16 * 16 = 256 elements hold exactly what
    // GetDIBits writes for 16 rows.
    std::vector<uint32_t> pixels(16 * 16);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 16;
    // A negative height asks for the rows from the top down, so element 0 is the top left pixel
    // and element 16 starts the second row.
    info.bmiHeader.biHeight = -16;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    HDC dc = GetDC(nullptr);
    GetDIBits(dc, bitmap, 0, 16, pixels.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    // The fourth byte of a 32-bit BI_RGB pixel carries no colour and may differ between two
    // bitmaps that look the same; clearing it lets whole pictures be compared with ==.
    for (uint32_t& p : pixels)
        p &= 0xFFFFFF;
    return pixels;
}

// What an embedded object draws, at 16 x 16.
std::vector<uint32_t> PixelsOf(IOleObject* object)
{
    // An object that offers no IViewObject gives 256 black pixels, so the caller still gets a
    // picture of the usual size and the comparison with the resource shows the failure.
    std::vector<uint32_t> pixels(16 * 16, 0);
    IViewObject* view = nullptr;
    if (FAILED(object->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&view))))
        return pixels;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made from the screen's DC: a new memory DC holds a monochrome bitmap, and one compatible
    // with that would lose the colours.
    HBITMAP target = CreateCompatibleBitmap(screen, 16, 16);
    HGDIOBJ old = SelectObject(dc, target);
    RECTL bounds = {0, 0, 16, 16};
    view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0);
    // The target has to leave the DC first: GetDIBits must not be given a bitmap that is selected
    // into a DC, and DeleteObject would fail on it as well.
    SelectObject(dc, old);
    pixels = PixelsOf(target);
    DeleteObject(target);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    // Gives back the reference that QueryInterface added; the caller still owns its own reference
    // to the object.
    view->Release();
    return pixels;
}

// What the rich edit held while the dialog was up, kept for the checks after it has closed. A
// count of -1 means that no OLE interface was had; pictures can be shorter than count, as an
// object that cannot be fetched adds none.
struct Inserted {
    LONG count = -1;
    std::vector<std::vector<uint32_t>> pictures;
    std::wstring text;
};

// Has to run inside the check, while the dialog exists. The objects are walked by index, so the
// pictures come out in the order of the lines, and the text is read separately because the
// pictures are not part of it.
Inserted ReadRichEdit(HWND dialog)
{
    Inserted inserted;
    HWND edit = GetDlgItem(dialog, IDC_MESSAGE_TEXT);
    IRichEditOle* ole = nullptr;
    SendMessageW(edit, EM_GETOLEINTERFACE, 0, reinterpret_cast<LPARAM>(&ole));
    if (!ole)
        return inserted;
    inserted.count = ole->GetObjectCount();
    for (LONG i = 0; i < inserted.count; ++i) {
        REOBJECT object = {};
        // GetObject looks at the structure's size before it fills it in, so this must be set for
        // each new REOBJECT.
        object.cbStruct = sizeof object;
        // REO_GETOBJ_POLEOBJ asks for the IOleObject alone, so that is the one interface to
        // release here; the site and the storage are not fetched.
        if (SUCCEEDED(ole->GetObject(i, &object, REO_GETOBJ_POLEOBJ)) && object.poleobj) {
            inserted.pictures.push_back(PixelsOf(object.poleobj));
            object.poleobj->Release();
        }
    }
    // EM_GETOLEINTERFACE hands out a counted reference, which the receiver has to release.
    ole->Release();
    GETTEXTEX how = {};
    wchar_t text[4096] = {};
    // In bytes, not characters: 4096 * 2 = 8192, which leaves room for 4095 characters and the
    // terminator.
    how.cb = sizeof text;
    // Without GT_USECRLF a paragraph ends in a lone \r, which is what the expected texts below are
    // written with.
    how.flags = GT_DEFAULT;
    // 1200 is the code page number of UTF-16, so the text arrives as wide characters without
    // conversion.
    how.codepage = 1200;
    SendMessageW(edit, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&how), reinterpret_cast<LPARAM>(text));
    inserted.text = text;
    return inserted;
}

// The expected picture takes the same way through GetDIBits as the drawn one, so both are 256
// top-down colours with the high byte cleared.
std::vector<uint32_t> ResourcePixels(int id)
{
    HBITMAP bitmap = LoadBitmapW(GetProgramInstance(), MAKEINTRESOURCEW(id));
    std::vector<uint32_t> pixels = PixelsOf(bitmap);
    DeleteObject(bitmap);
    return pixels;
}

TEST_F(MessageListDialogTest, EachLineLeadsWithItsSeverityBitmapInEveryDialog)
{
    const std::vector<InstallResult> results = {InstallResult::MakeError("The file Data\\a.zvk is damaged."),
                                                InstallResult::MakeError("The disk is full."),
                                                InstallResult::MakeWarning("Some files were left behind.")};
    // The second round would catch a dialog that gets its bitmaps or its rich edit right only the
    // first time in a process.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Inserted inserted;
        ShowList(results, nullptr, [&](HWND dialog) {
            // Read before the press: the rich edit and its objects go with the dialog.
            inserted = ReadRichEdit(dialog);
            Press(dialog, IDC_FIRST_BUTTON);
        });
        EXPECT_EQ(inserted.count, 3);
        // An ASSERT, because the indexes below would run past the end of a shorter vector.
        ASSERT_EQ(inserted.pictures.size(), 3u);
        EXPECT_EQ(inserted.pictures[0], ResourcePixels(IDB_SEVERITY_ERROR));
        EXPECT_EQ(inserted.pictures[1], ResourcePixels(IDB_SEVERITY_ERROR));
        EXPECT_EQ(inserted.pictures[2], ResourcePixels(IDB_SEVERITY_WARNING));
        // The space in front belongs to the line: it stands between the bitmap and the message.
        EXPECT_NE(inserted.text.find(L" The disk is full."), std::wstring::npos);
    }
}

TEST_F(MessageListDialogTest, ButtonsEscapeAndTheCloseBox)
{
    enum Action { First, Second, Escape, EscapeKey, Close };
    const struct {
        const char* second;
        // With 0 a dismissal counts as the last button shown: 1 when there is only the first, 2
        // with "&Repair". The rows with 1 get 1 in spite of the second button, while pressing that
        // button still gives 2.
        int closeResult;
        Action action;
        int expected;
    } cases[] = {
        {nullptr, 0, First, 1}, {nullptr, 0, Escape, 1},  {nullptr, 0, Close, 1}, {"", 0, EscapeKey, 1},
        {"&Repair", 0, First, 1}, {"&Repair", 0, Second, 2}, {"&Repair", 0, Escape, 2}, {"&Repair", 0, Close, 2},
        {"&Repair", 0, EscapeKey, 2},
        // The failed run's list: dismissing it never picks the repair.
        {"&Repair", 1, Escape, 1}, {"&Repair", 1, Close, 1}, {"&Repair", 1, Second, 2},
    };
    const std::vector<InstallResult> results = {InstallResult::MakeError("It failed.")};
    for (const auto& c : cases) {
        // A std::string must not be built from a null pointer, so the null label gets a text of
        // its own, which also tells it apart from the empty one.
        SCOPED_TRACE(std::string(c.second ? c.second : "(null)") + " " + std::to_string(c.closeResult) + " " +
                     std::to_string(c.action));
        bool secondVisible = false;
        int chosen = ShowList(results, c.second, [&](HWND dialog) {
            // Taken before the action, since afterwards there is no button left to ask.
            secondVisible = IsWindowVisible(GetDlgItem(dialog, IDC_SECOND_BUTTON)) != FALSE;
            switch (c.action) {
            case First: Press(dialog, IDC_FIRST_BUTTON); break;
            case Second: Press(dialog, IDC_SECOND_BUTTON); break;
            // IDCANCEL is the command the dialog manager makes of the Escape key. It is posted, so
            // it waits in the queue instead of ending the dialog inside this call.
            case Escape: PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0); break;
            case Close: PostMessageW(dialog, WM_CLOSE, 0, 0); break;
            case EscapeKey:
                // The key goes through the X server to whichever window has the focus, so the
                // dialog must be in front first. Unlike the posted IDCANCEL, this also covers the
                // way from the key to the command.
                SetForegroundWindow(dialog);
                RunX("xdotool key Escape");
                break;
            }
        }, c.closeResult);
        EXPECT_EQ(chosen, c.expected);
        // A null label and an empty one both have to leave the second button hidden.
        EXPECT_EQ(secondVisible, c.second && *c.second);
    }
}

TEST_F(MessageListDialogTest, EmptyMessagesAreNotListed)
{
    Inserted inserted;
    ShowList({InstallResult::MakeWarning(""), InstallResult::MakeMessage("Only this."), InstallResult::MakeError("")},
             nullptr, [&](HWND dialog) {
                 inserted = ReadRichEdit(dialog);
                 Press(dialog, IDC_FIRST_BUTTON);
             });
    // One object for three results: an empty message must leave out its bitmap too, not just its
    // text.
    EXPECT_EQ(inserted.count, 1);
    ASSERT_EQ(inserted.pictures.size(), 1u);
    EXPECT_EQ(inserted.pictures[0], ResourcePixels(IDB_SEVERITY_INFO));
    // The object's place holder, then the one line.
    EXPECT_EQ(inserted.text.substr(1), L" Only this.\r");
}

TEST_F(MessageListDialogTest, KeepsItsMinimumAndStretchesTheText)
{
    struct Rects {
        RECT window, edit, first, second, header;
    };
    // All five are in screen coordinates, so the checks below subtract an edge of the window
    // before they compare positions.
    auto rects = [](HWND dialog) {
        Rects r;
        GetWindowRect(dialog, &r.window);
        GetWindowRect(GetDlgItem(dialog, IDC_MESSAGE_TEXT), &r.edit);
        GetWindowRect(GetDlgItem(dialog, IDC_FIRST_BUTTON), &r.first);
        GetWindowRect(GetDlgItem(dialog, IDC_SECOND_BUTTON), &r.second);
        GetWindowRect(GetDlgItem(dialog, IDC_HEADER_TEXT), &r.header);
        return r;
    };
    // The int casts make the pairs the same type as std::make_pair(480, ...); the fields of a RECT
    // are LONG.
    auto size = [](const RECT& r) { return std::make_pair(int(r.right - r.left), int(r.bottom - r.top)); };
    // SetWindowPos sends its size messages before it returns, so the controls can be measured
    // right after it.
    auto resize = [](HWND dialog, int width, int height) {
        SetWindowPos(dialog, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
    };
    Rects before{}, grown{}, small{}, back{};
    ShowList({InstallResult::MakeError("It failed.")}, "&Repair", [&](HWND dialog) {
        before = rects(dialog);
        auto [width, height] = size(before.window);
        resize(dialog, width + 100, height + 60);
        grown = rects(dialog);
        // Far below the minimum on purpose: the dialog itself has to hold the size at its limit.
        resize(dialog, 10, 10);
        small = rects(dialog);
        // Coming back from the clamped size shows whether the layout drifts: an anchor that lost
        // pixels on the way down would leave its control off its starting place.
        resize(dialog, width, height);
        back = rects(dialog);
        Press(dialog, IDC_FIRST_BUTTON);
    });
    // The rich edit takes all the extra space; the buttons keep their size at
    // the bottom right; the header keeps its place.
    EXPECT_EQ(size(grown.edit), std::make_pair(size(before.edit).first + 100, size(before.edit).second + 60));
    EXPECT_EQ(grown.first.right - grown.window.right, before.first.right - before.window.right);
    EXPECT_EQ(grown.first.bottom - grown.window.bottom, before.first.bottom - before.window.bottom);
    // Measured from the left edge, a button that follows the right edge moves by the whole 100 the
    // window gained.
    EXPECT_EQ(grown.second.left - grown.window.left, before.second.left - before.window.left + 100);
    EXPECT_EQ(size(grown.first), size(before.first));
    EXPECT_EQ(grown.header.top - grown.window.top, before.header.top - before.window.top);
    EXPECT_EQ(size(small.window), std::make_pair(480, 150 + GetSizeLimitExtra()));
    // Back at the starting size, every control is where it started.
    for (auto [was, is] : {std::make_pair(before.edit, back.edit), std::make_pair(before.first, back.first),
                           std::make_pair(before.second, back.second), std::make_pair(before.header, back.header)})
        EXPECT_TRUE(EqualRect(&was, &is));
}

TEST_F(MessageListDialogTest, TheScreenShowsTheHeaderAndEveryMessage)
{
    Capture capture;
    ShowList({InstallResult::MakeError("Archive Data.zvk is damaged."), InstallResult::MakeWarning("Disk nearly full.")},
             nullptr, [&](HWND dialog) {
                 // The picture has to be taken before the press closes the dialog; the words are
                 // read from it later.
                 capture = CaptureWindow(dialog, "message-list");
                 Press(dialog, IDC_FIRST_BUTTON);
             });
    ASSERT_FALSE(capture.png.empty());
    EXPECT_FALSE(capture.IsBlank());
    const std::string words = ReadWordsFolded(capture.png);
    // Lower case, although the messages are not, because the words read come back folded; only a
    // part of the header is looked for.
    for (const char* expected : {"problem occurred", "archive data.zvk is damaged", "disk nearly full"})
        EXPECT_NE(words.find(expected), std::string::npos) << expected << " in: " << words;
}

TEST_F(MessageListDialogTest, ADialogThatCannotBeMadeCountsAsDismissed)
{
    // A module without the dialog's resource.
    HINSTANCE other = GetModuleHandleW(L"kernel32.dll");
    // These go to Show directly rather than through ShowList, as there will be no dialog for a
    // check to work on.
    const std::vector<InstallResult> results = {InstallResult::MakeError("It failed.")};
    // The same numbers as a dismissal by Escape: 2 when a second button was asked for and no close
    // result given, so this counts as "&Cancel"; the close result 1 in the next call wins over its
    // second button.
    EXPECT_EQ(MessageListDialog::Show(other, "Header", results, "&Install", "&Cancel"), 2);
    EXPECT_EQ(MessageListDialog::Show(other, "Header", results, "&OK", "&Repair", 1), 1);
}

TEST_F(MessageListDialogTest, OnAWorkerItLeavesComAsItFoundIt)
{
    // A failure to start with, so the S_OK expected below can only come from the worker's own
    // CoInitialize.
    HRESULT after = E_FAIL;
    int chosen = 0;
    // A thread of its own starts without COM, so what is found after the dialog is the dialog's
    // doing and not that of an earlier test.
    Worker worker([&] {
        chosen = ShowList({InstallResult::MakeError("It failed."), InstallResult::MakeWarning("Careful.")}, nullptr,
                          [](HWND dialog) { Press(dialog, IDC_FIRST_BUTTON); });
        // S_OK only when every initialisation of the dialog was undone.
        after = CoInitialize(nullptr);
        // S_FALSE, the answer when COM is still initialised, is a success as well and needs its
        // CoUninitialize just the same.
        if (SUCCEEDED(after))
            CoUninitialize();
    });
    EXPECT_TRUE(worker.Finish());
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(after, S_OK);
}

// The skinned flag with no skin archive: without its images the frame would
// hide the caption and the button.
TEST_F(MessageListDialogTest, AnOpenedSkinWithoutItsImagesGivesThePlainLook)
{
    SetSkinnedLook(true);
    Inserted inserted;
    LONG style = 0;
    bool headerVisible = false;
    ShowList({InstallResult::MakeError("It failed.")}, nullptr, [&](HWND dialog) {
        inserted = ReadRichEdit(dialog);
        style = GetWindowLongW(dialog, GWL_STYLE);
        headerVisible = IsWindowVisible(GetDlgItem(dialog, IDC_HEADER_TEXT)) != FALSE;
        Press(dialog, IDC_FIRST_BUTTON);
    });
    // Put back before the first ASSERT, which would leave the function on failure and pass the
    // skinned flag on to the next test.
    SetSkinnedLook(false);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(headerVisible);
    // In the plain look the header has its own control, so the rich edit starts with the first
    // message, right after the place holder of its bitmap.
    EXPECT_EQ(inserted.text.substr(1), L" It failed.\r") << Narrow(inserted.text.c_str());
    ASSERT_EQ(inserted.pictures.size(), 1u);
    EXPECT_EQ(inserted.pictures[0], ResourcePixels(IDB_SEVERITY_ERROR));
}

TEST_F(MessageListDialogTest, SkinnedLookLeadsTheTextWithTheHeader)
{
    TestSkin skin;
    ASSERT_TRUE(skin.Opened());
    ScopedTable texts(InstallerLocalization, {{"OK", "&OK"}});
    Inserted inserted;
    LONG style = 0;
    // Starts as the opposite of what is expected, so a check that did not run cannot pass for a
    // hidden header.
    bool headerVisible = true;
    int grey = 0, orange = 0;
    ShowList({InstallResult::MakeError("It failed."), InstallResult::MakeWarning("Careful.")}, nullptr,
             [&](HWND dialog) {
                 inserted = ReadRichEdit(dialog);
                 // Light grey lines under an orange header, on black.
                 const RECT edit = CaptureRect(dialog, IDC_MESSAGE_TEXT);
                 // Painting may lag behind the dialog's appearance, so a new capture is taken each
                 // time until both colours are found. If they do not turn up, the last counts stay
                 // and the expectations below report which one is missing.
                 PumpUntil([&] {
                     Capture capture = CaptureWindow(dialog, "message-list-skinned-text");
                     grey = capture.Count(edit, 0xCCCCCC, 24);
                     orange = capture.Count(edit, 0xFFC000, 24);
                     return grey > 0 && orange > 0;
                 });
                 style = GetWindowLongW(dialog, GWL_STYLE);
                 headerVisible = IsWindowVisible(GetDlgItem(dialog, IDC_HEADER_TEXT)) != FALSE;
                 Press(dialog, IDC_FIRST_BUTTON);
             });
    // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so this holds only when both are gone.
    EXPECT_FALSE(style & WS_CAPTION);
    EXPECT_FALSE(headerVisible);
    EXPECT_GT(grey, 0);
    EXPECT_GT(orange, 0);
    // In this look the header is the first paragraph of the rich edit, with no bitmap before it:
    // two messages still give just two pictures.
    const std::wstring header = L"Sorry, a problem occurred:\r";
    EXPECT_EQ(inserted.text.substr(0, header.size()), header) << Narrow(inserted.text.c_str());
    EXPECT_NE(inserted.text.find(L" It failed.\r"), std::wstring::npos);
    ASSERT_EQ(inserted.pictures.size(), 2u);
    EXPECT_EQ(inserted.pictures[0], ResourcePixels(IDB_SEVERITY_ERROR_SKINNED));
    EXPECT_EQ(inserted.pictures[1], ResourcePixels(IDB_SEVERITY_WARNING_SKINNED));
}

}  // namespace
}  // namespace Vardmoor

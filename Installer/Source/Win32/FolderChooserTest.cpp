// The installation-folder chooser for real: the verdicts on folder texts,
// the write test that leaves the user's folders alone, and dialog 103 with
// its tree of the shell namespace over the test discs, its space figures,
// Restore Default, OK, Cancel and the desktop-shortcut box.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "App/InstallerState.h"
#include "InstallerStrings.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"
#include "Win32/Dialogs.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;
using TestSupport::FileHook;
using TestSupport::Narrow;
using TestSupport::ScratchFolder;

// These texts serve twice, as the translations in the fixture's table and as the expected
// messages, so a test fails when the code under test looks up the wrong key.
const char* const Invalid = "That folder cannot be used.";
const char* const NotEnoughSpace = "There is not enough space there.";
const char* const Choose = "Please choose a folder.";
const char* const Exists = "That folder exists already.";
const char* const Missing = "That folder does not exist.";

// Gives the dialog fixed texts to show and puts the global option bits back after each test.
class FolderChooserTest : public WindowFixture {
protected:
    void TearDown() override
    {
        // The installer state is global and outlives the test. The shortcut test writes these bits
        // itself, so they are set again here for whichever test runs next.
        g_installerState.optionBits = InstallerState::DesktopShortcuts;
        WindowFixture::TearDown();
    }
    // The size formats are keyed by the format itself, and the translation puts a space before the
    // unit. That is why 3 << 20 bytes is expected as "3.0 MB" further down.
    ScopedTable texts_{InstallerLocalization,
                       {{"Win32_InstallationDestinationDirectory", "Installation folder"},
                        {"OK", "OK"},
                        {"Cancel", "Cancel"},
                        {"Win32_SpaceAvailable", "Space available:"},
                        {"Win32_SpaceRequired", "Space required:"},
                        {"Win32_CreateShortcutOnDesktop", "Desktop shortcut"},
                        {"Win32_RestoreDefault", "Restore default"},
                        {"Win32_PleaseChooseDirectory", Choose},
                        {"Win32_InvalidDirectory", Invalid},
                        {"Win32_NotEnoughSpace", NotEnoughSpace},
                        {"Win32_DirectoryDoesNotExist", Missing},
                        {"Win32_DirectoryExists", Exists},
                        {"%.1fMB", "%.1f MB"},
                        {"%.1fGB", "%.1f GB"}}};
};

// Runs ValidateInstallFolder without a dialog over a table of folders, then once more with folder
// creation made to fail.
TEST_F(FolderChooserTest, VerdictsOnFolderTexts)
{
    ScratchFolder folder("chooser-verdicts");
    const std::string base = folder.Path();
    TestSupport::MakeFolders(base + "Existing");
    // The table expects Choose for this folder, which would be Exists if it were there. The same
    // check after the loop shows that the verdict left nothing behind.
    ASSERT_FALSE(TestSupport::Exists("C:\\Y\\"));
    // The x's fill what the base and the closing backslash leave over: with a base of 40
    // characters, 218 x's and one backslash make 259, the longest text accepted. One more is
    // refused.
    const std::string longest = base + std::string(259 - base.size() - 1, 'x') + "\\";
    const std::string tooLong = base + std::string(260 - base.size() - 1, 'x') + "\\";
    ASSERT_EQ(longest.size(), 259u);
    ASSERT_EQ(tooLong.size(), 260u);
    // Lengths in UTF-16 units: a CJK character is one (three UTF-8 bytes), a
    // character beyond the BMP two.
    std::string cjk = base;
    // The base counts one unit per byte here, so the loop ends at 258 units and the backslash
    // added later makes 259. Counted in bytes the text is far beyond the limit, so a check on
    // bytes would wrongly refuse it.
    for (size_t i = base.size(); i < 258; ++i)
        cjk += "\xE6\x97\xA5";
    // Copied before cjk gets its backslash: 258 units, one more character and a backslash make
    // 260.
    const std::string cjkTooLong = cjk + "\xE6\x97\xA5\\";
    cjk += "\\";
    // The 3 taken off are two units for the pair and one for the backslash, 260 in all. Counted in
    // characters it would be 259 and pass, so this case catches a limit that ignores surrogate
    // pairs.
    const std::string pairTooLong = base + std::string(260 - base.size() - 3, 'x') + "\xF0\x9F\x98\x80\\";
    ASSERT_EQ(UTF8StringToWide(cjk).size(), 259u);
    ASSERT_EQ(UTF8StringToWide(cjkTooLong).size(), 260u);
    ASSERT_EQ(UTF8StringToWide(pairTooLong).size(), 260u);
    // One megabyte, little enough that the space does not decide the verdict in the other cases.
    const uint64_t small = 1 << 20;
    // With mustExist the verdicts on New and Existing swap: a missing folder turns from a plain
    // prompt into an error, and an existing one from a notice into the prompt.
    struct Case {
        std::string folder;
        uint64_t required;
        bool mustExist;
        int severity;
        const char* message;
    } cases[] = {
        {"C:\\", small, false, InstallResult::ERROR, Invalid},  // a bare drive root
        {"C:\\Y\\", small, false, InstallResult::MESSAGE, Choose},  // a one-letter folder under it
        {longest, small, false, InstallResult::MESSAGE, Choose},
        {tooLong, small, false, InstallResult::ERROR, Invalid},
        {cjk, small, false, InstallResult::MESSAGE, Choose},
        {cjkTooLong, small, false, InstallResult::ERROR, Invalid},
        {pairTooLong, small, false, InstallResult::ERROR, Invalid},
        {base + "a*b\\", small, false, InstallResult::ERROR, Invalid},
        {base + "a;b\\", small, false, InstallResult::ERROR, Invalid},
        {base + "a:b\\", small, false, InstallResult::ERROR, Invalid},
        // A slash is refused before slashes are read as backslashes.
        {"C:/Games\\", small, false, InstallResult::ERROR, Invalid},
        {base + "Game \\", small, false, InstallResult::ERROR, Invalid},
        {base + " Game\\", small, false, InstallResult::ERROR, Invalid},  // "\ "
        {base + "a\\\\b\\", small, false, InstallResult::ERROR, Invalid},
        {"Games\\Emberhold\\", small, false, InstallResult::ERROR, Invalid},  // no root
        {base + "New\\", uint64_t(1) << 62, false, InstallResult::ERROR, NotEnoughSpace},
        {base + "New\\", small, false, InstallResult::MESSAGE, Choose},
        {base + "Existing\\", small, false, InstallResult::MESSAGE, Exists},
        {base + "New\\", small, true, InstallResult::ERROR, Missing},
        {base + "Existing\\", small, true, InstallResult::MESSAGE, Choose},
    };
    for (const Case& c : cases) {
        // Some folders appear twice in the table, so the trace also names the flag that tells such
        // cases apart.
        SCOPED_TRACE(c.folder + (c.mustExist ? " (must exist)" : ""));
        InstallResult verdict = ValidateInstallFolder(c.folder, c.required, c.mustExist);
        EXPECT_EQ(verdict.severity, c.severity);
        EXPECT_EQ(verdict.message, c.message);
    }
    EXPECT_FALSE(TestSupport::Exists("C:\\Y\\"));
    // A folder where nothing can be made.
    FileHook hook([](FileLayer*, FileRequest* request, bool* result) {
        // Only the making of folders is answered here. Returning false leaves every other
        // operation to its usual course, so the verdict still sees the real disc.
        if (request->operation != FileOp::MakeDirectory)
            return false;
        // The error code is set as a failed system call would set it, for code that asks
        // GetLastError for the reason.
        SetLastError(ERROR_ACCESS_DENIED);
        *result = false;
        return true;
    });
    // The same folder and size got the Choose message in the table above, so the refusal can only
    // come from the hook.
    InstallResult verdict = ValidateInstallFolder(base + "New\\", small, false);
    EXPECT_EQ(verdict.severity, InstallResult::ERROR);
    EXPECT_EQ(verdict.message, Invalid);
}

// Whatever is in the folder: every name, sorted.
std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    // A folder that cannot be listed gives an empty list, the same as one with nothing in it.
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..")
            names.push_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    // The order of a search depends on the file system, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// InstallerTemp stands beside the place where Game would go. Finding it alone afterwards shows
// three things: the write test cleaned up, it did not take the user's folder for its own, and the
// verdict did not create Game.
TEST_F(FolderChooserTest, TheWriteTestLeavesTheUsersOwnFolderAlone)
{
    ScratchFolder folder("chooser-temp");
    TestSupport::MakeFolders(folder.Path() + "InstallerTemp");
    InstallResult verdict = ValidateInstallFolder(folder.Path() + "Game\\", 0, false);
    EXPECT_EQ(verdict.severity, InstallResult::MESSAGE);
    // The test's own folder is gone again; the user's is still there.
    EXPECT_EQ(NamesIn(folder.Path()), std::vector<std::string>{"InstallerTemp"});
}

// What the continuation received.
struct Chosen {
    // Tells a continuation that never ran from one that received null; the folder is empty in both
    // cases.
    bool called = false;
    bool null = false;
    std::string folder;
};
// The continuation is given the folder and no context, so its result has to travel through a
// global.
Chosen g_chosen;

// Copies the text, so the tests do not depend on the pointer after the call. Null, which Cancel
// gives, is recorded apart from an empty folder.
void RecordChoice(const char* folder)
{
    g_chosen.called = true;
    g_chosen.null = folder == nullptr;
    g_chosen.folder = folder ? folder : "";
}

// Opens the chooser, runs check on the live dialog and returns what the continuation received. The
// check has to end the dialog itself by pressing OK or Cancel, and anything a test wants from the
// controls must be copied out before that.
Chosen ShowChooser(const std::string& defaultFolder, const std::string& append, uint64_t required,
                   bool mayCreateShortcut, bool mustExist, std::function<void(HWND)> check)
{
    // Cleared first, because a test may open several choosers and an earlier choice would
    // otherwise pass for the new one.
    g_chosen = {};
    ShowWith(
        [&] {
            FolderChooser::Show(GetProgramInstance(), GetMainWindowHandle(), defaultFolder.c_str(), "Emberhold",
                                append.c_str(), required, mayCreateShortcut, mustExist, RecordChoice);
            return 0;
        },
        std::move(check), 30000);
    return g_chosen;
}

std::string EditText(HWND dialog)
{
    return Narrow(GetText(GetDlgItem(dialog, IDC_FOLDER_EDIT)).c_str());
}

// Changing the text makes the edit control notify the dialog before this call returns, so the
// tests read the OK button and the space figure straight afterwards.
void SetEdit(HWND dialog, const std::string& text)
{
    SetDlgItemTextW(dialog, IDC_FOLDER_EDIT, TestSupport::Wide(text).c_str());
}

// ---- The tree --------------------------------------------------------------

HTREEITEM Next(HWND tree, HTREEITEM item, UINT how)
{
    // The item is the starting point for child and sibling steps and null for the root and the
    // selection. A null result means there is no such item, which is what ends the loop in
    // Children.
    return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

std::wstring ItemText(HWND tree, HTREEITEM item)
{
    // Starts empty, so an item that cannot be read gives an empty text. The control gets the size
    // in characters, not bytes.
    wchar_t text[260] = L"";
    TVITEMW data = {};
    data.mask = TVIF_TEXT;
    data.hItem = item;
    data.pszText = text;
    data.cchTextMax = 260;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&data));
    return text;
}

// Takes the first child and then follows its siblings, in the order shown. Only items already in
// the control are found, so the tree test expands a folder before it asks for its children.
std::vector<HTREEITEM> Children(HWND tree, HTREEITEM item)
{
    std::vector<HTREEITEM> children;
    for (HTREEITEM child = Next(tree, item, TVGN_CHILD); child; child = Next(tree, child, TVGN_NEXT))
        children.push_back(child);
    return children;
}

// Matches a part of the text, because a drive is shown with more than its letter: "(M:)" finds it
// whatever label stands before. The first match wins, and null means none.
HTREEITEM ChildNamed(HWND tree, HTREEITEM item, const std::wstring& part)
{
    for (HTREEITEM child : Children(tree, item)) {
        if (ItemText(tree, child).find(part) != std::wstring::npos)
            return child;
    }
    return nullptr;
}

// The returned state may carry other bits besides the one asked for, so it is masked again.
bool IsExpanded(HWND tree, HTREEITEM item)
{
    return SendMessageW(tree, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), TVIS_EXPANDED) & TVIS_EXPANDED;
}

void Expand(HWND tree, HTREEITEM item)
{
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
}

// Moves the selection as a click would. The dialog is notified within the call, so the edit can be
// read right after it.
void Select(HWND tree, HTREEITEM item)
{
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
}

// Walks the tree from My Computer down to a fixture on M:, watching the edit follow the selection,
// and then cancels.
TEST_F(FolderChooserTest, TheTreeOfTheComputersFolders)
{
    if (!Win32Test::HaveTestDiscs())
        GTEST_SKIP() << "no test discs (tools/test maps them)";
    const std::string tree = "M:\\Tree\\";
    // Made out of order, so that a, b, c in the tree shows sorting and not the order of creation.
    for (const char* name : {"b", "a", "c", ".secret"})
        TestSupport::MakeFolders(tree + name);
    ASSERT_TRUE(TestSupport::WriteBytes(tree + "z.txt", "a file, not a folder"));
    // This fixture lies on the disc outside the scratch folder. The destructor removes it even
    // when a later assertion leaves the test early.
    struct Removed {
        ~Removed() { TestSupport::RunLinux("rm -rf " + TestSupport::Quoted("M:\\Tree")); }
    } removed;
    ScratchFolder folder("chooser-tree");
    std::wstring root, mText, afterComputer, afterDrive, restored;
    // Starts as something other than null, so a check that never ran cannot pass for an empty
    // selection.
    HTREEITEM selectedAfterRestore = reinterpret_cast<HTREEITEM>(1);
    bool rootExpanded = false;
    std::vector<std::wstring> listed;
    Chosen chosen = ShowChooser(folder.Path(), "Emberhold", 0, true, false, [&](HWND dialog) {
        HWND view = GetDlgItem(dialog, IDC_FOLDER_TREE);
        HTREEITEM computer = Next(view, nullptr, TVGN_ROOT);
        root = ItemText(view, computer);
        rootExpanded = IsExpanded(view, computer);
        // The top lists My Computer alone.
        EXPECT_EQ(Next(view, computer, TVGN_NEXT), nullptr);
        HTREEITEM m = ChildNamed(view, computer, L"(M:)");
        ASSERT_NE(m, nullptr);
        mText = ItemText(view, m);
        // My Computer is no folder on a disc, so the edit is expected to keep the default.
        Select(view, computer);
        afterComputer = GetText(GetDlgItem(dialog, IDC_FOLDER_EDIT));
        // A real folder replaces the default, with the game's name appended: "M:\" becomes
        // "M:\Emberhold".
        Select(view, m);
        afterDrive = GetText(GetDlgItem(dialog, IDC_FOLDER_EDIT));
        // Restore Default also takes the tree's selection away.
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_RESTORE_DEFAULT, BN_CLICKED), 0);
        restored = GetText(GetDlgItem(dialog, IDC_FOLDER_EDIT));
        selectedAfterRestore = Next(view, nullptr, TVGN_CARET);
        Expand(view, m);
        HTREEITEM fixture = ChildNamed(view, m, L"Tree");
        ASSERT_NE(fixture, nullptr);
        Expand(view, fixture);
        for (HTREEITEM child : Children(view, fixture))
            listed.push_back(ItemText(view, child));
        Press(dialog, IDC_SECOND_BUTTON);
    });
    EXPECT_EQ(Narrow(root.c_str()), "My Computer");
    EXPECT_TRUE(rootExpanded);
    EXPECT_EQ(afterComputer, TestSupport::Wide(folder.Path() + "Emberhold"));
    EXPECT_EQ(afterDrive, L"M:\\Emberhold");
    EXPECT_EQ(restored, TestSupport::Wide(folder.Path() + "Emberhold"));
    EXPECT_EQ(selectedAfterRestore, nullptr);
    // Sorted by the shell, without the hidden folder or the file.
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"a", L"b", L"c"}));
    EXPECT_TRUE(chosen.called);
    EXPECT_TRUE(chosen.null);
}

// Collects the texts, control states and a picture while the dialog is open, and compares them
// once it is closed.
TEST_F(FolderChooserTest, TextsAndControlsAtTheStart)
{
    ScratchFolder folder("chooser-start");
    Capture capture;
    RECT treeRect = {}, header = {};
    std::wstring title;
    std::vector<ControlFacts> controls;
    ShowChooser(folder.Path(), "Emberhold", 3 << 20, true, false, [&](HWND dialog) {
        title = GetText(dialog);
        controls = ListControls(dialog);
        capture = CaptureWindow(dialog, "folder-chooser");
        // The rectangles have to be taken while the window still exists; they are used on the
        // picture after it is gone.
        treeRect = CaptureRect(dialog, IDC_FOLDER_TREE);
        header = CaptureRect(dialog, IDC_FOLDER_HEADER);
        Press(dialog, IDC_SECOND_BUTTON);
    });
    EXPECT_EQ(title, L"Installation folder");
    // The available space has no row here, as its value depends on the disc; the free space test
    // below compares it.
    struct Expected {
        int id;
        const wchar_t* className;
        std::wstring text;  // empty: not compared
        bool visible;
        bool enabled;
    } expected[] = {
        {IDC_FOLDER_HEADER, L"Static", TestSupport::Wide(Choose), true, true},
        {IDC_FOLDER_EDIT, L"Edit", TestSupport::Wide(folder.Path() + "Emberhold"), true, true},
        {IDC_SPACE_AVAILABLE_LABEL, L"Static", L"Space available:", true, true},
        {IDC_SPACE_REQUIRED_LABEL, L"Static", L"Space required:", true, true},
        {IDC_SPACE_REQUIRED, L"Static", L"3.0 MB", true, true},
        {IDC_FOLDER_TREE, L"SysTreeView32", L"", true, true},
        {IDC_DESKTOP_SHORTCUT, L"Button", L"Desktop shortcut", true, true},
        {IDC_RESTORE_DEFAULT, L"Button", L"Restore default", true, true},
        {IDC_FIRST_BUTTON, L"Button", L"OK", true, true},
        {IDC_SECOND_BUTTON, L"Button", L"Cancel", true, true},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        auto found = std::find_if(controls.begin(), controls.end(), [&](const ControlFacts& c) { return c.id == e.id; });
        // Stops the test here, because the lines below read through the iterator.
        ASSERT_NE(found, controls.end());
        EXPECT_EQ(found->className, e.className);
        if (!e.text.empty()) {
            EXPECT_EQ(found->text, e.text);
        }
        EXPECT_EQ(found->visible, e.visible);
        EXPECT_EQ(found->enabled, e.enabled);
        // A control can be marked visible and still have no width, which the visible flag would
        // not show.
        EXPECT_GT(found->rect.right - found->rect.left, 0);
    }
    auto box = std::find_if(controls.begin(), controls.end(), [](const ControlFacts& c) { return c.id == IDC_DESKTOP_SHORTCUT; });
    ASSERT_NE(box, controls.end());
    EXPECT_TRUE(box->checked);
    ASSERT_FALSE(capture.png.empty());
    EXPECT_FALSE(capture.IsBlank(treeRect)) << "the tree shows nothing in " << capture.png;
    EXPECT_FALSE(capture.IsBlank(header)) << "no header in " << capture.png;
    // Reads the words back out of the picture, which shows that they were really drawn and not
    // merely set on the controls. The expected words are in lower case to match the folded result.
    const std::string words = ReadWordsFolded(capture.png);
    for (const char* expected : {"please choose a folder", "desktop shortcut", "restore default"})
        EXPECT_NE(words.find(expected), std::string::npos) << expected << " in: " << words;
}

// The number of a "12.3 GB" text, and its unit.
bool ReadSize(const std::string& text, double* number, std::string* unit)
{
    // Seven characters and the terminator, matching the %7s below.
    char units[8] = "";
    // The unit is stored only when both parts were read: "3.0 MB" gives 3.0 and "MB", while "--"
    // gives false.
    return std::sscanf(text.c_str(), "%lf %7s", number, units) == 2 && (*unit = units, true);
}

// Compares the figure shown with the one df reports, then asks for twice the free space and types
// an invalid folder.
TEST_F(FolderChooserTest, TheVolumesFreeSpaceAndTooLittleOfIt)
{
    if (!Win32Test::HaveTestDiscs())
        GTEST_SKIP() << "no test discs (tools/test maps them)";
    // S: lies under /dev/shm, with free space of its own.
    const std::string available = RunX("df --output=avail -B1 " + TestSupport::Quoted("S:\\") + " | tail -1");
    // Text that is no number becomes 0, which the next line refuses, with the output of df in the
    // message.
    const uint64_t free = std::strtoull(available.c_str(), nullptr, 10);
    ASSERT_GT(free, 0u) << available;
    std::string shown, shortHeader, shortSpace, invalidSpace;
    // Starts true, the opposite of what is expected, so the test fails if the check never reads
    // the button.
    bool okWhenShort = true;
    ShowChooser("S:\\", "Emberhold", 1 << 20, true, false, [&](HWND dialog) {
        shown = Narrow(GetText(GetDlgItem(dialog, IDC_SPACE_AVAILABLE)).c_str());
        Press(dialog, IDC_SECOND_BUTTON);
    });
    // Twice the free space cannot fit, so the header must complain and OK must be off, while the
    // available figure stays as it was in the first run.
    ShowChooser("S:\\", "Emberhold", free * 2, true, false, [&](HWND dialog) {
        shortHeader = Narrow(GetText(GetDlgItem(dialog, IDC_FOLDER_HEADER)).c_str());
        shortSpace = Narrow(GetText(GetDlgItem(dialog, IDC_SPACE_AVAILABLE)).c_str());
        okWhenShort = IsWindowEnabled(GetDlgItem(dialog, IDC_FIRST_BUTTON)) != FALSE;
        SetEdit(dialog, "S:\\a*b");
        invalidSpace = Narrow(GetText(GetDlgItem(dialog, IDC_SPACE_AVAILABLE)).c_str());
        Press(dialog, IDC_SECOND_BUTTON);
    });
    double number = 0, expected = 0;
    std::string unit, expectedUnit;
    ASSERT_TRUE(ReadSize(shown, &number, &unit)) << shown;
    ASSERT_TRUE(ReadSize(FormatByteSize(free, false), &expected, &expectedUnit));
    EXPECT_EQ(unit, expectedUnit);
    // Both figures are rounded to one decimal and taken at different moments, so one step of
    // difference is allowed: 12.3 against 12.4 passes, 12.3 against 12.5 does not.
    EXPECT_NEAR(number, expected, 0.11) << shown << " against df's " << free;
    EXPECT_EQ(shortHeader, NotEnoughSpace);
    EXPECT_FALSE(okWhenShort);
    EXPECT_EQ(shortSpace, shown);
    EXPECT_EQ(invalidSpace, "--");
}

// Undoes an edit with Restore Default, confirms a typed folder with OK, and cancels from an
// invalid one.
TEST_F(FolderChooserTest, RestoreDefaultOkAndCancel)
{
    ScratchFolder folder("chooser-choice");
    const std::string other = folder.Path() + "Elsewhere";
    std::string restored;
    bool okEnabled = false;
    Chosen chosen = ShowChooser(folder.Path(), "Emberhold", 0, true, false, [&](HWND dialog) {
        SetEdit(dialog, other);
        Press(dialog, IDC_RESTORE_DEFAULT);
        Pump(20);
        restored = EditText(dialog);
        SetEdit(dialog, other);
        okEnabled = IsWindowEnabled(GetDlgItem(dialog, IDC_FIRST_BUTTON)) != FALSE;
        Press(dialog, IDC_FIRST_BUTTON);
    });
    EXPECT_EQ(restored, folder.Path() + "Emberhold");
    EXPECT_TRUE(okEnabled);
    EXPECT_TRUE(chosen.called);
    EXPECT_FALSE(chosen.null);
    // The folder was typed without a closing backslash, and the continuation receives it with one.
    EXPECT_EQ(chosen.folder, other + "\\");
    // An invalid text after a valid one: OK is off, and Cancel gives nothing.
    bool okOnInvalid = true;
    chosen = ShowChooser(folder.Path(), "Emberhold", 0, true, false, [&](HWND dialog) {
        // A bare drive root, which the verdict table above lists as an error.
        SetEdit(dialog, "C:\\");
        okOnInvalid = IsWindowEnabled(GetDlgItem(dialog, IDC_FIRST_BUTTON)) != FALSE;
        Press(dialog, IDC_SECOND_BUTTON);
    });
    EXPECT_FALSE(okOnInvalid);
    // Cancel still calls the continuation, with null, so a caller hears of every outcome tested
    // here.
    EXPECT_TRUE(chosen.called);
    EXPECT_TRUE(chosen.null);
}

// Opens the chooser with the box shown, shown and unticked, or hidden, and looks at the global
// option after OK.
TEST_F(FolderChooserTest, TheDesktopShortcutBoxSetsTheRunsOption)
{
    ScratchFolder folder("chooser-shortcut");
    struct Case {
        bool mayCreate;
        bool untick;
        bool bit;
    } cases[] = {
        {true, false, true},
        {true, true, false},
        // Hidden, the box stays ticked.
        {false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mayCreate) + std::to_string(c.untick));
        // Starts as the opposite of what is expected, so the case passes only if the dialog really
        // writes the option.
        g_installerState.optionBits = c.bit ? 0 : InstallerState::DesktopShortcuts;
        bool visible = false;
        ShowChooser(folder.Path(), "Emberhold", 0, c.mayCreate, false, [&](HWND dialog) {
            visible = IsWindowVisible(GetDlgItem(dialog, IDC_DESKTOP_SHORTCUT)) != FALSE;
            // Changes the box without a click notification, so OK has to read the state of the box
            // itself.
            if (c.untick)
                CheckDlgButton(dialog, IDC_DESKTOP_SHORTCUT, BST_UNCHECKED);
            Press(dialog, IDC_FIRST_BUTTON);
        });
        EXPECT_EQ(visible, c.mayCreate);
        EXPECT_EQ((g_installerState.optionBits & InstallerState::DesktopShortcuts) != 0, c.bit);
    }
}

// Sends real key strokes to the edit, so that verdicts are made on half-typed names too, and
// checks that none of them leaves a folder behind.
TEST_F(FolderChooserTest, TypingChecksEveryKeystrokeAndLeavesTheUsersFolder)
{
    ScratchFolder folder("chooser-typing");
    TestSupport::MakeFolders(folder.Path() + "InstallerTemp");
    std::string typed;
    Chosen chosen = ShowChooser(folder.Path(), "Game", 0, true, false, [&](HWND dialog) {
        HWND edit = GetDlgItem(dialog, IDC_FOLDER_EDIT);
        SetForegroundWindow(dialog);
        // Moving the focus this way selects the whole text, as the Tab key does. The next line
        // clears the selection, or the first key would replace the path instead of adding to it.
        SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(edit), TRUE);
        SendMessageW(edit, EM_SETSEL, -1, -1);
        RunX("xdotool type --delay 30 Xy");
        // The keys arrive through the X server some time after the command, so the test waits for
        // them. The length is checked first because substr would otherwise start before the text.
        PumpUntil([&] { return EditText(dialog).size() >= 2 && EditText(dialog).substr(EditText(dialog).size() - 2) == "Xy"; });
        typed = EditText(dialog);
        Press(dialog, IDC_FIRST_BUTTON);
    });
    EXPECT_EQ(typed, folder.Path() + "GameXy");
    EXPECT_EQ(chosen.folder, folder.Path() + "GameXy\\");
    // Neither the write tests nor OK may have left a folder, not even GameXy itself.
    EXPECT_EQ(NamesIn(folder.Path()), std::vector<std::string>{"InstallerTemp"});
}

}  // namespace
}  // namespace Vardmoor

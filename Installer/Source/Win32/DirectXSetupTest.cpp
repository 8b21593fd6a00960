// The DirectX check and setup over the stand-in setup library
// (Installer/Tools/DSetupStandIn/), planted beside the starting program or
// on the test discs: what each answer of the library leads to, dialog 102,
// and where the library is taken from.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "App/CommandLine.h"
#include "InstallerStrings.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"
#include "Win32/Dialogs.h"
#include "Win32/DiscSearch.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;
using TestSupport::FileHook;

// The required DirectX of these tests: what the stand-in reports by default.
constexpr uint32_t Version = 0x40009;
// Tests that need an older DirectX installed ask for Revision + 1: 0x905 against the reported
// 0x904 brings up the question.
constexpr uint32_t Revision = 0x904;

// Where the stand-in's three builds lie: full\, noversion\ and nosetup\.
std::string StandInFolder()
{
    // Without the variable the result is empty, which SetUp takes as the sign to skip. The
    // trailing backslash lets Plant append the build's name directly.
    const char* folder = std::getenv("VARDMOOR_DSETUP");
    return folder ? EnsureTrailingChar(folder, '\\') : "";
}

// A "DirectX" folder under the root: DirectX.cab (empty), the build of the
// stand-in named (none for null) and its answers.
void Plant(const std::string& root, const char* build, const std::string& answers)
{
    // The ASSERT macros need a function that returns void, and a failure leaves only this
    // function; the test that called it carries on.
    const std::string folder = root + "DirectX\\";
    TestSupport::MakeFolders(folder);
    ASSERT_TRUE(TestSupport::WriteBytes(folder + "DirectX.cab", ""));
    ASSERT_TRUE(TestSupport::WriteBytes(folder + "dsetup-answers.txt", answers));
    if (build) {
        ASSERT_TRUE(
            CopyFileA((StandInFolder() + build + "\\dsetup.dll").c_str(), (folder + "dsetup.dll").c_str(), FALSE));
    }
}

// What Plant made, gone again; false when something stays (a library still loaded).
bool Unplant(const std::string& root)
{
    const std::string folder = root + "DirectX\\";
    // Not every file is there each time, so the single deletions are not checked. What counts is
    // whether the folder can go, and RemoveDirectoryA refuses while a file is left in it, such as
    // a library that is still loaded.
    for (const char* name : {"DirectX.cab", "dsetup-answers.txt", "dsetup.dll", "dsetup-calls.txt"})
        DeleteFileA((folder + name).c_str());
    // A folder that was never there counts as removed, so a second call after a test's own Unplant
    // does no harm.
    return RemoveDirectoryA(folder.c_str()) || !TestSupport::Exists(folder);
}

std::string Calls(const std::string& root)
{
    return TestSupport::ReadBytes(root + "DirectX\\dsetup-calls.txt");
}

class DirectXSetupTest : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        // Skipping returns from SetUp at once and keeps the test body from running, but TearDown
        // still follows, so it must cope with a path option that was never set.
        if (StandInFolder().empty())
            GTEST_SKIP() << "VARDMOOR_DSETUP is not set (CTest sets it)";
        // The starting program's folder, where the DirectX folder is looked for first.
        SetCommandLineOption("path", program_.Path());
    }
    void TearDown() override
    {
        // The option outlives the fixture, so it is cleared before other tests look for a DirectX
        // folder.
        SetCommandLineOption("path", "");
        Unplant(program_.Path());
        WindowFixture::TearDown();
    }
    struct Outcome {
        InstallResult result;
        // Has to start as false: InstallDirectXIfNeeded sets the flag when a restart is needed and
        // otherwise leaves it alone.
        bool restart = false;
        bool shown = false;
    };
    // The check and setup for the required version; a dialog that shows is
    // answered with the control (0: it was not expected, and goes on without).
    Outcome Run(uint32_t version, uint32_t revision, int control, HINSTANCE instance = GetProgramInstance())
    {
        Outcome outcome;
        // The first function makes the call that blocks while dialog 102 is open, the second
        // answers the dialog. When no dialog comes up the second does not run, and shown stays
        // false.
        ShowWith(
            [&] {
                InstallDirectXIfNeeded(&outcome.result, instance, GetMainWindowHandle(), version, revision,
                                       "DirectX 9.0c", &outcome.restart);
                // The outcome travels through the captured variable, so this value is not used.
                return 0;
            },
            [&](HWND dialog) {
                outcome.shown = true;
                // Even an unexpected dialog must be answered, or its modal loop would hold the
                // test for good. The test then fails on shown instead of hanging.
                Press(dialog, control ? control : IDC_SECOND_BUTTON);
            });
        return outcome;
    }
    std::string Owner() const
    {
        char text[32];
        std::snprintf(text, sizeof text, "owner=0x%08lx",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(GetMainWindowHandle())));
        return text;
    }
    TestSupport::ScratchFolder program_{"directx-program"};
    // The placeholders in the keys belong to the names and must match the code's keys letter for
    // letter. The last entry formats the sizes inside the disk space message, giving "75.0 MB".
    ScopedTable texts_{InstallerLocalization,
                       {{"Win32_DirectX%sRequiredFor%s", "%s is required for %s."},
                        {"Win32_YesInstallDirectX", "Yes, install DirectX"},
                        {"Win32_NoButContinueInstall", "No, but continue"},
                        {"Win32_CancelInstall", "Cancel the installation"},
                        {"ErrorInstallingDirectX", "DirectX could not be installed."},
                        {"InstallCanceled", "The installation was cancelled."},
                        {"CertainDiskHas%sButNeeds%sToInstall%s", "%s free, %s needed for %s."},
                        {"%.1fMB", "%.1f MB"}}};
    ScopedTable product_{InstallerProductData, {{"ProductName", "Emberhold"}}};
};

TEST_F(DirectXSetupTest, EachAnswerOfTheSetupLibrary)
{
    const std::string failed = "DirectX could not be installed.";
    const std::string cancelled = "The installation was cancelled.";
    struct Case {
        const char* name;
        const char* build;  // null: no library in the folder
        const char* answers;
        // The version asked for, against the one the library reports. Version - 1 with Revision +
        // 1 is met by 0x40009 against 0x40008, so the revisions are not compared. The case with
        // 0xFFFFFFFF shows that a reported version above the 0x7FFFFFFF of a silent library is
        // used as it is.
        uint32_t version, revision;
        int control;  // the button pressed in dialog 102; 0: no dialog
        int severity;
        std::string message;
        bool restart;
        // Tells apart two cases with the same error: a setup that ran and returned -3, and a
        // library without the setup call, where nothing was run.
        bool setupRan;
    } cases[] = {
        {"equal", "full", "", Version, Revision, 0, InstallResult::SUCCESS, "", false, false},
        {"newer installed", "full", "version 0x4000A\nrevision 0\n", Version, Revision, 0, InstallResult::SUCCESS, "",
         false, false},
        // Revisions count only between equal versions.
        {"lower version, higher revision", "full", "", Version - 1, Revision + 1, 0, InstallResult::SUCCESS, "",
         false, false},
        {"go on without", "full", "", Version, Revision + 1, IDC_SECOND_BUTTON, InstallResult::SUCCESS, "", false,
         false},
        {"cancel", "full", "", Version, Revision + 1, IDC_THIRD_BUTTON, InstallResult::CANCEL, cancelled, false,
         false},
        {"installed", "full", "", Version, Revision + 1, IDC_FIRST_BUTTON, InstallResult::SUCCESS, "", false, true},
        {"licence declined", "full", "licence 7\n", Version, Revision + 1, IDC_FIRST_BUTTON, InstallResult::CANCEL,
         cancelled, false, false},
        {"restart", "full", "setup 1\n", Version, Revision + 1, IDC_FIRST_BUTTON, InstallResult::SUCCESS, "", true,
         true},
        {"setup failed", "full", "setup -3\n", Version, Revision + 1, IDC_FIRST_BUTTON, InstallResult::ERROR, failed,
         false, true},
        // A library that cannot tell counts as the highest version.
        {"no version call", "noversion", "", Version, Revision + 1, 0, InstallResult::SUCCESS, "", false, false},
        {"version call fails", "full", "version-result 0\n", Version, Revision + 1, 0, InstallResult::SUCCESS, "",
         false, false},
        {"no library", nullptr, "", Version, Revision + 1, 0, InstallResult::SUCCESS, "", false, false},
        {"highest version", "full", "version 0xFFFFFFFF\n", 0xFFFFFFFE, 0xFFFFFFFF, 0, InstallResult::SUCCESS, "",
         false, false},
        {"no setup call", "nosetup", "", Version, Revision + 1, IDC_FIRST_BUTTON, InstallResult::ERROR, failed, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Planted afresh for each case, because the folder is emptied at the end of the loop; a
        // library left behind would spoil the "no library" case. That case still has its folder,
        // so it ends in SUCCESS and not in the error for a missing folder.
        Plant(program_.Path(), c.build, c.answers);
        Outcome outcome = Run(c.version, c.revision, c.control);
        EXPECT_EQ(outcome.shown, c.control != 0);
        EXPECT_EQ(outcome.result.severity, c.severity);
        EXPECT_EQ(outcome.result.message, c.message);
        EXPECT_EQ(outcome.restart, c.restart);
        // Read now, since Unplant at the end of the loop deletes the record.
        const std::string calls = Calls(program_.Path());
        const std::string folder = program_.Path() + "DirectX\\";
        // True also when the call itself reports failure: the record shows that it was made, not
        // what it returned.
        const bool versionCalled = c.build && std::string(c.build) != "noversion";
        // The licence comes before the setup call is looked up, so it is shown even by the build
        // without that call, and of course when the user then declines it.
        const bool licenceShown = c.build && c.control == IDC_FIRST_BUTTON;
        EXPECT_EQ(calls.find("DirectXSetupGetVersion") != std::string::npos, versionCalled) << calls;
        EXPECT_EQ(calls.find("DirectXSetupShowEULA") != std::string::npos, licenceShown) << calls;
        if (c.setupRan) {
            // The root is the folder with its trailing backslash, and the flags are the SetupFlags
            // of DirectXSetup.cpp.
            const std::string setup = "DirectXSetupW " + Owner() + " root=" + folder + " flags=0x10018";
            EXPECT_NE(calls.find(setup), std::string::npos) << calls;
            EXPECT_NE(calls.find("DirectXSetupShowEULA " + Owner()), std::string::npos) << calls;
        } else {
            EXPECT_EQ(calls.find("DirectXSetupW"), std::string::npos) << calls;
        }
        // Only a library that received a call has written its path. The path proves that the
        // planted file was loaded and not another dsetup.dll from the search path.
        if (versionCalled || licenceShown) {
            EXPECT_NE(calls.find("module=" + folder + "dsetup.dll"), std::string::npos) << calls;
        }
        // Freed after every call: the library can go.
        EXPECT_TRUE(Unplant(program_.Path()));
    }
}

TEST_F(DirectXSetupTest, WithoutADirectXFolderTheSetupIsNotAvailable)
{
    Outcome outcome = Run(Version, Revision, 0);
    EXPECT_FALSE(outcome.shown);
    EXPECT_EQ(outcome.result.severity, InstallResult::ERROR);
    EXPECT_EQ(outcome.result.message, "DirectX could not be installed.");
}

TEST_F(DirectXSetupTest, TooLittleSpaceForTheSetupStopsBeforeTheLicence)
{
    Plant(program_.Path(), "full", "");
    // Answers only the question for free space; returning false lets every other file request go
    // its normal way.
    FileHook hook([](FileLayer*, FileRequest* request, bool* result) {
        if (request->operation != FileOp::GetFreeSpace)
            return false;
        // 1 << 20 bytes is 1 MiB, shown as "1.0 MB", against the 0x4B00000 bytes needed, which are
        // 75 MiB.
        request->offset = 1 << 20;
        // Sets the request's result to success and, with the same value, reports the request as
        // handled.
        return *result = true;
    });
    Outcome outcome = Run(Version, Revision + 1, IDC_FIRST_BUTTON);
    // The space is checked only after the user has chosen to install, so the question is still
    // shown; the licence would be the next step.
    EXPECT_TRUE(outcome.shown);
    EXPECT_EQ(outcome.result.severity, InstallResult::ERROR);
    EXPECT_EQ(outcome.result.message, "1.0 MB free, 75.0 MB needed for DirectX.");
    EXPECT_EQ(Calls(program_.Path()).find("DirectXSetupShowEULA"), std::string::npos);
}

TEST_F(DirectXSetupTest, AQuestionThatCannotBeShownInstallsNothing)
{
    Plant(program_.Path(), "full", "");
    // A module without dialog 102.
    Outcome outcome = Run(Version, Revision + 1, 0, GetModuleHandleW(L"kernel32.dll"));
    // DialogBoxParamW returns -1 when it cannot find the dialog. That is none of the three
    // choices, and it must not be taken for 0, which means install.
    EXPECT_FALSE(outcome.shown);
    EXPECT_EQ(outcome.result.severity, InstallResult::ERROR);
    EXPECT_EQ(outcome.result.message, "DirectX could not be installed.");
    EXPECT_EQ(Calls(program_.Path()).find("DirectXSetupShowEULA"), std::string::npos);
}

TEST_F(DirectXSetupTest, TheQuestionsTextsAndChoices)
{
    Plant(program_.Path(), "full", "");
    // Filled while the dialog is open and compared after it has closed, when its controls no
    // longer exist.
    std::wstring title;
    std::vector<ControlFacts> controls;
    std::vector<RECT> places;
    ShowWith(
        [&] {
            InstallResult result;
            bool restart = false;
            // No owner is needed: the second button ends the run before the licence and the setup,
            // which are what use it.
            InstallDirectXIfNeeded(&result, GetProgramInstance(), nullptr, Version, Revision + 1, "DirectX 9.0c",
                                   &restart);
            return 0;
        },
        [&](HWND dialog) {
            title = GetText(dialog);
            for (int id : {IDC_DIRECTX_TEXT, IDC_FIRST_BUTTON, IDC_SECOND_BUTTON, IDC_THIRD_BUTTON})
                controls.push_back(FactsOf(dialog, id));
            // In the order of the control list above, since the two are compared by index. Dialog
            // units turn into pixels by the dialog's own font, so the conversion needs the open
            // dialog.
            places = {FromDialogUnits(dialog, 16, 14, 161, 41), FromDialogUnits(dialog, 28, 69, 136, 14),
                      FromDialogUnits(dialog, 28, 95, 136, 14), FromDialogUnits(dialog, 28, 121, 136, 14)};
            Press(dialog, IDC_SECOND_BUTTON);
        });
    EXPECT_EQ(title, L"Emberhold");
    // Ends the test if the dialog never appeared; the lines below would otherwise index an empty
    // vector.
    ASSERT_EQ(controls.size(), 4u);
    EXPECT_EQ(controls[0].text, L"DirectX 9.0c is required for Emberhold.");
    EXPECT_EQ(controls[1].text, L"Yes, install DirectX");
    EXPECT_EQ(controls[2].text, L"No, but continue");
    EXPECT_EQ(controls[3].text, L"Cancel the installation");
    for (size_t i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE(controls[i].id);
        EXPECT_EQ(controls[i].className, i == 0 ? L"Static" : L"Button");
        EXPECT_TRUE(controls[i].visible && controls[i].enabled);
        EXPECT_TRUE(EqualRect(&controls[i].rect, &places[i]))
            << controls[i].rect.left << "," << controls[i].rect.top << " " << controls[i].rect.right << ","
            << controls[i].rect.bottom << " against " << places[i].left << "," << places[i].top << " "
            << places[i].right << "," << places[i].bottom;
    }

    // The dialog is now run directly, to see the number it returns for each way of leaving it. The
    // close box gives 1, the same as going on without DirectX.
    enum Action { First, Second, Third, CloseBox, Escape };
    const struct {
        Action action;
        INT_PTR result;
    } cases[] = {{First, 0}, {Second, 1}, {Third, 2}, {CloseBox, 1}, {Escape, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        bool openAfterEscape = false;
        INT_PTR result = ShowWith(
            [] {
                return static_cast<int>(DialogBoxParamW(GetProgramInstance(), MAKEINTRESOURCEW(IDD_DIRECTX), nullptr,
                                                        DirectXDialogProc, 0));
            },
            [&](HWND dialog) {
                switch (c.action) {
                case First: Press(dialog, IDC_FIRST_BUTTON); break;
                case Second: Press(dialog, IDC_SECOND_BUTTON); break;
                case Third: Press(dialog, IDC_THIRD_BUTTON); break;
                // What a click on the close box sends; the default dialog handling turns it into
                // WM_CLOSE.
                case CloseBox: PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); break;
                case Escape:
                    // Ignored: the choice must be made (here: go on without).
                    SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                    // The message was sent, not posted, so the dialog procedure has already dealt
                    // with it. A window still visible here has ignored Escape, and the second
                    // button then gives the expected 1.
                    openAfterEscape = IsWindowVisible(dialog) != FALSE;
                    Press(dialog, IDC_SECOND_BUTTON);
                    break;
                }
            });
        EXPECT_EQ(result, c.result);
        // Stays false for the other actions, which do not look at the window.
        EXPECT_EQ(openAfterEscape, c.action == Escape);
    }
}

TEST_F(DirectXSetupTest, OnlyACDROMDriveGivesTheSetupLibrary)
{
    if (!Win32Test::HaveTestDiscs())
        GTEST_SKIP() << "no test discs (tools/test maps them)";
    // Nothing beside the program; copies on C:, on a hard disk and on a CD-ROM drive.
    const std::string windowsDrive = "C:\\", hardDisk = "Q:\\", cdrom = "R:\\";
    // Clears the drives however the test ends, because TearDown only clears the program's folder.
    // Declared before the planting, so that a test left early is covered too.
    struct Removed {
        ~Removed()
        {
            for (const char* root : {"C:\\", "Q:\\", "R:\\"})
                Unplant(root);
        }
    } removed;
    for (const std::string& root : {windowsDrive, hardDisk, cdrom})
        Plant(root, "full", "");
    // All three drives hold the same folder, and the program's folder holds none, so the answer
    // shows that C: and the hard disk were passed over.
    EXPECT_EQ(GetDirectXFolder(), cdrom + "DirectX\\");
    Outcome outcome = Run(Version, Revision + 1, IDC_FIRST_BUTTON);
    EXPECT_EQ(outcome.result.severity, InstallResult::SUCCESS);
    EXPECT_NE(Calls(cdrom).find("DirectXSetupW " + Owner() + " root=R:\\DirectX\\ flags=0x10018"), std::string::npos)
        << Calls(cdrom);
    // An empty record means that no function of this copy was called, not even the one for the
    // version.
    EXPECT_EQ(Calls(windowsDrive), "");
    EXPECT_EQ(Calls(hardDisk), "");
    // With the CD-ROM's copy gone, there is no setup.
    EXPECT_TRUE(Unplant(cdrom));
    // The copies on C: and Q: are still there. Were one of them used, the higher revision would
    // bring up the question and shown would be true.
    outcome = Run(Version, Revision + 1, 0);
    EXPECT_FALSE(outcome.shown);
    EXPECT_EQ(outcome.result.severity, InstallResult::ERROR);
    EXPECT_EQ(outcome.result.message, "DirectX could not be installed.");
    EXPECT_EQ(Calls(windowsDrive), "");
    EXPECT_EQ(Calls(hardDisk), "");
    // Removed here as well as in the destructor, to check that neither library is still loaded.
    for (const std::string& root : {windowsDrive, hardDisk})
        EXPECT_TRUE(Unplant(root));
}

}  // namespace
}  // namespace Vardmoor

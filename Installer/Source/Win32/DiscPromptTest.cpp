// The insert-disc prompt for real, on the discs of TestDiscs.sh: no dialog
// for a disc already in a drive; otherwise dialog 104 with its prompt and
// icon, which OK, a volume's media arrival, Cancel and the close box end.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <string>
#include <vector>

#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"
#include "Win32/Bridge.h"
#include "Win32/Dialogs.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;

// A check file that is on no disc until a test writes it onto M:.
constexpr const char* LateFile = "Data\\late.txt";
// M: carries the label Emberhold_Disc1, so a search for that label and LateFile fails while this
// path is missing and gives "M:\" once it exists.
const std::string LatePath = std::string("M:\\") + LateFile;

// Each test starts and ends with the late file absent. Creating it while the dialog is up stands
// for putting in the right disc, so no real drive has to change.
class DiscPromptTest : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        // GTEST_SKIP returns from SetUp, so the delete below is left out, but GoogleTest still
        // runs TearDown. The base SetUp therefore has to come first, to pair with the base
        // TearDown.
        if (!Win32Test::HaveTestDiscs())
            GTEST_SKIP() << "no test discs (tools/test maps them)";
        // A file left by an interrupted run would satisfy the search made before the dialog, and
        // no dialog would open. The call simply fails when there is no file.
        DeleteFileA(LatePath.c_str());
    }
    void TearDown() override
    {
        DeleteFileA(LatePath.c_str());
        WindowFixture::TearDown();
    }
    // Asks for the disc on this thread; the check runs while the dialog is up.
    std::string Ask(const char* label, const char* checkFile, std::function<void(HWND)> check)
    {
        // Filled beforehand so that an empty answer proves the buffer was cleared and not just
        // left alone. The size matches the 260 bytes that DiscPrompt::Ask may copy.
        char result[260] = "junk";
        ShowWith(
            [&] {
                DiscPrompt::Ask(GetProgramInstance(), GetMainWindowHandle(), label, checkFile, "Emberhold Disc 2",
                                result);
                return 0;
            },
            std::move(check));
        return result;
    }
    // The prompt's key keeps its %s, and the disc name fills the one in the text: "Emberhold Disc
    // 2" gives "Please insert the disc Emberhold Disc 2."
    ScopedTable texts_{InstallerLocalization,
                       {{"PleaseInsertCD%s", "Please insert the disc %s."}, {"OK", "OK"}, {"Cancel", "Cancel"}}};
};

// Volume arrival as Windows broadcasts it, sent from another thread.
void SendArrival(HWND dialog, DWORD deviceType, WORD flags)
{
    DEV_BROADCAST_VOLUME volume = {};
    volume.dbcv_size = sizeof volume;
    volume.dbcv_devicetype = deviceType;
    // One bit for each drive letter from A: M is the twelfth after it, so 1 << 12. The dialog
    // doesn't read the mask; it searches all drives again.
    volume.dbcv_unitmask = 1 << ('M' - 'A');
    volume.dbcv_flags = flags;
    Worker worker([&] {
        // The structure is on the caller's stack and goes by address, which works because both
        // threads share the process. SendMessageW returns only after the dialog's thread has
        // handled the message, so the structure has to outlive the worker's call.
        SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
    });
    EXPECT_TRUE(worker.Finish());
}

TEST_F(DiscPromptTest, ADiscAlreadyInADriveIsAnsweredWithoutTheDialog)
{
    bool shown = false;
    // The label is in lower case on purpose, as the search ignores case.
    EXPECT_EQ(Ask("emberhold_disc1", "Data\\check.txt",
                  [&](HWND dialog) {
                      shown = true;
                      // Ends a dialog that should not have opened, so the test fails instead of
                      // waiting for a click.
                      Press(dialog, IDC_SECOND_BUTTON);
                  }),
              "M:\\");
    EXPECT_FALSE(shown);
}

TEST_F(DiscPromptTest, ShowsThePromptWithAnIconAndItsButtons)
{
    std::vector<ControlFacts> controls;
    std::vector<RECT> places;
    std::wstring title;
    Capture capture;
    RECT icon = {};
    bool hasIcon = false;
    std::string answer = Ask("Emberhold_Disc1", LateFile, [&](HWND dialog) {
        controls = {FactsOf(dialog, IDC_DISC_TEXT), FactsOf(dialog, IDC_FIRST_BUTTON),
                    FactsOf(dialog, IDC_SECOND_BUTTON), FactsOf(dialog, IDC_DISC_ICON)};
        // The expected places in dialog units, in the same order as the controls above, since the
        // loop below compares them by index.
        places = {FromDialogUnits(dialog, 39, 7, 168, 38), FromDialogUnits(dialog, 48, 58, 50, 14),
                  FromDialogUnits(dialog, 115, 58, 50, 14), FromDialogUnits(dialog, 7, 7, 20, 20)};
        title = GetText(dialog);
        hasIcon = SendDlgItemMessageW(dialog, IDC_DISC_ICON, STM_GETICON, 0, 0) != 0;
        capture = CaptureWindow(dialog, "disc-prompt");
        icon = CaptureRect(dialog, IDC_DISC_ICON);
        // Comes last, because the controls can't be read or captured once the dialog has ended.
        Press(dialog, IDC_SECOND_BUTTON);
    });
    EXPECT_EQ(answer, "");
    EXPECT_EQ(title, L"");
    ASSERT_EQ(controls.size(), 4u);
    EXPECT_EQ(controls[0].text, L"Please insert the disc Emberhold Disc 2.");
    EXPECT_EQ(controls[1].text, L"OK");
    EXPECT_EQ(controls[2].text, L"Cancel");
    const wchar_t* classes[] = {L"Static", L"Button", L"Button", L"Static"};
    for (size_t i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE(controls[i].id);
        EXPECT_EQ(controls[i].className, classes[i]);
        EXPECT_TRUE(controls[i].visible && controls[i].enabled);
        // The icon control takes the icon's own size from its top left corner.
        if (controls[i].id == IDC_DISC_ICON) {
            EXPECT_EQ(controls[i].rect.left, places[i].left);
            EXPECT_EQ(controls[i].rect.top, places[i].top);
        } else {
            EXPECT_TRUE(EqualRect(&controls[i].rect, &places[i]));
        }
    }
    EXPECT_TRUE(hasIcon);
    ASSERT_FALSE(capture.png.empty());
    // A handle from STM_GETICON shows only that an icon was set; the picture shows that it was
    // drawn.
    EXPECT_FALSE(capture.IsBlank(icon)) << "no icon drawn in " << capture.png;
    const std::string words = ReadWordsFolded(capture.png);
    EXPECT_NE(words.find("please insert the disc emberhold disc 2"), std::string::npos) << words;
}

TEST_F(DiscPromptTest, OkSearchesAgainAndEndsOnlyOnceTheDiscIsThere)
{
    bool openAfterFirstOk = false;
    std::vector<WPARAM> shows;
    std::string answer = Ask("Emberhold_Disc1", LateFile, [&](HWND dialog) {
        // Watching starts with the dialog already up, so its first appearance is not among the
        // recorded messages.
        auto watched = WatchMessages(dialog, WM_SHOWWINDOW);
        // Sent rather than posted: the handler has searched and shown the dialog again by the time
        // this returns, so the next line sees the outcome. BN_CLICKED is 0, the only notification
        // code the dialog accepts.
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_FIRST_BUTTON, BN_CLICKED), 0);
        openAfterFirstOk = IsWindow(dialog) && IsWindowVisible(dialog);
        // Copied before the second OK, which hides the dialog again and would add another FALSE.
        shows = *watched;
        ASSERT_TRUE(TestSupport::WriteBytes(LatePath, "the disc is in"));
        Press(dialog, IDC_FIRST_BUTTON);
    });
    EXPECT_TRUE(openAfterFirstOk);
    // Hidden while it searched, then shown again.
    EXPECT_EQ(shows, (std::vector<WPARAM>{FALSE, TRUE}));
    EXPECT_EQ(answer, "M:\\");
}

TEST_F(DiscPromptTest, MediaArrivalOfTheRightDiscEndsItWithoutAClick)
{
    struct Case {
        const char* label;
        DWORD deviceType;
        WORD flags;
        bool ends;
    } cases[] = {
        {"Emberhold_Disc1", DBT_DEVTYP_VOLUME, DBTF_MEDIA, true},
        {"Emberhold_Disc1", DBT_DEVTYP_VOLUME, 0, false},          // a volume without media
        {"Emberhold_Disc1", DBT_DEVTYP_PORT, DBTF_MEDIA, false},   // not a volume
        {"Emberhold_Other", DBT_DEVTYP_VOLUME, DBTF_MEDIA, false},  // the wrong disc
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.deviceType) + " " + std::to_string(c.flags));
        // The case before left the file on M:, where it would be found before a dialog opened.
        DeleteFileA(LatePath.c_str());
        bool open = false;
        std::string answer = Ask(c.label, LateFile, [&](HWND dialog) {
            // Written in every case, so the file alone doesn't decide: the two filtered arrivals
            // start no search, and the wrong label matches no drive.
            ASSERT_TRUE(TestSupport::WriteBytes(LatePath, "inserted"));
            SendArrival(dialog, c.deviceType, c.flags);
            Pump(50);
            // EndDialog hides it at once; the window goes when the loop ends.
            open = IsWindowVisible(dialog) != FALSE;
            // An arrival that ended nothing leaves the dialog waiting, so Cancel lets Ask return,
            // with an empty answer.
            if (open)
                Press(dialog, IDC_SECOND_BUTTON);
        });
        EXPECT_EQ(open, !c.ends);
        EXPECT_EQ(answer, c.ends ? "M:\\" : "");
    }
}

TEST_F(DiscPromptTest, CancelAndTheCloseBoxGiveNothing)
{
    for (bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox);
        std::string answer = Ask("Emberhold_Disc1", LateFile, [&](HWND dialog) {
            // SC_CLOSE becomes WM_CLOSE in the default handling and ends the dialog with 0, while
            // Cancel ends it with 2. Ask keeps a root only for 1, so both give "".
            if (closeBox)
                PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
            else
                Press(dialog, IDC_SECOND_BUTTON);
        });
        EXPECT_EQ(answer, "");
    }
}

TEST_F(DiscPromptTest, AWorkersRequestIsAnsweredByTheDialogOnTheUserInterfaceThread)
{
    // Differs from both "" and a root, so a request that never wrote its answer would show.
    std::string answer = "unset";
    DWORD dialogThread = 0;
    ShowWith(
        [&] {
            // The worker writes the answer through the reference, and it is read only after
            // Finish.
            Worker worker([&] { answer = RequestDisc("Emberhold_Disc1", LateFile, "Emberhold Disc 2"); });
            EXPECT_TRUE(worker.Finish());
            return 0;
        },
        [&](HWND dialog) {
            // Taken while the window exists, then compared with the test's own thread to show that
            // the worker did not open the dialog itself.
            dialogThread = GetWindowThreadProcessId(dialog, nullptr);
            ASSERT_TRUE(TestSupport::WriteBytes(LatePath, "inserted"));
            Press(dialog, IDC_FIRST_BUTTON);
        });
    EXPECT_EQ(dialogThread, GetCurrentThreadId());
    EXPECT_EQ(answer, "M:\\");
}

}  // namespace
}  // namespace Vardmoor

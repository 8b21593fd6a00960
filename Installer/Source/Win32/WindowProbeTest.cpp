// vardmoor-window-probe from outside, against a dialog of this process: what
// it reads of the window that holds a dialog's controls, and its press.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "TestSupport/TestSupport.h"
#include "Win32/MainWindow.h"
#include "Win32/MessageListDialog.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using TestSupport::Narrow;

// Holds the probe's path and runs it as a separate process against windows of this one.
class WindowProbeTest : public WindowFixture {
protected:
    void SetUp() override
    {
        // The base comes first, as the probe needs the main window to exist.
        WindowFixture::SetUp();
        const char* probe = std::getenv("VARDMOOR_WINDOW_PROBE");
        // A skip in SetUp keeps the test body from running, so probe_ is never used empty.
        if (!probe)
            GTEST_SKIP() << "VARDMOOR_WINDOW_PROBE is not set (CTest sets it)";
        probe_ = probe;
    }
    // The probe run from a worker, while this thread pumps the dialog's
    // messages (the probe sends some).
    TestSupport::ChildOutcome Probe(const std::string& arguments)
    {
        // Declared before the worker that fills it, so it is destroyed after the worker has been
        // waited for.
        TestSupport::ChildOutcome outcome;
        Worker worker([&] { outcome = TestSupport::RunProgram(probe_, arguments); });
        EXPECT_TRUE(worker.Finish(30000));
        return outcome;
    }
    // Quoted to stay one argument when the class name contains spaces.
    std::string Class() const { return "\"" + Narrow(g_mainWindow.className.c_str()) + "\""; }
    std::string probe_;
};

// The first line that begins with start, without the carriage return Windows output leaves at its
// end; empty when none does.
std::string LineOf(const std::string& output, const std::string& start)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(start, 0) == 0)
            return line;
    }
    return "";
}

// The line the probe should print, with the control's place measured from the dialog's outer
// frame. A frame at 100,50 and a control from 110,80 to 185,103 give "10 30 75 23".
std::string Expected(HWND dialog, int control, const char* rest)
{
    RECT frame, rect;
    GetWindowRect(dialog, &frame);
    GetWindowRect(GetDlgItem(dialog, control), &rect);
    return std::to_string(control) + " " + rest + " " + std::to_string(rect.left - frame.left) + " " +
           std::to_string(rect.top - frame.top) + " " + std::to_string(rect.right - rect.left) + " " +
           std::to_string(rect.bottom - rect.top);
}

TEST_F(WindowProbeTest, ReadsTheDialogsWindowAndPressesItsButton)
{
    // Filled while the dialog is open and judged after it has closed, so that a failed expectation
    // cannot leave it waiting.
    TestSupport::ChildOutcome read, disabled, pressed, missing;
    std::string window, first, second;
    const std::vector<InstallResult> results = {InstallResult::MakeError("It failed.")};
    int chosen = ShowWith(
        [&] { return MessageListDialog::Show(GetProgramInstance(), "Header", results, "&OK", "&Repair"); },
        [&](HWND dialog) {
            RECT frame;
            GetWindowRect(dialog, &frame);
            window = "window " + std::to_string(frame.left) + " " + std::to_string(frame.top) + " " +
                     std::to_string(frame.right - frame.left) + " " + std::to_string(frame.bottom - frame.top);
            first = Expected(dialog, IDC_FIRST_BUTTON, "Button visible enabled -") + " &OK";
            // States disabled in advance; the button is turned off before the probe reads it.
            second = Expected(dialog, IDC_SECOND_BUTTON, "Button visible disabled -") + " &Repair";
            EnableWindow(GetDlgItem(dialog, IDC_SECOND_BUTTON), FALSE);
            read = Probe("dialog " + Class() + " 106");
            // Pressing a disabled button has to be refused, otherwise the dialog would end here
            // and the later calls would find nothing.
            disabled = Probe("press " + Class() + " 106 1005");
            missing = Probe("dialog " + Class() + " 104");
            EnableWindow(GetDlgItem(dialog, IDC_SECOND_BUTTON), TRUE);
            // Last, because this press ends the dialog.
            pressed = Probe("press " + Class() + " 106 1005");
        });
    // The second button's answer, proof that the press arrived.
    EXPECT_EQ(chosen, 2);
    ASSERT_TRUE(read.started);
    EXPECT_EQ(read.exitCode, 0u) << read.errorText;
    EXPECT_EQ(LineOf(read.errorText, "window "), window) << read.errorText;
    EXPECT_EQ(LineOf(read.errorText, "1004 "), first) << read.errorText;
    EXPECT_EQ(LineOf(read.errorText, "1005 "), second) << read.errorText;
    // The rich edit's text is no window caption: the probe asks the control.
    EXPECT_NE(LineOf(read.errorText, "1032 RichEdit20").find("It failed."), std::string::npos) << read.errorText;
    EXPECT_EQ(disabled.exitCode, 1u);
    EXPECT_NE(disabled.errorText.find("control 1005 of dialog 106 is disabled"), std::string::npos)
        << disabled.errorText;
    // No window of the process holds the disc prompt's controls.
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_NE(missing.errorText.find("shows no dialog 104"), std::string::npos) << missing.errorText;
    EXPECT_EQ(pressed.exitCode, 0u) << pressed.errorText;
}

}  // namespace
}  // namespace Vardmoor

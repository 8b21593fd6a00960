// The look the program itself chooses, seen from outside: a copy of the
// program patching the smallest game, its archive appended to it or beside
// it, with the skin there, at the archive's root or not at all. Its run
// fails (the archive is not signed) and holds at its finished list, which
// vardmoor-window-probe lists: the skinned list (108, with the scroll bar
// 1094 and no caption) only when the skin's images are there. Start-up's
// own lists, before any window of the program, are read here directly.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using TestSupport::Wide;

constexpr const char* MainClass = "(Vardmoor Entertainment) Vardmoor Updater Installer";

std::string UpdaterPath()
{
    std::string program = TestSupport::ProgramPath();
    return program.substr(0, program.find_last_of('\\') + 1) + "VardmoorUpdater.exe";
}

// Where the program's archive goes.
enum class Placing { Appended, Beside };

// The smallest game with a copy of the program, whose archive holds the
// patch, the tables and the extra files.
struct ProgramFolder {
    TestSupport::ScratchFolder folder{"SkinLook"};
    std::string path = folder / "VardmoorUpdater.exe";
    bool Make(Placing placing, const InstallerTest::Files& extra, bool withLocalization = true)
    {
        InstallerTest::Files files = InstallerTest::SmallestPatch();
        if (withLocalization)
            files.push_back({"InstallCD\\Unpack\\Localization.xml",
                             "<localization>\nOK OK\nRepairButton Repair\nCancel Cancel\n</localization>\n"});
        files.push_back({"InstallCD\\Unpack\\ProductData.xml", "<product_data>\n</product_data>\n"});
        files.insert(files.end(), extra.begin(), extra.end());
        if (!InstallerTest::WriteSmallestGame(folder.Path()))
            return false;
        if (placing == Placing::Beside)
            return CopyFileW(Wide(UpdaterPath()).c_str(), Wide(path).c_str(), FALSE) &&
                   InstallerTest::WriteArchive(folder / "emh-final.ZVK", files);
        // Appended at a 512-byte boundary, where start-up looks for it.
        const std::string archive = folder / "appended.zvk";
        if (!InstallerTest::WriteArchive(archive, files))
            return false;
        std::string image = TestSupport::ReadBytes(UpdaterPath());
        image.resize((image.size() + 511) / 512 * 512, '\0');
        return !image.empty() && TestSupport::WriteBytes(path, image + TestSupport::ReadBytes(archive));
    }
};

struct Running {
    PROCESS_INFORMATION process = {};
    bool Start(const std::string& program)
    {
        std::wstring commandLine = L"\"" + Wide(program) + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        return CreateProcessW(Wide(program).c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process) != FALSE;
    }
    bool Ended(DWORD milliseconds)
    {
        return WaitForSingleObject(process.hProcess, milliseconds) == WAIT_OBJECT_0;
    }
    ~Running()
    {
        if (!process.hProcess)
            return;
        if (!Ended(0))
            TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
};

std::string Probe(const std::string& arguments)
{
    const char* probe = std::getenv("VARDMOOR_WINDOW_PROBE");
    TestSupport::ChildOutcome outcome = TestSupport::RunProgram(probe ? probe : "", arguments);
    return TestSupport::TrimLineEnds(outcome.errorText);
}

// The line of the listing that begins with the text; empty when none.
std::string LineOf(const std::string& listing, const std::string& start)
{
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(start, 0) == 0)
            return line;
    }
    return "";
}

// A visible message list of the process.
struct ListSearch {
    DWORD process;
    HWND found;
};
BOOL CALLBACK FindList(HWND window, LPARAM lParam)
{
    auto* search = reinterpret_cast<ListSearch*>(lParam);
    if (GetWindowProcessId(window) != search->process || !IsWindowVisible(window) ||
        !GetDlgItem(window, IDC_MESSAGE_TEXT))
        return TRUE;
    search->found = window;
    return FALSE;
}

class SkinLookProgramTest : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        if (!std::getenv("VARDMOOR_WINDOW_PROBE"))
            GTEST_SKIP() << "VARDMOOR_WINDOW_PROBE is not set (CTest sets it)";
    }
};

TEST_F(SkinLookProgramTest, TheRunsListIsSkinnedOnlyWhereTheSkinsImagesAre)
{
    const InstallerTest::Files skinned = {{"InstallCD\\Unpack\\SkinUpdater.zvk", TestSkin().Bytes()}};
    // A list background the picture loader must never see: a 32-bit BMP of
    // its headers alone ended the program inside it.
    const InstallerTest::Files cutBackground = {
        {"InstallCD\\Unpack\\SkinUpdater.zvk",
         TestSkin({{"pref_backgnd.jpg", SolidBmp(450, 300, 0x406830, 32).substr(0, 54)}}).Bytes()}};
    const struct {
        const char* name;
        Placing placing;
        InstallerTest::Files extra;
        bool skinned;
    } cases[] = {
        {"the skin archive inside", Placing::Appended, skinned, true},
        // The program's own archive stands in for the skin archive.
        {"no skin archive", Placing::Appended, {}, false},
        {"the images at the root", Placing::Appended, TestSkin::Files({}, true), true},
        // Beside a bare program no skin opens at all.
        {"an archive beside the program", Placing::Beside, TestSkin::Files({}, true), false},
        {"a list background cut short", Placing::Appended, cutBackground, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder program;
        ASSERT_TRUE(program.Make(c.placing, c.extra));
        Running running;
        ASSERT_TRUE(running.Start(program.path));
        // Either look holds every control of 106; only 108 adds 1094.
        const std::string listing = Probe("dialog \"" + std::string(MainClass) + "\" 106 60000");
        ASSERT_NE(LineOf(listing, "window "), "") << listing;
        EXPECT_EQ(LineOf(listing, "1094 ") != "", c.skinned) << listing;
        if (c.skinned) {
            int x, y, width = 0, height = 0;
            std::sscanf(LineOf(listing, "window ").c_str(), "window %d %d %d %d", &x, &y, &width, &height);
            EXPECT_EQ(width, 450) << listing;
            EXPECT_EQ(height, 300) << listing;
            EXPECT_NE(LineOf(listing, "1004 Button visible"), "") << listing;
        }
        EXPECT_EQ(Probe("press \"" + std::string(MainClass) + "\" 106 1004"), "");
        EXPECT_TRUE(running.Ended(30000));
    }
}

// Start-up's lists before the localization is read name no image set:
// their "&OK" would be a button the skin does not draw.
TEST_F(SkinLookProgramTest, StartUpsLocalizationFailureIsPlainEvenWithAFullSkin)
{
    ProgramFolder program;
    ASSERT_TRUE(program.Make(Placing::Appended, {{"InstallCD\\Unpack\\SkinUpdater.zvk", TestSkin().Bytes()}}, false));
    Running running;
    ASSERT_TRUE(running.Start(program.path));
    ListSearch search{running.process.dwProcessId, nullptr};
    ASSERT_TRUE(TestSupport::WaitUntil([&] {
        EnumWindows(FindList, reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
    }, 60000));
    EXPECT_EQ(GetDlgItem(search.found, IDC_SKIN_SCROLL), nullptr) << "the plain list";
    EXPECT_TRUE(GetWindowLongW(search.found, GWL_STYLE) & WS_CAPTION);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(search.found, IDC_FIRST_BUTTON)));
    PostMessageW(search.found, WM_CLOSE, 0, 0);
    DWORD code = 0;
    ASSERT_TRUE(running.Ended(30000));
    GetExitCodeProcess(running.process.hProcess, &code);
    EXPECT_EQ(code, 2u) << "start-up failed";
}

}  // namespace
}  // namespace Vardmoor

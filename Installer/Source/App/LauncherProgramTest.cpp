// The program itself under the fake launchers of LauncherPeers.py, patching
// the smallest installed game: what the launcher hears, its requests to
// show the window and to close, and a launcher that goes away. The program
// (VARDMOOR_UPDATER) or the one with the hold probe (VARDMOOR_UPDATER_PROBE)
// runs with --path naming a program file whose archive holds the patch,
// beside the game.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "App/AppTestSupport.h"
#include "TestSupport/ArchiveSigning.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::ScratchFolder;

namespace {

constexpr const char* Product = "Launcher Tests";
constexpr const char* MainClass = "(Vardmoor Entertainment) Launcher Tests Installer";

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The game, and the patch's program beside it: its archive signed with the
// build's strong key and the text the generated script asks for, as the
// maker ships it. Without the key's private half, nothing runs.
struct Game {
    ScratchFolder folder{"LauncherGame"};
    std::string program = folder / "Patch.exe";
    bool signable = false;
    Game()
    {
        TestSupport::RsaKey strong;
        signable = strong.Load("signature\\built-in-strong") && strong.HasPrivate();
        if (!signable)
            return;
        EXPECT_TRUE(InstallerTest::WriteSmallestGame(folder.Path()));
        InstallerTest::Files files = InstallerTest::SmallestPatch();
        files.insert(files.end(), {
            {"InstallCD\\Unpack\\ProductData.xml", std::string("<product_data>\nProductName ") + Product +
                                                       "\n</product_data>\n"},
            {"InstallCD\\Unpack\\Localization.xml",
             "<localization>\nUnableToStartUp Unable\nOK OK\nPreparingToInstall Preparing\n</localization>\n"},
        });
        std::string archive = folder / "Patch.zvk";
        EXPECT_TRUE(InstallerTest::WriteArchive(archive, files));
        EXPECT_TRUE(TestSupport::SignArchiveFile(archive, nullptr, &strong, "ARCHIVE"));
        EXPECT_TRUE(TestSupport::WriteBytes(program, "MZ" + std::string(1022, '\0') + TestSupport::ReadBytes(archive)));
        DeleteFileW(TestSupport::Wide(archive).c_str());
    }
    // What the game holds now, file by file, against the copy taken before.
    void Keep() { TestSupport::RunLinux("rm -rf " + Copy() + " && cp -a " + TestSupport::Quoted(folder.Path()) + " " + Copy()); }
    std::string Changes() { return TestSupport::RunLinux("diff -r " + Copy() + " " + TestSupport::Quoted(folder.Path())); }
    std::string Copy() { return TestSupport::Quoted(TestSupport::TempPath() + "LauncherGameBefore"); }
};

// The program started for the accepting launcher, not waited for.
struct Started {
    HANDLE process = nullptr;
    DWORD Wait()
    {
        DWORD code = 259;
        if (WaitForSingleObject(process, 120000) == WAIT_OBJECT_0)
            GetExitCodeProcess(process, &code);
        return code;
    }
    // One that did not end within the bound is ended here.
    ~Started()
    {
        if (!process)
            return;
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
            TerminateProcess(process, 9);
        CloseHandle(process);
    }
};

void Start(Started& started, const std::string& program, const Game& game, const char* launcher)
{
    std::wstring line = TestSupport::Wide("\"" + program + "\" \"--path=" + game.program + "\" --hiddenProcessing=1 " +
                                          "--hiddenPort=" + std::to_string(TestSupport::PeerPort(launcher)));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(TestSupport::Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
    CloseHandle(info.hThread);
    started.process = info.hProcess;
}

// The probe's run for the accepting launcher, held at its first request in
// Execute while the launcher's part is played; the exit code.
DWORD HeldRun(Game& game, const std::function<void()>& during)
{
    game.Keep();
    Started started;
    {
        InstallerTest::ProbeHold hold("Execute:1");
        Start(started, Environment("VARDMOOR_UPDATER_PROBE"), game, "accepting");
        if (!hold.Reached()) {
            ADD_FAILURE() << "the run was never held";
            return 259;
        }
        during();
        hold.Release();
    }
    return started.Wait();
}

std::string WindowProbe(const std::string& arguments)
{
    TestSupport::ChildOutcome outcome = TestSupport::RunProgram(Environment("VARDMOOR_WINDOW_PROBE"), arguments);
    return TestSupport::TrimLineEnds(outcome.errorText);
}

// The progress values the launcher heard, in order.
std::vector<long> Progress(const std::vector<std::string>& lines)
{
    std::vector<long> values;
    for (const std::string& line : lines)
        if (line.rfind("8003 ", 0) == 0)
            values.push_back(std::atol(line.c_str() + 5));
    return values;
}

// The message lists the launcher heard, as text.
std::string Lists(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        if (line.rfind("8004 1 ", 0) != 0 && line.rfind("8004 3 ", 0) != 0)
            continue;
        std::string hex = line.substr(line.rfind(' ') + 1);
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            text += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        text += "\n";
    }
    return text;
}

bool Heard(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

}  // namespace

TEST(LauncherProgram, TheLauncherHearsTheWholeRun)
{
    Game game;
    if (!game.signable)
        GTEST_SKIP() << "the build has public keys only";
    int before = AppTest::CountLauncherConnections("accepting");
    Started started;
    Start(started, Environment("VARDMOOR_UPDATER"), game, "accepting");
    EXPECT_EQ(started.Wait(), 0u);
    EXPECT_EQ(AppTest::CountLauncherConnections("accepting"), before + 1);
    ASSERT_TRUE(AppTest::WaitForLauncherLine("accepting", "end"));
    std::vector<std::string> lines = AppTest::LauncherLog("accepting");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "8001 1001 0 1 -");
    // The status line, in the ANSI code page with its NUL: "Preparing".
    EXPECT_TRUE(Heard(lines, "8004 0 0 0 507265706172696e6700"));
    std::vector<long> progress = Progress(lines);
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1], progress[i]) << "at " << i;
    EXPECT_EQ(progress.back(), 1000000);
    EXPECT_TRUE(Heard(lines, "8002 1 0 1 -")) << "the completion, which waits for its answer";
    EXPECT_FALSE(Heard(lines, "8004 1 ")) << Lists(lines);
}

TEST(LauncherProgram, TheLauncherShowsAndHidesTheWindowAndCloses)
{
    Game game;
    if (!game.signable)
        GTEST_SKIP() << "the build has public keys only";
    DWORD code = HeldRun(game, [] {
        // Hidden under a launcher, shown and hidden again at its request.
        EXPECT_EQ(WindowProbe(std::string("visible \"") + MainClass + "\""), "hidden");
        EXPECT_EQ(AppTest::LauncherControl("/send/accepting/8005"), "sent");
        EXPECT_EQ(WindowProbe(std::string("visible \"") + MainClass + "\" visible 30000"), "visible");
        EXPECT_EQ(AppTest::LauncherControl("/send/accepting/8005"), "sent");
        EXPECT_EQ(WindowProbe(std::string("visible \"") + MainClass + "\" hidden 30000"), "hidden");
        // Closed in the middle of the run: a cancel, made before the answer.
        EXPECT_EQ(AppTest::LauncherControl("/send/accepting/8002/reply"), "sent");
        EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "7001 0 0 2 -"));
    });
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(game.Changes(), "");
    std::vector<std::string> lines = AppTest::LauncherLog("accepting");
    EXPECT_FALSE(Heard(lines, "8002 ")) << "a cancelled run sends no completion";
}

TEST(LauncherProgram, ALauncherThatGoesAwayCancelsTheRun)
{
    Game game;
    if (!game.signable)
        GTEST_SKIP() << "the build has public keys only";
    DWORD code = HeldRun(game, [] {
        EXPECT_EQ(AppTest::LauncherControl("/close/accepting"), "closed");
        // The program tells its run before it closes its side.
        EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "end"));
    });
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(game.Changes(), "");
}

TEST(LauncherProgram, AFailedRunSendsItsListAndNoCompletion)
{
    Game game;
    if (!game.signable)
        GTEST_SKIP() << "the build has public keys only";
    // A file where the patch makes its cache folder.
    ASSERT_TRUE(TestSupport::WriteBytes(game.folder / "Cache", "in the way"));
    game.Keep();
    Started started;
    Start(started, Environment("VARDMOOR_UPDATER"), game, "accepting");
    EXPECT_EQ(started.Wait(), 1u);
    ASSERT_TRUE(AppTest::WaitForLauncherLine("accepting", "end"));
    std::vector<std::string> lines = AppTest::LauncherLog("accepting");
    EXPECT_TRUE(Heard(lines, "8004 1 0 0 ")) << "the message list";
    EXPECT_FALSE(Heard(lines, "8002 ")) << "no completion";
    EXPECT_EQ(game.Changes(), "");
}

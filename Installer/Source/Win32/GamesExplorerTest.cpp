/*
 * Checks the task folder paths, the saved links and the failure results against real files and the
 * platform's COM. Nearly every COM call runs inside RunOnLibraryThread, where the COM state of the
 * thread can be checked or set up beforehand. Links are read back from disk with LnkInfo instead
 * of being trusted from the return value. The refusal tests look at the last error and at the
 * disk, since a refused task must leave no folder.
 */
#include "Win32/GamesExplorer.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <string>

#include "InstallerStrings.h"
#include "System/File/File.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::Win32Test;
using InstallerTest::RunOnLibraryThread;
using TestSupport::ScratchFolder;

TEST(GamesExplorer, TaskFoldersUnderTheAllUsersRoot)
{
    TestGame game;
    std::string root;
    ASSERT_TRUE(GetGameTasksFolder(&root, true));
    // Compared in one case, since the two roots name the same folder even when their letters
    // differ in case.
    EXPECT_EQ(MakeLowerCase(root), MakeLowerCase(game.root));

    // StringFromGUID2 gives upper case; a GUID read from lower-case text
    // comes out the same.
    GUID lower;
    ASSERT_EQ(CLSIDFromString(L"{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", &lower), NOERROR);
    std::string folder;
    ASSERT_TRUE(FormatGameTaskFolder(&folder, lower, 0, "PlayTasks", true));
    EXPECT_EQ(folder, root + "\\{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}\\PlayTasks\\0\\");
    ASSERT_TRUE(FormatGameTaskFolder(&folder, game.guid, 12, "SupportTasks", true));
    EXPECT_EQ(folder, root + "\\" + game.braced + "\\SupportTasks\\12\\");
}

TEST(GamesExplorer, PlayAndSupportTasksAsLnkinfoReadsThem)
{
    TestGame game;
    ScratchFolder folder("GameTasks");
    std::string program = folder / "Emberhold.exe";
    // The link is only saved and its target never started, so two bytes will do for a program.
    ASSERT_TRUE(TestSupport::WriteBytes(program, "MZ"));
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "Manual.txt", "manual"));

    RunOnLibraryThread([&] {
        EXPECT_TRUE(CreatePlayTaskShortcut(game.guid, 0, "Play", program, "-windowed -skip", folder.Path(), true));
        EXPECT_TRUE(CreateSupportTaskShortcut(game.guid, 1, "Manual", folder / "Manual.txt", true));
        // COM was given back on this thread after every call.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        CoUninitialize();
    });
    std::string base = game.root + "\\" + game.braced;
    std::string play = base + "\\PlayTasks\\0\\Play.lnk";
    ASSERT_TRUE(TestSupport::Exists(play));
    std::string info = LnkInfo(play);
    EXPECT_EQ(LnkField(info, "Local path"), program) << info;
    EXPECT_EQ(LnkField(info, "Command line arguments"), "-windowed -skip") << info;
    EXPECT_EQ(LnkField(info, "Working directory"), folder.Path()) << info;

    // The doubled separator before the name reads as one.
    std::string support = base + "\\SupportTasks\\1\\Manual.lnk";
    ASSERT_TRUE(TestSupport::Exists(support));
    info = LnkInfo(support);
    EXPECT_EQ(LnkField(info, "Local path"), folder / "Manual.txt") << info;
    EXPECT_EQ(LnkField(info, "Command line arguments"), "") << info;
}

TEST(GamesExplorer, ATaskPathThatDoesNotFitIsRefused)
{
    TestGame game;
    std::string folder;
    ASSERT_TRUE(FormatGameTaskFolder(&folder, game.guid, 0, "PlayTasks", true));
    // Play: "<folder><name>.lnk" of 259 characters is made; one more is not
    // cut into another name.
    std::string fits(259 - folder.size() - 4, 'n');
    // With a folder of 100 characters, the name gets 259 - 100 - 4 = 155, and 100 + 155 + 4 gives
    // 259, the longest path allowed. One more 'n' makes 260.
    RunOnLibraryThread([&] {
        EXPECT_TRUE(CreatePlayTaskShortcut(game.guid, 0, fits, "C:\\x.exe", "", "", true));
        // Cleared first, so that an error left by an earlier call cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(CreatePlayTaskShortcut(game.guid, 0, fits + "n", "C:\\x.exe", "", "", true));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
        // Support: one separator more in its path.
        SetLastError(0);
        // "SupportTasks" is three characters longer than "PlayTasks", so with the extra separator
        // the same name makes a path of 259 + 3 + 1 = 263.
        EXPECT_FALSE(CreateSupportTaskShortcut(game.guid, 0, fits, "C:\\x.txt", true));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
    });
    EXPECT_TRUE(TestSupport::Exists(folder + fits + ".lnk"));
    // The length is checked before the directory is made, so not even the kind's folder exists.
    EXPECT_FALSE(TestSupport::Exists(game.root + "\\" + game.braced + "\\SupportTasks"));
}

TEST(GamesExplorer, ATaskNameThatLeavesItsFolderIsRefused)
{
    TestGame game;
    for (const char* name : {"..\\Play", "..", "a/b", "a\\b", "C:Play", "Play:stream"})
        EXPECT_FALSE(IsGameTaskName(name)) << name;
    // One dot is harmless at the start, inside or at the end; only a pair is refused.
    for (const char* name : {"Play", "Play. Now", ".Play", "Play."})
        EXPECT_TRUE(IsGameTaskName(name)) << name;
    RunOnLibraryThread([&] {
        SetLastError(0);
        EXPECT_FALSE(CreatePlayTaskShortcut(game.guid, 0, "..\\..\\Play", "C:\\x.exe", "", "", true));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
        SetLastError(0);
        EXPECT_FALSE(CreateSupportTaskShortcut(game.guid, 0, "../Help", "C:\\x.txt", true));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    });
    // Refused before anything is made.
    EXPECT_FALSE(TestSupport::Exists(game.Folder()));
}

TEST(GamesExplorer, WinesGameuxRefusesAGameWithoutItsDefinition)
{
    // Wine's gameux reads the game definition through the res: protocol of
    // its HTML engine, which this prefix leaves out: every registration is
    // refused, and an update finds nothing registered. Both come back from
    // gameux itself, as negative results.
    TestGame game;
    ScratchFolder folder("GameRegistration");
    std::string program = folder / "Emberhold.exe";
    ASSERT_TRUE(TestSupport::WriteBytes(program, TestSupport::ReadBytes(TestSupport::ProgramPath())));
    RunOnLibraryThread([&] {
        // AddGame receives a writable address, so it is given a copy and game.guid keeps its
        // value.
        GUID instance = game.guid;
        EXPECT_EQ(GamesExplorerAddGame(folder.Path(), program, &instance), E_FAIL);
        EXPECT_EQ(GamesExplorerUpdateGame(instance), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        CoUninitialize();
    });
}

TEST(GamesExplorer, AThreadInTheOtherApartmentGetsItsFailure)
{
    TestGame game;
    RunOnLibraryThread([&] {
        // With the thread in the multithreaded apartment, the CoInitialize in ComScope asks for
        // the other kind and fails with RPC_E_CHANGED_MODE.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        GUID instance = game.guid;
        EXPECT_EQ(GamesExplorerAddGame("C:\\", "C:\\x.exe", &instance), RPC_E_CHANGED_MODE);
        EXPECT_EQ(GamesExplorerUpdateGame(instance), RPC_E_CHANGED_MODE);
        // Name and length are fine here, so the call gets as far as CreateShellLink, whose own
        // ComScope fails.
        EXPECT_FALSE(CreatePlayTaskShortcut(game.guid, 0, "Play", "C:\\x.exe", "", "", true));
        // Balances the one CoInitializeEx above; the failed scopes added nothing to the count and
        // took nothing from it.
        CoUninitialize();
    });
}

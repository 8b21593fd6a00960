// add_remove_programs, register_games_explorer, play_task and support_task:
// what they queue for the uninstall record, and what they leave in the
// registry and the task folders after the commit.
#include <gtest/gtest.h>

#include <objbase.h>

#include <cstdlib>
#include <string>

#include "App/InstallerState.h"
#include "GamesExplorerTask.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"
#include "Win32/GamesExplorer.h"
#include "Win32/SystemServices.h"

using namespace Vardmoor;
using namespace Vardmoor::Win32Test;
using InstallerTest::MadeOperation;
using InstallerTest::MakeOperation;
using InstallerTest::RunOnLibraryThread;
using InstallerTest::ScopedTable;
using TestSupport::Wide;

namespace {

// Runs the phase through RunOnLibraryThread and hands back its result. The lambda writes to a
// local by reference, so the call has to be finished when RunOnLibraryThread returns.
InstallResult Postflight(FileOperation* operation)
{
    InstallResult result;
    RunOnLibraryThread([&] { result = operation->Postflight(); });
    return result;
}

// The operations meet only in the run state: registration leaves its guid there for the tasks, and
// Validate queues the uninstall lines. It is therefore reset around each test.
class ShellOperations : public ::testing::Test {
protected:
    void SetUp() override { g_installerState.Reset(); }
    void TearDown() override { g_installerState.Reset(); }
    ScopedTable text_{InstallerLocalization,
                      {{"ContactTechSupport", "!"},
                       {"Win32_CouldNotCreateAddRemoveProgramsEntry%s", "No entry for %s."},
                       {"UnableToAdd%sToGamesExplorer", "%s is not in the Games Explorer."}}};
    // The two names differ on purpose for the checks: messages and links that say "Emberhold
    // Online" show that the display name was used, not the plain product name.
    ScopedTable product_{InstallerProductData, {{"DisplayProductName", "Emberhold Online"}, {"ProductName", "Emberhold"}}};
};

}  // namespace

// Takes one entry through its phases. The icon is joined to the target folder and the uninstaller
// to the uninstall folder, so the two are given different values to tell them apart.
TEST_F(ShellOperations, AddRemoveProgramsEntryFromTheTargetAndTheGameFolder)
{
    auto none = MakeOperation("CreateAddRemoveProgramsEntry");
    EXPECT_EQ(none->Validate().message, "Product name left unspecified. ! (CreateAddRemoveProgramsEntry::Validate)");
    // Each attempt supplies one attribute more than the last, which pins the order of the checks:
    // product, then icon, then uninstaller.
    auto noIcon = MakeOperation("CreateAddRemoveProgramsEntry", {"product", "P"});
    EXPECT_EQ(noIcon->Validate().message,
              "Path to icon file left unspecified. ! (CreateAddRemoveProgramsEntry::Validate)");
    auto noUninstaller = MakeOperation("CreateAddRemoveProgramsEntry", {"product", "P", "icon_path", "i"});
    EXPECT_EQ(noUninstaller->Validate().message,
              "Path to uninstaller left unspecified. ! (CreateAddRemoveProgramsEntry::Validate)");
    // An entry that fails Validate must not queue an uninstall line, or the record would name
    // something that was not installed.
    EXPECT_TRUE(g_installerState.uninstallLines.empty());

    // The ampersand tells the two outputs apart: it must be escaped in the uninstall line, which
    // is XML, but stand unchanged in the registry. The unique name keeps the key apart from those
    // of other runs.
    std::string product = TestSupport::UniqueName("Emberhold & Co");
    auto entry = MakeOperation("CreateAddRemoveProgramsEntry", {"product", product.c_str(), "icon_path", "Game.exe",
                                                                "uninstaller_path", "Uninstall.exe"});
    ASSERT_EQ(entry->Validate().severity, InstallResult::SUCCESS);
    ASSERT_EQ(g_installerState.uninstallLines.size(), 1u);
    EXPECT_EQ(g_installerState.uninstallLines[0],
              "<uninstall_add_remove_programs product=\"" + EscapeXML(product) + "\" />");
    entry->ComputeCost();
    EXPECT_EQ(entry->weight, 32768.0f);
    EXPECT_EQ(entry->bytes, 1024u);

    g_installerState.targetPath = "C:\\Games\\X\\";
    // No separator is added: the name would run into a sibling of the
    // folder, outside it, so nothing is written.
    g_installerState.uninstallFolder = "C:\\Games\\Installed";
    // Joined as they stand, the two would give "C:\Games\InstalledUninstall.exe", a file in
    // C:\Games and not in the uninstall folder.
    EXPECT_EQ(entry->ConflictCheck().message,
              "The path \"Uninstall.exe\" of <CreateAddRemoveProgramsEntry> leaves the folder \"C:\\Games\\Installed\". ! "
              "(FileOperation::ScriptPath)");
    // The same refusal is only a WARNING here, while the empty value below shows that the entry
    // was not written.
    EXPECT_EQ(Postflight(entry.operation.get()).severity, InstallResult::WARNING);
    std::string key = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product;
    EXPECT_EQ(RegValueLine(key, "DisplayName"), "");
    // The same operation object now succeeds with only the run state changed, so the folder is
    // read in each phase and not kept from an earlier one.
    g_installerState.uninstallFolder = "C:\\Games\\Installed\\";
    EXPECT_EQ(entry->ConflictCheck().severity, InstallResult::SUCCESS);
    EXPECT_EQ(Postflight(entry.operation.get()).severity, InstallResult::SUCCESS);
    EXPECT_EQ(RegValueLine(key, "DisplayIcon"), "DisplayIcon REG_SZ C:\\Games\\X\\Game.exe");
    EXPECT_EQ(RegValueLine(key, "DisplayName"), "DisplayName REG_SZ " + product);
    EXPECT_EQ(RegValueLine(key, "UninstallString"), "UninstallString REG_SZ C:\\Games\\Installed\\Uninstall.exe");
    EXPECT_EQ(RegValueLine(key, "Publisher"), "Publisher REG_SZ Vardmoor Entertainment");
    // The first five characters, "HKLM\", are cut off because the root is passed as a handle. The
    // key lies in the real registry of the prefix, so the test has to remove it.
    DeleteKeyTree(HKEY_LOCAL_MACHINE, Wide(key.substr(5)));
}

namespace {

// An explorer that takes every game; its calls counted.
int g_adds = 0, g_updates = 0;
// The comma expression counts the call, drops the count and returns the result code. The counters
// are globals because plain functions like these have no object to keep them in. The GUID output
// is left untouched.
HRESULT Accept(const std::string&, const std::string&, GUID*) { return ++g_adds, S_OK; }
HRESULT UpdateRefused(GUID) { return ++g_updates, E_FAIL; }
HRESULT UpdateAccepted(GUID) { return ++g_updates, S_OK; }

// Swaps the calls behind GetGameRegistration, which returns a reference, for the lifetime of the
// object. The old calls are saved in the initializer, before the body overwrites them, and put
// back by the destructor. The counters start at zero with each new object, so a test reads only
// its own calls.
struct ScopedRegistration {
    explicit ScopedRegistration(GameRegistration calls) : saved(GetGameRegistration())
    {
        GetGameRegistration() = calls;
        g_adds = g_updates = 0;
    }
    ~ScopedRegistration() { GetGameRegistration() = saved; }
    GameRegistration saved;
};

}  // namespace

// Covers the accepted registration: folders left by an earlier install are removed, and the new
// tasks are numbered from 0 in the order in which their Postflight runs. Play and support tasks
// count separately, so the support task gets 0 although two play tasks came first.
TEST_F(ShellOperations, ARegisteredGameStartsItsTasksAfresh)
{
    TestGame game;
    ASSERT_FALSE(game.root.empty());
    // Tasks of an earlier install.
    TestSupport::MakeFolders(game.Folder() + "\\PlayTasks\\0");
    ASSERT_TRUE(TestSupport::WriteBytes(game.Folder() + "\\PlayTasks\\0\\Old.lnk", "x"));

    // Symbols used in the attributes below: {Guid} and {Args} come from this table,
    // {DisplayProductName} from the product data.
    ScopedTable symbols(Symbols, {{"Guid", game.bare}, {"Args", "-skip"}});
    auto registration = MakeOperation("RegisterInGamesExplorer", {"guid", "{Guid}", "executable", "Emberhold.exe"});
    auto play = MakeOperation("GamesExplorerPlayTask",
                              {"name", "{DisplayProductName}", "file", "Emberhold.exe", "args", "{Args}"});
    // The forward slash must become a backslash in the link, and the explicit working folder must
    // replace the default one.
    auto second = MakeOperation("GamesExplorerPlayTask", {"name", "Safe mode", "file", "bin/Emberhold.exe",
                                                           "working_dir", "C:\\Work"});
    auto support = MakeOperation("GamesExplorerSupportTask",
                                 {"name", "Support", "file", "http://support.example.com/emberhold"});
    // Creating the registration already stores the resolved guid in the run state, before any
    // phase has run. The tasks carry no guid of their own.
    ASSERT_EQ(g_installerState.gamesExplorerGuid, game.bare);
    // The list holds pointers because a braced list of the operations themselves would copy them.
    for (MadeOperation* made : {&registration, &play, &second, &support})
        ASSERT_EQ((*made)->Validate().severity, InstallResult::SUCCESS);
    // Four operations were validated but one line was queued: the tasks add none, and the line for
    // the registration covers the game.
    ASSERT_EQ(g_installerState.uninstallLines.size(), 1u);
    EXPECT_EQ(g_installerState.uninstallLines[0], "<unregister_game_explorer guid=\"" + game.bare + "\" />");

    // The update call is set to fail and must not be reached, since the add succeeds.
    ScopedRegistration accepting({&Accept, &UpdateRefused});
    // The destination ends in a backslash and the target folder does not; the links must come out
    // with exactly one separator all the same.
    g_installerState.destination = "C:\\Games\\Emberhold\\";
    g_installerState.targetPath = "C:\\Games\\Emberhold";
    // The registration has to come first: it clears the old task folders, and tasks made before it
    // would be lost with them.
    for (MadeOperation* made : {&registration, &play, &second, &support})
        EXPECT_EQ(Postflight(made->operation.get()).severity, InstallResult::SUCCESS);
    EXPECT_EQ(g_adds, 1);
    EXPECT_EQ(g_updates, 0);

    // The old task went with the registration; the new ones count from 0.
    std::string tasks = game.Folder();
    EXPECT_FALSE(TestSupport::Exists(tasks + "\\PlayTasks\\0\\Old.lnk"));
    std::string first = tasks + "\\PlayTasks\\0\\Emberhold Online.lnk";
    ASSERT_TRUE(TestSupport::Exists(first));
    std::string info = LnkInfo(first);
    EXPECT_EQ(LnkField(info, "Local path"), "C:\\Games\\Emberhold\\Emberhold.exe") << info;
    EXPECT_EQ(LnkField(info, "Command line arguments"), "-skip") << info;
    EXPECT_EQ(LnkField(info, "Working directory"), "C:\\Games\\Emberhold") << info;
    std::string safe = tasks + "\\PlayTasks\\1\\Safe mode.lnk";
    ASSERT_TRUE(TestSupport::Exists(safe));
    info = LnkInfo(safe);
    EXPECT_EQ(LnkField(info, "Local path"), "C:\\Games\\Emberhold\\bin\\Emberhold.exe") << info;
    EXPECT_EQ(LnkField(info, "Working directory"), "C:\\Work") << info;
    EXPECT_TRUE(TestSupport::Exists(tasks + "\\SupportTasks\\0\\Support.lnk"));
}

// No ScopedRegistration here, so the real calls run. Compare the accepted case: there the old
// folder 0 is cleared and numbering restarts, here it is kept and the new task goes after it.
TEST_F(ShellOperations, AGameThatWinesGameuxRefusesKeepsItsTasks)
{
    // Wine's own gameux refuses the registration (it cannot read a game
    // definition) and finds nothing to update: a warning, and the tasks are
    // made all the same.
    TestGame game;
    ASSERT_FALSE(game.root.empty());
    TestSupport::MakeFolders(game.Folder() + "\\PlayTasks\\0");
    auto registration = MakeOperation("RegisterInGamesExplorer", {"guid", game.bare.c_str(), "executable", "x.exe"});
    auto play = MakeOperation("GamesExplorerPlayTask", {"name", "Play", "file", "x.exe"});
    g_installerState.destination = "C:\\Games\\X\\";
    g_installerState.targetPath = "C:\\Games\\X\\";
    InstallResult result = Postflight(registration.operation.get());
    EXPECT_EQ(result.severity, InstallResult::WARNING);
    EXPECT_EQ(result.message, "Emberhold Online is not in the Games Explorer.");
    // The earlier install's folder 0 stays, so the task takes index 1.
    EXPECT_TRUE(TestSupport::IsFolder(game.Folder() + "\\PlayTasks\\0"));
    EXPECT_EQ(Postflight(play.operation.get()).severity, InstallResult::SUCCESS);
    EXPECT_TRUE(TestSupport::Exists(game.Folder() + "\\PlayTasks\\1\\Play.lnk"));
}

TEST_F(ShellOperations, AGuidTheRuntimeRefusesNamesNoFolder)
{
    // The text would name a folder beside the tasks root.
    TestGame game;
    // In braces the guid text below is "{..\..\..\Victim}". Under the tasks root the first ".."
    // cancels the component "{..", the second leaves the root, and the path ends at "Victim}"
    // beside it. That is why the folder's name ends in a brace.
    std::string victim = game.root + "\\..\\Victim}";
    TestSupport::MakeFolders(victim);
    ASSERT_TRUE(TestSupport::WriteBytes(victim + "\\keep.txt", "x"));
    const char* text = "..\\..\\..\\Victim";

    ScopedRegistration accepting({&Accept, &UpdateAccepted});
    auto registration = MakeOperation("RegisterInGamesExplorer", {"guid", text});
    auto play = MakeOperation("GamesExplorerPlayTask", {"name", "Play", "file", "x.exe"});
    auto escaped = MakeOperation("RegisterInGamesExplorer", {"guid", "a\"&<"});
    // Validate does not judge the form of the guid; it queues the line and the refusal comes in
    // Postflight. The second registration is there for the escaping of quotes, ampersands and
    // angle brackets.
    ASSERT_EQ(registration->Validate().severity, InstallResult::SUCCESS);
    ASSERT_EQ(escaped->Validate().severity, InstallResult::SUCCESS);
    EXPECT_EQ(g_installerState.uninstallLines.back(), "<unregister_game_explorer guid=\"a&quot;&amp;&lt;\" />");
    // Creating the second registration put its own guid into the run state, so the text under test
    // is put back before Postflight.
    g_installerState.gamesExplorerGuid = text;

    InstallResult result = Postflight(registration.operation.get());
    EXPECT_EQ(result.severity, InstallResult::WARNING);
    EXPECT_EQ(result.message, "Emberhold Online is not in the Games Explorer.");
    // The explorer would have accepted the game, so a count of 0 shows that the refusal came
    // before it was asked.
    EXPECT_EQ(g_adds, 0);
    EXPECT_TRUE(TestSupport::Exists(victim + "\\keep.txt"));
    // Its tasks are skipped.
    EXPECT_EQ(Postflight(play.operation.get()).severity, InstallResult::SUCCESS);
    EXPECT_FALSE(TestSupport::Exists(victim + "\\PlayTasks"));
    // This folder lies outside the game's root, so the test removes it itself.
    File::DeleteTree(victim.c_str(), true);
}

// A task name that would lead out of its task folder makes no task, and a
// program path that does not fit is not registered at all.
TEST_F(ShellOperations, TaskNamesAndProgramPathsThatDoNotFitTheirPlace)
{
    TestGame game;
    ASSERT_FALSE(game.root.empty());
    // Set by hand because no registration is created for the first half of this test.
    g_installerState.gamesExplorerGuid = game.bare;
    g_installerState.destination = "C:\\Games\\X\\";
    g_installerState.targetPath = "C:\\Games\\X\\";
    // The names go up with either kind of slash, down into a subfolder, to a drive-relative path
    // ("C:Play"), to a named stream of a file ("Play:stream") and to the parent folder itself.
    // Each is tried on both kinds of task.
    for (const char* element : {"GamesExplorerPlayTask", "GamesExplorerSupportTask"})
        for (const char* name : {"..\\..\\Play", "../Play", "Sub\\Play", "C:Play", "Play:stream", ".."}) {
            SCOPED_TRACE(std::string(element) + " " + name);
            auto task = MakeOperation(element, {"name", name, "file", "x.exe"});
            InstallResult result = Postflight(task.operation.get());
            EXPECT_EQ(result.severity, InstallResult::WARNING);
            EXPECT_EQ(result.message, std::string("The Games Explorer task \"") + name +
                                          "\" is not made: its name is not a file name. "
                                          "(GamesExplorerTask::Postflight)");
        }
    // From PlayTasks\0 the name "..\..\Play" would land in the game's own folder. That folder does
    // not exist at all, so the name is refused before any folder is made.
    EXPECT_FALSE(TestSupport::Exists(game.Folder()));
    EXPECT_FALSE(TestSupport::Exists(game.root + "\\Play.lnk"));

    ScopedRegistration accepting({&Accept, &UpdateAccepted});
    auto registration =
        MakeOperation("RegisterInGamesExplorer", {"guid", game.bare.c_str(), "executable", "bin\\Game.exe"});
    // The folder has 3 + 250 + 1 = 254 characters and "bin\Game.exe" adds 12, which makes 266 and
    // exceeds the 260 of MAX_PATH. The folder alone would still fit; the target folder stays
    // short.
    g_installerState.destination = "C:\\" + std::string(250, 'd') + "\\";
    InstallResult result = Postflight(registration.operation.get());
    EXPECT_EQ(result.severity, InstallResult::WARNING);
    EXPECT_EQ(result.message, "Emberhold Online is not in the Games Explorer.");
    // Neither call was made: the counts cannot be negative, so a sum of 0 means both are 0.
    EXPECT_EQ(g_adds + g_updates, 0);
}

// Runs in two processes. The parent copies the test program, tells Wine to present Windows XP to
// that copy and starts it with this one test; the child, recognized by an environment variable,
// makes the actual checks.
TEST_F(ShellOperations, BeforeVistaNothingIsRegistered)
{
    // The same program as a copy of its own name, which Wine presents
    // Windows XP to (a setting of that program only: the tests share the
    // prefix).
    if (std::getenv("VARDMOOR_WINXP_CHILD")) {
        // Makes sure the Wine setting took effect; on a newer Windows the checks below would say
        // nothing about the old one.
        ASSERT_FALSE(IsWindowsVistaOrLater());
        TestGame game;
        auto registration = MakeOperation("RegisterInGamesExplorer", {"guid", game.bare.c_str()});
        auto play = MakeOperation("GamesExplorerPlayTask", {"name", "Play", "file", "x.exe"});
        auto support = MakeOperation("GamesExplorerSupportTask", {"name", "Help", "file", "x.txt"});
        // Calls that would succeed, so the count of 0 below means they were not tried.
        ScopedRegistration accepting({&Accept, &UpdateAccepted});
        for (MadeOperation* made : {&registration, &play, &support}) {
            EXPECT_EQ((*made)->Validate().severity, InstallResult::SUCCESS);
            EXPECT_EQ(Postflight(made->operation.get()).severity, InstallResult::SUCCESS);
        }
        // Nothing is registered, so there must be nothing to unregister either; on Vista and later
        // the same Validate queues a line.
        EXPECT_TRUE(g_installerState.uninstallLines.empty());
        EXPECT_EQ(g_adds, 0);
        EXPECT_FALSE(TestSupport::Exists(game.Folder()));
        // Without this return the child would go on to copy and start itself again.
        return;
    }
    // Wine looks up the setting by the program's file name, so a unique name keeps it away from
    // the other test programs in the prefix.
    std::string name = TestSupport::UniqueName("vardmoor_winxp") + ".exe";
    std::string copy = TestSupport::TempPath() + name;
    ASSERT_TRUE(CopyFileW(Wide(TestSupport::ProgramPath()).c_str(), Wide(copy).c_str(), FALSE));
    std::wstring settings = L"Software\\Wine\\AppDefaults\\" + Wide(name);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, settings.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator, as REG_SZ expects: six wide characters of
    // two bytes make 12.
    RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"winxp"), sizeof(L"winxp"));
    RegCloseKey(key);
    // The child inherits the variable. It is removed right after the run, so programs started
    // later do not take the child's branch.
    SetEnvironmentVariableA("VARDMOOR_WINXP_CHILD", "1");
    TestSupport::ChildOutcome child =
        TestSupport::RunProgram(copy, "--gtest_filter=ShellOperations.BeforeVistaNothingIsRegistered");
    SetEnvironmentVariableA("VARDMOOR_WINXP_CHILD", nullptr);
    // The setting and the copy are removed before the assertions, since a failed ASSERT leaves the
    // function at once and would skip the cleanup.
    DeleteKeyTree(HKEY_CURRENT_USER, settings);
    DeleteFileW(Wide(copy).c_str());
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exitCode, 0u) << child.errorText;
    // The exit code alone is not enough: googletest also returns 0 when a filter matches no test.
    // This line shows that one test really ran.
    EXPECT_NE(child.errorText.find("[  PASSED  ] 1 test."), std::string::npos) << child.errorText;
}

// Where the generator finds the game: beside the patch, in the registry by
// the product's scope (a streamed game's by its trial key), or in the
// user's VirtualStore copy.
#include "PatchGen/GameLocator.h"

#include <gtest/gtest.h>

#include "InstallerStrings.h"
#include "PatchGen/PatchGenTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using TestSupport::ScratchFolder;

namespace {

// Runs the patch generator as a separate step against small games and checks where it says the
// game is. Each run is prepared by clearing the four registry keys, adding the values under test
// and writing a patch program to a chosen folder; the outcome is read from the exit code, the
// shown messages and the reported facts. The registry is state shared by both tests, so they must
// not run at the same time and each clears the keys when it is done.
const char* const MachineKey = "HKLM\\Software\\Vardmoor Entertainment\\Emberhold";
const char* const UserKey = "HKCU\\Software\\Vardmoor Entertainment\\Emberhold";
const char* const TrialKey = "HKCU\\Software\\Vardmoor Entertainment\\Emberhold Trial";
const char* const VirtualStoreKey =
    "HKCU\\Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Vardmoor Entertainment\\Emberhold";

void ForgetKeys()
{
    // The trial key lies beside the user's key and not below it, so deleting the one does not
    // remove the other and each needs its own command.
    for (const char* key : {MachineKey, UserKey, TrialKey, VirtualStoreKey})
        Win32Test::Reg(std::string("delete \"") + key + "\" /f");
}

// A folder's trailing '\\' would quote the closing quote.
void Add(const char* key, const char* value, const std::string& type, const std::string& data)
{
    // Folders therefore reach the registry without their last separator, while the cases expect a
    // destination that has it: the locator must put it back.
    Win32Test::Reg(std::string("add \"") + key + "\" /v " + value + " /t " + type + " /d \"" +
                   StripTrailingChar(data, '\\') + "\" /f");
}

}  // namespace

// Each case sets up one combination of patch folder, product lines and registry values, and states
// the folder that must win.
TEST(GameLocator, PlacesInTheirOrder)
{
    ScratchFolder game("LocatedGame");
    // A second complete game serves as the wrong answer: if a case reports it, a source was read
    // that should have been passed over.
    ScratchFolder other("OtherGame");
    ScratchFolder patch("LocatorPatch");
    // A manifest beside the patch makes the run a streamed game's.
    ScratchFolder streamed("StreamedPatch");
    ASSERT_TRUE(TestSupport::WriteBytes(streamed / "Emh.strm", ""));
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(other.Path()));
    TestSupport::MakeFolders(game / "Uninstall");
    ASSERT_TRUE(TestSupport::WriteBytes(game / "Uninstall\\Uninstall.exe", "MZ"));
    const std::string forward = ReplaceChar(StripTrailingChar(game.Path(), '\\'), '\\', '/');
    struct Case {
        const char* name;
        std::string program;  // where the patch runs from
        std::string productLines;
        std::vector<std::tuple<const char*, const char*, std::string, std::string>> values;
        std::string destination;  // "" when the game is not found
        std::string uninstall;
    };
    // Product lines left empty mean no registry flags, for which the locator reads the machine's
    // key. The cases with flags 1 come as a pair, the game under the user's key and then under the
    // machine's, to show that the scope moves and does not widen.
    const Case cases[] = {
        {"inside the game, whatever the registry says", game / "Patch.exe", "",
         {{MachineKey, "InstallPath", "REG_SZ", other.Path()}}, game.Path(), ""},
        {"the machine's key, with forward slashes and no separator", patch / "Patch.exe", "",
         {{MachineKey, "InstallPath", "REG_SZ", forward},
          {MachineKey, "Uninstaller", "REG_SZ", game / "Uninstall\\Uninstall.exe"}},
         game.Path(), game / "Uninstall\\"},
        {"without flags the user's key is not read", patch / "Patch.exe", "",
         {{UserKey, "InstallPath", "REG_SZ", game.Path()}}, "", ""},
        {"flags 1: the user's key only", patch / "Patch.exe", "BaseInstallRegistryFlags 1\n",
         {{UserKey, "InstallPath", "REG_SZ", game.Path()}}, game.Path(), ""},
        {"flags 1 leave the machine's key alone", patch / "Patch.exe", "BaseInstallRegistryFlags 1\n",
         {{MachineKey, "InstallPath", "REG_SZ", game.Path()}}, "", ""},
        {"streamed: the user's trial key, never the product's", streamed / "Patch.exe", "",
         {{MachineKey, "InstallPath", "REG_SZ", other.Path()}, {TrialKey, "InstallPath", "REG_SZ", game.Path()}},
         game.Path(), ""},
        {"a folder that is not there is passed over", patch / "Patch.exe", "",
         {{MachineKey, "InstallPath", "REG_SZ", game / "Gone"}}, "", ""},
        {"the VirtualStore copy", patch / "Patch.exe", "",
         {{VirtualStoreKey, "InstallPath", "REG_SZ", game.Path()}}, game.Path(), ""},
        {"the VirtualStore copy as an expandable text", patch / "Patch.exe", "",
         {{VirtualStoreKey, "InstallPath", "REG_EXPAND_SZ", game.Path()}}, game.Path(), ""},
        {"a VirtualStore value that is not text", patch / "Patch.exe", "",
         {{VirtualStoreKey, "InstallPath", "REG_BINARY", "433a5c"}}, "", ""},
        // Its first text is the game's folder, but a list is not a folder.
        {"a VirtualStore list of texts", patch / "Patch.exe", "",
         {{VirtualStoreKey, "InstallPath", "REG_MULTI_SZ", game.Path()}}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before every case, since a value left by the one before could supply the game
        // and hide a failure.
        ForgetKeys();
        for (const auto& [key, value, type, data] : c.values)
            Add(key, value, type, data);
        ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(
            c.program, PatchGenTest::PatchArchive(InstallerTest::SmallestPatch(), {}, c.productLines)));
        PatchGenTest::Generated generated = PatchGenTest::Generate(c.program);
        if (c.destination.empty()) {
            EXPECT_EQ(generated.exitCode, 2u);
            // Texts appear as their keys in angle brackets here: the locator's {File%sNotFound},
            // filled with Emh.exe, shows as <FileEmh.exeNotFound>.
            EXPECT_EQ(generated.shown, "  ERROR: <FileEmh.exeNotFound> <ContactTechSupport>\nCLICKED: OK\n");
            EXPECT_TRUE(generated.script.empty());
        } else {
            EXPECT_EQ(generated.exitCode, 0u) << generated.shown;
            EXPECT_TRUE(generated.Has("destination: " + c.destination)) << generated.facts;
            EXPECT_TRUE(generated.Has("uninstall: " + c.uninstall)) << generated.facts;
        }
    }
    // A value that fills the buffer's 4,096 bytes (its terminator the last
    // two) is read whole and taken without a test; one character more and
    // it does not fit, so it is absent.
    for (size_t length : {2047, 2048}) {
        SCOPED_TRACE(length);
        ForgetKeys();
        Add(VirtualStoreKey, "InstallPath", "REG_SZ", std::string(length, 'x'));
        // The patch program is the one the last case above left in this folder, with no product
        // lines. Should that case change its folder or its lines, this loop runs something else.
        PatchGenTest::Generated generated = PatchGenTest::Generate(patch / "Patch.exe");
        // Both lengths end in exit code 2, so the code alone proves nothing. The destination tells
        // them apart: 2047 letters are reported with a separator added, 2048 leave it empty.
        EXPECT_EQ(generated.exitCode, 2u);
        if (length == 2047) {
            EXPECT_TRUE(generated.Has("destination: " + std::string(length, 'x') + "\\")) << generated.facts;
        } else {
            EXPECT_EQ(generated.shown, "  ERROR: <FileEmh.exeNotFound> <ContactTechSupport>\nCLICKED: OK\n");
            EXPECT_TRUE(generated.Has("destination: ")) << generated.facts;
        }
    }
    ForgetKeys();
}

// The VirtualStore value used here is one that finds the game in the test above, so the failure
// expected at the end can only come from the Windows version.
TEST(GameLocator, BeforeVistaTheVirtualStoreIsNotRead)
{
    ScratchFolder game("XPGame");
    ScratchFolder patch("XPPatch");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(patch / "Patch.exe",
                                                       PatchGenTest::PatchArchive(InstallerTest::SmallestPatch())));
    ForgetKeys();
    Add(VirtualStoreKey, "InstallPath", "REG_SZ", game.Path());
    // A copy of this program, which Wine presents Windows XP to.
    const std::string name = TestSupport::UniqueName("vardmoor_winxp") + ".exe";
    // Wine keeps the setting by program name. A copy under a unique name gets the older version
    // alone, and the test program itself and other runs keep theirs.
    const std::string copy = TestSupport::TempPath() + name;
    // This may leave the test, so it stands before the Wine setting is added and nothing of that
    // setting is left behind.
    ASSERT_TRUE(CopyFileW(TestSupport::Wide(TestSupport::ProgramPath()).c_str(), TestSupport::Wide(copy).c_str(), FALSE));
    const std::string settings = "HKCU\\Software\\Wine\\AppDefaults\\" + name;
    Win32Test::Reg("add \"" + settings + "\" /v Version /t REG_SZ /d winxp /f");
    PatchGenTest::Generated generated = PatchGenTest::Generate(patch / "Patch.exe", {}, copy);
    // The setting, the copy and the keys are removed before the results are checked.
    Win32Test::Reg("delete \"" + settings + "\" /f");
    DeleteFileA(copy.c_str());
    ForgetKeys();
    EXPECT_EQ(generated.exitCode, 2u);
    EXPECT_EQ(generated.shown, "  ERROR: <FileEmh.exeNotFound> <ContactTechSupport>\nCLICKED: OK\n");
}

/*
 * Checks the game-data facts against small folder trees and archives built in scratch folders.
 * Facts that are computed afresh on each call are tested directly in this process. The cached
 * level and locale can't be reset, so the last test runs them in a child process, passes the root
 * folder through an environment variable and compares the one line the child prints to stderr.
 * With an empty localization table, the expected messages show text names in angle brackets.
 */
#include "App/GameData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::ScratchFolder;

namespace {

// The content is a single byte because the level and expansion checks look only at whether a
// regular file exists. The path needs a backslash, since everything before the last one is created
// as folders.
bool Touch(const std::string& path)
{
    TestSupport::MakeFolders(path.substr(0, path.find_last_of('\\')));
    return TestSupport::WriteBytes(path, "x");
}

// The cached facts, asked in order in a child: the first folder's level
// for the second folder, a validated locale for any later locale.
void CachedFactsChild()
{
    const std::string root = std::getenv("VARDMOOR_GAMEDATA_ROOT");
    InstallerTest::ScopedTable texts(InstallerLocalization, {});
    char locale[LocaleCodeSize] = "frFR";
    // The refusal comes first to show that it caches nothing: had "frFR" been kept, the last call
    // would return it instead of "enUS".
    const bool refused = SetLanguage(root + "Level3\\", locale).message ==
                         "Locale not installed: \"frFR\". <ContactTechSupport> (SetLanguage)";
    std::memcpy(locale, "enUS", LocaleCodeSize);
    const bool chosen = !SetLanguage(root + "Level3\\", locale).IsFailure();
    std::memcpy(locale, "deDE", LocaleCodeSize);
    const bool kept = !SetLanguage(root + "Level3\\", locale).IsFailure() && std::string(locale) == "enUS";
    // Level1 holds no archives and would compute as 1, so 3 here can only come from the level
    // cached by the first SetLanguage.
    std::fprintf(stderr, "%d %d %d %d %d\n", GetGameDataLevel(root + "Level1\\"), refused, chosen, kept,
                 int(HasCommonDataArchive(root + "Level1\\")));
    // Leaves before the child goes on to run the tests itself.
    std::exit(0);
}

// The constructor of the global object does the work, so a child process takes its branch during
// static initialization, before main.
struct Children {
    Children()
    {
        if (TestSupport::IsChild("gamedata"))
            CachedFactsChild();
    }
} g_children;

}  // namespace

TEST(GameData, LevelsFromTheCommonArchives)
{
    ScratchFolder games("GameDataLevels");
    ASSERT_TRUE(Touch(games / "Two\\Data\\common.ZVK"));
    ASSERT_TRUE(Touch(games / "Three\\Data\\common.ZVK"));
    ASSERT_TRUE(Touch(games / "Three\\Data\\common-2.ZVK"));
    ASSERT_TRUE(Touch(games / "OnlySecond\\Data\\common-2.ZVK"));
    // Beside the parent: "..\Data".
    ASSERT_TRUE(Touch(games / "Parent\\Data\\common.ZVK"));
    TestSupport::MakeFolders(games / "Parent\\Game");
    // This makes a folder with the archive's name, which must not count as the archive: the
    // expected level is 1.
    TestSupport::MakeFolders(games / "Folder\\Data\\common.ZVK");
    struct Case {
        const char* folder;
        int level;
    };
    for (const Case& c : {Case{"Two\\", 2}, Case{"Three\\", 3}, Case{"OnlySecond\\", 1}, Case{"Parent\\Game\\", 2},
                          Case{"Folder\\", 1}, Case{"Missing\\", 1}}) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(ComputeGameDataLevel(games / c.folder), c.level);
    }
}

TEST(GameData, ExpansionLocaleMissing)
{
    ScratchFolder game("GameDataExpansion");
    // Each step below changes one fact, so the answer goes from false to true when the expansion
    // appears, and back to false when the locale's own archive does.
    TestSupport::MakeFolders(game / "Data\\ruRU");
    EXPECT_FALSE(IsExpansionLocaleMissing(game.Path(), "ruRU")) << "no expansion";
    ASSERT_TRUE(Touch(game / "Data\\expansion.ZVK"));
    EXPECT_TRUE(IsExpansionLocaleMissing(game.Path(), "ruRU"));
    EXPECT_FALSE(IsExpansionLocaleMissing(game.Path(), "esMX")) << "no locale folder";
    ASSERT_TRUE(Touch(game / "Data\\ruRU\\expansion-locale-ruRU.ZVK"));
    EXPECT_FALSE(IsExpansionLocaleMissing(game.Path(), "ruRU"));
}

TEST(GameData, RegionCodeFromTheIniFile)
{
    ScratchFolder folder("GameDataRegion");
    InstallerTest::ScopedTable texts(InstallerLocalization, {});
    struct Case {
        const char* ini;
        const char* code;  // "" when the read fails
    };
    // The second case goes from "DE" in the last two bytes to "deDE" and then "frDE", as the later
    // Language line wins. In the third, "eng" is not two characters and is skipped, so the
    // language half stays empty. The fourth shows that the keys are matched by case.
    const Case cases[] = {
        {"Language=en\r\nCountry=US\r\n", "enUS"},
        {"Country=DE\nLanguage=de\nLanguage=fr\n", "frDE"},
        {"Language=eng\r\nCountry=US\r\n", ""},
        {"[Section]\r\nlanguage=en\r\nCountry=US\r\n", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        // A new name for each case keeps one case's archive from being mistaken for another's.
        const std::string archive = folder / ("interface" + std::to_string(n++) + ".ZVK");
        ASSERT_TRUE(InstallerTest::WriteArchive(archive, {{"Emh.ini", c.ini}}));
        char code[LocaleCodeSize] = "????";
        InstallResult read = ReadInstalledRegionCode(archive, code);
        if (*c.code) {
            EXPECT_FALSE(read.IsFailure()) << read.message;
            EXPECT_STREQ(code, c.code);
        } else {
            EXPECT_EQ(read.message, "Could not parse region code of installed version. <ContactTechSupport>");
        }
    }
    // The file is held whole up to its bound; one byte more is refused
    // naming it, nothing of it read.
    const std::string lines = "Language=en\r\nCountry=US\r\n";
    for (uint32_t size : {MaxRegionFileBytes, MaxRegionFileBytes + 1}) {
        SCOPED_TRACE(size);
        const std::string archive = folder / ("sized" + std::to_string(size) + ".ZVK");
        // The two lines take 25 bytes, so at the bound 1048551 semicolons follow. They form a last
        // line without a key, which the parser passes over.
        ASSERT_TRUE(InstallerTest::WriteArchive(archive, {{"Emh.ini", lines + std::string(size - lines.size(), ';')}}));
        char code[LocaleCodeSize] = "????";
        InstallResult read = ReadInstalledRegionCode(archive, code);
        if (size == MaxRegionFileBytes) {
            EXPECT_FALSE(read.IsFailure()) << read.message;
            EXPECT_STREQ(code, "enUS");
        } else {
            EXPECT_EQ(read.message, "The file \"Emh.ini\" is larger than 1048576 bytes. <ContactTechSupport> "
                                    "(ReadZVKFileIntoBuffer)");
            // The untouched marks show that the size error returns before the buffer is cleared.
            EXPECT_STREQ(code, "????");
        }
    }
    char code[LocaleCodeSize];
    EXPECT_EQ(ReadInstalledRegionCode(folder / "missing.ZVK", code).message,
              "<CouldntOpenFile" + folder / "missing.ZVK" + "> <ContactTechSupport>");
}

TEST(GameData, TheLevelAndTheChosenLocaleAreKept)
{
    ScratchFolder games("GameDataCached");
    ASSERT_TRUE(Touch(games / "Level3\\Data\\common.ZVK"));
    ASSERT_TRUE(Touch(games / "Level3\\Data\\common-2.ZVK"));
    ASSERT_TRUE(Touch(games / "Level3\\Data\\enUS\\locale-enUS.ZVK"));
    // The deDE archive has to exist: without it, a missing cache would show as a refusal rather
    // than as the wrong locale. There is no frFR archive, which is what makes the child's first
    // call fail.
    ASSERT_TRUE(Touch(games / "Level3\\Data\\deDE\\locale-deDE.ZVK"));
    TestSupport::MakeFolders(games / "Level1");
    // Set before the child starts, because the child inherits its environment then; the null value
    // afterwards removes the variable again.
    SetEnvironmentVariableA("VARDMOOR_GAMEDATA_ROOT", games.Path().c_str());
    TestSupport::ChildOutcome child = TestSupport::RunChild("gamedata");
    SetEnvironmentVariableA("VARDMOOR_GAMEDATA_ROOT", nullptr);
    // Level 3 for the level-1 folder too; frFR refused, enUS chosen and
    // returned for deDE.
    EXPECT_EQ(TestSupport::TrimLineEnds(child.errorText), "3 1 1 1 1");
}

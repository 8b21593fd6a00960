// The generated script of fixture games, whole or by the fragments that
// pin its edge cases.
#include "PatchGen/PatchScript.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "PatchGen/PatchGenTestSupport.h"
#include "TestSupport/ArchiveSigning.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::Files;
using TestSupport::ScratchFolder;

namespace {

std::string Stamped(const char* version)
{
    const char* folder = std::getenv("VARDMOOR_STAMPED");
    return TestSupport::ReadBytes(std::string(folder ? folder : "") + "\\stamped-" + version + ".exe");
}

// A game at level 2 with enUS and deDE: common and locale archives, an
// earlier patch archive holding a newer Frame.lua, a file to carry over and
// a delete marker, a backup archive of the loose files, a left-over and a
// stale file.
void WriteTwoLocaleGame(const std::string& game)
{
    TestSupport::MakeFolders(game + "Data\\enUS");
    TestSupport::MakeFolders(game + "Data\\deDE");
    TestSupport::MakeFolders(game + "Cache");
    ASSERT_TRUE(TestSupport::WriteBytes(game + "Emh.exe", Stamped("2.0.1.500")));
    ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\common.ZVK", {{"Interface\\Frame.lua", "frame 1"},
                                                                        {"Tables\\Items.tbl", "items 1 items"},
                                                                        {"Art\\Old.blp", "old"}}));
    ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\patch.ZVK",
                                            {{"Interface\\Frame.lua", "frame 2, longer"}, {"Sound\\Kept.wav", "kept"}}));
    for (const char* locale : {"enUS", "deDE"}) {
        const std::string folder = game + "Data\\" + locale + "\\";
        const std::string l = locale;
        ASSERT_TRUE(InstallerTest::WriteArchive(folder + "locale-" + l + ".ZVK",
                                                {{"Interface\\Strings.lua", "strings " + l}}));
        ASSERT_TRUE(InstallerTest::WriteArchive(folder + "speech-" + l + ".ZVK", {{"Speech\\Hello.wav", "hello"}}));
    }
    ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\enUS\\backup-enUS.ZVK",
                                            {{"Readme.txt", "readme"}, {"Manual.txt", "manual"}}));
    ASSERT_TRUE(TestSupport::WriteBytes(game + "Readme.txt", "readme"));
    ASSERT_TRUE(TestSupport::WriteBytes(game + "Manual.txt", "manual"));
    ASSERT_TRUE(TestSupport::WriteBytes(game + "Cache\\x.Temporary", "left over"));
    ASSERT_TRUE(TestSupport::WriteBytes(game + "stale.txt", "stale"));
}

Files TwoLocalePatch()
{
    return {
        {"patch.cmd",
         "FileVersionEqualTo $(InstallPath)\\Emh.exe 2.0.1.0 255.255.255.0\r\nTargetVersion 2.0.2.0\r\n"
         "PatchVersion 2.0.2.510\r\nSetLauncher \"$(InstallPath)\\Launcher.exe\"\r\n"},
        {"patch.lst",
         "Interface\\Frame.lua;Frame.ptc;base\r\nTables\\Items.tbl;Items.ptc;base\r\n"
         "Interface\\New.lua;New.ptc;base\r\nD:Art\\Old.blp;base\r\n"
         "Interface\\Strings.lua;Strings-enUS.ptc;enUS\r\nInterface\\Strings.lua;Strings-deDE.ptc;deDE\r\n"
         "Readme.txt;Readme.ptc;base\r\n"},
        {"revert.lst", "\r\n"},
        {"hdfiles.lst", "Readme.txt;base\r\n"},
        {"delete.lst", "stale.txt\r\nmissing.txt\r\n"},
        {"Frame.ptc", "p1"},
        {"Items.ptc", "a patch longer than its file"},
        {"New.ptc", "new file"},
        {"Strings-enUS.ptc", "s"},
        {"Strings-deDE.ptc", "s"},
        {"Readme.ptc", "r"},
        {"Patch.html", "<p>notes</p>"},
    };
}

const std::vector<std::pair<std::string, std::string>> Texts = {
    {"MeaningOfExtensionLUA", "interface code"},
    {"MeaningOfExtensionTBL", "tables"},
    {"UnknownExtension", "data"},
    {"Installing%sInto%s", "Installing %s into %s"},
};

// The script with the game folder and the key as placeholders.
std::string Placeheld(std::string script, const std::string& game)
{
    auto replace = [&](const std::string& from, const std::string& to) {
        for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
            script.replace(at, from.size(), to);
    };
    replace(FormatPublicKeyText(), "$(KEY)");
    replace(EscapeXML(game), "$(GAME)\\");
    return script;
}

}  // namespace

TEST(PatchScript, TheSmallestGame)
{
    ScratchFolder game("SmallestGame");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
    const std::string program = game / "Updater.exe";
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(InstallerTest::SmallestPatch())));
    PatchGenTest::Generated generated = PatchGenTest::Generate(program);
    EXPECT_EQ(generated.exitCode, 0u) << generated.shown << generated.facts;
    EXPECT_TRUE(generated.Has("destination: " + game.Path())) << generated.facts;
    EXPECT_NE(generated.script.find("<repack type=\"deletemarker\" to=\"Gone.txt\" size=\"0\" />"), std::string::npos);
}

TEST(PatchScript, TwoLocalesAsTheGoldenFile)
{
    ScratchFolder game("TwoLocales");
    WriteTwoLocaleGame(game.Path());
    const std::string program = game / "Updater.exe";
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(TwoLocalePatch(), Texts)));
    PatchGenTest::Generated generated = PatchGenTest::Generate(program);
    ASSERT_EQ(generated.exitCode, 0u) << generated.shown << generated.facts;
    // Well formed, and every archive it opens is there (symbols aside).
    const std::string written = game / "generated.xml";
    ASSERT_TRUE(TestSupport::WriteBytes(written, generated.script));
    EXPECT_EQ(TestSupport::RunLinux("xmllint --noout " + TestSupport::Quoted(written) + " 2>&1"), "");
    for (size_t at = generated.script.find("<archive "); at != std::string::npos;
         at = generated.script.find("<archive ", at + 1)) {
        const size_t start = generated.script.find("path=\"", at) + 6;
        const std::string path = generated.script.substr(start, generated.script.find('"', start) - start);
        if (path.find('{') != std::string::npos)
            continue;
        const std::string root = "<archive origin=\"root\"";
        const bool rooted = generated.script.compare(at, root.size(), root) == 0;
        EXPECT_TRUE(TestSupport::Exists(rooted ? path : game.Path() + path)) << path;
    }
    const std::string script = Placeheld(generated.script, game.Path());
    const std::string golden = TestSupport::ReadData("TwoLocales.xml");
    // What differs is left beside the golden file, for diff.
    if (script != golden)
        TestSupport::WriteBytes(TestSupport::DataPath("TwoLocales.actual.xml"), script);
    EXPECT_EQ(script, golden);
}

TEST(PatchScript, PatchIndexesNameAndReplaceTheirArchives)
{
    ScratchFolder game("PatchIndexes");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
    // Earlier numbered patches: patch-3 would be rebuilt by index 2, which
    // must carry over what it holds; patch-2 stays.
    ASSERT_TRUE(InstallerTest::WriteArchive(game / "Data\\patch-2.ZVK", {{"Two.txt", "two"}}));
    ASSERT_TRUE(InstallerTest::WriteArchive(game / "Data\\patch-3.ZVK", {{"Three.txt", "three"}}));
    const std::string two = TestSupport::ReadBytes(game / "Data\\patch-2.ZVK");
    struct Case {
        const char* commands;
        std::vector<std::string> lines;  // each in the script
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"EmhPatchIndex 3\r\n",
         {"container=\"Data\\patch-3.ZVK\">", "container=\"Data\\enUS\\patch-enUS-3.ZVK\">",
          "      <repack type=\"zvkcopy\" input0=\"Three.txt\" size=\"5?\" />"},
         {"Two.txt"}},
        {"EmhPatchIndex 9\r\n", {"container=\"Data\\patch-9.ZVK\">"}, {"Two.txt", "Three.txt"}},
        // Universal, then an index: the index holds; the other way round, 0.
        {"Universal\r\nEmhPatchIndex 4\r\n", {"container=\"Data\\patch-4.ZVK\">"}, {}},
        {"EmhPatchIndex 4\r\nUniversal\r\n", {"container=\"Data\\patch.ZVK\">"}, {"Two.txt"}},
        // Index 0 replaces patch.ZVK and patch-2.ZVK, but patch-3, opened
        // last, is not replaced: the carrying over stops at once.
        {"", {"container=\"Data\\patch.ZVK\">"}, {"Two.txt", "Three.txt"}},
    };
    const std::string program = game / "Updater.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        Files patch = InstallerTest::SmallestPatch();
        patch[0].second += c.commands;
        ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(patch)));
        PatchGenTest::Generated generated = PatchGenTest::Generate(program);
        ASSERT_EQ(generated.exitCode, 0u) << generated.shown;
        for (const std::string& line : c.lines)
            EXPECT_NE(generated.script.find(line), std::string::npos) << line;
        for (const std::string& text : c.absent)
            EXPECT_EQ(generated.script.find(text), std::string::npos) << text;
    }
    // With forceincremental, index 0 becomes 2; 5 stays.
    Files patch = InstallerTest::SmallestPatch();
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(patch)));
    EXPECT_NE(PatchGenTest::Generate(program, {"--forceincremental=1"}).script.find("container=\"Data\\patch-3.ZVK\">"),
              std::string::npos);
    patch[0].second += "EmhPatchIndex 6\r\n";
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(patch)));
    EXPECT_NE(PatchGenTest::Generate(program, {"--forceincremental=1"}).script.find("container=\"Data\\patch-6.ZVK\">"),
              std::string::npos);

    // Index 2 installed by the program: the rebuilt patch-3 keeps the files
    // the patch does not touch, and the one it deletes becomes a marker.
    // The patch is signed as the maker signs it, with the build's key.
    TestSupport::RsaKey strong;
    if (!strong.Load("signature\\built-in-strong") || !strong.HasPrivate())
        GTEST_SKIP() << "the build has no private signing key";
    const char* updater = std::getenv("VARDMOOR_UPDATER");
    ASSERT_NE(updater, nullptr);
    ASSERT_TRUE(InstallerTest::WriteArchive(game / "Data\\patch-3.ZVK", {{"Three.txt", "three"}, {"Gone.txt", "gone"}}));
    patch = InstallerTest::SmallestPatch();
    patch[0].second += "EmhPatchIndex 3\r\n";
    ASSERT_TRUE(InstallerTest::WriteArchive(game / "emh-final.ZVK", PatchGenTest::PatchArchive(patch)));
    ASSERT_TRUE(TestSupport::SignArchiveFile(game / "emh-final.ZVK", nullptr, &strong, "ARCHIVE"));
    ASSERT_TRUE(CopyFileW(TestSupport::Wide(updater).c_str(), TestSupport::Wide(game / "Patch.exe").c_str(), FALSE));
    const std::string log = game / "messages.log";
    TestSupport::ChildOutcome outcome = TestSupport::RunProgram(game / "Patch.exe", "--errors=\"" + log + "\"");
    ASSERT_EQ(outcome.exitCode, 0u) << InstallerTest::ReadMessageLog(log) << outcome.errorText;
    ArchiveHandle rebuilt = nullptr;
    ASSERT_TRUE(TFileOpenArchive((game / "Data\\patch-3.ZVK").c_str(), 1000, 0, &rebuilt));
    uint8_t* three = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(TFileLoadFile("Three.txt", rebuilt, &three, &size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(three), size), "three");
    TFileUnloadFile(three);
    EXPECT_TRUE(TFileIsDeleteMarker("Gone.txt", rebuilt));
    TFileCloseArchive(rebuilt);
    EXPECT_EQ(TestSupport::ReadBytes(game / "Data\\patch-2.ZVK"), two) << "patch-2 is not replaced by index 2";
}

TEST(PatchScript, CommandFileChecks)
{
    ScratchFolder game("CommandChecks");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
    const std::string program = game / "Updater.exe";
    struct Case {
        const char* commands;  // in place of the smallest patch's
        const char* shown;     // "" when it passes
    };
    const Case cases[] = {
        {"TargetVersion 2.0.0.0\r\nEmhPatchIndex 1\r\n", "Invalid EmhPatchIndex \"1\". <ContactTechSupport>"},
        {"PatchVersion x\r\n", "<EmberholdExpectedVersion2.0.0.6150>"},
        {"TargetVersion 3.0.0.0\r\n", "<EmberholdExpectedVersion2.0.0.6150>"},
        {"ClosedBetaHack\r\nTargetVersion 3.0.0.0\r\n", ""},
        {"ToolsPatch\r\n", ""},
        {"TargetVersion 0.9.0.0\r\nNoSuchKeyword at all\r\n", ""},
        {"TargetVersion 2.0.0.0\r\nLanguage enU\r\n",
         "Locale code not recognized: \"enU\". <ContactTechSupport> (SetLanguage)"},
        // The first error ends the reading: the index after it is never read.
        {"FileVersionLessThan Emh.exe 1.0.0.0 1.1.1.1\r\nEmhPatchIndex 0\r\n",
         "<ErrorReading" "%GAME%" "Emh.exe> <ContactTechSupport> (CompareVersion)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        Files patch = InstallerTest::SmallestPatch();
        patch[0].second = c.commands;
        ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(patch)));
        PatchGenTest::Generated generated = PatchGenTest::Generate(program);
        std::string shown = c.shown;
        if (shown.find("%GAME%") != std::string::npos)
            shown.replace(shown.find("%GAME%"), 6, game.Path());
        if (shown.empty()) {
            EXPECT_EQ(generated.exitCode, 0u) << generated.shown;
        } else {
            EXPECT_EQ(generated.exitCode, 2u);
            EXPECT_EQ(generated.shown, "  ERROR: " + shown + "\nCLICKED: OK\n");
            EXPECT_TRUE(generated.script.empty()) << "no script for a refused patch";
        }
    }
}

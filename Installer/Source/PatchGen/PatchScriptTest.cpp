// The generated script of fixture games, whole or by the fragments that
// pin its edge cases.
#include "PatchGen/PatchScript.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <functional>
#include <thread>

#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "PatchGen/PatchGenTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using InstallerTest::Files;
using TestSupport::ScratchFolder;

namespace {

// Builds small games and patches in scratch folders, generates the script in a child process and
// compares it with a golden file or searches it for fragments. The fixture writers lay out the
// game, the patch is packed into a program's archive, and Placeheld makes the result independent
// of where the scratch folder lies. Some tests run a whole updater, found through environment
// variables, on a signed patch and then inspect the archives it wrote; they are skipped when the
// build cannot sign. Stamped reads a prepared executable carrying a given version from the folder
// named by VARDMOOR_STAMPED.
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
    // The ASSERT macros below return from this function alone, so a failure here is recorded but
    // the calling test goes on with an unfinished game.
    TestSupport::MakeFolders(game + "Data\\enUS");
    TestSupport::MakeFolders(game + "Data\\deDE");
    TestSupport::MakeFolders(game + "Cache");
    ASSERT_TRUE(TestSupport::WriteBytes(game + "Emh.exe", Stamped("2.0.1.500")));
    // Items.tbl is 13 bytes here while its patch in TwoLocalePatch is 28, so the fixture has a
    // case where the patch is larger than the file it applies to. Old.art is there to be turned
    // into a delete marker by the list's "D:" line.
    ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\common.ZVK", {{"Interface\\Frame.lua", "frame 1"},
                                                                        {"Tables\\Items.tbl", "items 1 items"},
                                                                        {"Art\\Old.art", "old"}}));
    // Frame.lua is in both archives with different lengths, which shows whether the later version
    // is taken as the source. Kept.wav is in no list of the patch, so it must be carried over when
    // this archive is replaced.
    ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\patch.ZVK",
                                            {{"Interface\\Frame.lua", "frame 2, longer"}, {"Sound\\Kept.wav", "kept"}}));
    for (const char* locale : {"enUS", "deDE"}) {
        const std::string folder = game + "Data\\" + locale + "\\";
        const std::string l = locale;
        ASSERT_TRUE(InstallerTest::WriteArchive(folder + "locale-" + l + ".ZVK",
                                                {{"Interface\\Strings.lua", "strings " + l}}));
        ASSERT_TRUE(InstallerTest::WriteArchive(folder + "speech-" + l + ".ZVK", {{"Speech\\Hello.wav", "hello"}}));
    }
    // deDE gets no backup archive, so the two locales take different paths through the backup
    // sections. Manual.txt is not patched and stands for the files a rebuilt backup must copy
    // unchanged.
    ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\enUS\\backup-enUS.ZVK",
                                            {{"Readme.txt", "readme"}, {"Manual.txt", "manual"}}));
    ASSERT_TRUE(TestSupport::WriteBytes(game + "Readme.txt", "readme"));
    ASSERT_TRUE(TestSupport::WriteBytes(game + "Manual.txt", "manual"));
    ASSERT_TRUE(TestSupport::WriteBytes(game + "Cache\\x.Temporary", "left over"));
    // delete.lst of TwoLocalePatch names this file and also missing.txt, which is never created,
    // so both an existing and an absent file are covered.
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
         "Interface\\New.lua;New.ptc;base\r\nD:Art\\Old.art;base\r\n"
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

// Texts for the golden test, which shows progress messages with real words. The other tests pack
// no texts, and there a message appears as its key in angle brackets, such as
// <ContactTechSupport>.
const std::vector<std::pair<std::string, std::string>> Texts = {
    {"MeaningOfExtensionLUA", "interface code"},
    {"MeaningOfExtensionTBL", "tables"},
    {"UnknownExtension", "data"},
    {"Installing%sInto%s", "Installing %s into %s"},
};

// The script with the game folder and the key as placeholders.
std::string Placeheld(std::string script, const std::string& game)
{
    // Goes on searching after the inserted text, so a replacement that contained the searched text
    // would not be replaced again without end.
    auto replace = [&](const std::string& from, const std::string& to) {
        for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
            script.replace(at, from.size(), to);
    };
    replace(FormatPublicKeyText(), "$(KEY)");
    // Paths in the script are escaped, so the escaped form of the folder is what has to be found.
    // The game folder ends in a backslash, which the placeholder keeps: a file reads as
    // $(GAME)\Readme.txt.
    replace(EscapeXML(game), "$(GAME)\\");
    return script;
}

// Script lines as the writer ends them.
std::string Block(const std::vector<std::string>& lines)
{
    // The last line gets its line end too. A block therefore matches consecutive whole lines, and
    // an unexpected line between two of them makes the search fail.
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// The long rule around the script's headings, 72 signs wide. The rule around a patch archive's
// name is a different one with 38 signs, which the tests spell out where they need it.
std::string Rule(int indent)
{
    return std::string(indent, ' ') + "<!-- " + std::string(72, '=') + " -->";
}

// Each fragment in the script (the game folder as "$(GAME)\"), each absent
// text nowhere in it.
void ExpectFragments(const PatchGenTest::Generated& generated, const std::string& game,
                     const std::vector<std::string>& fragments, const std::vector<std::string>& absent = {})
{
    // Both lists are searched in the text with placeholders, so fragments and absent texts must be
    // written with $(GAME) and not with the real folder. The whole script is printed for a missing
    // fragment, as a near miss is hard to find otherwise.
    const std::string script = Placeheld(generated.script, game);
    for (const std::string& fragment : fragments)
        EXPECT_NE(script.find(fragment), std::string::npos) << fragment << "\nin\n" << script;
    for (const std::string& text : absent)
        EXPECT_EQ(script.find(text), std::string::npos) << text;
}

// A locale's two required archives, as the smallest game has enUS's.
void WriteLocaleArchives(const std::string& game, const std::string& locale)
{
    const std::string folder = game + "Data\\" + locale + "\\";
    TestSupport::MakeFolders(folder);
    ASSERT_TRUE(InstallerTest::WriteArchive(folder + "locale-" + locale + ".ZVK", {{"locale.txt", locale}}));
    ASSERT_TRUE(InstallerTest::WriteArchive(folder + "speech-" + locale + ".ZVK", {{"speech.txt", locale}}));
}

// A streamed game at data level 1, whose base archive lies in the "Data"
// beside its folder: the game folder "<root>Game\".
std::string WriteStreamedGame(const ScratchFolder& root)
{
    const std::string game = root / "Game\\";
    TestSupport::MakeFolders(game + "Data");
    TestSupport::MakeFolders(root / "Data");
    // Uses EXPECT where the other fixture writers use ASSERT: an ASSERT macro returns without a
    // value, which does not compile in a function that returns a string.
    EXPECT_TRUE(TestSupport::WriteBytes(game + "Emh.exe", "MZ"));
    // Language en and country US give the game the locale enUS. AStreamedGamesCommands relies on
    // this when it offers a deDE patch and expects a refusal.
    EXPECT_TRUE(InstallerTest::WriteArchive(game + "Data\\Start.ZVK", {{"Emh.ini", "Language=en\r\nCountry=US\r\n"}}));
    EXPECT_TRUE(TestSupport::WriteBytes(game + "Readme.txt", "readme"));
    EXPECT_TRUE(TestSupport::WriteBytes(game + "Emh.strm", ""));
    EXPECT_TRUE(InstallerTest::WriteArchive(root / "Data\\base.ZVK", {{"Readme.txt", "readme"}}));
    return game;
}

}  // namespace

// The shortest way through the generator: the installed game must be found and reported as the
// destination, and the one deletion in the smallest patch must come out as a delete marker. If
// this fails, look here before the larger tests.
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

// Compares a whole script with TwoLocales.xml, so a change to a line or to the order of sections
// shows up here. Before that it checks two things a golden file cannot prove: that the XML is well
// formed, and that the archives the script opens exist.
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
    // Steps through the archive elements by searching for the opening text again one character
    // further on. The 6 is the length of the text that starts the path attribute, so start is the
    // first character of the path.
    for (size_t at = generated.script.find("<archive "); at != std::string::npos;
         at = generated.script.find("<archive ", at + 1)) {
        const size_t start = generated.script.find("path=\"", at) + 6;
        const std::string path = generated.script.substr(start, generated.script.find('"', start) - start);
        // A brace marks a symbol such as {InternalArchive}, which is not a path on disk and cannot
        // be looked for.
        if (path.find('{') != std::string::npos)
            continue;
        const std::string root = "<archive origin=\"root\"";
        // An element with origin root carries a full path, while one with origin target is
        // relative to the game folder. The folder has to be added for the second kind before the
        // file is looked for.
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

// Checks how the index of the command file names the patch archives and decides which earlier ones
// are replaced. The first part reads generated scripts; the last part installs a signed patch with
// the real program and opens the archive it wrote.
TEST(PatchScript, PatchIndexesNameAndReplaceTheirArchives)
{
    ScratchFolder game("PatchIndexes");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
    // Earlier numbered patches: patch-3 would be rebuilt by index 2, which
    // must carry over what it holds; patch-2 stays.
    ASSERT_TRUE(InstallerTest::WriteArchive(game / "Data\\patch-2.ZVK", {{"Two.txt", "two"}}));
    ASSERT_TRUE(InstallerTest::WriteArchive(game / "Data\\patch-3.ZVK", {{"Three.txt", "three"}}));
    // Kept to compare at the end: installing with index 3 must leave patch-2.ZVK as it is, byte
    // for byte.
    const std::string two = TestSupport::ReadBytes(game / "Data\\patch-2.ZVK");
    struct Case {
        const char* commands;
        std::vector<std::string> lines;  // each in the script
        std::vector<std::string> absent;
    };
    // With index 3 the container is patch-3.ZVK and Three.txt, 5 bytes long, is carried over from
    // the old archive of that name, while patch-2.ZVK stays and its Two.txt must not appear. With
    // index 9 neither archive is replaced, so neither file may be in the script.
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
    // The cases can share one game folder because the generator only writes a script; the archives
    // under Data stay as they were for the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        Files patch = InstallerTest::SmallestPatch();
        // Relies on patch.cmd being the first file of the smallest patch. The commands are added
        // after its own lines.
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
    // Without an index in the command file the option gives patch-3.ZVK where the same patch gave
    // patch.ZVK above. With an index of 6 added below, the option changes nothing and the archive
    // is patch-6.ZVK.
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
    if (!InstallerTest::CanSignPatches())
        GTEST_SKIP() << "the build has no private signing key";
    const char* updater = std::getenv("VARDMOOR_UPDATER");
    ASSERT_NE(updater, nullptr);
    // Replaces the earlier patch-3.ZVK with one that also holds Gone.txt, which the smallest patch
    // deletes. Three.txt must survive the rebuild and Gone.txt must come out as a marker.
    ASSERT_TRUE(InstallerTest::WriteArchive(game / "Data\\patch-3.ZVK", {{"Three.txt", "three"}, {"Gone.txt", "gone"}}));
    patch = InstallerTest::SmallestPatch();
    patch[0].second += "EmhPatchIndex 3\r\n";
    ASSERT_TRUE(InstallerTest::WriteArchive(game / "emh-final.ZVK", PatchGenTest::PatchArchive(patch)));
    ASSERT_TRUE(InstallerTest::SignPatchArchive(game / "emh-final.ZVK"));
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
    // The loaded bytes are copied into a string for the comparison above before they are released,
    // and they are released before the archive is closed.
    TFileUnloadFile(three);
    EXPECT_TRUE(TFileIsDeleteMarker("Gone.txt", rebuilt));
    TFileCloseArchive(rebuilt);
    EXPECT_EQ(TestSupport::ReadBytes(game / "Data\\patch-2.ZVK"), two) << "patch-2 is not replaced by index 2";
}

// Runs one command file after another against the smallest game. A case with an empty shown text
// must pass and may then name a fact and a script line to look for; the others must end with exit
// code 2, exactly that message and no script.
TEST(PatchScript, CommandFileChecks)
{
    ScratchFolder game("CommandChecks");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
    const std::string program = game / "Updater.exe";
    // Longer than the repair host may be: of the 300 characters the reported fact holds the first
    // 259.
    const std::string longHost(300, 'h');
    struct Case {
        std::string commands;  // in place of the smallest patch's
        const char* shown;     // "" when it passes
        std::string fact;      // a line of the child's facts when it passes
        std::string line;      // a line of the script when it passes
    };
    const Case cases[] = {
        {"TargetVersion 2.0.0.0\r\nEmhPatchIndex 1\r\n", "Invalid EmhPatchIndex \"1\". <ContactTechSupport>", "", ""},
        {"PatchVersion x\r\n", "<EmberholdExpectedVersion2.0.0.6150>", "", ""},
        {"TargetVersion 3.0.0.0\r\n", "<EmberholdExpectedVersion2.0.0.6150>", "", ""},
        {"ClosedBetaHack\r\nTargetVersion 3.0.0.0\r\n", "", "", ""},
        {"ToolsPatch\r\n", "", "", ""},
        {"TargetVersion 0.9.0.0\r\nNoSuchKeyword at all\r\n", "", "", ""},
        {"TargetVersion 2.0.0.0\r\nRepairlist " + longHost + "\r\n", "", "repair: " + longHost.substr(0, 259), ""},
        {"TargetVersion 2.0.0.0\r\nUniversal\r\n", "",
         "title: Generator Tests (<span class=\"ver\">Universal</span> - <span class=\"ver\">2.0.0.0</span>)", ""},
        {"TargetVersion 2.0.0.0\r\nLanguage enU\r\n",
         "Locale code not recognized: \"enU\". <ContactTechSupport> (SetLanguage)", "", ""},
        // The patch version's line holds it whole, each byte escaped, up to
        // its bound; past it the line of the command file is named.
        {"TargetVersion 2.0.0.0\r\nPatchVersion " + std::string(1024, '&') + "\r\n", "", "",
         "  <log message=\"" + EscapeXML(std::string(1024, '&')) + "\" />"},
        {"TargetVersion 2.0.0.0\r\nPatchVersion " + std::string(1025, 'v') + "\r\n",
         "Line 2 of patch.cmd holds a PatchVersion longer than 1024 bytes. <ContactTechSupport> (ReadPatchCmd)", "", ""},
        // A launcher names a program: the folder itself, or a folder, is none.
        {"TargetVersion 2.0.0.0\r\nSetLauncher .\r\n",
         "Invalid path \".\" in patch.cmd, line 2. <ContactTechSupport> (ReadPatchCmd)", "", ""},
        {"SetLauncher \"$(InstallPath)\\Tools\\\"\r\nTargetVersion 2.0.0.0\r\n",
         "Invalid path \"Tools\\\" in patch.cmd, line 1. <ContactTechSupport> (ReadPatchCmd)", "", ""},
        {"TargetVersion 2.0.0.0\r\nSetLauncher .\\Tools\\Launcher.exe\r\n", "", "",
         "    <launch_on_shutdown path=\".\\Tools\\Launcher.exe\" />"},
        // The first error ends the reading: the index after it is never read.
        {"FileVersionLessThan Emh.exe 1.0.0.0 1.1.1.1\r\nEmhPatchIndex 0\r\n",
         "<ErrorReading" "%GAME%" "Emh.exe> <ContactTechSupport> (CompareVersion)", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        Files patch = InstallerTest::SmallestPatch();
        patch[0].second = c.commands;
        ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(patch)));
        PatchGenTest::Generated generated = PatchGenTest::Generate(program);
        std::string shown = c.shown;
        // The game folder is not known when the table is built, so the message carries a marker of
        // 6 characters that is replaced here.
        if (shown.find("%GAME%") != std::string::npos)
            shown.replace(shown.find("%GAME%"), 6, game.Path());
        if (shown.empty()) {
            EXPECT_EQ(generated.exitCode, 0u) << generated.shown;
            if (!c.fact.empty()) {
                EXPECT_TRUE(generated.Has(c.fact)) << generated.facts;
            }
            if (!c.line.empty()) {
                // The line ends on both sides make sure the whole line matches and not the tail of
                // a longer one.
                EXPECT_NE(generated.script.find("\r\n" + c.line + "\r\n"), std::string::npos) << generated.script;
            }
            const std::string written = game / "generated.xml";
            ASSERT_TRUE(TestSupport::WriteBytes(written, generated.script));
            // Each accepted script is also checked for well-formed XML, which matters for the
            // values taken from the command file, such as the version made of ampersands. No
            // output from the tool means no complaint.
            EXPECT_EQ(TestSupport::RunLinux("xmllint --noout " + TestSupport::Quoted(written) + " 2>&1"), "");
        } else {
            EXPECT_EQ(generated.exitCode, 2u);
            EXPECT_EQ(generated.shown, "  ERROR: " + shown + "\nCLICKED: OK\n");
            EXPECT_TRUE(generated.script.empty()) << "no script for a refused patch";
        }
    }
}

// A failed reading of the command file is tried once more; that attempt's
// result counts only when it succeeds and the test-build setting (EmhTest 1)
// is set by then. Between the attempts the command file is rewritten, as
// another program could: the first reading fails at a version condition.
TEST(PatchScript, TheSecondAttemptCountsOnlyForATestBuild)
{
    ScratchFolder game("SecondAttempt");
    // The rewritten command file lives in a folder of its own, outside the game, and is handed to
    // the generator with an option in place of the one in the archive.
    ScratchFolder commands("SecondAttemptCommands");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
    const std::string program = game / "Updater.exe";
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(InstallerTest::SmallestPatch())));
    const std::string command = commands / "patch.cmd";
    // The version of the smallest game's Emh.exe cannot be read, so this condition ends a reading
    // with firstError. What stands before it in the file has taken effect by then, and what
    // follows is not read.
    const std::string failing = "FileVersionLessThan Emh.exe 1.0.0.0 1.1.1.1\r\n";
    const std::string firstError = "<ErrorReading" + game.Path() + "Emh.exe> <ContactTechSupport> (CompareVersion)";
    struct Case {
        const char* name;
        std::string first;   // what the first attempt reads
        std::string second;  // what the second reads
        bool counts;
        std::vector<std::string> fragments;  // in the script when it counts
        std::vector<std::string> absent;
    };
    // The third case puts EmhTest 1 after the failing line, so the first attempt never reaches it
    // and the setting must come from the second. In the fourth both attempts ask for the
    // subfolder; if the first one's were kept, the path would hold EmhTest\EmhTest. In the last
    // the second attempt fails on its index, yet the first error is the one shown.
    const Case cases[] = {
        {"set by the first attempt", "EmhTest 1\r\n" + failing, "TargetVersion 2.0.0.0\r\n", true, {}, {"EmhTest -->"}},
        {"no test build: the first result stands", failing, "TargetVersion 2.0.0.0\r\n", false, {}, {}},
        {"set by the second attempt only", failing + "EmhTest 1\r\n", "TargetVersion 2.0.0.0\r\nEmhTest 1\r\n", true,
         {}, {}},
        // The subfolder is the counting attempt's alone, not both attempts'.
        {"the second attempt's subfolder", "EmhTest 2\r\nEmhTest 1\r\n" + failing,
         "TargetVersion 2.0.0.0\r\nEmhTest 2\r\n", true,
         {"     <create_folder path=\"$(GAME)\\EmhTest\\\" conflict=\"replace\" />"}, {"EmhTest\\EmhTest"}},
        {"a second attempt that fails too", "EmhTest 1\r\n" + failing, "TargetVersion 2.0.0.0\r\nEmhPatchIndex 1\r\n",
         false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TestSupport::WriteBytes(command, c.first));
        PatchGenTest::Generated generated =
            PatchGenTest::GenerateRewritingCommandFile(program, {"--externalpatchcmd=" + command}, c.second);
        if (c.counts) {
            EXPECT_EQ(generated.exitCode, 0u) << generated.shown;
            // The closing element is the script's last line, so finding it shows that the script
            // was written to the end.
            EXPECT_NE(generated.script.find("</install>"), std::string::npos);
            ExpectFragments(generated, game.Path(), c.fragments, c.absent);
        } else {
            EXPECT_EQ(generated.exitCode, 2u);
            EXPECT_EQ(generated.shown, "  ERROR: " + firstError + "\nCLICKED: OK\n");
            EXPECT_TRUE(generated.script.empty());
        }
    }
}

// One case per edge of the script sections. Each starts from the smallest game and the smallest
// patch, adds its own files and lists, and names the lines that must follow one another and the
// texts that must not appear. The cases are independent, so a new one can be added anywhere in the
// table.
TEST(PatchScript, ScriptFragments)
{
    // The registry key in which one case registers an uninstaller. It belongs to the machine and
    // not to the scratch folder, which is why the loop at the end deletes it after each run.
    const char* const machineKey = "HKLM\\Software\\Vardmoor Entertainment\\Emberhold";
    // The line that closes the patch notes. A block that starts with it and goes straight on to
    // the drive headings proves that no file was patched from a backup archive in between.
    const std::string notesClosed = "    </repack_into>";
    // The two headings directly after each other mean that the drive pass wrote no file for either
    // slot.
    const std::string drivePasses = Block({"    <!-- patching HD files for base from the hard drive -->",
                                           "    <!-- patching HD files for enUS from the hard drive -->"});
    const std::string readme = "Readme.txt;Readme.ptc;base\r\n";
    // The second file of the smallest patch is its patch.lst, as the first is its patch.cmd. Cases
    // add their lines to it, because a list given in changes must still carry the smallest patch's
    // own entries.
    const std::string smallestList = InstallerTest::SmallestPatch()[1].second;
    const std::vector<std::string> otherLocales = {"koKR", "enGB", "frFR", "deDE", "esES", "zhCN",
                                                   "zhTW", "enSG", "enHK", "ruRU", "esMX"};
    // Gives each further locale an entry of its own. The writer of the patch archives stops when
    // no entry is left, so without these lines the later slots would get no archive.
    std::string everyLocaleList = smallestList;
    for (const std::string& locale : otherLocales)
        everyLocaleList += "D:Gone.txt;" + locale + "\r\n";
    const std::string applyStart = "     <!-- ========== apply patches ========== -->";
    // The name is 114 characters, and 554 once each ampersand is escaped to five. One such name
    // fits the formatter's 1,023 bytes, but the line holds it twice, as input and as output, which
    // makes at least 1,108.
    const std::string ampersands = std::string(110, '&') + ".txt";
    // game may be null when the smallest game needs nothing added. An ASSERT inside one of these
    // functions leaves that function only, and the case then goes on.
    struct Case {
        const char* name;
        std::function<void(const std::string& game)> game;  // beside the smallest game
        Files changes;                                        // to the smallest patch
        std::vector<std::string> fragments;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"a revert file on disk and in the backup archive comes from the base archive alone",
         [](const std::string& game) {
             // The same file in three places: base archive, backup archive and disk. revert.lst
             // marks it, so the backup and drive passes must leave it alone and the base pass must
             // take it. The backup's plain copy, planned at first, has to be dropped again, hence
             // no zvkcopy in the script.
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\enUS\\base-enUS.ZVK", {{"Readme.txt", "readme"}}));
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\enUS\\backup-enUS.ZVK", {{"Readme.txt", "readme"}}));
             ASSERT_TRUE(TestSupport::WriteBytes(game + "Readme.txt", "readme"));
         },
         {{"patch.lst", InstallerTest::SmallestPatch()[1].second + readme},
          {"hdfiles.lst", "Readme.txt;base\r\n"},
          {"revert.lst", "Readme.txt;base\r\n"},
          {"Readme.ptc", "r"}},
         {Block({notesClosed}) + drivePasses +
              Block({"    <!-- patching HD files from base.ZVK -->",
                     "    <archive origin=\"root\" channel=\"0\" path=\"$(GAME)\\Data\\enUS\\base-enUS.ZVK\">",
                     "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"Readme.txt\" "
                     "input1=\"Readme.ptc\" to=\"$(GAME)\\Readme.txt\" size=\"1?\" /></repack_into>",
                     "    </archive>", "   </target>"}),
          // The rebuilt backup takes the base archive's version; its own
          // copy is neither copied nor patched.
          Block({"    <repack_into type=\"zvk\" options=\"type_and_creator/Q!dxEmh!\" conflict=\"replace\" "
                 "container=\"Data\\enUS\\backup-enUS.ZVK\">",
                 "     <archive origin=\"root\" channel=\"0\" path=\"$(GAME)\\Data\\enUS\\base-enUS.ZVK\">",
                 "     <repack type=\"patch\" input0=\"Readme.txt\" input1=\"Readme.ptc\" to=\"Readme.txt\" size=\"1?\" />",
                 "     </archive>", "    </repack_into>"})},
         {"with backup-enUS.ZVK -->", "input0=\"$(GAME)\\Readme.txt\"", "zvkcopy"}},
        {"ignoring the backup archives: the file comes from the drive, no backup is rebuilt",
         [](const std::string& game) {
             // The backup holds the file and would be its source, but IgnoreBackupZvk turns that
             // pass off. The heading of the rebuild is still written, and the heading of the patch
             // archives must follow it at once.
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\enUS\\backup-enUS.ZVK", {{"Readme.txt", "readme"}}));
             ASSERT_TRUE(TestSupport::WriteBytes(game + "Readme.txt", "readme"));
         },
         {{"patch.cmd", "TargetVersion 2.0.0.0\r\nIgnoreBackupZvk\r\n"},
          {"patch.lst", InstallerTest::SmallestPatch()[1].second + readme},
          {"hdfiles.lst", "Readme.txt;base\r\n"},
          {"Readme.ptc", "r"}},
         {Block({notesClosed, "    <!-- patching HD files for base from the hard drive -->",
                 "    <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"$(GAME)\\Readme.txt\" "
                 "input1=\"Readme.ptc\" to=\"$(GAME)\\Readme.txt\" size=\"1?\" /></repack_into>",
                 "    <!-- patching HD files for enUS from the hard drive -->", "   </target>"}),
          Block({"    <!-- Update (rebuild) backup.ZVK archives -->", Rule(4), "", Rule(4),
                 "    <!-- Update patch.ZVK archives -->"})},
         {"backup-enUS.ZVK"}},
        // Escaped five times over, the name passes the 1,023 bytes the
        // formatter holds: the line is written whole, never cut.
        {"a line longer than the formatter's bound is written whole",
         [&](const std::string& game) { ASSERT_TRUE(TestSupport::WriteBytes(game + ampersands, "a")); },
         {{"patch.cmd", "TargetVersion 2.0.0.0\r\nIgnoreBackupZvk\r\n"},
          {"patch.lst", InstallerTest::SmallestPatch()[1].second + ampersands + ";Amp.ptc;base\r\n"},
          {"hdfiles.lst", ampersands + ";base\r\n"},
          {"Amp.ptc", "a"}},
         {Block({"    <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"$(GAME)\\" +
                 EscapeXML(ampersands) + "\" input1=\"Amp.ptc\" to=\"$(GAME)\\" + EscapeXML(ampersands) +
                 "\" size=\"1?\" /></repack_into>"})},
         {}},
        {"an uninstall-folder file without an uninstall folder is written nowhere",
         nullptr,
         {{"patch.lst", InstallerTest::SmallestPatch()[1].second + "Uninstall.exe;Uninstall.ptc;base\r\n"},
          {"hdfiles.lst", "Uninstall.exe;base\r\n"},
          {"Uninstall.ptc", "u"}},
         {Block({notesClosed}) + drivePasses + Block({"   </target>"})},
         {"Uninstall.exe", "Uninstall.ptc"}},
        {"with an uninstall folder it is patched there",
         [machineKey](const std::string& game) {
             // The counterpart of the case before: with the uninstaller registered, its folder is
             // known and the file is read and written there. It must also leave the file map, or
             // it would appear again in a patch archive, which the absent copypatch rules out.
             TestSupport::MakeFolders(game + "Uninstall");
             ASSERT_TRUE(TestSupport::WriteBytes(game + "Uninstall\\Uninstall.exe", "MZ"));
             Win32Test::Reg(std::string("add \"") + machineKey + "\" /v Uninstaller /t REG_SZ /d \"" + game +
                            "Uninstall\\Uninstall.exe\" /f");
         },
         {{"patch.lst", InstallerTest::SmallestPatch()[1].second + "Uninstall.exe;Uninstall.ptc;base\r\n"},
          {"hdfiles.lst", "Uninstall.exe;base\r\n"},
          {"Uninstall.ptc", "u"}},
         {Block({"    <!-- patching HD files for base from the hard drive -->",
                 "    <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" "
                 "input0=\"$(GAME)\\Uninstall\\Uninstall.exe\" input1=\"Uninstall.ptc\" "
                 "to=\"$(GAME)\\Uninstall\\Uninstall.exe\" size=\"1?\" /></repack_into>"})},
         {"copypatch"}},
        // Each superseded archive in one block, in the map's order of their
        // first files, whatever order the archives were opened in.
        {"files carried over from two replaced patch archives",
         [](const std::string& game) {
             // The sizes 1, 2 and 3 tell the files apart. In path order b.txt lies between a.txt
             // and c.txt, so the expected block shows that files are grouped by archive first:
             // both from patch.ZVK, then the one from patch-2.ZVK.
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\patch.ZVK", {{"a.txt", "a"}, {"c.txt", "cc"}}));
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\patch-2.ZVK", {{"b.txt", "bbb"}}));
         },
         {},
         {Block({"     <!-- migrate previous files -->",
                 "     <archive origin=\"target\" channel=\"0\" path=\"Data\\patch.ZVK\">",
                 "      <repack type=\"zvkcopy\" input0=\"a.txt\" size=\"1?\" />",
                 "      <repack type=\"zvkcopy\" input0=\"c.txt\" size=\"2?\" />", "     </archive>",
                 "     <archive origin=\"target\" channel=\"0\" path=\"Data\\patch-2.ZVK\">",
                 "      <repack type=\"zvkcopy\" input0=\"b.txt\" size=\"3?\" />", "     </archive>",
                 "     <!-- ========== apply patches ========== -->"})},
         {}},
        // The first slot whose backup archive has files is not the one to
        // read a "base" file from unless it holds it.
        {"a base file is patched from the backup archive that holds it",
         [](const std::string& game) {
             // enUS has a backup archive with files but not with Readme.txt, so it must be passed
             // over for deDE's. The size is 6, that of the file in the survey, since the 1-byte
             // patch gives the smaller number. After that the drive pass must not write the file
             // again.
             WriteLocaleArchives(game, "deDE");
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\enUS\\backup-enUS.ZVK", {{"Manual.txt", "manual"}}));
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\deDE\\backup-deDE.ZVK", {{"Readme.txt", "readme"}}));
             ASSERT_TRUE(TestSupport::WriteBytes(game + "Readme.txt", "readme"));
         },
         {{"patch.lst", smallestList + "D:Gone.txt;deDE\r\n" + readme},
          {"hdfiles.lst", "Readme.txt;base\r\n"},
          {"Readme.ptc", "r"}},
         {Block({"    <!-- patching HD files with backup-deDE.ZVK -->",
                 "    <archive origin=\"root\" channel=\"0\" path=\"$(GAME)\\Data\\deDE\\backup-deDE.ZVK\">",
                 "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"Readme.txt\" "
                 "input1=\"Readme.ptc\" to=\"$(GAME)\\Readme.txt\" size=\"6?\" /></repack_into>",
                 "    </archive>"})},
         {"with backup-enUS.ZVK -->", "input0=\"$(GAME)\\Readme.txt\""}},
        {"at level 3 the second common archive and, per locale, the alternate one are read",
         [](const std::string& game) {
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\common-2.ZVK", {{"Maps\\North.map", "north"}}));
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\alternate.ZVK", {{"Interface\\Alt.lua", "alt"}}));
         },
         {{"patch.cmd", "TargetVersion 3.0.0.0\r\n"},
          {"patch.lst", smallestList + "Maps\\North.map;North.ptc;base\r\nInterface\\Alt.lua;Alt.ptc;enUS\r\n"}},
         {Block({"     <!-- apply patches to data from Data\\common-2.ZVK -->",
                 "     <archive origin=\"target\" channel=\"0\" path=\"Data\\common-2.ZVK\">"}),
          Block({"     <!-- apply patches to data from Data\\alternate.ZVK -->",
                 "     <archive origin=\"target\" channel=\"0\" path=\"Data\\alternate.ZVK\">"})},
         {}},
        // Without per-locale data the lists carry no locale, so their
        // entries match no slot; no patch archive is opened either.
        {"at level 1 the game archives are read once and nothing is carried over",
         [](const std::string& game) {
             // Turns the smallest game into one of the older layout: common.ZVK goes and a set of
             // archives by subject takes its place, with Emh.ini in interface.ZVK. The patch
             // entries match no slot, yet they keep the map from being empty, so the container is
             // still written, with its three steps empty.
             DeleteFileW(TestSupport::Wide(game + "Data\\common.ZVK").c_str());
             for (std::string name : {"world", "texture", "terrain", "sound", "model", "misc", "fonts", "speech", "tables"})
                 ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\" + name + ".ZVK", {{name + ".txt", name}}));
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\interface.ZVK",
                                                     {{"Emh.ini", "Language=en\r\nCountry=US\r\n"}}));
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\patch.ZVK", {{"Old.txt", "old"}}));
         },
         {{"patch.cmd", "TargetVersion 1.0.0.0\r\n"}},
         {Block({"    <!-- Write patches to Data\\patch.ZVK -->", "    <!-- " + std::string(38, '=') + " -->",
                 "    <repack_into type=\"zvk\" options=\"type_and_creator/Q!dxEmh!\" conflict=\"replace\" "
                 "container=\"Data\\patch.ZVK\">",
                 "     <!-- write delete markers -->", "     <!-- migrate previous files -->", applyStart,
                 "    </repack_into>"})},
         {"Old.txt", "Cache\\Records", "enUS\\patch-enUS"}},
        {"all twelve languages: thirteen slots, each with its patch archive",
         [&otherLocales](const std::string& game) {
             // Eleven locales beside the enUS of the smallest game make twelve, and the common
             // slot makes thirteen. The fragments look at esMX, the last one added.
             for (const std::string& locale : otherLocales)
                 WriteLocaleArchives(game, locale);
         },
         {{"patch.lst", everyLocaleList}},
         {Block({"    <!-- Write patches to Data\\esMX\\patch-esMX.ZVK -->"}),
          Block({"    <create_folder path=\"Cache\\Store\\esMX\" uninstall=\"recursive\" />"})},
         {}},
        {"the partial patch archives beside the internal one, to the first missing",
         [](const std::string& game) {
             // Number 3 is left out on purpose: the search ends there, so the archive with number
             // 4 must not be opened although it exists. The files are empty, as the generator
             // needs them only to be present. The expected end of the script closes three
             // archives, two partial ones and the internal one.
             for (int n : {1, 2, 4})
                 ASSERT_TRUE(TestSupport::WriteBytes(game + "emh-partial-" + std::to_string(n) + ".ZVK", ""));
         },
         {},
         {Block({"  <!-- Open patch archives -->",
                 "  <archive origin=\"root\" channel=\"1\" path=\"$(GAME)\\emh-partial-1.ZVK\" signature=\"{PublicKey}\">",
                 "  <archive origin=\"root\" channel=\"1\" path=\"$(GAME)\\emh-partial-2.ZVK\" signature=\"{PublicKey}\">",
                 "  <archive origin=\"root\" channel=\"1\" path=\"{InternalArchive}\" signature=\"{PublicKey}\">"}),
          Block({"   </target>", "  </archive>", "  </archive>", "  </archive>", "", "</install>"})},
         {"emh-partial-4"}},
        // A subfolder from EmhTest: its files come from the slot's backup
        // archive or, when not there, from the game folder.
        {"EmhTest 2: the test build's folder and its files",
         [](const std::string& game) {
             // The list names three files: Guide.txt is in the backup archive, Editor.cfg is on
             // disk alone, and Missing.txt is nowhere and must be left out without an error. The
             // patch archives move into the subfolder as well, as the container's path shows.
             ASSERT_TRUE(InstallerTest::WriteArchive(game + "Data\\enUS\\backup-enUS.ZVK", {{"Docs\\Guide.txt", "guide"}}));
             TestSupport::MakeFolders(game + "Tools");
             ASSERT_TRUE(TestSupport::WriteBytes(game + "Tools\\Editor.cfg", "editor"));
         },
         {{"patch.cmd", "TargetVersion 2.0.0.0\r\nEmhTest 2\r\n"},
          {"emhtest.lst", "Docs\\Guide.txt;base\r\nTools\\Editor.cfg;base\r\nMissing.txt;base\r\n"}},
         {Block({"", Rule(3), "   <!-- EmhTest -->", Rule(3), "   <repack_into type=\"file\">",
                 "    <target location=\"root\">", "     <create_folder path=\"$(GAME)\\EmhTest\\\" conflict=\"replace\" />",
                 "     <archive origin=\"root\" channel=\"0\" path=\"$(GAME)\\Data\\enUS\\backup-enUS.ZVK\">",
                 "      <repack input0=\"Docs\\Guide.txt\" to=\"$(GAME)\\EmhTest\\Docs\\Guide.txt\" size=\"5\" />",
                 "     </archive>",
                 "     <repack input0=\"$(GAME)\\Tools\\Editor.cfg\" to=\"$(GAME)\\EmhTest\\Tools\\Editor.cfg\" size=\"6\" />",
                 "    </target>", "   </repack_into>"}),
          "container=\"EmhTest\\Data\\patch.ZVK\">"},
         {"Missing.txt"}},
        {"EmhTest 1 and 3 write no test build", nullptr,
         {{"patch.cmd", "TargetVersion 2.0.0.0\r\nEmhTest 1\r\nEmhTest 3\r\n"}},
         {"container=\"Data\\patch.ZVK\">"},
         {"EmhTest"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, because the game functions add and delete files that would
        // change the cases after it.
        ScratchFolder game("Fragments");
        ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
        if (c.game)
            c.game(game.Path());
        const std::string program = game / "Updater.exe";
        ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(
            program, PatchGenTest::PatchArchive(PatchGenTest::PatchWith(InstallerTest::SmallestPatch(), c.changes))));
        PatchGenTest::Generated generated = PatchGenTest::Generate(program);
        // Stands before the assertion on purpose. That assertion ends the test when it fails, and
        // the registry key would then remain and give a later run an uninstall folder.
        Win32Test::Reg(std::string("delete \"") + machineKey + "\" /f");
        ASSERT_EQ(generated.exitCode, 0u) << generated.shown;
        ExpectFragments(generated, game.Path(), c.fragments, c.absent);
    }
}

// A game without per-locale data (a streamed one, whose patch lists carry
// locales) keeps its base archive in the "Data" beside its folder: both the
// patch of the loose file and the rebuilt backup read it there.
TEST(PatchScript, TheBaseArchiveBesideTheGameFolder)
{
    ScratchFolder root("BaseBeside");
    const std::string game = WriteStreamedGame(root);
    // hdfiles.lst names Readme.txt without a locale while the other lists carry one. The survey
    // and the patch entry must still be brought together, and revert.lst then sends the file to
    // the base archive.
    const Files patch = {
        {"patch.cmd", "PatchVersion 2.0.2.510\r\n"},
        {"patch.lst", "Readme.txt;Readme.ptc;base\r\n"},
        {"revert.lst", "Readme.txt;base\r\n"},
        {"hdfiles.lst", "Readme.txt\r\n"},
        {"delete.lst", "\r\n"},
        {"Readme.ptc", "r"},
    };
    const std::string program = game + "Updater.exe";
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(patch)));
    PatchGenTest::Generated generated = PatchGenTest::Generate(program);
    ASSERT_EQ(generated.exitCode, 0u) << generated.shown;
    // Named by its full path: no script path leaves its location.
    const std::string base = "path=\"" + EscapeXML(root / "Data\\base.ZVK") + "\">";
    ExpectFragments(generated, game,
                    {Block({"    <!-- patching HD files for enUS from the hard drive -->",
                            "    <!-- patching HD files from base.ZVK -->", "    <archive origin=\"root\" channel=\"0\" " + base,
                            "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"Readme.txt\" "
                            "input1=\"Readme.ptc\" to=\"$(GAME)\\Readme.txt\" size=\"1?\" /></repack_into>",
                            "    </archive>"}),
                     Block({"    <repack_into type=\"zvk\" options=\"type_and_creator/Q!dxEmh!\" conflict=\"replace\" "
                            "container=\"Data\\backup.ZVK\">",
                            "     <archive origin=\"root\" channel=\"0\" " + base,
                            "     <repack type=\"patch\" input0=\"Readme.txt\" input1=\"Readme.ptc\" to=\"Readme.txt\" size=\"1?\" />",
                            "     </archive>", "    </repack_into>"})},
                    {"$(GAME)\\Data\\base.ZVK", "..\\Data"});

    // Neither there nor beside: the run ends naming the name it looked for.
    DeleteFileW(TestSupport::Wide(root / "Data\\base.ZVK").c_str());
    // The message names the relative path that was tried last, not the full one. The file name
    // sits inside the text's key because the patch carries no texts.
    generated = PatchGenTest::Generate(program);
    EXPECT_EQ(generated.exitCode, 2u);
    EXPECT_EQ(generated.shown, "  ERROR: <File..\\Data\\base.ZVKNotFound> <ContactTechSupport>\nCLICKED: OK\n");
}

// A streamed game's command file: its patch index is not read, and its
// locale is checked against the game's (a game without per-locale data).
TEST(PatchScript, AStreamedGamesCommands)
{
    ScratchFolder root("StreamedCommands");
    const std::string game = WriteStreamedGame(root);
    struct Case {
        const char* commands;
        const char* shown;  // "" when it passes, with the one archive below
    };
    // EmhPatchIndex 1 is refused for an ordinary game, as CommandFileChecks shows. Here it passes,
    // and the index 3 after it has no effect either: the archive is still patch.ZVK.
    const Case cases[] = {
        {"Language deDE\r\n",
         "  ERROR: The software to patch uses locale \"enUS\", but this patch is for the \"deDE\" locale.\nCLICKED: OK\n"},
        {"Language enUS\r\nEmhPatchIndex 1\r\nEmhPatchIndex 3\r\n", ""},
    };
    const std::string program = game + "Updater.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        // The single delete entry for enUS gives the patch something to write, since no patch
        // archive is written from an empty file map.
        const Files patch = {{"patch.cmd", c.commands}, {"patch.lst", "D:Gone.txt;enUS\r\n"},
                             {"revert.lst", "\r\n"}, {"hdfiles.lst", "\r\n"}, {"delete.lst", "\r\n"}};
        ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, PatchGenTest::PatchArchive(patch)));
        PatchGenTest::Generated generated = PatchGenTest::Generate(program);
        if (*c.shown) {
            EXPECT_EQ(generated.exitCode, 2u);
            EXPECT_EQ(generated.shown, c.shown);
            continue;
        }
        ASSERT_EQ(generated.exitCode, 0u) << generated.shown;
        ExpectFragments(generated, game, {"container=\"Data\\patch.ZVK\">"}, {"patch-2", "patch-4"});
    }
}

// A game whose data lies in the "Data" beside its folder, patched by the
// program: each archive found there is read by its full path, the new patch
// archives go into the game's own "Data" (the destination holds everything
// the patch writes, and the game prefers that folder's patch archives), and
// a second run is refused by its version condition.
TEST(PatchScript, AGameWhoseDataLiesBesideItsFolder)
{
    if (!InstallerTest::CanSignPatches())
        GTEST_SKIP() << "the build has no private signing key";
    const char* updater = std::getenv("VARDMOOR_UPDATER");
    ASSERT_NE(updater, nullptr);
    ScratchFolder root("DataBeside");
    const std::string game = root / "Game\\";
    const std::string data = root / "Data\\";
    TestSupport::MakeFolders(game);
    TestSupport::MakeFolders(data + "enUS");
    ASSERT_TRUE(TestSupport::WriteBytes(game + "Emh.exe", Stamped("2.0.1.500")));
    ASSERT_TRUE(InstallerTest::WriteArchive(data + "common.ZVK",
                                            {{"Interface\\Frame.lua", "frame 1"}, {"Tables\\Items.tbl", "items 1"}}));
    // An earlier patch beside the game: index 0 replaces it, so what the
    // patch leaves alone is carried over.
    ASSERT_TRUE(InstallerTest::WriteArchive(data + "patch.ZVK",
                                            {{"Interface\\Frame.lua", "frame 2"}, {"Sound\\Kept.wav", "kept"}}));
    ASSERT_TRUE(InstallerTest::WriteArchive(data + "enUS\\locale-enUS.ZVK", {{"Interface\\Strings.lua", "strings 1"}}));
    ASSERT_TRUE(InstallerTest::WriteArchive(data + "enUS\\speech-enUS.ZVK", {{"Speech\\Hello.wav", "hello"}}));
    // Stored patches: the new version whole.
    auto stored = [](const std::string& target) {
        // A patch that carries its target whole: a header of 24 bytes and then the new bytes. The
        // target's length stands at offset 12, lowest byte first, so "frame 3" with its 7 bytes
        // gives 7, 0, 0, 0 there and a patch of 31 bytes in all.
        std::string patch(24, '\0');
        patch[0] = 24, patch[2] = 4, patch[3] = 1;
        for (int i = 0; i < 4; ++i)
            patch[12 + i] = char(target.size() >> (8 * i));
        return patch + target;
    };
    const std::string newExe = Stamped("2.0.2.510");
    const Files patch = {
        {"patch.cmd", "FileVersionEqualTo $(InstallPath)\\Emh.exe 2.0.1.0 255.255.255.0\r\nTargetVersion 2.0.2.0\r\n"},
        {"patch.lst", "Interface\\Frame.lua;Frame.ptc;base\r\nTables\\Items.tbl;Items.ptc;base\r\n"
                      "Interface\\New.lua;New.ptc;base\r\nInterface\\Strings.lua;Strings.ptc;enUS\r\n"
                      "Emh.exe;Emh.ptc;base\r\n"},
        {"revert.lst", "\r\n"},
        {"hdfiles.lst", "Emh.exe;base\r\n"},
        {"delete.lst", "\r\n"},
        {"Frame.ptc", stored("frame 3")},
        {"Items.ptc", stored("items 2")},
        {"New.ptc", stored("new")},
        {"Strings.ptc", stored("strings 2")},
        {"Emh.ptc", stored(newExe)},
    };
    ASSERT_TRUE(InstallerTest::WriteArchive(game + "emh-final.ZVK", PatchGenTest::PatchArchive(patch)));
    ASSERT_TRUE(InstallerTest::SignPatchArchive(game + "emh-final.ZVK"));
    ASSERT_TRUE(CopyFileW(TestSupport::Wide(updater).c_str(), TestSupport::Wide(game + "Patch.exe").c_str(), FALSE));
    // One text for the contents of a whole folder: a hash per file, sorted by name so that two
    // calls can be compared. Logs and HTML files are left out, because a run writes its own
    // messages there and they would differ although the game did not.
    auto digest = [](const std::string& folder) {
        return TestSupport::RunLinux("cd " + TestSupport::Quoted(folder) +
                                     " && find . -type f ! -name '*.log' ! -name '*.html' | sort | xargs sha256sum");
    };
    // Taken before the program runs, and compared afterwards to show that it wrote nothing into
    // the folder beside the game.
    const std::string beside = digest(data);
    const std::string log = game + "messages.log";
    TestSupport::ChildOutcome outcome = TestSupport::RunProgram(game + "Patch.exe", "--errors=\"" + log + "\"");
    ASSERT_EQ(outcome.exitCode, 0u) << InstallerTest::ReadMessageLog(log) << outcome.errorText;

    struct Entry {
        const char* archive;
        const char* name;
        const char* bytes;
    };
    // Four files must be in the common archive and one in the locale's. Kept.wav comes from the
    // replaced patch.ZVK beside the game, since no list of the patch names it; Frame.lua must have
    // the patch's version and not the older one carried over.
    const Entry entries[] = {
        {"Data\\patch.ZVK", "Interface\\Frame.lua", "frame 3"},
        {"Data\\patch.ZVK", "Tables\\Items.tbl", "items 2"},
        {"Data\\patch.ZVK", "Interface\\New.lua", "new"},
        {"Data\\patch.ZVK", "Sound\\Kept.wav", "kept"},
        {"Data\\enUS\\patch-enUS.ZVK", "Interface\\Strings.lua", "strings 2"},
    };
    for (const Entry& entry : entries) {
        SCOPED_TRACE(std::string(entry.archive) + ": " + entry.name);
        ArchiveHandle written = nullptr;
        ASSERT_TRUE(TFileOpenArchive((game + entry.archive).c_str(), 1000, 0, &written));
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        // An expectation and not an assertion, so that the archive is closed below even when the
        // file cannot be loaded and the remaining entries are still checked. bytes stays null in
        // that case.
        EXPECT_TRUE(TFileLoadFile(entry.name, written, &bytes, &size));
        if (bytes) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), entry.bytes);
            TFileUnloadFile(bytes);
        }
        TFileCloseArchive(written);
    }
    // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both executables in
    // full when they differ.
    EXPECT_TRUE(TestSupport::ReadBytes(game + "Emh.exe") == newExe) << "Emh.exe is not its new version";
    EXPECT_EQ(digest(data), beside) << "the data beside the game folder is only read";

    // The state after the first run. The second log is written into the same folder, but digest
    // leaves logs out, so an equal result means that the refused run changed nothing else.
    const std::string patched = digest(game);
    const std::string second = game + "second.log";
    outcome = TestSupport::RunProgram(game + "Patch.exe", "--errors=\"" + second + "\"");
    EXPECT_EQ(outcome.exitCode, 2u);
    EXPECT_EQ(InstallerTest::ReadMessageLog(second),
              "  ERROR: <Emh.exeExpectedVersion2.0.1.0ExactlyButYouHaveNewer2.0.2.0>\nCLICKED: OK\n");
    EXPECT_EQ(digest(game), patched);
}

// The flow parses the script from the bytes the generator wrote: the file
// it leaves in the temporary data folder, which other processes of the user
// can reach, is never read back, and a link planted at its name is never
// written through.
TEST(PatchScript, TheScriptLeftInTheTemporaryFolderIsNeverReadBack)
{
    if (!InstallerTest::CanSignPatches())
        GTEST_SKIP() << "the build has no private signing key";
    const char* probe = std::getenv("VARDMOOR_UPDATER_PROBE");
    ASSERT_NE(probe, nullptr);
    ScratchFolder outside("OutsideTheRun");
    const std::string victim = outside / "victim.txt";
    struct Case {
        const char* name;
        const char* point;  // where the run is held while the script's name is meddled with
        std::function<void(const std::string& script)> meddle;
        unsigned long exitCode;
    };
    const Case cases[] = {
        {"replaced once written, before the flow parses it", "script:1",
         [](const std::string& script) {
             ASSERT_TRUE(TestSupport::Exists(script));
             // Text that does not parse. If the flow read the file back it would fail on this, so
             // the exit code 0 expected below shows that it used its own bytes.
             ASSERT_TRUE(TestSupport::WriteBytes(script, "<install><broken"));
         },
         0},
        {"a link at its name before it is written", "generate:1",
         [&](const std::string& script) {
             // Created outside the run's folders so that it can be checked at the end: if the
             // script were written through the link, this content would be gone.
             ASSERT_TRUE(TestSupport::WriteBytes(victim, "victim"));
             EXPECT_EQ(TestSupport::RunLinux("ln -s " + TestSupport::Quoted(victim) + " " + TestSupport::Quoted(script) +
                                             " 2>&1"),
                       "");
         },
         2},
    };
    // Lists the temporary data folders that exist at the moment. The handle must be checked before
    // it is closed, because a search without a match returns INVALID_HANDLE_VALUE, which is then
    // also the empty result before the first run.
    auto runFolders = [] {
        std::set<std::string> names;
        WIN32_FIND_DATAA found;
        HANDLE search =
            FindFirstFileA((TestSupport::TempPath() + "Vardmoor Installer Temporary Data - *").c_str(), &found);
        for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileA(search, &found))
            names.insert(TestSupport::TempPath() + found.cFileName + "\\");
        if (search != INVALID_HANDLE_VALUE)
            FindClose(search);
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder game("HeldPatch");
        ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
        ASSERT_TRUE(InstallerTest::WriteArchive(game / "emh-final.ZVK",
                                                PatchGenTest::PatchArchive(InstallerTest::SmallestPatch())));
        ASSERT_TRUE(InstallerTest::SignPatchArchive(game / "emh-final.ZVK"));
        ASSERT_TRUE(CopyFileW(TestSupport::Wide(probe).c_str(), TestSupport::Wide(game / "Patch.exe").c_str(), FALSE));
        const std::string log = game / "messages.log";
        // Must be taken before the program starts. Folders left by other runs may already be
        // there, and the difference is what identifies this run's folder.
        const std::set<std::string> before = runFolders();
        TestSupport::ChildOutcome outcome;
        std::string script;  // its name in the run's temporary data folder
        // Declared outside the inner scope so that it can be joined after the hold has ended.
        // Between its start and the join the test must not return, since destroying a thread that
        // is still joinable ends the whole process; hence no assertion is used directly in that
        // scope.
        std::thread run;
        {
            InstallerTest::ProbeHold hold(c.point);
            // The program runs in a thread of its own because RunProgram waits for its end, while
            // this thread has to act in the middle of the run. outcome belongs to that thread
            // until it is joined.
            run = std::thread([&] { outcome = TestSupport::RunProgram(game / "Patch.exe", "--errors=\"" + log + "\""); });
            if (hold.Reached()) {
                // The run's own folder is the one that was not there before.
                for (const std::string& name : runFolders())
                    if (!before.count(name))
                        script = name + "InstallerFileList.xml";
                EXPECT_FALSE(script.empty());
                if (!script.empty())
                    c.meddle(script);
            } else {
                ADD_FAILURE() << "the run was never held";
            }
        }
        // From here on outcome and the log are complete and may be read.
        run.join();
        const std::string shown = InstallerTest::ReadMessageLog(log);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << shown << outcome.errorText;
        ArchiveHandle patched = nullptr;
        // The smallest game has no patch.ZVK of its own, so the archive opens only if the run
        // installed one.
        const bool installed = TFileOpenArchive((game / "Data\\patch.ZVK").c_str(), 1000, 0, &patched);
        if (c.exitCode == 0) {
            // What the generator wrote was installed.
            ASSERT_TRUE(installed) << shown;
            EXPECT_TRUE(TFileIsDeleteMarker("Gone.txt", patched));
            TFileCloseArchive(patched);
        } else {
            EXPECT_FALSE(installed);
            // The message names the script's full path, which ties the failure to the planted link
            // and not to some other file that could not be created.
            EXPECT_EQ(shown, "  ERROR: <CouldntCreateFile" + script +
                                 "> <ContactTechSupport> (InstallerFile::Create)\nCLICKED: OK\n");
            EXPECT_EQ(TestSupport::ReadBytes(victim), "victim");
        }
    }
}

// The generator's records, its name pool and the left-over walk.
#include <gtest/gtest.h>

#include <algorithm>

#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "Repack/ZVKFile.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::ScratchFolder;

// The extension decides first and the whole path only breaks ties, both without case. The dot in
// Dir.x belongs to the folder, so that path has an empty extension like Makefile, and both sort
// ahead of tbl and txt.
TEST(PatchRecords, TheFileMapOrdersByExtensionThenPathWithoutCase)
{
    PatchFileMap map;
    for (const char* path : {"b.txt", "A.TXT", "c.tbl", "Makefile", "Dir.x\\noext"})
        map.emplace(path, MakePatchListEntry(path, 0, false, "base"));
    std::vector<std::string> order;
    for (const auto& [path, entry] : map)
        order.push_back(path);
    EXPECT_EQ(order, (std::vector<std::string>{"Dir.x\\noext", "Makefile", "c.tbl", "A.TXT", "b.txt"}));

    // One key without case; each locale found by its own, the first without
    // per-locale data.
    PatchFileMap locales;
    // Keys that differ only in case stay as separate entries, so a lookup has to tell them apart
    // by the entry's own locale.
    locales.emplace("Foo.lua", MakePatchListEntry("one", 0, false, "enUS"));
    locales.emplace("FOO.LUA", MakePatchListEntry("two", 0, false, "deDE"));
    EXPECT_EQ(locales.count("foo.lua"), 2u);
    // The locale is compared without case too, so dede finds deDE. An unknown locale gives end()
    // when data is per locale; otherwise the argument is not looked at, and frFR still finds an
    // entry.
    EXPECT_EQ(FindPatchFileEntry(locales, "foo.LUA", "dede", true)->second.name, "two");
    EXPECT_EQ(FindPatchFileEntry(locales, "Foo.lua", "enUS", true)->second.name, "one");
    EXPECT_EQ(FindPatchFileEntry(locales, "Foo.lua", "frFR", true), locales.end());
    EXPECT_EQ(FindPatchFileEntry(locales, "Foo.lua", "frFR", false)->second.name, "one");

    // The constructor derives resolved from the migrated and delete flags. A patch list entry has
    // neither, so it starts unresolved.
    const PatchFileEntry migrated = MakeMigratedEntry(InternString("Data\\patch.ZVK"), 7, "base");
    EXPECT_TRUE(migrated.resolved && migrated.migrated && !migrated.deleteFile);
    EXPECT_TRUE(MakeDeleteEntry("enUS").resolved);
    EXPECT_FALSE(MakePatchListEntry("x", 1, true, "base").resolved);
}

TEST(PatchRecords, PooledNamesKeepTheirAddressAndTheirWholeText)
{
    const char* first = InternString("Data\\common.ZVK");
    EXPECT_EQ(InternString(std::string("Data\\common.ZVK")), first);
    // The pool compares exact text, unlike the file map, so another case gets its own address.
    EXPECT_NE(InternString("data\\common.zvk"), first);
    // Well past what a fixed pool of 8 KiB holds: nothing is cut, and the
    // first addresses still name their texts.
    std::vector<std::pair<std::string, const char*>> pooled;
    // Each name has 57 to 59 characters, 23,490 in all, so the set also has to grow several times
    // while earlier addresses are held.
    for (int i = 0; i < 400; ++i) {
        std::string name = "Data\\" + std::string(40, char('a' + i % 26)) + "\\patch-" + std::to_string(i) + ".ZVK";
        pooled.emplace_back(name, InternString(name));
    }
    // Checked only after the last insertion, so that the earliest addresses have lived through
    // that growth.
    for (const auto& [name, address] : pooled) {
        EXPECT_EQ(std::string(address), name);
        EXPECT_EQ(InternString(name), address);
    }
    EXPECT_STREQ(first, "Data\\common.ZVK");
}

TEST(PatchRecords, TheLeftoverWalkListsOnlyWhatLiesInsideTheBuildFolder)
{
    ScratchFolder outside("LeftoverOutside");
    ScratchFolder build("LeftoverBuild");
    // This name passes the left-over filter, so a walk that followed the link made below would
    // list it and fail the comparison.
    ASSERT_TRUE(TestSupport::WriteBytes(outside / "x.Trash", "elsewhere"));
    std::vector<std::string> expected = {build / "old.TRASH|old.TRASH|5"};
    std::string deep = build.Path();
    std::string relative;
    // The walk starts in the root with depth 15 and hands one less to each level. Level 15 is
    // searched with depth 0: it lists its own file but does not enter level 16.
    for (int level = 1; level <= 16; ++level) {
        deep += "d\\";
        relative += "d\\";
        const std::string name = "level" + std::to_string(level) + ".Temporary";
        TestSupport::MakeFolders(deep);
        ASSERT_TRUE(TestSupport::WriteBytes(deep + name, "t"));
        // Folders down to 15 levels below are searched.
        if (level <= 15)
            expected.push_back(deep + name + "|" + relative + name + "|1");
    }
    ASSERT_TRUE(TestSupport::WriteBytes(build / "old.TRASH", "12345"));
    // Only the last extension counts, here bak.
    ASSERT_TRUE(TestSupport::WriteBytes(build / "x.trash.bak", "kept"));
    // The script would read it as a symbol.
    ASSERT_TRUE(TestSupport::WriteBytes(build / "{InternalArchive}.Trash", "a symbol"));
    // A path of 270 characters, made from Linux.
    const std::string longFolder = build.Path() + std::string(180 - build.Path().size(), 'L');
    // The folder has 180 characters, the separator 1, the run of n 83 and the extension with its
    // dot 6, which makes 270. The expected lines leave this file out.
    const std::string longName = std::string(270 - longFolder.size() - 1 - 6, 'n') + ".Trash";
    TestSupport::RunLinux("mkdir -p " + TestSupport::Quoted(longFolder) + " && printf x >" +
                          TestSupport::Quoted(longFolder) + "/" + longName);
    // Proves the long file exists; without it, a failed creation would look like a correct
    // omission.
    ASSERT_EQ(TestSupport::RunLinux("ls " + TestSupport::Quoted(longFolder)), longName + "\n");
    // A link to a folder outside: never entered.
    TestSupport::RunLinux("ln -s " + TestSupport::Quoted(outside.Path()) + " " + TestSupport::Quoted(build / "link"));

    std::vector<std::string> lines;
    FindLeftoverFiles(LeftoverWalk(IsLeftoverFile, [&](const std::string& line) { lines.push_back(line); },
                                   build.Path(), "", "%s|%s|%u", 15));
    // Wine cannot remove a folder link: Linux does.
    TestSupport::RunLinux("rm " + TestSupport::Quoted(build / "link"));
    // The order of enumeration is not part of the contract, so both lists are sorted.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST(PatchRecords, FontFilesAreBlankedInPlace)
{
    ScratchFolder folder("BlankFonts");
    const char* fonts[] = {"Fonts\\CNFONT1.TTF", "Fonts\\CNFONT2.TTF", "Fonts\\CNFONT3.TTF", "Fonts\\CNFONT4.TTF",
                           "Fonts\\CNFONT5.ttf"};
    InstallerTest::Files files = {{"Fonts\\Kept.ttf", std::string(3000, 'k')}};
    for (const char* font : fonts)
        files.push_back({font, std::string(5000, 'f') + font});
    const std::string archive = folder / "fonts.ZVK";
    ASSERT_TRUE(InstallerTest::WriteArchive(archive, files));
    std::vector<std::pair<uint64_t, uint32_t>> stored;
    {
        // The inner scope closes the archive and its files before the fonts are blanked and the
        // raw bytes read back.
        ZVKArchive opened;
        ASSERT_FALSE(opened.Open(archive, 0).IsFailure());
        for (const char* font : fonts) {
            ZVKFile file;
            ASSERT_FALSE(file.OpenFromArchive(font, opened.GetHandle()).IsFailure());
            // The position and compressed size mark the stored bytes inside the archive, which is
            // what must turn to zeros; the archive keeps its layout.
            stored.emplace_back(TFileGetFilePosition(file.GetIOUnit()), TFileGetCompressedSize(file.GetIOUnit()));
        }
    }
    ASSERT_TRUE(BlankFontFiles(folder.Path(), archive));
    const std::string bytes = TestSupport::ReadBytes(archive);
    for (const auto& [position, size] : stored)
        EXPECT_EQ(bytes.substr(position, size), std::string(size, '\0'));
    std::vector<uint8_t> kept;
    ZVKArchive opened;
    ASSERT_FALSE(opened.Open(archive, 0).IsFailure());
    // A file stored beside the fonts must still open and unpack to its old content.
    ASSERT_FALSE(ReadZVKFileIntoBuffer("Fonts\\Kept.ttf", opened.GetHandle(), kept).IsFailure());
    EXPECT_EQ(std::string(kept.begin(), kept.end()), std::string(3000, 'k'));
    EXPECT_FALSE(BlankFontFiles(folder.Path(), folder / "missing.ZVK"));

    // Through a link to the archive, or to the folder holding it, nothing
    // outside the game folder is written.
    ScratchFolder game("BlankFontsGame");
    ScratchFolder outside("BlankFontsOutside");
    ASSERT_TRUE(InstallerTest::WriteArchive(outside / "fonts.ZVK", files));
    const std::string before = TestSupport::ReadBytes(outside / "fonts.ZVK");
    TestSupport::MakeFolders(game / "File");
    ASSERT_TRUE(TestSupport::MakeLinuxLink(outside / "fonts.ZVK", game / "File\\fonts.ZVK"));
    ASSERT_TRUE(TestSupport::MakeLinuxLink(StripTrailingChar(outside.Path(), '\\'), game / "Folder"));
    // The first path has the link as its last part, the second has it in the middle. The bytes are
    // compared as well, since a refusal alone would not show that nothing was written.
    for (const char* linked : {"File\\fonts.ZVK", "Folder\\fonts.ZVK"}) {
        EXPECT_FALSE(BlankFontFiles(game.Path(), game / linked)) << linked;
        EXPECT_EQ(TestSupport::ReadBytes(outside / "fonts.ZVK"), before) << linked;
    }
}

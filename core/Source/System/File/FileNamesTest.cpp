// Names compared as the file system compares them, and items reached
// through links, made from the Linux side.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "System/File/File.h"
#include "System/String/String.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

std::string UTF8(const std::wstring& units)
{
    char out[64] = {};
    String::ConvertUTF16ToUTF8(out, sizeof out, units.c_str(), int(units.size()));
    return out;
}

TEST(FileNames, CompareAsTheFileSystemDoes)
{
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"CAFÉ.TXT", "café.txt", true},
        {"ΣΊΣΥΦΟΣ", "σίσυφοσ", true},
        {"ΜΠΑΛΑ", "μπάλα", false},  // the accent is a letter of its own
        {"ДАННЫЕ\\Ёж.txt", "данные/ёж.TXT", true},
        {"STRASSE", "straße", false},  // no folding that changes the length
        {"ΟΔΟΣ", "οδοσ", true},
        {"ΟΔΟΣ", "οδος", false},  // a final sigma is no capital's small letter
        {"x", "x\\", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(File::NamesEqual(c.a, c.b), c.equal);
        EXPECT_EQ(File::FoldName(c.a) == File::FoldName(c.b), c.equal);
        EXPECT_EQ(File::CompareNames(c.a, c.b) == 0, c.equal);
        EXPECT_EQ(File::CompareNames(c.a, c.b), -File::CompareNames(c.b, c.a));
    }
    // Every width of UTF-8 comes back whole from the folding.
    EXPECT_EQ(File::FoldName("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"), "A\xC3\x89\xE2\x82\xAC\xF0\x9F\x98\x80Z");
    // A folder before what lies below it, and that in one run.
    EXPECT_LT(File::CompareNames("Data", "Data!"), 0);
    EXPECT_LT(File::CompareNames("Data!", "data\\a"), 0);
    EXPECT_LT(File::CompareNames("DATA\\a", "data\\é"), 0);
    EXPECT_LT(File::CompareNames("data\\ÿÿ", "Data]"), 0);
    EXPECT_TRUE(File::StartsWithName("C:\\Dest\\ДАННЫЕ\\x", "c:/dest/данные\\"));
    EXPECT_FALSE(File::StartsWithName("C:\\Dest", "C:\\Dest\\"));
}

// Every unit the table folds, and every unit it leaves, agrees with the
// system's own ordinal comparison without case.
TEST(FileNames, EveryUnitFoldsAsTheOrdinalComparisonOfTheSystem)
{
    int disagreements = 0;
    for (uint32_t unit = 1; unit < 0x10000; ++unit) {
        if (unit >= 0xD800 && unit < 0xE000)
            continue;
        wchar_t in = wchar_t(unit), mapped[2][1] = {};
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, &in, 1, mapped[0], 1);
        LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, &in, 1, mapped[1], 1);
        for (const auto& other : mapped) {
            bool system = CompareStringOrdinal(&in, 1, other, 1, TRUE) == CSTR_EQUAL;
            bool ours = File::NamesEqual(UTF8(std::wstring(1, in)).c_str(), UTF8(std::wstring(1, other[0])).c_str());
            if (system != ours && ++disagreements < 10)
                ADD_FAILURE() << std::hex << unit << " against " << unsigned(other[0]);
        }
    }
    EXPECT_EQ(disagreements, 0);
}

// The names compare as the entry points hand them to the system: any bytes,
// decoded as the UTF-16 conversion of the entry points decodes them.
TEST(FileNames, AnyBytesDecodeAsTheEntryPointsDecodeThem)
{
    uint32_t seed = 20240611;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int length = 1 + next() % 12; length > 0; --length) {
            uint8_t byte = next();
            text += char(byte % 4 == 0 ? 'a' + byte % 26 : byte | 0x80);
        }
        wchar_t wide[64] = {};
        String::ConvertUTF8ToUTF16(wide, 64, text.c_str(), -1);
        char back[256] = {};
        String::ConvertUTF16ToUTF8(back, sizeof back, wide, -1);
        ASSERT_TRUE(File::NamesEqual(text.c_str(), back)) << round;
        ASSERT_EQ(File::FoldName(text.c_str()), File::FoldName(back)) << round;
    }
}

struct Links : testing::Test {
    TestSupport::ScratchFolder folder{"names_links"};
    TestSupport::ScratchFolder outside{"names_links_outside"};
    std::string P(const std::string& name) const { return folder / name; }
    void SetUp() override
    {
        TestSupport::MakeFolders(P("Dest\\Data"));
        TestSupport::WriteBytes(P("Dest\\Data\\own.txt"), "own");
        TestSupport::WriteBytes(outside / "victim.txt", "victim");
        ASSERT_TRUE(TestSupport::MakeLinuxLink(outside.Path(), P("Dest\\Link")));
        ASSERT_TRUE(TestSupport::MakeLinuxLink(outside / "victim.txt", P("Dest\\Data\\file-link.txt")));
    }
};

TEST_F(Links, AnItemReachedThroughALinkIsRefused)
{
    const std::string base = P("Dest\\");
    struct Case {
        std::string path;
        bool reached;
        bool linkByAttributes;
    } cases[] = {
        {P("Dest\\Data\\own.txt"), true, false},
        {P("DEST\\data\\OWN.TXT"), true, false},  // spelled otherwise, the same item
        {P("Dest\\Data\\\\own.txt"), true, false},
        {P("Dest\\Data\\"), true, false},
        {base, true, false},
        {P("Dest\\Data\\missing.txt"), true, false},  // nothing there is followed
        {P("Dest\\Link"), false, true},
        {P("Dest\\Link\\victim.txt"), false, true},
        {P("Dest\\Link\\missing.txt"), false, true},
        // Wine shows a link to a file as a plain file; only resolving tells.
        {P("Dest\\Data\\file-link.txt"), false, false},
        {P("Dest2\\x"), false, true},  // not below the base
        {P("Elsewhere"), false, true},
    };
    std::string resolved;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(File::IsReachedWithoutLinks(base.c_str(), c.path.c_str()), c.reached);
        EXPECT_EQ(File::IsReachedWithoutLinks(base.c_str(), c.path.c_str(), &resolved), c.reached);
        EXPECT_EQ(File::HasLinkBelow(base.c_str(), c.path.c_str()), c.linkByAttributes);
    }
    std::string direct;
    ASSERT_TRUE(File::GetResolvedPath(P("Dest").c_str(), &direct));
    EXPECT_TRUE(File::NamesEqual(resolved.c_str(), direct.c_str())) << resolved;
    std::string victim;
    ASSERT_TRUE(File::GetResolvedPath(P("Dest\\Link\\victim.txt").c_str(), &victim));
    EXPECT_TRUE(File::NamesEqual(victim.c_str(), (outside / "victim.txt").c_str())) << victim;
    EXPECT_FALSE(File::GetResolvedPath(P("Dest\\missing").c_str(), &victim));
}

// The walk tells what it found at the item itself, so that the step after
// the check need not ask again; where it did not ask the item, it says so.
TEST_F(Links, TheWalkTellsWhatItFoundAtTheItem)
{
    const std::string base = P("Dest\\");
    struct Case {
        std::string path;
        uint32_t kind;
    } cases[] = {
        {P("Dest\\Data\\own.txt"), FileKind::Regular},
        {P("Dest\\Data"), FileKind::Directory},
        {P("Dest\\Data\\missing.txt"), FileKind::Missing},
        {P("Dest\\Gone\\missing.txt"), FileKind::NotAsked},  // its folder is not there
        {P("Dest\\Link\\victim.txt"), FileKind::NotAsked},
        {P("Dest\\Link"), FileKind::NotAsked},
        {base, FileKind::NotAsked},
        {P("Elsewhere"), FileKind::NotAsked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        uint32_t kind = 12345;
        File::HasLinkBelow(base.c_str(), c.path.c_str(), &kind);
        EXPECT_EQ(kind, c.kind);
    }
}

// Texts are judged by where the system takes them: a walk that asked each
// part as written would let a ".." climb out of the base.
TEST_F(Links, DotPartsAndRelativePathsAreJudgedWhereTheyLead)
{
    const std::string base = P("Dest\\");
    struct Case {
        std::string path;
        bool reached;
    } cases[] = {
        {P("Dest\\Data\\..\\Data\\own.txt"), true},
        {P("Dest\\.\\Data\\own.txt"), true},
        {P("Dest\\Data\\..\\..\\Elsewhere\\x.txt"), false},
        {P("Dest\\Data\\..\\Link\\victim.txt"), false},
        {"Data\\own.txt", true},  // relative to the working folder, the base
        {"Link\\victim.txt", false},
        {"..\\Elsewhere\\x.txt", false},
    };
    char saved[File::PathBufferSize];
    ASSERT_TRUE(File::GetWorkingDirectory(saved));
    ASSERT_TRUE(File::SetWorkingDirectory(P("Dest").c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(File::IsReachedWithoutLinks(base.c_str(), c.path.c_str()), c.reached);
        EXPECT_EQ(File::HasLinkBelow(base.c_str(), c.path.c_str()), !c.reached);
        EXPECT_EQ(File::IsFileReachedWithoutLinks(base.c_str(), c.path.c_str()), c.reached);
    }
    EXPECT_TRUE(File::SetWorkingDirectory(saved));
}

}  // namespace

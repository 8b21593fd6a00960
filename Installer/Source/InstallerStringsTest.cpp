/*
 * Checks the text helpers against literal cases, stored reference lines and xmllint as an
 * independent XML reader. Tests of localized text fill InstallerLocalization through ScopedTable,
 * where a key without a value comes back as "<key>". The escape and random-number tests stop with
 * a failure when the test data is absent. The random test sets the process-wide seed and leaves it
 * changed.
 */
#include "InstallerStrings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;

TEST(InstallerStrings, SlashesTrimmingAndCase)
{
    EXPECT_EQ(ToBackslashes("a/b\\c/"), "a\\b\\c\\");
    EXPECT_EQ(NormalizePathSlashes("C:/x"), "C:\\x");
    EXPECT_EQ(StripTrailingSeparators("C:\\dir\\/\\"), "C:\\dir");
    EXPECT_EQ(StripTrailingSeparators("\\/"), "");
    EXPECT_EQ(StripTrailingChar("abccc", 'c'), "ab");
    EXPECT_EQ(EnsureTrailingChar("", '\\'), "\\");
    EXPECT_EQ(EnsureTrailingChar("dir\\", '\\'), "dir\\");
    EXPECT_EQ(EnsureTrailingChar("dir", '\\'), "dir\\");
    EXPECT_EQ(RemoveChar("a-b-c", '-'), "abc");
    EXPECT_EQ(ReplaceChar("a.b.c", '.', '_'), "a_b_c");
    char buffer[] = "x/y/z";
    EXPECT_STREQ(ReplaceCharInPlace(buffer, '/', '\\'), "x\\y\\z");
    EXPECT_TRUE(StartsWith("InstallCD\\Unpack", "InstallCD"));
    EXPECT_FALSE(StartsWith("Inst", "InstallCD"));
    EXPECT_TRUE(StartsWith("x", ""));
    // The two bytes of the accented letter must come through untouched, as only ASCII letters
    // change case.
    EXPECT_EQ(MakeUpperCase("abc\xC3\xBC-z"), "ABC\xC3\xBC-Z");
    EXPECT_EQ(MakeLowerCase("ABC\xC3\x9C"), "abc\xC3\x9C");
    // The length is passed because the literal starts with a NUL, which would otherwise make the
    // string empty.
    EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
}

TEST(InstallerStrings, FieldsAndIntegerLists)
{
    struct Case {
        const char* text;
        int n;
        const char* field;
    };
    // Field 1 of "a,,b" is empty and field 3 does not exist, yet both give "", so the result alone
    // cannot tell them apart.
    const Case cases[] = {
        {"a,,b", 0, "a"}, {"a,,b", 1, ""},  {"a,,b", 2, "b"},   {"a,,b", 3, ""},
        {"whole", 0, "whole"}, {"whole", 1, ""}, {"", 0, ""}, {",", 1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetDelimitedField(c.text, ',', c.n), c.field) << c.text << " " << c.n;
    EXPECT_EQ(GetDelimitedField(nullptr, ',', 0), "");

    auto list = [](const char* text) {
        std::vector<int32_t> values = {-9};  // appended to, never cleared
        ParseIntList(text, values);
        return values;
    };
    EXPECT_EQ(list("3,5,,7"), (std::vector<int32_t>{-9, 3, 5}));
    // Text that is no number counts as 0 and does not end the list, unlike the empty field above.
    EXPECT_EQ(list("1,2,x,4"), (std::vector<int32_t>{-9, 1, 2, 0, 4}));
    EXPECT_EQ(list(""), (std::vector<int32_t>{-9}));
}

TEST(InstallerStrings, PathRoots)
{
    struct Case {
        const char* path;
        const char* root;
    };
    // A root keeps its closing separator when the path has one, and its slashes come back
    // converted, as "c:/games" shows.
    const Case cases[] = {
        {"C:\\Games\\Emberhold", "C:\\"}, {"c:/games", "c:\\"},
        {"relative\\path", "<unknown>"},  {"", "<unknown>"},
        {"\\\\server\\share\\file", "\\\\server\\share\\"},
        {"//server", "\\\\server"},  // the file stack counts one past this text
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetPathRoot(c.path), c.root) << c.path;
}

TEST(InstallerStrings, ByteSizes)
{
    // With no entries every lookup misses, so the key returns in angle brackets with its hole
    // filled, and the numbers can be checked without a translation.
    ScopedTable table(InstallerLocalization, {});
    struct Case {
        uint64_t bytes;
        bool dash;
        const char* text;
    };
    // The two values around 2^30 pin the change of unit. There is none above GB, so 5 << 40 bytes
    // read as 5120.0.
    const Case cases[] = {
        {0, true, "--"},
        {0, false, "<0.0MB>"},
        {1048576, true, "<1.0MB>"},
        {1073741823, false, "<1024.0MB>"},
        {1073741824, false, "<1.0GB>"},
        {5ull << 40, false, "<5120.0GB>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatByteSize(c.bytes, c.dash), c.text) << c.bytes;
    // The key is the text between the braces, format hole included. Below, 3 << 19 is 1572864, or
    // 1.5 times 2^20.
    InstallerLocalization.SetPermanentSymbol("%.1fMB", "%.1f MiB");
    EXPECT_EQ(FormatByteSize(3 << 19, false), "1.5 MiB");
}

TEST(InstallerStrings, EscapingMatchesTheReferenceForEveryByte)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    std::vector<std::string> lines = TestSupport::ReadDataLines("escape.txt");
    // Line b holds the expected results for byte b, so there must be one line for each byte value.
    ASSERT_EQ(lines.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        std::string one(1, char(b));
        char expected[64];
        std::string line = lines[size_t(b)];
        // The results are compared as hexadecimal because EscapeXML returns a NUL byte unchanged,
        // which would end a "%s" early. The longest line, for the double quote, takes 29
        // characters of the 64.
        std::snprintf(expected, sizeof expected, "%02x %s %s %s", b, HexEncode(EscapeURL(one)).c_str(),
                      HexEncode(EscapeURLComponent(one)).c_str(), HexEncode(EscapeXML(one)).c_str());
        EXPECT_EQ(expected, TestSupport::TrimLineEnds(line));
    }
    EXPECT_EQ(EscapeURLComponent("a b&c\t"), "a%20b%26c%09");
    // '?', '&' and '#' have a meaning in a whole URL, so only the component form escapes them.
    EXPECT_EQ(EscapeURL("a?b&c#d"), "a?b&c#d");
    EXPECT_EQ(EscapeXML("it's <\"&\">"), "it's &lt;&quot;&amp;&quot;&gt;");
}

// What IsXMLText admits is what a standard reader takes as an attribute's
// text once escaped.
TEST(InstallerStrings, XMLTextIsWhatAReaderTakes)
{
    TestSupport::ScratchFolder folder("XMLText");
    const std::string document = folder / "text.xml";
    // Among the refused texts are an overlong NUL (C0 80), a surrogate (ED A0 80), a value past
    // U+10FFFF (F4 90 80 80) and a lead byte without its continuation (C3 followed by a
    // parenthesis).
    const std::string cases[] = {
        "plain & <quoted\">", "tab\t line\n end\r", "\x7f", "\xC3\xA9", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80",
        "\xF4\x8F\xBF\xBF", std::string("a\0b", 3), "\x01", "\x1f", "\x80", "\xC3", "\xC3(", "\xC0\x80",
        "\xE0\x80\xAF", "\xED\xA0\x80", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
        "\xFF",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(HexEncode(text));
        ASSERT_TRUE(TestSupport::WriteBytes(
            document, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a b=\"" + EscapeXML(text) + "\"/>\n"));
        // The echo runs only when xmllint exits with 0, which turns its exit status into the
        // compared text; its own output is discarded.
        const bool read = TestSupport::RunLinux("xmllint --noout " + TestSupport::Quoted(document) +
                                                " >/dev/null 2>&1 && echo read") == "read\n";
        EXPECT_EQ(IsXMLText(text), read);
    }
}

TEST(InstallerStrings, NextRandomFollowsItsGenerator)
{
    SetRandomSeed(0);
    EXPECT_EQ(NextRandom(), 54236u);
    // The seed left behind is the full second step; its upper 16 bits are the 54236 just returned.
    EXPECT_EQ(GetRandomSeed(), 3554416254u);

    ASSERT_TRUE(TestSupport::HaveTestData());
    for (const std::string& line : TestSupport::ReadDataLines("random.txt")) {
        // A line holds a seed, the five draws that follow from it and the seed left after the
        // fifth.
        std::istringstream in(line);
        uint32_t seed, value, last;
        in >> seed;
        SetRandomSeed(seed);
        for (int i = 0; i < 5; ++i) {
            in >> value;
            EXPECT_EQ(NextRandom(), value) << line;
        }
        in >> last;
        EXPECT_EQ(GetRandomSeed(), last) << line;
    }
}

TEST(InstallerStrings, WideConversions)
{
    // The last character takes four bytes in UTF-8 and a surrogate pair in UTF-16, and the
    // accented ones two bytes and one unit, so the lengths differ between the forms.
    std::string utf8 = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";
    std::wstring wide = L"Gr\u00fc\u00df \xD83D\xDE00";
    EXPECT_EQ(UTF8StringToWide(utf8), wide);
    EXPECT_EQ(UTF8CStringToWide(utf8.c_str()), wide);
    EXPECT_EQ(WideStringToUTF8(wide), utf8);
    EXPECT_EQ(WideCStringToUTF8(wide.c_str()), utf8);
    EXPECT_EQ(UTF8StringToWide(std::string("a\0b", 3)), L"a");  // ends at the first NUL
    EXPECT_EQ(WideCStringToUTF8(nullptr), "");
    EXPECT_EQ(UTF8CStringToWide(nullptr), L"");
    // A long text shows that the buffers grow with the input.
    std::string longText(5000, 'x');
    EXPECT_EQ(WideStringToUTF8(UTF8StringToWide(longText)), longText);
}

TEST(InstallerStrings, PrettyNamesAreLocalized)
{
    ScopedTable table(InstallerLocalization,
                      {{"Pretty_enUS", "English (US)"}, {"Pretty_x%sy", "found"}, {"Pretty_pct", "100% %s %n"}});
    EXPECT_EQ(GetPrettyName("enUS"), "English (US)");
    EXPECT_EQ(GetPrettyName("deDE"), "<Pretty_deDE>");
    // Neither the name nor the value is a format: the key is looked up as
    // the name makes it, and the value comes back as it stands.
    EXPECT_EQ(GetPrettyName("%s%n"), "<Pretty_%s%n>");
    EXPECT_EQ(GetPrettyName("x%sy"), "found");
    EXPECT_EQ(GetPrettyName("pct"), "100% %s %n");
}

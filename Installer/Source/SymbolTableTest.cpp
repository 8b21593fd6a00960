/*
 * Checks the tables' substitution, its size limits, the two maps and the reading and writing of
 * table lines, along with the TextReader rules that ReadTable relies on. The bounds are tested to
 * the byte, with values sized from MaxExpandedLength. Lines written by WriteTable are decoded by
 * xmllint rather than the program's own XML parser, so the round trip does not depend on that
 * parser. Two tests work on tables of the process instead of local ones.
 */
#include "SymbolTable.h"

#include <gtest/gtest.h>

#include <string>

#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TextReader.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;

// A LocalizationTable marks a missing name with angle brackets, so a failed lookup can be told
// from a reference that was never tried.
TEST(SymbolTable, SubstitutesEachReferenceOnce)
{
    LocalizationTable table;
    table.SetPermanentSymbol("A", "x");
    table.SetPermanentSymbol("B", "y");
    table.SetPermanentSymbol("C", "{B}");
    // The empty name is a key like others when set directly, though ReadTable would skip it.
    table.SetPermanentSymbol("", "empty");
    struct Case {
        const char* text;
        const char* expected;
    };
    // In the last case the leading brace is passed over, {A} becomes x, and the scan then meets an
    // opening brace with no partner and ends.
    const Case cases[] = {
        {"{A}{B}", "xy"},
        {"{C}", "{B}"},                       // a value's reference waits for a second pass
        {"a{A", "a{A"},                       // no closing brace: the rest stays
        {"{A} {x{B}", "x <x{B>"},             // the name runs through the second brace
        {"{}", "empty"},
        {"{Missing}!", "<Missing>!"},
        {"no references", "no references"},
        {"}{A}{", "}x{"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table.Substitute(c.text), c.expected) << c.text;
    EXPECT_EQ(table.Substitute(table.Substitute("{C}")), "y");
    // The length of 7 is needed to get {B} into the string at all: built from the bare literal, it
    // would end at the NUL.
    EXPECT_EQ(table.Substitute(std::string("{A}\0{B}", 7)), "x");  // read up to the NUL
}

// A result past the bound is not made: the text comes back as given and the
// refusal is counted; a table with a budget stops once its substitutions
// have added that much in all, until its next reset.
TEST(SymbolTable, ExpansionsStopAtTheirBounds)
{
    const size_t most = SymbolTable::MaxExpandedLength;
    LocalizationTable table;
    table.SetPermanentSymbol("Half", std::string(most / 2, 'h'));
    table.SetPermanentSymbol("Less", std::string(most / 2 - 1, 'l'));
    table.SetPermanentSymbol("Empty", "");
    // Exactly at the bound: before the second replacement the text has 2097158 bytes, the value
    // adds 2097146, and the sum is 4194304.
    EXPECT_EQ(table.Substitute("{Half}{Half}").size(), most);
    EXPECT_EQ(table.GetRefusedExpansions(), 0u);
    // The one extra byte leaves room for 2097145 where 2097146 are needed. The first replacement,
    // already made, is undone as well.
    EXPECT_EQ(table.Substitute("{Half}{Half}!"), "{Half}{Half}!");
    // Refused at {Less}, since the text still to be scanned counts too: 2097139 bytes are left and
    // 2097145 needed.
    EXPECT_EQ(table.Substitute("{Half}{Less}!{Half}"), "{Half}{Less}!{Half}");
    EXPECT_EQ(table.GetRefusedExpansions(), 2u);

    // A text already past the bound still loses what its references give up.
    std::string longText = std::string(most, 'x') + "{Empty}";
    // An empty value is shorter than its reference, so the bound is not consulted and the text
    // shrinks by 7 bytes.
    EXPECT_EQ(table.Substitute(longText), std::string(most, 'x'));

    SymbolTable script;
    script.SetExpansionBudget(3 * most);
    script.SetPermanentSymbol("Half", std::string(most / 2, 'h'));
    // Each round charges the net growth of 4194292 bytes, the bound less the 12 bytes of the text
    // itself. Three rounds leave 36 bytes of the budget.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(script.Substitute("{Half}{Half}").size(), most) << i;
    EXPECT_EQ(script.Substitute("{Half}"), "{Half}");
    // A text that does not grow needs no budget, so it passes and is not counted as refused.
    EXPECT_EQ(script.Substitute("no reference"), "no reference");
    EXPECT_EQ(script.GetRefusedExpansions(), 1u);
    script.ResetToPermanent();
    // The reset starts the sum again but keeps the budget, the permanent symbols and the count of
    // refusals.
    EXPECT_EQ(script.Substitute("{Half}").size(), most / 2);
}

TEST(SymbolTable, EachTableAnswersMissingNamesItsOwnWay)
{
    SymbolTable plain;
    ProductDataTable product;
    LocalizationTable localization;
    struct Case {
        const char* text;
        const char* plain;
        const char* product;
        const char* localization;
    };
    // The last two rows differ in case alone: only the exact spelling ProductName has a built-in
    // answer.
    const Case cases[] = {
        {"{}", "{}", "", "<>"},
        {"{Name}", "{Name}", "", "<Name>"},
        {"{ProductName}", "{ProductName}", "Vardmoor Updater", "<ProductName>"},
        {"{productname}", "{productname}", "", "<productname>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plain.Substitute(c.text), c.plain);
        EXPECT_EQ(product.Substitute(c.text), c.product);
        EXPECT_EQ(localization.Substitute(c.text), c.localization);
    }
}

TEST(SymbolTable, CurrentSymbolsLastUntilTheReset)
{
    SymbolTable table;
    table.SetPermanentSymbol("Kept", "permanent");
    // Hides the permanent value without touching it, which is why the reset can bring it back.
    table.SetSymbol("Kept", "for this script");
    table.SetSymbol("Script", "value");
    EXPECT_TRUE(table.HasSymbol("Script"));
    EXPECT_EQ(table.Substitute("{Kept}"), "for this script");
    table.ResetToPermanent();
    EXPECT_FALSE(table.HasSymbol("Script"));
    EXPECT_EQ(table.Substitute("{Kept}"), "permanent");
    table.Clear();
    EXPECT_FALSE(table.HasSymbol("Kept"));
}

TEST(SymbolTable, ProductTitlePrefersTheOverride)
{
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}});
    EXPECT_EQ(GetProductTitle(), "Emberhold");
    // ProductName is still set, so the second title shows that the override wins rather than fills
    // a gap.
    InstallerProductData.SetPermanentSymbol("OverrideTitle", "Emberhold: Ashes");
    EXPECT_EQ(GetProductTitle(), "Emberhold: Ashes");
}

TEST(TextReader, TokensAndLines)
{
    // Every blank ends a token; only spaces, tabs and NULs are skipped after it.
    for (char blank : {' ', '\t', '\n', '\v', '\f', '\r', '\0'}) {
        std::string text = std::string("key") + blank + "value";
        TextReader reader;
        reader.Open(text.data(), uint32_t(text.size()));
        EXPECT_EQ(reader.ReadToken(), "key") << int(blank);
    }
    // A byte above 0x7F is part of a token.
    std::string utf8 = "Gr\xC3\xBC\xC3\x9F\xC2\xA0" "e value";
    TextReader reader;
    reader.Open(utf8.data(), uint32_t(utf8.size()));
    EXPECT_EQ(reader.ReadToken(), "Gr\xC3\xBC\xC3\x9F\xC2\xA0" "e");
    EXPECT_EQ(reader.ReadLine(), "value");
    EXPECT_TRUE(reader.AtEnd());

    // CR LF, LF and CR each end a line, and CR LF counts as one end. The doubled pair thus gives a
    // single empty line.
    std::string lines = "a\r\nb\nc\rd\r\n\r\nlast";
    reader.Open(lines.data(), uint32_t(lines.size()));
    for (const char* expected : {"a", "b", "c", "d", "", "last"})
        EXPECT_EQ(reader.ReadLine(), expected);
    EXPECT_TRUE(reader.AtEnd());

    // A line that starts with its end: an empty token, the end left for ReadLine.
    std::string empty = "\nnext";
    reader.Open(empty.data(), uint32_t(empty.size()));
    EXPECT_EQ(reader.ReadToken(), "");
    // This takes the line end. Without it the next ReadToken would stop at the same place and be
    // empty again.
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.ReadToken(), "next");
}

TEST(SymbolTable, ReadTableKeysValuesCommentsAndDuplicates)
{
    // Four keys remain: Spaced, Alone, Hash and Last. An indented line has an empty token and is
    // skipped, and the second Spaced only gives the warning.
    std::string text =
        "Spaced   value  with  inner spaces  \r\n"
        "Alone\n"
        "  Indented ignored\n"
        "\tTabbed ignored\n"
        "\n"
        "#Comment ignored\n"
        "Hash value # {with} braces\r"
        "Spaced second value\n"
        "Last\t\tno line end";
    SymbolTable table;
    TextReader reader;
    reader.Open(text.data(), uint32_t(text.size()));
    InstallResult result = table.ReadTable(reader);
    EXPECT_EQ(result.severity, InstallResult::WARNING);
    EXPECT_EQ(result.message,
              "A symbol table contains multiple entries with the key \"Spaced\". (SymbolTable::ReadTable)");
    EXPECT_EQ(table.GetSymbolCount(), 4u);
    // The brackets make blanks at the ends visible: those after the key are skipped, those at the
    // end of the line belong to the value.
    EXPECT_EQ(table.Substitute("[{Spaced}]"), "[value  with  inner spaces  ]");
    EXPECT_EQ(table.Substitute("[{Alone}]"), "[]");
    EXPECT_EQ(table.Substitute("[{Hash}]"), "[value # {with} braces]");
    EXPECT_EQ(table.Substitute("[{Last}]"), "[no line end]");
    EXPECT_FALSE(table.HasSymbol("#Comment"));
    table.ResetToPermanent();  // read into both maps
    EXPECT_TRUE(table.HasSymbol("Last"));
}

// A long value with entities and multi-byte characters survives the line
// writer whole: the file is well-formed XML, and what an XML reader decodes
// from it reads back into the same table.
TEST(SymbolTable, WriteTableLinesAreWholeAndReadBack)
{
    TestSupport::ScratchFolder folder("WriteTable");
    std::string longValue;
    // Each round adds 33 bytes, so 91 rounds give 3003.
    while (longValue.size() < 3000)
        longValue += "Gr\xC3\xBC\xC3\x9F & <tag> \"quoted\" 'single' ";
    SymbolTable table;
    table.SetSymbol("Long", longValue);
    table.SetSymbol("Short", "a");
    // Longer than the 49-byte column, so no padding is added and the single blank alone parts name
    // from value.
    table.SetSymbol(std::string(60, 'K'), "past the column");

    LineWriter writer;
    ASSERT_FALSE(writer.Create(folder / "table.xml").IsFailure());
    EXPECT_EQ(writer.Write("<localization>\r\n").severity, InstallResult::SUCCESS);
    EXPECT_EQ(table.WriteTable(writer).severity, InstallResult::SUCCESS);
    writer.Write("</localization>\r\n");
    // Closed before the file is read back here and by xmllint.
    ASSERT_EQ(writer.Close().severity, InstallResult::SUCCESS);

    std::string written = TestSupport::ReadBytes(folder / "table.xml");
    // 5 bytes of name and 44 of padding fill the 49, then come the separating blank and the value.
    EXPECT_NE(written.find("Short" + std::string(44, ' ') + " a\r\n"), std::string::npos);
    EXPECT_NE(written.find(EscapeXML(longValue) + "\r\n"), std::string::npos);

    std::string file = TestSupport::Quoted(folder / "table.xml");
    EXPECT_EQ(TestSupport::RunLinux("xmllint --noout " + file + " && echo well-formed"), "well-formed\n");
    std::string decoded = TestSupport::RunLinux("xmllint --xpath 'string(/localization)' " + file);
    SymbolTable readBack;
    TextReader reader;
    reader.Open(decoded.data(), uint32_t(decoded.size()));
    // The decoded text starts with the line break after the root tag, an empty key that ReadTable
    // skips without a warning.
    EXPECT_EQ(readBack.ReadTable(reader).severity, InstallResult::SUCCESS);
    EXPECT_EQ(readBack.GetSymbolCount(), 3u);
    EXPECT_EQ(readBack.Substitute("{Long}"), longValue);
    EXPECT_EQ(readBack.Substitute("{Short}"), "a");
    EXPECT_EQ(readBack.Substitute("{" + std::string(60, 'K') + "}"), "past the column");
}

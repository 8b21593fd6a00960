/*
 * Loads small documents, from memory or from scratch files, through SymbolTableParser and checks
 * the merged result and what the table then holds. Values are looked at through Substitute, so
 * each check also passes through the table's lookup. The later tests cover a round trip with
 * WriteTable and the two ways a load is cut short: a document type declaration and a text past the
 * bound.
 */
#include "SymbolTableParser.h"

#include <gtest/gtest.h>

#include <string>

#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;
using TestSupport::ScratchFolder;

namespace {
// Each call has a parser of its own, so only the table carries state from one load to the next.
InstallResult Load(SymbolTable& table, const std::string& document, bool clearFirst = true,
                   const char* element = "localization")
{
    SymbolTableParser parser(table, element, clearFirst);
    return parser.LoadXMLFromMemory(document.data(), uint32_t(document.size()));
}
}  // namespace

// Entities are decoded before the lines are split into keys and values. The line break right after
// the start tag makes an empty key, which is skipped.
TEST(SymbolTableParser, ReadsTheTableElementsText)
{
    LocalizationTable table;
    table.SetPermanentSymbol("Old", "gone");
    InstallResult r = Load(table,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<localization lang=\"en\">\n"
                           "InstallCanceled   The install was cancelled.\n"
                           "File%sNotFound    &lt;%s&gt; &amp; more\n"
                           "# a comment\n"
                           "Quoted &#x47;r&#xFC;&#xDF;e\n"
                           "</localization>\n");
    EXPECT_EQ(r.severity, InstallResult::SUCCESS);
    EXPECT_FALSE(table.HasSymbol("Old"));  // cleared first
    EXPECT_EQ(table.Substitute("{InstallCanceled}"), "The install was cancelled.");
    EXPECT_EQ(table.Substitute("{File%sNotFound}"), "<%s> & more");
    // The literal is split because the e would otherwise be read as a further digit of the hex
    // escape.
    EXPECT_EQ(table.Substitute("{Quoted}"), "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(table.GetSymbolCount(), 3u);

    ProductDataTable product;
    product.SetPermanentSymbol("Kept", "yes");
    // Without clearing, Kept survives beside the loaded name, and the loaded ProductName wins over
    // the table's built-in answer.
    EXPECT_EQ(Load(product, "<product_data>ProductName Emberhold</product_data>", false, "product_data").severity,
              InstallResult::SUCCESS);
    EXPECT_EQ(product.Substitute("{Kept} {ProductName}"), "yes Emberhold");

    // No text: an empty table and success.
    EXPECT_EQ(Load(table, "<localization/>").severity, InstallResult::SUCCESS);
    EXPECT_EQ(table.GetSymbolCount(), 0u);
}

TEST(SymbolTableParser, ForeignElementsAreErrors)
{
    LocalizationTable table;
    // Both tags of b give an error, and the message of the later one, the end tag, is what the
    // merged result shows.
    InstallResult r = Load(table, "<localization>A a\n<b>B b\n</b>C c\n</localization>");
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_EQ(r.message, "Unknown element \"b\"! (SymbolTableParser::EndElement)");
    // The text around the foreign element is still read.
    EXPECT_EQ(table.Substitute("{A}|{B}|{C}"), "a|b|c");

    // Element names are case-sensitive. Collecting never begins here, so the text is ignored,
    // while the entries of the load before are cleared all the same.
    r = Load(table, "<Localization>A a</Localization>");
    EXPECT_EQ(r.message, "Unknown element \"Localization\"! (SymbolTableParser::EndElement)");
    EXPECT_EQ(table.GetSymbolCount(), 0u);

    // Both keys are doubled: the warning names B, the last duplicate, and the first values a and c
    // stay.
    r = Load(table, "<localization>A a\nA b\nB c\nB d\n</localization>");
    EXPECT_EQ(r.severity, InstallResult::WARNING);
    EXPECT_EQ(r.message, "A symbol table contains multiple entries with the key \"B\". (SymbolTable::ReadTable)");
    EXPECT_EQ(table.Substitute("{A}{B}"), "ac");
}

// What WriteTable writes is a file SymbolTableParser reads back whole.
TEST(SymbolTableParser, ReadsBackWhatWriteTableWrote)
{
    ScratchFolder folder("TableRoundTrip");
    SymbolTable table;
    std::string longValue;
    // Each round adds 17 bytes, so 177 rounds give 3009, and escaping makes the written line
    // longer still. The value ends in a blank, which has to survive as well.
    while (longValue.size() < 3000)
        longValue += "\xE6\x97\xA5\xE6\x9C\xAC & <b> \"x\" ";
    table.SetSymbol("Long", longValue);
    // A reference inside a value is written and read as plain text. One Substitute puts it in
    // without expanding it.
    table.SetSymbol("Braces", "{ProductName} 100%");
    {
        // The writer's scope ends before the file is loaded.
        LineWriter writer;
        ASSERT_FALSE(writer.Create(folder / "t.xml").IsFailure());
        writer.WriteLine("<localization>");
        ASSERT_EQ(table.WriteTable(writer).severity, InstallResult::SUCCESS);
        writer.WriteLine("</localization>");
    }
    SymbolTable readBack;
    SymbolTableParser parser(readBack, "localization", true);
    EXPECT_EQ(parser.LoadFromFile(folder / "t.xml").severity, InstallResult::SUCCESS);
    EXPECT_EQ(readBack.GetSymbolCount(), 2u);
    EXPECT_EQ(readBack.Substitute("{Long}"), longValue);
    EXPECT_EQ(readBack.Substitute("{Braces}"), "{ProductName} 100%");
}

// A table file is outside input: an entity of its own, defined in a
// document type declaration, ends the load at the declaration, before its
// megabytes are expanded into the table's text.
TEST(SymbolTableParser, ADocumentTypeEndsTheLoad)
{
    // Gives {ContactTechSupport} a known value, so the expected message can be spelled out in
    // full.
    ScopedTable text(InstallerLocalization, {{"ContactTechSupport", "!"}});
    ScratchFolder folder("TableEntities");
    const std::string path = folder / "Localization.xml";
    ASSERT_TRUE(TestSupport::WriteBytes(
        path, "<?xml version=\"1.0\"?>\n<!DOCTYPE localization [<!ENTITY e '" + std::string(2 << 20, 'e') +
                  "'>]>\n<localization>\nA &e;&e;&e;&e;\n</localization>\n"));
    LocalizationTable table;
    SymbolTableParser parser(table, "localization", true);
    InstallResult r = parser.LoadFromFile(path);
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_EQ(r.message, "Expat: document type declarations are not allowed at line 2 of \"" + path +
                             "\". ! (XMLParser::InternalLoad)");
    EXPECT_EQ(table.GetSymbolCount(), 0u);
}

// A table's text is held whole until its end tag: at the bound it is read,
// past it the load ends there with an ERROR naming the file, and nothing of
// the table is read (what follows, broken as it is, is never parsed).
TEST(SymbolTableParser, ATablesTextIsBounded)
{
    ScopedTable text(InstallerLocalization, {{"ContactTechSupport", "!"}});
    ScratchFolder folder("TableBound");
    const std::string path = folder / "Localization.xml";
    constexpr uint32_t bound = SymbolTableBlockParser::MaxTextSize;
    for (uint32_t size : {bound, bound + 1}) {
        SCOPED_TRACE(size);
        // Lines of 15 bytes, then one whose value fills the text to its size.
        std::string lines;
        // Starts at 1 for the closing Last line, so after the loop it is the number of entries
        // expected.
        size_t count = 1;
        // Stops with 17 to 31 bytes left, enough for "Last " and a value. At the bound, 279619
        // lines take 4194285 bytes, and the 19 left hold "Last " and 14 letters.
        for (; lines.size() + 32 <= size; ++count)
            lines += FormatText("K%07u value\n", unsigned(count));
        const std::string last(size - lines.size() - 5, 'v');
        lines += "Last " + last;
        ASSERT_EQ(lines.size(), size);
        const bool past = size > bound;
        ASSERT_TRUE(TestSupport::WriteBytes(path, "<localization>" + lines + "</localization>" + (past ? "<broken" : "")));
        LocalizationTable table;
        // Not counted among the expected entries, so both counts below also show that the table
        // was cleared.
        table.SetPermanentSymbol("Old", "gone");
        SymbolTableParser parser(table, "localization", true);
        InstallResult r = parser.LoadFromFile(path);
        if (past) {
            EXPECT_EQ(r.severity, InstallResult::ERROR);
            EXPECT_EQ(r.message, "The symbol table in \"" + path +
                                     "\" is larger than 4194304 bytes. ! (SymbolTableParser::CharacterData)");
            EXPECT_EQ(table.GetSymbolCount(), 0u);
        } else {
            EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
            EXPECT_EQ(table.GetSymbolCount(), count);
            EXPECT_EQ(table.Substitute("{Last}"), last);
        }
    }
}

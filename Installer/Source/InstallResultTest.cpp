#include "InstallResult.h"

#include <gtest/gtest.h>

#include <string>

#include "SymbolTable.h"
#include "SymbolTableParser.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/InstallerTestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;

TEST(InstallResult, MergeKeepsTheWorstAndTheLaterOfEquals)
{
    using R = InstallResult;
    struct Case {
        R first, second;
        int32_t severity;
        const char* message;
    };
    const Case cases[] = {
        {R::MakeWarning("old"), R::MakeWarning("new"), R::WARNING, "new"},
        {R::MakeWarning("old"), R::MakeMessage("new"), R::WARNING, "old"},
        {R(), R(), R::SUCCESS, ""},
        {R::MakeSuccess(), R::MakeCancel("stop"), R::CANCEL, "stop"},
        {R::MakeCancel("stop"), R::MakeError("late"), R::CANCEL, "stop"},
    };
    for (const Case& c : cases) {
        R merged = c.first;
        merged.Merge(c.second);
        EXPECT_EQ(merged.severity, c.severity);
        EXPECT_EQ(merged.GetMessageText(), c.message);
    }
    for (int32_t s = R::SUCCESS; s <= R::CANCEL; ++s)
        EXPECT_EQ(R(R::Severity(s), "").IsFailure(), s >= R::ERROR) << R::GetSeverityName(s);
    EXPECT_STREQ(R::GetSeverityName(R::ERROR), "ERROR");
}

TEST(FormatLocalized, TranslatesEachReferenceThenFormats)
{
    ScopedTable table(InstallerLocalization, {{"File%sNotFound", "The file %s was not found."},
                                               {"ContactTechSupport", "Please contact support."}});
    EXPECT_EQ(FormatLocalized("{File%sNotFound} {ContactTechSupport} (X::Y)", "a{b}.txt"),
              "The file a{b}.txt was not found. Please contact support. (X::Y)");
    // An unresolved key still has its holes filled.
    EXPECT_EQ(FormatLocalized("{Error%dGettingSizeOf%s}", 5, "C:\\x"), "<Error5GettingSizeOfC:\\x>");
    // FormatText translates nothing.
    EXPECT_EQ(FormatText("{File%sNotFound}", "a"), "{FileaNotFound}");
}

TEST(FormatLocalized, CutsAt1023Bytes)
{
    std::string longText(3000, 'x');
    std::string text = FormatLocalized("%s", longText.c_str());
    EXPECT_EQ(text, std::string(1023, 'x'));
    EXPECT_EQ(FormatText("ab%s", longText.c_str()).size(), 1023u);
}

// A translation is outside input: it may only read what the template passes.
TEST(FormatLocalized, TranslationsThatReadOtherArgumentsFallBackToTheKeys)
{
    const char* const fallback = "<Copieda.txt42>";
    struct Case {
        const char* translation;
        const char* expected;
    };
    const Case cases[] = {
        {"Copied %s (%d bytes)", "Copied a.txt (42 bytes)"},
        {"%2$d bytes: %1$s", "42 bytes: a.txt"},
        {"Copied %s", "Copied a.txt"},  // dropping the last hole is allowed
        {"100% done", fallback},        // a stray '%'
        {"Copied %s of %s", fallback},  // text where a number is passed
        {"Copied %d", fallback},        // a number where text is passed
        {"Copied %S", fallback},        // wide text where UTF-8 is passed
        {"%s %d %3$s", fallback},       // a position never passed
        {"Copied %2$d", fallback},      // a hole below a used one dropped
        {"Copied %n%s", fallback},      // refused by the formatter
        {"%*d%s", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.translation);
        ScopedTable table(InstallerLocalization, {{"Copied%s%d", c.translation}});
        EXPECT_EQ(FormatLocalized("{Copied%s%d}", "a.txt", 42), c.expected);
    }
}

// The same from a Localization.xml as start-up loads it; the test program runs
// this once more under Wine's heap checks (test_Installer_heap).
TEST(FormatLocalized, HolesOfALocalizationFileAreChecked)
{
    TestSupport::ScratchFolder folder("LocalizationHoles");
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "Localization.xml",
                                        "<localization>\n"
                                        "Stray%s          100% of %s\n"
                                        "Count%d          %s files\n"
                                        "Third%s%d        %s, %d and %3$s\n"
                                        "Fine%s%d         %s: %d\n"
                                        "</localization>\n"));
    SymbolTableParser parser(InstallerLocalization, "localization", true);
    ASSERT_EQ(parser.LoadFromFile(folder / "Localization.xml").severity, InstallResult::SUCCESS);
    EXPECT_EQ(FormatLocalized("{Stray%s}", "x"), "<Strayx>");
    EXPECT_EQ(FormatLocalized("{Count%d}", 12345678), "<Count12345678>");
    EXPECT_EQ(FormatLocalized("{Third%s%d}", "a", 2), "<Thirda2>");
    EXPECT_EQ(FormatLocalized("{Fine%s%d}", "a", 2), "a: 2");
    InstallerLocalization.Clear();
}

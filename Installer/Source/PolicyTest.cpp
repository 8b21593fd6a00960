// The conflict policy and the uninstall behaviour of creating operations.
#include <gtest/gtest.h>

#include <string>

#include "ConflictResolution.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "UninstallInfo.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;

// Checks the rules that settle a file conflict and those that decide how an installed item is
// later uninstalled. Each policy object is set from script text, then asked for an outcome, and
// severity, exact message and stored fields are compared. Localized texts come from tables filled
// for the length of one test, so expected messages depend on what that test put in them. After a
// refused keyword the object holds its default kind, not its previous one.
TEST(ConflictResolution, ParsesAKeywordAndAMessage)
{
    ScopedTable table(InstallerLocalization, {{"ContactTechSupport", "Call us."}});
    struct Case {
        const char* text;
        bool recognized;
        int32_t kind;
        const char* message;
    };
    // The message is the text between the first and second slash, so
    // "already_installed/first/second" keeps "first". Keywords are case-sensitive, and an unknown
    // one still stores its message, as "bogus/kept" shows.
    const Case cases[] = {
        {"replace", true, ConflictResolution::replace, ""},
        {"warn/Your settings will be lost.", true, ConflictResolution::warn, "Your settings will be lost."},
        {"already_installed/first/second", true, ConflictResolution::already_installed, "first"},
        {"overlay_folders/", true, ConflictResolution::overlay_folders, ""},
        {"Replace", false, ConflictResolution::warn, ""},
        {"", false, ConflictResolution::warn, ""},
        {"bogus/kept", false, ConflictResolution::warn, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from replace and "old" shows that a failed parse overwrites both fields: the
        // kind falls back to warn, the non-destructive choice.
        ConflictResolution policy(ConflictResolution::replace, "old");
        InstallResult r = policy.Parse(c.text);
        EXPECT_EQ(r.severity, c.recognized ? InstallResult::SUCCESS : InstallResult::ERROR);
        if (!c.recognized) {
            EXPECT_EQ(r.message, "Unrecognized conflict resolution \"" + std::string(c.text) +
                                     "\". Call us. (ConflictResolution::Parse)");
        }
        EXPECT_EQ(policy.kind, c.kind);
        EXPECT_EQ(policy.message, c.message);
    }
}

TEST(ConflictResolution, OutcomeOfReplacingAFile)
{
    ScopedTable localization(InstallerLocalization, {{"File%sWillBeOverwritten", "%s will be overwritten."},
                                                      {"File%sIsReadOnly", "%s is read-only."},
                                                      {"%sAlreadyInstalled", "%s is already installed."}});
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}});
    using C = ConflictResolution;
    struct Case {
        C policy;
        bool readOnly;
        int32_t severity;
        const char* message;
    };
    // Read-only turns warn and replace into an error, even with a custom message, but
    // already_installed reports its own text first. A custom message is returned unformatted, so
    // its "%s" survives. ContactTechSupport has no entry in this test's table and therefore
    // appears in angle brackets.
    const Case cases[] = {
        {C(C::warn, ""), false, InstallResult::WARNING, "C:\\G\\a.txt will be overwritten."},
        {C(C::warn, "Own words %s"), false, InstallResult::WARNING, "Own words %s"},
        {C(C::warn, "Own words"), true, InstallResult::ERROR, "C:\\G\\a.txt is read-only."},
        {C(C::replace, ""), false, InstallResult::SUCCESS, ""},
        {C(C::replace, ""), true, InstallResult::ERROR, "C:\\G\\a.txt is read-only."},
        {C(C::already_installed, ""), true, InstallResult::ERROR, "Emberhold is already installed."},
        {C(C::already_installed, "Mine"), false, InstallResult::ERROR, "Mine"},
        {C(C::overlay_folders, ""), false, InstallResult::ERROR,
         "Folder-overlay isn't a valid file conflict resolution strategy. <ContactTechSupport> "
         "(ConflictResolution::ReplaceFile)"},
    };
    for (const Case& c : cases) {
        // The path goes in with forward slashes and is shown in messages with backslashes.
        InstallResult r = c.policy.ReplaceFile("C:/G/a.txt", c.readOnly);
        EXPECT_EQ(r.severity, c.severity) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
    EXPECT_EQ(ReplaceConflictResolution.kind, C::replace);
}

TEST(UninstallInfo, TypesValidationAndRecordText)
{
    ScopedTable table(InstallerLocalization, {{"ContactTechSupport", "Call us."}});
    UninstallInfo info;
    // Defer is set first so that the refused keyword below has something to reset: the type
    // returns to normal, whose record text is empty.
    EXPECT_EQ(info.SetUninstallType("defer").severity, InstallResult::SUCCESS);
    EXPECT_EQ(info.GetAttributeText(), "type=\"defer\"");
    InstallResult r = info.SetUninstallType("Recursive");
    EXPECT_EQ(r.message, "Unrecognized uninstall type \"Recursive\". Call us. (UninstallInfo::SetUninstallType)");
    EXPECT_EQ(info.type, UninstallInfo::normal);
    EXPECT_EQ(info.GetAttributeText(), "");

    info.SetUninstallType("recursive");
    EXPECT_EQ(info.ValidateForFile().message,
              "You can only use recursive uninstallation on folders. Call us. (UninstallInfo::ValidateForFile)");
    EXPECT_EQ(info.ValidateForFolder().severity, InstallResult::SUCCESS);
    EXPECT_EQ(info.GetAttributeText(), "type=\"recursive\"");

    info.SetUninstallType("defer");
    // The error shows the message with its quotes as they are; escaping belongs to the record text
    // alone.
    info.optionMessage = "Keep \"saves\"?";
    EXPECT_EQ(info.ValidateForFolder().message,
              "You can only assign a message (such as \"Keep \"saves\"?\") to a recursively uninstalled folder. "
              "Call us. (UninstallInfo::ValidateForFolder)");
    EXPECT_EQ(info.ValidateForFile().severity, InstallResult::ERROR);

    // A long message is written whole and escaped.
    info.type = UninstallInfo::recursive;
    // 2001 characters go in and 2005 come out, since "&" becomes "&amp;"; nothing is cut.
    info.optionMessage = std::string(2000, 'm') + "&";
    EXPECT_EQ(info.GetAttributeText(),
              "type=\"recursive\" option_message=\"" + std::string(2000, 'm') + "&amp;\"");
    // Skip writes nothing, although the long message is still set.
    info.type = UninstallInfo::skip;
    EXPECT_EQ(info.GetAttributeText(), "");
    EXPECT_EQ(DeferUninstallInfo.type, UninstallInfo::defer);
    EXPECT_EQ(DefaultUninstallInfo.type, UninstallInfo::normal);
}

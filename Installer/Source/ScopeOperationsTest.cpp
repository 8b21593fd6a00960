// The scope and marker operations and the base, source, target and pass
// operations, run phase by phase over parsed scripts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "App/InstallLog.h"
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "FileListParser.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestFactories.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedOperationFactory;
using InstallerTest::ScopedTable;

namespace {
// What one probe saw of the run state in one phase.
struct Seen {
    std::string probe;
    std::string phase;
    int32_t pass;
    std::string target, source, base;
    int32_t depth;
    // The defaulted comparison covers all the fields, so a whole vector of sightings can be
    // checked with one EXPECT_EQ.
    bool operator==(const Seen&) const = default;
};
// Global because the script reader creates the probes and the tests hold no pointer to them.
// Entries stand in the order in which the phases reached the probes; SetUp empties it.
std::vector<Seen> g_seen;

// Stands in for create_folder: the fixture registers it under "CreateFolder", so such an element
// in a script becomes a probe. It touches no disk; in each phase it copies the run state into
// g_seen and succeeds, so it never ends a run itself.
class Probe : public FileOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<Probe> table{{"path", &Probe::SetName}};
        CreateOperation(result, operation, attributes, table);
    }
    InstallResult SetName(const char* value)
    {
        name = value;
        return InstallResult();
    }
    InstallResult Validate() override { return See("Validate"); }
    InstallResult ComputeCost() override { return See("ComputeCost"); }
    InstallResult ConflictCheck() override { return See("ConflictCheck"); }
    InstallResult Preflight() override { return See("Preflight"); }
    InstallResult Execute() override { return See("Execute"); }
    InstallResult Postflight() override { return See("Postflight"); }
    std::string name;

private:
    InstallResult See(const char* phase)
    {
        const InstallerState& s = g_installerState;
        // The values must follow the field order of Seen. Target, source and base are all strings,
        // so a swap would still compile and only show up as failed expectations.
        g_seen.push_back({name, phase, s.pass, s.targetPath, s.sourcePath, s.basePath, s.GetNonfatalDepth()});
        return InstallResult();
    }
};

// Must keep the order RunAll uses and the spelling the probe's overrides pass to See, because the
// expected sightings are built from this list. The list runs "ComputeCost" through ComputeTotals.
const char* const kPhases[] = {"Validate", "ComputeCost", "ConflictCheck", "Preflight", "Execute", "Postflight"};

class ScopeTest : public ::testing::Test {
protected:
    // The run state and the log are globals that outlive a test, so they are cleared on both sides
    // of it: here against what ran before, in TearDown for what runs after.
    void SetUp() override
    {
        g_seen.clear();
        g_installerState.Reset();
        g_installLog.Clear();
        Conditions.SetSystemCondition("Win32", true);
    }
    void TearDown() override
    {
        g_installerState.Reset();
        g_installLog.Clear();
    }
    InstallResult Parse(const std::string& script)
    {
        std::string path = folder_ / "script.xml";
        EXPECT_TRUE(TestSupport::WriteBytes(path, script));
        std::string file = TestSupport::Quoted(path);
        // The chain prints "ok" only when both XML checkers accept the file, so a typing error in
        // a test's script shows here and is not mistaken for the reader's behaviour.
        EXPECT_EQ(TestSupport::RunLinux("xmllint --noout " + file + " && xmlwf " + file + " && echo ok"), "ok\n");
        return ParseInstallScriptFile(path, list_);
    }
    // Every phase in order; the first that fails ends the run.
    bool RunAll()
    {
        // The && chain stops at the first phase that returns false, so later phases leave no
        // sightings and no messages. Tests that count messages rely on this.
        return list_.Validate(messages_) && list_.ComputeTotals(messages_) && list_.ConflictCheck(messages_) &&
               list_.Preflight(messages_) && list_.Execute(messages_) && list_.Postflight(messages_);
    }
    std::vector<Seen> SeenBy(const std::string& probe) const
    {
        std::vector<Seen> seen;
        for (const Seen& s : g_seen)
            if (s.probe == probe)
                seen.push_back(s);
        return seen;
    }

    TestSupport::ScratchFolder folder_{"ScopeScripts"};
    // Short texts for the localization keys keep the expected messages readable:
    // {ContactTechSupport} turns into "!", as in "Location not specified. ! (...)".
    ScopedTable keys_{InstallerLocalization,
                      {{"ContactTechSupport", "!"},
                       {"InstallSuccessful", "Done."},
                       {"Installing%sTo%sOn%s", "Installing %s to %s on %s."}}};
    InstallerTest::TestFactories doubles_;
    // Members are constructed in order of declaration and destroyed in reverse, so the probe is
    // registered after doubles_ is set up and withdrawn before doubles_ goes.
    ScopedOperationFactory probe_{"CreateFolder", &Probe::Create};
    OperationList list_;
    MessageList messages_;
};
}  // namespace

// Probes stand before, inside and after the scopes. "after" must see an empty target again, which
// shows that the closing operation undid the opening one, and the pass number must rise by one at
// each pass element: 0 for "before", 1 for "target" and "after", 2 for "base" and "source".
TEST_F(ScopeTest, FoldersAndPassesAreSetInThePhasesThatNeedThem)
{
    ASSERT_EQ(Parse(R"(<multipass_install>
  <create_folder path="before"/>
  <pass/>
  <target location="uninstall"><create_folder path="target"/></target>
  <create_folder path="after"/>
  <pass/>
  <base path="Base\"><nonfatal><create_folder path="base"/></nonfatal></base>
  <source location="root" destination="user"><create_folder path="source"/></source>
</multipass_install>)")
                  .severity,
              InstallResult::SUCCESS);
    // Set only after parsing, yet the probes must see both folders: the opening operations look up
    // the location when a phase runs, not when the script is read.
    g_installerState.uninstallFolder = "C:\\Old\\";
    g_installerState.destination = "D:\\Dest\\";
    ASSERT_TRUE(RunAll());
    // ComputeCost sees no folders; base and the nonfatal depth exist only in Execute.
    auto expect = [&](const char* probe, int32_t pass, const char* target, const char* source, bool base) {
        std::vector<Seen> expected;
        for (const char* phase : kPhases) {
            // The phase is a const char*, so it is made a string first; a bare == would compare
            // addresses.
            bool cost = std::string(phase) == "ComputeCost";
            bool execute = std::string(phase) == "Execute";
            // For the probe "base" in Execute this gives pass 2, no target, no source, "Base\" and
            // depth 1; in the other phases its base is empty and its depth 0.
            expected.push_back({probe, phase, pass, cost ? "" : target, cost ? "" : source,
                                base && execute ? "Base\\" : "", base && execute ? 1 : 0});
        }
        EXPECT_EQ(SeenBy(probe), expected) << probe;
    };
    expect("before", 0, "", "", false);
    expect("target", 1, "C:\\Old\\", "", false);
    expect("after", 1, "", "", false);
    expect("base", 2, "", "", true);
    expect("source", 2, "", "D:\\Dest\\", false);  // the later of the two names wins
    // Every phase ends with a clean run state.
    EXPECT_EQ(g_installerState.pass, 0);
    EXPECT_EQ(g_installerState.GetNonfatalDepth(), 0);
    ASSERT_EQ(messages_.size(), 0u);
}

// Keywords match as written, so "Desktop" is not "desktop". The opening operation stays in the
// list with no location, and its Validate then fails.
TEST_F(ScopeTest, AMissingLocationStopsTheRunAtValidate)
{
    InstallResult parsed = Parse(R"(<multipass_install><pass/>
  <target location="Desktop"><create_folder path="never"/></target></multipass_install>)");
    EXPECT_EQ(parsed.message, "Unrecognized location \"Desktop\". (OpenSourceOrTargetPath::SetLocation)");
    EXPECT_FALSE(RunAll());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].message, "Location not specified. ! (OpenSourceOrTargetPath::Validate)");
    // The target's opening stands before the probe in the list, so a run that stops there never
    // reaches the probe, not even in Validate.
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(ScopeTest, AnArchiveEndWithoutAnArchiveFailsExecute)
{
    ASSERT_EQ(Parse("<multipass_install><pass/><nonfatal></nonfatal></multipass_install>").severity,
              InstallResult::SUCCESS);
    // CloseArchive as the list's last operation, with nothing open.
    InstallResult r;
    FileOperation* closeArchive = nullptr;
    // A null attribute list stands for an element without attributes.
    FindOperationFactory("CloseArchive")(&r, &closeArchive, nullptr);
    ASSERT_NE(closeArchive, nullptr);
    list_.Add(closeArchive);
    EXPECT_FALSE(RunAll());
    // One message only: the failed Execute keeps Postflight from running.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
}

TEST_F(ScopeTest, TheInstallsFirstAndLastWords)
{
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}});
    ASSERT_EQ(Parse("<install/>").severity, InstallResult::SUCCESS);
    g_installerState.destination = "C:/Games/Emberhold/";
    ASSERT_TRUE(RunAll());
    // No log file name: nothing to register, and the last word is the success.
    ASSERT_EQ(messages_.size(), 0u);
    std::string log = g_installLog.GetEntryText();
    std::smatch match;
    // The destination was given with forward slashes but must be logged with backslashes. The date
    // has the form "Tue Mar  4 09:05:07 2025", where a day below 10 may be padded with a space.
    ASSERT_TRUE(std::regex_search(log, match,
                                  std::regex("^Installing Emberhold to C:\\\\Games\\\\Emberhold\\\\ on "
                                             "(\\w{3} \\w{3} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4})\\.\r\n")))
        << log;
    EXPECT_NE(log.find("Done.\r\n"), std::string::npos) << log;
}

// The install log file is planned in the pass the install ends in: after the
// requests of every earlier pass, as the conflict manager's order needs.
TEST_F(ScopeTest, TheLogFileBelongsToThePassTheInstallEndsIn)
{
    TestSupport::ScratchFolder destination("LogPass");
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"LogFileName", "Install Log"}});
    struct Case {
        const char* script;
        uint32_t pass;
    };
    // The number is the pass in which the log file must first appear. It is at least 1 in each
    // case, so the unsigned pass - 1 below cannot wrap.
    const Case cases[] = {
        {"<multipass_install><pass/><create_folder path='a'/><pass/><create_folder path='b'/></multipass_install>",
         2},
        {"<install/>", 1},  // its own pass
        {"<multipass_install/>", 1},  // no pass at all: files need one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The conflict manager is global and the fixture does not reset it; a log file planned for
        // one case would otherwise still be there for the next.
        g_conflictManager.Reset();
        list_.Clear();
        messages_.clear();
        // Anything below ERROR will do, so a script that only draws a warning is still run.
        ASSERT_LT(Parse(c.script).severity, InstallResult::ERROR);
        g_installerState.destination = destination.Path();
        // Only the phases up to the planning run. Execute is left out, so the plan is examined
        // without anything being installed.
        ASSERT_TRUE(list_.Validate(messages_) && list_.ComputeTotals(messages_) && list_.ConflictCheck(messages_));
        std::string log = destination / "Install Log.html";
        // Both sides of the boundary are checked: with two pass elements the log must be absent
        // after pass 1 and a file after pass 2.
        EXPECT_EQ(g_conflictManager.GetObjectKindAfter(c.pass - 1, log), ObjectKind::none);
        EXPECT_EQ(g_conflictManager.GetObjectKindAfter(c.pass, log), ObjectKind::file);
    }

    // A log file there already is replaced; a conflict on it is only a WARNING.
    std::string log = destination / "Install Log.html";
    ASSERT_TRUE(TestSupport::WriteBytes(log, "<html></html>"));
    ScopedTable localization(InstallerLocalization, {{"File%sIsReadOnly", "%s is read-only."}});
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        // Set before ConflictCheck, which is where the state of the existing file matters.
        SetFileAttributesW(TestSupport::Wide(log).c_str(), readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
        g_conflictManager.Reset();
        list_.Clear();
        messages_.clear();
        Parse("<install/>");
        g_installerState.destination = destination.Path();
        // True for the read-only file as well: a WARNING is reported but does not end the phase.
        EXPECT_TRUE(list_.Validate(messages_) && list_.ComputeTotals(messages_) && list_.ConflictCheck(messages_));
        if (readOnly) {
            ASSERT_EQ(messages_.size(), 1u);
            EXPECT_EQ(messages_[0].severity, InstallResult::WARNING);
            EXPECT_EQ(messages_[0].message, log + " is read-only.");
        } else {
            EXPECT_TRUE(messages_.empty());
        }
    }
    // Windows refuses to delete a read-only file, so the attribute is taken off before the scratch
    // folder goes.
    SetFileAttributesW(TestSupport::Wide(log).c_str(), FILE_ATTRIBUTE_NORMAL);
    // The fixture's TearDown leaves the conflict manager alone, so the last plan is dropped here.
    g_conflictManager.Reset();
}

// flunk, warn and log; must_exist, pad_install_size, progress and
// launch_on_shutdown: each made by its factory from an attribute list and
// run through its phases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/InstallerState.h"
#include "App/CommandLine.h"
#include "App/SupportFiles.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "UIRequests.h"

using namespace Vardmoor;
using InstallerTest::MakeOperation;
using InstallerTest::ScopedTable;
using TestSupport::ScratchFolder;

namespace {

// The run state and the tables of one test.
class OperationTest : public ::testing::Test {
protected:
    // The run state is global, so it is cleared on both sides of a test: a targetPath set by one
    // must not reach the next.
    void SetUp() override { g_installerState.Reset(); }
    void TearDown() override { g_installerState.Reset(); }
    // Attribute texts are substituted through this table, so "{Game}" in a case below comes out as
    // "Emberhold".
    ScopedTable symbols_{Symbols, {{"Game", "Emberhold"}}};
    // The short "!" keeps the expected messages readable. The two Required keys contain the %s
    // themselves, because the lookup goes by the whole name between the braces.
    ScopedTable text_{InstallerLocalization,
                      {{"ContactTechSupport", "!"},
                       {"RequiredFile%sMissing", "The file %s is missing."},
                       {"RequiredFolder%sMissing", "The folder %s is missing."}}};
};

using MessageOperations = OperationTest;
using CheckOperations = OperationTest;

}  // namespace

// The text is stored while the attributes are parsed and handed out by Validate. The other phases
// must stay silent, or one message would be reported twice.
TEST_F(MessageOperations, EachReportsItsTextWithItsSeverityFromValidate)
{
    struct Case {
        const char* className;
        std::vector<const char*> attributes;
        InstallResult::Severity severity;
        const char* text;
    } cases[] = {
        {"Flunk", {"message", "No {Game} here."}, InstallResult::ERROR, "No Emberhold here."},
        {"Warn", {"message", "Careful."}, InstallResult::WARNING, "Careful."},
        {"Log", {"message", "Noted."}, InstallResult::MESSAGE, "Noted."},
        {"Flunk", {}, InstallResult::SUCCESS, ""},                                          // nothing to say
        {"Warn", {"message", "first", "message", "second"}, InstallResult::WARNING, "second"},  // the later wins
        {"Log", {"message", "{Unknown}"}, InstallResult::MESSAGE, "{Unknown}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        auto operation = MakeOperation(c.className, c.attributes);
        ASSERT_TRUE(operation.operation);
        // Even a flunk is created without an error: its setter keeps the text in the operation and
        // returns success. An error here would mean that the attribute list itself was bad.
        EXPECT_EQ(operation.result.severity, InstallResult::SUCCESS);
        InstallResult result = operation->Validate();
        EXPECT_EQ(result.severity, c.severity);
        EXPECT_EQ(result.message, c.text);
        // A braced list is evaluated from left to right, so the phases run in the order written.
        for (InstallResult other : {operation->ComputeCost(), operation->ConflictCheck(), operation->Preflight(),
                                    operation->Execute(), operation->Postflight()})
            EXPECT_EQ(other.severity, InstallResult::SUCCESS);
    }
    // An unknown attribute fails the parse, but the operation is handed out before parsing starts,
    // so the caller gets both an error and an object.
    auto wrong = MakeOperation("Warn", {"text", "x"});
    EXPECT_EQ(wrong.result.severity, InstallResult::ERROR);
    EXPECT_EQ(wrong.result.message, "Unrecognized attribute \"text\". (AttributeParser::Parse)");
    ASSERT_TRUE(wrong.operation);
}

// Each case goes through Validate, which prepares the result for a missing item, and then
// ConflictCheck, which looks at the disk and returns that result or success.
TEST_F(CheckOperations, MustExistTestsTheTargetAfterTheLocationIsChosen)
{
    ScratchFolder folder("MustExist");
    TestSupport::MakeFolders(folder / "Data");
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "Data\\Game.exe", "MZ"));
    // An item of the wrong kind counts as missing: Data exists, yet asked for as a file it is
    // reported. The last two cases differ only in the order of warning and error, and the later
    // attribute decides both severity and text.
    struct Case {
        std::vector<const char*> attributes;
        InstallResult::Severity severity;
        const char* text;  // of ConflictCheck
    } cases[] = {
        {{"path", "Data/Game.exe", "type", "file"}, InstallResult::SUCCESS, ""},
        {{"path", "Data", "type", "folder"}, InstallResult::SUCCESS, ""},
        {{"path", "Data/Other.exe", "type", "file"}, InstallResult::ERROR, "The file Data\\Other.exe is missing."},
        {{"path", "Data/Game.exe", "type", "folder"}, InstallResult::ERROR, "The folder Data\\Game.exe is missing."},
        {{"path", "Data", "type", "file"}, InstallResult::ERROR, "The file Data is missing."},
        {{"path", "x", "type", "file", "warning", "{Game} lacks x."}, InstallResult::WARNING, "Emberhold lacks x."},
        {{"path", "x", "type", "file", "warning", "w", "error", "e"}, InstallResult::ERROR, "e"},
        {{"path", "x", "type", "file", "error", "e", "warning", "w"}, InstallResult::WARNING, "w"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto operation = MakeOperation("MustExist", c.attributes);
        EXPECT_EQ(operation.result.severity, InstallResult::SUCCESS);
        ASSERT_EQ(operation->Validate().severity, InstallResult::SUCCESS);
        // ConflictCheck is the first phase to read the target, so the target is set only now. The
        // messages still show the path relative to it, as the script gave it but with backslashes.
        g_installerState.targetPath = folder.Path();
        InstallResult result = operation->ConflictCheck();
        EXPECT_EQ(result.severity, c.severity);
        EXPECT_EQ(result.message, c.text);
    }

    auto noPath = MakeOperation("MustExist", {"type", "file"});
    // The type is given here, so the path alone is at fault. Validate tests the path first and
    // would name only it if both were absent.
    EXPECT_EQ(noPath->Validate().message, "Path not specified. ! (MustExist::Validate)");
    // A keyword is matched as written: File is no type, and the type stays unset.
    auto capital = MakeOperation("MustExist", {"path", "x", "type", "File"});
    EXPECT_EQ(capital.result.severity, InstallResult::ERROR);
    EXPECT_EQ(capital.result.message, "Unrecognized item type \"File\". ! (MustExist::SetItemType)");
    EXPECT_EQ(capital->Validate().message, "Type not specified. ! (MustExist::Validate)");
}

TEST_F(CheckOperations, PadInstallSizeAddsAtMost4000Megabytes)
{
    ScopedTable text(InstallerLocalization, {{"ContactTechSupport", "!"}});
    struct Case {
        std::vector<const char*> attributes;
        // When false, Validate must refuse the amount and the bytes of the case are not compared.
        bool valid;
        // The largest amount is 4000 * 1048576 = 4194304000 bytes, which fits an unsigned 32-bit
        // count (at most 4294967295) but not a signed one.
        uint32_t bytes;
    } cases[] = {
        {{"megabytes", "4000"}, true, 4194304000u},
        {{"megabytes", "0"}, true, 0},
        {{"megabytes", " 12"}, true, 12u << 20},
        {{}, false, 0},
        {{"megabytes", "-5"}, false, 0},
        {{"megabytes", "4001"}, false, 0},
        {{"megabytes", "ten"}, true, 0},  // atoi reads 0
    };
    for (const Case& c : cases) {
        auto operation = MakeOperation("PadInstallSize", c.attributes);
        // The value is the second string of the list. The empty list has no such element, so it
        // gets a label of its own.
        SCOPED_TRACE(c.attributes.empty() ? "(none)" : c.attributes[1]);
        InstallResult result = operation->Validate();
        if (!c.valid) {
            EXPECT_EQ(result.severity, InstallResult::ERROR);
            EXPECT_EQ(result.message,
                      "Amount of padding is unspecified or too large. ! (PadInstallSize::Validate)");
            continue;
        }
        ASSERT_EQ(result.severity, InstallResult::SUCCESS);
        // The byte count is checked after ComputeCost, the phase that reports what an operation
        // will take up.
        operation->ComputeCost();
        EXPECT_EQ(operation->bytes, c.bytes);
        // Padding claims disk space but no share of the weight.
        EXPECT_EQ(operation->weight, 0.0f);
    }
}

namespace {
// Kept outside the test because RecordStatus is a plain function and has nowhere else to put what
// it receives.
std::vector<std::string> g_posted;
void RecordStatus(const std::string& text) { g_posted.push_back(text); }
}  // namespace

TEST_F(CheckOperations, ProgressPostsItsTextInExecuteOnly)
{
    // The requests are shared by the whole process, so a copy is kept to put back at the end.
    UIRequests saved = GetUIRequests();
    GetUIRequests().postStatusText = &RecordStatus;
    g_posted.clear();
    // The same name with another value in the localization table: a text that went through it
    // would read "Copying translated..." and fail the comparison below.
    ScopedTable page(InstallerLocalization, {{"Game", "translated"}});
    auto progress = MakeOperation("ProgressMessage", {"message", "Copying {Game}..."});
    // Every phase but Execute, which is run on its own once the list is known to be empty.
    for (InstallResult result : {progress->Validate(), progress->ComputeCost(), progress->ConflictCheck(),
                                 progress->Preflight(), progress->Postflight()})
        EXPECT_EQ(result.severity, InstallResult::SUCCESS);
    EXPECT_TRUE(g_posted.empty());
    EXPECT_EQ(progress->Execute().severity, InstallResult::SUCCESS);
    // Through the script's symbols only.
    EXPECT_EQ(g_posted, std::vector<std::string>{"Copying Emberhold..."});
    // The checks above are EXPECTs, which do not leave the test when they fail, so this line is
    // still reached and later tests do not post to RecordStatus.
    GetUIRequests() = saved;
}

TEST_F(CheckOperations, LaunchOnShutdownNamesTheProgramAfterTheCommit)
{
    ScopedTable text(InstallerLocalization, {{"ContactTechSupport", "!"}});
    // Cleared first, so that the check after Execute cannot be met or broken by a leftover path.
    SetLaunchOnShutdownPath("");
    auto first = MakeOperation("LaunchOnShutdown", {"path", "bin/Launcher.exe"});
    auto second = MakeOperation("LaunchOnShutdown", {"path", "{Game}.exe"});
    for (auto* made : {&first, &second})
        ASSERT_EQ((*made)->Validate().severity, InstallResult::SUCCESS);
    // Set after Validate, which does not need it. The forward slashes here and in the attribute
    // come out as backslashes once Postflight joins the two.
    g_installerState.targetPath = "C:/Games/X/";
    EXPECT_EQ(first->Execute().severity, InstallResult::SUCCESS);
    // Execute must not name the program yet: an install that fails before its commit would
    // otherwise still start it.
    EXPECT_EQ(GetLaunchOnShutdownPath(), "");
    first->Postflight();
    EXPECT_EQ(GetLaunchOnShutdownPath(), "C:\\Games\\X\\bin\\Launcher.exe");
    second->Postflight();  // the last one wins
    EXPECT_EQ(GetLaunchOnShutdownPath(), "C:\\Games\\X\\Emberhold.exe");

    // With "1" the path stays empty; with "" the program is named as usual. The target is still
    // the one set above.
    for (const char* option : {"1", ""}) {
        SCOPED_TRACE(option);
        SetLaunchOnShutdownPath("");
        // Validate reads the option and remembers it for Postflight, so it has to be set before
        // Validate runs.
        SetCommandLineOption("skippostlaunch", option);
        auto launch = MakeOperation("LaunchOnShutdown", {"path", "a.exe"});
        launch->Validate();
        launch->Postflight();
        // An empty value is as if the option were not given.
        EXPECT_EQ(GetLaunchOnShutdownPath(), option[0] ? "" : "C:\\Games\\X\\a.exe");
    }
    SetCommandLineOption("skippostlaunch", "");
    EXPECT_EQ(MakeOperation("LaunchOnShutdown")->Validate().message,
              "Path not specified. ! (LaunchOnShutdown::Validate)");
    SetLaunchOnShutdownPath("");
}

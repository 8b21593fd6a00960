/*
 * Runs whole install scripts through the reader and checks the operations, messages and symbols
 * that come out. The fixture writes its scripts to a scratch folder before each test and has test
 * doubles take the place of the operation factories. A test then parses one file by name into a
 * Parsed, which keeps the result, the class names in list order and the log messages. Log texts
 * show which parts of a script were read, and recorded attributes show what an operation was
 * given. Conditions and Symbols are global, so state set by one test must be removed before the
 * next.
 */
#include "FileListParser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "App/InstallerState.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestFactories.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::HangBound;
using InstallerTest::Mutated;
using InstallerTest::RecordedOperation;
using InstallerTest::Repeated;
using InstallerTest::ScopedTable;
using InstallerTest::TestFactories;
using TestSupport::ScratchFolder;

namespace {
// The scripts these tests read; every one of them is well-formed XML.
const std::map<std::string, std::string>& Fixtures()
{
    static const std::map<std::string, std::string> fixtures = {
        {"all_elements", R"(<?xml version="1.0" encoding="UTF-8"?>
<install>
  <replace symbol="Game" with="Emberhold"/>
  <if true_condition="Win32"><then>
    <disc with_file="setup.exe" with_title="EMBER1" name="Disc 1">
      <base path="Data\">
        <target location="user">
          <source location="root">
            <archive origin="disc" path="data.zvk" channel="0">
              <repack_into type="file" conflict="replace">
                <repack type="raw" input0="a.txt" to="a.txt"/>
              </repack_into>
            </archive>
          </source>
        </target>
      </base>
    </disc>
  </then><else>
    <log message="never read"/>
  </else></if>
  <copy from="b.txt" to="b.txt" size="1"/>
  <extract input0="c.txt" to="c.txt"/>
  <move from="d.txt" to="e.txt"/>
  <nonfatal><create_folder path="Saves" conflict="overlay_folders"/></nonfatal>
  <create_shortcut origin="user" path="{Game}.exe" shortcut_name="{Game}"/>
  <registry_key key_name="Emberhold" value_name="Path" where="user" string="x"/>
  <remove_registry_key key="Emberhold" value="Old"/>
  <install_directx minimum_version="9.0" version_string="9.0c"/>
  <add_remove_programs product="{Game}" icon_path="g.ico" uninstaller_path="u.exe"/>
  <must_exist path="Data" type="folder"/>
  <flunk message="f"/>
  <warn message="w"/>
  <log message="l"/>
  <progress message="p"/>
  <delete type="file" path="old.txt"/>
  <launch_on_shutdown path="g.exe"/>
  <pad_install_size megabytes="5"/>
  <create_uninstall_data path="U.xml"/>
  <update_uninstall_data path="U.xml"/>
  <register_games_explorer guid="0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0" executable="g.exe"/>
  <play_task name="Play" file="g.exe"/>
  <support_task name="Web" file="http://example.invalid/"/>
  <multipass_install><pass/></multipass_install>
</install>
)"},
        {"copies", R"(<?xml version="1.0"?>
<multipass_install>
  <replace symbol="A" with="{B}"/>
  <replace symbol="B" with="twice"/>
  <pass/>
  <copy from="{A}\in.txt" to="out.txt" size="12" type_and_creator="TEXTttxt" conflict="replace" uninstall="defer"/>
  <move from="m.txt" to="n.txt" optional="1"/>
  <move from="p.txt" to="q.txt" optional="0"/>
  <move from="r.txt" to="s.txt"/>
  <if>
    <copy from="skipped" to="skipped"/>
    <replace symbol="Skipped" with="yes"/>
  </if>
</multipass_install>
)"},
        {"symbols", R"(<?xml version="1.0"?>
<multipass_install>
  <pass/>
  <log message="[{Late}]"/>
  <replace symbol="Late" with="defined"/>
  <log message="[{Late}]"/>
  <replace symbol="Late" with="again"/>
  <log message="[{Late}] [{Permanent}]"/>
  <replace symbol="Empty"/>
  <log message="[{Empty}]"/>
</multipass_install>
)"},
        {"conditions", R"(<?xml version="1.0"?>
<multipass_install>
  <if><log message="no attributes: false"/><else><log message="else of a false if"/></else>
    <log message="after the else: skipped"/></if>
  <if true_condition="UserGiven"><then><log message="user condition"/></then>
    <else><log message="not this"/></else></if>
  <if false_condition="UserGiven"><if true_condition="Win32"><log message="inner of a false outer"/>
    <else><log message="else of the inner if"/></else></if></if>
  <else><log message="else at the top level"/></else>
  <log message="the end"/>
</multipass_install>
)"},
        {"install", R"(<install><pass/><log message="body"/></install>)"},
        {"nested_target", R"(<multipass_install><pass/>
<repack_into type="file"><repack_into type="zvk" container="c.zvk"/>
<copy from="a" to="b" size="1"/></repack_into>
<repack_into type="file"></repack_into></multipass_install>)"},
        {"unknown", R"(<multipass_install>
  <log message="before"/>
  <Log message="wrong case"/>
  <if><bogus_element/></if>
  <uninstall_entire_folder/>
  <log message="after"/>
</multipass_install>
)"},
        {"attributes", R"(<multipass_install>
  <pass bogus="1"/>
  <nonfatal bogus="1"></nonfatal>
  <replace symbol="X" with="y" extra="z"/>
  <replace with="no name"/>
  <copy from="a" to="b" mode="fast"/>
  <if true_condition="Win32" bogus="x"><log message="in a broken if"/></if>
</multipass_install>
)"},
        {"not_built", R"(<multipass_install><pass/><repack to="x"/></multipass_install>)"},
        {"multipass_attribute", R"(<multipass_install bogus="1"><pass/></multipass_install>)"},
    };
    return fixtures;
}

// What one parse produced. classes[i] names the class of operation i in the list, so an index
// counted in an expected class list also finds the operation itself.
struct Parsed {
    InstallResult result;
    std::vector<std::string> classes;
    std::vector<std::string> logMessages;  // the "message" of each Log, in order
    OperationList list;
};

// Needs a fresh Parsed. The parse appends to the list and the loop walks the whole list, so a
// second call on the same object would add the earlier names and log messages again.
void ParseInto(const std::string& path, Parsed& parsed)
{
    parsed.result = ParseInstallScriptFile(path, parsed.list);
    for (FileOperation* operation : parsed.list.GetOperations()) {
        parsed.classes.push_back(operation->className);
        // The class name decides the static_cast: it holds only while the factory for Log is the
        // recording double, which the fixture's doubles_ member provides.
        if (parsed.classes.back() == "Log")
            parsed.logMessages.push_back(static_cast<RecordedOperation*>(operation)->Get("message"));
    }
}

// The Parsed objects are locals of the test bodies, so their operation lists are destroyed before
// the members here, the registered doubles among them.
class FileListParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Scripts test Win32 to get a condition that holds. Setting it here makes their branches
        // the same on whatever platform the tests run.
        Conditions.SetSystemCondition("Win32", true);
        for (const auto& [name, script] : Fixtures())
            ASSERT_TRUE(TestSupport::WriteBytes(Path(name), script));
    }
    void TearDown() override
    {
        // Both tables outlive the test. A user condition or a symbol left behind could change
        // which branch the next script takes or what its values expand to.
        Conditions.ClearUserConditions();
        Symbols.Clear();
    }
    std::string Path(const std::string& name) const { return folder_ / (name + ".xml"); }
    void Parse(const std::string& name, Parsed& parsed) { ParseInto(Path(name), parsed); }

    ScratchFolder folder_{"Scripts"};
    // This text is the lone "!" in the expected messages below. Messages without it, such as those
    // from AttributeParser::Parse, do not use the entry.
    ScopedTable keys_{InstallerLocalization, {{"ContactTechSupport", "!"}}};
    TestFactories doubles_;
};

using Classes = std::vector<std::string>;
}  // namespace

TEST_F(FileListParserTest, FixturesAreWellFormedForXmllintAndXmlwf)
{
    // One shell command checks all fixtures: the && chain reaches the echo only if each tool
    // succeeds on each file. The output is compared whole because xmlwf reports a malformed file
    // on standard output, so a complaint fails the test even when the exit status does not.
    std::string script;
    for (const auto& [name, text] : Fixtures())
        script += "xmllint --noout " + TestSupport::Quoted(Path(name)) + " && xmlwf " +
                  TestSupport::Quoted(Path(name)) + " && ";
    EXPECT_EQ(TestSupport::RunLinux(script + "echo all well-formed"), "all well-formed\n");
}

TEST_F(FileListParserTest, EveryStartTagCreatesItsOperations)
{
    Parsed parsed;
    Parse("all_elements", parsed);
    EXPECT_EQ(parsed.result.severity, InstallResult::WARNING);  // the deprecated elements
    EXPECT_EQ(parsed.result.message,
              "The <move> tag is deprecated. (Used on line 23 of the installer file list.) ! "
              "(FileListParser::SynthesizeMoveOp)");
    // The replace and the if, then and else tags leave no operation, and neither does the log in
    // the excluded else. Scope elements give a pair around their contents, but pass gives OpenPass
    // alone. The inner multipass_install has no OpenPass of its own, the one shown comes from its
    // pass element, and it ends without the uninstall record that install adds.
    const Classes expected = {
        "BeginInstall", "OpenPass",
        "RequestCD", "OpenBasePath", "OpenTargetPath", "OpenSourcePath", "OpenArchive", "OpenRepackTarget",
        "Repack", "CloseRepackTarget", "CloseArchive", "CloseSourcePath", "CloseTargetPath", "CloseBasePath",
        "CloseCD",
        "OpenRepackTarget", "Repack", "CloseRepackTarget",                // copy
        "OpenRepackTarget", "Repack", "CloseRepackTarget",                // extract
        "DeleteFile", "OpenRepackTarget", "Repack", "CloseRepackTarget",  // move
        "BeginNonfatal", "CreateFolder", "EndNonfatal",
        "CreateShortcut", "CreateRegistryKey", "RemoveRegistryKey", "InstallDirectX",
        "CreateAddRemoveProgramsEntry", "MustExist", "Flunk", "Warn", "Log", "ProgressMessage", "DeleteFile",
        "LaunchOnShutdown", "PadInstallSize", "CreateUninstallData", "UpdateUninstallData",
        "RegisterInGamesExplorer", "GamesExplorerPlayTask", "GamesExplorerSupportTask",
        "BeginInstall", "OpenPass", "FinishInstall",                      // multipass_install
        "OpenTargetPath", "CreateUninstallData", "CloseTargetPath", "FinishInstall",  // the end of install
    };
    EXPECT_EQ(parsed.classes, expected);
    // Values are substituted as each element is read.
    auto* shortcut = static_cast<RecordedOperation*>(parsed.list.GetOperations()[28]);
    // Index 28 is CreateShortcut in the list above. Its attribute was written as {Game}, which the
    // replace at the top of the script defined.
    EXPECT_EQ(shortcut->Get("shortcut_name"), "Emberhold");
}

TEST_F(FileListParserTest, AUTF16CopyReadsTheSame)
{
    // The declaration has to change together with the bytes: a file in UTF-16 that still declares
    // UTF-8 contradicts itself, and Expat refuses it. The echo runs only if iconv, the last
    // command of the pipe, succeeded.
    std::string utf16 = folder_ / "all_elements_utf16.xml";
    std::string convert = "sed 's/encoding=\"UTF-8\"/encoding=\"UTF-16\"/' " + TestSupport::Quoted(Path("all_elements")) +
                          " | iconv -f UTF-8 -t UTF-16 > " + TestSupport::Quoted(utf16) + " && echo converted";
    ASSERT_EQ(TestSupport::RunLinux(convert), "converted\n");
    Parsed utf8, wide;
    Parse("all_elements", utf8);
    ParseInto(utf16, wide);
    EXPECT_EQ(wide.result.severity, InstallResult::WARNING);
    EXPECT_EQ(wide.classes, utf8.classes);
    ASSERT_EQ(wide.list.GetOperations().size(), utf8.list.GetOperations().size());
    // Equal class names would not show a damaged value, so the attributes of one operation, the
    // shortcut with its substituted name, are compared too.
    EXPECT_EQ(static_cast<RecordedOperation*>(wide.list.GetOperations()[28])->attributes,
              static_cast<RecordedOperation*>(utf8.list.GetOperations()[28])->attributes);
}

TEST_F(FileListParserTest, DeprecatedElementsBecomeRepacks)
{
    Parsed parsed;
    Parse("copies", parsed);
    // An optional move puts BeginNonfatal and EndNonfatal around the Repack alone, inside the open
    // target, so the target is still closed outside the nonfatal scope. The move with optional="0"
    // gives the same four operations as the one without the attribute.
    const Classes expected = {
        "BeginInstall", "OpenPass",
        "OpenRepackTarget", "Repack", "CloseRepackTarget",
        "DeleteFile", "OpenRepackTarget", "BeginNonfatal", "Repack", "EndNonfatal", "CloseRepackTarget",
        "DeleteFile", "OpenRepackTarget", "Repack", "CloseRepackTarget",
        "DeleteFile", "OpenRepackTarget", "Repack", "CloseRepackTarget",
        "FinishInstall",
    };
    EXPECT_EQ(parsed.classes, expected);
    // Indexes follow the list above: 2 and 3 are the copy's target and repack, 5 to 10 the
    // optional move.
    auto op = [&](size_t i) { return static_cast<RecordedOperation*>(parsed.list.GetOperations()[i]); };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The copy's attributes are divided between two operations. The conflict and uninstall
    // settings go to the target, with type_and_creator folded into options as name/value, while
    // the paths and the size go to the Repack.
    EXPECT_EQ(op(2)->attributes, (Pairs{{"type", "file"}, {"conflict", "replace"}, {"uninstall", "defer"},
                                        {"options", "type_and_creator/TEXTttxt"}}));
    // Substituted when the element is read, and again by the operation.
    EXPECT_EQ(op(3)->attributes, (Pairs{{"input0", "twice\\in.txt"}, {"to", "out.txt"}, {"size", "12"}}));
    // The deletion takes its path from the move's "from" and also carries __use_source_path__, an
    // attribute the script did not write.
    EXPECT_EQ(op(5)->attributes,
              (Pairs{{"type", "file"}, {"path", "m.txt"}, {"optional", "1"}, {"__use_source_path__", "1"}}));
    EXPECT_EQ(op(6)->attributes, (Pairs{{"type", "file"}}));
    // The move has no size attribute, and its Repack gets "1?" for it.
    EXPECT_EQ(op(8)->attributes, (Pairs{{"input0", "m.txt"}, {"to", "n.txt"}, {"size", "1?"}}));
    // Inside the false if: the warning of the skipped copy, nothing created or defined, no error.
    EXPECT_EQ(parsed.result.severity, InstallResult::WARNING);
    EXPECT_EQ(parsed.result.message,
              "The <copy> and <extract> tags are deprecated. (Used on line 11 of the installer file list.) ! "
              "(FileListParser::SynthesizeCopyOp)");
    EXPECT_FALSE(Symbols.HasSymbol("Skipped"));
}

TEST_F(FileListParserTest, ReplaceDefinesSymbolsForTheElementsAfterIt)
{
    Symbols.Clear();
    Symbols.SetPermanentSymbol("Permanent", "kept");
    // Set before the parse to prove the reset: if this value survived, the first log would read
    // "[from an earlier script]" and not the bare reference.
    Symbols.SetSymbol("Late", "from an earlier script");
    Parsed parsed;
    Parse("symbols", parsed);
    EXPECT_EQ(parsed.result.severity, InstallResult::SUCCESS);
    // A reference to an undefined symbol stays as written, braces included. A second replace of
    // the same name overrides the first for the elements after it, and one without "with" defines
    // an empty value, so its reference vanishes.
    EXPECT_EQ(parsed.logMessages, (std::vector<std::string>{"[{Late}]", "[defined]", "[again] [kept]", "[]"}));
    // The next script starts from the permanent symbols again.
    Parsed next;
    Parse("install", next);
    // Late is still defined when the first parse returns. It goes at the start of the next one,
    // which returns to the permanent entries before reading.
    EXPECT_FALSE(Symbols.HasSymbol("Late"));
    EXPECT_TRUE(Symbols.HasSymbol("Permanent"));
}

TEST_F(FileListParserTest, ConditionsSkipWhatTheyExclude)
{
    Conditions.SetUserCondition("UserGiven", true);
    Parsed parsed;
    Parse("conditions", parsed);
    EXPECT_EQ(parsed.result.severity, InstallResult::SUCCESS);
    // An if without attributes counts as false, so its body is skipped, its else is read, and the
    // text after that else is skipped again. With UserGiven true the second if reads its then. The
    // third if is false and hides everything in it, including the else of the inner if. An else
    // outside an if is skipped, and "the end" shows that skipping has stopped by then.
    EXPECT_EQ(parsed.logMessages, (std::vector<std::string>{"else of a false if", "user condition", "the end"}));
}

TEST_F(FileListParserTest, InstallEndsWithTheUninstallRecord)
{
    ScopedTable product(InstallerProductData, {});
    Parsed parsed;
    Parse("install", parsed);
    // There are two passes because install opens one itself and the script's pass element adds
    // another. The record is written between OpenTargetPath and CloseTargetPath, so it lands in
    // the folder that pair selects, at index 5.
    const Classes created = {"BeginInstall", "OpenPass", "OpenPass", "Log", "OpenTargetPath",
                             "CreateUninstallData", "CloseTargetPath", "FinishInstall"};
    EXPECT_EQ(parsed.classes, created);
    auto* record = static_cast<RecordedOperation*>(parsed.list.GetOperations()[5]);
    EXPECT_EQ(record->Get("path"), "Uninstall.xml");

    // The key decides which operation writes the record: absent, the end of install creates it;
    // present, it updates it. The rest of the sequence stays the same, so index 5 is again the one
    // to look at.
    InstallerProductData.SetPermanentSymbol("BaseUninstallRegistryKey", "Emberhold");
    Parsed updated;
    Parse("install", updated);
    EXPECT_EQ(updated.classes[5], "UpdateUninstallData");
}

TEST_F(FileListParserTest, BadElementsAndAttributesFailButTheRestIsRead)
{
    Parsed unknown;
    Parse("unknown", unknown);
    EXPECT_EQ(unknown.result.severity, InstallResult::ERROR);
    // The later of two equal errors: the start tag of uninstall_entire_folder.
    EXPECT_EQ(unknown.result.message, "Unrecognized attribute \"uninstall_entire_folder\". (AttributeParser::Parse)");
    // Element names are case-sensitive: the Log element is an error and its message is missing
    // here, while the log elements on both sides of the bad ones are still read.
    EXPECT_EQ(unknown.logMessages, (std::vector<std::string>{"before", "after"}));

    struct Case {
        const char* fixture;
        const char* message;
        Classes classes;
    };
    // In the attributes fixture the refused pass, nonfatal and copy leave no start operation. The
    // if with a bad attribute sets no condition, so its log is read, and its error is the last and
    // therefore the one reported. In the other two scripts only the refused operation is missing
    // and the closing FinishInstall is still made.
    const Case cases[] = {
        // The end of the refused nonfatal still closes; the broken if pushes nothing.
        {"attributes", "Unrecognized attribute \"bogus\". (AttributeParser::Parse)",
         {"BeginInstall", "EndNonfatal", "Log", "FinishInstall"}},
        {"not_built",
         "The element <repack> needs the operation Repack, which this installer does not have (line 1). ! "
         "(FileListParser::CreateOp)",
         {"BeginInstall", "OpenPass", "FinishInstall"}},
        {"multipass_attribute", "Unrecognized attribute. ! (BeginInstall::Create)", {"OpenPass", "FinishInstall"}},
    };
    // A repack_into inside another, also one a deprecated copy makes; the
    // one after them is not.
    Parsed nested;
    Parse("nested_target", nested);
    EXPECT_EQ(nested.result.severity, InstallResult::ERROR);
    EXPECT_EQ(nested.result.message, "Nested repack_into is not supported (line 3). ! (FileListParser::CreateOp)");

    // Takes Repack out of the registered factories from here to the end of the test. The
    // nested_target script above was read while it was still registered.
    InstallerTest::ScopedOperationFactory unregistered("Repack", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Parsed parsed;
        Parse(c.fixture, parsed);
        EXPECT_EQ(parsed.result.severity, InstallResult::ERROR);
        EXPECT_EQ(parsed.result.message, c.message);
        EXPECT_EQ(parsed.classes, c.classes);
    }
}

TEST_F(FileListParserTest, EachBadAttributeHasItsOwnMessage)
{
    // One element per parse, to see each message.
    struct Case {
        const char* script;
        const char* message;
    };
    // Each script is a single element that is also the document's root, which works because the
    // reader does not check the root's name. Keeping one error per parse matters, since a later
    // error of the same severity would hide the earlier one.
    const Case cases[] = {
        {"<pass bogus='1'/>", "Unrecognized attribute. ! (OpenPass::Create)"},
        {"<nonfatal bogus='1'/>", "Unrecognized attribute. ! (BeginNonfatal::Create)"},
        {"<replace symbol='X' with='y' extra='z'/>", "Unrecognized attribute \"extra\". (AttributeParser::Parse)"},
        {"<replace with='no name'/>", "A replace tag is missing its symbol. ! (FileListParser::CreateSymbol)\n"},
        {"<copy from='a' mode='fast'/>", "Unrecognized attribute \"mode\". ! (FileListParser::SynthesizeCopyOp)"},
        {"<move from='a' mode='fast'/>", "Unrecognized attribute \"mode\". ! (FileListParser::SynthesizeMoveOp)"},
        {"<target locaton='user'/>", "Unrecognized attribute \"locaton\". (AttributeParser::Parse)"},
        {"<target location='Desktop'/>", "Unrecognized location \"Desktop\". (OpenSourceOrTargetPath::SetLocation)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_TRUE(TestSupport::WriteBytes(Path("one"), c.script));
        Parsed parsed;
        Parse("one", parsed);
        EXPECT_EQ(parsed.result.severity, InstallResult::ERROR);
        EXPECT_EQ(parsed.result.message, c.message);
    }
    EXPECT_FALSE(Symbols.HasSymbol("X"));
}

TEST_F(FileListParserTest, ScriptsInArchives)
{
    ArchiveHandle archive = InstallerTest::MakeArchive(
        folder_ / "data.zvk", {{"InstallCD\\InstallerFileList\\InstallerFileList.xml", Fixtures().at("install")}});
    ASSERT_NE(archive, nullptr);
    OperationList list;
    EXPECT_EQ(ParseInstallScriptInArchive(archive, "InstallCD\\InstallerFileList\\InstallerFileList.xml", list)
                  .severity,
              InstallResult::SUCCESS);
    // The same eight operations as when the install fixture is read from a file: BeginInstall, two
    // passes, the log, the three for the record and FinishInstall.
    EXPECT_EQ(list.GetOperations().size(), 8u);
    // The parse borrows the handle and leaves it open, so closing it falls to the caller.
    TFileCloseArchive(archive);
}

// Outside input of any size is read whole and never overruns a buffer: a
// value of 2 MB in a script, in a symbol and in a message.
TEST_F(FileListParserTest, HugeValuesAreReadWhole)
{
    // 2 << 20 is 2,097,152 bytes. The log uses the symbol twice and so reaches 4,194,304, exactly
    // the 4 MiB one value may expand to, and must still succeed. The "%s%n" at the end of the
    // warning must come through unchanged, which it would not if the text were ever used as a
    // format.
    std::string huge(2 << 20, 'v');
    ASSERT_TRUE(TestSupport::WriteBytes(Path("huge"), "<multipass_install><pass/><replace symbol='Huge' with='" + huge +
                                                          "'/><log message='{Huge}{Huge}'/>"
                                                          "<warn message='" + huge + "%s%n'/></multipass_install>"));
    Parsed parsed;
    Parse("huge", parsed);
    EXPECT_EQ(parsed.result.severity, InstallResult::SUCCESS);
    ASSERT_EQ(parsed.logMessages.size(), 1u);
    EXPECT_EQ(parsed.logMessages[0], huge + huge);
    auto* warn = static_cast<RecordedOperation*>(parsed.list.GetOperations()[3]);
    EXPECT_EQ(warn->Get("message"), huge + "%s%n");
    // Messages built from such texts are cut at the formatter's bound.
    ScopedTable localization(InstallerLocalization, {{"Huge", huge}});
    EXPECT_EQ(FormatLocalized("{Huge}"), std::string(1023, 'v'));
    // The huge text is passed as an argument to "%s", so the "%s%n" in it is plain data. Only the
    // length is cut, to 1023 characters.
    EXPECT_EQ(FormatText("%s", warn->Get("message").c_str()).size(), 1023u);
}

namespace {
// The bytes the operations of a parse hold in their attributes.
size_t HeldText(const Parsed& parsed)
{
    // Counts the characters of names and values, not what the strings have allocated. Operations
    // that are not recorded ones are passed over, so unlike ParseInto this does not depend on the
    // class name.
    size_t held = 0;
    for (FileOperation* operation : parsed.list.GetOperations())
        if (auto* recorded = dynamic_cast<RecordedOperation*>(operation))
            for (const auto& [name, value] : recorded->attributes)
                held += name.size() + value.size();
    return held;
}
}  // namespace

// A symbol whose value expands past its bound fails its element, which the
// error names; so does the element that overdraws the script's budget, and
// a replace whose value no substitution could insert.
TEST_F(FileListParserTest, SymbolsThatExpandPastTheirBoundsFailTheirElement)
{
    std::string mebi(1 << 20, 'm');
    std::string b(20000, 'b');
    const std::string overdrawn = "The symbols in <%s> on line 2 expand past 4 MiB, or past 16 MiB in the whole "
                                  "script. ! (FileListParser::StartElement)";
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    // In the second case {A} first becomes 150 references to B, then 150 times 20,000 bytes, about
    // 3 MB and under the 4 MiB for one value. An extract has two such values, about 6 MB, so the
    // third one passes 16 MiB. In the last case the value is 4,194,305 bytes, one over the bound.
    // The symbol is then not defined, and the log keeps its bare {L}.
    const Case cases[] = {
        // A 1 MiB symbol used 2,000 times in one value.
        {"one value", "<replace symbol='M' with='" + mebi + "'/>\n<log message='" + Repeated("{M}", 2000) + "'/>",
         FormatText(overdrawn.c_str(), "log")},
        // Elements each within the bound until the script's budget is spent:
        // the deprecated copy substitutes twice.
        {"many elements", "<replace symbol='A' with='" + Repeated("{B}", 150) + "'/><replace symbol='B' with='" +
                              b + "'/>\n" + Repeated("<extract from='{A}' to='{A}'/>", 200),
         FormatText(overdrawn.c_str(), "extract")},
        {"long replace", "\n<replace symbol='L' with='" + std::string((4 << 20) + 1, 'l') + "'/><log message='{L}'/>",
         "The value of the symbol \"L\" on line 2 is longer than 4 MiB. ! (FileListParser::CreateSymbol)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "<multipass_install><pass/>" + c.body + "\n<log message='after'/></multipass_install>";
        ASSERT_TRUE(TestSupport::WriteBytes(Path("bomb"), script));
        Parsed parsed;
        auto start = std::chrono::steady_clock::now();
        Parse("bomb", parsed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, HangBound);
        EXPECT_EQ(parsed.result.severity, InstallResult::ERROR);
        EXPECT_EQ(parsed.result.message, c.message);
        // The rest is read, and what the operations hold stays within the
        // budget beside the script's own text.
        EXPECT_EQ(parsed.logMessages.back(), "after");
        // Without the bounds the first case alone would hold 2,000 MiB in one attribute.
        EXPECT_LT(HeldText(parsed), SymbolTable::ScriptExpansionBudget + 4 * script.size());
    }
}

// A script that spends its budget to the last bytes reads with success, and
// the substitutions after the read (the run's own) still expand; the next
// read has the whole budget again.
TEST_F(FileListParserTest, TheBudgetCoversTheReadAlone)
{
    // Each {V} adds its value less the 3 bytes of the reference; {F} adds
    // the rest up to 100 bytes short of the budget.
    const size_t spend = SymbolTable::ScriptExpansionBudget - 100;
    const std::string value(64 << 10, 'v');
    // With a budget of 16 MiB, spend is 16,777,116. A use of {V} adds 65,536 - 3 = 65,533 bytes,
    // so 256 uses fit and add 16,776,448. The missing 668 come from {F}, whose value is 668 + 3 =
    // 671 bytes long.
    const size_t uses = spend / (value.size() - 3);
    const std::string filler(spend - uses * (value.size() - 3) + 3, 'f');
    std::string script = "<multipass_install><pass/><replace symbol='V' with='" + value + "'/><replace symbol='F' "
                         "with='" + filler + "'/><log message='{F}'/>";
    // Sixteen uses make a value of 1 MiB, well under the 4 MiB bound, so only the total for the
    // script is put to the test. The last element takes whatever is left when the count is not a
    // multiple of 16.
    for (size_t left = uses; left > 0; left -= std::min<size_t>(left, 16))
        script += "<log message='" + Repeated("{V}", std::min<size_t>(left, 16)) + "'/>";
    script += "<log message='after'/></multipass_install>";
    ASSERT_TRUE(TestSupport::WriteBytes(Path("spent"), script));
    // Permanent, because the parse drops other symbols. A use adds 200 - 6 = 194 bytes, more than
    // the 100 left in the budget, so even the first substitution after the read would fail if it
    // were still charged to the script.
    Symbols.SetPermanentSymbol("Late", std::string(200, 'l'));
    // The second read spends the same amount again. If the budget carried over from the first, it
    // would fail on its first large values.
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        Parsed parsed;
        Parse("spent", parsed);
        EXPECT_EQ(parsed.result.severity, InstallResult::SUCCESS) << parsed.result.message;
        EXPECT_EQ(parsed.logMessages.back(), "after");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Symbols.Substitute("{Late}"), std::string(200, 'l')) << i;
    }
}

// Scripts made hostile, by hand and by a seeded mutation loop: each is read
// or refused, in a time bounded by the bytes given.
TEST_F(FileListParserTest, HostileScriptsAreReadInBoundedTime)
{
    const std::string deep = Repeated("<nonfatal>", 20000) + "<log message='&e;'/>" + Repeated("</nonfatal>", 20000);
    const std::string entity = "<!DOCTYPE multipass_install [<!ENTITY e 'ee'>]>\n";
    // Each entity repeats the one before it ten times: 10 bytes for a, then 100, 1,000 and 10,000
    // for d.
    const std::string laughs = "<!DOCTYPE m [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '" + Repeated("&a;", 10) +
                               "'><!ENTITY c '" + Repeated("&b;", 10) + "'><!ENTITY d '" + Repeated("&c;", 10) + "'>]>";
    const std::string refusedDeep = "elements nested deeper than 256 levels";
    const std::string refusedType = "document type declarations are not allowed";
    struct Case {
        const char* name;
        std::string script;
        std::string refusal;
    };
    // The first script breaks both rules, and the declaration, which comes first, decides the
    // refusal. The two deep scripts never close their inner elements. The expected message is
    // still the one for depth, because the bound is reached long before the mismatched end tag. A
    // repetition in "deep ifs" opens two levels, the if and its then.
    const Case cases[] = {
        {"deep with entities", entity + "<multipass_install>" + deep + "</multipass_install>", refusedType},
        {"deep", "<multipass_install>" + Repeated("<base path='x'>", 20000) + "</multipass_install>", refusedDeep},
        {"deep ifs", "<multipass_install>" + Repeated("<if true_condition='Win32'><then>", 10000) +
                         "</multipass_install>",
         refusedDeep},
        {"laughs", laughs + "<m>&d;&d;&d;</m>", refusedType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TestSupport::WriteBytes(Path("hostile"), c.script));
        Parsed parsed;
        auto start = std::chrono::steady_clock::now();
        Parse("hostile", parsed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, HangBound);
        EXPECT_EQ(parsed.result.severity, InstallResult::ERROR);
        // Only the reason is compared, up to the words before the line number.
        EXPECT_NE(parsed.result.message.find("Expat: " + c.refusal + " at line "), std::string::npos)
            << parsed.result.message.substr(0, 200);
    }

    // Mutations of every fixture, with pieces of the cases above among the
    // edits.
    const std::vector<std::string> pieces = {entity, Repeated("<if>", 300), Repeated("<pass>", 300), "&e;", "{A}{A}{A}",
                                  "<replace symbol='A' with='{A}{A}{A}{A}'/>", "<!-- -->", "]]>", "\xff\xfe"};
    // Filled in the map's order, by name, so an index drawn below means the same script in each
    // run.
    std::vector<std::string> sources;
    for (const auto& [name, script] : Fixtures())
        sources.push_back(script);
    // The fixed seed makes the picks repeatable. The generator runs on from round to round, so
    // repeating a late round means going through the earlier ones first.
    std::mt19937 random(20261224);
    for (int round = 0; round < 400; ++round) {
        std::string script = Mutated(sources[random() % sources.size()], pieces, random);
        ASSERT_TRUE(TestSupport::WriteBytes(Path("mutated"), script));
        Parsed parsed;
        auto start = std::chrono::steady_clock::now();
        Parse("mutated", parsed);
        ASSERT_LT(std::chrono::steady_clock::now() - start, HangBound) << "round " << round;
        // A mutated script may still be valid, so success is as good as an error here. The checks
        // are that the parse returns, in time, with a severity no higher than ERROR.
        ASSERT_LE(parsed.result.severity, InstallResult::ERROR) << "round " << round;
    }
}

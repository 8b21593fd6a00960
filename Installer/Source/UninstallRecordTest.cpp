// Uninstall.xml: written by a first install, rewritten by a later one, every
// record checked by xmllint and xmlwf; a record that cannot be rewritten
// survives byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "App/InstallerState.h"
#include "Conditions.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "UninstallRecord.h"

using namespace Vardmoor;
using InstallerTest::HangBound;
using InstallerTest::InstallRun;
using InstallerTest::MakeOperation;
using InstallerTest::Mutated;
using InstallerTest::Repeated;
using InstallerTest::ScopedTable;
using TestSupport::ScratchFolder;

namespace {

class UninstallRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_installerState.Reset();
        Conditions.SetSystemCondition("Win32", true);
        TestSupport::MakeFolders(dest_);
    }
    void TearDown() override { g_installerState.Reset(); }
    // The body inside <install><target location="user">, the game folder
    // (where the record goes) the destination.
    InstallRun Install(const std::string& body)
    {
        std::string path = folder_ / "script.xml";
        EXPECT_TRUE(TestSupport::WriteBytes(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install><target "
                                                  "location=\"user\">" + body + "</target></install>\n"));
        g_installerState.Reset();
        g_installerState.destination = dest_;
        g_installerState.uninstallFolder = dest_;
        return InstallerTest::RunInstallScript(path);
    }
    std::string Record() const { return TestSupport::ReadBytes(dest_ + "Uninstall.xml"); }
    // xmllint and xmlwf both read it as well-formed.
    bool WellFormed() const
    {
        std::string record = TestSupport::Quoted(dest_ + "Uninstall.xml");
        return TestSupport::RunLinux("xmllint --noout " + record + " && xmlwf " + record + " && echo ok") == "ok\n";
    }

    ScratchFolder folder_{"UninstallRecord"};
    std::string dest_ = folder_ / "Game\\";
    ScopedTable text_{InstallerLocalization, {{"ContactTechSupport", "!"}, {"Greeting", "Hello & \"bye\""}}};
    ScopedTable product_{InstallerProductData, {{"ProductName", "Ember & \"hold\""}, {"LogFileName", "Install Log"}}};
};

}  // namespace

TEST_F(UninstallRecord, AFirstInstallListsWhatItAddedAndWhatItQueued)
{
    std::string longKey(1500, 'k');
    InstallRun run = Install(R"(<create_folder path="Maps" uninstall="recursive" option_message="Keep your maps?"/>
<create_folder path="Cache" uninstall="skip"/>
<registry_key where="user" key_name=")" + longKey + R"(" value_name="Path" string="x"/>
<add_remove_programs product="Ember &amp; Co" icon_path="Game.exe" uninstaller_path="Uninstall.exe"/>)");
    ASSERT_TRUE(run.complete) << run.Texts();
    std::string g = dest_;
    std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<uninstall product=\"Ember &amp; &quot;hold&quot;\">\r\n"
        "<localization>\r\n";
    std::string record = Record();
    ASSERT_EQ(record.compare(0, expected.size(), expected), 0) << record;
    // The localization table, one entry a line, the name padded to 49.
    EXPECT_NE(record.find("\r\nGreeting" + std::string(49 - 8, ' ') + " Hello &amp; &quot;bye&quot;\r\n"),
              std::string::npos)
        << record;
    std::string tail = "</localization>\r\n"
                       "<uninstall_file path=\"" + g + "Install Log.html\"  />\r\n"
                       "<uninstall_file path=\"" + g + "Uninstall.xml\" type=\"defer\" />\r\n"
                       "<uninstall_folder path=\"" + g + "Maps\" type=\"recursive\" option_message=\"Keep your maps?\" />\r\n"
                       "<remove_registry_key key=\"" + longKey + "\" value=\"Path\" flags=\"1\" />\r\n"
                       "<uninstall_add_remove_programs product=\"Ember &amp; Co\" />\r\n"
                       "</uninstall>\r\n";
    ASSERT_GE(record.size(), tail.size());
    EXPECT_EQ(record.substr(record.size() - tail.size()), tail);
    EXPECT_EQ(record.find("Cache"), std::string::npos);  // type skip
    EXPECT_TRUE(WellFormed());
    // What the run queued for the record goes with it.
    RegDeleteTreeW(HKEY_CURRENT_USER, TestSupport::Wide("Software\\Vardmoor Entertainment\\" + longKey).c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                   L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ember & Co");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ember & Co");
}

TEST_F(UninstallRecord, AnUpdateKeepsTheOldRecordAndAppendsWhatIsNew)
{
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"BaseUninstallRegistryKey", "Emberhold"},
                                               {"LogFileName", "Install Log"}});
    TestSupport::MakeFolders(dest_ + "Old");
    ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Old\\gone.txt", "x"));
    std::string g = dest_;
    std::string old = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!-- written by an earlier install -->\n"
                      "<uninstall product='Emberhold'>\n"
                      "<localization>\nGreeting  Hi &amp; bye\n</localization>\n"
                      "<uninstall_file path=\"" + g + "Old/gone.txt\" type=\"defer\"><note>x</note></uninstall_file>\n"
                      "<uninstall_folder path=\"" + g + "Maps\" type=\"recursive\" option_message=\"old\"/>\n"
                      "<remove_registry_key key=\"K\" value=\"V\" flags=\"1\" />\n"
                      "</uninstall>";
    ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Uninstall.xml", old));

    InstallRun run = Install(R"(<delete path="Old\gone.txt"/>
<create_folder path="Maps"/>
<create_folder path="Saves"/>
<registry_key where="user" key_name="K" value_name="V" string="again"/>
<registry_key where="user" key_name="K" value_name="W" string="new"/>)");
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Vardmoor Entertainment\\K");
    ASSERT_TRUE(run.complete) << run.Texts();
    // Comments and the old declaration go; the removed file's element goes
    // with what it contains; the folder listed already keeps its element;
    // what is new comes before the root's end tag, which has no line end:
    // the files and folders, then the undo steps the record lacked (the
    // value written again is listed once).
    std::string record = Record();
    EXPECT_TRUE(WellFormed()) << record;
    std::string appended = "<uninstall_file path=\"" + g + "Install Log.html\"  />\r\n"
                           "<uninstall_folder path=\"" + g + "Saves\"  />\r\n"
                           "<remove_registry_key key=\"K\" value=\"W\" flags=\"1\" />\r\n"
                           "</uninstall>";
    EXPECT_EQ(record.substr(record.size() - appended.size()), appended) << record;
    EXPECT_EQ(record.find("gone.txt"), std::string::npos) << record;
    EXPECT_EQ(record.find("<note>"), std::string::npos) << record;
    EXPECT_NE(record.find("<uninstall_folder path=\"" + g + "Maps\" type=\"recursive\" option_message=\"old\" />"),
              std::string::npos)
        << record;
    EXPECT_EQ(record.find("earlier install"), std::string::npos);
    EXPECT_EQ(record.find("Uninstall.xml"), std::string::npos);  // the record is no new item of the update
    const size_t first = record.find("value=\"V\"");
    EXPECT_EQ(record.find("value=\"V\"", first + 1), std::string::npos) << record;
}

TEST_F(UninstallRecord, NestedDroppedEntriesGoWithTheirOuterEntry)
{
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"BaseUninstallRegistryKey", "Emberhold"}});
    TestSupport::MakeFolders(dest_ + "Old");
    ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Old\\gone.txt", "x"));
    std::string g = dest_;
    // Inside the dropped folder: a dropped file, and an entry for a folder
    // this install adds, which must still be appended.
    ASSERT_TRUE(TestSupport::WriteBytes(
        dest_ + "Uninstall.xml",
        "<uninstall product=\"Emberhold\">\n"
        "<uninstall_folder path=\"" + g + "Old\" type=\"recursive\">"
        "<uninstall_file path=\"" + g + "Old\\gone.txt\"><x/></uninstall_file>"
        "<uninstall_folder path=\"" + g + "Saves\"/>"
        "</uninstall_folder>\n"
        "<uninstall_file path=\"" + g + "kept.txt\"/>\n"
        "</uninstall>"));
    InstallRun run = Install(R"(<delete path="Old" type="recursive_folder"/>
<create_folder path="Saves"/>)");
    ASSERT_TRUE(run.complete) << run.Texts();
    std::string record = Record();
    EXPECT_TRUE(WellFormed()) << record;
    EXPECT_EQ(record.find("Old"), std::string::npos) << record;
    EXPECT_NE(record.find("<uninstall_file path=\"" + g + "kept.txt\" />"), std::string::npos) << record;
    EXPECT_NE(record.find("<uninstall_folder path=\"" + g + "Saves\"  />\r\n</uninstall>"), std::string::npos)
        << record;
}

// The root is never dropped: empty, it is opened for the new entries; an
// item this install removes, it stays, with the new entries inside it.
TEST_F(UninstallRecord, TheRootIsKeptAndOpenedForTheNewEntries)
{
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"BaseUninstallRegistryKey", "Emberhold"}});
    struct Case {
        const char* name;
        std::string old;
        const char* body;
        std::string root;  // the start tag written back
        const char* end;
    };
    const Case cases[] = {
        {"empty", "<uninstall product=\"Emberhold\"/>", "", "<uninstall product=\"Emberhold\">", "</uninstall>"},
        {"a removed item", "<uninstall_file path=\"" + dest_ + "gone.txt\" type=\"defer\"/>",
         R"(<delete path="gone.txt"/>)", "<uninstall_file path=\"" + dest_ + "gone.txt\" type=\"defer\">",
         "</uninstall_file>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "gone.txt", "x"));
        ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Uninstall.xml", c.old));
        InstallRun run = Install(c.body + std::string("<create_folder path=\"") + c.name + "\"/>");
        ASSERT_TRUE(run.complete) << run.Texts();
        EXPECT_EQ(Record(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + c.root + "\r\n" +
                                "<uninstall_folder path=\"" + dest_ + c.name + "\"  />\r\n" + c.end);
        EXPECT_TRUE(WellFormed());
    }
}

TEST_F(UninstallRecord, AMalformedOldRecordSurvivesByteForByte)
{
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"BaseUninstallRegistryKey", "Emberhold"}});
    std::string broken = "<uninstall product=\"Emberhold\">\r\n<uninstall_file path=\"C:\\x\" >\r\n";
    ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Uninstall.xml", broken));
    ASSERT_TRUE(TestSupport::WriteBytes(folder_ / "before.xml", broken));
    InstallRun run = Install(R"(<create_folder path="Saves"/>)");
    ASSERT_TRUE(run.complete) << run.Texts();
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].severity, InstallResult::WARNING);  // the reader's text, as a warning
    EXPECT_NE(run.messages[0].message, "");
    EXPECT_EQ(TestSupport::RunLinux("cmp " + TestSupport::Quoted(folder_ / "before.xml") + " " +
                                    TestSupport::Quoted(dest_ + "Uninstall.xml") + " && echo same"),
              "same\n");
}

// An old record too large to hold (a sparse file of 3 GiB, made on the
// Linux side) is the update's warning naming it, and the install goes on:
// reading it whole to keep its bytes used to end the program.
TEST_F(UninstallRecord, AnOldRecordTooLargeToHoldIsAWarning)
{
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"BaseUninstallRegistryKey", "Emberhold"}});
    const std::string record = dest_ + "Uninstall.xml";
    ASSERT_EQ(TestSupport::RunLinux("truncate -s 3G " + TestSupport::Quoted(record) + " && echo made"), "made\n");
    InstallRun run = Install(R"(<create_folder path="Saves"/>)");
    ASSERT_TRUE(run.complete) << run.Texts();
    EXPECT_TRUE(TestSupport::IsFolder(dest_ + "Saves"));
    ASSERT_EQ(run.messages.size(), 1u) << run.Texts();
    EXPECT_EQ(run.messages[0].severity, InstallResult::WARNING);
    EXPECT_NE(run.messages[0].message.find(record), std::string::npos) << run.messages[0].message;
}

// A well-formed record of ordinary entries past the bound, as it is read or
// as it would be rewritten with what the install adds, is the update's
// warning naming it, and stays byte for byte; the install goes on. Within the
// bound it is rewritten. The bound is made small here: a record streams
// through a small buffer whatever its size, where one of 600 MB used to end
// the program when its rewrite, held whole, could not grow.
TEST_F(UninstallRecord, ARecordPastTheBoundStaysAsItWasWithAWarning)
{
    ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"BaseUninstallRegistryKey", "Emberhold"}});
    constexpr uint32_t bound = 64 << 10;
    struct Bound {
        Bound() { SetUninstallRecordBound(bound); }
        ~Bound() { SetUninstallRecordBound(0); }
    } scoped;
    // Written as the rewrite writes it, so that the rewrite is as long as
    // the record and what the install appends.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall product=\"Emberhold\">\n";
    const std::string tail = "</uninstall>";
    auto recordOf = [&](size_t size) {
        std::string record = head;
        for (int i = 0;; ++i) {
            std::string line = FormatText("<uninstall_file path=\"%sData\\file%05d.dat\" />\n", dest_.c_str(), i);
            if (record.size() + line.size() + tail.size() > size)
                break;
            record += line;
        }
        return record + std::string(size - record.size() - tail.size(), '\n') + tail;
    };
    // Twenty new folders named by the letter.
    auto folders = [](char letter) {
        std::string body;
        for (int i = 0; i < 20; ++i)
            body += FormatText("<create_folder path=\"%c%02d\"/>", letter, i);
        return body;
    };
    const std::string record = dest_ + "Uninstall.xml";
    struct Case {
        const char* name;
        std::string old;
        std::string body;
        const char* made;     // the last folder the install makes
        std::string warning;  // empty: rewritten
    };
    const Case cases[] = {
        {"within the bound, rewritten too", recordOf(bound - 4096), folders('A'), "A19", ""},
        {"a byte past the bound", recordOf(bound + 1), "<create_folder path=\"Saves\"/>", "Saves",
         "The file \"" + record + "\" is larger than 65536 bytes. ! (UpdateUninstallData::Execute)"},
        {"past the bound rewritten", recordOf(bound - 100), folders('B'), "B19",
         "The file \"" + record + "\" would be larger than 65536 bytes rewritten. ! (UninstallXMLUpdater)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TestSupport::WriteBytes(record, c.old));
        InstallRun run = Install(c.body);
        ASSERT_TRUE(run.complete) << run.Texts();
        EXPECT_TRUE(TestSupport::IsFolder(dest_ + c.made));
        if (c.warning.empty()) {
            EXPECT_TRUE(run.messages.empty()) << run.Texts();
            EXPECT_EQ(Record().compare(0, c.old.size() - tail.size(), c.old, 0, c.old.size() - tail.size()), 0);
            EXPECT_NE(Record().find(c.made + std::string("\"  />\r\n</uninstall>")), std::string::npos) << Record();
            EXPECT_TRUE(WellFormed());
            continue;
        }
        ASSERT_EQ(run.messages.size(), 1u) << run.Texts();
        EXPECT_EQ(run.messages[0].severity, InstallResult::WARNING);
        EXPECT_EQ(run.messages[0].message, c.warning);
        EXPECT_TRUE(Record() == c.old);
    }
}

// The record's working file lies in the folder users may change: its
// placeholder swapped, as its writer comes to it, for a hard link or a
// symbolic link to a file outside is never written through, and the file
// outside keeps its bytes and its one other name. A hard link's name goes and
// the record is made anew; a link that cannot go fails a first record's
// install, and leaves an update's old record where it is, uncommitted.
TEST_F(UninstallRecord, APlaceholderSwappedForALinkIsNeverWrittenThrough)
{
    ScratchFolder outside("UninstallRecordOutside");
    const std::string victim = outside / "victim.xml";
    const std::string old = "<?xml version=\"1.0\"?>\n<uninstall product='Emberhold'>\n</uninstall>";
    const struct {
        const char* name;
        bool update;
        const char* swap;
        bool complete;
    } cases[] = {
        {"a first record, a hard link", false, "ln -f", true},
        {"a first record, a link", false, "ln -sf", false},
        {"an update, a hard link", true, "ln -f", true},
        {"an update, a link", true, "ln -sf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TestSupport::RunLinux("rm -rf " + TestSupport::Quoted(dest_) + " && mkdir -p " +
                                        TestSupport::Quoted(dest_) + " && echo ok"),
                  "ok\n");
        std::vector<std::pair<std::string, std::string>> symbols = {{"ProductName", "Emberhold"}};
        if (c.update) {
            symbols.push_back({"BaseUninstallRegistryKey", "Emberhold"});
            ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Uninstall.xml", old));
        }
        ScopedTable product(InstallerProductData, symbols);
        ASSERT_TRUE(TestSupport::WriteBytes(victim, "victim"));
        bool made = false, swapped = false;
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
            const std::string path = request->path ? request->path : "";
            if (swapped || path.rfind(dest_ + "Uninstall.xml.", 0) != 0 || path.size() < 5 ||
                path.compare(path.size() - 5, 5, ".temp") != 0)
                return false;
            if (request->operation == FileOp::Open && (request->flags & FileOpen::CreateNew)) {
                made = true;
            } else if (made && request->operation == FileOp::Open) {
                TestSupport::RunLinux(std::string(c.swap) + " " + TestSupport::Quoted(victim) + " " +
                                      TestSupport::Quoted(path));
                swapped = true;
            }
            return false;
        });
        InstallRun run = Install(R"(<create_folder path="Saves"/>)");
        hook.handler = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_EQ(run.complete, c.complete) << run.Texts();
        EXPECT_EQ(TestSupport::RunLinux("cat " + TestSupport::Quoted(victim) + " && stat -c %h " +
                                        TestSupport::Quoted(victim)),
                  "victim1\n");
        if (c.swap == std::string("ln -f")) {
            EXPECT_TRUE(WellFormed()) << Record();
            EXPECT_NE(Record().find("Saves"), std::string::npos) << Record();
        } else if (c.update) {
            EXPECT_EQ(Record(), old);
        }
    }
}

TEST_F(UninstallRecord, NothingToWriteWithoutARecordOrAGameFolder)
{
    {
        ScopedTable product(InstallerProductData, {{"ProductName", "Emberhold"}, {"BaseUninstallRegistryKey", "E"}});
        InstallRun run = Install(R"(<create_folder path="Saves"/>)");
        ASSERT_TRUE(run.complete) << run.Texts();
        EXPECT_FALSE(TestSupport::Exists(dest_ + "Uninstall.xml"));  // no record yet: none is made
    }
    // A first install without the game folder writes none either, and the
    // install goes on.
    std::string path = folder_ / "script.xml";
    ASSERT_TRUE(TestSupport::WriteBytes(path, "<install><target location=\"user\"><create_folder path=\"More\"/>"
                                              "</target></install>"));
    g_installerState.Reset();
    g_installerState.destination = dest_;
    InstallRun run = InstallerTest::RunInstallScript(path);
    ASSERT_TRUE(run.complete) << run.Texts();
    EXPECT_TRUE(TestSupport::IsFolder(dest_ + "More"));
    EXPECT_FALSE(TestSupport::Exists(dest_ + "Uninstall.xml"));

    EXPECT_EQ(MakeOperation("CreateUninstallData")->Validate().message,
              "Path not specified. ! (CreateUninstallData::Validate)");
    EXPECT_EQ(MakeOperation("UpdateUninstallData")->Validate().message,
              "Path not specified. ! (UpdateUninstallData::Validate)");
}

// A record nested past the reader's bound, or with a document type (and so
// entities) of its own, is refused when it is read: it survives byte for
// byte with the reader's text as a warning. Mutated records are read or
// refused, each in a time bounded by its bytes.
TEST_F(UninstallRecord, HostileRecordsAreRefusedInBoundedTime)
{
    ScopedTable product(InstallerProductData,
                        {{"ProductName", "Emberhold"}, {"BaseUninstallRegistryKey", "Emberhold"}});
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    struct Case {
        const char* name;
        std::string record;
        const char* refusal;
    };
    const Case cases[] = {
        {"deep", head + "<uninstall product='Emberhold'>" + Repeated("<uninstall_folder path='x'>", 20000) +
                     Repeated("</uninstall_folder>", 20000) + "</uninstall>",
         "elements nested deeper than 256 levels"},
        {"entity", head + "<!DOCTYPE uninstall [<!ENTITY e 'e'>]>\n<uninstall product='Emberhold'><localization>" +
                       std::string(2 << 20, 'l') + "&e;</localization></uninstall>",
         "document type declarations are not allowed"},
        {"a long comment", head + "<uninstall product='Emberhold'><!--" + std::string(9 << 20, 'c') + "--></uninstall>",
         "markup longer than 8388608 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Uninstall.xml", c.record));
        auto start = std::chrono::steady_clock::now();
        InstallRun run = Install(std::string("<create_folder path=\"") + c.name + "\"/>");
        EXPECT_LT(std::chrono::steady_clock::now() - start, HangBound);
        ASSERT_TRUE(run.complete) << run.Texts();
        ASSERT_EQ(run.messages.size(), 1u) << run.Texts();
        EXPECT_EQ(run.messages[0].severity, InstallResult::WARNING);
        EXPECT_NE(run.messages[0].message.find(std::string("Expat: ") + c.refusal), std::string::npos)
            << run.messages[0].message;
        EXPECT_TRUE(Record() == c.record);
    }

    std::string g = dest_;
    const std::string base = head + "<uninstall product='Emberhold'>\n<localization>\nGreeting  Hi &amp; bye\n"
                             "</localization>\n" +
                             Repeated("<uninstall_file path=\"" + g + "a.txt\" type=\"defer\"><note>x</note>"
                                      "</uninstall_file>\n<uninstall_folder path=\"" + g + "Maps\"/>\n", 20) +
                             "</uninstall>";
    const std::vector<std::string> pieces = {"<!DOCTYPE u [<!ENTITY e 'ee'>]>", Repeated("<a>", 300), "&e;", "&amp;",
                                  "<![CDATA[", "\xc3", "<uninstall_file path='/x'>"};
    const std::string path = folder_ / "mutated.xml";
    std::mt19937 random(20261225);
    for (int round = 0; round < 400; ++round) {
        std::string record = Mutated(base, pieces, random);
        ASSERT_TRUE(TestSupport::WriteBytes(path, record));
        g_conflictManager.Reset();
        UninstallXMLUpdater updater(g_conflictManager);
        auto start = std::chrono::steady_clock::now();
        InstallResult r = updater.LoadFromFile(path);
        ASSERT_LT(std::chrono::steady_clock::now() - start, HangBound) << "round " << round;
        ASSERT_LE(r.severity, InstallResult::ERROR) << "round " << round;
    }
}

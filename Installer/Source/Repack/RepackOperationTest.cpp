// The repack and repack_into elements: their attributes, phases and costs,
// and whole installs in which conversions inside nonfatal fail.
#include "Repack/Repack.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "App/InstallLog.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "Conditions.h"
#include "ConflictManager.h"
#include "FileListParser.h"
#include "Repack/RepackTargets.h"
#include "Repack/RepackTestSupport.h"
#include "SymbolTable.h"
#include "System/String/String.h"
#include "TestSupport/InstallerTestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::RepackTest;
using InstallerTest::MakeOperation;
using InstallerTest::ScopedTable;

namespace {

Repack* AsRepack(const InstallerTest::MadeOperation& made)
{
    return static_cast<Repack*>(made.operation.get());
}

uint64_t g_clock = 0;
// Each reading a minute later: no attempt after the second.
uint64_t LeapingClock()
{
    return g_clock += 61;
}

}  // namespace

TEST(RepackElement, AttributesNameInputsChannelsAndSizes)
{
    ScopedTable symbols(Symbols, {{"Dir", "Data\\"}});
    auto made = MakeOperation("Repack", {"from", "{Dir}a.txt", "input1_channel0", "p.ptc", "options", "k/v"});
    ASSERT_EQ(made.result.severity, InstallResult::SUCCESS);
    Repack* repack = AsRepack(made);
    EXPECT_EQ(repack->input0, "Data\\a.txt");
    EXPECT_EQ(repack->input0Channel, 0);
    EXPECT_EQ(repack->input1, "p.ptc");
    EXPECT_EQ(repack->input1Channel, 0);
    EXPECT_EQ(repack->options, "k/v");
    // Validate: to from input 0, a plain copy, and the missing size.
    auto plain = MakeOperation("Repack", {"from", "{Dir}a.txt"});
    EXPECT_EQ(plain->Validate().message, "No size was given for \"Data\\a.txt\". (Repack::Validate)");
    EXPECT_EQ(AsRepack(plain)->to, "Data\\a.txt");
    EXPECT_NE(dynamic_cast<PassthroughConverter*>(AsRepack(plain)->converter.get()), nullptr);

    auto channels = MakeOperation("Repack", {"input0_channel1", "x", "input1", "y"});
    EXPECT_EQ(AsRepack(channels)->input0Channel, 1);
    EXPECT_EQ(AsRepack(channels)->input1Channel, 1);

    struct Size {
        const char* text;
        uint32_t size;
        bool approximate;
    } sizes[] = {{"12345?", 12345, true}, {"?", 0, true},          {"12?3", 12, false},
                 {"", 0, false},          {"4294967295", Repack::NoSize, false}, {"4294967297", 1, false}};
    for (const Size& s : sizes) {
        auto sized = MakeOperation("Repack", {"from", "a", "size", s.text});
        EXPECT_EQ(AsRepack(sized)->size, s.size) << s.text;
        EXPECT_EQ(AsRepack(sized)->approximate, s.approximate) << s.text;
    }
}

TEST(RepackElement, TypesInputCountsAndUnknownNames)
{
    auto two = MakeOperation("Repack", {"type", "ogg", "type", "patch", "from", "a"});
    EXPECT_EQ(two.result.message, "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
    EXPECT_NE(dynamic_cast<OggConverter*>(AsRepack(two)->converter.get()), nullptr);
    EXPECT_EQ(MakeOperation("Repack", {"type", "PATCH"}).result.message,
              "Unrecognized attribute \"PATCH\". (AttributeParser::Parse)");
    EXPECT_EQ(MakeOperation("Repack", {"colour", "red"}).result.message,
              "Unrecognized attribute \"colour\". (AttributeParser::Parse)");
    // The type keyword is never substituted.
    ScopedTable symbols(Symbols, {{"T", "patch"}});
    EXPECT_EQ(MakeOperation("Repack", {"type", "{T}"}).result.severity, InstallResult::ERROR);

    struct Count {
        const char* type;
        std::vector<const char*> inputs;
        bool accepted;
    } counts[] = {{"patch", {"input0", "a"}, false},       {"patch", {"input0", "a", "input1", "p"}, true},
                  {"emptyfile", {}, true},                {"emptyfile", {"input0", "a"}, false},
                  {"deletemarker", {}, true},             {"zvkcopy", {"input0", "a"}, true},
                  {"copypatch", {"input0", "a"}, true},   {"raw", {"input0", "a", "input1", "b"}, false}};
    for (const Count& c : counts) {
        std::vector<const char*> attributes = {"type", c.type, "size", "1"};
        attributes.insert(attributes.end(), c.inputs.begin(), c.inputs.end());
        auto made = MakeOperation("Repack", attributes);
        InstallResult v = made->Validate();
        EXPECT_EQ(v.severity, c.accepted ? InstallResult::SUCCESS : InstallResult::ERROR) << c.type;
        if (!c.accepted) {
            EXPECT_EQ(v.message, FormatText("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                            c.inputs.empty() ? "" : "a", int(c.inputs.size() / 2)));
        }
    }
}

TEST(RepackElement, CostsFollowTheConverterAndTheTarget)
{
    ScopedRun run("repack_costs");
    struct Case {
        const char* type;
        const char* target;  // repack_into type
        const char* options;
        const char* size;
        uint32_t bytes;
        float weight;
    } cases[] = {
        {"patch", "file", "", "1000000", 1000000, 1500000.0f},
        {"ogg", "zvk", "", "1000000", 6000000, 108000000.0f},
        {"zvkcopy", "zvk", "compression_ratio/1", "1000", 1000, 1200.0f},
        // More disk bytes than 32 bits hold: the most there are.
        {"ogg", "zvk", "compression_ratio/1", "4000000000", 0xFFFFFFFFu, 4000000000.0f * 18 * 6},
        {"raw", "fork", "", nullptr, 1, 1.0f},
    };
    for (const Case& c : cases) {
        auto into = MakeOperation("OpenRepackTarget", {"type", c.target, "container", "c.zvk", "options", c.options});
        std::vector<const char*> attributes = {"type", c.type, "input0", "a"};
        if (std::string(c.type) == "patch")
            attributes.insert(attributes.end(), {"input1", "p"});
        if (c.size)
            attributes.insert(attributes.end(), {"size", c.size});
        auto repack = MakeOperation("Repack", attributes);
        repack->Validate();
        ASSERT_EQ(into->ComputeCost().severity, InstallResult::SUCCESS);
        EXPECT_EQ(into->bytes, 0u);
        EXPECT_EQ(repack->ComputeCost().severity, InstallResult::SUCCESS);
        EXPECT_EQ(repack->bytes, c.bytes) << c.type << " into " << c.target;
        EXPECT_FLOAT_EQ(repack->weight, c.weight) << c.type << " into " << c.target;
        g_installerState.CloseRepackTarget();
    }
    auto lone = MakeOperation("Repack", {"from", "a", "size", "5"});
    lone->Validate();
    EXPECT_EQ(lone->ComputeCost().message, "Repack target was unspecified. (Repack::ConflictCheck)");
    EXPECT_EQ(lone->ConflictCheck().message, "Repack target was unspecified. (Repack::ConflictCheck)");
    EXPECT_EQ(lone->Preflight().message, "Repack target was unspecified. (Repack::RepackEngine)");
    EXPECT_EQ(lone->Execute().message, "Repack target was unspecified. (Repack::RepackEngine)");
    EXPECT_EQ(lone->Postflight().message, "Repack target was unspecified. (Repack::RepackEngine)");
}

TEST(RepackIntoElement, TypesAndNesting)
{
    ScopedRun run("repack_into");
    EXPECT_EQ(MakeOperation("OpenRepackTarget", {})->Validate().message,
              "Repack type left unspecified. <ContactTechSupport> (OpenRepackTarget::Validate)");
    auto capitals = MakeOperation("OpenRepackTarget", {"type", "FILE"});
    EXPECT_EQ(capitals.result.message,
              "Unrecognized repack type \"FILE\". <ContactTechSupport> (OpenRepackTarget::SetRepackType)");
    EXPECT_EQ(capitals->Validate().severity, InstallResult::ERROR);
    EXPECT_EQ(MakeOperation("OpenRepackTarget", {"type", "zvk", "size", "1"}).result.message,
              "Unrecognized attribute \"size\". (AttributeParser::Parse)");
    auto outer = MakeOperation("OpenRepackTarget", {"type", "file", "options", "any/thing"});
    auto inner = MakeOperation("OpenRepackTarget", {"type", "zvk", "container", "c.zvk"});
    EXPECT_EQ(outer->Validate().severity, InstallResult::SUCCESS);
    ASSERT_EQ(outer->ComputeCost().severity, InstallResult::SUCCESS);
    RepackTarget* current = g_installerState.GetRepackTarget();
    EXPECT_NE(dynamic_cast<FileTarget*>(current), nullptr);
    InstallResult nested = inner->ComputeCost();
    EXPECT_EQ(nested.message,
              "Nested repack_into is not supported. <ContactTechSupport> (OpenRepackTarget::InternalExecute)");
    EXPECT_EQ(nested.severity, InstallResult::CANCEL);
    EXPECT_EQ(g_installerState.GetRepackTarget(), current);
    g_installerState.CloseRepackTarget();
    // Each phase builds a target of its own; the archive's container is
    // planned once in ConflictCheck, with the element's policy.
    ASSERT_EQ(inner->ConflictCheck().severity, InstallResult::SUCCESS);
    EXPECT_NE(dynamic_cast<ZVKTarget*>(g_installerState.GetRepackTarget()), nullptr);
    g_installerState.CloseRepackTarget();
    EXPECT_EQ(g_conflictManager.GetObjectKindAfter(1, run / "c.zvk"), ObjectKind::file);
    EXPECT_NE(g_conflictManager.GetWorkingPath(1, run / "c.zvk"), run / "c.zvk");
}

// ---- Whole installs ------------------------------------------------------------------------

namespace {

class RepackInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_installerState.Reset();
        Conditions.SetSystemCondition("Win32", true);
        TestSupport::MakeFolders(dest_ + "Game");
        g_clock = 0;
        SetRepackRetryClock(LeapingClock);
    }
    void TearDown() override
    {
        SetRepackRetryClock(nullptr);
        g_installerState.Reset();
    }
    // The script of the body; the run state and the log as a run starts.
    std::string Script(const std::string& body)
    {
        std::string path = folder_ / "script.xml";
        std::string script = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install><target location=\"user\">"
                             "<source location=\"user\">" + body + "</source></target></install>\n";
        EXPECT_TRUE(TestSupport::WriteBytes(path, script));
        std::string quoted = TestSupport::Quoted(path);
        EXPECT_EQ(TestSupport::RunLinux("xmllint --noout " + quoted + " && xmlwf " + quoted + " && echo ok"), "ok\n");
        Ready();
        return path;
    }
    void Ready()
    {
        g_installerState.Reset();
        g_installerState.destination = dest_;
        g_installerState.uninstallFolder = dest_;
        g_installLog.Clear();
    }
    InstallerTest::InstallRun Install(const std::string& body)
    {
        return InstallerTest::RunInstallScript(Script(body));
    }
    std::string Shell(const std::string& script)
    {
        return TestSupport::RunLinux("cd " + TestSupport::Quoted(dest_) + " && " + script);
    }

    TestSupport::ScratchFolder folder_{"RepackInstall"};
    std::string dest_ = folder_ / "Dest\\";
    ScopedTable text_{InstallerLocalization,
                      {{"ContactTechSupport", "!"}, {"InstalledFile%s", "CHANGED %s"}, {"DeletedFile%s", "CHANGED %s"}}};
    ScopedTable product_{InstallerProductData, {{"ProductName", "Emberhold"}}};
};

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST_F(RepackInstall, FailedOutputsInsideNonfatalLeaveTheirPathsAsFound)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    Bytes old = DataBytes("byte_edits.old"), fresh = DataBytes("byte_edits.new");
    // a.dat was changed since the patch was made; b.dat cannot be read; c.dat's
    // fork output names no fork; d.dat is written twice, the second time
    // from a patch that is not there; ok.dat is patched.
    for (const char* name : {"a.dat", "b.dat", "c.dat", "d.dat", "ok.dat"})
        ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Game\\" + name, name == std::string("a.dat") ? fresh : old));
    std::string archive = folder_ / "patch.zvk";
    std::string ptc = Text(DataBytes("byte_edits.ptc4"));
    ASSERT_TRUE(InstallerTest::WriteArchive(archive, {{"a.ptc", ptc}, {"d.ptc", ptc}, {"ok.ptc", ptc}}));
    ASSERT_EQ(Shell("sha256sum Game/a.dat Game/b.dat Game/c.dat >../originals.sha256 && echo ok"), "ok\n");

    std::string unreadable = dest_ + "Game\\b.dat";
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
        if (request->operation != FileOp::ReadAt || !request->file ||
            !String::EqualNoCase(request->file->path, unreadable.c_str()))
            return false;
        *result = false;
        return true;
    });
    auto patch = [](const char* name, const char* ptc) {
        return FormatText("<repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"Game\\%s\" "
                          "input1=\"%s\" to=\"Game\\%s\" size=\"20000?\"/></repack_into>",
                          name, ptc, name);
    };
    InstallerTest::InstallRun run = Install(
        "<archive origin=\"root\" channel=\"1\" path=\"" + archive + "\">" +
        "<nonfatal>" + patch("a.dat", "a.ptc") + "</nonfatal>"
        "<nonfatal><repack_into type=\"file\" conflict=\"replace\"><repack input0=\"Game\\b.dat\" to=\"Game\\b.dat\" "
        "size=\"20000\"/></repack_into></nonfatal>"
        "<nonfatal><repack_into type=\"fork\" conflict=\"replace\"><repack input0=\"Game\\c.dat\" to=\"Game\\c.dat\" "
        "size=\"20000\"/></repack_into></nonfatal>" +
        patch("d.dat", "d.ptc") + "<nonfatal>" + patch("d.dat", "missing.ptc") + "</nonfatal>" +
        patch("ok.dat", "ok.ptc") + "</archive>");
    ASSERT_TRUE(run.complete) << run.Texts();
    // Each failure was reported, and the install went on.
    std::string log = g_installLog.GetEntryText();
    for (const char* failure : {"CRC mismatch", "b.dat", "Couldn't identify destination fork", "missing.ptc"})
        EXPECT_NE(log.find(failure), std::string::npos) << failure << "\n" << log;

    EXPECT_EQ(Shell("sha256sum --quiet -c ../originals.sha256 && echo same"), "same\n");
    EXPECT_EQ(TestSupport::ReadByteVector(dest_ + "Game\\d.dat"), fresh);
    EXPECT_EQ(TestSupport::ReadByteVector(dest_ + "Game\\ok.dat"), fresh);
    EXPECT_EQ(Shell("find . -name '*.temp' -o -name '*.Trash*' | wc -l"), "0\n");
    EXPECT_EQ(Shell("find . -type f | LC_ALL=C sort"),
              "./Game/a.dat\n./Game/b.dat\n./Game/c.dat\n./Game/d.dat\n./Game/ok.dat\n./Uninstall.xml\n");
    // Only the outputs that were made are changes.
    std::string changes;
    for (size_t at = log.find("CHANGED "); at != std::string::npos; at = log.find("CHANGED ", at + 1))
        changes += log.substr(at, log.find('\n', at) - at) + "\n";
    EXPECT_NE(changes.find("Game\\d.dat"), std::string::npos) << changes;
    EXPECT_NE(changes.find("Game\\ok.dat"), std::string::npos) << changes;
    std::string record = TestSupport::ReadBytes(dest_ + "Uninstall.xml");
    EXPECT_NE(record.find("Game\\ok.dat"), std::string::npos) << record;
    for (const char* name : {"a.dat", "b.dat", "c.dat"}) {
        EXPECT_EQ(changes.find(name), std::string::npos) << name << "\n" << changes;
        EXPECT_EQ(record.find(name), std::string::npos) << name << "\n" << record;
    }
}

// An archive file in the destination is read through the checked open: its
// folder traded for a link to one outside that holds an archive of its name
// fails the run before anything of that archive is read, and nothing is made.
TEST_F(RepackInstall, AnArchiveInTheDestinationReachedThroughALinkIsNeverRead)
{
    TestSupport::ScratchFolder outside{"RepackInstallOutside"};
    ASSERT_TRUE(InstallerTest::WriteArchive(outside / "data.zvk", {{"a.txt", "outside"}}));
    const std::string body = "<archive origin=\"root\" channel=\"0\" path=\"" + dest_ +
                             "Game\\data.zvk\"><repack_into type=\"file\" conflict=\"replace\">"
                             "<repack input0=\"a.txt\" to=\"Out\\a.txt\" size=\"6?\"/></repack_into></archive>";
    TestSupport::MakeFolders(dest_);
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a folder");
        Shell("rm -rf Game Out");
        if (link) {
            ASSERT_TRUE(TestSupport::MakeLinuxLink(outside.Path(), dest_ + "Game"));
        } else {
            TestSupport::MakeFolders(dest_ + "Game");
            ASSERT_TRUE(InstallerTest::WriteArchive(dest_ + "Game\\data.zvk", {{"a.txt", "inside"}}));
        }
        InstallerTest::InstallRun run = Install(body);
        if (!link) {
            ASSERT_TRUE(run.complete) << run.Texts();
            EXPECT_EQ(TestSupport::ReadBytes(dest_ + "Out\\a.txt"), "inside");
            continue;
        }
        EXPECT_FALSE(run.complete);
        EXPECT_NE(run.Texts().find("\"" + dest_ + "Game\\data.zvk\" is reached through a link"), std::string::npos)
            << run.Texts();
        EXPECT_NE(run.Texts().find("(OpenArchive::Execute/link)"), std::string::npos) << run.Texts();
        EXPECT_EQ(Shell("find . -path ./Game -prune -o \\( -name 'a.txt*' -o -name '*.temp' \\) -print"), "");
    }
    Shell("rm -f Game");
}

TEST_F(RepackInstall, ANestedRepackIntoStopsTheRunAlsoInsideNonfatal)
{
    InstallerTest::InstallRun run = Install(
        "<nonfatal><repack_into type=\"file\" conflict=\"replace\"><repack_into type=\"zvk\" container=\"c.zvk\">"
        "<repack type=\"emptyfile\" to=\"inner.dat\" size=\"0\"/></repack_into>"
        "<repack type=\"emptyfile\" to=\"Game\\outer.dat\" size=\"0\"/></repack_into></nonfatal>");
    // Refused as the script is read, before anything is planned.
    EXPECT_FALSE(run.complete);
    EXPECT_EQ(run.parsed.severity, InstallResult::ERROR);
    EXPECT_NE(run.parsed.message.find("Nested repack_into"), std::string::npos) << run.parsed.message;
    EXPECT_EQ(Shell("find . -type f | wc -l"), "0\n");
}

// A repack_into of an archive that no output reaches (a list line of a
// locale the game lacks leaves one so): the install makes the archive, empty,
// over the old one, never a file of 0 bytes that no reader takes for one.
TEST_F(RepackInstall, AnArchiveThatReceivesNothingIsMadeEmpty)
{
    ASSERT_TRUE(InstallerTest::WriteArchive(dest_ + "Game\\old.zvk", {{"old.txt", "old"}}));
    InstallerTest::InstallRun run = Install(
        "<repack_into type=\"zvk\" conflict=\"replace\" container=\"Game\\new.zvk\"></repack_into>"
        "<repack_into type=\"zvk\" conflict=\"replace\" container=\"Game\\old.zvk\"></repack_into>");
    ASSERT_TRUE(run.complete) << run.Texts();
    for (const char* name : {"Game\\new.zvk", "Game\\old.zvk"}) {
        SCOPED_TRACE(name);
        ArchiveHandle archive = nullptr;
        ASSERT_TRUE(TFileOpenArchive((dest_ + name).c_str(), 1000, 0, &archive));
        EXPECT_EQ(TFileLocateFile(archive, "old.txt", 0, nullptr), TFileLocateResult::NotFound);
        TFileCloseArchive(archive);
    }
}

TEST_F(RepackInstall, AnOutputThatCannotBeGivenBackRollsTheRunBack)
{
    // Pass 1's copy fails; pass 2 replaces the same file again, so pass 1
    // cannot give it back: the install stops and nothing changes. Inside
    // nonfatal that is a cancel; outside, the copy's ERROR stands.
    for (bool nonfatal : {true, false}) {
        SCOPED_TRACE(nonfatal ? "nonfatal" : "plain");
        ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Game\\keep.dat", "the original"));
        std::string copy = "<repack_into type=\"file\" conflict=\"replace\"><repack input0=\"Game\\absent.dat\" "
                           "to=\"Game\\keep.dat\" size=\"1\"/></repack_into>";
        InstallerTest::InstallRun run = Install(
            (nonfatal ? "<nonfatal>" + copy + "</nonfatal>" : copy) +
            "<pass><repack_into type=\"file\" conflict=\"replace\"><repack type=\"emptyfile\" to=\"Game\\keep.dat\" "
            "size=\"0\"/></repack_into></pass>");
        EXPECT_FALSE(run.complete);
        int32_t severity = -1;
        for (const InstallResult& m : run.messages)
            if (m.message.find("absent.dat") != std::string::npos)
                severity = m.severity;
        EXPECT_EQ(severity, nonfatal ? InstallResult::CANCEL : InstallResult::ERROR) << run.Texts();
        EXPECT_EQ(TestSupport::ReadBytes(dest_ + "Game\\keep.dat"), "the original");
        EXPECT_EQ(Shell("find . -type f | LC_ALL=C sort"), "./Game/keep.dat\n");
    }
}

// ---- Loads made ahead ------------------------------------------------------------------

namespace {

// Three patches of files in a game archive, the patches in an archive of
// their own, each a repack of its own in one repack_into: the second and the
// third conversion's inputs may be loaded while the one before writes. Each
// file has a source, a patch and a new version of its own, so that a
// conversion fed another's inputs makes another's output.
class PatchRow : public RepackInstall {
protected:
    void SetUp() override
    {
        RepackInstall::SetUp();
        ASSERT_TRUE(TestSupport::HaveTestData());
        const char* pairs[3] = {"byte_edits", "small_edits", "insert_at_start"};
        for (int i = 0; i < 3; ++i) {
            old_[i] = Text(DataBytes(std::string(pairs[i]) + ".old"));
            fresh_[i] = DataBytes(std::string(pairs[i]) + ".new");
            ptc_[i] = Text(DataBytes(std::string(pairs[i]) + ".ptc4"));
        }
    }
    // The archives with the names given; the script's body. With intoArchive
    // the outputs are the entries of Game\out.zvk.
    std::string Row(const InstallerTest::Files& sources, const InstallerTest::Files& patches, bool middleNonfatal,
                    bool intoArchive = false)
    {
        EXPECT_TRUE(InstallerTest::WriteArchive(game_, sources));
        EXPECT_TRUE(InstallerTest::WriteArchive(patches_, patches));
        std::string body = "<archive origin=\"root\" channel=\"0\" path=\"" + game_ + "\">" +
                           "<archive origin=\"root\" channel=\"1\" path=\"" + patches_ + "\">" +
                           (intoArchive ? "<repack_into type=\"zvk\" conflict=\"replace\" container=\"Game\\out.zvk\">"
                                        : "<repack_into type=\"file\" conflict=\"replace\">");
        for (const char* name : {"a", "b", "c"}) {
            std::string repack = FormatText("<repack type=\"patch\" input0=\"%s.dat\" input1=\"%s.ptc\" "
                                            "to=\"Game\\%s.dat\" size=\"20000?\"/>",
                                            name, name, name);
            body += middleNonfatal && name == std::string("b") ? "<nonfatal>" + repack + "</nonfatal>" : repack;
        }
        return body + "</repack_into></archive></archive>";
    }
    InstallerTest::Files Sources() const { return {{"a.dat", old_[0]}, {"b.dat", old_[1]}, {"c.dat", old_[2]}}; }
    InstallerTest::Files Patches() const { return {{"a.ptc", ptc_[0]}, {"b.ptc", ptc_[1]}, {"c.ptc", ptc_[2]}}; }
    // Each output against its own new version.
    void ExpectNewVersions(const std::vector<int>& which = {0, 1, 2}) const
    {
        for (int i : which) {
            std::string name = std::string(1, char('a' + i)) + ".dat";
            EXPECT_EQ(TestSupport::ReadByteVector(dest_ + "Game\\" + name), fresh_[i]) << name;
        }
    }
    bool IsArchive(const FileRequest* request) const
    {
        return request->file && (String::EqualNoCase(request->file->path, game_.c_str()) ||
                                  String::EqualNoCase(request->file->path, patches_.c_str()));
    }
    // The first write of an output's bytes to the working file of Game\a.dat.
    static bool WritesA(const FileRequest* request)
    {
        return request->operation == FileOp::WriteAt && request->count > 0 && request->file &&
               std::string(request->file->path).find("\\a.dat.") != std::string::npos;
    }

    std::string game_ = folder_ / "game.zvk";
    std::string patches_ = folder_ / "patches.zvk";
    std::string old_[3], ptc_[3];
    Bytes fresh_[3];
};

}  // namespace

TEST_F(PatchRow, TheNextPatchAndSourceAreReadWhileAnOutputIsWritten)
{
    std::mutex lock;
    std::condition_variable readsSeen;
    std::vector<std::pair<DWORD, std::string>> reads;  // thread, archive
    DWORD writer = 0;
    bool overlapped = false;
    int rereadByWriter = 0;
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
        std::unique_lock<std::mutex> hold(lock);
        if (request->operation == FileOp::ReadAt && IsArchive(request)) {
            // Not in a load ahead, which the writing thread may run too.
            if (writer && GetCurrentThreadId() == writer && !ThreadPool::IsWorkerThread())
                ++rereadByWriter;
            reads.emplace_back(GetCurrentThreadId(), request->file->path);
            readsSeen.notify_all();
        } else if (WritesA(request) && !writer) {
            // Held until both archives were read by another thread: the
            // loads of b's inputs, which run before this write ends or never.
            writer = GetCurrentThreadId();
            overlapped = readsSeen.wait_for(hold, InstallerTest::HangBound, [&] {
                std::set<std::string> elsewhere;
                for (const auto& [thread, archive] : reads)
                    if (thread != writer)
                        elsewhere.insert(archive);
                return elsewhere.size() == 2;
            });
        }
        return false;
    });
    InstallerTest::InstallRun run = Install(Row(Sources(), Patches(), false));
    ASSERT_TRUE(run.complete) << run.Texts();
    EXPECT_TRUE(overlapped);
    // b and c took what was loaded for them: the writing thread read
    // neither archive again.
    EXPECT_EQ(rereadByWriter, 0);
    ExpectNewVersions();
    EXPECT_TRUE(run.messages.empty()) << run.Texts();
}

TEST_F(PatchRow, ALoadAheadThatFailsIsDroppedAndTheConversionLoadsAsBefore)
{
    // Every read of the game archive by a load ahead fails: a task of the
    // repack queue, on a worker or on the install worker waiting for it.
    {
        std::mutex lock;
        int failed = 0;
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
            std::lock_guard<std::mutex> hold(lock);
            if (request->operation != FileOp::ReadAt || !request->file ||
                !String::EqualNoCase(request->file->path, game_.c_str()) || !ThreadPool::IsWorkerThread())
                return false;
            ++failed;
            *result = false;
            return true;
        });
        InstallerTest::InstallRun run = Install(Row(Sources(), Patches(), false));
        ASSERT_TRUE(run.complete) << run.Texts();
        EXPECT_GT(failed, 0);
        EXPECT_TRUE(run.messages.empty()) << run.Texts();
        EXPECT_EQ(g_installLog.GetEntryText().find("Retrying"), std::string::npos) << g_installLog.GetEntryText();
        ExpectNewVersions();
    }
    // b's patch is in no archive: what the log says of it is what it says
    // when nothing was loaded ahead for b (b first, c after it).
    auto linesOf = [](const std::string& name) {
        std::string log = g_installLog.GetEntryText(), lines;
        for (size_t at = log.find(name); at != std::string::npos; at = log.find(name, at + 1)) {
            size_t start = log.rfind('\n', at) + 1;
            lines += log.substr(start, log.find('\n', at) - start) + "\n";
            at = log.find('\n', at);
            if (at == std::string::npos)
                break;
        }
        return lines;
    };
    InstallerTest::Files withoutB = {{"a.ptc", ptc_[0]}, {"c.ptc", ptc_[2]}};
    InstallerTest::InstallRun ahead = Install(Row(Sources(), withoutB, true));
    ASSERT_TRUE(ahead.complete) << ahead.Texts();
    std::string aheadLines = linesOf("b.ptc");
    EXPECT_NE(aheadLines.find("Retrying"), std::string::npos) << aheadLines;
    std::string body = Row(Sources(), withoutB, true);
    // Without a's repack, b's conversion is the first.
    size_t a = body.find("<repack type=\"patch\" input0=\"a.dat\"");
    body.erase(a, body.find("/>", a) + 2 - a);
    InstallerTest::InstallRun alone = Install(body);
    ASSERT_TRUE(alone.complete) << alone.Texts();
    EXPECT_EQ(aheadLines, linesOf("b.ptc"));
    ExpectNewVersions({2});
}

namespace {
// A PTC patch that holds its output whole (flags 1).
std::string StoredPatch(const std::string& output)
{
    std::string header = {24, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        header += char(output.size() >> (8 * i));
    return header + std::string(8, '\0') + output;
}
}  // namespace

TEST_F(PatchRow, AnArchiveEntryThatFailsWhileTheNextConversionsRunFailsInItsOwnBlock)
{
    // b's output does not compress and passes the archive's cache: its
    // write fails, while a and c are made around it. Its entry goes; the
    // failure is b's: inside nonfatal, where b alone is, the run goes on
    // with a and c in the archive; elsewhere it stops and rolls back.
    InstallerTest::Files patches = {{"a.ptc", ptc_[0]}, {"b.ptc", StoredPatch(Noise(3 << 20))}, {"c.ptc", ptc_[2]}};
    for (bool nonfatal : {false, true}) {
        SCOPED_TRACE(nonfatal);
        std::string body = Row(Sources(), patches, nonfatal, true);
        std::mutex lock;
        int failed = 0;
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
            std::lock_guard<std::mutex> hold(lock);
            if (request->operation != FileOp::WriteAt || request->count < 0x100000 || !request->file ||
                std::string(request->file->path).find("out.zvk") == std::string::npos || failed)
                return false;
            ++failed;
            *result = false;
            return true;
        });
        InstallerTest::InstallRun run = Install(body);
        EXPECT_EQ(failed, 1);
        // Shown as an ERROR, or inside nonfatal logged as a message.
        std::string shown = g_installLog.GetEntryText();
        for (const InstallResult& m : run.messages)
            shown += m.message;
        EXPECT_NE(shown.find("out.zvk : Game\\b.dat"), std::string::npos) << shown;
        EXPECT_NE(shown.find("(ZVKTarget::Write/TFileWriteFile)"), std::string::npos) << shown;
        EXPECT_EQ(run.complete, nonfatal) << run.Texts();
        if (!nonfatal) {
            EXPECT_EQ(Shell("find . -type f | wc -l"), "0\n");
            continue;
        }
        ArchiveHandle archive = nullptr;
        ASSERT_TRUE(TFileOpenArchive((dest_ + "Game\\out.zvk").c_str(), 1000, 0, &archive));
        for (int i : {0, 1, 2}) {
            std::string name = std::string("Game\\") + char('a' + i) + ".dat";
            uint8_t* bytes = nullptr;
            uint32_t size = 0;
            bool found = TFileLoadFile(name.c_str(), archive, &bytes, &size);
            EXPECT_EQ(found, i != 1) << name;
            if (found) {
                EXPECT_EQ(Bytes(bytes, bytes + size), fresh_[i]) << name;
            }
            TFileUnloadFile(bytes);
        }
        TFileCloseArchive(archive);
    }
}

TEST_F(PatchRow, AnInputPastWhatTheLoadsAheadMayHoldIsLeftToItsConversion)
{
    // b's patch holds 65 MiB that do not compress: more than the loads
    // ahead may hold together, so b's conversion reads it, not a task.
    InstallerTest::Files patches = {{"a.ptc", ptc_[0]}, {"b.ptc", StoredPatch(Noise(65 << 20))}, {"c.ptc", ptc_[2]}};
    std::string body = Row(Sources(), patches, false);
    std::mutex lock;
    uint64_t byTasks = 0, byConversions = 0;
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
        if (request->operation != FileOp::ReadAt || !request->file ||
            !String::EqualNoCase(request->file->path, patches_.c_str()))
            return false;
        std::lock_guard<std::mutex> hold(lock);
        (ThreadPool::IsWorkerThread() ? byTasks : byConversions) += request->count;
        return false;
    });
    InstallerTest::InstallRun run = Install(body);
    ASSERT_TRUE(run.complete) << run.Texts();
    EXPECT_LT(byTasks, uint64_t(64) << 20);
    EXPECT_GT(byConversions, uint64_t(65) << 20);
    ExpectNewVersions({0, 2});
    EXPECT_EQ(TestSupport::LinuxFileSize(dest_ + "Game\\b.dat"), 65ll << 20);
}

TEST_F(PatchRow, ACancelWhileAnOutputIsWrittenEndsTheRunAndTheNextRunLoadsItsOwn)
{
    // b's patch holds its output whole: 5 MiB, more than a buffer's own
    // store holds, then a few bytes.
    auto stored = StoredPatch;
    // The same operations run twice, so the second run's conversions are the
    // ones the first loaded ahead for.
    OperationList list;
    InstallerTest::Files patches = {
        {"a.ptc", ptc_[0]}, {"b.ptc", stored(std::string(5 << 20, 'x'))}, {"c.ptc", ptc_[2]}};
    ASSERT_EQ(ParseInstallScriptFile(Script(Row(Sources(), patches, false)), list).severity, InstallResult::SUCCESS);
    {
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
            if (WritesA(request))
                InstallerEngine::Cancel();
            return false;
        });
        InstallerTest::InstallRun run = InstallerTest::RunInstall(list);
        InstallerEngine::ClearCanceled();
        EXPECT_FALSE(run.complete);
        ASSERT_FALSE(run.messages.empty());
        EXPECT_EQ(run.messages.back().severity, InstallResult::CANCEL) << run.Texts();
        EXPECT_EQ(Shell("find . -type f | wc -l"), "0\n");
        // What was loaded for b went back with the phase.
        EXPECT_TRUE(RepackBufferB.IsInline());
        EXPECT_EQ(CountRepackBuffersOut(), 0u);
    }
    ASSERT_TRUE(
        InstallerTest::WriteArchive(patches_, {{"a.ptc", ptc_[0]}, {"b.ptc", stored("made anew")}, {"c.ptc", ptc_[2]}}));
    Ready();
    InstallerTest::InstallRun again = InstallerTest::RunInstall(list);
    ASSERT_TRUE(again.complete) << again.Texts();
    EXPECT_EQ(TestSupport::ReadBytes(dest_ + "Game\\b.dat"), "made anew");
    ExpectNewVersions({0, 2});
}

// archive: origins and channels, the signature matrix over archives the
// library wrote and the tests signed, views, and the stack's balance after
// every end tag, inside and outside nonfatal blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/InstallerState.h"
#include "App/CommandLine.h"
#include "App/SupportFiles.h"
#include "InstallerStrings.h"
#include "OperationList.h"
#include "Repack/Repack.h"
#include "Packages/IOUnit/IOUnit.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "TestSupport/ArchiveSigning.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using InstallerTest::MakeOperation;
using InstallerTest::ScopedTable;
using TestSupport::RsaKey;

namespace {

const InstallerTest::Files Contents = {{"a.txt", "alpha"}, {"Sub\\b.txt", "beta"}};

// The archive on top of the channel's stack; null for an empty entry.
ArchiveHandle Top(int channel)
{
    const auto& stack = g_installerState.GetArchiveStack(channel);
    return stack.empty() ? nullptr : stack.back().archive;
}

bool Holds(ArchiveHandle archive, const char* name)
{
    return archive && TFileLocateFile(archive, name, 0, nullptr) != TFileLocateResult::NotFound;
}

size_t OpenArchives()
{
    size_t count = 0;
    for (ArchiveHandle a = TFileGetNextArchive(nullptr); a; a = TFileGetNextArchive(a))
        ++count;
    return count;
}

InstallResult RunOp(const char* className, std::initializer_list<const char*> attributes)
{
    auto made = MakeOperation(className, attributes);
    EXPECT_EQ(made.result.severity, InstallResult::SUCCESS) << made.result.message;
    EXPECT_EQ(made->Validate().severity, InstallResult::SUCCESS);
    return made->Execute();
}

class OpenArchiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new TestSupport::ScratchFolder("OpenArchive");
        const std::string& f = folder_->Path();
        ASSERT_TRUE(InstallerTest::WriteArchive(f + "plain.zvk", Contents));
        ASSERT_TRUE(InstallerTest::WriteArchive(f + "unsigned.zvk", Contents, true));
        TestSupport::MakeFolders(f + "folder\\Sub");
        ASSERT_TRUE(TestSupport::WriteBytes(f + "folder\\a.txt", "alpha"));
        ASSERT_TRUE(TestSupport::WriteBytes(f + "folder\\Sub\\b.txt", "beta"));
        haveScriptKey_ = scriptKey_.Load("signature\\script-strong");
        haveBuiltIn_ = builtInWeak_.Load("signature\\built-in-weak") && builtInWeak_.HasPrivate() &&
                       builtInStrong_.Load("signature\\built-in-strong") && builtInStrong_.HasPrivate();
        if (haveScriptKey_) {
            ASSERT_TRUE(InstallerTest::WriteArchive(f + "script.zvk", Contents, true));
            ASSERT_TRUE(TestSupport::SignArchiveFile(f + "script.zvk", nullptr, &scriptKey_, "Vardmoor"));
        }
        if (haveBuiltIn_) {
            ASSERT_TRUE(InstallerTest::WriteArchive(f + "weak.zvk", Contents, true));
            ASSERT_TRUE(TestSupport::SignArchiveFile(f + "weak.zvk", &builtInWeak_, nullptr, nullptr));
            ASSERT_TRUE(InstallerTest::WriteArchive(f + "strong.zvk", Contents, true));
            ASSERT_TRUE(TestSupport::SignArchiveFile(f + "strong.zvk", nullptr, &builtInStrong_, nullptr));
            // One byte of a file's stored data changed after signing.
            ASSERT_TRUE(InstallerTest::WriteArchive(f + "damaged.zvk", Contents, true));
            ASSERT_TRUE(TestSupport::SignArchiveFile(f + "damaged.zvk", &builtInWeak_, nullptr, nullptr));
            ArchiveHandle archive = nullptr;
            ASSERT_TRUE(TFileOpenArchive((f + "damaged.zvk").c_str(), 0, 0, &archive));
            IOUnit* file = nullptr;
            TFileOpenFileEx(archive, "a.txt", 0, &file);
            ASSERT_TRUE(file);
            uint64_t position = static_cast<IOZorvakUnit*>(file)->GetDataPosition();
            TFileCloseFile(file);
            TFileCloseArchive(archive);
            std::string bytes = TestSupport::ReadBytes(f + "damaged.zvk");
            bytes[size_t(position)] ^= 0x20;
            ASSERT_TRUE(TestSupport::WriteBytes(f + "damaged.zvk", bytes));
        }
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override
    {
        g_installerState.Reset();
        g_installerState.sourcePath = folder_->Path();
    }
    void TearDown() override
    {
        g_installerState.Reset();
        SetCommandLineOption("weaksignaturecheck", "");
        EXPECT_EQ(OpenArchives(), 0u) << "an archive was left open";
    }
    // The attribute that hands over the script's own key.
    static std::string ScriptKeyAttribute(const char* text)
    {
        auto hex = [](const std::vector<uint8_t>& bytes) { return HexEncode(std::string(bytes.begin(), bytes.end())); };
        return hex(scriptKey_.n) + "/" + hex(scriptKey_.e) + "/" + text;
    }

    static TestSupport::ScratchFolder* folder_;
    static RsaKey scriptKey_, builtInWeak_, builtInStrong_;
    static bool haveScriptKey_, haveBuiltIn_;
    ScopedTable text_{InstallerLocalization,
                      {{"ContactTechSupport", "!"},
                       {"File%sNotFound", "No file %s."},
                       {"File%sIsCorrupt", "%s is damaged."},
                       {"TryDownloadingAgain", "Download it again."},
                       {"Error%dOpening%s", "Error %d opening %s."},
                       {"Error%dClosing%s", "Error %d closing %s."}}};
};
TestSupport::ScratchFolder* OpenArchiveTest::folder_ = nullptr;
RsaKey OpenArchiveTest::scriptKey_, OpenArchiveTest::builtInWeak_, OpenArchiveTest::builtInStrong_;
bool OpenArchiveTest::haveScriptKey_ = false, OpenArchiveTest::haveBuiltIn_ = false;

}  // namespace

TEST_F(OpenArchiveTest, SignaturesAreAcceptedOnlyWhenACheckRanAndVerified)
{
    if (!haveBuiltIn_ || !haveScriptKey_)
        GTEST_SKIP() << "the build's private keys are not in its tree (a public key file was given)";
    std::string key = ScriptKeyAttribute("Vardmoor");
    std::string wrongText = ScriptKeyAttribute("Other");
    std::string badHex = std::string(512, 'z') + "/01000100/Vardmoor";
    struct Case {
        const char* path;
        std::string signature;
        bool accepted;
    } cases[] = {
        {"weak.zvk", "1", true},            // the build's weak key
        {"strong.zvk", "1", true},          // one field: the built-in strong key
        {"strong.zvk", "abcd/", true},      // no second field: the built-in key too
        {"script.zvk", key, true},          // the element's own key and text
        {"script.zvk", wrongText, false},
        {"script.zvk", "1", false},         // not under the built-in key
        {"script.zvk", badHex, false},      // pairs that are not hexadecimal read 0
        {"unsigned.zvk", "1", false},
        {"plain.zvk", key, false},          // no "(signature)" at all
        {"damaged.zvk", "1", false},
        {"folder", "1", true},              // a folder has nothing to sign
    };
    for (const char* option : {"", "1"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + " " + c.signature.substr(0, 20) + " option " + option);
            g_installerState.Reset();
            g_installerState.sourcePath = folder_->Path();
            SetCommandLineOption("weaksignaturecheck", option);
            ASSERT_EQ(RunOp("OpenArchive", {"path", "plain.zvk"}).severity, InstallResult::SUCCESS);
            ArchiveHandle outer = Top(0);
            InstallResult result = RunOp("OpenArchive", {"path", c.path, "signature", c.signature.c_str()});
            std::string shown = folder_->Path() + c.path;
            if (c.accepted) {
                EXPECT_EQ(result.severity, InstallResult::SUCCESS) << result.message;
            } else {
                EXPECT_EQ(result.severity, option[0] ? InstallResult::WARNING : InstallResult::ERROR);
                EXPECT_EQ(result.message, shown + " is damaged. Download it again.");
            }
            // What is read from the scope: the archive, or nothing at all.
            ASSERT_EQ(g_installerState.GetArchiveStack(0).size(), 2u);
            bool pushed = c.accepted || option[0];
            EXPECT_EQ(Holds(Top(0), "a.txt"), pushed);
            EXPECT_EQ(Top(0) == nullptr, !pushed);
            // The end tag pops exactly what the start tag pushed.
            EXPECT_EQ(RunOp("CloseArchive", {}).severity, InstallResult::SUCCESS);
            ASSERT_EQ(g_installerState.GetArchiveStack(0).size(), 1u);
            EXPECT_EQ(Top(0), outer);
            EXPECT_EQ(RunOp("CloseArchive", {}).severity, InstallResult::SUCCESS);
            EXPECT_EQ(OpenArchives(), 0u);
        }
    }
}

namespace {
// Records, in Execute, whether the top of channel 0 holds a.txt.
struct StackProbe : FileOperation {
    explicit StackProbe(std::vector<std::string>* seen) : seen(seen) {}
    InstallResult Validate() override { return InstallResult(); }
    InstallResult Execute() override
    {
        const auto& stack = g_installerState.GetArchiveStack(0);
        seen->push_back(std::to_string(stack.size()) + (Holds(Top(0), "a.txt") ? " a.txt" : " -"));
        return InstallResult();
    }
    std::vector<std::string>* seen;
};
}  // namespace

TEST_F(OpenArchiveTest, InsideANonfatalBlockAFailedScopeReadsNothingAndPopsOnlyItself)
{
    // The enclosing archive holds a.txt too: after the failed scope's end tag
    // it must still be there, and inside the scope nothing may be read.
    std::vector<std::string> seen;
    OperationList list;
    auto add = [&](const char* className, std::initializer_list<const char*> attributes) {
        list.Add(MakeOperation(className, attributes).operation.release());
    };
    add("OpenArchive", {"path", "plain.zvk"});
    add("BeginNonfatal", {});
    // A signature that fails, an archive that is missing, a view that fails.
    std::string longView(300, 'v');
    for (const char* path : {"unsigned.zvk", "missing.zvk", "folder"}) {
        if (std::string(path) == "folder")
            add("OpenArchive", {"path", path, "view", longView.c_str()});
        else
            add("OpenArchive", {"path", path, "signature", "1"});
        list.Add(new StackProbe(&seen));
        add("CloseArchive", {});
        list.Add(new StackProbe(&seen));
    }
    add("EndNonfatal", {});
    add("CloseArchive", {});
    MessageList messages;
    ASSERT_TRUE(list.Execute(messages));
    EXPECT_EQ(seen, (std::vector<std::string>{"2 -", "1 a.txt", "2 -", "1 a.txt", "2 -", "1 a.txt"}));
}

TEST_F(OpenArchiveTest, OriginsChannelsAndViews)
{
    // Every phase ends with the scopes closed: the source folder too.
    auto fresh = [] {
        g_installerState.CloseAll();
        g_installerState.sourcePath = folder_->Path();
    };
    // Validate: the path and the channel.
    EXPECT_EQ(MakeOperation("OpenArchive")->Validate().message, "Path left unspecified. ! (OpenArchive::Validate)");
    for (const char* channel : {"2", "-1"}) {
        auto bad = MakeOperation("OpenArchive", {"path", "p", "channel", channel});
        EXPECT_EQ(bad->Validate().message, std::string("Invalid channel ") + channel + ". ! (OpenArchive::Validate)");
    }
    auto capital = MakeOperation("OpenArchive", {"origin", "Disc", "path", "plain.zvk"});
    EXPECT_EQ(capital.result.message, "Unrecognized origin \"Disc\". ! (OpenArchive::SetOrigin)");
    EXPECT_EQ(capital->Execute().severity, InstallResult::SUCCESS);  // still the source folder
    EXPECT_TRUE(Holds(Top(0), "a.txt"));
    fresh();

    // "input" is a second name of "channel"; the later wins.
    EXPECT_EQ(RunOp("OpenArchive", {"path", "plain.zvk", "channel", "0", "input", "1"}).severity,
              InstallResult::SUCCESS);
    EXPECT_TRUE(g_installerState.GetArchiveStack(0).empty());
    EXPECT_TRUE(Holds(Top(1), "a.txt"));
    // Two on one channel: the inner one has the higher priority and is on top.
    int32_t before = g_installerState.sequence;
    EXPECT_EQ(RunOp("OpenArchive", {"path", "folder", "channel", "1", "view", "Sub"}).severity, InstallResult::SUCCESS);
    EXPECT_EQ(g_installerState.sequence, before + 2);  // the archive and its view
    ASSERT_EQ(g_installerState.GetArchiveStack(1).size(), 2u);
    EXPECT_TRUE(Holds(Top(1), "b.txt"));  // the view's names
    EXPECT_FALSE(Holds(Top(1), "a.txt"));
    int32_t priority = 0;
    TFileGetArchivePriority(Top(1), &priority);
    EXPECT_EQ(priority, before + 2);
    EXPECT_EQ(RunOp("CloseArchive", {}).severity, InstallResult::SUCCESS);
    EXPECT_TRUE(Holds(Top(1), "a.txt"));
    fresh();

    // Other origins: the target folder, the starting program's folder, none.
    g_installerState.sourcePath = "";
    g_installerState.targetPath = folder_->Path();
    EXPECT_EQ(RunOp("OpenArchive", {"origin", "target", "path", "plain.zvk"}).severity, InstallResult::SUCCESS);
    std::string full = folder_->Path() + "plain.zvk";
    EXPECT_EQ(RunOp("OpenArchive", {"origin", "root", "path", full.c_str()}).severity, InstallResult::SUCCESS);
    EXPECT_EQ(g_installerState.GetArchiveStack(0).size(), 2u);
    fresh();

    // Missing: an error unless optional, and an entry to pop either way.
    InstallResult missing = RunOp("OpenArchive", {"path", "missing.zvk"});
    EXPECT_EQ(missing.severity, InstallResult::ERROR);
    EXPECT_EQ(missing.message, "No file " + folder_->Path() + "missing.zvk. ! (OpenArchive::Execute)");
    EXPECT_EQ(RunOp("OpenArchive", {"path", "missing.zvk", "optional", "1"}).severity, InstallResult::SUCCESS);
    ASSERT_EQ(g_installerState.GetArchiveStack(0).size(), 2u);
    EXPECT_EQ(RunOp("CloseArchive", {}).severity, InstallResult::SUCCESS);
    EXPECT_EQ(RunOp("CloseArchive", {}).severity, InstallResult::SUCCESS);
    EXPECT_EQ(RunOp("CloseArchive", {}).severity, InstallResult::ERROR);  // unbalanced now

    // A view that cannot be opened: its error, and the archive closed.
    InstallResult view = RunOp("OpenArchive", {"path", "folder", "view", std::string(300, 'v').c_str()});
    EXPECT_EQ(view.severity, InstallResult::ERROR);
    EXPECT_EQ(view.message, "Error 161 opening " + folder_->Path() +
                                "folder. ! (OpenArchive::Execute/TFileOpenArchiveView)");
    EXPECT_EQ(Top(0), nullptr);
}

TEST_F(OpenArchiveTest, AnArchiveOnADisc)
{
    if (!Win32Test::HaveTestDiscs())
        GTEST_SKIP() << "no test discs (tools/test maps them)";
    // The disc scope makes M:\ the source folder; the archive lies below it.
    std::string name = TestSupport::UniqueName("a") + ".ZVK";
    ASSERT_TRUE(InstallerTest::WriteArchive("M:\\Data\\" + name, Contents));
    auto disc = MakeOperation("RequestCD", {"with_file", "Data\\check.txt", "with_title", "Emberhold_Disc1", "name",
                                            "Disc 1"});
    ASSERT_EQ(disc->Execute().severity, InstallResult::SUCCESS);
    std::string path = "Data\\" + name;
    EXPECT_EQ(RunOp("OpenArchive", {"origin", "disc", "path", path.c_str()}).severity, InstallResult::SUCCESS);
    char opened[TFileMaxPath] = "";
    TFileGetArchiveName(Top(0), opened, sizeof opened);
    EXPECT_EQ(std::string(opened), "M:\\" + path);
    EXPECT_TRUE(Holds(Top(0), "a.txt"));
    g_installerState.CloseAll();
    DeleteFileW(TestSupport::Wide("M:\\" + path).c_str());
}
TEST_F(OpenArchiveTest, AWeakCheckThatCouldNotRunAcceptsNothing)
{
    if (!haveBuiltIn_)
        GTEST_SKIP() << "the build's private keys are not in its tree (a public key file was given)";
    // The weak check reads the signature entry's bytes on their own; when
    // that read fails it ends with code 0, which a file archive must not
    // pass for a folder's.
    std::string path = folder_->Path() + "weak.zvk";
    ArchiveHandle archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
    IOUnit* entry = nullptr;
    TFileOpenFileEx(archive, "(signature)", 0, &entry);
    ASSERT_TRUE(entry);
    int64_t q = int64_t(static_cast<IOZorvakUnit*>(entry)->GetDataPosition());
    TFileCloseFile(entry);
    TFileCloseArchive(archive);

    int failed = 0;
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
        if (request->operation != FileOp::ReadAt || request->offset != q ||
            request->count != TestSupport::WeakSignatureEntrySize)
            return false;
        ++failed;
        *result = false;
        return true;
    });
    InstallResult refused = RunOp("OpenArchive", {"path", "weak.zvk", "signature", "1"});
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(refused.severity, InstallResult::ERROR);
    EXPECT_EQ(refused.message, path + " is damaged. Download it again.");
    EXPECT_EQ(Top(0), nullptr);
    g_installerState.CloseAll();

    g_installerState.sourcePath = folder_->Path();
    hook.handler = nullptr;
    EXPECT_EQ(RunOp("OpenArchive", {"path", "weak.zvk", "signature", "1"}).severity, InstallResult::SUCCESS);
    EXPECT_TRUE(Holds(Top(0), "a.txt"));
}

TEST_F(OpenArchiveTest, ARepackRetryReopensEachArchiveAsItsElementOpenedIt)
{
    if (!haveScriptKey_)
        GTEST_SKIP() << "no script key in the test data";
    const std::string& f = folder_->Path();
    ASSERT_TRUE(CopyFileW(TestSupport::Wide(f + "script.zvk").c_str(), TestSupport::Wide(f + "retry.zvk").c_str(),
                          FALSE));
    std::string key = ScriptKeyAttribute("Vardmoor");
    // The elements stay alive while their entries are on the stack.
    auto signedArchive = MakeOperation("OpenArchive", {"path", "retry.zvk", "signature", key.c_str()});
    auto view = MakeOperation("OpenArchive", {"path", "plain.zvk", "view", "Sub"});
    auto folder = MakeOperation("OpenArchive", {"path", "folder", "channel", "1"});
    for (auto* made : {&signedArchive, &view, &folder})
        ASSERT_EQ((*made)->Execute().severity, InstallResult::SUCCESS);
    const auto& stack = g_installerState.GetArchiveStack(0);
    ASSERT_EQ(stack.size(), 2u);
    int32_t viewPriority = 0;
    TFileGetArchivePriority(stack[1].archive, &viewPriority);
    ArchiveHandle folderArchive = Top(1);

    EXPECT_TRUE(ReopenChannelArchives(0x40));
    // The view comes back as the view: its names, not its archive's.
    EXPECT_TRUE(Holds(stack[1].archive, "b.txt"));
    EXPECT_FALSE(Holds(stack[1].archive, "a.txt"));
    int32_t priority = 0;
    TFileGetArchivePriority(stack[1].archive, &priority);
    EXPECT_EQ(priority, viewPriority);
    EXPECT_TRUE(Holds(stack[0].archive, "a.txt"));
    // A folder archive stays as it is.
    EXPECT_EQ(Top(1), folderArchive);

    // The signed archive swapped for an unsigned copy while it was open.
    TestSupport::RunLinux("cp " + TestSupport::Quoted(f + "unsigned.zvk") + " " + TestSupport::Quoted(f + "swap.zvk") +
                          " && mv " + TestSupport::Quoted(f + "swap.zvk") + " " + TestSupport::Quoted(f + "retry.zvk"));
    EXPECT_FALSE(ReopenChannelArchives(0));
    EXPECT_TRUE(stack[0].lost);
    EXPECT_EQ(stack[0].archive, nullptr);
    EXPECT_EQ(stack[0].lostResult.message, f + "retry.zvk is damaged. Download it again.");
    EXPECT_TRUE(Holds(stack[1].archive, "b.txt"));
    g_installerState.CloseAll();
}

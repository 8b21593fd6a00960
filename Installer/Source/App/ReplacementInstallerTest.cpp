// The replacement installers: found by version, checked on their owners and
// access lists, launched with the arguments, and filed from an archive that
// lighttpd serves. Filed replacements persist in the prefix, so each test
// removes "<all-users data>\Vardmoor" first and uses product types of its
// own. Under Wine every descriptor reads back as the prefix's user's, so
// the real check refuses everything; the tests that must see a launch or a
// filing into existing folders go through the path-check seam.
#include "App/ReplacementInstaller.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "App/AppTestSupport.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "TestSupport/ArchiveSigning.h"
#include "TestSupport/InstallerTestSupport.h"
#include "System/Time/Time.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::ScratchFolder;

namespace {

constexpr const char* ChildPart = "replacement-launch";
constexpr const char* DumpVariable = "VARDMOOR_ARGV_DUMP";

std::string Stamped(const std::string& name)
{
    const char* folder = std::getenv("VARDMOOR_STAMPED");
    return std::string(folder ? folder : "") + "\\" + name + ".exe";
}

bool AcceptEverything(const std::string&, TrustScope, std::string*)
{
    return true;
}

struct PathCheckSeam {
    PathCheckSeam() { SetReplacementPathCheck(AcceptEverything); }
    ~PathCheckSeam() { SetReplacementPathCheck(nullptr); }
};

// The stand-in at "<type>\<version>\Installer.exe".
std::string Place(const std::string& type, const std::string& version, const std::string& program)
{
    std::string folder = GetReplacementsFolder(type) + "\\" + version;
    TestSupport::MakeFolders(folder);
    std::string path = folder + "\\Installer.exe";
    EXPECT_TRUE(TestSupport::WriteBytes(path, TestSupport::ReadBytes(program))) << program;
    return path;
}

// What the argument dumper wrote, once it is there.
std::string Dumped(const std::string& dump)
{
    TestSupport::WaitUntil([&] { return TestSupport::Exists(dump); });
    return TestSupport::ReadBytes(dump);
}

// The child: the hand-over as start-up makes it, for the type named in the
// environment, with every folder trusted unless told otherwise.
void LaunchChild()
{
    InstallerTest::ScopedTable product(InstallerProductData, {{"ProductType", std::getenv("VARDMOOR_TYPE")}});
    if (!std::getenv("VARDMOOR_REAL_CHECK"))
        SetReplacementPathCheck(AcceptEverything);
    std::fprintf(stderr, "launched: %d\n", int(LaunchNewerReplacementInstaller()));
    std::exit(0);
}

struct Children {
    Children()
    {
        if (TestSupport::IsChild(ChildPart))
            LaunchChild();
    }
} g_children;

// The program (a copy of this one) started as the launching child with the
// command line's arguments; what it printed.
std::string RunLaunchChild(const std::string& program, const std::string& type, const std::string& arguments)
{
    SetEnvironmentVariableA("VARDMOOR_TEST_CHILD", ChildPart);
    SetEnvironmentVariableA("VARDMOOR_TYPE", type.c_str());
    TestSupport::ChildOutcome outcome = TestSupport::RunProgram(program, arguments);
    SetEnvironmentVariableA("VARDMOOR_TEST_CHILD", nullptr);
    SetEnvironmentVariableA("VARDMOOR_TYPE", nullptr);
    EXPECT_TRUE(outcome.started);
    return outcome.errorText;
}

std::string CopyOfThisProgram(const std::string& path)
{
    TestSupport::MakeFolders(path.substr(0, path.rfind('\\')));
    EXPECT_TRUE(CopyFileW(TestSupport::Wide(TestSupport::ProgramPath()).c_str(), TestSupport::Wide(path).c_str(), FALSE));
    return path;
}

}  // namespace

TEST(ReplacementInstaller, TheFolderOfAProductType)
{
    char data[MAX_PATH] = "";
    ASSERT_TRUE(System::GetCommonAppDataPath(data, sizeof data));
    EXPECT_EQ(GetReplacementsFolder("Emberhold"), ToBackslashes(data) + "\\Vardmoor\\InstallerReplacements\\Emberhold");
    EXPECT_EQ(GetReplacementInstallerFileName(), "Installer.exe");
    for (const char* type : {"", "a\\b", "a/b", "..", ".", "C:", "a.", "a ", "a*", "a\tb"})
        EXPECT_EQ(GetReplacementsFolder(type), "") << "\"" << type << "\"";
}

TEST(ReplacementInstaller, TheNewestVersionFolderOrNone)
{
    AppTest::RemoveReplacements();
    const std::string type = "FindNewestTests";
    for (const char* version : {"4.0.0.614", "4.0.0.700", "old"})
        Place(type, version, Stamped("stamped-4.0.0.700"));
    std::string newest = GetReplacementsFolder(type) + "\\4.0.0.700\\Installer.exe";
    EXPECT_EQ(FindNewestReplacementInstaller(type), newest);
    // The newest without its executable: an older one is not tried.
    ASSERT_TRUE(DeleteFileW(TestSupport::Wide(newest).c_str()));
    EXPECT_EQ(FindNewestReplacementInstaller(type), "");
    EXPECT_EQ(FindNewestReplacementInstaller("NoSuchTypeTests"), "");
    AppTest::RemoveReplacements();
}

TEST(ReplacementInstaller, TheCheckOnOwnersAndAccessLists)
{
    struct Case {
        const char* name;
        const wchar_t* descriptor;
        TrustScope scope;
        bool trusted;
    };
    // What Windows gives the folders it protects: SYSTEM and Administrators
    // full control, Users read and execute.
    const Case cases[] = {
        {"owner Administrators", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", TrustScope::Tree, true},
        {"owner SYSTEM", L"O:SYD:(A;;FA;;;SY)(A;;FRFX;;;BU)", TrustScope::Tree, true},
        {"owner TrustedInstaller",
         L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:(A;;FA;;;SY)", TrustScope::Tree, true},
        {"owner a user", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)", TrustScope::Tree, false},
        {"Users may write", L"O:BAD:(A;;FA;;;SY)(A;;FW;;;BU)", TrustScope::Tree, false},
        {"Users may write, as a generic right", L"O:BAD:(A;;FA;;;SY)(A;;GW;;;BU)", TrustScope::Tree, false},
        {"Everyone may delete", L"O:BAD:(A;;FA;;;SY)(A;;SD;;;WD)", TrustScope::Tree, false},
        {"a user may change the list", L"O:BAD:(A;;FA;;;SY)(A;;WD;;;S-1-5-21-1-2-3-1001)", TrustScope::Tree, false},
        {"a user may take the ownership", L"O:BAD:(A;;FA;;;SY)(A;;WO;;;S-1-5-21-1-2-3-1001)", TrustScope::Tree, false},
        {"an inherit-only entry for Users", L"O:BAD:(A;;FA;;;SY)(A;OICIIO;FA;;;BU)", TrustScope::Tree, true},
        {"a deny entry only takes away", L"O:BAD:(A;;FA;;;SY)(D;;FA;;;BU)", TrustScope::Tree, true},
        {"no access list at all", L"O:BA", TrustScope::Tree, false},
        // The all-users data folder: every user may add items there.
        {"a parent where Users add items", L"O:SYD:P(A;OICI;FA;;;SY)(A;;0x100116;;;BU)(A;OICI;0x1200a9;;;BU)",
         TrustScope::Parent, true},
        // 0x40: FILE_DELETE_CHILD (SDDL's "DC" is the directory service's).
        {"a parent granting Users delete-child", L"O:SYD:(A;;FA;;;SY)(A;;0x40;;;BU)", TrustScope::Parent, false},
        {"a parent owned by a user", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)", TrustScope::Parent, false},
        // Renamed away between the check and the launch, it could be swapped
        // for a folder of theirs.
        {"a parent Everyone may rename", L"O:SYD:(A;;FA;;;SY)(A;;SD;;;WD)", TrustScope::Parent, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.descriptor, SDDL_REVISION_1, &descriptor,
                                                                         nullptr));
        std::string why;
        EXPECT_EQ(IsTrustedDescriptor(descriptor, c.scope, &why), c.trusted) << why;
        EXPECT_EQ(why.empty(), c.trusted) << why;
        LocalFree(descriptor);
    }

    // Made by hand: an entry of a type the check does not know (an audit
    // entry, which SDDL does not put in an access list), and a null list,
    // which Wine's SDDL reader does not make.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:(A;;FA;;;SY)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    alignas(DWORD) BYTE list[256];
    BYTE users[SECURITY_MAX_SID_SIZE], system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof users;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
    size = sizeof system;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(list), sizeof list, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(list), ACL_REVISION, FILE_ALL_ACCESS, system));
    ASSERT_TRUE(AddAuditAccessAce(reinterpret_cast<PACL>(list), ACL_REVISION, FILE_GENERIC_READ, users, TRUE, TRUE));
    SECURITY_DESCRIPTOR mixed;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
    ASSERT_TRUE(InitializeSecurityDescriptor(&mixed, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&mixed, owner, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&mixed, TRUE, reinterpret_cast<PACL>(list), FALSE));
    std::string why;
    EXPECT_FALSE(IsTrustedDescriptor(&mixed, TrustScope::Tree, &why));
    EXPECT_EQ(why, "its access list has an entry of type 2");
    // A null access list lets everyone in.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&mixed, TRUE, nullptr, FALSE));
    EXPECT_FALSE(IsTrustedDescriptor(&mixed, TrustScope::Tree, &why));
    EXPECT_EQ(why, "it has no access list, which lets everyone in");
    LocalFree(descriptor);
}

// Wine keeps no descriptor: what the program makes protected reads back as
// the prefix's user's. When this changes, the launch and filing tests can
// drop their seam.
TEST(ReplacementInstaller, UnderWineNoFolderReadsBackTrusted)
{
    ScratchFolder folder("ProtectedFolder");
    ASSERT_TRUE(CreateProtectedFolder(folder / "made"));
    EXPECT_FALSE(CreateProtectedFolder(folder / "made"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    std::string why;
    EXPECT_FALSE(IsTrustedPath(folder / "made", TrustScope::Tree, &why));
    EXPECT_NE(why.find("its owner S-1-5-21-0-0-0-1000 is not trusted"), std::string::npos) << why;
}

TEST(ReplacementInstaller, LaunchedWhenNotOlderNotThisProgramAndTrusted)
{
    AppTest::RemoveReplacements();
    ScratchFolder folder("Launch");
    const std::string dump = folder / "argv.txt";
    SetEnvironmentVariableA(DumpVariable, dump.c_str());
    const std::string type = "LaunchTests";
    {
        // Older than this program: not launched.
        InstallerTest::ScopedTable product(InstallerProductData, {{"ProductType", type}});
        PathCheckSeam seam;
        Version older;
        ASSERT_TRUE(ReadFileVersion(Stamped("replacement-older").c_str(), &older));
        ASSERT_TRUE(older.IsOlderThan(GetOwnFileVersion()));
        Place(type, older.ToString(), Stamped("replacement-older"));
        EXPECT_FALSE(LaunchNewerReplacementInstaller());
    }
    AppTest::RemoveReplacements();
    const std::string own = Place(type, GetOwnFileVersion().ToString(), Stamped("replacement-own"));
    {
        // The real check, under Wine: refused, and this program goes on.
        InstallerTest::ScopedTable product(InstallerProductData, {{"ProductType", type}});
        EXPECT_FALSE(LaunchNewerReplacementInstaller());
        EXPECT_FALSE(TestSupport::Exists(dump));
    }
    {
        // The same version: launched, with this program's path after the
        // arguments.
        InstallerTest::ScopedTable product(InstallerProductData, {{"ProductType", type}});
        PathCheckSeam seam;
        EXPECT_TRUE(LaunchNewerReplacementInstaller());
        std::string text = Dumped(dump);
        EXPECT_NE(text.find("--path=" + TestSupport::ProgramPath() + "\n"), std::string::npos) << text;
    }
    // This program itself as the newest replacement: refused.
    AppTest::RemoveReplacements();
    const std::string self = CopyOfThisProgram(GetReplacementsFolder(type) + "\\" + GetOwnFileVersion().ToString() +
                                               "\\Installer.exe");
    std::string said = RunLaunchChild(self, type, "");
    EXPECT_NE(said.find("launched: 0"), std::string::npos) << said;
    EXPECT_NE(said.find("it is this program"), std::string::npos) << said;
    SetEnvironmentVariableA(DumpVariable, nullptr);
    AppTest::RemoveReplacements();
}

TEST(ReplacementInstaller, TheReplacementGetsTheArgumentsAndThisProgramsPath)
{
    AppTest::RemoveReplacements();
    ScratchFolder folder("LaunchArguments");
    const std::string dump = folder / "argv.txt";
    SetEnvironmentVariableA(DumpVariable, dump.c_str());
    const std::string type = "ArgumentTests";
    Place(type, GetOwnFileVersion().ToString(), Stamped("replacement-own"));
    // A program path with blanks in it.
    const std::string program = CopyOfThisProgram(folder / "with blank\\test_App.exe");
    struct Case {
        const char* name;
        std::string commandLine;
        std::string expected;  // what the replacement got, one argument a line
    };
    const Case cases[] = {
        {"quotes and blanks", "\"--destination=C:\\Games\\X Y\" --conditions=\\\"a\\\",b",
         "--destination=C:\\Games\\X Y\n--conditions=a,b\n--path=" + program + "\n"},
        {"a path option of its own, any case", "--PATH=x --nopatchnotes=1", "--PATH=x\n--nopatchnotes=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(TestSupport::Wide(dump).c_str());
        std::string said = RunLaunchChild(program, type, c.commandLine);
        EXPECT_NE(said.find("launched: 1"), std::string::npos) << said;
        EXPECT_EQ(Dumped(dump), c.expected);
    }
    SetEnvironmentVariableA(DumpVariable, nullptr);
    AppTest::RemoveReplacements();
}

TEST(ReplacementInstaller, TheCommandLineForTheReplacement)
{
    const char* arguments[] = {"Updater.exe", "--errors=C:\\log \"quoted\".txt", "--path", "C:\\x.exe"};
    EXPECT_EQ(BuildReplacementCommandLine(4, arguments), "--errors=C:\\log quoted.txt\n--path\nC:\\x.exe");
    EXPECT_EQ(BuildReplacementCommandLine(1, arguments), "--path=" + TestSupport::ProgramPath());
}

namespace {

// The replacement archives the filing tests serve, and what each must leave.
class FilingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        haveKeys_ = strong_.Load("signature\\built-in-strong") && strong_.HasPrivate() &&
                    weak_.Load("signature\\built-in-weak") && weak_.HasPrivate();
        if (!haveKeys_)
            std::printf("The build has public keys only: the archives that need the built-in keys are skipped.\n");
    }
    void SetUp() override { AppTest::RemoveReplacements(); }
    void TearDown() override
    {
        SetReplacementDownloadLimits(0, 0);
        AppTest::RemoveReplacements();
    }

    // The archive lighttpd serves as www/<type>.zvk, signed as asked.
    enum Signature { Unsigned, Strong, WeakOnly };
    static void Serve(const std::string& type, const InstallerTest::Files& files, Signature signature)
    {
        Sign(AppTest::WwwPath(type + ".zvk"), files, signature);
    }
    static void Sign(const std::string& archive, const InstallerTest::Files& files, Signature signature)
    {
        ASSERT_TRUE(InstallerTest::WriteArchive(archive, files, signature == WeakOnly));
        if (signature == Strong) {
            ASSERT_TRUE(TestSupport::SignArchiveFile(archive, nullptr, &strong_, nullptr));
        }
        if (signature == WeakOnly) {
            ASSERT_TRUE(TestSupport::SignArchiveFile(archive, &weak_, nullptr, nullptr));
        }
    }
    // The download as the program's thread runs it, from the URL text that
    // the product's format names ("<type>-<fourth part>-Win.txt").
    static uint32_t Download(const std::string& type)
    {
        std::string text = type + "-" + std::to_string(GetOwnFileVersion().fourth) + "-Win.txt";
        EXPECT_TRUE(TestSupport::WriteBytes(AppTest::WwwPath(text), AppTest::ServedURL(type + ".zvk") + "\r\n"));
        InstallerTest::ScopedTable product(InstallerProductData,
                                           {{"ProductType", type}, {"ReplacementInstallerURL", AppTest::ServedURL("%s-%d-%s.txt")}});
        ForgetReplacementDownload();
        EXPECT_TRUE(PrepareReplacementDownload());
        return DownloadReplacementInstaller(nullptr);
    }
    // Everything below the type's folder, as find lists it.
    static std::string Tree(const std::string& type)
    {
        std::string folder = GetReplacementsFolder(type);
        return TestSupport::RunLinux("cd " + TestSupport::Quoted(folder) + " 2>/dev/null && find . -mindepth 1 | sort");
    }

    static TestSupport::RsaKey strong_, weak_;
    static bool haveKeys_;
};
TestSupport::RsaKey FilingTest::strong_, FilingTest::weak_;
bool FilingTest::haveKeys_ = false;

std::string Program(const char* name)
{
    return TestSupport::ReadBytes(Stamped(name));
}

}  // namespace

TEST_F(FilingTest, ASignedReplacementIsFiledUnderItsVersion)
{
    if (!haveKeys_)
        GTEST_SKIP() << "public keys only";
    const std::string type = "FilingTests";
    const std::string installer = Program("stamped-4.0.0.700");
    ASSERT_FALSE(installer.empty());
    Serve(type, {{"Installer.exe", installer}, {"Docs\\Read me.txt", "notes"},
                 {"prepatch.lst", "# the new build\r\nextract Installer.exe\r\nextract Docs/Read me.txt\r\ndelete gone.txt\r\n"}},
          Strong);
    EXPECT_EQ(Download(type), 1u);
    EXPECT_EQ(Tree(type), "./4.0.0.700\n./4.0.0.700/Docs\n./4.0.0.700/Docs/Read me.txt\n./4.0.0.700/Installer.exe\n");
    std::string filed = GetReplacementsFolder(type) + "\\4.0.0.700\\Installer.exe";
    EXPECT_EQ(TestSupport::RunLinux("sha256sum < " + TestSupport::Quoted(filed)),
              TestSupport::RunLinux("sha256sum < " + TestSupport::Quoted(Stamped("stamped-4.0.0.700"))));
    EXPECT_EQ(FindNewestReplacementInstaller(type), filed);
}

TEST_F(FilingTest, NothingIsFiledFromAnArchiveThatFailsAnyCheck)
{
    ScratchFolder folder("FilingMarker");
    const std::string marker = folder / "marker.txt";
    SetEnvironmentVariableA(DumpVariable, marker.c_str());
    const std::string installer = Program("stamped-4.0.0.700");
    const std::string list = "extract Installer.exe\r\n";
    struct Case {
        const char* type;
        InstallerTest::Files files;
        Signature signature;
        std::string change;  // "flip": one byte changed after signing; "cut": the second half gone
    };
    const Case cases[] = {
        {"ExecuteLineTests", {{"Marker.exe", Program("replacement-own")},
                              {"prepatch.lst", "extract Marker.exe\r\nexecute Marker.exe\r\n"}}, Strong, ""},
        {"FlippedByteTests", {{"Installer.exe", installer}, {"prepatch.lst", list}}, Strong, "flip"},
        {"WeakOnlyTests", {{"Installer.exe", installer}, {"prepatch.lst", list}}, WeakOnly, ""},
        {"UnsignedTests", {{"Installer.exe", installer}, {"prepatch.lst", list}}, Unsigned, ""},
        {"TruncatedTests", {{"Installer.exe", installer}, {"prepatch.lst", list}}, Strong, "cut"},
        {"ParentNameTests", {{"Installer.exe", installer}, {"..\\evil.exe", installer},
                             {"prepatch.lst", list + "extract ..\\evil.exe\r\n"}}, Strong, ""},
        // Joined to the staging folder, past 259 characters.
        {"LongNameTests", {{"Installer.exe", installer}, {std::string(220, 'a'), "long"},
                           {"prepatch.lst", list + "extract " + std::string(220, 'a') + "\r\n"}}, Strong, ""},
        {"NoListTests", {{"Installer.exe", installer}}, Strong, ""},
        {"UnterminatedTests", {{"Installer.exe", installer}, {"prepatch.lst", "extract Installer.exe"}}, Strong, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        if (c.signature != Unsigned && !haveKeys_) {
            std::printf("skipped without the built-in keys: %s\n", c.type);
            continue;
        }
        AppTest::RemoveReplacements();
        Serve(c.type, c.files, c.signature);
        std::string archive = AppTest::WwwPath(std::string(c.type) + ".zvk");
        std::string bytes = TestSupport::ReadBytes(archive);
        if (c.change == "flip")
            bytes[600] ^= 0x20;
        if (c.change == "cut")
            bytes.resize(bytes.size() / 2);
        ASSERT_TRUE(TestSupport::WriteBytes(archive, bytes));
        EXPECT_EQ(Download(c.type), 0u);
        // The type's folder was made, and nothing stayed in it (nor beside
        // the staging folder, where "..\evil.exe" would have gone).
        EXPECT_EQ(Tree(c.type), "");
        EXPECT_TRUE(TestSupport::Exists(GetReplacementsFolder(c.type)));
    }
    // The execute line was never run: its program would have left the mark
    // by now, as the rows above took their time.
    EXPECT_FALSE(TestSupport::Exists(marker));
    SetEnvironmentVariableA(DumpVariable, nullptr);
}

// A signed archive that is filed without the bound is refused past it, and
// no more than the bound was ever written.
TEST_F(FilingTest, TheDownloadsBounds)
{
    if (!haveKeys_)
        GTEST_SKIP() << "public keys only";
    const std::string type = "BoundedTests";
    // Bytes that do not compress: an archive of about 700,000 bytes, which
    // comes in pieces of at most 256 KiB.
    std::string noise(600000, '\0');
    uint32_t state = 7;
    for (char& c : noise)
        c = char(TestSupport::XorShift(&state));
    Serve(type, {{"Installer.exe", Program("stamped-4.0.0.700")}, {"noise.bin", noise},
                 {"prepatch.lst", "extract Installer.exe\r\n"}},
          Strong);
    constexpr uint64_t Bound = 300000;
    std::atomic<uint64_t> written{0};
    {
        TestSupport::FileHook count([&](FileLayer*, FileRequest* request, bool*) {
            const std::string path = request->file && request->file->path ? request->file->path : "";
            if ((request->operation == FileOp::Write || request->operation == FileOp::WriteAt) &&
                path.find("replacement-installer.ZVK") != std::string::npos)
                written += request->count;
            return false;
        });
        SetReplacementDownloadLimits(Bound, 60000);
        EXPECT_EQ(Download(type), 0u) << "past the byte limit";
    }
    EXPECT_GT(written.load(), 0u);
    EXPECT_LE(written.load(), Bound);
    EXPECT_EQ(Tree(type), "");
    SetReplacementDownloadLimits(0, 0);
    AppTest::RemoveReplacements();
    EXPECT_EQ(Download(type), 1u) << "within the default bound";
}

TEST_F(FilingTest, InFoldersThatExistAlready)
{
    if (!haveKeys_)
        GTEST_SKIP() << "public keys only";
    const std::string type = "ExistingFolderTests";
    Serve(type, {{"Installer.exe", Program("stamped-4.0.0.700")}, {"prepatch.lst", "extract Installer.exe\r\n"}},
          Strong);
    {
        // Trusted folders: a staging folder a killed download left goes, and
        // the version filed already is not filed again.
        PathCheckSeam seam;
        std::string left = GetReplacementsFolder(type) + "\\Download-0000DEAD";
        TestSupport::MakeFolders(left);
        ASSERT_TRUE(TestSupport::WriteBytes(left + "\\left.txt", "left"));
        EXPECT_EQ(Download(type), 1u);
        EXPECT_EQ(Tree(type), "./4.0.0.700\n./4.0.0.700/Installer.exe\n");
        EXPECT_EQ(Download(type), 0u);
        EXPECT_EQ(Tree(type), "./4.0.0.700\n./4.0.0.700/Installer.exe\n");
    }
    // The real check under Wine: the "Vardmoor" an earlier run made is not
    // trusted, and nothing is filed into it.
    AppTest::RemoveReplacements();
    TestSupport::MakeFolders(GetReplacementsFolder(type));
    EXPECT_EQ(Download(type), 0u);
    EXPECT_EQ(Tree(type), "");
}

// The runner on its own: each list's status, its text, and which of its
// lines ran (a.txt and b.txt mark the first and the last). A delete of a
// link to a file outside deletes neither (Wine's own deletion by the name
// would delete the file outside).
TEST_F(FilingTest, TheListsStatusesAndWhereItsWalkStops)
{
    ScratchFolder scratch("Prepatch");
    ScratchFolder outside("PrepatchOutside");
    const std::string victim = outside / "victim.txt";
    struct Case {
        const char* name;
        std::string list;  // "" for an archive without one
        Signature signature;
        int status;
        std::string text;  // "@" for the archive's path, "+name" for the folder joined with it
        bool a, b;
        bool garbage = false;  // bytes that are no archive at all
        const char* link = nullptr;  // made beside the archive, to the file outside
    };
    const std::string a = "extract a.txt\r\n", b = "extract b.txt\r\n";
    const Case cases[] = {
        {"every line run", a + "delete gone.txt\r\nexecute x.exe\r\n# note\r\n" + b, Strong, 1, "", true, true},
        {"prefixes are case-sensitive", "Extract a.txt\r\n" + b, Strong, 1, "", false, true},
        {"a NUL ends the list", a + std::string(1, '\0') + b, Strong, 1, "", true, false},
        {"a delete that fails stops the walk", a + "delete Sub\r\n" + b, Strong, 9, "+Sub", true, false},
        {"a delete of a link", a + "delete link.txt\r\n" + b, Strong, 9, "+link.txt", true, false, false, "link.txt"},
        {"a name the archive lacks", a + "extract c.txt\r\n" + b, Strong, 8, "@", true, false},
        {"an empty name", a + "extract \r\n" + b, Strong, 8, "", true, false},
        {"a rooted name", a + "delete \\Windows\\win.ini\r\n" + b, Strong, 9, "\\Windows\\win.ini", true, false},
        {"a name with a drive", a + "extract C:a.txt\r\n" + b, Strong, 8, "C:a.txt", true, false},
        {"no list", "", Strong, 5, "@", false, false},
        {"the weak signature alone", a, WeakOnly, 4, "@", false, false},
        {"unsigned", a, Unsigned, 4, "@", false, false},
        {"no archive", a, Unsigned, 3, "@", false, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signature != Unsigned && !haveKeys_) {
            std::printf("skipped without the built-in keys: %s\n", c.name);
            continue;
        }
        std::string folder = scratch / ("case" + std::to_string(++n));
        TestSupport::MakeFolders(folder + "\\Sub");
        ASSERT_TRUE(TestSupport::WriteBytes(folder + "\\Sub\\kept.txt", "kept"));
        ASSERT_TRUE(TestSupport::WriteBytes(victim, "victim"));
        if (c.link) {
            ASSERT_TRUE(TestSupport::MakeLinuxLink(victim, folder + "\\" + c.link));
        }
        std::string archive = folder + "\\replacement.zvk";
        InstallerTest::Files files = {{"a.txt", "first"}, {"b.txt", "last"}};
        if (!c.list.empty())
            files.push_back({"prepatch.lst", c.list});
        if (c.garbage)
            ASSERT_TRUE(TestSupport::WriteBytes(archive, std::string(4096, 'z')));
        else
            ASSERT_NO_FATAL_FAILURE(Sign(archive, files, c.signature));
        PrepatchRunner runner(archive, PrepatchFlags::SkipExecute);
        EXPECT_EQ(runner.GetStatus(), c.status);
        std::string text = c.text == "@" ? archive : c.text[0] == '+' ? folder + "\\" + c.text.substr(1) : c.text;
        EXPECT_EQ(runner.GetStatusText(), text);
        EXPECT_EQ(TestSupport::Exists(folder + "\\a.txt"), c.a);
        EXPECT_EQ(TestSupport::Exists(folder + "\\b.txt"), c.b);
        EXPECT_TRUE(TestSupport::Exists(folder + "\\Sub\\kept.txt"));
        EXPECT_EQ(TestSupport::ReadBytes(victim), "victim");
    }
}

#include "App/TemporaryData.h"

#include <gtest/gtest.h>

#include <string>

#include "InstallResult.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::Quoted;
using TestSupport::RunLinux;
using TestSupport::ScratchFolder;

namespace {

std::string g_systemFolder;
uint64_t g_ticks = 0;

std::string FakeSystemFolder() { return g_systemFolder; }
uint64_t FakeTicks() { return g_ticks; }

// The seams pointed at a scratch folder as the system's temporary folder
// and at a fixed tick, for the life of the test.
struct FakeSystem {
    ScratchFolder temp{"TemporaryData"};
    FakeSystem(uint64_t ticks)
    {
        g_systemFolder = StripTrailingChar(temp.Path(), '\\');
        g_ticks = ticks;
        SetTemporaryFolderQuery(FakeSystemFolder);
        SetTemporaryDataTicks(FakeTicks);
    }
    ~FakeSystem()
    {
        SetTemporaryFolderQuery(nullptr);
        SetTemporaryDataTicks(nullptr);
        SetTemporaryDataFolderMade(nullptr);
    }
    static std::string Leaf(uint32_t tick) { return FormatText("Vardmoor Installer Temporary Data - %08x", tick); }
    std::string Name(uint32_t tick) const { return temp.Path() + Leaf(tick) + "\\"; }
    // The Linux path of a name in the folder (which need not exist yet).
    std::string Linux(const std::string& leaf) const { return "'" + TestSupport::UnixPath(temp.Path()) + "/" + leaf + "'"; }
};

}  // namespace

TEST(TemporaryData, TakesTheFirstNameNobodyHolds)
{
    // The low 32 bits of the microsecond tick, lower-case hexadecimal.
    FakeSystem system(0x1234ABCDEF0ull);
    std::string first = system.Name(0x4ABCDEF0), third = system.Name(0x4ABCDEF2);
    // Planted from outside: a folder with a script in it, and a file.
    const std::string leaf = FakeSystem::Leaf(0x4ABCDEF0);
    RunLinux("mkdir -p " + system.Linux(leaf) + " && echo planted >" + system.Linux(leaf + "/InstallerFileList.xml") +
             " && echo x >" + system.Linux(FakeSystem::Leaf(0x4ABCDEF1)));
    TemporaryDataFolder folder;
    CreateTemporaryDataFolder(&folder);
    EXPECT_EQ(folder.path, third);
    EXPECT_TRUE(folder.created);
    EXPECT_EQ(folder.systemFolder, system.temp.Path()) << "with its trailing separator";
    EXPECT_TRUE(TestSupport::IsFolder(third));
    RemoveTemporaryDataFolder(folder);
    EXPECT_FALSE(TestSupport::Exists(third));
    EXPECT_EQ(TestSupport::ReadBytes(first + "InstallerFileList.xml"), "planted\n") << "someone else's is left alone";

    // Wrapping past the top of the counter.
    g_ticks = 0xFFFFFFFF;
    RunLinux("mkdir -p " + system.Linux(FakeSystem::Leaf(0xFFFFFFFF)));
    CreateTemporaryDataFolder(&folder);
    EXPECT_EQ(folder.path, system.Name(0));
}

TEST(TemporaryData, NoFolderWhenNoNameOrNoSystemFolder)
{
    FakeSystem system(0x500);
    RunLinux("cd " + Quoted(system.temp.Path()) + " && for i in $(seq 0 15); do mkdir \"$(printf 'Vardmoor " +
             "Installer Temporary Data - %08x' $((0x500 + i)))\"; done");
    TemporaryDataFolder folder;
    CreateTemporaryDataFolder(&folder);
    EXPECT_EQ(folder.path, "");
    EXPECT_FALSE(folder.created);

    g_systemFolder = "";
    CreateTemporaryDataFolder(&folder);
    EXPECT_EQ(folder.path, "");
    EXPECT_FALSE(folder.created);
}

TEST(TemporaryData, RemovalLeavesNothingAndNeverFollowsALink)
{
    FakeSystem system(0x77);
    ScratchFolder outside("TemporaryDataOutside");
    TemporaryDataFolder folder;
    CreateTemporaryDataFolder(&folder);
    ASSERT_TRUE(folder.created);
    const std::string tree = Quoted(folder.path), away = Quoted(outside.Path());
    RunLinux("mkdir -p " + away + "/kept/deeper && echo a >" + away + "/kept/a.txt && echo b >" + away +
             "/kept/deeper/b.txt && echo c >" + away + "/c.txt && cd " + away + " && find . -type f -exec "
             "sha256sum {} + >" + away + "/../TemporaryDataOutside.sums");
    RunLinux("cd " + tree + " && mkdir -p Audio/German InstallLogTemplate && echo 1 >Audio/German/x.wav && "
             "echo 2 >InstallLogTemplate/head.html && echo 3 >EULA.html && "
             "ln -s " + away + "/kept linkedFolder && ln -s " + away + "/c.txt linkedFile");
    RemoveTemporaryDataFolder(folder);
    EXPECT_EQ(RunLinux("cd " + away + " && sha256sum --quiet -c ../TemporaryDataOutside.sums && echo intact"),
              "intact\n");
    // The links stay, and so their folder; everything else is gone.
    EXPECT_EQ(RunLinux("cd " + tree + " && find . -mindepth 1 | sort"), "./linkedFile\n./linkedFolder\n");
    RunLinux("rm -f " + tree + "/linked*; rmdir " + tree + "; rm -f " + away + "/../TemporaryDataOutside.sums");
}

TEST(TemporaryData, RemovesOnlyItsOwnFolderBelowTheSystemFolder)
{
    FakeSystem system(0x99);
    ScratchFolder elsewhere("TemporaryDataElsewhere");
    TestSupport::WriteBytes(elsewhere / "keep.txt", "keep");
    const TemporaryDataFolder notMade{elsewhere.Path(), false, system.temp.Path()};
    const TemporaryDataFolder notBelow{elsewhere.Path(), true, system.temp.Path()};
    const TemporaryDataFolder theSystemFolder{system.temp.Path(), true, system.temp.Path()};
    const TemporaryDataFolder climbsOut{system.temp.Path() + "..\\TemporaryDataElsewhere\\", true,
                                        system.temp.Path()};
    TestSupport::WriteBytes(system.temp / "also.txt", "also");
    for (const TemporaryDataFolder& folder : {notMade, notBelow, theSystemFolder, climbsOut}) {
        SCOPED_TRACE(folder.path);
        RemoveTemporaryDataFolder(folder);
        EXPECT_EQ(TestSupport::ReadBytes(elsewhere / "keep.txt"), "keep");
        EXPECT_EQ(TestSupport::ReadBytes(system.temp / "also.txt"), "also");
    }
}

TEST(TemporaryData, FoldersOfRunsThatEndedGoAndLiveOnesStay)
{
    FakeSystem system(0x10);
    ScratchFolder outside("TemporaryDataLinked");
    TestSupport::WriteBytes(outside / "keep.txt", "keep");
    // Live: this process holds its lock. Ended: a lock nobody holds, or
    // none (ended before it was made). A link by such a name is no run's.
    TemporaryDataFolder live;
    CreateTemporaryDataFolder(&live);
    ASSERT_TRUE(live.created);
    RunLinux("cd " + Quoted(system.temp.Path()) + " && mkdir -p '" + FakeSystem::Leaf(0x20) + "/Unpack' '" +
             FakeSystem::Leaf(0x21) + "' && echo x >'" + FakeSystem::Leaf(0x20) + "/Running.lock' && echo y >'" +
             FakeSystem::Leaf(0x20) + "/Unpack/a.xml' && ln -s " + Quoted(outside.Path()) + " '" +
             FakeSystem::Leaf(0x22) + "'");
    std::vector<std::string> removed = RemoveEndedRunsTemporaryData();
    EXPECT_EQ(removed, (std::vector<std::string>{system.Name(0x20), system.Name(0x21)}));
    EXPECT_TRUE(TestSupport::IsFolder(live.path));
    EXPECT_FALSE(TestSupport::Exists(system.Name(0x20)));
    EXPECT_EQ(TestSupport::ReadBytes(outside / "keep.txt"), "keep");
    EXPECT_TRUE(TestSupport::Exists(system.Name(0x22)));
    // Once its run has ended, the live one goes too.
    RemoveTemporaryDataFolder(live);
    EXPECT_FALSE(TestSupport::Exists(live.path));
    RunLinux("rm -f " + system.Linux(FakeSystem::Leaf(0x22)));
}

// The sweep holds an ended run's lock until its folder is gone, so a run
// starting there meanwhile cannot take it (and makes its folder under the
// next name); each deletion is anchored to the temporary folder, so a
// folder in the tree swapped for a link stops the sweep, and nothing
// outside is deleted.
TEST(TemporaryData, TheSweepHoldsTheEndedRunsLockAndStopsAtALink)
{
    FakeSystem system(0x60);
    ScratchFolder outside("TemporaryDataSwapped");
    const std::string ended = FakeSystem::Leaf(0x61);
    RunLinux("cd " + Quoted(system.temp.Path()) + " && mkdir -p '" + ended + "/Unpack/Deep' && echo a >'" + ended +
             "/Unpack/Deep/a.txt' && echo b >'" + ended + "/Unpack/b.txt' && cd " + Quoted(outside.Path()) +
             " && mkdir -p Deep && echo v >Deep/a.txt && echo v >b.txt");
    int deletions = 0;
    bool lockHeld = false, swapped = false;
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
        if (request->operation != FileOp::Delete)
            return false;
        if (deletions++ == 0) {
            HANDLE lock = CreateFileW(UTF8StringToWide(system.Name(0x61) + "Running.lock").c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            lockHeld = lock == INVALID_HANDLE_VALUE;
            if (lock != INVALID_HANDLE_VALUE)
                CloseHandle(lock);
            swapped = RunLinux("cd " + Quoted(system.temp.Path()) + " && mv '" + ended + "/Unpack' away && ln -s " +
                               Quoted(outside.Path()) + " '" + ended + "/Unpack' && echo ok") == "ok\n";
        }
        return false;
    });
    std::vector<std::string> removed = RemoveEndedRunsTemporaryData();
    EXPECT_TRUE(lockHeld);
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(RunLinux("cd " + Quoted(outside.Path()) + " && find . -type f | sort | xargs cat"), "v\nv\n");
    RunLinux("cd " + Quoted(system.temp.Path()) + " && rm -rf away '" + ended + "'");
}

TEST(TemporaryData, AFolderTakenAwayBeforeItsLockGivesWayToTheNextName)
{
    FakeSystem system(0x40);
    // Another run starting between the creation and the lock finds a
    // folder without a lock, an ended run's to it, and removes it.
    static int made;
    made = 0;
    SetTemporaryDataFolderMade([](const std::string&) {
        if (made++ == 0)
            RemoveEndedRunsTemporaryData();
    });
    TemporaryDataFolder folder;
    CreateTemporaryDataFolder(&folder);
    EXPECT_EQ(made, 2);
    ASSERT_EQ(folder.path, system.Name(0x41));
    EXPECT_TRUE(TestSupport::IsFolder(folder.path));
    EXPECT_FALSE(TestSupport::Exists(system.Name(0x40)));
    EXPECT_FALSE(File::Delete((folder.path + "Running.lock").c_str())) << "its lock is held";
    RemoveTemporaryDataFolder(folder);
}

TEST(TemporaryData, TheRunsFolderIsUnderTheSystemsTemporaryFolder)
{
    const TemporaryDataFolder& folder = GetTemporaryDataFolder();
    ASSERT_TRUE(folder.created);
    EXPECT_EQ(&folder, &GetTemporaryDataFolder()) << "one record for the process";
    EXPECT_EQ(folder.systemFolder, TestSupport::TempPath());
    EXPECT_EQ(folder.path.rfind(TestSupport::TempPath() + "Vardmoor Installer Temporary Data - ", 0), 0u);
    EXPECT_TRUE(TestSupport::IsFolder(folder.path));
}

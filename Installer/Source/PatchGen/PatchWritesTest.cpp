// What the game patch writes into a game folder that users may change, run
// by the program itself: a placeholder of an archive swapped for a link is
// never written through, an install log with a second name keeps its
// earlier entries, and a game folder that is itself a link is patched
// whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "CommitJournal.h"
#include "InstallerStrings.h"
#include "PatchGen/PatchGenTestSupport.h"
#include "System/File/File.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using InstallerTest::Files;
using TestSupport::Quoted;
using TestSupport::RunLinux;
using TestSupport::ScratchFolder;

namespace {

const char* const GameKey = "HKLM\\Software\\Vardmoor Entertainment\\Emberhold";

// The smallest game at the folder, and its patch (the smallest one's lists
// replaced by those given), signed as the maker signs it, at "emh-final.ZVK"
// beside a copy of the program in the patch folder.
void WriteGameAndPatch(const std::string& game, const std::string& patchFolder, const Files& lists,
                       const std::string& productLines = "", const char* program = "VARDMOOR_UPDATER")
{
    const char* updater = std::getenv(program);
    ASSERT_NE(updater, nullptr);
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game));
    const Files patch = PatchGenTest::PatchWith(InstallerTest::SmallestPatch(), lists);
    const std::string archive = patchFolder + "emh-final.ZVK";
    ASSERT_TRUE(InstallerTest::WriteArchive(archive, PatchGenTest::PatchArchive(patch, {}, productLines)));
    ASSERT_TRUE(InstallerTest::SignPatchArchive(archive));
    ASSERT_TRUE(
        CopyFileW(TestSupport::Wide(updater).c_str(), TestSupport::Wide(patchFolder + "Patch.exe").c_str(), FALSE));
}

// The patch in the folder run to its end: its exit code, with what it showed
// on failure.
unsigned long RunPatch(const std::string& patchFolder, std::string* shown = nullptr)
{
    const std::string log = patchFolder + "messages.log";
    TestSupport::ChildOutcome outcome = TestSupport::RunProgram(patchFolder + "Patch.exe", "--errors=\"" + log + "\"");
    if (shown)
        *shown = InstallerTest::ReadMessageLog(log) + outcome.errorText;
    return outcome.exitCode;
}

bool IsArchive(const std::string& path)
{
    ArchiveHandle archive = nullptr;
    if (!TFileOpenArchive(path.c_str(), 1000, 0, &archive))
        return false;
    TFileCloseArchive(archive);
    return true;
}

std::string Entries(const std::string& log)
{
    return RunLinux("grep -c '<h2>' " + Quoted(log));
}

}  // namespace

// The patch archive's placeholder swapped, while the run waits to write it,
// for a hard link or a symbolic link to a file outside: nothing is written
// through it, the run fails before its commit, the file outside keeps its
// bytes, and the game keeps its old patch archive. The name put at the
// placeholder's, which the run did not make, stays where it was put.
TEST(PatchWrites, AnArchivePlaceholderSwappedForALinkIsNeverWrittenThrough)
{
    if (!InstallerTest::CanSignPatches())
        GTEST_SKIP() << "the build has no private signing key";
    ScratchFolder outside("PatchWritesOutside");
    const std::string victim = outside / "victim.bin";
    for (const char* swap : {"ln -f", "ln -sf"}) {
        SCOPED_TRACE(swap);
        // A game of its own each: a run that met a stranger at its placeholder
        // keeps its journal for the next run into that folder, and under Wine
        // a folder made again at the same path may get the old one's id.
        ScratchFolder game(std::string(swap) == "ln -f" ? "PatchWritesSwapHard" : "PatchWritesSwapSymbolic");
        WriteGameAndPatch(game.Path(), game.Path(), {}, "", "VARDMOOR_UPDATER_PROBE");
        ASSERT_TRUE(InstallerTest::WriteArchive(game / "Data\\patch.ZVK", {{"old.txt", "old"}}));
        const std::string old = TestSupport::ReadBytes(game / "Data\\patch.ZVK");
        ASSERT_TRUE(TestSupport::WriteBytes(victim, "victim"));
        unsigned long code = 0;
        std::string shown;
        std::thread run;
        {
            InstallerTest::ProbeHold hold("Execute:1");
            run = std::thread([&] { code = RunPatch(game.Path(), &shown); });
            if (hold.Reached())
                EXPECT_EQ(RunLinux("cd " + Quoted(game / "Data") + " && for f in patch.ZVK*.temp; do " +
                                   "[ -e \"$f\" ] && " + swap + " " + Quoted(victim) + " \"$f\" && echo swapped; done"),
                          "swapped\n");
            else
                ADD_FAILURE() << "the run was never held";
        }
        run.join();
        EXPECT_NE(code, 0u) << shown;
        EXPECT_EQ(RunLinux("cat " + Quoted(victim) + " && stat -c %h " + Quoted(victim)),
                  std::string("victim") + (std::string(swap) == "ln -f" ? "2" : "1") + "\n");
        EXPECT_EQ(TestSupport::ReadBytes(game / "Data\\patch.ZVK"), old);
        RunLinux("rm -f " + Quoted(game / "Data") + "/*.temp");
        // The run kept its record for a next run into the game, which never
        // comes: it goes with the folder, so that no later test's folder that
        // Wine gives the same id is taken for this one.
        std::string resolved;
        ASSERT_TRUE(ResolveFolder(game.Path(), &resolved));
        for (const CommitRecord& record : ReadCommitRecords(""))
            if (File::StartsWithName(record.destination.c_str(), resolved.c_str()))
                DeleteCommitRecord(record.run);
    }
}

// The install log with a second name outside: the next run reads it as it
// is and writes the new log as a new file, so its earlier entry stays above
// which the new one goes, and the name outside keeps the old log's bytes.
TEST(PatchWrites, AnInstallLogWithASecondNameKeepsItsEntries)
{
    if (!InstallerTest::CanSignPatches())
        GTEST_SKIP() << "the build has no private signing key";
    ScratchFolder game("PatchWritesLog");
    ScratchFolder outside("PatchWritesLogOutside");
    WriteGameAndPatch(game.Path(), game.Path(), {}, "LogFileName Patch Log\n");
    const std::string log = game / "Patch Log.html", second = outside / "second.html";
    std::string shown;
    ASSERT_EQ(RunPatch(game.Path(), &shown), 0u) << shown;
    ASSERT_EQ(Entries(log), "1\n");
    ASSERT_EQ(RunLinux("ln " + Quoted(log) + " " + Quoted(second) + " && echo ok"), "ok\n");
    const std::string first = TestSupport::ReadBytes(log);
    ASSERT_EQ(RunPatch(game.Path(), &shown), 0u) << shown;
    EXPECT_EQ(Entries(log), "2\n");
    EXPECT_EQ(RunLinux("stat -c %h " + Quoted(log)), "1\n");
    EXPECT_EQ(TestSupport::ReadBytes(second), first);
}

// The registry names a game folder that is itself a link: the patch runs
// from elsewhere and does everything its script says, the removal of the
// left-over file in the cache too, which it used to skip without a word.
TEST(PatchWrites, AGameFolderThatIsALinkIsPatchedWhole)
{
    if (!InstallerTest::CanSignPatches())
        GTEST_SKIP() << "the build has no private signing key";
    ScratchFolder root("PatchWritesLinked");
    const std::string real = root / "Real\\", linked = root / "Game", patch = root / "Patch\\";
    TestSupport::MakeFolders(patch);
    WriteGameAndPatch(real, patch, {});
    TestSupport::MakeFolders(real + "Cache");
    ASSERT_TRUE(TestSupport::WriteBytes(real + "Cache\\x.Temporary", "left over"));
    ASSERT_TRUE(TestSupport::MakeLinuxLink(real, linked));
    struct Forget {
        ~Forget() { Win32Test::Reg(std::string("delete \"") + GameKey + "\" /f"); }
    } forget;
    Win32Test::Reg(std::string("add \"") + GameKey + "\" /v InstallPath /t REG_SZ /d \"" +
                   ReplaceChar(linked, '\\', '/') + "\" /f");
    std::string shown;
    ASSERT_EQ(RunPatch(patch, &shown), 0u) << shown;
    EXPECT_FALSE(TestSupport::Exists(real + "Cache\\x.Temporary"));
    EXPECT_TRUE(IsArchive(real + "Data\\patch.ZVK"));
    RunLinux("rm " + Quoted(linked));
}

/*
 * Checks the order in which archives are popped from the two channels, what a failed close leaves
 * behind, and which values CloseAll and Reset clear or keep. Real archives in scratch folders show
 * through their handles whether they were closed, and a fake repack target counts its releases.
 * The tests set the sequence counter by hand, because PushArchive merely records it. The last test
 * covers the path and archive name helpers that the error messages of PopArchive rely on.
 */
#include "App/InstallerState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/InstallerUtilities.h"
#include "Repack/RepackTarget.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::MakeArchive;
using TestSupport::ScratchFolder;

namespace {
// Whether an archive handle is still open.
bool IsOpen(ArchiveHandle archive)
{
    // The value is ignored; the query serves as a probe that succeeds while the library still
    // knows the handle.
    int32_t priority;
    return TFileGetArchivePriority(archive, &priority);
}

// A repack target whose other operations succeed without doing anything, so that a test sees just
// the release: how often it happened and what result it gave. It must be created with new, because
// ReleaseTarget deletes it.
struct FakeTarget : RepackTarget {
    explicit FakeTarget(int* released, InstallResult result)
        : RepackTarget(ReplaceConflictResolution, &DefaultUninstallInfo), released(released), result(result) {}
    bool CanWriteInChunks() override { return true; }
    InstallResult RegisterDestination(const std::string&) override { return {}; }
    InstallResult RegisterContainer() override { return {}; }
    InstallResult Prepare(const std::string&) override { return {}; }
    InstallResult Open(const std::string&, const std::string&, uint32_t, const std::string&) override { return {}; }
    InstallResult Write(const void*, uint32_t) override { return {}; }
    InstallResult Close() override { return {}; }
    InstallResult Abort() override { return {}; }
    InstallResult Postflight(const std::string&) override { return {}; }
    InstallResult ReleaseTarget() override
    {
        // The counter lives in the test, so it can still be read after the object is gone.
        ++*released;
        // Copied to a local because the member dies with the object on the next line.
        InstallResult r = result;
        delete this;
        return r;
    }
    double GetWorkFactor() override { return 1; }
    double GetSizeFactor() override { return 1; }
    int* released;
    InstallResult result;
};
}  // namespace

// Interleaves the channels so that neither stack alone gives the right order: channel 0 holds 6001
// and 6003, channel 1 holds 6002, and the pops must switch stacks twice.
TEST(InstallerState, ArchivesPopLatestFirstAcrossBothChannels)
{
    ScratchFolder folder("StatePop");
    InstallerState state;
    std::vector<ArchiveHandle> opened;
    const int channels[] = {0, 1, 0};
    for (int i = 0; i < 3; ++i) {
        ++state.sequence;  // what OpenArchive does before each open
        ArchiveHandle a = MakeArchive(folder / ("a" + std::to_string(i) + ".zvk"), {{"f", "x"}}, state.sequence);
        ASSERT_NE(a, nullptr);
        state.PushArchive(channels[i], a);
        opened.push_back(a);
    }
    EXPECT_EQ(state.GetArchiveStack(0).size(), 2u);
    EXPECT_EQ(state.GetArchiveStack(1)[0].sequence, 6002);
    // C (6003, channel 0), then B (6002, channel 1), then A.
    for (int expected : {2, 1, 0}) {
        // Checked just before the pop as well, which shows that the earlier pops closed no archive
        // out of turn.
        EXPECT_TRUE(IsOpen(opened[size_t(expected)]));
        EXPECT_EQ(state.PopArchive().severity, InstallResult::SUCCESS);
        EXPECT_FALSE(IsOpen(opened[size_t(expected)])) << expected;
    }
    // A fourth pop after three pushes finds both stacks empty and must report that instead of
    // touching a stack.
    InstallResult r = state.PopArchive();
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_EQ(r.message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
}

// Covers the edges of the choice between the stacks with null archives, which pop as a success
// since there is nothing to close, and then a close that fails.
TEST(InstallerState, TiesNullEntriesAndFailedCloses)
{
    // Gives a text to one of the message's two keys; the other then appears in the result as its
    // own name in angle brackets, with its holes filled.
    InstallerTest::ScopedTable keys(InstallerLocalization, {{"ContactTechSupport", "!"}});
    InstallerState state;
    state.PushArchive(1, nullptr);
    state.PushArchive(0, nullptr);  // the same number: channel 0 goes first
    EXPECT_EQ(state.PopArchive().severity, InstallResult::SUCCESS);
    EXPECT_TRUE(state.GetArchiveStack(0).empty());
    EXPECT_EQ(state.GetArchiveStack(1).size(), 1u);
    // The entry on channel 0 gets -5, which is compared as 0 against 6000, so channel 1 is popped
    // although channel 0 wins ties. The last pop then takes the -5 entry, as channel 1 is empty.
    state.sequence = -5;  // numbers of 0 or less count as 0: the 6000 of channel 1 goes first
    state.PushArchive(0, nullptr);
    EXPECT_EQ(state.PopArchive().severity, InstallResult::SUCCESS);
    EXPECT_TRUE(state.GetArchiveStack(1).empty());
    EXPECT_EQ(state.GetArchiveStack(0).size(), 1u);
    EXPECT_EQ(state.PopArchive().severity, InstallResult::SUCCESS);

    // A handle the archive library no longer knows: the entry goes, the error names it.
    ScratchFolder folder("StateClose");
    ArchiveHandle a = MakeArchive(folder / "gone.zvk", {{"f", "x"}});
    ASSERT_NE(a, nullptr);
    // Closed behind the state's back, so the pop's own close must fail and the name lookup gives
    // "<unknown>".
    ASSERT_TRUE(TFileCloseArchive(a));
    state.PushArchive(0, a);
    InstallResult r = state.PopArchive();
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    // 6 is the Windows code for an invalid handle, taken from TFileGetLastError.
    EXPECT_EQ(r.message, "<Error6Closing<unknown>> ! (InstallerState::PopArchive)");
    EXPECT_TRUE(state.GetArchiveStack(0).empty());
}

// Fills nearly every value with something other than its default, then runs CloseAll and Reset in
// turn to tell apart what ends with a phase and what ends with a run.
TEST(InstallerState, CloseAllAndReset)
{
    ScratchFolder folder("StateCloseAll");
    InstallerState state;
    state.sequence = 6010;
    ArchiveHandle a = MakeArchive(folder / "a.zvk", {{"f", "x"}});
    state.PushArchive(1, a);
    // Shares the number 6010 with the archive on channel 1, so CloseAll pops this null entry first
    // and must still go on to the other.
    state.PushArchive(0, nullptr);
    int released = 0;
    // CloseAll returns nothing, so this error is dropped; the target must be released and the
    // remaining fields cleared all the same.
    state.SetRepackTarget(new FakeTarget(&released, InstallResult::MakeError("close failed")));
    state.SetCurrentDisc(DiscInfo{"DISC1", "check.txt", "Disc One"});
    state.sourcePath = "S";
    state.basePath = "B";
    state.targetPath = "T";
    state.destination = "C:\\Games\\";
    state.uninstallFolder = "C:\\Old\\";
    state.pass = 3;
    state.optionBits = 0;
    state.installedBytes = 4096;
    state.uninstallLines.push_back("<line/>");
    state.gamesExplorerGuid = "{guid}";
    state.EnterNonfatalBlock();

    state.CloseAll();
    EXPECT_TRUE(state.GetArchiveStack(0).empty() && state.GetArchiveStack(1).empty());
    EXPECT_FALSE(IsOpen(a));
    EXPECT_EQ(released, 1);
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
    EXPECT_TRUE(state.GetCurrentDisc().title.empty() && state.GetCurrentDisc().name.empty());
    EXPECT_TRUE(state.sourcePath.empty() && state.basePath.empty() && state.targetPath.empty());
    EXPECT_EQ(state.sequence, 6000);
    EXPECT_EQ(state.pass, 0);
    // What lives from phase to phase.
    EXPECT_EQ(state.destination, "C:\\Games\\");
    EXPECT_TRUE(state.IsInNonfatalBlock());
    EXPECT_EQ(state.uninstallLines.size(), 1u);
    EXPECT_EQ(state.installedBytes, 4096u);

    state.Reset();
    EXPECT_TRUE(state.destination.empty() && state.uninstallFolder.empty());
    EXPECT_EQ(state.optionBits, InstallerState::DesktopShortcuts);
    EXPECT_FALSE(state.IsInNonfatalBlock());
    EXPECT_TRUE(state.uninstallLines.empty());
    EXPECT_EQ(state.installedBytes, 0u);
    EXPECT_EQ(state.gamesExplorerGuid, "{guid}");  // never cleared

    // Without a target the close is a plain success.
    EXPECT_EQ(state.CloseRepackTarget().severity, InstallResult::SUCCESS);
    // Called directly, the close hands the target's own result back to the caller, here a warning
    // with its message.
    state.SetRepackTarget(new FakeTarget(&released, InstallResult::MakeWarning("flushed late")));
    EXPECT_EQ(state.CloseRepackTarget().message, "flushed late");
    EXPECT_EQ(released, 2);
    // Reset left the depth at 0, so one unmatched leave gives -1, which IsInNonfatalBlock would
    // report as being inside a block.
    state.LeaveNonfatalBlock();
    EXPECT_EQ(state.GetNonfatalDepth(), -1);  // not checked
}

// The folder keeps its last separator, and a path that already ends in one is its own folder. The
// archive name has two fallbacks: one for a null handle and one for a handle already closed.
TEST(InstallerUtilities, PathFolderAndArchiveName)
{
    EXPECT_EQ(GetPathFolder("C:/A/b.exe"), "C:\\A\\");
    EXPECT_EQ(GetPathFolder("b.exe"), "");
    EXPECT_EQ(GetPathFolder("dir\\"), "dir\\");
    EXPECT_EQ(GetArchiveName(nullptr), "<any>");
    ScratchFolder folder("ArchiveName");
    ArchiveHandle a = MakeArchive(folder / "named.zvk", {});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetArchiveName(a), folder / "named.zvk");
    TFileCloseArchive(a);
    EXPECT_EQ(GetArchiveName(a), "<unknown>");
}

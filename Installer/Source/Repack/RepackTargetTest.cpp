/*
 * Runs the file, fork and archive targets against real files and checks the bytes, messages and
 * counters they leave. A test registers its outputs, has the conflict manager make the
 * placeholders, writes through the target, releases an archive target so that its container is
 * finished, and then commits; a step taken out of that order finds no working file or an
 * unfinished archive. Stage, WriteOutput and Commit wrap those steps, and ReadBack opens the
 * committed container again with the archive library. The status texts a target posts are
 * collected in globals that the fixture resets, and one test uses them to decide when a waiting
 * program may end.
 */
#include "Repack/RepackTargets.h"

#include <gtest/gtest.h>

#include <cstring>

#include "App/CommandLine.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "Repack/Converter.h"
#include "Repack/RepackTestSupport.h"
#include "Repack/ZVKFile.h"
#include "TestSupport/InstallerTestSupport.h"
#include "UIRequests.h"

using namespace Vardmoor;
using namespace Vardmoor::RepackTest;

namespace {

// A copy of the test program that a target waits for, alive until the test
// sets the event named in its environment (a minute at most).
constexpr char ReleaseVariable[] = "VARDMOOR_REPACK_RELEASE";
// Runs while globals are initialised, before main. In an ordinary run IsChild is false and the
// lambda is skipped; in a started copy the lambda waits and then ends the process, so no test runs
// there.
const bool g_runningChild = TestSupport::IsChild("repack-running-program") && ([] {
    char name[64] = {};
    // Without the variable the call returns 0, release stays null and the copy exits at once
    // instead of waiting.
    HANDLE release = GetEnvironmentVariableA(ReleaseVariable, name, sizeof name) ? OpenEventA(SYNCHRONIZE, FALSE, name)
                                                                                : nullptr;
    if (release)
        WaitForSingleObject(release, 60000);
    // Ends the copy here; the return below is not reached and just gives the lambda the bool that
    // && needs.
    ExitProcess(0);
    return true;
}());

// The running copies of one test, released together.
class RunningCopies {
public:
    // The process id keeps two test programs running side by side from sharing an event. The event
    // is manual-reset and starts unset, so a single SetEvent frees all waiting copies together.
    // name_ is declared before release_ because the event is created from it.
    RunningCopies()
        : name_("VardmoorRepackRelease" + std::to_string(GetCurrentProcessId())),
          release_(CreateEventA(nullptr, TRUE, FALSE, name_.c_str()))
    {
    }
    ~RunningCopies()
    {
        // Must come before the waits: an unreleased copy holds on for up to 60 seconds, longer
        // than the 30 seconds given to it here.
        Release();
        for (HANDLE copy : copies_) {
            WaitForSingleObject(copy, 30000);
            CloseHandle(copy);
        }
        CloseHandle(release_);
    }
    // Starts the copy at the path and waits until it runs: its process handle.
    HANDLE Start(const std::string& path)
    {
        // A manual-reset event stays set after an earlier release. Without the reset a copy
        // started later, as in the cancel part of the Prepare test, would pass its wait and exit
        // immediately.
        ResetEvent(release_);
        // Set just around the start, for the copy to inherit, and removed again so that processes
        // started later do not see it.
        SetEnvironmentVariableA(ReleaseVariable, name_.c_str());
        HANDLE copy = TestSupport::StartChild("repack-running-program", path);
        SetEnvironmentVariableA(ReleaseVariable, nullptr);
        if (!copy)
            return nullptr;
        // Recorded before the wait below, so the destructor also ends and closes a copy that was
        // not seen running in time and for which the caller gets null.
        copies_.push_back(copy);
        return TestSupport::WaitUntil([&] { return IsExecutableRunning(path.c_str()); }) ? copy : nullptr;
    }
    void Release() { SetEvent(release_); }
    // The event stays owned by this object: a caller may set it but must not close it.
    HANDLE Event() const { return release_; }

private:
    std::string name_;
    HANDLE release_;
    std::vector<HANDLE> copies_;
};

// A posted text with its tick count; the difference between two neighbours tells how long the
// first one was shown.
struct Status {
    std::string text;
    DWORD at;
};
std::vector<Status> g_statuses;
// Set by a test: the event to set once this many texts have been posted.
HANDLE g_releaseEvent = nullptr;
// Compared for equality, so the event is set by exactly one text; ignored while g_releaseEvent is
// null.
size_t g_releaseAfter = 0;
// Stands in for the status text request during a test. The text is stored before the comparison,
// so the count includes the one being posted.
void RecordStatus(const std::string& text)
{
    g_statuses.push_back({text, GetTickCount()});
    if (g_releaseEvent && g_statuses.size() == g_releaseAfter)
        SetEvent(g_releaseEvent);
}

// Registers the outputs as the ConflictCheck phase does and makes the
// placeholders.
void Stage(RepackTarget& target, const std::vector<std::string>& names)
{
    // A fatal assertion leaves just this function, which therefore returns void; the test is
    // marked failed but its caller goes on.
    for (const std::string& name : names)
        ASSERT_FALSE(target.RegisterDestination(name).IsFailure()) << name;
    MessageList messages;
    // Makes the placeholders of everything registered so far, not just of names. Calling Stage
    // with an empty list after RegisterContainer therefore still makes the container's
    // placeholder.
    g_conflictManager.CreateAllObjects(messages);
    // The streamed text is evaluated on failure alone, so messages[0] is not reached while the
    // list is empty.
    ASSERT_TRUE(messages.empty()) << messages[0].message;
}

// Sends the bytes as one whole output down the same WriteConverterOutput path that the base Put
// uses. The result is returned rather than checked, because several tests expect a refusal.
InstallResult WriteOutput(RepackTarget& target, const std::string& name, const std::string& bytes,
                          const std::string& source = "src", const std::string& options = "")
{
    auto buffer = NewBuffer();
    EXPECT_TRUE(buffer->Resize(uint32_t(bytes.size())));
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    return WriteConverterOutput(target, *buffer, name, source, options);
}

class RepackTargets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The requests are copied before the recorder goes in, so that TearDown can put the whole
        // set back.
        saved_ = GetUIRequests();
        GetUIRequests().postStatusText = &RecordStatus;
        g_statuses.clear();
    }
    void TearDown() override
    {
        GetUIRequests() = saved_;
        // The options are global: without this the nondestructive switch set by one test would
        // still hold in the next.
        ClearCommandLineOptions();
        CloseRepackQueue();
    }
    // Takes a name relative to the run's folder. For a staged name the path differs from the final
    // one; for a name that was not registered it is the final path itself, which the refusal test
    // relies on.
    std::string Working(const std::string& name)
    {
        return g_conflictManager.GetWorkingPath(1, run_ / name);
    }
    bool Commit()
    {
        // The messages are dropped here, so a failed commit shows as false without its reason.
        MessageList messages;
        return g_conflictManager.ResolveConflicts(messages);
    }

    ScopedRun run_{"targets"};
    UIRequests saved_;
};

// Releases the target at the end of the scope, also when a fatal assertion leaves the test early.
// ReleaseTarget destroys the object, so a test that wants its result calls it through the target
// member and then sets that member to null; otherwise the destructor would release it a second
// time.
struct Owned {
    explicit Owned(RepackTarget* t) : target(t) {}
    ~Owned()
    {
        if (target)
            target->ReleaseTarget();
    }
    RepackTarget* operator->() { return target; }
    RepackTarget& operator*() { return *target; }
    RepackTarget* target;
};

}  // namespace

TEST(TargetOptions, PairsUntilAnEmptyKeyOrValue)
{
    std::vector<std::string> seen;
    auto collect = [&](const std::string& options) {
        seen.clear();
        // Each pair is recorded as key=value in the order of the calls, so the order of the
        // options is checked too.
        ForEachTargetOption(options, [&](const std::string& k, const std::string& v) { seen.push_back(k + "=" + v); });
        return seen;
    };
    EXPECT_EQ(collect("a/1/b/2"), (std::vector<std::string>{"a=1", "b=2"}));
    // The key x has an empty value, which ends the walk: the well-formed pair behind it is not
    // reported either.
    EXPECT_EQ(collect("x//type_and_creator/ABCDEFGH"), std::vector<std::string>{});
    // The last key has no value and is dropped, while the pair before it has already been
    // reported.
    EXPECT_EQ(collect("a/1/b"), std::vector<std::string>{"a=1"});
    uint32_t type = 0, creator = 0;
    EXPECT_TRUE(ParseTypeAndCreator("ABCDEFGH", &type, &creator));
    // The first four characters form the type with the first one in the highest byte: A is 0x41, B
    // 0x42, C 0x43 and D 0x44. The next four form the creator in the same way, and a shorter text
    // is refused.
    EXPECT_EQ(type, 0x41424344u);
    EXPECT_EQ(creator, 0x45464748u);
    EXPECT_FALSE(ParseTypeAndCreator("ABC", &type, &creator));
}

TEST_F(RepackTargets, FileOutputsAreWrittenAtTheirWorkingNamesAndCountedInPages)
{
    Owned target(FileTarget::Create(ConflictResolution(), nullptr, "ignored/options"));
    EXPECT_TRUE(target->CanWriteInChunks());
    struct Case {
        const char* name;
        size_t bytes;
        // The size rounded up to whole pages of 4096 bytes: 1 gives 4096, 4096 stays 4096, 4097
        // needs a second page and gives 8192, and 0 gives 0.
        uint64_t counted;
    } cases[] = {{"zero.bin", 0, 0}, {"one.bin", 1, 4096}, {"page.bin", 4096, 4096}, {"more.bin", 4097, 8192}};
    std::vector<std::string> names;
    for (const Case& c : cases)
        names.push_back(c.name);
    Stage(*target, names);
    for (const Case& c : cases) {
        // The counter is global and grows from case to case, so the check uses the difference.
        uint64_t before = g_installerState.installedBytes;
        std::string bytes(c.bytes, 'x');
        EXPECT_EQ(WriteOutput(*target, c.name, bytes, "src", "type_and_creator/ABCDEFGH").severity,
                  InstallResult::SUCCESS);
        EXPECT_EQ(g_installerState.installedBytes - before, c.counted) << c.name;
        // Read at the working name before the commit; the type_and_creator option must not change
        // the content.
        EXPECT_EQ(TestSupport::ReadBytes(Working(c.name)), bytes) << c.name;
        EXPECT_NE(Working(c.name), run_ / c.name);
    }
    ASSERT_TRUE(Commit());
    EXPECT_EQ(TestSupport::ReadBytes(run_ / "more.bin"), std::string(4097, 'x'));
}

TEST_F(RepackTargets, ASecondOutputOfThePassOverwritesInPlaceAndAnAbortEmpties)
{
    Owned target(FileTarget::Create(ConflictResolution(), nullptr, ""));
    Stage(*target, {"a.txt"});
    WriteOutput(*target, "a.txt", "0123456789");
    // Never truncated: the shorter second output leaves the first one's tail.
    WriteOutput(*target, "a.txt", "abcd");
    // The second output covers the first 4 of the 10 bytes and the remaining 456789 is still the
    // first output's.
    EXPECT_EQ(TestSupport::ReadBytes(Working("a.txt")), "abcd456789");
    ASSERT_EQ(target->Open("a.txt", "src", 3, "").severity, InstallResult::SUCCESS);
    target->Write("xyz", 3);
    EXPECT_EQ(target->Abort().severity, InstallResult::SUCCESS);
    // The abort does not bring back abcd456789, which was there before the Open: the file is left
    // with no bytes at all.
    EXPECT_EQ(TestSupport::ReadBytes(Working("a.txt")), "");
}

// An output writes through its placeholder, open since it was made: it opens
// nothing itself, and the commit can move it. Beyond the bound the
// placeholder was closed as it was made, and the output opens it by path;
// so does a second output of the pass.
TEST_F(RepackTargets, AnOutputWritesThroughItsKeptPlaceholderUpToTheBound)
{
    Owned target(FileTarget::Create(ConflictResolution(), nullptr, ""));
    // With two kept and the placeholders made in the order a, b, c, the one of c.bin is the one
    // closed as it was made.
    g_conflictManager.SetKeptPlaceholderLimit(2);
    // Made in key order: a and b are kept.
    Stage(*target, {"c.bin", "b.bin", "a.bin"});
    // The first outputs of a.bin and b.bin use the kept handles and open nothing, c.bin opens by
    // path, and the second output of a.bin opens by path because the first one has used up the
    // kept handle.
    struct Case {
        const char* name;
        const char* bytes;
        size_t opens;
    } cases[] = {{"a.bin", "first a", 0}, {"b.bin", "b", 0}, {"c.bin", "c", 1}, {"a.bin", "A", 1}};
    for (const Case& c : cases) {
        // Made anew for each output, so the opens counted below belong to that output alone.
        TestSupport::FileHook hook;
        EXPECT_EQ(WriteOutput(*target, c.name, c.bytes).severity, InstallResult::SUCCESS) << c.name;
        EXPECT_EQ(hook.Of(FileOp::Open).size(), c.opens) << c.name;
    }
    ASSERT_TRUE(Commit());
    // Reads as the three files joined: the second output A replaced just the first byte of first
    // a, giving Airst a, and b and c follow. The listing also shows that no working file is left
    // beside them.
    EXPECT_EQ(TestSupport::RunLinux("cd " + TestSupport::Quoted(run_.Path()) + " && ls && cat a.bin b.bin c.bin"),
              "a.bin\nb.bin\nc.bin\nAirst abc");
}

// Users may change the destination while the run works: a placeholder
// closed as it was made (beyond the bound, or in every run of the script
// driver) that is swapped for a hard link or a symbolic link to a file
// outside before its output opens it is never written through, a file's nor
// an archive's. The output fails, so the run fails before its commit; taking
// the placeholders back leaves the file outside and the old file as they
// were, and the name put at the working name, which the run did not make,
// where it is.
TEST_F(RepackTargets, APlaceholderSwappedForALinkIsNeverWrittenThrough)
{
    TestSupport::ScratchFolder outside("targets-outside");
    const std::string victim = outside / "victim.txt";
    for (bool archive : {false, true}) {
        for (const char* swap : {"ln -f", "ln -sf"}) {
            SCOPED_TRACE(std::string(archive ? "archive, " : "file, ") + swap);
            // All four rounds use the same path, so the registrations of the round before must be
            // dropped first.
            g_conflictManager.Reset();
            ASSERT_TRUE(TestSupport::WriteBytes(victim, "victim"));
            ASSERT_TRUE(TestSupport::WriteBytes(run_ / "a.txt", "own"));
            // In the archive rounds a.txt is the container itself, so the same working name is
            // swapped in both kinds of round. The cast gives both branches one pointer type.
            Owned target(archive ? static_cast<RepackTarget*>(
                                       ZVKTarget::Create(run_ / "a.txt", ConflictResolution(), nullptr, ""))
                                 : FileTarget::Create(ConflictResolution(), nullptr, ""));
            if (archive) {
                // An archive is staged by its container, not by its entries, hence the empty list
                // passed to Stage.
                ASSERT_FALSE(target->RegisterContainer().IsFailure());
                Stage(*target, {});
            } else {
                Stage(*target, {"a.txt"});
            }
            const std::string working = Working("a.txt");
            // The link takes the placeholder's place at the working name; the echoed ok proves
            // that it was made before the output is tried.
            ASSERT_EQ(TestSupport::RunLinux(std::string(swap) + " " + TestSupport::Quoted(victim) + " " +
                                            TestSupport::Quoted(working) + " && echo ok"),
                      "ok\n");
            EXPECT_EQ(WriteOutput(*target, archive ? "entry.txt" : "a.txt", "payload").severity, InstallResult::ERROR);
            MessageList messages;
            g_conflictManager.UncreateAllObjects(messages);
            // Both files are printed without a line break, giving victimown, followed by the
            // victim's number of hard links. That is 2 while the hard link still stands at the
            // working name, and 1 for a symbolic link, which does not count as one.
            EXPECT_EQ(TestSupport::RunLinux("cat " + TestSupport::Quoted(victim) + " " +
                                            TestSupport::Quoted(run_ / "a.txt") + " && stat -c %h " +
                                            TestSupport::Quoted(victim)),
                      std::string("victimown") + (std::string(swap) == "ln -f" ? "2" : "1") + "\n");
            // Taking the placeholders back left the link where it was, so it is removed here to
            // free the name for the next round.
            TestSupport::RunLinux("rm -f " + TestSupport::Quoted(working));
        }
    }
}

TEST_F(RepackTargets, AnOutputThePassHasNoWorkingFileForIsRefused)
{
    Owned target(FileTarget::Create(ConflictResolution(), nullptr, ""));
    ASSERT_TRUE(TestSupport::WriteBytes(run_ / "real.txt", "the original"));
    // Never registered: its working path is the real file.
    InstallResult r = WriteOutput(*target, "real.txt", "overwritten");
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    // The tag shows that the refusal comes from the check for a working file and not from a failed
    // system call.
    EXPECT_NE(r.message.find("(FileTarget::Open/unstaged)"), std::string::npos) << r.message;
    EXPECT_EQ(TestSupport::ReadBytes(run_ / "real.txt"), "the original");
    // Counts successful opens, so a refused output must leave it at 0.
    EXPECT_EQ(target->outputsOpened, 0u);
}

TEST_F(RepackTargets, PrepareWaitsWhileTheReplacedFileIsARunningProgram)
{
    std::string game = run_ / "Game.exe";
    // Copied before staging, so that the install has an existing file to replace at this path, and
    // one that can be started.
    ASSERT_TRUE(CopyFileW(TestSupport::Wide(TestSupport::ProgramPath()).c_str(), TestSupport::Wide(game).c_str(),
                          FALSE));
    TestSupport::MakeFolders(run_ / "Elsewhere");
    // Shares just its file name with the output New.exe; no file is at that output's own path.
    std::string elsewhere = run_ / "Elsewhere\\New.exe";
    ASSERT_TRUE(CopyFileW(TestSupport::Wide(TestSupport::ProgramPath()).c_str(), TestSupport::Wide(elsewhere).c_str(),
                          FALSE));
    Owned target(FileTarget::Create(ConflictResolution(), nullptr, ""));
    Stage(*target, {"Game.exe", "New.exe"});
    RunningCopies copies;
    HANDLE running = copies.Start(game);
    ASSERT_TRUE(running && copies.Start(elsewhere));
    // Nothing was at New.exe before the install: no wait for a program of
    // that name elsewhere.
    EXPECT_EQ(target->Prepare("New.exe").severity, InstallResult::SUCCESS);
    EXPECT_TRUE(g_statuses.empty());
    // The program ends once the waiting text has come a second time;
    // Prepare returns only after that.
    g_releaseEvent = copies.Event();
    // The texts alternate between the waiting text and an empty one, so the third text is the
    // waiting text's second showing.
    g_releaseAfter = 3;
    EXPECT_EQ(target->Prepare("Game.exe").severity, InstallResult::SUCCESS);
    // Cleared so that texts posted by the cancelled Prepare below cannot release the copy started
    // for it.
    g_releaseEvent = nullptr;
    // Waiting, empty, waiting, which sets the event, then empty, then the closing text: five at
    // the least. Longer waits add whole pairs, which keeps the count odd.
    ASSERT_GE(g_statuses.size(), 5u);
    // Asked with no timeout: the program had already ended when Prepare returned.
    EXPECT_EQ(WaitForSingleObject(running, 0), WAIT_OBJECT_0);
    // The waiting text and nothing, each for half a second.
    EXPECT_EQ(g_statuses.size() % 2, 1u);
    // Even places hold the waiting text and odd ones the empty text. The last entry is left out
    // because no later text marks its end, and 450 instead of 500 milliseconds allows for the
    // coarse tick count.
    for (size_t i = 0; i + 1 < g_statuses.size(); ++i) {
        EXPECT_EQ(g_statuses[i].text, i % 2 ? "" : "<WaitingForFileClose>");
        EXPECT_GE(g_statuses[i + 1].at - g_statuses[i].at, 450u) << i;
    }
    EXPECT_EQ(g_statuses.back().text, "<PreparingToInstall>");

    // Cancelled while waiting.
    running = copies.Start(game);
    ASSERT_TRUE(running);
    // Requested before Prepare is called, so the wait finds the cancellation already there.
    InstallerEngine::Cancel();
    InstallResult cancelled = target->Prepare("Game.exe");
    EXPECT_EQ(cancelled.severity, InstallResult::CANCEL);
    EXPECT_EQ(cancelled.message, "<FilesMustBeClosed>");
    // The copy is still running, so it was the cancellation that ended the wait and not the end of
    // the program.
    EXPECT_EQ(WaitForSingleObject(running, 0), DWORD(WAIT_TIMEOUT));
}

TEST_F(RepackTargets, ForkOutputsAreNamedByTheSourcePrefixAndReadTheirTrailer)
{
    // Builds a trailer of 32 bytes: the mark at 0, the flags at 8, the type at 12 and the creator
    // at 16, with zeros in between and behind.
    auto trailer = [](uint32_t flags) {
        std::string t(32, '\0');
        std::memcpy(&t[0], ":VER", 4);
        std::memcpy(&t[8], &flags, 4);
        std::memcpy(&t[12], "TYPE", 4);
        std::memcpy(&t[16], "CRTR", 4);
        return t;
    };
    // The fork is chosen by the prefix of the source's file name, whatever its case: Dir\df.cut is
    // accepted, while in DF.dir\x the prefix belongs to the folder and the output is refused. A
    // trailer with bit 0x1 set is cut off, so tail declares 40 bytes and writes 8; with flags 0
    // the trailer stays and all 35 bytes of kept are written.
    struct Case {
        const char* name;
        const char* source;
        std::string bytes;
        bool opens;
        std::string written;
        uint64_t counted;
    };
    std::string kept = "abc" + trailer(0);
    std::vector<Case> cases = {
        {"plain", "DF.plain", "data fork", true, "data fork", 4096},
        // Exactly a trailer that cuts itself off: nothing written, the
        // declared 32 bytes counted.
        {"cut", "Dir\\df.cut", trailer(0x1 | 0x2 | 0x8 | 0x50000), true, "", 4096},
        {"kept", "DF.kept", kept, true, kept, 4096},
        {"tail", "DF.tail", "12345678" + trailer(0x1), true, "12345678", 4096},
        {"resource", "rf.resource", "x", false, "", 0},
        {"nested", "DF.dir\\x", "x", false, "", 0},
        {"empty source", "", "x", false, "", 0},
    };
    Owned target(ForkTarget::Create(ConflictResolution(), nullptr, ""));
    // The output must come whole, since its last 32 bytes decide how much of it is written.
    EXPECT_FALSE(target->CanWriteInChunks());
    std::vector<std::string> names;
    for (const Case& c : cases)
        names.push_back(c.name);
    Stage(*target, names);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = g_installerState.installedBytes;
        InstallResult r = WriteOutput(*target, c.name, c.bytes, c.source);
        EXPECT_EQ(r.IsFailure(), !c.opens) << r.message;
        if (c.opens) {
            EXPECT_EQ(TestSupport::ReadBytes(Working(c.name)), c.written);
        }
        // Follows the declared length in pages of 4096, not the bytes written: cut writes nothing
        // and still counts one page. A refused output adds nothing.
        EXPECT_EQ(g_installerState.installedBytes - before, c.counted);
    }
    // The message names the source and not the destination nested, as the source is what the fork
    // is told from.
    EXPECT_NE(WriteOutput(*target, "nested", "x", "DF.dir\\x").message.find("Couldn't identify destination fork of "
                                                                           "\"DF.dir\\x\""),
              std::string::npos);
}

// ---- The archive target --------------------------------------------------------------------

namespace {

// The defaults stand when a name cannot be opened, so an absent entry and one of no bytes both
// show empty bytes; marker is asked for separately.
struct Entry {
    std::string name;
    std::string bytes;
    uint32_t flags = 0;
    uint64_t stored = 0;
    bool marker = false;
};

// What the committed container holds, read with the archive library.
std::vector<Entry> ReadBack(const std::string& path, const std::vector<std::string>& names)
{
    // One element per name, in the order asked for, so callers can use fixed indexes. An archive
    // that does not open gives an empty list, which is why callers check the size first.
    std::vector<Entry> entries;
    ArchiveHandle archive = nullptr;
    if (!TFileOpenArchive(path.c_str(), 1000, 0, &archive))
        return entries;
    bool readable = false;
    EXPECT_TRUE(TFileAreArchiveTablesReadable(archive, &readable) && readable);
    for (const std::string& name : names) {
        Entry e;
        e.name = name;
        e.marker = TFileIsDeleteMarker(name.c_str(), archive);
        IOUnit* unit = nullptr;
        if (TFileOpenFileEx(archive, name.c_str(), 0, &unit) && unit) {
            // The plain unit has no flags and no stored size; these come from the archive
            // library's own unit type.
            auto* file = static_cast<IOZorvakUnit*>(unit);
            e.flags = file->GetFlags();
            file->GetFileCompressedSize(&e.stored);
            uint64_t size = 0;
            unit->GetSize(&size);
            e.bytes.resize(size_t(size));
            // An empty entry skips the read, as there is no first byte to point at.
            if (size) {
                EXPECT_TRUE(unit->Read(&e.bytes[0], 0, uint32_t(size), nullptr));
            }
            TFileCloseFile(unit);
        }
        entries.push_back(e);
    }
    TFileCloseArchive(archive);
    return entries;
}

// Repeats a sentence of 28 characters and cuts the result to exactly n: for 20000 that is 715
// repeats, 20020 characters, less the last 20.
std::string Compressible(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "Emberhold keeps its embers. ";
    s.resize(n);
    return s;
}

}  // namespace

TEST_F(RepackTargets, ArchiveEntriesAreCompressedByExtensionAndMarkersStandAloneOrReplaced)
{
    Owned target(ZVKTarget::Create(run_ / "Data.zvk", ConflictResolution(), nullptr, ""));
    EXPECT_DOUBLE_EQ(target->GetSizeFactor(), 0.5);
    EXPECT_DOUBLE_EQ(target->GetWorkFactor(), 6.0);
    // Succeeds before the container is even registered: an entry's name takes up no path of its
    // own on the disk.
    EXPECT_EQ(target->RegisterDestination("anything").severity, InstallResult::SUCCESS);
    ASSERT_FALSE(target->RegisterContainer().IsFailure());
    MessageList messages;
    g_conflictManager.CreateAllObjects(messages);
    std::string text = Compressible(20000);
    for (const char* name : {"Music\\a.mp3", "Music\\b.MP3", "Data\\plain", "Data\\d.txt", "Data\\e.bik"})
        EXPECT_EQ(WriteOutput(*target, name, text).severity, InstallResult::SUCCESS) << name;
    // With no bytes the marker stands alone. The next output has the same option and some bytes,
    // so its entry takes the marker's place.
    EXPECT_EQ(WriteOutput(*target, "gone.txt", "", "", "delete_marker/1").severity, InstallResult::SUCCESS);
    EXPECT_EQ(WriteOutput(*target, "back.txt", "back again", "src", "delete_marker/yes").severity,
              InstallResult::SUCCESS);
    // More than declared.
    ASSERT_EQ(target->Open("over.txt", "src", 4, "").severity, InstallResult::SUCCESS);
    InstallResult overrun = target->Write("12345", 5);
    EXPECT_NE(overrun.message.find("(ZVKTarget::Write/overrun)"), std::string::npos) << overrun.message;
    // The message names the container and the entry, since the entry's name alone would not tell
    // which archive is meant.
    EXPECT_NE(overrun.message.find("Data.zvk : over.txt"), std::string::npos) << overrun.message;
    target->Abort();
    // An aborted output leaves no marker either.
    ASSERT_EQ(target->Open("aborted.txt", "src", 0, "delete_marker/1").severity, InstallResult::SUCCESS);
    target->Abort();
    // Taken after all the outputs: the release adds the size of the whole container, to the byte
    // and not in pages as for files.
    uint64_t before = g_installerState.installedBytes;
    EXPECT_EQ(target.target->ReleaseTarget().severity, InstallResult::SUCCESS);
    target.target = nullptr;
    uint64_t grown = g_installerState.installedBytes - before;
    ASSERT_TRUE(Commit());
    EXPECT_EQ(grown, uint64_t(TestSupport::LinuxFileSize(run_ / "Data.zvk")));

    auto entries = ReadBack(run_ / "Data.zvk", {"Music\\a.mp3", "Music\\b.MP3", "Data\\plain", "Data\\d.txt",
                                                "Data\\e.bik", "gone.txt", "back.txt", "over.txt", "aborted.txt"});
    ASSERT_EQ(entries.size(), 9u);
    // Index 8 is aborted.txt, whose Open asked for a marker that the abort must prevent.
    EXPECT_FALSE(entries[8].marker);
    for (int i = 0; i < 5; ++i) {
        // Places 0, 1 and 4 are the two mp3 names, in either case, and the bik name. The name
        // without an extension and the txt name are compressed.
        bool stored = i < 2 || i == 4;
        EXPECT_EQ(entries[i].bytes, text) << entries[i].name;
        EXPECT_EQ((entries[i].flags & TFileCreateFlags::Compressed) != 0, !stored) << entries[i].name;
        EXPECT_EQ(entries[i].stored < text.size(), !stored) << entries[i].name;
    }
    EXPECT_TRUE(entries[5].marker);
    EXPECT_FALSE(entries[6].marker);
    EXPECT_EQ(entries[6].bytes, "back again");
    EXPECT_FALSE(entries[7].marker);
    EXPECT_EQ(entries[7].bytes, "");
}

TEST_F(RepackTargets, OutputsPutWholeGoInByteForByteAsWrittenAndInTheirOrder)
{
    // Outputs of one, of many and of no sectors, one stored as it is, one
    // that does not compress, one name twice; between them, a delete marker
    // and an output written in pieces, which go in after what was put before.
    std::string noise = Noise(300000);
    struct Step {
        std::string name;
        std::string bytes;
        // False for the marker and for the output in pieces, which go the direct way even in the
        // run that uses Put.
        bool put;
        std::string options;
    } steps[] = {
        {"Data\\a.txt", Compressible(70000), true, ""},
        {"Data\\big.txt", Compressible(3 << 20), true, ""},
        {"Data\\noise.bin", noise, true, ""},
        {"Music\\c.mp3", Compressible(5000), true, ""},
        {"gone.txt", "", false, "delete_marker/1"},
        {"Data\\pieces.txt", Compressible(5 << 20), false, ""},
        {"Data\\a.txt", Compressible(9000) + "again", true, ""},
        {"Data\\one.txt", "1", true, ""},
        {"Data\\none.txt", "", true, ""},
    };
    std::vector<std::string> names;
    for (const Step& step : steps)
        names.push_back(step.name);
    // Both containers get the same steps. The second one writes every output directly and serves
    // as the reference for the first.
    std::string containers[2] = {"Put.zvk", "Written.zvk"};
    for (const std::string& container : containers) {
        bool putting = container == "Put.zvk";
        Owned target(ZVKTarget::Create(run_ / container, ConflictResolution(), nullptr, ""));
        ASSERT_FALSE(target->RegisterContainer().IsFailure());
        MessageList messages;
        g_conflictManager.CreateAllObjects(messages);
        for (const Step& step : steps) {
            if (putting && step.put) {
                // The buffer belongs to the target from the Put on and is not touched here again,
                // whether it is written at once or later.
                RepackBuffer* output = TakeRepackBuffer();
                ASSERT_TRUE(output->Resize(uint32_t(step.bytes.size())));
                std::memcpy(output->data, step.bytes.data(), step.bytes.size());
                EXPECT_EQ(target->Put(step.name, "src", output, step.options).severity, InstallResult::SUCCESS);
                // What waits is bounded: each holds its output's buffer.
                EXPECT_LE(CountRepackBuffersOut(), 16u);
            } else if (step.name == "Data\\pieces.txt") {
                ASSERT_EQ(target->Open(step.name, "src", uint32_t(step.bytes.size()), "").severity,
                          InstallResult::SUCCESS);
                // The size must be a multiple of the piece: 5 << 20 bytes in pieces of 0x80000
                // make exactly ten writes, with no shorter one at the end.
                for (size_t at = 0; at < step.bytes.size(); at += 0x80000)
                    ASSERT_EQ(target->Write(step.bytes.data() + at, 0x80000).severity, InstallResult::SUCCESS);
                EXPECT_EQ(target->Close().severity, InstallResult::SUCCESS);
            } else {
                EXPECT_EQ(WriteOutput(*target, step.name, step.bytes, "src", step.options).severity,
                          InstallResult::SUCCESS);
            }
        }
        // Outputs still waiting are written here and their worst result is returned, after which
        // no buffer may be out any more.
        EXPECT_EQ(target.target->ReleaseTarget().severity, InstallResult::SUCCESS);
        target.target = nullptr;
        EXPECT_EQ(CountRepackBuffersOut(), 0u);
    }
    ASSERT_TRUE(Commit());
    std::string put = TestSupport::ReadBytes(run_ / "Put.zvk"), written = TestSupport::ReadBytes(run_ / "Written.zvk");
    // Compared as a bool, so that a difference prints the two sizes and not megabytes of content.
    EXPECT_TRUE(put == written) << put.size() << " and " << written.size() << " bytes";
    auto entries = ReadBack(run_ / "Put.zvk", names);
    ASSERT_EQ(entries.size(), std::size(steps));
    EXPECT_EQ(entries[1].bytes, steps[1].bytes);
    EXPECT_EQ(entries[2].bytes, noise);
    EXPECT_TRUE(entries[4].marker);
    EXPECT_EQ(entries[5].bytes, steps[5].bytes);
    // Data\a.txt is in the list twice and both places read the same entry. It holds the bytes of
    // step 6 and not of step 0, which shows that the later output was written last.
    EXPECT_EQ(entries[0].bytes, steps[6].bytes);
    EXPECT_EQ(entries[7].bytes, "1");
}

TEST_F(RepackTargets, ArchiveOptionsAndTheNondestructiveRun)
{
    // Nothing is registered or written through this target or the next; they are made for the
    // options they read.
    Owned defaults(ZVKTarget::Create("c.zvk", ConflictResolution(), nullptr, "compression_ratio/0.25/"
                                                                             "type_and_creator/Q!dxEmh!"));
    auto* zvk = static_cast<ZVKTarget*>(defaults.target);
    EXPECT_FLOAT_EQ(zvk->GetCompressionRatio(), 0.25f);
    // The characters Q, !, d and x are 0x51, 0x21, 0x64 and 0x78, with the first in the highest
    // byte.
    EXPECT_EQ(zvk->GetFileType(), 0x51216478u);
    EXPECT_EQ(zvk->GetCreator(), 0x456D6821u);
    EXPECT_FALSE(zvk->IsCompressionDisabled());
    // A ratio that is not a number reads as 0, and 2 switches compression off just as 1 does.
    Owned odd(ZVKTarget::Create("c.zvk", ConflictResolution(), nullptr, "compression_ratio/abc/disable_compression/2"));
    EXPECT_FLOAT_EQ(static_cast<ZVKTarget*>(odd.target)->GetCompressionRatio(), 0.0f);
    EXPECT_TRUE(static_cast<ZVKTarget*>(odd.target)->IsCompressionDisabled());

    // Without compression and with CRCs only, whatever disable_compression says.
    for (bool nondestructive : {true, false}) {
        SCOPED_TRACE(nondestructive);
        // A run of its own for each round, so N.zvk starts out absent both times.
        ScopedRun run("nondestructive");
        SetCommandLineOption("nondestructive", nondestructive ? "1" : "");
        // The option contradicts the switch in the first round and replaces it in the second, so
        // either of them alone must be enough to turn compression off.
        Owned target(ZVKTarget::Create(run / "N.zvk", ConflictResolution(), nullptr,
                                       nondestructive ? "disable_compression/0" : "disable_compression/1"));
        ASSERT_FALSE(target->RegisterContainer().IsFailure());
        MessageList messages;
        g_conflictManager.CreateAllObjects(messages);
        std::string text = Compressible(30000);
        EXPECT_EQ(WriteOutput(*target, "t.txt", text).severity, InstallResult::SUCCESS);
        ArchiveHandle archive = nullptr;
        // Asked for before the release, which destroys the target.
        ASSERT_EQ(target->GetZVKArchive(&archive).severity, InstallResult::SUCCESS);
        uint32_t checksums = 0;
        TFileGetChecksumFlags(archive, &checksums);
        EXPECT_EQ(checksums, TFileChecksumFlags::CRC32);
        EXPECT_EQ(target.target->ReleaseTarget().severity, InstallResult::SUCCESS);
        target.target = nullptr;
        ASSERT_TRUE(g_conflictManager.ResolveConflicts(messages));
        auto entries = ReadBack(run / "N.zvk", {"t.txt"});
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].bytes, text);
        // Stored as written: sectors without compression.
        EXPECT_GE(entries[0].stored, text.size());
    }
}

TEST_F(RepackTargets, TheArchiveIsFlushedOnceMoreThan64MBLessOneByteWereWritten)
{
    std::string container = run_ / "Big.zvk";
    Owned target(ZVKTarget::Create(container, ConflictResolution(), nullptr, ""));
    ASSERT_FALSE(target->RegisterContainer().IsFailure());
    MessageList messages;
    g_conflictManager.CreateAllObjects(messages);
    std::string working = Working("Big.zvk");
    int flushes = 0;
    // Counts flushes of the container's working file alone, comparing the path without regard to
    // case; flushes of other files do not matter here.
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
        if (request->operation == FileOp::Flush && request->file &&
            String::EqualNoCase(request->file->path, working.c_str()))
            ++flushes;
        return false;
    });
    // 64 MB less one byte, 67108863.
    const uint32_t limit = 0x3FFFFFF;
    std::string chunk(0x80000, 'm');
    ASSERT_EQ(target->Open("big.mp3", "src", limit, "").severity, InstallResult::SUCCESS);
    // The name ends in mp3, which is stored as it is, so the bytes handed over are the bytes
    // written. 127 full pieces of 524288 bytes leave a last one of 524287.
    for (uint32_t done = 0; done < limit;) {
        uint32_t n = std::min<uint32_t>(limit - done, uint32_t(chunk.size()));
        ASSERT_EQ(target->Write(chunk.data(), n).severity, InstallResult::SUCCESS);
        done += n;
    }
    EXPECT_EQ(target->Close().severity, InstallResult::SUCCESS);
    // Reaching the limit exactly does not flush; the single byte of the next output goes beyond
    // it.
    EXPECT_EQ(flushes, 0);
    EXPECT_EQ(WriteOutput(*target, "one.mp3", "1").severity, InstallResult::SUCCESS);
    EXPECT_GE(flushes, 1);
    // One flush may show up as several requests, hence at least one above. The last output must
    // add none, as the count of bytes starts again after a flush.
    int atMark = flushes;
    EXPECT_EQ(WriteOutput(*target, "two.mp3", "2").severity, InstallResult::SUCCESS);
    EXPECT_EQ(flushes, atMark);
}

TEST_F(RepackTargets, CopiesBetweenArchivesKeepTheStoredBytes)
{
    std::string text = Compressible(50000);
    std::string source = run_ / "source.zvk";
    ArchiveHandle from = InstallerTest::MakeArchive(source, {{"Data\\t.txt", text}});
    ASSERT_NE(from, nullptr);
    Owned target(ZVKTarget::Create(run_ / "Copy.zvk", ConflictResolution(), nullptr, ""));
    ASSERT_FALSE(target->RegisterContainer().IsFailure());
    MessageList messages;
    g_conflictManager.CreateAllObjects(messages);
    // The converter finds its source through the archive stack, so the source is pushed before the
    // copy and popped after the target is finished.
    g_installerState.PushArchive(0, from);
    ZorvakCopyConverter copy;
    InstallResult r = copy.Repack(*target, "Data\\t.txt", g_installerState.GetArchiveStack(0), "", {}, "Data\\t.txt",
                                  "", 50000, false);
    EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
    EXPECT_EQ(target.target->ReleaseTarget().severity, InstallResult::SUCCESS);
    target.target = nullptr;
    g_installerState.PopArchive();
    ASSERT_TRUE(Commit());
    // The stored bytes of both entries, read straight from the archive files.
    auto stored = [](const std::string& path, const char* name) {
        ArchiveHandle archive = nullptr;
        std::string bytes;
        IOUnit* unit = nullptr;
        if (TFileOpenArchive(path.c_str(), 1000, 0, &archive) && TFileOpenFileEx(archive, name, 0, &unit)) {
            auto* file = static_cast<IOZorvakUnit*>(unit);
            uint64_t size = 0;
            file->GetFileCompressedSize(&size);
            std::string all = TestSupport::ReadBytes(path);
            // The library gives the entry's position and stored size, and those bytes are cut out
            // of the raw file, so nothing is decompressed on the way.
            bytes = all.substr(size_t(file->GetDataPosition()), size_t(size));
            TFileCloseFile(unit);
        }
        TFileCloseArchive(archive);
        return bytes;
    };
    std::string original = stored(source, "Data\\t.txt"), copied = stored(run_ / "Copy.zvk", "Data\\t.txt");
    // Both results would be empty if neither entry could be opened, and then they would compare
    // equal. The next check shows that the source entry really is compressed.
    EXPECT_FALSE(original.empty());
    EXPECT_LT(original.size(), text.size());
    EXPECT_EQ(copied, original);
    EXPECT_EQ(ReadBack(run_ / "Copy.zvk", {"Data\\t.txt"}).at(0).bytes, text);
}

TEST_F(RepackTargets, AnEntryWhoseReleaseFailsIsGoneFromTheTarget)
{
    Owned target(ZVKTarget::Create(run_ / "R.zvk", ConflictResolution(), nullptr, ""));
    ASSERT_FALSE(target->RegisterContainer().IsFailure());
    MessageList messages;
    g_conflictManager.CreateAllObjects(messages);
    // Half the declared bytes: the release of the entry fails.
    ASSERT_EQ(target->Open("half.txt", "src", 10, "").severity, InstallResult::SUCCESS);
    ASSERT_EQ(target->Write("12345", 5).severity, InstallResult::SUCCESS);
    // The missing 5 of the 10 declared bytes come to light here, as each Write was within the
    // limit.
    InstallResult closed = target->Close();
    EXPECT_EQ(closed.severity, InstallResult::ERROR);
    EXPECT_NE(closed.message.find("(ZVKTarget::Close)"), std::string::npos) << closed.message;
    // What follows never touches the released unit.
    EXPECT_EQ(target->Abort().severity, InstallResult::SUCCESS);
    EXPECT_EQ(WriteOutput(*target, "whole.txt", "whole").severity, InstallResult::SUCCESS);
    // The failure was reported by Close and does not come back in the result of the release.
    EXPECT_EQ(target.target->ReleaseTarget().severity, InstallResult::SUCCESS);
    target.target = nullptr;
    ASSERT_TRUE(Commit());
    auto entries = ReadBack(run_ / "R.zvk", {"half.txt", "whole.txt"});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].bytes, "");
    EXPECT_EQ(entries[1].bytes, "whole");
}

TEST_F(RepackTargets, TwoElementsOfAPassShareOneContainer)
{
    std::string container = run_ / "Shared.zvk";
    for (int element = 0; element < 2; ++element) {
        // This round just registers, as two elements do in the ConflictCheck phase, and each
        // target is released before any placeholder exists.
        Owned target(ZVKTarget::Create(container, ConflictResolution(), nullptr, ""));
        ASSERT_FALSE(target->RegisterContainer().IsFailure());
    }
    MessageList messages;
    g_conflictManager.CreateAllObjects(messages);
    for (int element = 0; element < 2; ++element) {
        // A new target for the same container. The second one must go on with the archive that the
        // first one made, since starting it afresh would lose first.txt.
        Owned target(ZVKTarget::Create(container, ConflictResolution(), nullptr, ""));
        std::string name = element ? "second.txt" : "first.txt";
        EXPECT_EQ(WriteOutput(*target, name, name).severity, InstallResult::SUCCESS);
    }
    ASSERT_TRUE(Commit());
    auto entries = ReadBack(container, {"first.txt", "second.txt"});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].bytes, "first.txt");
    EXPECT_EQ(entries[1].bytes, "second.txt");
}

// An archive the install makes is an archive: the Execute phase's container
// that no output asks for is made empty at its release, where it used to be
// left a file of 0 bytes; and what its placeholder holds before the pass
// makes its archive there is not taken for one, whoever put it there.
TEST_F(RepackTargets, TheContainerIsAnArchiveWhenNothingOrAStrangerIsInIt)
{
    struct Case {
        const char* container;
        const char* planted;  // in the placeholder before the first output
        const char* entry;    // the one output, or none
    } cases[] = {
        {"Empty.zvk", nullptr, nullptr},
        {"Planted.zvk", "not an archive", "entry.txt"},
        {"PlantedEmpty.zvk", "not an archive either", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        g_conflictManager.Reset();
        const std::string container = run_ / c.container;
        auto* zvk = ZVKTarget::Create(container, ConflictResolution(), nullptr, "");
        // Called through the archive type before Owned takes the pointer as a plain target.
        zvk->MakeWhenReleased();
        Owned target(zvk);
        ASSERT_FALSE(target->RegisterContainer().IsFailure());
        Stage(*target, {});
        if (c.planted) {
            // Written after the placeholder is made and before an output opens it, which is the
            // moment a stranger's bytes could get there.
            ASSERT_TRUE(TestSupport::WriteBytes(Working(c.container), c.planted));
        }
        if (c.entry) {
            EXPECT_EQ(WriteOutput(*target, c.entry, "bytes").severity, InstallResult::SUCCESS);
        }
        EXPECT_EQ(target.target->ReleaseTarget().severity, InstallResult::SUCCESS);
        target.target = nullptr;
        ASSERT_TRUE(Commit());
        ArchiveHandle archive = nullptr;
        ASSERT_TRUE(TFileOpenArchive(container.c_str(), 1000, 0, &archive));
        ArchiveHandle found = nullptr;
        // Found in the one case that wrote an output; the other two must be archives without that
        // entry.
        EXPECT_EQ(TFileLocateFile(archive, "entry.txt", 0, &found) == TFileLocateResult::ArchiveFile,
                  c.entry != nullptr);
        TFileCloseArchive(archive);
        // The first planted text is the beginning of the second, so this one search covers both.
        EXPECT_EQ(TestSupport::ReadBytes(container).find("not an archive"), std::string::npos);
    }
}

// Placeholders, the commit, the rollback and the removal over real folders,
// checked from the Linux side of the prefix: a run either commits whole or
// leaves the destination as it was, also when any one file operation fails
// (once or for good) and when the process stops at any of them, after which
// the next run finishes it; and the change list of a run.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "App/InstallLog.h"
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::Quoted;
using TestSupport::RunLinux;
using TestSupport::WriteBytes;

namespace {

// The retries' clock: time passes only while they sleep.
uint64_t g_now = 0;
uint64_t FakeTicks() { return g_now; }
void FakeSleep(uint32_t milliseconds) { g_now += milliseconds; }

void UseFakeClock()
{
    g_now = 1000;
    SetRetryClock(FakeTicks, FakeSleep);
    ResetRetryBudgets();
    g_installerState.installedBytes = 0;
}

bool AnyFailure(const MessageList& messages)
{
    for (const InstallResult& m : messages)
        if (m.IsFailure())
            return true;
    return false;
}

std::string Texts(const MessageList& messages)
{
    std::string text;
    for (const InstallResult& m : messages)
        text += std::string(InstallResult::GetSeverityName(m.severity)) + ": " + m.message + "\n";
    return text;
}

// ---- The plan every loop runs ------------------------------------------------------------

// The destination before the install, and what the install makes of it.
const char* const OldTree =
    "mkdir -p gone/sub becomes Data && printf keep > keep.txt && printf old-replace > replace.txt && "
    "printf old-remove > remove.txt && printf old-a > gone/a.txt && printf old-b > gone/sub/b.txt && "
    "printf old-c > becomes/c.txt && printf old-filedir > filedir && printf old-x > Data/x.txt";
const char* const NewTree =
    "mkdir -p filedir Data new/deep && printf keep > keep.txt && printf new-replace > replace.txt && "
    "printf new-becomes > becomes && printf new-in > filedir/in.txt && printf new-x2 > Data/x.txt && "
    "printf new-n > new/deep/n.txt && printf new-m > new/deep/m.txt && printf t2 > twice.txt";

struct Output {
    uint32_t pass;
    const char* path;
    const char* bytes;
};
// What Execute writes at the working paths; the pass-1 outputs that pass 2
// replaces go in the removal.
const Output Outputs[] = {
    {1, "replace.txt", "new-replace"}, {1, "becomes", "new-becomes"}, {1, "filedir\\in.txt", "new-in"},
    {1, "Data\\x.txt", "new-x1"},      {1, "new\\deep\\n.txt", "new-n"}, {1, "twice.txt", "t1"},
    {2, "Data\\x.txt", "new-x2"},      {2, "twice.txt", "t2"},          {2, "new\\deep\\m.txt", "new-m"},
};

// Every kind of change: replaced, removed, a removed tree, a folder replaced
// by a file, a file replaced by a folder, an existing folder, new folders,
// and files created in one pass and replaced in the next.
InstallResult Plan(ConflictManager& cm, const std::string& dest)
{
    auto at = [&](const char* path) { return dest + "\\" + path; };
    const ConflictResolution& replace = ReplaceConflictResolution;
    InstallResult r;
    r.Merge(cm.AddFile(1, at("replace.txt"), nullptr, replace, false));
    r.Merge(cm.DeleteFile(1, at("remove.txt")));
    r.Merge(cm.DeleteFolder(1, at("gone")));
    r.Merge(cm.DeleteFolder(1, at("becomes")));
    r.Merge(cm.AddFile(1, at("becomes"), nullptr, replace, false));
    r.Merge(cm.DeleteFile(1, at("filedir")));
    for (const Output& o : Outputs)
        if (o.pass == 1 && std::string(o.path) != "becomes" && std::string(o.path) != "replace.txt")
            r.Merge(cm.AddFile(1, at(o.path), nullptr, replace, false));
    for (const Output& o : Outputs)
        if (o.pass == 2)
            r.Merge(cm.AddFile(2, at(o.path), nullptr, replace, false));
    return r;
}

// With take, through the placeholders kept open where there are some.
void WriteOutputs(ConflictManager& cm, const std::string& dest, bool take = false)
{
    for (const Output& o : Outputs) {
        InstallerFile file;
        if (take && cm.TakePlaceholder(o.pass, dest + "\\" + o.path, &file)) {
            uint32_t length = uint32_t(std::string(o.bytes).size());
            EXPECT_FALSE(file.Overwrite(0, length, o.bytes).IsFailure()) << o.path;
            EXPECT_FALSE(file.Close().IsFailure()) << o.path;
        } else {
            EXPECT_TRUE(WriteBytes(cm.GetWorkingPath(o.pass, dest + "\\" + o.path), o.bytes)) << o.path;
        }
    }
}

// The file operations a fault may hit: the open that creates a file, and
// every change of a name.
bool Counted(const FileRequest* request)
{
    switch (request->operation) {
    case FileOp::MakeDirectory:
    case FileOp::Move:
    case FileOp::Delete:
    case FileOp::DeleteDirectory:
        return true;
    case FileOp::Open:
        return (request->flags & (FileOpen::Create | FileOpen::Truncate | FileOpen::CreateNew)) != 0;
    default:
        return false;
    }
}

// Fails the operations at the given indexes: once, or that operation on
// those paths at every later try too.
struct Faults {
    struct Fault {
        int at;
        bool forGood;
    };
    std::vector<Fault> faults;
    int count = 0;
    std::set<std::string> dead;
    std::function<void(int)> onCount;  // before each counted operation
    // Ends the process abruptly (code 7) before counted operation n.
    void EndAt(int n)
    {
        onCount = [n](int index) {
            if (index == n)
                TerminateProcess(GetCurrentProcess(), 7);
        };
    }
    // Fails every request, counted or not, for which it says so.
    std::function<bool(const FileRequest*)> onRequest;
    std::vector<std::string> log;  // each counted operation's signature
    // Set before the commit: the first deletion after it starts the removal.
    int commitStart = INT_MAX;
    int removalStart = -1;

    bool Handle(const FileRequest* request, bool* result)
    {
        if (onRequest && onRequest(request)) {
            *result = false;
            return true;
        }
        if (!Counted(request))
            return false;
        int index = count++;
        if (onCount)
            onCount(index);
        if (index >= commitStart && removalStart < 0 &&
            (request->operation == FileOp::Delete || request->operation == FileOp::DeleteDirectory))
            removalStart = index;
        std::string signature = std::to_string(request->operation) + "|" + (request->path ? request->path : "") +
                                "|" + (request->secondPath ? request->secondPath : "");
        log.push_back(signature);
        bool fail = dead.count(signature) != 0;
        for (const Fault& fault : faults)
            if (fault.at == index) {
                fail = true;
                if (fault.forGood)
                    dead.insert(signature);
            }
        if (fail)
            *result = false;
        return fail;
    }
};

struct PlanRun {
    bool placed = false;
    bool committed = false;
    MessageList messages;
    int commitStart = 0;
    int removalStart = -1;
    int ops = 0;
};

// One install as the engine runs it: placeholders, the outputs, the commit,
// and the rollback of the placeholders, which it also calls when a step
// after the commit fails. With recover, it first finishes what an ended run
// left, and its commit keeps a journal. With kept, up to that many
// placeholders stay open and the outputs take them. withdrawn outputs give
// up their files before the commit (WithdrawFile), as a failed one does.
PlanRun RunPlan(const std::string& dest, Faults& faults, bool recover = false, size_t kept = 0,
                const std::vector<Output>& withdrawn = {})
{
    PlanRun run;
    ConflictManager cm;
    if (recover) {
        InstallResult recovered = cm.BeginRecovery(dest);
        EXPECT_FALSE(recovered.IsFailure()) << recovered.message;
    }
    InstallResult planned = Plan(cm, dest);
    cm.EndRecovery();
    EXPECT_FALSE(planned.IsFailure()) << planned.message;
    TestSupport::FileHook hook(
        [&](FileLayer*, FileRequest* request, bool* result) { return faults.Handle(request, result); });
    cm.SetKeptPlaceholderLimit(kept);
    cm.CreateAllObjects(run.messages);
    run.placed = !AnyFailure(run.messages);
    run.commitStart = faults.commitStart = faults.count;
    if (run.placed) {
        WriteOutputs(cm, dest, kept > 0);
        for (const Output& output : withdrawn)
            EXPECT_TRUE(cm.WithdrawFile(output.pass, dest + "\\" + output.path)) << output.path;
        run.committed = cm.ResolveConflicts(run.messages);
    }
    cm.UncreateAllObjects(run.messages);
    run.ops = faults.count;
    run.removalStart = faults.removalStart;
    return run;
}

// "N|destination": the child plays the plan into destination and ends
// abruptly before operation N.
const char* const StopVariable = "VARDMOOR_CONFLICT_STOP";

class ConflictCommit : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseFakeClock();
        g_installLog.Clear();
    }
    void TearDown() override
    {
        SetRetryClock(nullptr, nullptr);
        ResetRetryBudgets();
        g_installLog.Clear();
        ForgetRecords();
        ReleaseDestinationLocks();
    }
    // The destination as the records hold it.
    std::string ResolvedDest()
    {
        std::string resolved;
        ResolveFolder(Dest(), &resolved);
        return StripTrailingSeparators(resolved);
    }
    // The old tree in the destination, after a clean run that recorded its
    // requests, and what that run counted.
    void RunClean(Faults& recorded, PlanRun* clean)
    {
        MakeTrees();
        *clean = RunPlan(Dest(), recorded, true);
        ASSERT_TRUE(clean->committed) << Texts(clean->messages);
        ASSERT_EQ(CheckAndRestore(*clean, "new"), "");
    }
    // Every record of the destination is one whose install log entry is
    // owed; once the entry is written, none is left.
    void ExpectOnlyOwedRecords()
    {
        for (const CommitRecord& record : ReadCommitRecords(ResolvedDest()))
            EXPECT_TRUE(record.owed) << record.run;
        DropLoggedCommitRecords();
        EXPECT_TRUE(ReadCommitRecords(ResolvedDest()).empty());
    }
    // The records of this test's commits, which a run that ended leaves.
    void ForgetRecords()
    {
        DropLoggedCommitRecords();
        std::string top;
        ResolveFolder(folder_.Path(), &top);
        for (const CommitRecord& record : ReadCommitRecords(""))
            if (File::StartsWithName(record.destination.c_str(), top.c_str()))
                DeleteCommitRecord(record.run);
    }
    // The run into the destination ended from outside at its request
    // number stop, in a child that waits for no lock of this process.
    TestSupport::ChildOutcome EndRunAt(int stop)
    {
        ReleaseDestinationLocks();
        SetEnvironmentVariableA(StopVariable, (std::to_string(stop) + "|" + Dest()).c_str());
        TestSupport::ChildOutcome child = TestSupport::RunChild("conflict-stop");
        SetEnvironmentVariableA(StopVariable, nullptr);
        return child;
    }
    std::string P(const std::string& name) const { return folder_ / name; }
    std::string Dest() const { return folder_ / "dest"; }
    // Old and new trees beside the destination, made from Linux.
    void MakeTrees()
    {
        std::string root = Quoted(folder_.Path());
        ASSERT_EQ(RunLinux("cd " + root + " && mkdir old new && (cd old && " + OldTree + ") && (cd new && " +
                           NewTree + ") && cp -a old dest && echo ok"),
                  "ok\n");
    }
    // "" when the destination is the expected tree with no staging names
    // left, after removing what the messages say could not be removed (an
    // ERROR of the removal, a WARNING of the placeholders' deletion); then
    // the destination is made the old tree again.
    std::string CheckAndRestore(const PlanRun& run, const char* expected)
    {
        std::string script = "cd " + Quoted(folder_.Path()) + " && ";
        for (const InstallResult& m : run.messages) {
            std::smatch left;
            if (std::regex_search(m.message, left, std::regex("^DELETE\\[(.*)\\] \\(ConflictManager::(\\w+)\\)$")) &&
                (m.severity == InstallResult::ERROR) == (left[2] == "RemoveObjects"))
                script += "rm -rf " + Quoted(left[1].str()) + "; ";
        }
        script += std::string("diff -r dest ") + expected + "; find dest \\( -name '*.temp' -o -name '*.Trash' \\); "
                  "rm -rf dest && cp -a old dest";
        return RunLinux(script);
    }

    TestSupport::ScratchFolder folder_{"conflict_commit"};
    // The removal's failures name their paths.
    InstallerTest::ScopedTable texts_{InstallerLocalization,
                                      {{"ErrorDeletingFile%s", "DELETE[%s]"}, {"ErrorDeletingFolder%s", "DELETE[%s]"}}};
};

// ---- The promise: old tree or new tree ---------------------------------------------------

TEST_F(ConflictCommit, AnyOneFailingOperationLeavesTheOldTreeOrTheNewOne)
{
    MakeTrees();
    Faults none;
    PlanRun clean = RunPlan(Dest(), none);
    ASSERT_TRUE(clean.committed) << Texts(clean.messages);
    EXPECT_TRUE(clean.messages.empty()) << Texts(clean.messages);
    ASSERT_EQ(CheckAndRestore(clean, "new"), "");
    ASSERT_GT(clean.removalStart, clean.commitStart);

    for (bool forGood : {false, true}) {
        for (int n = 0; n < clean.ops; ++n) {
            SCOPED_TRACE((forGood ? "for good at " : "once at ") + std::to_string(n));
            Faults faults;
            faults.faults = {{n, forGood}};
            PlanRun run = RunPlan(Dest(), faults);
            if (!forGood && n >= clean.commitStart) {
                EXPECT_TRUE(run.committed) << "a retry carries the commit through\n" << Texts(run.messages);
            }
            if (run.committed) {
                for (const InstallResult& m : run.messages)
                    EXPECT_TRUE(m.severity < InstallResult::ERROR || m.message.rfind("DELETE[", 0) == 0) << m.message;
                if (!forGood) {
                    EXPECT_FALSE(AnyFailure(run.messages)) << Texts(run.messages);
                }
            } else {
                EXPECT_TRUE(AnyFailure(run.messages)) << Texts(run.messages);
                // The commit's error comes first, before the rollback's.
                if (run.placed) {
                    EXPECT_NE(run.messages[0].message.find("(ConflictManager::ResolveConflicts/"), std::string::npos)
                        << Texts(run.messages);
                }
            }
            // A failed removal after a commit: its item stays, named in an ERROR.
            if (forGood && n >= clean.removalStart) {
                EXPECT_TRUE(AnyFailure(run.messages)) << Texts(run.messages);
            }
            EXPECT_EQ(CheckAndRestore(run, run.committed ? "new" : "old"), "");
        }
    }
}

// Four placeholders kept open and written through, the rest by path: with
// any one operation failing for good, the run ends as it does with none
// kept, in the same messages, and leaves the old tree or the new one.
TEST_F(ConflictCommit, KeptPlaceholdersEndARunAsClosedOnesDo)
{
    MakeTrees();
    Faults none;
    PlanRun clean = RunPlan(Dest(), none, false, 4);
    ASSERT_TRUE(clean.committed) << Texts(clean.messages);
    EXPECT_TRUE(clean.messages.empty()) << Texts(clean.messages);
    ASSERT_EQ(CheckAndRestore(clean, "new"), "");
    for (int n = 0; n < clean.ops; ++n) {
        SCOPED_TRACE("for good at " + std::to_string(n));
        Faults closedFaults, keptFaults;
        closedFaults.faults = keptFaults.faults = {{n, true}};
        PlanRun closed = RunPlan(Dest(), closedFaults);
        ASSERT_EQ(CheckAndRestore(closed, closed.committed ? "new" : "old"), "");
        PlanRun kept = RunPlan(Dest(), keptFaults, false, 4);
        EXPECT_EQ(kept.committed, closed.committed);
        // Working names of a later pass are random.
        auto shown = [](const PlanRun& run) {
            return std::regex_replace(Texts(run.messages), std::regex("\\.[0-9a-f]{8}\\."), ".*.");
        };
        EXPECT_EQ(shown(kept), shown(closed));
        EXPECT_EQ(CheckAndRestore(kept, kept.committed ? "new" : "old"), "");
    }
}

TEST_F(ConflictCommit, AFailureDuringTheRollbackLosesNothing)
{
    MakeTrees();
    Faults none;
    PlanRun clean = RunPlan(Dest(), none);
    ASSERT_TRUE(clean.committed);
    ASSERT_EQ(CheckAndRestore(clean, "new"), "");
    // The last move of the commit fails for good: every move before it is
    // undone, then the placeholders go.
    int lastMove = clean.removalStart - 1;
    Faults probe;
    probe.faults = {{lastMove, true}};
    PlanRun rolledBack = RunPlan(Dest(), probe);
    ASSERT_FALSE(rolledBack.committed);
    ASSERT_EQ(CheckAndRestore(rolledBack, "old"), "");
    ASSERT_GT(rolledBack.ops, lastMove + 1);
    // A move back that fails once is retried; a placeholder that cannot be
    // deleted stays, named in a WARNING, and nothing else differs.
    for (int m = lastMove + 1; m < rolledBack.ops; ++m) {
        SCOPED_TRACE("and once at " + std::to_string(m));
        Faults faults;
        faults.faults = {{lastMove, true}, {m, false}};
        PlanRun run = RunPlan(Dest(), faults);
        EXPECT_FALSE(run.committed);
        for (const InstallResult& w : run.messages)
            if (w.severity == InstallResult::WARNING) {
                EXPECT_NE(w.message.find("(ConflictManager::UncreateObjects)"), std::string::npos) << w.message;
            }
        EXPECT_EQ(CheckAndRestore(run, "old"), "");
    }
}

// ---- The same plan in a child that stops at any operation ---------------------------------

// Plays the plan and ends the process abruptly before operation N.
class StopChild : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string stopRule = std::getenv(StopVariable) ? std::getenv(StopVariable) : "";
        size_t bar = stopRule.find('|');
        int stopAt = std::atoi(stopRule.substr(0, bar).c_str());
        std::string dest = stopRule.substr(bar + 1);
        UseFakeClock();
        ConflictManager cm;
        cm.BeginRecovery(dest);
        Plan(cm, dest);
        cm.EndRecovery();
        Faults faults;
        faults.EndAt(stopAt);
        TestSupport::FileHook hook(
            [&](FileLayer*, FileRequest* request, bool* result) { return faults.Handle(request, result); });
        MessageList messages;
        cm.CreateAllObjects(messages);
        WriteOutputs(cm, dest);
        cm.ResolveConflicts(messages);
        cm.UncreateAllObjects(messages);
        TerminateProcess(GetCurrentProcess(), 0);
    }
};
const bool g_stopChild =
    TestSupport::IsChild("conflict-stop") && (::testing::AddGlobalTestEnvironment(new StopChild), true);

// Finishes the ended run in the destination, ending the process abruptly
// (code 7) at its deletion after the Nth, or when it ran whole (code 0).
class RecoverStopChild : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string stopRule = std::getenv(StopVariable) ? std::getenv(StopVariable) : "";
        size_t bar = stopRule.find('|');
        int stopAt = std::atoi(stopRule.substr(0, bar).c_str());
        int deletions = 0;
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
            if (request->operation == FileOp::Delete && request->below && ++deletions > stopAt)
                TerminateProcess(GetCurrentProcess(), 7);
            return false;
        });
        FinishEndedCommit(stopRule.substr(bar + 1));
        TerminateProcess(GetCurrentProcess(), 0);
    }
};
const bool g_recoverStopChild = TestSupport::IsChild("conflict-recover-stop") &&
                                (::testing::AddGlobalTestEnvironment(new RecoverStopChild), true);

TEST_F(ConflictCommit, AStoppedCommitNeverLosesAFileAndTheNextRunFinishesIt)
{
    MakeTrees();
    Faults none;
    PlanRun clean = RunPlan(Dest(), none, true);
    ASSERT_TRUE(clean.committed);
    ASSERT_EQ(CheckAndRestore(clean, "new"), "");
    std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    // The bytes of every file of either tree, by their digests.
    std::string oldSums = RunLinux(root + "cd old && find . -type f -exec sha256sum {} + | cut -c1-64 | sort");
    std::string newSums = RunLinux(root + "cd new && find . -type f -exec sha256sum {} + | cut -c1-64 | sort");
    ASSERT_FALSE(oldSums.empty());
    for (int n = 0; n <= clean.ops; ++n) {
        SCOPED_TRACE("stopped at " + std::to_string(n));
        TestSupport::ChildOutcome child = EndRunAt(n);
        ASSERT_TRUE(child.started);
        EXPECT_EQ(child.exitCode, n < clean.ops ? 7u : 0u) << child.errorText;
        std::string present = RunLinux(root + "find dest -type f -exec sha256sum {} + | cut -c1-64 | sort -u");
        auto missing = [&](const std::string& sums) {
            std::string lost;
            size_t start = 0;
            for (size_t end; (end = sums.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string sum = sums.substr(start, end - start);
                if (present.find(sum) == std::string::npos)
                    lost += sum + "\n";
            }
            return lost;
        };
        // Before the removal nothing old may be gone; once outputs are
        // written nothing new; the removal deletes only what the plan removes.
        if (n < clean.removalStart) {
            EXPECT_EQ(missing(oldSums), "");
        }
        if (n >= clean.commitStart) {
            EXPECT_EQ(missing(newSums), "");
        }
        // The next run's recovery finishes the journal before it plans: a
        // run stopped before its removal (in its placeholders or its moves)
        // is rolled back whole, one stopped inside its removal is finished;
        // either way no staging name, journal or record is left.
        std::string state;
        {
            ConflictManager cm;
            InstallResult recovered = cm.BeginRecovery(Dest());
            EXPECT_FALSE(recovered.IsFailure()) << recovered.message;
            state = RunLinux(root + "if diff -r dest old >/dev/null; then echo old; elif diff -r dest new >/dev/null; "
                                    "then echo new; else diff -r dest old; fi");
            EXPECT_EQ(state, n >= clean.removalStart && clean.removalStart >= 0 ? "new\n" : "old\n")
                << g_installLog.GetEntryText();
            ExpectOnlyOwedRecords();
            Plan(cm, Dest());
            cm.EndRecovery();
        }
        // Rolled back, the same run then installs the new tree.
        if (state == "old\n") {
            Faults again;
            PlanRun rerun = RunPlan(Dest(), again, true);
            EXPECT_TRUE(rerun.committed) << Texts(rerun.messages);
            EXPECT_EQ(CheckAndRestore(rerun, "new"), "");
        }
        g_installLog.Clear();
        RunLinux(root + "rm -rf dest && cp -a old dest");
    }
    SetEnvironmentVariableA(StopVariable, nullptr);
}

// The journal is sealed before the first move: written in pieces, flushed,
// and vouched for by its record's size and digest; taken back whole, the
// run leaves neither.
TEST_F(ConflictCommit, AJournalLongerThanAPieceIsSealedBeforeTheFirstMove)
{
    ASSERT_EQ(RunLinux("mkdir -p " + Quoted(Dest()) + " && echo ok"), "ok\n");
    ConflictManager cm;
    ASSERT_FALSE(cm.BeginRecovery(Dest()).IsFailure());
    // Names long enough that the journal is written in several pieces.
    const int files = 1500;
    std::string expected;
    for (int i = files; i-- > 0;) {
        std::string name = FormatText("an item whose long name fills the journal %04d.txt", i);
        ASSERT_FALSE(cm.AddFile(1, Dest() + "\\" + name, nullptr, ReplaceConflictResolution, false).IsFailure());
        expected += "move\t" + name + ".temp\t" + name + "\t\tF\t\r\n";  // children first: the keys backwards
    }
    cm.EndRecovery();
    MessageList messages;
    cm.CreateAllObjects(messages);
    ASSERT_FALSE(AnyFailure(messages)) << Texts(messages);
    std::string moves, sum;
    std::vector<CommitRecord> records;
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
        if (request->operation != FileOp::Move)
            return false;
        // Read from Linux: the commit holds it open without sharing.
        if (moves.empty()) {
            records = ReadCommitRecords(ResolvedDest());
            moves = RunLinux("cd " + Quoted(Dest()) + " && sed -n '/^move\t/,$p' Vardmoor\\ Commit\\ *.temp");
            sum = RunLinux("cd " + Quoted(Dest()) + " && sha1sum Vardmoor\\ Commit\\ *.temp | cut -c1-40 && "
                                                     "stat -c %s Vardmoor\\ Commit\\ *.temp");
        }
        *result = false;
        return true;
    });
    EXPECT_FALSE(cm.ResolveConflicts(messages));
    // The identities aside (each new file's with what was seen of it),
    // each move as planned, then the mark.
    EXPECT_EQ(std::regex_replace(moves, std::regex("\tF[0-9a-f]{16}@[0-9a-f]{8}(\\+[0-9a-f]{16}){2}\t"), "\tF\t"),
              expected + "moves\r\n");
    EXPECT_GT(moves.size(), 0x20000u);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(sum, records[0].digest + "\n" + std::to_string(records[0].size) + "\n");
    cm.UncreateAllObjects(messages);
    EXPECT_EQ(RunLinux("ls -A " + Quoted(Dest()) + " | wc -l"), "0\n");
    EXPECT_TRUE(ReadCommitRecords(ResolvedDest()).empty());
}

// Only a journal a record of this program names, whose bytes match its
// digest, is acted on: a planted one, in the old form or the new, with the
// identities of the user's files, moves and deletes nothing; one edited
// after it was sealed, or a link at its name, is an ERROR naming it, and
// nothing is done. A record naming a journal that is gone is dropped.
TEST_F(ConflictCommit, APlantedOrEditedJournalIsNeverActedOn)
{
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    auto make = [&] {
        ASSERT_EQ(RunLinux(root + "rm -rf dest outside && mkdir -p dest/Taxes dest/Photos dest/Photos.Trash outside && "
                                  "printf t > dest/Taxes/2025.pdf && printf a > dest/Photos/a.jpg && "
                                  "printf r > dest/report.docx && printf v > outside/victim && echo ok"),
                  "ok\n");
    };
    const std::string untouched = "find dest outside -type f | sort | xargs cat; echo; ls dest | tr '\\n' ' '";
    make();
    const std::string mine = RunLinux(root + untouched);
    // The identities of the user's items as each case's own tree has them.
    auto removal = [&] {
        ItemIdentity taxes, photos;
        EXPECT_EQ(File::GetItemBelow({Dest().c_str(), nullptr, (Dest() + "\\Taxes\\2025.pdf").c_str()}, nullptr, &taxes),
                  ItemOutcome::done);
        EXPECT_EQ(File::GetItemBelow({Dest().c_str(), nullptr, (Dest() + "\\Photos").c_str()}, nullptr, &photos),
                  ItemOutcome::done);
        return std::string(CommitMark::Header) + "\r\nplaced\r\nmade all\r\nmoves\r\nremove\tTaxes\\2025.pdf\t" +
               File::FormatItemIdentity(taxes) + "\r\nremove\tPhotos\t" + File::FormatItemIdentity(photos) +
               "\r\ncommitted\r\n";
    };
    auto rollback = [&] {
        ItemIdentity photos;
        EXPECT_EQ(File::GetItemBelow({Dest().c_str(), nullptr, (Dest() + "\\Photos").c_str()}, nullptr, &photos),
                  ItemOutcome::done);
        return std::string(CommitMark::Header) + "\r\nplace\tF\treport.docx\r\nplaced\r\nmade all\r\n"
               "move\tPhotos.temp\tPhotos\tPhotos.Trash\t" + File::FormatItemIdentity(photos) + "\t\r\nmoves\r\n";
    };
    const auto oldForm = [] {
        return std::string("end\r\nremove\tTaxes\\2025.pdf\r\nPhotos.temp\tPhotos\tPhotos.Trash\r\n"
                           "report.docx.temp\treport.docx\t\r\ncommitted\r\n");
    };
    struct Case {
        const char* name;
        const char* journal;  // its name in the destination
        std::function<std::string()> text;  // made for the case's own tree
        bool record;              // a record vouches for the text as written
        std::string edit;         // then, from Linux
        const char* error;        // in the recovery's ERROR; null: none
    } cases[] = {
        {"the old form", "Vardmoor Commit.temp", oldForm, false, "", nullptr},
        {"no record", "Vardmoor Commit 0123456789abcdef.temp", removal, false, "", nullptr},
        {"no record, a rollback", "Vardmoor Commit 0123456789abcdef.temp", rollback, false, "", nullptr},
        {"edited after it was sealed", "Vardmoor Commit 0123456789abcdef.temp", removal, true,
         "sed -i 's/\\tPhotos/\\tPhotoz/' 'dest/Vardmoor Commit 0123456789abcdef.temp'",
         "is not what this installer wrote"},
        // The same file, the same size, its deletion of the user's file as
        // it was: only the digest tells.
        {"edited in place", "Vardmoor Commit 0123456789abcdef.temp", removal, true,
         "printf z | dd of='dest/Vardmoor Commit 0123456789abcdef.temp' bs=1 seek=$(($(grep -bo 'Photos' "
         "'dest/Vardmoor Commit 0123456789abcdef.temp' | cut -d: -f1) + 5)) conv=notrunc status=none",
         "is not what this installer wrote"},
        {"cut", "Vardmoor Commit 0123456789abcdef.temp", removal, true,
         "truncate -s 20 'dest/Vardmoor Commit 0123456789abcdef.temp'", "is not what this installer wrote"},
        {"a link at its name", "Vardmoor Commit 0123456789abcdef.temp", removal, true,
         "mv 'dest/Vardmoor Commit 0123456789abcdef.temp' outside/j && ln -s \"$PWD/outside/j\" "
         "'dest/Vardmoor Commit 0123456789abcdef.temp'",
         "is not what this installer wrote"},
        // Gone while its record is open: said, and the record kept.
        {"gone", "Vardmoor Commit 0123456789abcdef.temp", removal, true,
         "rm 'dest/Vardmoor Commit 0123456789abcdef.temp'", "is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        const std::string journal = Dest() + "\\" + c.journal;
        const std::string text = c.text();
        ASSERT_TRUE(WriteBytes(journal, text));
        if (c.record) {
            CommitRecord record;
            record.run = "0123456789abcdef";
            record.destination = ResolvedDest();
            record.journal = c.journal;
            ASSERT_EQ(File::GetItemBelow({Dest().c_str(), nullptr, journal.c_str()}, nullptr, &record.journalIdentity),
                      ItemOutcome::done);
            record.size = int64_t(text.size());
            SHA1State digest;
            SHA1::Init(&digest);
            SHA1::Update(&digest, text.data(), uint32_t(text.size()));
            record.digest = JournalDigest(digest);
            ASSERT_TRUE(WriteCommitRecord(record));
        }
        if (!c.edit.empty()) {
            ASSERT_EQ(RunLinux(root + c.edit + " && echo ok"), "ok\n");
        }
        InstallResult recovered = FinishEndedCommit(Dest());
        if (c.error) {
            EXPECT_EQ(recovered.severity, InstallResult::ERROR);
            EXPECT_NE(recovered.message.find(c.error), std::string::npos) << recovered.message;
            EXPECT_NE(recovered.message.find(c.journal), std::string::npos) << recovered.message;
            EXPECT_NE(g_installLog.GetEntryText().find(c.error), std::string::npos);
            EXPECT_EQ(ReadCommitRecords(ResolvedDest()).size(), 1u);
        } else {
            EXPECT_FALSE(recovered.IsFailure()) << recovered.message;
            EXPECT_TRUE(ReadCommitRecords(ResolvedDest()).empty());
        }
        // The planted or edited journal stays too, as all else.
        std::string now = RunLinux(root + "rm -f dest/Vardmoor\\ Commit* outside/j && " + untouched);
        EXPECT_EQ(now, mine);
        ForgetRecords();
    }
}

// What an ended run leaves is taken back item by item, each only as what
// the run made or moved: a user's folder made at a new item's final name
// since stays with what is in it, and so does a new folder moved in that
// the user saved a file into, and a new file the user edited in place; an
// old file with a second name goes back as it was, its other name
// untouched; where an old file's trash copy was deleted or swapped for a
// link or a second name of an outside file, the new file stays at its
// final name with a WARNING naming it, the outside file untouched; the
// placeholders past one the user removed while they were made, and a
// journal that cannot be deleted, stay with a WARNING naming them; a
// journal edited since the end is an ERROR, and nothing is done.
TEST_F(ConflictCommit, AnEndedRunIsTakenBackOnlyWhereItMadeOrMovedTheItem)
{
    MakeTrees();
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    ASSERT_EQ(RunLinux(root + "mkdir -p outside && printf old-replace > outside/victim && printf v > outside/other && "
                              "echo ok"),
              "ok\n");
    // Where each move falls: a clean run's counted requests.
    Faults recorded;
    PlanRun clean = RunPlan(Dest(), recorded, true);
    ASSERT_TRUE(clean.committed) << Texts(clean.messages);
    ASSERT_EQ(CheckAndRestore(clean, "new"), "");
    auto moveTo = [&](const std::string& to) {
        for (size_t i = 0; i < recorded.log.size(); ++i)
            if (recorded.log[i].rfind(std::to_string(FileOp::Move) + "|", 0) == 0 &&
                recorded.log[i].size() > to.size() && recorded.log[i].compare(recorded.log[i].size() - to.size(), to.size(), to) == 0)
                return int(i);
        return -1;
    };
    // The placeholders as they are made: the request that makes each.
    std::vector<int> made;
    for (size_t i = 0; i < recorded.log.size() && int(i) < clean.commitStart; ++i)
        if (recorded.log[i].find(".temp|") != std::string::npos &&
            recorded.log[i].find("Vardmoor Commit") == std::string::npos)
            made.push_back(int(i));
    ASSERT_GE(made.size(), 3u);
    // Below the destination, as the journal names it.
    auto madeRelative = [&](int request) {
        const std::string& signature = recorded.log[size_t(request)];
        size_t bar = signature.find('|');
        return signature.substr(bar + 1, signature.find('|', bar + 1) - bar - 1).substr(Dest().size() + 1);
    };
    auto madePath = [&](int request) {
        std::string path = madeRelative(request);
        std::replace(path.begin(), path.end(), '\\', '/');
        return "'dest/" + path + "'";
    };
    // A later placeholder in a folder that is there before any is made.
    size_t later = 2;
    while (later < made.size() && madePath(made[later]).find(".temp/") != std::string::npos)
        ++later;
    ASSERT_LT(later, made.size());
    const bool madeFolder =
        recorded.log[size_t(made[later])].rfind(std::to_string(FileOp::MakeDirectory) + "|", 0) == 0;
    const int newIn = moveTo("\\dest\\new");                         // the new folder into place
    const int replaceIn = moveTo("\\dest\\replace.txt");             // after the old one went aside
    const int twiceIn = moveTo("\\dest\\twice.txt");                 // a new file where nothing was
    const int filedirIn = moveTo("\\dest\\filedir");                 // a new folder after the old file went aside
    ASSERT_GE(filedirIn, 0);
    ASSERT_GE(newIn, 0);
    ASSERT_GE(replaceIn, 0);
    ASSERT_GE(twiceIn, 0);
    const std::string leftOver = "find dest -depth -name '*.temp' -exec rm -rf {} +; ";
    struct Case {
        const char* name;
        int stop;
        std::string before;  // from Linux, on the old tree
        std::string after;   // from Linux, between the end and the next run
        std::string expected;  // afterwards, from Linux
        InstallResult::Severity severity = InstallResult::MESSAGE;
        std::string named;  // what its message names
    } cases[] = {
        {"a user's folder at a new item's final name", newIn, "",
         "mkdir dest/new && printf mine > dest/new/user.dat",
         "cat dest/new/user.dat; ls dest/new; diff -r -x new dest old && echo same", InstallResult::MESSAGE, ""},
        // Ended before its second placeholder: the user makes an empty item
        // at a later one's name, which the run never made.
        {"an empty item at a placeholder's name never made", made[1], "",
         (madeFolder ? "mkdir " : "touch ") + madePath(made[later]),
         "test -e " + madePath(made[later]) + " && echo kept && rm -r " + madePath(made[later]) +
             "; diff -r dest old && echo same",
         InstallResult::WARNING, "\"" + madeRelative(made[later]) + "\""},
        // Ended while its placeholders were made, the first of them removed
        // since: those made after it stay.
        {"the first placeholder removed", made[later] + 1, "", "rm -rf " + madePath(made[0]),
         "test -e " + madePath(made[later]) + " && echo kept; " + leftOver + "diff -r dest old && echo same",
         InstallResult::WARNING, "\"" + madeRelative(made[later]) + "\""},
        // The new folder moved in, then the user saves a file into it: it
        // stays at its final name, only the run's own items in it go.
        {"a user's file in a new folder moved in", newIn + 1, "", "printf mine > dest/new/user.dat",
         "cat dest/new/user.dat; ls dest/new; diff -r -x new dest old && echo same", InstallResult::MESSAGE, ""},
        // Saved into a folder the run made below it: the folder stays too.
        {"a user's file deep in a new folder moved in", newIn + 1, "", "printf mine > dest/new/deep/user.dat",
         "cat dest/new/deep/user.dat; find dest/new | sort; diff -r -x new dest old && "
         "echo same", InstallResult::MESSAGE, ""},
        // Its old file can go back to no name of its own, and is named.
        {"a user's file in a new folder moved in for an old file", filedirIn + 1, "",
         "printf mine > dest/filedir/user.dat",
         "cat dest/filedir/user.dat dest/filedir.Trash; ls dest/filedir; rm -r dest/filedir*; diff -r -x filedir "
         "dest old && echo same", InstallResult::WARNING, "\"filedir.Trash\""},
        // Not moved in yet: it stays at its working name, and is named.
        {"a user's file in a new folder before it moved in", newIn, "", "printf mine > dest/new.temp/user.dat",
         "find dest/new.temp | sort; rm -r dest/new.temp; diff -r dest old && echo same", InstallResult::WARNING,
         "\"new.temp\""},
        {"a new file edited in place once moved in", twiceIn + 1, "", "printf ' and mine' >> dest/twice.txt",
         "cat dest/twice.txt; echo; diff -r -x twice.txt dest old && echo same", InstallResult::MESSAGE, ""},
        // The old file, set aside, has no name to go back to, and is named.
        {"a new file edited in place once moved in for an old one", replaceIn + 1, "",
         "printf ' and mine' >> dest/replace.txt",
         "cat dest/replace.txt dest/replace.txt.Trash; echo; rm dest/replace.txt.Trash; "
         "diff -r -x replace.txt dest old && echo same",
         InstallResult::WARNING, "\"replace.txt.Trash\""},
        {"a new file overwritten at its size once moved in", twiceIn + 1, "",
         "printf T2 | dd of=dest/twice.txt conv=notrunc status=none",
         "cat dest/twice.txt; echo; diff -r -x twice.txt dest old && echo same", InstallResult::MESSAGE, ""},
        {"an old file with a second name", replaceIn, "ln -f outside/victim dest/replace.txt", "",
         "stat -c %h dest/replace.txt; cat dest/replace.txt outside/victim; echo; diff -r dest old && echo same",
         InstallResult::MESSAGE, ""},
        {"a trash copy deleted before the new file moved in", replaceIn, "", "rm dest/replace.txt.Trash",
         "cat dest/replace.txt; echo; diff -r -x replace.txt dest old && echo same", InstallResult::WARNING,
         "\"replace.txt\""},
        {"a trash copy deleted once the new file moved in", replaceIn + 1, "", "rm dest/replace.txt.Trash",
         "cat dest/replace.txt; echo; diff -r -x replace.txt dest old && echo same", InstallResult::WARNING,
         "\"replace.txt\""},
        {"a trash copy swapped for a link", replaceIn, "",
         "rm dest/replace.txt.Trash && ln -s \"$PWD/outside/other\" dest/replace.txt.Trash",
         "cat outside/other dest/replace.txt; echo; diff -r -x 'replace.txt*' dest old && echo same",
         InstallResult::WARNING, "\"replace.txt\""},
        {"a trash copy swapped for a second name of an outside file", replaceIn + 1, "",
         "rm dest/replace.txt.Trash && ln outside/other dest/replace.txt.Trash",
         "stat -c %h outside/other; cat outside/other dest/replace.txt; echo; rm dest/replace.txt.Trash; "
         "diff -r -x replace.txt dest old && echo same",
         InstallResult::WARNING, "\"replace.txt\""},
        {"a journal that cannot be deleted", replaceIn, "", "chmod 444 dest/Vardmoor\\ Commit\\ *.temp",
         "ls dest | grep -c 'Vardmoor Commit'; rm -f dest/Vardmoor\\ Commit\\ *; diff -r dest old && echo same",
         InstallResult::WARNING, "Vardmoor Commit "},
        {"a journal edited since", replaceIn, "", "sed -i 's/^move/mvoe/' dest/Vardmoor\\ Commit\\ *.temp", "",
         InstallResult::ERROR, ""},
    };
    const std::string expectations[] = {"mineuser.dat\nsame\n", "kept\nsame\n", "kept\nsame\n",
                                        "mineuser.dat\nsame\n",
                                        "minedest/new\ndest/new/deep\ndest/new/deep/user.dat\nsame\n",
                                        "mineold-filediruser.dat\nsame\n",
                                        "dest/new.temp\ndest/new.temp/user.dat\nsame\n", "t2 and mine\nsame\n",
                                        "new-replace and mineold-replace\nsame\n", "T2\nsame\n",
                                        "2\nold-replaceold-replace\nsame\n", "new-replace\nsame\n",
                                        "new-replace\nsame\n", "vnew-replace\nsame\n", "2\nvnew-replace\nsame\n",
                                        "1\nsame\n", ""};
    static_assert(std::size(expectations) == std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunLinux(root + "rm -rf dest && cp -a old dest" + (c.before.empty() ? "" : " && " + c.before) +
                           " && echo ok"),
                  "ok\n");
        TestSupport::ChildOutcome child = EndRunAt(c.stop);
        ASSERT_EQ(child.exitCode, 7u) << child.errorText;
        if (!c.after.empty()) {
            ASSERT_EQ(RunLinux(root + c.after + " && echo ok"), "ok\n");
        }
        const std::string snapshot =
            "find dest | sort; find dest -type f ! -name 'Vardmoor Commit *' -print0 | sort -z | xargs -0 sha256sum";
        const std::string left = RunLinux(root + snapshot);
        InstallResult recovered = FinishEndedCommit(Dest());
        EXPECT_EQ(recovered.severity, c.severity) << recovered.message;
        EXPECT_NE(recovered.message.find(c.named), std::string::npos) << recovered.message;
        if (c.severity == InstallResult::ERROR) {
            EXPECT_EQ(RunLinux(root + snapshot), left);
        } else {
            EXPECT_EQ(RunLinux(root + c.expected), expectations[i]) << g_installLog.GetEntryText();
            EXPECT_EQ(RunLinux(root + "find dest -name '*.temp' -o -name 'Vardmoor*'"), "");
        }
        g_installLog.Clear();
        ForgetRecords();
    }
}

// ReplaceWithWholeFile's steps, journaled on this manager (the engine's
// writers tell the global one).
InstallResult ReplaceWithWholeFileOf(ConflictManager& cm, const std::string& base, const std::string& working,
                                     const std::string& final, const std::string& bytes)
{
    InstallResult result = cm.NoteWrittenAfterCommit(working, nullptr);
    InstallerFile file;
    if (!result.IsFailure())
        result = file.Create(working, 0, base);
    if (result.IsFailure())
        return result;
    result = cm.NoteWrittenAfterCommit(working, file.GetIOUnit()->GetFile());
    result.Merge(file.Overwrite(0, uint32_t(bytes.size()), bytes.data()));
    result.Merge(file.Close());
    if (!result.IsFailure() && !File::ReplaceWithoutLinks(base.c_str(), working.c_str(), final.c_str()))
        result = InstallResult::MakeError("not replaced");
    return result;
}

// A run with items in two location folders outside its destination (a
// shortcut and a file written after the commit on the desktop, a record in
// an uninstall folder) into a destination that is there, or not made yet:
// it writes what the engine's outputs would, commits, then writes the file
// after the commit. With stop, the process ends abruptly before that
// counted request.
const char* const OutsideStopVariable = "VARDMOOR_CONFLICT_OUTSIDE_STOP";

const wchar_t* const OutsideHeldEvent = L"Local\\Vardmoor conflict outside held";

// With hold, the process stays at that request instead, once it has set
// OutsideHeldEvent: a run still going on.
int PlayOutsideRun(const std::string& folder, int stop, Faults* counted = nullptr, bool hold = false)
{
    Faults own;
    Faults& faults = counted ? *counted : own;
    const std::string top = StripTrailingSeparators(folder);
    const std::string dest = top + "\\dest", desk = top + "\\desk", root = top + "\\root";
    g_installerState.destination = dest;
    g_installerState.targetPath = desk;
    g_installerState.uninstallFolder = root;
    ConflictManager cm;
    EXPECT_FALSE(cm.BeginRecovery(dest).IsFailure());
    const ConflictResolution& replace = ReplaceConflictResolution;
    EXPECT_FALSE(cm.AddFile(1, dest + "\\a.txt", nullptr, replace, false).IsFailure());
    EXPECT_FALSE(cm.AddFile(1, desk + "\\shortcut.lnk", nullptr, replace, false).IsFailure());
    EXPECT_FALSE(cm.AddFile(1, desk + "\\saves.lnk", nullptr, replace, false).IsFailure());
    EXPECT_FALSE(cm.AddFile(1, root + "\\Uninstall.xml", nullptr, replace, false).IsFailure());
    cm.WriteAfterCommit(1, desk + "\\saves.lnk");
    cm.EndRecovery();
    faults.EndAt(stop);
    if (hold)
        faults.onCount = [stop](int index) {
            if (index != stop)
                return;
            HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, OutsideHeldEvent);
            SetEvent(held);
            Sleep(INFINITE);
        };
    TestSupport::FileHook hook(
        [&](FileLayer*, FileRequest* request, bool* result) { return faults.Handle(request, result); });
    MessageList messages;
    cm.CreateAllObjects(messages);
    EXPECT_FALSE(AnyFailure(messages)) << Texts(messages);
    for (const char* path : {"dest\\a.txt", "desk\\shortcut.lnk", "root\\Uninstall.xml"})
        EXPECT_TRUE(WriteBytes(cm.GetWorkingPath(1, top + "\\" + path), "new")) << path;
    faults.commitStart = faults.count;
    EXPECT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
    // The file written after the commit, as the engine's writers write it.
    const std::string working = cm.GetWorkingPath(1, desk + "\\saves.lnk");
    InstallResult replaced = ReplaceWithWholeFileOf(cm, desk, working, desk + "\\saves.lnk", "new");
    EXPECT_FALSE(replaced.IsFailure()) << replaced.message;
    cm.EndRun();
    cm.UncreateAllObjects(messages);
    g_installerState.destination.clear();
    g_installerState.targetPath.clear();
    g_installerState.uninstallFolder.clear();
    return faults.count;
}

class OutsideStopChild : public ::testing::Environment {
public:
    void SetUp() override
    {
        // "n|folder", or "n|folder|hold".
        std::string rule = std::getenv(OutsideStopVariable) ? std::getenv(OutsideStopVariable) : "";
        size_t bar = rule.find('|'), hold = rule.find("|hold");
        UseFakeClock();
        PlayOutsideRun(rule.substr(bar + 1, hold == std::string::npos ? std::string::npos : hold - bar - 1),
                       std::atoi(rule.substr(0, bar).c_str()), nullptr, hold != std::string::npos);
        TerminateProcess(GetCurrentProcess(), 0);
    }
};
const bool g_outsideStopChild = TestSupport::IsChild("conflict-outside-stop") &&
                                (::testing::AddGlobalTestEnvironment(new OutsideStopChild), true);

// Every item a run makes or moves is journaled wherever it lies, anchored to
// its own location folder, and so is a run into a destination not made yet
// (in the nearest folder above it): ended at any request, the next run into
// that destination leaves every location wholly old or wholly new, with no
// working name, trash name or journal anywhere.
TEST_F(ConflictCommit, ItemsOutsideTheDestinationAndADestinationNotMadeYetAreJournaled)
{
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    struct Case {
        const char* name;
        const char* old;  // the tree before, from Linux
    } cases[] = {
        {"a destination that is there", "mkdir dest && printf old > dest/a.txt"},
        {"a destination not made yet", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string make = root + "rm -rf dest desk root Vardmoor* && mkdir desk root && printf old > "
                                        "desk/shortcut.lnk && printf old > desk/saves.lnk && printf old > "
                                        "root/Uninstall.xml && " + c.old + " && echo ok";
        ASSERT_EQ(RunLinux(make), "ok\n");
        Faults counted;
        const int ops = PlayOutsideRun(folder_.Path(), -1, &counted);
        const std::string state = "cat dest/a.txt desk/shortcut.lnk root/Uninstall.xml 2>/dev/null; echo; "
                                  "find . \\( -name '*.temp' -o -name '*.Trash' -o -name 'Vardmoor*' \\) -print";
        const std::string oldState = std::string(c.old) == "true" ? "oldold\n" : "oldoldold\n";
        ASSERT_EQ(RunLinux(root + state), "newnewnew\n");
        ExpectOnlyOwedRecords();
        for (int n = 0; n < ops; ++n) {
            SCOPED_TRACE("stopped at " + std::to_string(n));
            ASSERT_EQ(RunLinux(make), "ok\n");
            ReleaseDestinationLocks();
            SetEnvironmentVariableA(OutsideStopVariable, (std::to_string(n) + "|" + folder_.Path()).c_str());
            TestSupport::ChildOutcome child = TestSupport::RunChild("conflict-outside-stop");
            SetEnvironmentVariableA(OutsideStopVariable, nullptr);
            ASSERT_EQ(child.exitCode, 7u) << child.errorText;
            {
                ConflictManager cm;
                InstallResult recovered = cm.BeginRecovery(Dest());
                EXPECT_FALSE(recovered.IsFailure()) << recovered.message;
                cm.EndRecovery();
            }
            const std::string now = RunLinux(root + state);
            EXPECT_TRUE(now == oldState || now == "newnewnew\n") << now << g_installLog.GetEntryText();
            ForgetRecords();
            g_installLog.Clear();
        }
    }
}

// A run into a folder not made yet holds the lock of that folder below the
// nearest one above it, where it journals: while it goes on in another
// process, a run into a sibling folder and one into that folder above go
// on at once and leave it be, and a second run into its own folder meets it
// at its lock; once it has ended, the next run into its folder finishes it.
TEST_F(ConflictCommit, RunsIntoSiblingFoldersNotMadeYetGoOnTogetherAndTwoIntoOneMeet)
{
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    const std::string make = root + "rm -rf dest desk root Vardmoor* && mkdir desk root && printf old > "
                                    "desk/shortcut.lnk && printf old > desk/saves.lnk && printf old > "
                                    "root/Uninstall.xml && echo ok";
    ASSERT_EQ(RunLinux(make), "ok\n");
    Faults counted;
    PlayOutsideRun(folder_.Path(), -1, &counted);
    ASSERT_EQ(RunLinux(make), "ok\n");
    ForgetRecords();
    ReleaseDestinationLocks();
    const std::string top = StripTrailingSeparators(folder_.Path());
    std::string resolved;
    ItemIdentity identity;
    ASSERT_TRUE(ResolveFolder(top, &resolved));
    ASSERT_TRUE(GetFolderIdentity(resolved, &identity));

    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, OutsideHeldEvent);
    SetEnvironmentVariableA(OutsideStopVariable,
                            (std::to_string(counted.commitStart + 1) + "|" + folder_.Path() + "|hold").c_str());
    HANDLE child = TestSupport::StartChild("conflict-outside-stop");
    SetEnvironmentVariableA(OutsideStopVariable, nullptr);
    ASSERT_TRUE(child);
    const bool holding = WaitForSingleObject(held, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(holding) << "the run in the child never got to its commit";
    const std::string state = "find . | sort; cat desk/shortcut.lnk root/Uninstall.xml";
    const std::string going = RunLinux(root + state);
    ASSERT_EQ(ReadCommitRecords(StripTrailingSeparators(resolved), identity).size(), 1u);
    SetDestinationLockWait(300);
    {
        ConflictManager sibling;
        InstallResult recovered = sibling.BeginRecovery(top + "\\sibling\\");
        EXPECT_EQ(recovered.severity, InstallResult::SUCCESS) << recovered.message;
        sibling.EndRecovery();
    }
    InstallResult above = FinishEndedCommit(top);
    EXPECT_EQ(above.severity, InstallResult::SUCCESS) << above.message;
    EXPECT_EQ(RunLinux(root + state), going) << g_installLog.GetEntryText();
    std::vector<CommitRecord> records = ReadCommitRecords(StripTrailingSeparators(resolved), identity);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].finished);
    {
        ConflictManager second;
        InstallResult met = second.BeginRecovery(top + "\\dest\\");
        EXPECT_EQ(met.severity, InstallResult::ERROR) << met.message;
        EXPECT_NE(met.message.find("has held the lock \"" + DestinationLockName(resolved, identity, "dest") + "\""),
                  std::string::npos)
            << met.message;
        second.EndRecovery();
    }
    SetDestinationLockWait(0);
    TerminateProcess(child, 7);
    WaitForSingleObject(child, INFINITE);
    CloseHandle(child);
    CloseHandle(held);

    ReleaseDestinationLocks();
    g_installLog.Clear();
    {
        ConflictManager next;
        InstallResult recovered = next.BeginRecovery(top + "\\dest\\");
        EXPECT_EQ(recovered.severity, InstallResult::MESSAGE) << recovered.message;
        next.EndRecovery();
    }
    EXPECT_EQ(RunLinux(root + "cat desk/shortcut.lnk root/Uninstall.xml; echo; find . \\( -name '*.temp' -o -name "
                              "'*.Trash' -o -name 'Vardmoor*' \\) -print"),
              "oldold\n");
    ExpectOnlyOwedRecords();
}

// A record belongs to the folder it was written for, found by its identity:
// a folder whose name differs only in case is another folder and takes
// nothing of it; a folder moved since is finished where it lies; one at its
// path restored from a copy, or whose journal is gone (or held open by
// another program), is an ERROR that says what is left and what to do (in
// the install log too), nothing is done, and the record stays for the run
// that can finish it.
TEST_F(ConflictCommit, AnEndedRunIsFinishedInItsOwnFolderWhereverItLies)
{
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    Faults recorded;
    PlanRun clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(recorded, &clean));
    // Inside the moves: the last move of the commit.
    const int stop = clean.removalStart > 0 ? clean.removalStart - 1 : -1;
    ASSERT_GT(stop, clean.commitStart);
    struct Case {
        const char* name;
        std::string after;  // from Linux, between the end and the next run
        const char* at;     // where the next run goes
        InstallResult::Severity severity;
        const char* said;       // in its message (and the log, for an ERROR)
        const char* expected;   // afterwards, from Linux
        size_t records;         // of the ended run's, left afterwards
        bool held = false;      // the journal open, unshared, while the next run goes
        const char* logged = "";  // in the install log once, however often the folder is looked at
    } cases[] = {
        {"a folder named like it but for case", "mkdir DEST && printf mine > DEST/user.dat", "DEST",
         InstallResult::SUCCESS, "", "ls DEST; cat DEST/user.dat; diff -r dest old >/dev/null || echo half", 1},
        {"moved", "mv dest moved", "moved", InstallResult::MESSAGE, "was rolled back",
         "diff -r moved old && echo old; ls moved | grep -c Vardmoor", 0},
        {"restored from a copy", "cp -a dest copy && rm -rf dest && mv copy dest", "dest", InstallResult::ERROR,
         "is a copy of the one", "diff -r dest old >/dev/null || echo half; ls dest | grep -c Vardmoor", 1},
        // Its record stays for the folder it was made in, which may lie
        // elsewhere now: what to do is told once a run.
        {"restored from a copy made before it", "cp -a old copy && rm -rf dest && mv copy dest", "dest",
         InstallResult::SUCCESS, "", "diff -r dest old && echo old", 1, false,
         "was made in another folder than the one there now: nothing of it is finished here. Its record is kept"},
        {"its journal gone", "rm dest/Vardmoor\\ Commit\\ *", "dest", InstallResult::ERROR,
         "is gone: what it left cannot be told from what is yours, so nothing of it was finished. Left at names",
         "diff -r dest old >/dev/null || echo half", 1},
        // The user put the files back from a copy, in the same folder: no
        // item has a working name, and the folder is free for the next run.
        {"its journal gone and the folder's files put back",
         "rm -rf dest/* && cp -a old/. dest/", "dest", InstallResult::SUCCESS, "",
         "diff -r dest old && echo old", 0},
        {"its journal held open by another program", "true", "dest", InstallResult::ERROR,
         "could not be read whole", "diff -r dest old >/dev/null || echo half", 1, true},
    };
    const std::string expectations[] = {"user.dat\nminehalf\n", "old\n0\n", "half\n1\n", "old\n", "half\n",
                                        "old\n", "half\n"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunLinux(root + "rm -rf dest DEST moved && cp -a old dest && echo ok"), "ok\n");
        TestSupport::ChildOutcome child = EndRunAt(stop);
        ASSERT_EQ(child.exitCode, 7u) << child.errorText;
        std::vector<CommitRecord> ended = ReadCommitRecords(ResolvedDest());
        ASSERT_EQ(ended.size(), 1u);
        const std::string record = ended[0].run;
        ASSERT_EQ(RunLinux(root + c.after + " && echo ok"), "ok\n");
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.held) {
            held = CreateFileW(UTF8StringToWide(Dest() + "\\" + ended[0].journal).c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        InstallResult recovered = FinishEndedCommit(P(c.at));
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        EXPECT_EQ(recovered.severity, c.severity) << recovered.message << g_installLog.GetEntryText();
        EXPECT_NE(recovered.message.find(c.said), std::string::npos) << recovered.message;
        if (c.severity == InstallResult::ERROR) {
            EXPECT_NE(g_installLog.GetEntryText().find(c.said), std::string::npos);
        }
        EXPECT_EQ(RunLinux(root + c.expected), expectations[i]) << g_installLog.GetEntryText();
        if (*c.logged) {
            EXPECT_EQ(FinishEndedCommit(P(c.at)).severity, c.severity);
            const std::string entry = g_installLog.GetEntryText();
            const size_t told = entry.find(c.logged);
            EXPECT_NE(told, std::string::npos) << entry;
            EXPECT_EQ(entry.find(c.logged, told + 1), std::string::npos) << entry;
        }
        DropLoggedCommitRecords();
        size_t left = 0;
        for (const CommitRecord& found : ReadCommitRecords(""))
            left += found.run == record;
        EXPECT_EQ(left, c.records);
        g_installLog.Clear();
        ForgetRecords();
        RunLinux(root + "rm -rf DEST moved");
    }
}

// Each deletion of a removal is journaled as done: killed inside it, the
// run's next one, killed again inside its own deletions, and the one after
// never delete what the user put at a name already deleted since, even a
// copy of the same bytes and time that got the deleted file's id; the
// third finishes, and the record stays until the install log holds it.
TEST_F(ConflictCommit, ADeletionDoneIsNeverDoneAgainAfterASecondKill)
{
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    Faults recorded;
    PlanRun clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(recorded, &clean));
    // The old files the removal deletes from their trash names, in its
    // order, as names below the destination without ".Trash".
    std::vector<std::string> trash;
    for (size_t i = size_t(clean.removalStart); i < recorded.log.size(); ++i) {
        const std::string& signature = recorded.log[i];
        size_t bar = signature.find('|'), end = signature.find('|', bar + 1);
        std::string path = signature.substr(bar + 1, end - bar - 1);
        if (signature.rfind(std::to_string(FileOp::Delete) + "|", 0) == 0 && path.size() > Dest().size() + 7 &&
            path.compare(path.size() - 6, 6, ".Trash") == 0)
            trash.push_back(path.substr(Dest().size() + 1, path.size() - Dest().size() - 7));
    }
    ASSERT_GE(trash.size(), 2u);
    struct Case {
        const char* name;
        int secondStop;  // the second run ends at its Nth deletion; -1: it is not run
    } cases[] = {{"one kill", -1}, {"a kill in the next run too", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunLinux(root + "rm -rf dest && cp -a old dest && echo ok"), "ok\n");
        // Ended after its first deletion.
        TestSupport::ChildOutcome child = EndRunAt(clean.removalStart + 1);
        ASSERT_EQ(child.exitCode, 7u) << child.errorText;
        if (c.secondStop >= 0) {
            SetEnvironmentVariableA(StopVariable, (std::to_string(c.secondStop) + "|" + Dest()).c_str());
            child = TestSupport::RunChild("conflict-recover-stop");
            ASSERT_EQ(child.exitCode, 7u) << child.errorText;
        }
        SetEnvironmentVariableA(StopVariable, nullptr);
        // The user puts a copy of the old file, bytes and time, at each name
        // deleted so far: the file system may give it the deleted one's id.
        std::string copies;
        for (std::string name : trash) {
            std::replace(name.begin(), name.end(), '\\', '/');
            copies += RunLinux(root + "test -e " + "'dest/" + name +
                               ".Trash' || (cp -a 'old/" + name + "' 'dest/" + name + ".Trash' && echo '" + name + "')");
        }
        ASSERT_FALSE(copies.empty());
        InstallResult recovered = FinishEndedCommit(Dest());
        EXPECT_EQ(recovered.severity, InstallResult::MESSAGE) << recovered.message;
        // Every copy the user made stays; the rest is the new tree.
        for (size_t start = 0, end; (end = copies.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string name = copies.substr(start, end - start);
            EXPECT_EQ(RunLinux(root + "cmp 'old/" + name + "' 'dest/" + name + ".Trash' && echo kept"), "kept\n")
                << name << "\n" << g_installLog.GetEntryText();
            RunLinux(root + "rm -f 'dest/" + name + ".Trash'");
        }
        EXPECT_EQ(RunLinux(root + "diff -r dest new && echo new"), "new\n");
        // Owed to the log until its entry is written.
        std::vector<CommitRecord> records = ReadCommitRecords(ResolvedDest());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].owed);
        g_installLog.Clear();
        ReleaseDestinationLocks();
        // A run ended before the entry was written: the next says it again.
        DropLoggedCommitRecords();
        ForgetRecords();
    }
}

// A run ended after it finished an ended one, before its install log entry
// was written, leaves the entry to the next run: the record stays owed, and
// the run that writes it tells of it once.
TEST_F(ConflictCommit, AFinishedRecoveryStillOwesItsLogEntry)
{
    Faults recorded;
    PlanRun clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(recorded, &clean));
    TestSupport::ChildOutcome child = EndRunAt(clean.removalStart + 1);
    ASSERT_EQ(child.exitCode, 7u) << child.errorText;
    // Finishes it whole, then ends before any log is written.
    SetEnvironmentVariableA(StopVariable, ("1000000|" + Dest()).c_str());
    child = TestSupport::RunChild("conflict-recover-stop");
    SetEnvironmentVariableA(StopVariable, nullptr);
    ASSERT_EQ(child.exitCode, 0u) << child.errorText;
    std::vector<CommitRecord> records = ReadCommitRecords(ResolvedDest());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].owed);
    InstallResult recovered = FinishEndedCommit(Dest());
    EXPECT_EQ(recovered.severity, InstallResult::MESSAGE) << recovered.message;
    // Looked at again by the same run (a game patch reads the game twice
    // when its command file fails the first time): told once.
    EXPECT_EQ(FinishEndedCommit(Dest()).severity, InstallResult::SUCCESS);
    const std::string entry = g_installLog.GetEntryText();
    const size_t told = entry.find("was finished");
    ASSERT_NE(told, std::string::npos);
    EXPECT_EQ(entry.find("was finished", told + 1), std::string::npos) << entry;
    ExpectOnlyOwedRecords();
}

// A lock that cannot be had is an ERROR naming it: an object of its name
// that is no lock (another program's event), and one held past the wait's
// bound by another that no installer window takes over from.
TEST_F(ConflictCommit, ALockThatCannotBeHadIsAnErrorNamingIt)
{
    ASSERT_EQ(RunLinux("mkdir -p " + Quoted(Dest()) + " && echo ok"), "ok\n");
    ItemIdentity identity;
    ASSERT_TRUE(GetFolderIdentity(ResolvedDest(), &identity));
    const std::string name = DestinationLockName(ResolvedDest(), identity);
    SetDestinationLockWait(300);
    struct Case {
        const char* name;
        bool event;  // else a lock held by another thread
        const char* said;
    } cases[] = {{"an event of its name", true, "could not make its lock"},
                 {"held by another", false, "has held the lock"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseDestinationLocks();
        HANDLE squatter = nullptr, held = CreateEventW(nullptr, TRUE, FALSE, nullptr), done = nullptr;
        std::thread holder;
        if (c.event) {
            squatter = CreateEventW(nullptr, TRUE, FALSE, UTF8StringToWide(name).c_str());
            ASSERT_TRUE(squatter);
        } else {
            done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            holder = std::thread([&] {
                HANDLE mutex = CreateMutexW(nullptr, TRUE, UTF8StringToWide(name).c_str());
                SetEvent(held);
                WaitForSingleObject(done, INFINITE);
                ReleaseMutex(mutex);
                CloseHandle(mutex);
            });
            WaitForSingleObject(held, INFINITE);
        }
        InstallResult recovered = FinishEndedCommit(Dest());
        EXPECT_EQ(recovered.severity, InstallResult::ERROR) << recovered.message;
        EXPECT_NE(recovered.message.find(c.said), std::string::npos) << recovered.message;
        EXPECT_NE(recovered.message.find(name), std::string::npos) << recovered.message;
        if (squatter)
            CloseHandle(squatter);
        if (done) {
            SetEvent(done);
            holder.join();
            CloseHandle(done);
        }
        CloseHandle(held);
    }
    SetDestinationLockWait(0);
}

// A folder on the way becomes a link to an outside folder as the next
// run's recovery acts in it: ended in its removal, at the recovery's first
// deletion in "gone"; ended in its moves, as the rollback first looks below
// "Data", or as it moves an item there back. Nothing outside is touched, no
// step it could not take is journaled as done, and once the folder is
// itself again the run after finishes what was ended.
TEST_F(ConflictCommit, AFolderSwappedForALinkStopsTheRecoveryAndTheNextRunFinishesIt)
{
    MakeTrees();
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    Faults none;
    PlanRun clean = RunPlan(Dest(), none, true);
    ASSERT_TRUE(clean.committed);
    ASSERT_EQ(CheckAndRestore(clean, "new"), "");
    ASSERT_GT(clean.removalStart, clean.commitStart + 1);
    struct Case {
        const char* name;
        int stop;
        const char* folder;
        uint32_t operation;  // 0: any
        const char* finished;
    };
    const Case cases[] = {
        {"in the removal", clean.removalStart, "gone", FileOp::Delete, "new"},
        {"in the moves, at the first look", clean.removalStart - 1, "Data", 0, "old"},
        {"in the moves, at the move back", clean.removalStart - 1, "Data", FileOp::Move, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.folder;
        ASSERT_EQ(RunLinux(root + "rm -rf outside && mkdir -p outside/sub && printf v > outside/a.txt && "
                                  "printf v > outside/sub/b.txt && printf v > outside/x.txt && echo ok"),
                  "ok\n");
        TestSupport::ChildOutcome child = EndRunAt(c.stop);
        ASSERT_EQ(child.exitCode, 7u) << child.errorText;
        bool swapped = false;
        TestSupport::FileHook swap([&](FileLayer*, FileRequest* request, bool*) {
            if ((!c.operation || request->operation == c.operation) && request->path && !swapped &&
                std::string(request->path).find("\\" + folder + "\\") != std::string::npos)
                swapped = RunLinux(root + "mv dest/" + folder + " real && ln -s \"$PWD/outside\" dest/" + folder +
                                   " && echo ok") == "ok\n";
            return false;
        });
        InstallResult recovered = FinishEndedCommit(Dest());
        swap.handler = nullptr;
        ASSERT_TRUE(swapped);
        EXPECT_EQ(recovered.severity, InstallResult::ERROR) << recovered.message;
        EXPECT_NE(recovered.message.find("link"), std::string::npos) << recovered.message;
        EXPECT_EQ(RunLinux(root + "find outside -type f | sort | xargs cat"), "vvv");
        ASSERT_EQ(ReadCommitRecords(ResolvedDest()).size(), 1u);
        ASSERT_EQ(RunLinux(root + "rm dest/" + folder + " && mv real dest/" + folder + " && echo ok"), "ok\n");
        g_installLog.Clear();
        ReleaseDestinationLocks();
        recovered = FinishEndedCommit(Dest());
        EXPECT_EQ(recovered.severity, InstallResult::MESSAGE) << recovered.message;
        EXPECT_EQ(RunLinux(root + "diff -r dest " + c.finished +
                           " && find dest -name '*.temp' -o -name '*.Trash' -o -name 'Vardmoor*'"),
                  "")
            << g_installLog.GetEntryText();
        ExpectOnlyOwedRecords();
        g_installLog.Clear();
        RunLinux(root + "rm -rf dest && cp -a old dest");
    }
}

// A folder on the way traded with a link to an outside folder over and over
// (an atomic exchange from Linux, every 100 us) while the next run rolls
// back a run ended in its moves: whatever that run does or says, nothing
// outside changes, and no step it did not take is journaled as done: once
// the folder is itself again, the run after leaves exactly the old tree,
// with no working name, journal or record.
TEST_F(ConflictCommit, AFolderTradedForALinkAsTheRollbackRunsLeavesTheRestToTheNextRun)
{
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    Faults none;
    PlanRun clean;
    RunClean(none, &clean);
    ForgetRecords();
    // Each item outside as itself: its name, index, size, time and bytes.
    const std::string outside =
        "find outside -mindepth 1 -printf '%P %i %s %T@\\n' | sort; find outside -type f | sort | xargs sha256sum";
    int rounds = 0, refused = 0;
    for (int stop = clean.commitStart + 1; stop < clean.removalStart; stop += 2)
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("ended at " + std::to_string(stop) + ", round " + std::to_string(round));
            ASSERT_EQ(RunLinux(root + "rm -rf outside alt && mkdir -p outside alt && "
                                      "ln -s \"$PWD/outside\" alt/Data && for n in x.txt x.txt.temp x.txt.Trash; "
                                      "do echo theirs >outside/$n; done && echo ok"),
                      "ok\n");
            const std::string before = RunLinux(root + outside);
            TestSupport::ChildOutcome child = EndRunAt(stop);
            ASSERT_EQ(child.exitCode, 7u) << child.errorText;
            ASSERT_TRUE(TestSupport::StartTrading(folder_.Path(), "dest/Data", "alt/Data"));
            g_installLog.Clear();
            InstallResult recovered = FinishEndedCommit(Dest());
            ASSERT_TRUE(TestSupport::StopTrading(folder_.Path()));
            refused += recovered.IsFailure();
            const std::string traded = g_installLog.GetEntryText();
            EXPECT_EQ(RunLinux(root + outside), before) << recovered.message;
            g_installLog.Clear();
            ReleaseDestinationLocks();
            InstallResult again = FinishEndedCommit(Dest());
            EXPECT_FALSE(again.IsFailure()) << again.message;
            EXPECT_EQ(RunLinux(root + "diff -r dest old && "
                                      "find dest -name '*.temp' -o -name '*.Trash' -o -name 'Vardmoor*'"),
                      "")
                << recovered.message << "\n" << traded << "\n" << again.message << "\n" << g_installLog.GetEntryText();
            ExpectOnlyOwedRecords();
            ForgetRecords();
            g_installLog.Clear();
            ReleaseDestinationLocks();
            RunLinux(root + "rm -rf dest && cp -a old dest");
            ++rounds;
        }
    std::cout << rounds << " rounds, " << refused << " refused as the folder was traded\n";
}

// A folder on the way swapped for a link as the commit moves an item in it:
// the commit fails, and its rollback cannot reach the placeholders there.
// They stay, each named in a WARNING, in the messages and the install log
// with the commit's ERROR; the journal and its record stay, and the next
// run, the folder itself again, takes back what is left. Also where an
// output before them in the journal's list was withdrawn: the placeholders
// deleted are journaled by their own places in the list, not the next
// ones', so the next run still takes back those that stay.
TEST_F(ConflictCommit, AFolderSwappedForALinkDuringTheCommitLeavesTheRestOfItsRollbackToTheNextRun)
{
    MakeTrees();
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    ASSERT_EQ(RunLinux(root + "mkdir -p outside && echo ok"), "ok\n");
    for (const bool withdraw : {false, true}) {
        SCOPED_TRACE(withdraw ? "an output withdrawn" : "every output written");
        bool swapped = false;
        Faults faults;
        faults.onRequest = [&](const FileRequest* request) {
            if (request->operation == FileOp::Move && request->path && !swapped &&
                std::string(request->path).find("\\Data\\") != std::string::npos)
                swapped = RunLinux(root + "mv dest/Data Data-real && ln -s \"$PWD/outside\" dest/Data && echo ok") ==
                          "ok\n";
            return false;
        };
        std::vector<Output> withdrawn;
        if (withdraw)
            withdrawn.push_back(Outputs[1]);  // "becomes", the first in the list
        PlanRun run = RunPlan(Dest(), faults, true, 0, withdrawn);
        ASSERT_TRUE(swapped);
        EXPECT_FALSE(run.committed);
        ASSERT_GE(run.messages.size(), 2u) << Texts(run.messages);
        EXPECT_EQ(run.messages[0].severity, InstallResult::ERROR) << Texts(run.messages);
        // The log holds each message as text of its own (quotes escaped).
        auto logged = [](const InstallResult& m) {
            const size_t quote = m.message.rfind('"');
            const std::string tail = m.message.substr(quote == std::string::npos ? 0 : quote + 1);
            return g_installLog.GetEntryText().find(tail) != std::string::npos;
        };
        size_t stays = 0;
        for (const InstallResult& m : run.messages)
            if (m.severity == InstallResult::WARNING) {
                EXPECT_NE(m.message.find("\\Data\\x.txt"), std::string::npos) << m.message;
                EXPECT_NE(m.message.find("stays"), std::string::npos) << m.message;
                EXPECT_TRUE(logged(m)) << m.message;
                ++stays;
            }
        EXPECT_GE(stays, 1u) << Texts(run.messages);
        EXPECT_TRUE(logged(run.messages[0])) << g_installLog.GetEntryText();
        EXPECT_EQ(RunLinux(root + "ls outside | wc -l"), "0\n");
        ASSERT_EQ(ReadCommitRecords(ResolvedDest()).size(), 1u);
        ASSERT_EQ(RunLinux(root + "rm dest/Data && mv Data-real dest/Data && echo ok"), "ok\n");
        g_installLog.Clear();
        ReleaseDestinationLocks();
        InstallResult recovered = FinishEndedCommit(Dest());
        EXPECT_EQ(recovered.severity, InstallResult::MESSAGE) << recovered.message;
        // Only what the rollback left is taken back: no move it undid is
        // asked for again (only the one that failed, which it cannot know).
        const std::string log = g_installLog.GetEntryText();
        EXPECT_EQ(log.find("Moved "), std::string::npos) << log;
        for (size_t at = log.find("Kept "); at != std::string::npos; at = log.find("Kept ", at + 1))
            EXPECT_EQ(log.compare(at, 5 + Dest().size() + 11, "Kept " + Dest() + "\\Data\\x.txt"), 0) << log;
        EXPECT_EQ(RunLinux(root + "diff -r dest old && "
                                  "find dest -name '*.temp' -o -name '*.Trash' -o -name 'Vardmoor*'"),
                  "");
        ExpectOnlyOwedRecords();
        g_installLog.Clear();
        RunLinux(root + "rm -rf dest && cp -a old dest");
    }
}

// A finished commit whose journal cannot go leaves its record finished:
// the next run only takes the journal away, and acts on nothing it names;
// a file put at the journal's name once it went stays, and the record goes.
TEST_F(ConflictCommit, AFinishedJournalThatCouldNotGoIsNeverReplayed)
{
    MakeTrees();
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    Faults keepJournal;
    keepJournal.onRequest = [](const FileRequest* request) {
        return request->operation == FileOp::Delete && request->path &&
               std::string(request->path).find("Vardmoor Commit ") != std::string::npos;
    };
    struct Case {
        const char* name;
        const char* after;     // from Linux; the journal's path for each "J"
        const char* expected;  // afterwards, from Linux
    } cases[] = {
        {"its journal still there", "true", "ls dest | grep -c Vardmoor"},
        // The journal gone by its identity: the record goes, the file stays.
        {"a user's file at its journal's name", "rm J && printf mine > J",
         "cat dest/Vardmoor*"},
    };
    const std::string expectations[] = {"0\n", "mine"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunLinux(root + "rm -rf dest && cp -a old dest && echo ok"), "ok\n");
        PlanRun run = RunPlan(Dest(), keepJournal, true);
        ASSERT_TRUE(run.committed) << Texts(run.messages);
        std::vector<CommitRecord> records = ReadCommitRecords(ResolvedDest());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].finished);
        // The user makes items again at names the removal deleted.
        const std::string after =
            std::regex_replace(c.after, std::regex("\\bJ\\b"), Quoted(Dest() + "\\" + records[0].journal));
        ASSERT_EQ(RunLinux(root + after + " && printf mine > dest/remove.txt && mkdir dest/gone && echo ok"), "ok\n");
        ReleaseDestinationLocks();
        InstallResult recovered = FinishEndedCommit(Dest());
        EXPECT_LT(recovered.severity, InstallResult::WARNING) << recovered.message;
        EXPECT_EQ(RunLinux(root + "cat dest/remove.txt; ls -d dest/gone"), "minedest/gone\n");
        EXPECT_EQ(RunLinux(root + c.expected), expectations[i]);
        EXPECT_TRUE(ReadCommitRecords(ResolvedDest()).empty());
        g_installLog.Clear();
        ForgetRecords();
    }
}

// The writer and the reader agree on the bound: a plan whose journal could
// pass it is refused before anything is made; a record that claims more is
// an ERROR, and its journal stays.
TEST_F(ConflictCommit, AJournalPastItsBoundIsRefusedWhenPlannedAndWhenRead)
{
    ASSERT_EQ(RunLinux("mkdir -p " + Quoted(Dest()) + " && echo ok"), "ok\n");
    SetCommitJournalBound(16 << 10);
    for (int files : {200, 20}) {
        SCOPED_TRACE(files);
        ConflictManager cm;
        ASSERT_FALSE(cm.BeginRecovery(Dest()).IsFailure());
        for (int i = 0; i < files; ++i)
            ASSERT_FALSE(cm.AddFile(1, Dest() + FormatText("\\f%03d.txt", i), nullptr, ReplaceConflictResolution, false)
                             .IsFailure());
        cm.EndRecovery();
        MessageList messages;
        cm.CreateAllObjects(messages);
        if (files == 200) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_NE(messages[0].message.find("(ConflictManager::CreateObjects/journal)"), std::string::npos)
                << messages[0].message;
            EXPECT_EQ(RunLinux("ls -A " + Quoted(Dest()) + " | wc -l"), "0\n");
            EXPECT_TRUE(ReadCommitRecords(ResolvedDest()).empty());
        } else {
            EXPECT_TRUE(messages.empty()) << Texts(messages);
            for (int i = 0; i < files; ++i)
                ASSERT_TRUE(WriteBytes(cm.GetWorkingPath(1, Dest() + FormatText("\\f%03d.txt", i)), "x"));
            EXPECT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
        }
    }
    ASSERT_TRUE(WriteBytes(Dest() + "\\Vardmoor Commit 0123456789abcdef.temp", std::string(CommitMark::Header) + "\r\n"));
    CommitRecord record;
    record.run = "0123456789abcdef";
    record.destination = ResolvedDest();
    record.journal = "Vardmoor Commit 0123456789abcdef.temp";
    ASSERT_EQ(File::GetItemBelow({Dest().c_str(), nullptr, (Dest() + "\\" + record.journal).c_str()}, nullptr,
                                 &record.journalIdentity),
              ItemOutcome::done);
    record.size = (16 << 10) + 1;
    record.digest = std::string(40, '0');
    ASSERT_TRUE(WriteCommitRecord(record));
    InstallResult recovered = FinishEndedCommit(Dest());
    EXPECT_EQ(recovered.severity, InstallResult::ERROR) << recovered.message;
    EXPECT_NE(recovered.message.find(record.journal), std::string::npos) << recovered.message;
    EXPECT_TRUE(TestSupport::Exists(Dest() + "\\" + record.journal));
    SetCommitJournalBound(0);
    ForgetRecords();
}

// ---- Placeholders -----------------------------------------------------------------------

TEST_F(ConflictCommit, PlaceholdersAreMadeAtTheWorkingPathsAndGoAgain)
{
    ConflictManager cm;
    cm.AddFile(1, P("D\\f.txt"), nullptr, ReplaceConflictResolution, false);
    MessageList messages;
    cm.CreateAllObjects(messages);
    EXPECT_TRUE(messages.empty()) << Texts(messages);
    EXPECT_TRUE(TestSupport::IsFolder(P("D.temp")));
    EXPECT_EQ(TestSupport::LinuxFileSize(P("D.temp\\f.txt.temp")), 0);
    EXPECT_TRUE(cm.FileWasCreatedInPass(1, P("D\\f.txt")));
    EXPECT_FALSE(cm.FileWasCreatedInPass(1, P("D")));  // a folder, not a file
    cm.UncreateAllObjects(messages);
    EXPECT_TRUE(messages.empty()) << Texts(messages);
    EXPECT_FALSE(TestSupport::Exists(P("D.temp")));
    EXPECT_FALSE(cm.FileWasCreatedInPass(1, P("D\\f.txt")));
}

// A file that is written after the commit (the log, a shortcut) has no
// empty placeholder to commit in place of the old one: the old stays until
// its writer replaces it, and the change list names it all the same.
TEST_F(ConflictCommit, AFileWrittenAfterTheCommitLeavesTheOldOneUntilThen)
{
    ConflictManager cm;
    WriteBytes(P("log.html"), "old log");
    for (const char* name : {"log.html", "new.lnk"}) {
        cm.AddFile(1, P(name), nullptr, ReplaceConflictResolution, false);
        cm.WriteAfterCommit(1, P(name));
    }
    MessageList messages;
    cm.CreateAllObjects(messages);
    EXPECT_FALSE(TestSupport::Exists(cm.GetWorkingPath(1, P("log.html"))));
    EXPECT_TRUE(cm.FileWasCreatedInPass(1, P("new.lnk")));
    ASSERT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
    EXPECT_TRUE(messages.empty()) << Texts(messages);
    EXPECT_EQ(TestSupport::ReadBytes(P("log.html")), "old log");
    EXPECT_FALSE(TestSupport::Exists(P("new.lnk")));
    EXPECT_EQ(RunLinux("cd " + Quoted(folder_.Path()) + " && ls"), "log.html\n");
    ChangeMap added, replaced, addedFolders, replacedFolders;
    ChangeSet removed, removedFolders;
    cm.GetChanges(added, replaced, removed, addedFolders, replacedFolders, removedFolders);
    EXPECT_EQ(replaced.count(P("log.html")), 1u);
    EXPECT_EQ(added.count(P("new.lnk")), 1u);
}

TEST_F(ConflictCommit, APlaceholderWhoseCloseFailsStillGoesAgain)
{
    ConflictManager cm;
    cm.AddFile(1, P("f.txt"), nullptr, ReplaceConflictResolution, false);
    MessageList messages;
    {
        // The handle is closed below; only the answer says it failed.
        TestSupport::FileHook hook([](FileLayer* layer, FileRequest* request, bool* result) {
            if (request->operation != FileOp::Close)
                return false;
            layer->next->operations[FileOp::Slot(FileOp::Close)](layer->next, request);
            *result = false;
            return true;
        });
        cm.CreateAllObjects(messages);
    }
    ASSERT_TRUE(AnyFailure(messages)) << Texts(messages);
    ASSERT_TRUE(TestSupport::Exists(P("f.txt.temp")));
    cm.UncreateAllObjects(messages);
    EXPECT_FALSE(TestSupport::Exists(P("f.txt.temp"))) << Texts(messages);
}

// Windows neither moves nor deletes a file open without delete sharing, nor
// lets another open write to it: each step that needs the path of a
// placeholder kept open closes it first.
// The floor is for a count not told: a smaller one the server tells is
// all there is (with a hard limit of 1,024, 16,384 kept would fail every open).
TEST(KeptPlaceholders, HalfOfWhatTheServerCanStillOpenUpToTheBound)
{
    const struct {
        uint32_t free;
        size_t kept;
    } cases[] = {{0, 16384}, {1, 0}, {1000, 500}, {4000, 2000}, {4096, 2048}, {19750, 9875}, {0xFFFFFFFF, 16384}};
    for (const auto& c : cases)
        EXPECT_EQ(KeptPlaceholderLimit(c.free), c.kept) << c.free;
}

TEST_F(ConflictCommit, APlaceholderKeptOpenIsClosedBeforeAnythingNeedsItsPath)
{
    WriteBytes(P("old.txt"), "old");
    ConflictManager cm;
    cm.SetKeptPlaceholderLimit(KeptPlaceholderBound);
    for (const char* name : {"D\\taken.txt", "old.txt", "byPath.txt", "withdrawn.txt"})
        cm.AddFile(1, P(name), nullptr, ReplaceConflictResolution, false);
    MessageList messages;
    cm.CreateAllObjects(messages);
    ASSERT_TRUE(messages.empty()) << Texts(messages);

    InstallerFile taken, again;
    ASSERT_TRUE(cm.TakePlaceholder(1, P("D\\taken.txt"), &taken));
    EXPECT_FALSE(cm.TakePlaceholder(1, P("D\\taken.txt"), &again));
    EXPECT_FALSE(taken.Overwrite(0, 5, "taken").IsFailure());
    EXPECT_FALSE(taken.Close().IsFailure());
    // A writer that opens by path.
    InstallerFile byPath;
    ASSERT_EQ(byPath.Open(cm.GetWorkingPath(1, P("byPath.txt"))).severity, InstallResult::SUCCESS);
    EXPECT_FALSE(byPath.Overwrite(0, 7, "by path").IsFailure());
    EXPECT_FALSE(byPath.Close().IsFailure());
    EXPECT_FALSE(cm.TakePlaceholder(1, P("byPath.txt"), &again));
    InstallResult warning;
    ASSERT_TRUE(cm.WithdrawFile(1, P("withdrawn.txt"), &warning));
    EXPECT_EQ(warning.severity, InstallResult::SUCCESS) << warning.message;
    EXPECT_FALSE(TestSupport::Exists(P("withdrawn.txt.temp")));
    // old.txt's placeholder, never taken, is moved over the old file.
    ASSERT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
    EXPECT_TRUE(messages.empty()) << Texts(messages);
    EXPECT_EQ(RunLinux("cd " + Quoted(folder_.Path()) + " && find . -type f | LC_ALL=C sort && cat D/taken.txt "
                       "byPath.txt old.txt"),
              "./D/taken.txt\n./byPath.txt\n./old.txt\ntakenby path");
}

// The rollback and Reset close what is kept before it goes; a kept
// placeholder whose close fails fails the commit before anything moves, and
// the rollback removes it.
TEST_F(ConflictCommit, KeptPlaceholdersGoWithTheRollbackAndAFailedCloseMovesNothing)
{
    WriteBytes(P("old.txt"), "old");
    MessageList messages;
    {
        ConflictManager cm;
        cm.SetKeptPlaceholderLimit(KeptPlaceholderBound);
        cm.AddFile(1, P("D\\new.txt"), nullptr, ReplaceConflictResolution, false);
        cm.AddFile(1, P("old.txt"), nullptr, ReplaceConflictResolution, false);
        cm.CreateAllObjects(messages);
        cm.UncreateAllObjects(messages);
        EXPECT_TRUE(messages.empty()) << Texts(messages);
        EXPECT_FALSE(TestSupport::Exists(P("D.temp")));
        EXPECT_FALSE(TestSupport::Exists(P("old.txt.temp")));

        cm.Reset();
        cm.SetKeptPlaceholderLimit(KeptPlaceholderBound);
        cm.AddFile(1, P("reset.txt"), nullptr, ReplaceConflictResolution, false);
        cm.CreateAllObjects(messages);
        cm.Reset();
        EXPECT_TRUE(File::Delete(P("reset.txt.temp").c_str()));
    }
    ConflictManager cm;
    cm.SetKeptPlaceholderLimit(KeptPlaceholderBound);
    cm.AddFile(1, P("old.txt"), nullptr, ReplaceConflictResolution, false);
    cm.CreateAllObjects(messages);
    ASSERT_TRUE(messages.empty()) << Texts(messages);
    {
        TestSupport::FileHook hook([](FileLayer* layer, FileRequest* request, bool* result) {
            if (request->operation != FileOp::Close)
                return false;
            layer->next->operations[FileOp::Slot(FileOp::Close)](layer->next, request);
            *result = false;
            return true;
        });
        EXPECT_FALSE(cm.ResolveConflicts(messages));
        EXPECT_TRUE(hook.Of(FileOp::Move).empty());
    }
    ASSERT_EQ(messages.size(), 1u) << Texts(messages);
    EXPECT_EQ(messages[0].severity, InstallResult::ERROR);
    EXPECT_NE(messages[0].message.find("(InstallerFile::Close)"), std::string::npos) << messages[0].message;
    cm.UncreateAllObjects(messages);
    EXPECT_EQ(messages.size(), 1u) << Texts(messages);
    EXPECT_EQ(RunLinux("cd " + Quoted(folder_.Path()) + " && find . -type f && cat old.txt"), "./old.txt\nold");
}

TEST_F(ConflictCommit, AnOptionalPlaceholderFailureWarnsAndTheRestIsMade)
{
    ConflictManager cm;
    cm.AddFolderOrWarn(1, P("Opt"), nullptr, ReplaceConflictResolution, true);
    cm.AddFile(1, P("plain.txt"), nullptr, ReplaceConflictResolution, false);
    // Taken after planning: the optional folder cannot be made.
    WriteBytes(P("Opt.temp"), "in the way");
    MessageList messages;
    cm.CreateAllObjects(messages);
    ASSERT_EQ(messages.size(), 1u) << Texts(messages);
    EXPECT_EQ(messages[0].severity, InstallResult::WARNING);
    EXPECT_EQ(messages[0].message, "<CouldntCreateFolder" + P("Opt.temp") + "> (ConflictManager::CreateObjects)");
    EXPECT_TRUE(TestSupport::Exists(P("plain.txt.temp")));
    EXPECT_EQ(TestSupport::ReadBytes(P("Opt.temp")), "in the way");

    // Not optional: the first failure ends the placeholders with an ERROR.
    ConflictManager strict;
    strict.AddFolder(1, P("Req"), nullptr, ReplaceConflictResolution, false);
    strict.AddFile(1, P("Req\\after.txt"), nullptr, ReplaceConflictResolution, false);
    WriteBytes(P("Req.temp"), "in the way");
    MessageList failed;
    EXPECT_FALSE(strict.CreateObjects(1, failed));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].severity, InstallResult::ERROR);
    EXPECT_FALSE(strict.FileWasCreatedInPass(1, P("Req\\after.txt")));
}

TEST_F(ConflictCommit, AFileAtAWorkingNameIsNeitherEmptiedNorReplaced)
{
    WriteBytes(P("opt.txt"), "original");
    WriteBytes(P("p.txt"), "older");
    ConflictManager cm;
    ASSERT_EQ(cm.AddFileOrWarn(1, P("opt.txt"), nullptr, ReplaceConflictResolution, true).severity,
              InstallResult::SUCCESS);
    // p.txt: replaced in pass 1, and again, optionally, in pass 2.
    cm.AddFileOrWarn(1, P("p.txt"), nullptr, ReplaceConflictResolution, true);
    cm.AddFileOrWarn(2, P("p.txt"), nullptr, ReplaceConflictResolution, true);
    std::string p2 = cm.GetWorkingPath(2, P("p.txt"));
    // Someone takes the predictable names between planning and placeholders.
    WriteBytes(P("opt.txt.temp"), "squatter");
    WriteBytes(p2, "squatter 2");
    MessageList messages;
    cm.CreateAllObjects(messages);
    ASSERT_EQ(messages.size(), 2u) << Texts(messages);
    for (const InstallResult& m : messages)
        EXPECT_EQ(m.severity, InstallResult::WARNING) << m.message;
    WriteBytes(cm.GetWorkingPath(1, P("p.txt")), "pass 1");
    EXPECT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
    EXPECT_EQ(messages.size(), 2u) << Texts(messages);
    // The replacement never made replaced nothing, and what pass 1 committed stays.
    EXPECT_EQ(RunLinux("cd " + Quoted(folder_.Path()) +
                       " && printf original | cmp - opt.txt && printf squatter | cmp - opt.txt.temp && "
                       "printf 'pass 1' | cmp - p.txt && echo same"),
              "same\n");
    EXPECT_EQ(TestSupport::ReadBytes(p2), "squatter 2");
}

// A folder swapped for a link between the check before a placeholder and
// its creation: the placeholder is made through the checked open, so the
// new file is refused at once and nothing is ever written outside.
TEST_F(ConflictCommit, AFolderSwappedForALinkAsItsPlaceholderIsMadeIsRefused)
{
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    ASSERT_EQ(RunLinux(root + "rm -rf dest outside && mkdir -p dest/Data outside && echo ok"), "ok\n");
    g_installerState.destination = Dest();
    ConflictManager cm;
    cm.SetKeptPlaceholderLimit(16);
    ASSERT_FALSE(cm.AddFile(1, Dest() + "\\Data\\a.txt", nullptr, ReplaceConflictResolution, false).IsFailure());
    bool swapped = false;
    MessageList messages;
    {
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
            if (request->operation == FileOp::Open && (request->flags & FileOpen::CreateNew) && !swapped)
                swapped = RunLinux(root + "mv dest/Data dest/Data.real && ln -s \"$PWD/outside\" dest/Data && "
                                          "echo ok") == "ok\n";
            return false;
        });
        cm.CreateAllObjects(messages);
    }
    EXPECT_TRUE(swapped);
    ASSERT_EQ(messages.size(), 1u) << Texts(messages);
    EXPECT_EQ(messages[0].severity, InstallResult::ERROR) << messages[0].message;
    InstallerFile output;
    EXPECT_FALSE(cm.TakePlaceholder(1, Dest() + "\\Data\\a.txt", &output));
    cm.UncreateAllObjects(messages);
    // At most the empty file the refused create made; never a byte of it.
    EXPECT_EQ(RunLinux(root + "cat outside/* 2>/dev/null; ls dest/Data.real | wc -l"), "0\n");
    g_installerState.destination.clear();
}

// ---- The commit ---------------------------------------------------------------------------

TEST_F(ConflictCommit, ChildrenMoveBeforeTheirFolderAndTheOldGoesToTrash)
{
    WriteBytes(P("old.txt"), "old");
    WriteBytes(P("taken.txt"), "old taken");
    WriteBytes(P("taken.txt.Trash"), "not ours");
    ConflictManager cm;
    cm.AddFile(1, P("D\\f.txt"), nullptr, ReplaceConflictResolution, false);
    cm.AddFile(1, P("old.txt"), nullptr, ReplaceConflictResolution, false);
    cm.AddFile(1, P("taken.txt"), nullptr, ReplaceConflictResolution, false);
    MessageList messages;
    cm.CreateAllObjects(messages);
    WriteBytes(cm.GetWorkingPath(1, P("D\\f.txt")), "f");
    WriteBytes(cm.GetWorkingPath(1, P("old.txt")), "new");
    WriteBytes(cm.GetWorkingPath(1, P("taken.txt")), "new taken");
    TestSupport::FileHook hook;
    ASSERT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
    EXPECT_TRUE(messages.empty()) << Texts(messages);
    std::vector<std::string> moves;
    for (const TestSupport::SeenRequest& seen : hook.Of(FileOp::Move))
        moves.push_back(seen.path.substr(P("").size()) + " > " + seen.secondPath.substr(P("").size()));
    ASSERT_EQ(moves.size(), 6u);
    EXPECT_TRUE(std::regex_match(moves[0], std::regex("taken\\.txt > taken\\.txt\\.[0-9a-f]{8}\\.Trash"))) << moves[0];
    EXPECT_EQ(moves[1], "taken.txt.temp > taken.txt");
    EXPECT_EQ(moves[2], "old.txt > old.txt.Trash");
    EXPECT_EQ(moves[3], "old.txt.temp > old.txt");
    EXPECT_EQ(moves[4], "D.temp\\f.txt.temp > D.temp\\f.txt");
    EXPECT_EQ(moves[5], "D.temp > D");
    // The trash is gone after the commit; what was at a trash name stays.
    EXPECT_EQ(RunLinux("cd " + Quoted(folder_.Path()) +
                       " && find . -type f | LC_ALL=C sort && cat old.txt taken.txt D/f.txt taken.txt.Trash"),
              "./D/f.txt\n./old.txt\n./taken.txt\n./taken.txt.Trash\nnewnew takenfnot ours");
    // From then on the working paths read as final names.
    EXPECT_EQ(cm.GetWorkingPath(1, P("D\\f.txt")), P("D\\f.txt"));
    EXPECT_EQ(cm.GetWorkingPath(0, P("old.txt")), P("old.txt.Trash"));
}

TEST_F(ConflictCommit, AFailedMoveRollsBackNewestFirstWithTheErrorFirst)
{
    struct Case {
        const char* name;
        int failingMove;  // among the commit's moves, counted from 0
        const char* tag;
    };
    // Moves in order: b.txt > trash (3), b.txt.temp > b.txt (2), a.txt.temp > a.txt (1).
    const Case cases[] = {{"old aside", 0, "/3)"}, {"new after old", 1, "/2)"}, {"new alone", 2, "/1)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::ScratchFolder dest("rollback");
        auto at = [&](const char* name) { return dest / name; };
        WriteBytes(at("b.txt"), "old b");
        ConflictManager cm;
        cm.AddFile(1, at("a.txt"), nullptr, ReplaceConflictResolution, false);
        cm.AddFile(1, at("b.txt"), nullptr, ReplaceConflictResolution, false);
        MessageList messages;
        cm.CreateAllObjects(messages);
        WriteBytes(cm.GetWorkingPath(1, at("b.txt")), "new b");
        Faults faults;
        faults.faults = {{c.failingMove, true}};
        TestSupport::FileHook hook(
            [&](FileLayer*, FileRequest* request, bool* result) { return faults.Handle(request, result); });
        ASSERT_FALSE(cm.ResolveConflicts(messages));
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].severity, InstallResult::ERROR);
        EXPECT_TRUE(messages[0].message.find(c.tag) != std::string::npos) << messages[0].message;
        EXPECT_FALSE(cm.IsCommitted());
        cm.UncreateAllObjects(messages);
        EXPECT_EQ(messages.size(), 1u) << Texts(messages);
        EXPECT_EQ(RunLinux("cd " + Quoted(dest.Path()) + " && find . -type f && cat b.txt"), "./b.txt\nold b");
    }
}

TEST_F(ConflictCommit, AFileHeldOpenFailsTheCommitAndTheTreeIsAsBefore)
{
    MakeTrees();
    ConflictManager cm;
    ASSERT_FALSE(Plan(cm, Dest()).IsFailure());
    MessageList messages;
    cm.CreateAllObjects(messages);
    ASSERT_TRUE(messages.empty()) << Texts(messages);
    WriteOutputs(cm, Dest());
    // Open without delete sharing, as a running program holds its files.
    FileHandle* held = nullptr;
    ASSERT_TRUE(File::Open((Dest() + "\\replace.txt").c_str(), FileOpen::Read | FileOpen::ShareRead, &held));
    EXPECT_FALSE(cm.ResolveConflicts(messages));
    File::Close(held);
    cm.UncreateAllObjects(messages);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages[0].message.find("(ConflictManager::ResolveConflicts/3)") != std::string::npos)
        << Texts(messages);
    PlanRun run;
    EXPECT_EQ(CheckAndRestore(run, "old"), "");
    EXPECT_NE(g_installLog.GetEntryText().find("Failed to move " + Dest() + "\\replace.txt to "), std::string::npos);
}

// The main command's driver in a process of its own, its output and exit code.
struct DriverRun {
    bool started = false;
    DWORD exitCode = 0;
    std::string output;
};

DriverRun RunDriver(const std::string& arguments)
{
    DriverRun run;
    std::string program = TestSupport::ProgramPath();
    program = program.substr(0, program.find_last_of('\\') + 1) + "Tools\\RunScript\\vardmoor-run-script.exe";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!TestSupport::Exists(program) || !CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return run;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    std::wstring line = TestSupport::Wide("\"" + program + "\" " + arguments);
    PROCESS_INFORMATION process{};
    run.started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    char buffer[4096];
    DWORD got = 0;
    while (run.started && ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got)
        run.output.append(buffer, got);
    CloseHandle(readEnd);
    if (run.started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    return run;
}

TEST_F(ConflictCommit, TheMainCommandRollsBackWhenAFileIsHeldOpen)
{
    // An install that writes its record over an earlier one that a running
    // program holds open without delete sharing. (The install log, written
    // after the commit, is no item of the commit's moves.)
    WriteBytes(P("ProductData.xml"), "<product_data>\nProductName Sample\n</product_data>\n");
    WriteBytes(P("Localization.xml"), "<localization>\n</localization>\n");
    WriteBytes(P("InstallerFileList.xml"), "<install>\n  <target location=\"user\">\n  </target>\n</install>\n");
    std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    ASSERT_EQ(RunLinux(root + "mkdir -p dest/Data && printf 'earlier record' > dest/Uninstall.xml && printf data > "
                              "dest/Data/a.dat && cp -a dest before && echo ok"),
              "ok\n");
    FileHandle* held = nullptr;
    ASSERT_TRUE(File::Open((Dest() + "\\Uninstall.xml").c_str(), FileOpen::Read | FileOpen::ShareRead, &held));
    DriverRun run = RunDriver("--externallocalizationxml=\"" + P("Localization.xml") +
                              "\" --externalproductdataxml=\"" + P("ProductData.xml") + "\" --script=\"" +
                              P("InstallerFileList.xml") + "\" --destination=\"" + Dest() + "\"");
    File::Close(held);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    EXPECT_NE(run.output.find("== placeholders: completed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("== commit: stopped"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("(ConflictManager::ResolveConflicts/3)"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("== Postflight"), std::string::npos) << run.output;
    EXPECT_EQ(RunLinux(root + "diff -r before dest && find dest -name '*.temp' -o -name '*.Trash'"), "");
}

TEST_F(ConflictCommit, ACommittedInstallSurvivesEveryLateRollback)
{
    MakeTrees();
    ConflictManager cm;
    ASSERT_FALSE(Plan(cm, Dest()).IsFailure());
    MessageList messages;
    cm.CreateAllObjects(messages);
    WriteOutputs(cm, Dest());
    ASSERT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
    ASSERT_TRUE(cm.IsCommitted());
    std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    ASSERT_EQ(RunLinux(root + "cd dest && find . -type f -exec sha256sum {} + > ../sums && echo ok"), "ok\n");
    // What a failing Postflight and the end of a failed run call.
    cm.UncreateAllObjects(messages);
    cm.CreateAllObjects(messages);
    EXPECT_TRUE(cm.ResolveConflicts(messages));
    cm.UncreateAllObjects(messages);
    EXPECT_TRUE(messages.empty()) << Texts(messages);
    EXPECT_TRUE(cm.FileWasCreatedInPass(2, Dest() + "\\twice.txt"));
    EXPECT_EQ(RunLinux(root + "cd dest && sha256sum --quiet -c ../sums && echo intact"), "intact\n");
    PlanRun run;
    EXPECT_EQ(CheckAndRestore(run, "new"), "");
    cm.Reset();
    EXPECT_FALSE(cm.IsCommitted());
}

TEST_F(ConflictCommit, ALaterCommitRetriesOnlyTheRemovalsThatFailed)
{
    TestSupport::MakeFolders(P("gone"));
    WriteBytes(P("gone\\a.txt"), "a");
    ConflictManager cm;
    cm.DeleteFolder(1, P("gone"));
    MessageList messages;
    cm.CreateAllObjects(messages);
    // Dropped in after planning: the folder is not empty at its removal.
    WriteBytes(P("gone\\dropped.txt"), "the user's");
    ASSERT_TRUE(cm.ResolveConflicts(messages));
    ASSERT_EQ(messages.size(), 1u) << Texts(messages);
    EXPECT_EQ(messages[0].severity, InstallResult::ERROR);
    EXPECT_EQ(messages[0].message, "DELETE[" + P("gone") + "] (ConflictManager::RemoveObjects)");
    EXPECT_NE(g_installLog.GetEntryText().find("Failed to delete " + P("gone") + ".  (11 attempt(s) in 5500ms)"),
              std::string::npos)
        << g_installLog.GetEntryText();
    EXPECT_EQ(TestSupport::ReadBytes(P("gone\\dropped.txt")), "the user's");
    EXPECT_TRUE(cm.FindObject(P("gone\\a.txt"))->passes[1].removed);

    ::DeleteFileW(TestSupport::Wide(P("gone\\dropped.txt")).c_str());
    TestSupport::FileHook hook;
    messages.clear();
    EXPECT_TRUE(cm.ResolveConflicts(messages));
    EXPECT_TRUE(messages.empty()) << Texts(messages);
    EXPECT_TRUE(hook.Of(FileOp::Move).empty());
    ASSERT_EQ(hook.Of(FileOp::DeleteDirectory).size(), 1u);
    EXPECT_TRUE(hook.Of(FileOp::Delete).empty());
    EXPECT_FALSE(TestSupport::Exists(P("gone")));
}

// ---- Retries ------------------------------------------------------------------------------

TEST_F(ConflictCommit, RetryBudgetsGrowWithTheBytesInstalled)
{
    EXPECT_EQ(ComputeRetryBudget(0), 5000u);
    EXPECT_EQ(ComputeRetryBudget(uint64_t(1) << 30), 64424u);
    EXPECT_EQ(ComputeRetryBudget(5000000000ull), 300000u);
    EXPECT_EQ(ComputeRetryBudget(~uint64_t(0)), 300000u);

    // A move that always fails: pauses of 100, 200, ... ms until a failed try
    // finds the budget spent, or 50 tries.
    struct Case {
        uint64_t bytes;
        const char* last;
    };
    const Case cases[] = {{0, "(11 attempt(s) in 5500ms)"},
                          {uint64_t(1) << 30, "(37 attempt(s) in 66600ms)"},
                          {5000000000ull, "(50 attempt(s) in 122500ms)"}};
    WriteBytes(P("from"), "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        UseFakeClock();
        g_installerState.installedBytes = c.bytes;
        g_installLog.Clear();
        int tries = 0;
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
            if (request->operation != FileOp::Move)
                return false;
            ++tries;
            *result = false;
            return true;
        });
        EXPECT_FALSE(MoveFileWithRetry(P("from"), P("to")));
        std::string log = g_installLog.GetEntryText();
        EXPECT_NE(log.find("Error moving " + P("from") + " to " + P("to") +
                           ".  Will retry.  (1 attempt(s) in 0ms)\r\n"),
                  std::string::npos);
        EXPECT_NE(log.find("Failed to move " + P("from") + " to " + P("to") + ".  " + c.last + "\r\n"),
                  std::string::npos)
            << log;
        std::string attempts = std::regex_replace(c.last, std::regex("\\((\\d+) .*"), "$1");
        EXPECT_EQ(tries, std::stoi(attempts));
    }
    g_installerState.installedBytes = 0;
    // Worked out once: the bytes of the run that came first still count.
    UseFakeClock();
    g_installerState.installedBytes = 5000000000ull;
    TestSupport::FileHook refuse([](FileLayer*, FileRequest* request, bool* result) {
        if (request->operation != FileOp::Delete)
            return false;
        *result = false;
        return true;
    });
    EXPECT_FALSE(DeleteFileWithRetry(P("from")));
    g_installerState.installedBytes = 0;
    g_installLog.Clear();
    g_now = 0;
    EXPECT_FALSE(DeleteFileWithRetry(P("from")));
    EXPECT_NE(g_installLog.GetEntryText().find("(50 attempt(s) in 122500ms)"), std::string::npos);
}

TEST_F(ConflictCommit, NothingAtTheSourceFailsAtOnceWithoutALine)
{
    TestSupport::FileHook hook;
    EXPECT_FALSE(MoveFileWithRetry(P("absent"), P("to")));
    EXPECT_FALSE(MoveFileWithRetry("", P("to")));
    EXPECT_FALSE(DeleteFileWithRetry(P("absent")));
    EXPECT_FALSE(DeleteFileWithRetry(""));
    EXPECT_TRUE(hook.Of(FileOp::Move).empty());
    EXPECT_TRUE(hook.Of(FileOp::Delete).empty());
    EXPECT_TRUE(g_installLog.IsEmpty());
    // One failure, then the retry works: one line.
    WriteBytes(P("from"), "x");
    int tries = 0;
    TestSupport::FileHook flaky([&](FileLayer*, FileRequest* request, bool* result) {
        if (request->operation != FileOp::Move || tries++ > 0)
            return false;
        *result = false;
        return true;
    });
    EXPECT_TRUE(MoveFileWithRetry(P("from"), P("to")));
    EXPECT_EQ(g_installLog.GetEntryText(),
              "Error moving " + P("from") + " to " + P("to") + ".  Will retry.  (1 attempt(s) in 0ms)\r\n");
    EXPECT_EQ(g_now, 1100u);
}

// The commit moves and deletes what its link checks have just found, without
// asking again; a source gone by the time of the move or the deletion still
// fails at once, with no retry and no line, as one missing before.
TEST_F(ConflictCommit, ASourceGoneWhenItsStepComesFailsAtOnceWithoutALine)
{
    struct Case {
        const char* name;
        uint32_t operation;  // the step whose source goes just before it (a move's first request opens it)
        const char* suffix;  // of that step's source
        bool committed;
        const char* message;
    } cases[] = {
        {"new file moved in", FileOp::Open, "new.txt.temp", false, "(ConflictManager::ResolveConflicts/1)"},
        {"old file moved aside", FileOp::Open, "\\old.txt", false, "(ConflictManager::ResolveConflicts/3)"},
        {"old file deleted", FileOp::Delete, "old.txt.Trash", true, "(ConflictManager::RemoveObjects)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::ScratchFolder dest("commit_gone");
        g_installerState.destination = dest.Path();
        g_installLog.Clear();
        WriteBytes(dest / "old.txt", "old");
        ConflictManager cm;
        ASSERT_FALSE(cm.AddFile(1, dest / "new.txt", nullptr, ReplaceConflictResolution, false).IsFailure());
        ASSERT_FALSE(cm.AddFile(1, dest / "old.txt", nullptr, ReplaceConflictResolution, false).IsFailure());
        MessageList messages;
        cm.CreateAllObjects(messages);
        ASSERT_TRUE(messages.empty()) << Texts(messages);
        int tries = 0;
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
            std::string path = request->path ? request->path : "";
            std::string suffix = c.suffix;
            if (request->operation == c.operation && path.size() > suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 && tries++ == 0) {
                EXPECT_TRUE(DeleteFileA(path.c_str())) << path;
            }
            return false;
        });
        EXPECT_EQ(cm.ResolveConflicts(messages), c.committed);
        EXPECT_EQ(tries, 1);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].severity, InstallResult::ERROR);
        EXPECT_NE(messages[0].message.find(c.message), std::string::npos) << messages[0].message;
        // No retry line: the install log holds at most the ERROR itself.
        const std::string log = g_installLog.GetEntryText();
        EXPECT_TRUE(log.empty() || (log.find(c.message) != std::string::npos && log.find("\r\n") == log.size() - 2))
            << log;
        cm.UncreateAllObjects(messages);
    }
    g_installerState.destination.clear();
}

// The old item planned to be replaced goes away before the commit (deleted
// by the user or another program): nothing is moved aside, and what the new
// item's move leaves at the final name is never taken for the old one.
TEST_F(ConflictCommit, AnOldItemGoneBeforeTheCommitLeavesTheNewOneInPlace)
{
    struct Case {
        const char* name;
        const char* old;  // made in the destination from Linux
        std::function<InstallResult(ConflictManager&, const std::string&)> plan;
        const char* after;  // the destination's tree and a.txt's bytes where it is a file
    } cases[] = {
        {"a file replaced by a file", "printf old > a.txt",
         [](ConflictManager& cm, const std::string& a) {
             return cm.AddFile(1, a, nullptr, ReplaceConflictResolution, false);
         },
         "./a.txt\nnew"},
        {"a folder replaced by a file", "mkdir a.txt",
         [](ConflictManager& cm, const std::string& a) {
             InstallResult r = cm.DeleteFolder(1, a);
             r.Merge(cm.AddFile(1, a, nullptr, ReplaceConflictResolution, false));
             return r;
         },
         "./a.txt\nnew"},
        {"a file replaced by a folder", "printf old > a.txt",
         [](ConflictManager& cm, const std::string& a) {
             InstallResult r = cm.DeleteFile(1, a);
             r.Merge(cm.AddFolder(1, a, nullptr, ReplaceConflictResolution, false));
             return r;
         },
         "./a.txt\n"},
        {"removed in one pass, made in the next", "printf old > a.txt",
         [](ConflictManager& cm, const std::string& a) {
             InstallResult r = cm.DeleteFile(1, a);
             r.Merge(cm.AddFile(2, a, nullptr, ReplaceConflictResolution, false));
             return r;
         },
         "./a.txt\nnew"},
    };
    const std::string root = "cd " + Quoted(folder_.Path()) + " && ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunLinux(root + "rm -rf dest && mkdir dest && cd dest && " + c.old + " && echo ok"), "ok\n");
        g_installerState.destination = Dest();
        const std::string a = Dest() + "\\a.txt";
        ConflictManager cm;
        ASSERT_FALSE(cm.BeginRecovery(Dest()).IsFailure());
        ASSERT_FALSE(c.plan(cm, a).IsFailure());
        cm.EndRecovery();
        MessageList messages;
        cm.CreateAllObjects(messages);
        ASSERT_TRUE(messages.empty()) << Texts(messages);
        const uint32_t last = cm.GetLastPass();
        if (cm.GetObjectKindAfter(last, a) == ObjectKind::file) {
            ASSERT_TRUE(WriteBytes(cm.GetWorkingPath(last, a), "new"));
        }
        ASSERT_EQ(RunLinux(root + "rm -rf dest/a.txt && echo ok"), "ok\n");
        EXPECT_TRUE(cm.ResolveConflicts(messages));
        EXPECT_TRUE(messages.empty()) << Texts(messages);
        EXPECT_EQ(RunLinux(root + "cd dest && find . -mindepth 1 | sort && { cat a.txt 2>/dev/null; true; }"), c.after);
        EXPECT_NE(g_installLog.GetEntryText().find("to move aside: the item moved there stays."), std::string::npos)
            << g_installLog.GetEntryText();
        g_installLog.Clear();
    }
    g_installerState.destination.clear();
}

// Nothing is asked at the final names inside a folder the install made: its
// placeholders leave nothing else there. Whatever appears there all the same
// is never moved aside or replaced: the commit fails and keeps it.
TEST_F(ConflictCommit, AnItemAppearingInANewFolderFailsTheCommitAndStays)
{
    g_installerState.destination = folder_.Path();
    ConflictManager cm;
    ASSERT_FALSE(cm.AddFile(1, P("D\\f.txt"), nullptr, ReplaceConflictResolution, false).IsFailure());
    MessageList messages;
    cm.CreateAllObjects(messages);
    ASSERT_TRUE(messages.empty()) << Texts(messages);
    std::string working = cm.GetWorkingPath(1, P("D"));
    WriteBytes(working + "\\f.txt", "not ours");
    EXPECT_FALSE(cm.ResolveConflicts(messages));
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].message.find("(ConflictManager::ResolveConflicts/1)"), std::string::npos)
        << messages[0].message;
    cm.UncreateAllObjects(messages);
    EXPECT_EQ(RunLinux("cd " + Quoted(folder_.Path()) + " && find . -type f && cat */f.txt"), "./D.temp/f.txt\nnot ours");
    g_installerState.destination.clear();
}

TEST_F(ConflictCommit, TrashNamesAvoidWhatIsOnDisk)
{
    EXPECT_EQ(MakeUniqueName(P("x"), "Trash"), P("x.Trash"));
    WriteBytes(P("x.Trash"), "taken");
    std::string name = MakeUniqueName(P("x"), "Trash");
    ASSERT_EQ(name.rfind(P("x."), 0), 0u) << name;
    EXPECT_TRUE(std::regex_match(name.substr(P("x.").size()), std::regex("[0-9a-f]{8}\\.Trash"))) << name;
}

// The commit lists a folder where two or more items move in, in place of a
// lookup of each final and trash name. A trash name taken since planning is
// seen there, and a new item that the commit moves in first takes its name
// before the old item beside it goes aside.
TEST_F(ConflictCommit, TrashNamesAreFreeWhenTheOldItemsGoAside)
{
    for (const char* name : {"a", "b"})
        WriteBytes(P(name), std::string("old ") + name);
    const char* const names[] = {"a", "b", "a.Trash", "New\\c", "New\\d"};
    ConflictManager cm;
    ASSERT_FALSE(cm.BeginRecovery(folder_.Path()).IsFailure());
    for (const char* name : names)
        ASSERT_FALSE(cm.AddFile(1, P(name), nullptr, ReplaceConflictResolution, false).IsFailure()) << name;
    cm.EndRecovery();
    MessageList messages;
    cm.CreateAllObjects(messages);
    ASSERT_TRUE(messages.empty()) << Texts(messages);
    for (const char* name : names)
        WriteBytes(cm.GetWorkingPath(1, P(name)), std::string("new ") + name);
    WriteBytes(P("b.Trash"), "someone else's");

    std::vector<std::string> askedBeforeMoving;
    bool moved = false;
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
        moved |= request->operation == FileOp::Move;
        if (!moved && request->path && (request->operation == FileOp::GetFileInfo || request->operation == FileOp::GetFileKind))
            askedBeforeMoving.push_back(request->path);
        return false;
    });
    ASSERT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
    // Neither the trash names nor the new items' final names.
    for (const std::string& path : askedBeforeMoving)
        EXPECT_TRUE(!std::regex_search(path, std::regex("\\.Trash$|\\\\[cd]$"))) << path;
    EXPECT_EQ(RunLinux("cd " + Quoted(folder_.Path()) +
                       " && for f in a b a.Trash b.Trash New/c New/d; do cat $f; echo; done; ls | wc -l"),
              "new a\nnew b\nnew a.Trash\nsomeone else's\nnew New\\c\nnew New\\d\n5\n");
}

// ---- Names that clash, links ----------------------------------------------------------------

TEST_F(ConflictCommit, AnItemAndItsWorkingNameInstalledTogetherKeepTheirBytes)
{
    ConflictManager cm;
    cm.AddFile(1, P("X"), nullptr, ReplaceConflictResolution, false);
    cm.AddFile(1, P("X.temp"), nullptr, ReplaceConflictResolution, false);
    cm.AddFile(1, P("Y.temp"), nullptr, ReplaceConflictResolution, false);
    cm.AddFile(1, P("Y"), nullptr, ReplaceConflictResolution, false);
    MessageList messages;
    cm.CreateAllObjects(messages);
    for (const char* name : {"X", "X.temp", "Y", "Y.temp"})
        WriteBytes(cm.GetWorkingPath(1, P(name)), std::string("bytes of ") + name);
    ASSERT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
    EXPECT_EQ(RunLinux("cd " + Quoted(folder_.Path()) + " && for f in X X.temp Y Y.temp; do cat $f; echo; done; ls | wc -l"),
              "bytes of X\nbytes of X.temp\nbytes of Y\nbytes of Y.temp\n4\n");
}

TEST_F(ConflictCommit, ALinkInATreeBeingRemovedGoesAloneAndWhatItPointsAtStays)
{
    TestSupport::ScratchFolder outside("conflict_link_target");
    WriteBytes(outside / "precious.txt", "keep");
    TestSupport::MakeFolders(outside / "deeper");
    WriteBytes(outside / "deeper\\more.txt", "keep too");
    std::string sums = "cd " + Quoted(outside.Path()) + " && ";
    ASSERT_EQ(RunLinux(sums + "find . -type f -exec sha256sum {} + > ../link_sums && echo ok"), "ok\n");
    std::string links[2] = {P("Gone\\link"), P("Replaced\\sub\\link")};
    TestSupport::MakeFolders(P("Gone"));
    TestSupport::MakeFolders(P("Replaced\\sub"));
    WriteBytes(P("Replaced\\sub\\own.txt"), "own");
    for (const std::string& link : links)
        ASSERT_EQ(RunLinux("ln -s " + Quoted(outside.Path()) + " " + Quoted(link) + " && echo ok"), "ok\n");

    ConflictManager cm;
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
        // Windows removes a link with RemoveDirectory; Wine cannot, so the
        // test layer does it as Windows would.
        for (const std::string& link : links)
            if (request->operation == FileOp::DeleteDirectory && link == request->path) {
                *result = RunLinux("rm " + Quoted(link) + " && echo ok") == "ok\n";
                return true;
            }
        return false;
    });
    ASSERT_EQ(cm.DeleteFolder(1, P("Gone")).severity, InstallResult::SUCCESS);
    ASSERT_EQ(cm.AddFolder(1, P("Replaced"), nullptr, ReplaceConflictResolution, false).severity,
              InstallResult::WARNING);
    MessageList messages;
    cm.CreateAllObjects(messages);
    ASSERT_TRUE(cm.ResolveConflicts(messages)) << Texts(messages);
    EXPECT_TRUE(messages.empty()) << Texts(messages);
    EXPECT_EQ(RunLinux(sums + "sha256sum --quiet -c ../link_sums && echo intact"), "intact\n");
    EXPECT_EQ(RunLinux("cd " + Quoted(folder_.Path()) + " && find . | sort"), ".\n./Replaced\n");
    for (const TestSupport::SeenRequest& seen : hook.seen)
        for (const std::string& link : links)
            EXPECT_FALSE(seen.path.size() > link.size() + 1 && seen.path.rfind(link + "\\", 0) == 0) << seen.path;
}

// ---- The change list ------------------------------------------------------------------------

TEST_F(ConflictCommit, TheChangeListIsTheNetEffectOfAllPasses)
{
    MakeTrees();
    ConflictManager cm;
    ASSERT_FALSE(Plan(cm, Dest()).IsFailure());
    const UninstallInfo kept(UninstallInfo::skip, "");
    ChangeMap addedFiles{{Dest() + "\\TWICE.txt", &kept}}, replacedFiles, addedFolders, replacedFolders;
    ChangeSet removedFiles, removedFolders;
    cm.GetChanges(addedFiles, replacedFiles, removedFiles, addedFolders, replacedFolders, removedFolders);
    auto keys = [&](const auto& collection) {
        std::string text;
        for (const auto& entry : collection) {
            if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, std::string>)
                text += entry.substr(Dest().size() + 1) + ";";
            else
                text += entry.first.substr(Dest().size() + 1) + ";";
        }
        return text;
    };
    EXPECT_EQ(keys(addedFolders), "filedir;new;new\\deep;");
    EXPECT_EQ(keys(replacedFolders), "");
    EXPECT_EQ(keys(addedFiles), "becomes;filedir\\in.txt;new\\deep\\m.txt;new\\deep\\n.txt;TWICE.txt;");
    EXPECT_EQ(addedFiles.begin()->second, &DefaultUninstallInfo);
    EXPECT_EQ(addedFiles.find(Dest() + "\\twice.txt")->second, &kept);  // an entry handed in stays
    EXPECT_EQ(keys(replacedFiles), "Data\\x.txt;replace.txt;");
    EXPECT_EQ(keys(removedFiles), "becomes\\c.txt;filedir;gone\\a.txt;gone\\sub\\b.txt;remove.txt;");
    EXPECT_EQ(keys(removedFolders), "becomes;gone;gone\\sub;");

    g_installLog.Clear();
    cm.LogChanges();
    std::string d = Dest() + "\\";
    EXPECT_EQ(g_installLog.GetEntryText(),
              "&lt;InstalledFolder" + d + "filedir&gt;\r\n"
              "&lt;InstalledFolder" + d + "new&gt;\r\n&lt;InstalledFolder" + d + "new\\deep&gt;\r\n"
              "&lt;InstalledFile" + d + "becomes&gt;\r\n&lt;InstalledFile" + d + "filedir\\in.txt&gt;\r\n"
              "&lt;InstalledFile" + d + "new\\deep\\m.txt&gt;\r\n&lt;InstalledFile" + d + "new\\deep\\n.txt&gt;\r\n"
              "&lt;InstalledFile" + d + "twice.txt&gt;\r\n"
              "&lt;InstalledFile" + d + "Data\\x.txt&gt;\r\n&lt;InstalledFile" + d + "replace.txt&gt;\r\n"
              "&lt;DeletedFile" + d + "becomes\\c.txt&gt;\r\n&lt;DeletedFile" + d + "filedir&gt;\r\n"
              "&lt;DeletedFile" + d + "gone\\a.txt&gt;\r\n&lt;DeletedFile" + d + "gone\\sub\\b.txt&gt;\r\n"
              "&lt;DeletedFile" + d + "remove.txt&gt;\r\n"
              "&lt;DeletedFolder" + d + "becomes&gt;\r\n&lt;DeletedFolder" + d + "gone&gt;\r\n"
              "&lt;DeletedFolder" + d + "gone\\sub&gt;\r\n");

    ConflictManager empty;
    g_installLog.Clear();
    empty.LogChanges();
    EXPECT_TRUE(g_installLog.IsEmpty());
}

TEST_F(ConflictCommit, TheDumpsShowEveryPassOfEveryObject)
{
    ConflictManager cm;
    cm.AddFile(1, P("a.txt"), &DeferUninstallInfo, ReplaceConflictResolution, true);
    MessageList messages;
    cm.CreateAllObjects(messages);
    TestSupport::StderrCapture capture;
    cm.DumpKnownObjects();
    cm.DumpChangeList();
    std::string text = capture.Text();
    cm.UncreateAllObjects(messages);
    EXPECT_NE(text.find("\n\nConflict Manager known objects:\n\n  ==== PASS 0 ====\n"), std::string::npos) << text;
    std::string key = P("a.txt");
    std::string line = key + std::string(120 - key.size(), ' ') +
                       " : .C fileWillBeCreated  optional deferUninstall (working path = " + P("a.txt.temp") + ")\n";
    EXPECT_NE(text.find("\n  ==== PASS 1 ====\n"), std::string::npos);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nConflict Manager change list:\nAdded file     : " + key + " \n"), std::string::npos) << text;
}

}  // namespace

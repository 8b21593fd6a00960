/*
 * Checks the phase runner, the cost totals and the result handling of OperationList with scripted
 * operations that return a fixed result. Each run adds the operation's name to g_ran, so order and
 * early stops show up as a list of names, and an optional hook acts while the phase is running.
 * The log, the run state and the cancel flag are shared by the whole process, so each test begins
 * with a Fixture that resets them before and after.
 */
#include "OperationList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/InstallLog.h"
#include "App/InstallProgress.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;

namespace {
std::vector<std::string> g_ran;

// Answers each phase with the result it was given; records that it ran.
class Scripted : public FileOperation {
public:
    Scripted(std::string name, InstallResult result = {}, float weight = 1, uint32_t bytes = 0)
        : name_(std::move(name)), result_(std::move(result)), costWeight_(weight), costBytes_(bytes) {}
    InstallResult Validate() override { return Run(); }
    InstallResult ComputeCost() override
    {
        // Set here and not in the constructor, because ComputeTotals reads weight and bytes after
        // this phase and then overwrites weight with the share.
        weight = costWeight_;
        bytes = costBytes_;
        return Run();
    }
    InstallResult ConflictCheck() override { return Run(); }
    InstallResult Preflight() override { return Run(); }
    InstallResult Execute() override { return Run(); }
    InstallResult Postflight() override { return Run(); }
    // Called inside the running phase, after the name is recorded and before the result is
    // returned; may be left empty.
    std::function<void()> during;

private:
    InstallResult Run()
    {
        g_ran.push_back(name_);
        if (during)
            during();
        return result_;
    }
    std::string name_;
    InstallResult result_;
    float costWeight_;
    uint32_t costBytes_;
};

std::vector<float> g_reports;

struct Fixture {
    // Supplies the text that HandleOperationResult looks up when it turns a result into a CANCEL.
    ScopedTable keys{InstallerLocalization, {{"InstallCanceled", "Cancelled."}}};
    Fixture()
    {
        g_ran.clear();
        g_installLog.Clear();
        g_installerState.Reset();
        InstallerEngine::ClearCanceled();
    }
    ~Fixture()
    {
        // A cancel request left set would stop the phases of whichever test runs next.
        InstallerEngine::ClearCanceled();
        g_installerState.Reset();
        g_installLog.Clear();
    }
};
}  // namespace

TEST(OperationList, EmptyListsRunEveryPhase)
{
    Fixture f;
    OperationList list;
    MessageList messages;
    // Validate has no operation to run here, so only the closing step at the end of the phase can
    // empty this path.
    g_installerState.targetPath = "left over";
    EXPECT_TRUE(list.Validate(messages));
    EXPECT_TRUE(g_installerState.targetPath.empty());  // the run state closed after the phase
    EXPECT_TRUE(list.ComputeTotals(messages));
    EXPECT_EQ(list.GetTotalSize(), 0u);
    EXPECT_TRUE(list.ConflictCheck(messages) && list.Preflight(messages) && list.Execute(messages) &&
                list.Postflight(messages));
    EXPECT_TRUE(messages.empty());
}

TEST(OperationList, WeightsBecomeSlicesAndBytesAddUp)
{
    Fixture f;
    OperationList list;
    // The two large sizes add up to more than 32 bits can hold, so the total shows that the sum is
    // kept in 64 bits. The weights sum to 4, which makes the shares 2/4, 1/4 and 1/4.
    list.Add(new Scripted("a", {}, 2, 3000000000u));
    list.Add(new Scripted("b", {}, 1, 3000000000u));
    list.Add(new Scripted("c", {}, 1, 1));
    MessageList messages;
    ASSERT_TRUE(list.ComputeTotals(messages));
    EXPECT_EQ(list.GetTotalSize(), 6000000001ull);
    const float expected[] = {0.5f, 0.25f, 0.25f};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(list.GetOperations()[i]->weight, expected[i]);

    // Each operation of Execute runs inside its slice.
    g_reports.clear();
    g_installProgress.Reset();
    g_installProgress.SetReporter([](float fraction) { g_reports.push_back(fraction); });
    EXPECT_TRUE(list.Execute(messages));
    // Removed so that later progress does not write into g_reports.
    g_installProgress.SetReporter(nullptr);
    ASSERT_EQ(g_reports.size(), 2u);  // the first slice starts at 0, where nothing is reported
    // The second slice starts at 0.5 and the third at 0.5 + 0.25 = 0.75; each report lies just
    // past its start.
    EXPECT_NEAR(g_reports[0], 0.501f, 1e-5);
    EXPECT_NEAR(g_reports[1], 0.751f, 1e-5);
    // Back at the base level: every range pushed for an operation was popped again.
    EXPECT_EQ(g_installProgress.GetDepth(), 1u);

    // Nothing weighs anything: equal slices.
    OperationList weightless;
    for (int i = 0; i < 4; ++i)
        weightless.Add(new Scripted("w", {}, 0));
    // The weights sum to 0, so each of the four operations gets 1/4.
    ASSERT_TRUE(weightless.ComputeTotals(messages));
    for (FileOperation* operation : weightless.GetOperations())
        EXPECT_FLOAT_EQ(operation->weight, 0.25f);
}

TEST(OperationList, EachOperationSeesTheOnesAfterItInItsPhase)
{
    Fixture f;
    OperationList list;
    std::vector<FileOperation*> seen, second;
    for (const char* name : {"a", "b", "c"}) {
        auto* operation = new Scripted(name);
        // Capturing by reference is fine because both vectors outlive the Execute call that runs
        // the hook.
        operation->during = [&] {
            seen.push_back(OperationList::GetNextOperation());
            second.push_back(OperationList::GetOperationAhead(2));
            EXPECT_EQ(OperationList::GetOperationAhead(0), nullptr);
        };
        list.Add(operation);
    }
    MessageList messages;
    EXPECT_TRUE(list.Execute(messages));
    const std::vector<FileOperation*>& all = list.GetOperations();
    // While a runs the next is b, while b runs it is c, and c has none after it.
    EXPECT_EQ(seen, (std::vector<FileOperation*>{all[1], all[2], nullptr}));
    // Two ahead of a is c; from b and c that place is already past the end.
    EXPECT_EQ(second, (std::vector<FileOperation*>{all[2], nullptr, nullptr}));
    // The phase put back the null list that was current before it, so there is nothing to look
    // ahead in.
    EXPECT_EQ(OperationList::GetNextOperation(), nullptr);
    EXPECT_EQ(OperationList::GetOperationAhead(1), nullptr);
}

TEST(OperationList, ErrorsStopOutsideNonfatalBlocks)
{
    Fixture f;
    ScopedTable labels(InstallerLocalization, {{"Error", "Error"}, {"Warning", "Warning"}});
    OperationList list;
    list.Add(new Scripted("first", InstallResult::MakeWarning("careful")));
    list.Add(new Scripted("second", InstallResult::MakeError("broken")));
    list.Add(new Scripted("third"));
    MessageList messages;
    // The warning from first is collected but does not stop the phase; the error from second does,
    // so third never runs and two messages remain.
    EXPECT_FALSE(list.Execute(messages));
    EXPECT_EQ(g_ran, (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].message, "broken");

    // Inside a nonfatal block the error is a logged MESSAGE and the phase goes on.
    g_ran.clear();
    messages.clear();
    g_installLog.Clear();
    // Entered before Execute, since the run state is closed only after the phase and the block
    // thus covers all three operations.
    g_installerState.EnterNonfatalBlock();
    OperationList nonfatal;
    nonfatal.Add(new Scripted("first"));
    nonfatal.Add(new Scripted("second", InstallResult::MakeError("broken")));
    nonfatal.Add(new Scripted("third"));
    EXPECT_TRUE(nonfatal.Execute(messages));
    EXPECT_EQ(g_ran, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(messages.empty());
    // Only the downgraded error leaves text in the log; the empty results of first and third add
    // none.
    EXPECT_EQ(g_installLog.GetEntryText(), "broken\r\n");
    // A CANCEL stops even there.
    OperationList cancelled;
    cancelled.Add(new Scripted("stop", InstallResult::MakeCancel("user")));
    cancelled.Add(new Scripted("never"));
    EXPECT_FALSE(cancelled.Execute(messages));
    // Had the phase gone on, the last name would be "never".
    EXPECT_EQ(g_ran.back(), "stop");
}

TEST(OperationList, ACancelRequestStopsEveryPhaseButPostflight)
{
    Fixture f;
    MessageList messages;
    auto build = [](OperationList& list) {
        auto* first = new Scripted("first");
        // The request arrives before first returns, so its empty result is the one turned into
        // CANCEL and second is not started.
        first->during = [] { InstallerEngine::Cancel(); };  // the user cancels while it runs
        list.Add(first);
        list.Add(new Scripted("second"));
    };
    OperationList list;
    build(list);
    EXPECT_FALSE(list.Execute(messages));
    EXPECT_EQ(g_ran, (std::vector<std::string>{"first"}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].severity, InstallResult::CANCEL);
    EXPECT_EQ(messages[0].message, "Cancelled.");

    // A result that is a CANCEL already keeps its own text.
    OperationList own;
    // The request made above is still set, so this checks that a result which is already a CANCEL
    // is not replaced by "Cancelled.".
    own.Add(new Scripted("own", InstallResult::MakeCancel("own words")));
    messages.clear();
    EXPECT_FALSE(own.Validate(messages));
    EXPECT_EQ(messages[0].message, "own words");

    // Postflight runs after the commit: a late cancel cannot fail it.
    g_ran.clear();
    messages.clear();
    OperationList committed;
    build(committed);
    // The hook asks for a cancel here too, but Postflight passes honourCancel as false: the empty
    // results stay below WARNING, second still runs and no message is added.
    EXPECT_TRUE(committed.Postflight(messages));
    EXPECT_EQ(g_ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(messages.empty());
}

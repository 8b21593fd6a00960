/*
 * Runs a list of operations phase by phase and turns their results into a decision to go on or
 * stop. The public phase methods differ only in the method pointer and the two flags they give
 * RunPhase, which passes each result through HandleOperationResult. ComputeTotals has to come
 * before the phases with progress, because they use the weights as fractions of the whole bar. The
 * file-level position lets a running operation look ahead in its own list.
 */
#include "OperationList.h"

#include "App/InstallLog.h"
#include "App/InstallProgress.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"

namespace Vardmoor {

namespace {
// Phases run one at a time, on one thread each: the list whose phase runs
// and the place of the operation that runs now.
const std::vector<FileOperation*>* g_running = nullptr;
size_t g_current = 0;
}  // namespace

OperationList::~OperationList()
{
    Clear();
}

void OperationList::Add(FileOperation* operation)
{
    operations_.push_back(operation);
}

void OperationList::Clear()
{
    for (FileOperation* operation : operations_)
        delete operation;
    operations_.clear();
    totalSize_ = 0;
}

void HandleOperationResult(InstallResult result, MessageList& messages, bool& continuePhase, bool honourCancel)
{
    // The request is looked at after the operation has returned, so its work is already done and
    // even its ERROR is replaced.
    if (honourCancel && InstallerEngine::IsCanceled() && result.severity != InstallResult::CANCEL)
        result = InstallResult::MakeCancel(FormatLocalized("{InstallCanceled}"));
    if (result.severity > InstallResult::WARNING) {
        // The downgrade must come before the test for the message list below: a MESSAGE ranks
        // under WARNING, so it reaches only the log.
        if (result.severity == InstallResult::ERROR && g_installerState.IsInNonfatalBlock())
            result.severity = InstallResult::MESSAGE;
        else
            continuePhase = false;
    }
    if (result.severity >= InstallResult::WARNING)
        messages.push_back(result);
    g_installLog.AddResult(result);
}

bool OperationList::RunPhase(InstallResult (FileOperation::*phase)(), MessageList& messages, bool withProgress,
                             bool honourCancel)
{
    bool continuePhase = true;
    float start = 0;
    // Kept so that a phase started from inside another list's operation gives that list its
    // position back.
    const std::vector<FileOperation*>* outer = g_running;
    size_t outerCurrent = g_current;
    g_running = &operations_;
    for (size_t i = 0; i < operations_.size(); ++i) {
        FileOperation* operation = operations_[i];
        g_current = i;
        if (withProgress) {
            // The slice starts where the earlier weights end: shares of 0.5, 0.25 and 0.25 start
            // at 0, 0.5 and 0.75.
            g_installProgress.PushRange(start, operation->weight);
            start += operation->weight;
        }
        HandleOperationResult((operation->*phase)(), messages, continuePhase, honourCancel);
        if (withProgress)
            g_installProgress.PopRange();
        if (!continuePhase)
            break;
    }
    g_running = outer;
    g_current = outerCurrent;
    g_installerState.CloseAll();
    return continuePhase;
}

FileOperation* OperationList::GetNextOperation()
{
    return GetOperationAhead(1);
}

FileOperation* OperationList::GetOperationAhead(size_t n)
{
    // With three operations and the second running (index 1), n = 1 gives index 2 and n = 2 gives
    // null.
    if (!g_running || n == 0 || g_current + n >= g_running->size())
        return nullptr;
    return (*g_running)[g_current + n];
}

bool OperationList::Validate(MessageList& messages)
{
    return RunPhase(&FileOperation::Validate, messages, false, true);
}

bool OperationList::RunComputeCost(MessageList& messages)
{
    return RunPhase(&FileOperation::ComputeCost, messages, false, true);
}

bool OperationList::ConflictCheck(MessageList& messages)
{
    return RunPhase(&FileOperation::ConflictCheck, messages, false, true);
}

bool OperationList::Preflight(MessageList& messages)
{
    return RunPhase(&FileOperation::Preflight, messages, true, true);
}

bool OperationList::Execute(MessageList& messages)
{
    return RunPhase(&FileOperation::Execute, messages, true, true);
}

bool OperationList::Postflight(MessageList& messages)
{
    return RunPhase(&FileOperation::Postflight, messages, true, false);
}

bool OperationList::ComputeTotals(MessageList& messages)
{
    // A stopped cost phase leaves the earlier total as it was and the weights unscaled.
    if (!RunComputeCost(messages))
        return false;
    totalSize_ = 0;
    double sum = 0;
    for (FileOperation* operation : operations_) {
        totalSize_ += operation->bytes;
        sum += operation->weight;
    }
    // A second pass is needed because the sum is known only after the first: weights 2, 1 and 1
    // become 0.5, 0.25 and 0.25.
    for (FileOperation* operation : operations_) {
        // Nothing weighs anything: equal slices rather than 0/0.
        operation->weight = sum > 0 ? float(operation->weight / sum) : float(1.0 / double(operations_.size()));
    }
    return true;
}

}  // namespace Vardmoor

// The ordered operations of one run, and the phase runners: each phase calls
// the same phase of every operation in script order, hands each result to one
// piece of result handling (cancellation, nonfatal blocks, the message list,
// the install log) and stops at the first result that must stop the run.
// After every phase the run state's scopes are closed (InstallerState::CloseAll).
#pragma once
#include <cstdint>
#include <vector>

#include "FileOperation.h"
#include "InstallResult.h"

namespace Vardmoor {

// Results worth showing (WARNING and up), appended by the phases and never
// cleared by them.
using MessageList = std::vector<InstallResult>;

class OperationList {
public:
    OperationList() = default;
    // Clear.
    virtual ~OperationList();
    OperationList(const OperationList&) = delete;
    OperationList& operator=(const OperationList&) = delete;

    // The list takes ownership.
    void Add(FileOperation* operation);
    // Deletes every operation; the total size becomes 0.
    void Clear();
    uint64_t GetTotalSize() const { return totalSize_; }
    const std::vector<FileOperation*>& GetOperations() const { return operations_; }

    // Each true when every operation ran and nothing stopped the phase.
    bool Validate(MessageList& messages);
    bool RunComputeCost(MessageList& messages);
    bool ConflictCheck(MessageList& messages);
    // These three run each operation inside its progress slice (its weight).
    bool Preflight(MessageList& messages);
    bool Execute(MessageList& messages);
    // The commit is done when Postflight runs: a cancel that arrives now
    // cannot undo it, so Postflight does not turn results into CANCEL.
    bool Postflight(MessageList& messages);

    // RunComputeCost; then the total of the disk bytes and each weight as its
    // share of the sum of all weights (equal shares when every weight is 0).
    bool ComputeTotals(MessageList& messages);

    // While an operation's phase runs, on its thread: the operation the
    // phase runs next (null after the last one, and outside every phase),
    // whose inputs the current one may ready while it does its own work.
    static FileOperation* GetNextOperation();
    // The same for the n-th operation after the current one (n = 1 is the
    // next one); null past the last one.
    static FileOperation* GetOperationAhead(size_t n);

private:
    bool RunPhase(InstallResult (FileOperation::*phase)(), MessageList& messages, bool withProgress,
                  bool honourCancel);

    std::vector<FileOperation*> operations_;
    uint64_t totalSize_ = 0;
};

// The handling of one operation's result: a cancel request turns it into
// CANCEL "{InstallCanceled}" (unless it is one, or honourCancel is false); an
// ERROR inside a nonfatal block becomes a MESSAGE; any other ERROR and every
// CANCEL clear the continue flag; WARNING and up go to the message list;
// every result goes to the install log.
void HandleOperationResult(InstallResult result, MessageList& messages, bool& continuePhase,
                           bool honourCancel = true);

}  // namespace Vardmoor

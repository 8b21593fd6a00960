// The object that runs an install: it owns the run's operation list and
// carries the flags the user interface and the operations consult.
#pragma once
#include "OperationList.h"

namespace Vardmoor {

class InstallerEngine : public OperationList {
public:
    // The cancel request: written by the user-interface thread, read between
    // operations and inside long loops by the install worker.
    static bool IsCanceled();
    // Asks the user interface to disable the Cancel button (posted), then
    // sets the flag.
    static void Cancel();
    // A run's start clears the flag.
    static void ClearCanceled();
};

}  // namespace Vardmoor

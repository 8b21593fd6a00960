// Shared between the thread, thread-local storage and pool sources; not part
// of the module's interface.
#pragma once
#include "System/Thread/Thread.h"

namespace Vardmoor {
namespace ThreadInternal {

// The TLS lock may be held while the list lock is taken, never the reverse.
extern Lock g_tlsLock;
extern Lock g_listLock;
// Its value on each library thread is the thread's record.
extern TlsSlot g_currentSlot;

// RegisterSlot without the module initialisation (used by it).
bool RegisterSlotUnchecked(TlsSlot* slot, TlsDestructor destructor);
// Reads a TLS value without disturbing the thread's last Windows error,
// which a failing caller may still be about to report.
void* ReadValue(uint32_t invertedIndex);

}  // namespace ThreadInternal
}  // namespace Vardmoor

/*
 * Puts Windows critical sections, events and interlocked counters behind small functions, and
 * builds one-time initialisation from a counter that picks the builder and a ready flag that lets
 * the waiters go.
 */
#include "System/Lock/Lock.h"

#include <cstring>

namespace Vardmoor {

void Lock::Initialize() { InitializeCriticalSection(&section_); }
void Lock::Enter() { EnterCriticalSection(&section_); }
void Lock::Leave() { LeaveCriticalSection(&section_); }

void Lock::Destroy()
{
    DeleteCriticalSection(&section_);
    std::memset(&section_, 0, sizeof(void*));
}

bool Lock::IsCreated() const
{
    void* first;
    // Windows sets a pointer at the start of the section, so storage must be zeroed before
    // Initialize for this to read as not created.
    std::memcpy(&first, &section_, sizeof first);
    return first != nullptr;
}

namespace Event {
HANDLE Create(HANDLE* handle)
{
    *handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return *handle;
}
void Set(HANDLE* handle) { SetEvent(*handle); }
void Wait(HANDLE* handle) { WaitForSingleObject(*handle, INFINITE); }
bool TimedWait(uint32_t milliseconds, HANDLE* handle)
{
    return WaitForSingleObject(*handle, milliseconds) == WAIT_OBJECT_0;
}
void Close(HANDLE* handle) { CloseHandle(*handle); }
}  // namespace Event

namespace Atomic {
int32_t Increment(volatile long* word) { return InterlockedIncrement(word); }
int32_t Decrement(volatile long* word) { return InterlockedDecrement(word); }
}  // namespace Atomic

bool RunOnceBegin(OnceFlag& flag)
{
    if (flag.ready.load(std::memory_order_acquire))
        return false;
    // The first thread gets 1 and builds; later ones get 2 or more and wait, forever if the
    // builder never reaches RunOnceDone.
    if (InterlockedIncrement(&flag.counter) == 1)
        return true;
    while (!flag.ready.load(std::memory_order_acquire))
        Sleep(1);
    return false;
}

// The release store pairs with the acquire loads, so a thread that sees ready also sees what was
// built.
void RunOnceDone(OnceFlag& flag) { flag.ready.store(1, std::memory_order_release); }

void RunOnce(OnceFlag& flag, void (*function)(void*), void* argument)
{
    if (RunOnceBegin(flag)) {
        function(argument);
        RunOnceDone(flag);
    }
}

}  // namespace Vardmoor

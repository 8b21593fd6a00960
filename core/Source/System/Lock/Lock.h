// Locks, events, interlocked counters and one-time initialisation: the thin
// layer of synchronisation the rest of the core library is built from.
#pragma once
#include <windows.h>
#include <atomic>
#include <cstdint>

namespace Vardmoor {

// A Windows critical section, recursive for its owner. Destroy zeroes the
// first word so a destroyed lock reads as never created.
class Lock {
public:
    void Initialize();
    void Enter();
    void Leave();
    void Destroy();
    bool IsCreated() const;

private:
    CRITICAL_SECTION section_;
};

// Enters on construction, leaves on destruction.
class LockHolder {
public:
    explicit LockHolder(Lock& lock) : lock_(lock) { lock_.Enter(); }
    ~LockHolder() { lock_.Leave(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    Lock& lock_;
};

// Unnamed auto-reset events, not signalled when created.
namespace Event {
HANDLE Create(HANDLE* handle);
void Set(HANDLE* handle);
void Wait(HANDLE* handle);
// True only when the object was signalled within the time.
bool TimedWait(uint32_t milliseconds, HANDLE* handle);
void Close(HANDLE* handle);
}  // namespace Event

namespace Atomic {
// Locked add; returns the new value.
int32_t Increment(volatile long* word);
int32_t Decrement(volatile long* word);
}  // namespace Atomic

// Zero in static storage, and constant-initialised: a flag used during static
// initialisation must never be reset by its own initialiser afterwards. The
// counter is never decremented, so the build runs once per process unless the
// owner clears both fields.
struct OnceFlag {
    std::atomic<uint8_t> ready{0};
    volatile long counter = 0;
};

// Runs function(argument) exactly once across all threads; later callers
// sleep 1 ms at a time until the first has finished.
void RunOnce(OnceFlag& flag, void (*function)(void*), void* argument);

// The same steps, for callers that build their object in place: true for the
// one caller that must build it and then call RunOnceDone.
bool RunOnceBegin(OnceFlag& flag);
void RunOnceDone(OnceFlag& flag);

}  // namespace Vardmoor

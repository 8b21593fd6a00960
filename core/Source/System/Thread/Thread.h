// Library threads, thread-local slots with value destructors, and a small
// pool of parked worker threads.
//
// Every library thread starts in one trampoline that gives it a
// ThreadRecord, lists it, and runs its thread-local destructors when its
// entry returns. Values set on threads the library did not create are
// cleaned up by a watcher thread once such a thread ends. The first thread
// that uses the module (the process's main thread, during static
// initialisation) is adopted as the main record.
#pragma once
#include <windows.h>
#include <cstdint>

#include "System/Lock/Lock.h"

namespace Vardmoor {

using ThreadEntry = uint32_t (*)(void* argument);

namespace ThreadState {
constexpr int32_t Held = 0;      // waits before running its entry
constexpr int32_t Running = 1;
constexpr int32_t Finished = -1; // the entry returned; result is valid
}  // namespace ThreadState

// One block from the C runtime heap (not the allocator stack, so records
// can come and go while the allocator is being torn down).
struct ThreadRecord {
    HANDLE handle;              // null for the adopted main thread
    uint32_t id;
    void* argument;
    ThreadEntry entry;
    volatile int32_t state;     // ThreadState
    volatile long references;   // creator's and the thread's own
    uint32_t result;
    int64_t heartbeat;          // watchdog fields; always zero here
    int64_t timeout;
    char name[1];               // the name, stored with the record
};

namespace ThreadFlags {
// Creates the OS thread suspended, in state Held. Nothing in the library
// resumes such a thread.
constexpr uint32_t Held = 0x1;
}  // namespace ThreadFlags

namespace Thread {
// Creates the locks and the current-thread slot and adopts the calling
// thread as the main thread; runs once. Every entry point calls it.
void Initialize();
// Module shutdown: runs the calling (main) thread's thread-local
// destructors, unlists and frees the main record.
void Shutdown();

// Starts a thread running entry(argument) and stores its record, on which
// the caller holds one reference (drop it with Release). When the OS
// refuses the thread: false, and null is stored. Stack size 0 is the
// default.
bool Create(ThreadEntry entry, void* argument, ThreadRecord** record, const char* name,
            uint32_t flags, uint32_t stackSize);
// A detached thread: the creator keeps no reference. False when the OS
// refuses the thread.
bool Start(ThreadEntry entry, void* argument, const char* name);
// Waits without time-out for the thread to end: its entry has returned and
// the system has ended the thread too. True at once when it has; false for
// null, the adopted main thread while it runs, or a failed wait.
bool Wait(ThreadRecord* record);
// Drops one reference; the last closes the handle, unlists and frees the
// record. Null does nothing (false).
bool Release(ThreadRecord* record);
// The calling thread's record; null on a thread the library did not create.
ThreadRecord* GetCurrent();
// The number of listed records (library threads alive plus the main one).
int CountRecords();
// Waits, at most boundMs, until every other thread of the process (ours,
// the runtime's, the system's) runs program code: each has begun it, and
// one that has left it (an ending worker) is gone. Called just before a
// process ends: 32-bit Wine kills the whole process with SIGSEGV when it
// ends while one of its threads is inside Wine's own thread start-up, after
// all the work is done. A thread held suspended costs the bound.
void WaitForStartingThreads(uint32_t boundMs);
}  // namespace Thread

using TlsDestructor = void (*)(void* value);

// A static object of the module that owns the value.
struct TlsSlot {
    uint32_t index;           // the TLS index bitwise inverted: 0 = not allocated
    TlsDestructor destructor; // runs with a thread's non-null value when it ends
};

namespace ThreadLocalStorage {
// Room in the slot table; registration beyond it is refused.
constexpr int MaxSlots = 128;
// Threads not created by the library whose values get cleaned up.
constexpr int MaxForeignEntries = 16;

// Allocates the slot once; true when it is (or already was) allocated.
bool AllocateSlot(TlsSlot* slot, TlsDestructor destructor);
// Allocates a Windows TLS index for the slot and lists it. False when
// Windows has no index left or the table is full.
bool RegisterSlot(TlsSlot* slot, TlsDestructor destructor);
// Null when the slot is unallocated or the thread has no value.
void* GetValue(const TlsSlot* slot);
// Sets the calling thread's value. On a thread the library did not create,
// a non-null value of a slot with a destructor is handed to a watcher that
// destroys it after the thread ends (not when 16 such values are pending).
void SetValue(TlsSlot* slot, void* value);
// The calling thread's value; on first use allocates the slot, and sets and
// returns factory()'s value. Null when the slot cannot be allocated.
void* GetOrCreate(TlsSlot* slot, void* (*factory)(), TlsDestructor destructor);
// Runs the calling thread's destructors in slot order. Each value is taken
// out of its slot before its destructor runs, so a later use makes a fresh
// value.
void RunDestructors();
// A destructor for values made with operator new.
void DeleteValue(void* value);
// Module shutdown: wakes every watcher, waits for each to have destroyed
// its values, and records no foreign values after.
void Shutdown();
// Foreign values waiting for their thread to end.
int CountForeignEntries();
}  // namespace ThreadLocalStorage

namespace ThreadPool {

using Job = void (*)(void* argument);

struct Pool;

struct Worker {
    ThreadRecord* record;
    HANDLE wake;                 // auto-reset
    HANDLE done;                 // auto-reset
    Job volatile function;       // null while idle
    void* volatile argument;
    // Set by Run: the worker goes back there once its job is done.
    Pool* volatile home;
    // Of the job last posted: running, done, or a waiter blocked on done.
    // The done event is set only for a waiter that blocked, so a job that
    // ends before it is waited for costs no signal and no blocking wait.
    volatile long progress;
};

// Zero-filled until Initialize; owned by its user.
struct Pool {
    Lock lock;
    Worker** idle;  // used as a stack: the last entry is reused first
    int count;
    int capacity;
    int running;  // workers Run gave a job that have not come back yet
};

void Initialize(Pool* pool);
// Fills workers[0..count): idle workers first, last returned first, then new
// ones. When a worker cannot be made: false, and nothing is taken (the
// caller does the work itself).
bool Acquire(Pool* pool, int count, Worker** workers);
// False when the worker already has a job; else hands it over.
bool Post(Worker* worker, void* argument, Job function);
void WaitDone(Worker* worker);
void Return(Pool* pool, int count, Worker** workers);
// The job on an idle worker, or a new one, which goes back to the pool by
// itself once the job has returned: for jobs nobody waits on. False when no
// worker can be made.
bool Run(Pool* pool, void* argument, Job function);
// Waits until every job Run started has returned, then stops and frees the
// idle workers and the lock. Workers taken with Acquire and not returned
// are not stopped.
void Destroy(Pool* pool);

// The parts, for users that manage a worker on their own. Null when the
// thread cannot be started.
Worker* CreateWorker();
void StopWorker(Worker* worker);

// Whether the calling thread is a worker of some pool: a job that runs there
// is already one share of a split, and does not split its own work again.
bool IsWorkerThread();
// Jobs handed to parked workers since the process started, of every pool:
// each sets a wake event, a round trip to Wine's server.
uint32_t CountWakeUps();
// The processors this process may run on (its affinity), at least 1: what
// work is split by. The processor's own core count can be far more.
uint32_t CountProcessors();

// ---- A queue of tasks ------------------------------------------------------------------
// Tasks run first in, first out on workers of the queue's own, taken from a
// pool for as long as the queue is open. One thread, the queue's owner,
// opens it, pushes tasks and waits for them: a task it waits for that no
// worker has taken yet runs on the owner itself, and while a worker runs
// it the owner runs the tasks queued behind it. So a task costs a hand-off
// only when a worker was asleep for want of work, and an owner that waits
// helps rather than idles.

constexpr int MaxQueueWorkers = 7;

struct Task {
    Job function;
    void* argument;
    Task* volatile next;
    Task* previous;
    // Queued, running, done, or running with the owner blocked on it.
    volatile long state;
};

struct Queue;

// One worker of a queue, serving it from its open to its close.
struct QueueServer {
    Queue* queue;
    Worker* worker;
};

// Zero-filled until Open; owned by its owner.
struct Queue {
    Pool* pool;
    Lock lock;
    Task* volatile head;
    Task* tail;
    HANDLE done;  // auto-reset: the owner's, blocked on a running task
    bool closing;
    int workerCount;
    QueueServer servers[MaxQueueWorkers];
    Worker* sleeping[MaxQueueWorkers];  // workers waiting on their wake event for a task
    int sleepingCount;
};

// Takes up to workers of the pool (at most MaxQueueWorkers) for the queue;
// with none (0 asked, or none to be had) every task runs on the owner, in
// Wait and Close. False only when the queue's event cannot be made.
bool Open(Queue* queue, Pool* pool, int workers);
// Queues the task, which must not be queued or running already, and wakes
// an idle worker for it.
void Push(Queue* queue, Task* task, Job function, void* argument);
// Returns once the task has run (at once when it has or was never pushed).
void Wait(Queue* queue, Task* task);
// Whether the task has run; never blocks.
bool IsDone(const Task* task);
// Runs or waits for every task pushed, then gives the workers back to the
// pool. The queue may be opened again.
void Close(Queue* queue);
}  // namespace ThreadPool

}  // namespace Vardmoor

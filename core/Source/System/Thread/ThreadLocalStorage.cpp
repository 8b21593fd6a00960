// Thread-local slots with value destructors, and the watchers that run those
// destructors for threads the library did not create.
#include <cstdlib>

#include "System/Module/Using.h"
#include "System/Thread/ThreadLocal.h"

namespace Vardmoor {

using namespace ThreadInternal;

namespace {

// Guarded by the TLS lock.
TlsSlot* g_slots[ThreadLocalStorage::MaxSlots];
int g_slotCount;

// One value set on a thread the library did not create. The entries of one
// thread share its handle, wake event and watcher handle.
struct ForeignEntry {
    HANDLE thread;   // duplicated handle of the watched thread
    HANDLE wake;     // manual-reset: set at module shutdown
    HANDLE watcher;  // the watcher thread, for shutdown to wait on
    uint32_t threadId;
    void* value;
    TlsDestructor destructor;
};

// Guarded by the TLS lock.
ForeignEntry g_foreign[ThreadLocalStorage::MaxForeignEntries];
int g_foreignCount;
// Set by the module shutdown: values set after it are not watched, since no
// watcher may be started or waited for any more.
bool g_foreignClosed;

// What a watcher needs; it owns both handles and the block.
struct WatchRequest {
    HANDLE thread;
    HANDLE wake;
};

void RemoveForeign(int at)
{
    g_foreign[at] = g_foreign[--g_foreignCount];
}

void RunForeignDestructors(HANDLE thread)
{
    LockHolder hold(g_tlsLock);
    HANDLE watcher = nullptr;
    for (int i = 0; i < g_foreignCount;) {
        if (g_foreign[i].thread != thread) {
            ++i;
            continue;
        }
        ForeignEntry entry = g_foreign[i];
        RemoveForeign(i);
        watcher = entry.watcher;
        entry.destructor(entry.value);
    }
    // Null when the module shutdown has taken the handle to wait on it.
    if (watcher)
        CloseHandle(watcher);
}

uint32_t ForeignThreadWatcher(void* argument)
{
    WatchRequest request = *static_cast<WatchRequest*>(argument);
    free(argument);
    HANDLE handles[2] = {request.thread, request.wake};
    MsgWaitForMultipleObjects(2, handles, FALSE, INFINITE, 0);
    RunForeignDestructors(request.thread);
    // Safe now: nobody reaches the event once this thread's entries are gone.
    CloseHandle(request.thread);
    CloseHandle(request.wake);
    return 0;
}

// A thread id is reused once its thread has ended, so an entry counts as the
// calling thread's only while the thread it watches is still running.
int FindLiveEntry(uint32_t threadId)
{
    for (int i = 0; i < g_foreignCount; ++i)
        if (g_foreign[i].threadId == threadId && WaitForSingleObject(g_foreign[i].thread, 0) == WAIT_TIMEOUT)
            return i;
    return -1;
}

void WatchForeignThread(void* value, TlsDestructor destructor)
{
    LockHolder hold(g_tlsLock);
    if (g_foreignClosed || g_foreignCount >= ThreadLocalStorage::MaxForeignEntries)
        return;
    uint32_t threadId = GetCurrentThreadId();
    int same = FindLiveEntry(threadId);
    if (same >= 0) {
        ForeignEntry entry = g_foreign[same];
        entry.value = value;
        entry.destructor = destructor;
        g_foreign[g_foreignCount++] = entry;
        return;
    }

    HANDLE process = GetCurrentProcess();
    HANDLE thread = nullptr;
    if (!DuplicateHandle(process, GetCurrentThread(), process, &thread, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* request = static_cast<WatchRequest*>(malloc(sizeof(WatchRequest)));
    if (!wake || !request) {
        free(request);
        if (wake)
            CloseHandle(wake);
        CloseHandle(thread);
        return;
    }
    request->thread = thread;
    request->wake = wake;
    ThreadRecord* record = nullptr;
    if (!Thread::Create(ForeignThreadWatcher, request, &record, "", 0, 0)) {
        free(request);
        CloseHandle(wake);
        CloseHandle(thread);
        return;
    }
    // The shutdown waits on this handle. Stored before the lock is left, so
    // every later copy of the entry carries it too.
    HANDLE watcher = nullptr;
    bool duplicated = DuplicateHandle(process, record->handle, process, &watcher, SYNCHRONIZE, FALSE, 0);
    Thread::Release(record);
    if (!duplicated) {
        // Without a handle to wait on, let the watcher go at once: it finds
        // no entry and closes what it was given.
        SetEvent(wake);
        return;
    }
    g_foreign[g_foreignCount++] = ForeignEntry{thread, wake, watcher, threadId, value, destructor};
}

}  // namespace

namespace ThreadInternal {

bool RegisterSlotUnchecked(TlsSlot* slot, TlsDestructor destructor)
{
    DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
        return false;
    LockHolder hold(g_tlsLock);
    if (g_slotCount >= ThreadLocalStorage::MaxSlots) {
        TlsFree(index);
        return false;
    }
    slot->destructor = destructor;
    // Published last: readers test the index without the lock.
    __atomic_store_n(&slot->index, ~uint32_t(index), __ATOMIC_RELEASE);
    g_slots[g_slotCount++] = slot;
    return true;
}

void* ReadValue(uint32_t invertedIndex)
{
    if (!invertedIndex)
        return nullptr;
    DWORD error = GetLastError();
    void* value = TlsGetValue(~invertedIndex);
    SetLastError(error);
    return value;
}

}  // namespace ThreadInternal

namespace ThreadLocalStorage {

bool AllocateSlot(TlsSlot* slot, TlsDestructor destructor)
{
    Thread::Initialize();
    LockHolder hold(g_tlsLock);
    if (slot->index)
        return true;
    return RegisterSlotUnchecked(slot, destructor);
}

bool RegisterSlot(TlsSlot* slot, TlsDestructor destructor)
{
    Thread::Initialize();
    return RegisterSlotUnchecked(slot, destructor);
}

void* GetValue(const TlsSlot* slot)
{
    return ReadValue(__atomic_load_n(&slot->index, __ATOMIC_ACQUIRE));
}

void SetValue(TlsSlot* slot, void* value)
{
    uint32_t index = __atomic_load_n(&slot->index, __ATOMIC_ACQUIRE);
    if (!index)
        return;
    TlsSetValue(~index, value);
    if (slot->destructor && value && !Thread::GetCurrent())
        WatchForeignThread(value, slot->destructor);
}

void* GetOrCreate(TlsSlot* slot, void* (*factory)(), TlsDestructor destructor)
{
    if (!__atomic_load_n(&slot->index, __ATOMIC_ACQUIRE) && !AllocateSlot(slot, destructor))
        return nullptr;
    void* value = GetValue(slot);
    if (!value) {
        value = factory();
        SetValue(slot, value);
    }
    return value;
}

void RunDestructors()
{
    Thread::Initialize();
    LockHolder hold(g_tlsLock);
    for (int i = 0; i < g_slotCount; ++i) {
        TlsSlot* slot = g_slots[i];
        if (!slot->destructor)
            continue;
        void* value = ReadValue(slot->index);
        if (!value)
            continue;
        // Out of the slot first: a use after this point (a failing close in
        // a later shutdown) makes a fresh value instead of reaching this one.
        TlsSetValue(~slot->index, nullptr);
        slot->destructor(value);
    }
}

void DeleteValue(void* value) { operator delete(value); }

void Shutdown()
{
    Thread::Initialize();
    g_tlsLock.Enter();
    g_foreignClosed = true;
    while (g_foreignCount > 0) {
        ForeignEntry& last = g_foreign[g_foreignCount - 1];
        HANDLE thread = last.thread;
        HANDLE watcher = last.watcher;
        // This call closes the watcher handle now, not the watcher.
        for (int i = 0; i < g_foreignCount; ++i)
            if (g_foreign[i].thread == thread)
                g_foreign[i].watcher = nullptr;
        SetEvent(last.wake);
        // The watcher needs the lock to run the destructors.
        g_tlsLock.Leave();
        while (WaitForSingleObjectEx(watcher, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
        }
        CloseHandle(watcher);
        g_tlsLock.Enter();
    }
    g_tlsLock.Leave();
}

int CountForeignEntries()
{
    Thread::Initialize();
    LockHolder hold(g_tlsLock);
    return g_foreignCount;
}

}  // namespace ThreadLocalStorage

namespace {
const char* const TlsUses[] = {"Vardmoor::Memory", "Vardmoor::Thread"};
// Constructed before, and so released after, every other global object.
ModuleRegistration g_tlsModule __attribute__((init_priority(106))) (
    "Vardmoor::ThreadLocalStorage", ThreadLocalStorage::Shutdown, TlsUses, 2);
}  // namespace

}  // namespace Vardmoor

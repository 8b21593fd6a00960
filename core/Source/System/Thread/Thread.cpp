// Thread records, the thread list and the trampoline every library thread
// starts in.
#include "System/Thread/Thread.h"

#include <process.h>
#include <cstdlib>
#include <cstring>

#include "System/Module/Using.h"
#include "System/Thread/ThreadLocal.h"

namespace Vardmoor {

namespace ThreadInternal {
Lock g_tlsLock;
Lock g_listLock;
TlsSlot g_currentSlot;
}  // namespace ThreadInternal

using namespace ThreadInternal;

namespace {

OnceFlag g_initialized;
ThreadRecord* g_mainRecord;

// The thread list: an ordered set of record pointers in the C runtime heap,
// made on the first insertion and released when it becomes empty. Like the
// records themselves it stays off the allocator stack, because library
// threads may still end while the allocator is being torn down.
ThreadRecord** g_list;
int g_listCount;
int g_listCapacity;

// The first position whose record is not below the given one.
int ListPosition(ThreadRecord* record)
{
    int low = 0, high = g_listCount;
    while (low < high) {
        int middle = (low + high) / 2;
        if (g_list[middle] < record)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

bool ListInsert(ThreadRecord* record)
{
    LockHolder hold(g_listLock);
    if (g_listCount == g_listCapacity) {
        int capacity = g_listCapacity ? g_listCapacity * 2 : 16;
        void* grown = realloc(g_list, sizeof(ThreadRecord*) * size_t(capacity));
        if (!grown)
            return false;
        g_list = static_cast<ThreadRecord**>(grown);
        g_listCapacity = capacity;
    }
    int at = ListPosition(record);
    memmove(g_list + at + 1, g_list + at, sizeof(ThreadRecord*) * size_t(g_listCount - at));
    g_list[at] = record;
    ++g_listCount;
    return true;
}

void ListRemove(ThreadRecord* record)
{
    LockHolder hold(g_listLock);
    int at = ListPosition(record);
    if (at == g_listCount || g_list[at] != record)
        return;
    --g_listCount;
    memmove(g_list + at, g_list + at + 1, sizeof(ThreadRecord*) * size_t(g_listCount - at));
    if (g_listCount == 0) {
        free(g_list);
        g_list = nullptr;
        g_listCapacity = 0;
    }
}

ThreadRecord* NewRecord(ThreadEntry entry, void* argument, const char* name, int32_t state,
                        long references)
{
    size_t length = name ? strlen(name) : 0;
    auto* record = static_cast<ThreadRecord*>(calloc(1, sizeof(ThreadRecord) + length));
    if (!record)
        return nullptr;
    record->entry = entry;
    record->argument = argument;
    record->state = state;
    record->references = references;
    if (length)
        memcpy(record->name, name, length);
    if (!ListInsert(record)) {
        free(record);
        return nullptr;
    }
    return record;
}

void FreeRecord(ThreadRecord* record)
{
    if (record->handle)
        CloseHandle(record->handle);
    ListRemove(record);
    free(record);
}

void RegisterMainThread()
{
    g_mainRecord = NewRecord(nullptr, nullptr, "", ThreadState::Running, 1);
    if (g_mainRecord)
        TlsSetValue(~g_currentSlot.index, g_mainRecord);
}

void InitializeOnce(void*)
{
    g_tlsLock.Initialize();
    g_listLock.Initialize();
    if (RegisterSlotUnchecked(&g_currentSlot, nullptr))
        RegisterMainThread();
}

unsigned __stdcall ThreadMain(void* argument)
{
    auto* record = static_cast<ThreadRecord*>(argument);
    TlsSetValue(~g_currentSlot.index, record);
    // The creator writes the state once, after the handle and id are stored.
    while (__atomic_load_n(&record->state, __ATOMIC_ACQUIRE) == ThreadState::Held)
        Sleep(1);
    uint32_t result = record->entry(record->argument);
    record->result = result;
    ThreadLocalStorage::RunDestructors();
    __atomic_store_n(&record->state, ThreadState::Finished, __ATOMIC_RELEASE);
    TlsSetValue(~g_currentSlot.index, nullptr);
    Thread::Release(record);
    return result;
}

}  // namespace

namespace Thread {

void Initialize() { RunOnce(g_initialized, InitializeOnce, nullptr); }

void Shutdown()
{
    if (!g_initialized.ready.load(std::memory_order_acquire))
        return;
    ThreadLocalStorage::RunDestructors();
    if (!g_mainRecord)
        return;
    if (GetCurrent() == g_mainRecord)
        TlsSetValue(~g_currentSlot.index, nullptr);
    FreeRecord(g_mainRecord);
    g_mainRecord = nullptr;
}

bool Create(ThreadEntry entry, void* argument, ThreadRecord** out, const char* name,
            uint32_t flags, uint32_t stackSize)
{
    Initialize();
    if (out)
        *out = nullptr;
    ThreadRecord* record = NewRecord(entry, argument, name, ThreadState::Held, 2);
    if (!record)
        return false;
    unsigned id = 0;
    uintptr_t handle = _beginthreadex(nullptr, stackSize, ThreadMain, record,
                                      (flags & ThreadFlags::Held) ? CREATE_SUSPENDED : 0, &id);
    if (!handle) {
        // No thread will ever drop its reference, so the record goes now.
        FreeRecord(record);
        return false;
    }
    record->handle = reinterpret_cast<HANDLE>(handle);
    record->id = id;
    if (!(flags & ThreadFlags::Held))
        __atomic_store_n(&record->state, ThreadState::Running, __ATOMIC_RELEASE);
    if (out)
        *out = record;
    else
        Release(record);
    return true;
}

bool Start(ThreadEntry entry, void* argument, const char* name)
{
    return Create(entry, argument, nullptr, name, 0, 0);
}

bool Wait(ThreadRecord* record)
{
    if (!record)
        return false;
    // The handle, not the state: the state reads Finished as soon as the
    // entry returns, while the thread still has its detach callbacks and
    // Wine's own exit to run, and 32-bit Wine kills a process that ends
    // then (SIGSEGV or SIGKILL), as one that stops its workers at exit does.
    if (record->handle)
        return WaitForSingleObject(record->handle, INFINITE) == WAIT_OBJECT_0;
    // The adopted main thread cannot be waited for.
    return __atomic_load_n(&record->state, __ATOMIC_ACQUIRE) == ThreadState::Finished;
}

bool Release(ThreadRecord* record)
{
    if (!record)
        return false;
    if (InterlockedDecrement(&record->references) == 0)
        FreeRecord(record);
    return true;
}

ThreadRecord* GetCurrent()
{
    Initialize();
    return static_cast<ThreadRecord*>(ReadValue(g_currentSlot.index));
}

int CountRecords()
{
    Initialize();
    LockHolder hold(g_listLock);
    return g_listCount;
}

}  // namespace Thread

namespace {
const char* const ThreadUses[] = {"Vardmoor::Memory"};
// Constructed before, and so released after, every other global object.
ModuleRegistration g_threadModule __attribute__((init_priority(105))) (
    "Vardmoor::Thread", Thread::Shutdown, ThreadUses, 1);

// Adopting during static initialisation makes the process's main thread the
// main record, whichever thread happens to use the module first.
struct MainThreadAdoption {
    MainThreadAdoption() { Thread::Initialize(); }
} g_adoption __attribute__((init_priority(105)));
}  // namespace

}  // namespace Vardmoor

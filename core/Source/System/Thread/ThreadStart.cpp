// A thread counts as started once it has run the program's attach
// callback (the main thread its process-attach one): by then it runs PE
// code, past Wine's start-up of it. After its detach callback it counts as
// not started until the system no longer lists it.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>

#include "System/Thread/Thread.h"

namespace Vardmoor {
namespace {

// The ids of the threads past their attach callback and not yet at their
// detach one. 0 is a free entry.
constexpr int MaxStarted = 1024;
std::atomic<DWORD> g_started[MaxStarted];

void NTAPI NoteThread(PVOID, DWORD reason, PVOID)
{
    DWORD id = GetCurrentThreadId();
    if (reason == DLL_THREAD_ATTACH || reason == DLL_PROCESS_ATTACH) {
        for (std::atomic<DWORD>& entry : g_started) {
            DWORD free = 0;
            if (entry.compare_exchange_strong(free, id))
                return;
        }
    } else if (reason == DLL_THREAD_DETACH) {
        for (std::atomic<DWORD>& entry : g_started) {
            DWORD mine = id;
            if (entry.compare_exchange_strong(mine, 0))
                return;
        }
    }
}

// The loader calls every callback the C runtime's table holds, which runs
// from its .CRT$XLA to its .CRT$XLZ.
__attribute__((used, section(".CRT$XLY"))) const PIMAGE_TLS_CALLBACK g_noteThread = NoteThread;

bool HasStarted(DWORD id)
{
    for (const std::atomic<DWORD>& entry : g_started)
        if (entry.load() == id)
            return true;
    return false;
}

// False when another thread of this process has not started yet (or the
// threads cannot be listed, so that nothing waits for what it cannot see).
bool AllOthersStarted()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return true;
    DWORD process = GetCurrentProcessId();
    DWORD self = GetCurrentThreadId();
    bool all = true;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more && all; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self && !HasStarted(entry.th32ThreadID))
            all = false;
    CloseHandle(snapshot);
    return all;
}

}  // namespace

void Thread::WaitForStartingThreads(uint32_t boundMs)
{
    DWORD begin = GetTickCount();
    while (!AllOthersStarted() && GetTickCount() - begin < boundMs)
        Sleep(1);
}

}  // namespace Vardmoor

// The main of every test program.
//
// gtest gives each thread that first uses its per-thread state (a
// SCOPED_TRACE, a failed assertion) a thread of its own that watches it end.
// When that happens in the last test, the watcher may still be starting as
// the process ends, and 32-bit Wine then kills the whole process with SIGSEGV
// after every test has passed: the signal that ends the other threads reaches
// the new one before Wine has set it up to take signals. So a test program
// does not end while one of its threads is still starting.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>

#include <gtest/gtest.h>

namespace {

// The ids of the threads that have run the program's thread-attach callback
// and not yet its detach one: past their start. 0 is a free entry.
constexpr int MaxStarted = 1024;
std::atomic<DWORD> g_started[MaxStarted];

void NTAPI NoteThread(PVOID, DWORD reason, PVOID)
{
    DWORD id = GetCurrentThreadId();
    if (reason == DLL_THREAD_ATTACH) {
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

// A thread that never starts (one held suspended) costs the bound, no more.
void WaitForThreadsToStart(DWORD bound)
{
    DWORD begin = GetTickCount();
    while (!AllOthersStarted() && GetTickCount() - begin < bound)
        Sleep(1);
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    WaitForThreadsToStart(10000);
    return result;
}

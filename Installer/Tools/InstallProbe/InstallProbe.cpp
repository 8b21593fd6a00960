// The installer with a probe on its file stack, for the fault run and the
// install bench; never shipped. From the environment:
//   VARDMOOR_PROBE=1             each step's file-stack requests and time
//                                (also by kind: count and milliseconds
//                                inside them but outside the requests
//                                nested in them, summed over threads), and at
//                                exit the peak private bytes and working
//                                set, on the standard error stream (and the
//                                jobs handed to parked pool workers in each
//                                step that had any); with
//                                VARDMOOR_PROBE=2 also, at the end of each
//                                step, the bytes and blocks the allocator
//                                holds then and at most since the last step,
//                                and the private bytes
//   VARDMOOR_PROBE_KILL=STEP:N   ends the process (TerminateProcess, exit
//                                code 9) at the Nth request of that step
//   VARDMOOR_PROBE_KILL_KIND=KIND  with it, N counts only the step's
//                                requests of that kind (Move, Delete, ...:
//                                the report's names)
//   VARDMOOR_PROBE_HOLD=STEP:N   holds the thread making the Nth request of
//                                that step, once: sets the named event
//                                "Local\Vardmoor Probe Held", waits for
//                                "Local\Vardmoor Probe Release" (120 s at
//                                most), then lets the request go on
// Steps are the install flow's (SetInstallPhaseObserver); the layer goes on
// the stack when the first one begins, after start-up.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "App/InstallerEngine.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {
namespace {

std::mutex g_lock;
std::string g_step = "start-up";
uint32_t g_requests = 0;
uint32_t g_byKind[FileOp::SlotCount] = {};
int64_t g_kindTicks[FileOp::SlotCount] = {};  // inside the requests below the probe, summed over threads
// The time of the requests made inside the running one on this thread (a
// recursive enumeration's folders, its callbacks' requests): each kind's
// time is its own, not its nested requests' again.
thread_local int64_t t_nestedTicks = 0;
LARGE_INTEGER g_stepStart;
LARGE_INTEGER g_frequency;
bool g_report = false;
uint32_t g_wakeUps = 0;  // the pools' count at the step's start
std::string g_killStep;
uint32_t g_killAt = 0;
int g_killKind = -1;  // the slot counted, or -1 for every request
bool g_pushed = false;
std::string g_holdStep;
uint32_t g_holdAt = 0;
bool g_held = false;
HANDLE g_heldEvent = nullptr;
HANDLE g_releaseEvent = nullptr;
constexpr DWORD HoldBound = 120000;

// What the allocator holds: requested bytes (its own header and the heap's
// left out) and blocks, counted from the probe's start.
bool g_heapReport = false;
std::atomic<int64_t> g_heapBytes{0};
std::atomic<int64_t> g_heapPeak{0};
std::atomic<int64_t> g_heapBlocks{0};
// Live blocks by requested size (the last slot: every larger one), and as
// the last step left them, to tell what each step kept.
constexpr size_t SizeSlots = 1025;
std::atomic<int32_t> g_bySize[SizeSlots];
int32_t g_bySizeBefore[SizeSlots];

void NoteBlock(int64_t size, int32_t count)
{
    if (size >= 0)
        g_bySize[std::min<size_t>(size_t(size), SizeSlots - 1)] += count;
}

void NoteHeap(int64_t bytes, int64_t blocks)
{
    int64_t now = g_heapBytes += bytes;
    g_heapBlocks += blocks;
    for (int64_t peak = g_heapPeak; now > peak && !g_heapPeak.compare_exchange_weak(peak, now);) {
    }
}

bool HeapAllocate(MemoryLayer* layer, MemoryRequest* request)
{
    bool ok = MemoryStack::PassDown(layer, request);
    if (ok && request->pointer) {
        NoteHeap(int64_t(request->size), 1);
        NoteBlock(int64_t(request->size), 1);
    }
    return ok;
}

bool HeapFree(MemoryLayer* layer, MemoryRequest* request)
{
    bool known = request->pointer != nullptr;
    request->oldSize = -1;
    bool ok = MemoryStack::PassDown(layer, request);
    if (known && request->oldSize >= 0) {
        NoteHeap(-int64_t(request->oldSize), -1);
        NoteBlock(request->oldSize, -1);
    }
    return ok;
}

bool HeapReallocate(MemoryLayer* layer, MemoryRequest* request)
{
    bool had = request->pointer != nullptr;
    request->oldSize = -1;
    bool ok = MemoryStack::PassDown(layer, request);
    if (ok) {
        NoteHeap(int64_t(request->size) - (had && request->oldSize >= 0 ? request->oldSize : 0), had ? 0 : 1);
        if (had)
            NoteBlock(request->oldSize, -1);
        NoteBlock(int64_t(request->size), 1);
    }
    return ok;
}

const MemoryLayer HeapCountLayer = {&HeapCountLayer, nullptr, {HeapAllocate, nullptr, HeapFree, HeapReallocate, nullptr}};

// "STEP:N" into its step and count; the count is 0 when there is none.
void ParsePoint(const char* text, std::string& step, uint32_t& at)
{
    if (!text || !std::strchr(text, ':'))
        return;
    const char* colon = std::strrchr(text, ':');
    step.assign(text, static_cast<size_t>(colon - text));
    at = static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10));
}

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to)
{
    return double(to.QuadPart - from.QuadPart) * 1000.0 / double(g_frequency.QuadPart);
}

bool ProbeOperation(FileLayer* layer, FileRequest* request)
{
    bool hold = false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        ++g_requests;
        int slot = FileOp::Slot(request->operation);
        if (slot >= 0 && slot < FileOp::SlotCount)
            ++g_byKind[slot];
        if (g_holdAt && !g_held && g_requests == g_holdAt && g_step == g_holdStep)
            hold = g_held = true;
        uint32_t counted = g_killKind < 0 ? g_requests : slot == g_killKind ? g_byKind[slot] : 0;
        if (g_killAt && counted == g_killAt && g_step == g_killStep) {
            // Not while a thread is starting: Wine would end with SIGSEGV,
            // not code 9.
            Thread::WaitForStartingThreads(5000);
            TerminateProcess(GetCurrentProcess(), 9);
        }
    }
    // Outside the lock: the other threads' requests go on meanwhile.
    if (hold) {
        SetEvent(g_heldEvent);
        if (WaitForSingleObject(g_releaseEvent, HoldBound) != WAIT_OBJECT_0)
            std::fprintf(stderr, "probe: never released, going on\n");
    }
    LARGE_INTEGER start, end;
    int64_t outer = t_nestedTicks;
    t_nestedTicks = 0;
    QueryPerformanceCounter(&start);
    bool result = FileStack::PassDown(layer, request);
    QueryPerformanceCounter(&end);
    int64_t elapsed = end.QuadPart - start.QuadPart;
    int64_t own = elapsed - t_nestedTicks;
    t_nestedTicks = outer + elapsed;
    int slot = FileOp::Slot(request->operation);
    if (slot >= 0 && slot < FileOp::SlotCount) {
        std::lock_guard<std::mutex> lock(g_lock);
        g_kindTicks[slot] += own;
    }
    return result;
}

// Made before any step and kept open, so that the driver can wait for the
// one and set the other at any time of the run; never a set left by an
// earlier run.
HANDLE MakeHoldEvent(const wchar_t* name)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
    if (event && GetLastError() == ERROR_ALREADY_EXISTS)
        ResetEvent(event);
    return event;
}

static_assert(FileOp::SlotCount == 29, "one ProbeOperation a slot");
#define P ProbeOperation
const FileLayer ProbeLayer = {&ProbeLayer, nullptr, {P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,
                                                      P, P, P, P, P, P, P, P, P, P, P, P, P, P}};
#undef P

const char* const KindNames[FileOp::SlotCount] = {
    "SetWorkingDirectory", "Close", "Reserved", "GetWorkingDirectory", "Enumerate", "GetFileKind", "Flush",
    "GetFileInfo", "GetFreeSpace", "GetPosition", "GetRootLength", "IsAbsolutePath", "IsReadOnly",
    "MakeAbsolutePath", "MakeDirectory", "Move", "Copy", "Open", "Read", "ReadAt", "DeleteDirectory", "Reopen",
    "SetSize", "SetFileInfo", "SetPosition", "Delete", "Write", "WriteAt", "Shutdown"};

// Ends the step that ran; the caller holds the lock.
void CloseStep()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (g_report) {
        std::string kinds;
        for (int slot = 0; slot < FileOp::SlotCount; ++slot)
            if (g_byKind[slot])
                kinds += std::string(kinds.empty() ? "" : ", ") + KindNames[slot] + " " + std::to_string(g_byKind[slot]) +
                         " " + std::to_string(int64_t(double(g_kindTicks[slot]) * 1000.0 / double(g_frequency.QuadPart))) +
                         "ms";
        std::fprintf(stderr, "probe: step %s: %u requests, %.1f ms%s%s\n", g_step.c_str(), g_requests,
                     Milliseconds(g_stepStart, now), kinds.empty() ? "" : "; ", kinds.c_str());
        uint32_t wakeUps = ThreadPool::CountWakeUps();
        if (wakeUps != g_wakeUps)
            std::fprintf(stderr, "probe:   pool wake-ups: %u\n", wakeUps - g_wakeUps);
        g_wakeUps = wakeUps;
    }
    if (g_heapReport) {
        PROCESS_MEMORY_COUNTERS_EX counters = {};
        counters.cb = sizeof counters;
        GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
        std::fprintf(stderr, "probe: memory after %s: heap %lld KiB in %lld blocks, at most %lld KiB; private %lu KiB\n",
                     g_step.c_str(), static_cast<long long>(g_heapBytes / 1024), static_cast<long long>(g_heapBlocks.load()),
                     static_cast<long long>(g_heapPeak / 1024), static_cast<unsigned long>(counters.PagefileUsage / 1024));
        g_heapPeak = g_heapBytes.load();
        // The sizes whose live blocks changed most in bytes over the step.
        std::pair<int64_t, size_t> changed[SizeSlots];
        for (size_t size = 0; size < SizeSlots; ++size) {
            int32_t now = g_bySize[size];
            changed[size] = {int64_t(now - g_bySizeBefore[size]) * int64_t(size), size};
            g_bySizeBefore[size] = now;
        }
        std::sort(std::begin(changed), std::end(changed), [](const auto& a, const auto& b) {
            return std::llabs(a.first) > std::llabs(b.first);
        });
        std::string sizes;
        for (size_t i = 0; i < 10 && changed[i].first != 0; ++i)
            sizes += " " + std::to_string(changed[i].first / int64_t(changed[i].second ? changed[i].second : 1)) + "x" +
                     std::to_string(changed[i].second) + (changed[i].second == SizeSlots - 1 ? "+" : "");
        if (!sizes.empty())
            std::fprintf(stderr, "probe:   blocks kept by size:%s\n", sizes.c_str());
    }
    g_stepStart = now;
    g_requests = 0;
    std::fill(std::begin(g_byKind), std::end(g_byKind), 0u);
    std::fill(std::begin(g_kindTicks), std::end(g_kindTicks), int64_t(0));
}

void OnStep(const char* step)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_pushed) {
        g_pushed = true;
        FileStack::PushLayer(&ProbeLayer);
    }
    CloseStep();
    g_step = step;
}

void AtExit()
{
    std::lock_guard<std::mutex> lock(g_lock);
    CloseStep();
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (g_report &&
        GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
        std::fprintf(stderr, "probe: peak private bytes %lu KiB, peak working set %lu KiB\n",
                     static_cast<unsigned long>(counters.PeakPagefileUsage / 1024),
                     static_cast<unsigned long>(counters.PeakWorkingSetSize / 1024));
    std::fflush(stderr);
}

struct Probe {
    Probe()
    {
        const char* report = std::getenv("VARDMOOR_PROBE");
        g_report = report && *report && *report != '0';
        g_heapReport = report && std::strcmp(report, "2") == 0;
        if (g_heapReport) {
            // On the standard stack, which the first request builds.
            VM_FREE(VM_ALLOC(1, "probe"));
            MemoryStack::PushLayer(&HeapCountLayer);
        }
        ParsePoint(std::getenv("VARDMOOR_PROBE_KILL"), g_killStep, g_killAt);
        if (const char* kind = std::getenv("VARDMOOR_PROBE_KILL_KIND")) {
            for (int slot = 0; slot < FileOp::SlotCount; ++slot)
                if (std::strcmp(kind, KindNames[slot]) == 0)
                    g_killKind = slot;
            if (g_killKind < 0)
                g_killAt = 0;
        }
        ParsePoint(std::getenv("VARDMOOR_PROBE_HOLD"), g_holdStep, g_holdAt);
        if (g_holdAt) {
            g_heldEvent = MakeHoldEvent(L"Local\\Vardmoor Probe Held");
            g_releaseEvent = MakeHoldEvent(L"Local\\Vardmoor Probe Release");
            if (!g_heldEvent || !g_releaseEvent)
                g_holdAt = 0;
        }
        if (!g_report && !g_killAt && !g_holdAt)
            return;
        QueryPerformanceFrequency(&g_frequency);
        QueryPerformanceCounter(&g_stepStart);
        SetInstallPhaseObserver(OnStep);
        std::atexit(AtExit);
    }
} g_probe;

}  // namespace
}  // namespace Vardmoor

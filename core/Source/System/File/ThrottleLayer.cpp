// A layer that makes the stack beneath it behave like a slow medium of
// 56,888 bytes per second: reads are timed, and the difference between the
// nominal and the measured duration is paid off in sleeps. Nothing in the
// system pushes it; it is there to try the rest under a slow disc.
#include "System/File/File.h"

#include <atomic>

#include "System/Module/Using.h"
#include "System/Time/Time.h"

namespace Vardmoor {

namespace {

ModuleRegistration g_fileUse __attribute__((init_priority(111)))("Vardmoor::File", nullptr, nullptr, 0);

constexpr int64_t BytesPerSecond = 56888;
constexpr int64_t MaxCredit = 1000000000;  // one second ahead at most
constexpr int64_t PayOffAbove = 10000000;  // 10 ms: shorter sleeps are noise
constexpr int64_t Millisecond = 1000000;

void SystemSleep(uint32_t milliseconds) { Thread::Sleep(milliseconds); }

constinit std::atomic<uint32_t> g_latency{0};
constinit std::atomic<int64_t (*)()> g_now{nullptr};
constinit std::atomic<void (*)(uint32_t)> g_sleep{nullptr};
// Nanoseconds owed (positive) or of credit (negative), shared by all threads.
constinit std::atomic<int64_t> g_balance{0};

int64_t Now()
{
    int64_t (*now)() = g_now.load();
    return now ? now() : Time::Now();
}

void Sleep(uint32_t milliseconds)
{
    void (*sleep)(uint32_t) = g_sleep.load();
    (sleep ? sleep : SystemSleep)(milliseconds);
}

void Account(uint32_t bytes, int64_t measured)
{
    if (uint32_t latency = g_latency.load())
        Sleep(latency);
    int64_t nominal = int64_t(bytes) * 1000000000 / BytesPerSecond;
    int64_t balance = g_balance.load();
    int64_t owed;
    int64_t next;
    do {
        next = balance + nominal - measured;
        owed = 0;
        if (next < -MaxCredit)
            next = -MaxCredit;
        else if (next > PayOffAbove) {
            owed = next / Millisecond;
            next -= owed * Millisecond;
        }
    } while (!g_balance.compare_exchange_weak(balance, next));
    if (owed)
        Sleep(uint32_t(owed));
}

bool ThrottledRead(FileLayer* layer, FileRequest* request)
{
    int64_t start = Now();
    bool ok = FileStack::PassDown(layer, request);
    int64_t measured = Now() - start;
    Account(request->count, measured);
    return ok;
}

bool Shutdown(FileLayer*, FileRequest*) { return true; }

}  // namespace

#define VM_PASS FileStack::PassDown
const FileLayer Filestack_Throttle = {
    &Filestack_Throttle, nullptr,
    {VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS,
     VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS,
     ThrottledRead,  // Read
     ThrottledRead,  // ReadAt
     VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, VM_PASS, Shutdown}};
#undef VM_PASS
static_assert(FileOp::Slot(FileOp::Read) == 18 && FileOp::Slot(FileOp::ReadAt) == 19);

namespace FileStack {
void SetThrottleLatency(uint32_t milliseconds) { g_latency.store(milliseconds); }
void SetThrottleClock(int64_t (*now)(), void (*sleep)(uint32_t milliseconds))
{
    g_now.store(now);
    g_sleep.store(sleep);
}
int64_t GetThrottleBalance() { return g_balance.load(); }
void ResetThrottleBalance() { g_balance.store(0); }
}  // namespace FileStack

}  // namespace Vardmoor

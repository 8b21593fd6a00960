#include "System/Lock/Lock.h"

#include <gtest/gtest.h>

using namespace Vardmoor;

namespace {
OnceFlag g_once;
volatile long g_runs;
volatile long g_built;  // written by the build once every caller waits

void SlowBuild(void*)
{
    InterlockedIncrement(&g_runs);
    // The other three callers have counted themselves in and wait (a hang
    // only stops at the bound).
    for (int i = 0; i < 30000 && g_once.counter < 4; ++i)
        Sleep(1);
    InterlockedExchange(&g_built, 1);
}

DWORD WINAPI CallOnce(void* done)
{
    RunOnce(g_once, SlowBuild, nullptr);
    *static_cast<volatile long*>(done) = g_built;
    return 0;
}
}  // namespace

TEST(RunOnce, ConcurrentCallersBuildOnceAndWaitForIt)
{
    volatile long seen[4] = {-1, -1, -1, -1};
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i)
        threads[i] = CreateThread(nullptr, 0, CallOnce, (void*)&seen[i], 0, nullptr);
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (HANDLE t : threads)
        CloseHandle(t);
    EXPECT_EQ(g_runs, 1);
    // Every caller returned only after the build had finished its work,
    // the waiters included.
    for (long built : seen)
        EXPECT_EQ(built, 1);
    RunOnce(g_once, SlowBuild, nullptr);
    EXPECT_EQ(g_runs, 1);
}

TEST(Event, AutoResetTimedWait)
{
    HANDLE event;
    ASSERT_NE(Event::Create(&event), nullptr);
    EXPECT_FALSE(Event::TimedWait(0, &event));
    Event::Set(&event);
    EXPECT_TRUE(Event::TimedWait(0, &event));
    EXPECT_FALSE(Event::TimedWait(0, &event));
    Event::Close(&event);
}

TEST(Atomic, DecrementOfOneIsZero)
{
    volatile long word = 1;
    EXPECT_EQ(Atomic::Decrement(&word), 0);
    EXPECT_EQ(Atomic::Increment(&word), 1);
}

TEST(Lock, DestroyedLockReadsAsNeverCreated)
{
    static Lock lock;  // static storage starts zeroed
    EXPECT_FALSE(lock.IsCreated());
    lock.Initialize();
    lock.Enter();
    lock.Enter();  // recursive for its owner
    lock.Leave();
    lock.Leave();
    lock.Destroy();
    EXPECT_FALSE(lock.IsCreated());
}

#include "System/Thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "System/Debug/Debug.h"
#include "System/Time/Time.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

// Waits for something another thread finishes soon; false only when it
// never happens (a hang turned into a failure, not a timing check).
template <class Condition>
bool Eventually(Condition condition)
{
    for (int i = 0; i < 30000; ++i) {
        if (condition())
            return true;
        Sleep(1);
    }
    return condition();
}

// ---- Thread records ----

struct EntryProbe {
    ThreadRecord* current = nullptr;
    void* argument = nullptr;
};

uint32_t ProbeEntry(void* argument)
{
    auto* probe = static_cast<EntryProbe*>(argument);
    probe->current = Thread::GetCurrent();
    probe->argument = argument;
    return 42;
}

TEST(Thread, CreateRunsTheEntryWaitAndReleaseFreeTheRecord)
{
    int before = Thread::CountRecords();
    EntryProbe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(ProbeEntry, &probe, &record, "probe", 0, 0));
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "probe");
    EXPECT_EQ(Thread::CountRecords(), before + 1);

    EXPECT_TRUE(Thread::Wait(record));
    EXPECT_EQ(record->state, ThreadState::Finished);
    EXPECT_EQ(record->result, 42u);
    EXPECT_EQ(probe.current, record);
    EXPECT_EQ(probe.argument, &probe);
    // Finished: returns at once.
    EXPECT_TRUE(Thread::Wait(record));
    // The thread has dropped its own reference; the creator's is the last.
    EXPECT_EQ(Thread::CountRecords(), before + 1);
    EXPECT_TRUE(Thread::Release(record));
    EXPECT_EQ(Thread::CountRecords(), before);
}

// A thread held in its detach callback: its entry has returned (its state
// reads Finished) but the system has not ended it. The hold is bounded, so
// that a Wait that rightly waits for the end also ends.
constinit std::atomic<DWORD> g_heldThread{0};
HANDLE g_inDetach = CreateEventW(nullptr, TRUE, FALSE, nullptr);

void NTAPI HoldInDetach(PVOID, DWORD reason, PVOID)
{
    if (reason != DLL_THREAD_DETACH || GetCurrentThreadId() != g_heldThread.load())
        return;
    SetEvent(g_inDetach);
    Sleep(500);
}

__attribute__((used, section(".CRT$XLY"))) const PIMAGE_TLS_CALLBACK g_holdInDetach = HoldInDetach;

uint32_t HoldMe(void*)
{
    g_heldThread.store(GetCurrentThreadId());
    return 0;
}

// A process that ends while a thread it waited for is still ending is killed
// by 32-bit Wine (a worker pool or the log's flush thread stopped at exit).
TEST(Thread, WaitReturnsOnlyOnceTheSystemHasEndedTheThread)
{
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(HoldMe, nullptr, &record, "held", 0, 0));
    ASSERT_EQ(WaitForSingleObject(g_inDetach, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(record->state, ThreadState::Finished);
    EXPECT_TRUE(Thread::Wait(record));
    EXPECT_EQ(WaitForSingleObject(record->handle, 0), WAIT_OBJECT_0);
    g_heldThread.store(0);
    Thread::Release(record);
}

TEST(Thread, MainThreadIsAdoptedAndUnnamedNamesAreEmpty)
{
    ThreadRecord* main = Thread::GetCurrent();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->state, ThreadState::Running);
    EXPECT_STREQ(main->name, "");

    ThreadRecord* record = nullptr;
    EntryProbe probe;
    ASSERT_TRUE(Thread::Create(ProbeEntry, &probe, &record, nullptr, 0, 0));
    EXPECT_STREQ(record->name, "");
    Thread::Wait(record);
    Thread::Release(record);
}

struct Gate {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE open = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE self = nullptr;
    ~Gate()
    {
        CloseHandle(ready);
        CloseHandle(open);
        if (self)
            CloseHandle(self);
    }
};

uint32_t GatedEntry(void* argument)
{
    auto* gate = static_cast<Gate*>(argument);
    HANDLE process = GetCurrentProcess();
    DuplicateHandle(process, GetCurrentThread(), process, &gate->self, SYNCHRONIZE, FALSE, 0);
    SetEvent(gate->ready);
    WaitForSingleObject(gate->open, INFINITE);
    return 0;
}

TEST(Thread, StartedThreadFreesItsRecordWhenItEnds)
{
    int before = Thread::CountRecords();
    Gate gate;
    ASSERT_TRUE(Thread::Start(GatedEntry, &gate, "detached"));
    WaitForSingleObject(gate.ready, INFINITE);
    // The starter's reference is gone; the thread's own keeps the record.
    EXPECT_EQ(Thread::CountRecords(), before + 1);
    SetEvent(gate.open);
    ASSERT_EQ(WaitForSingleObject(gate.self, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(Thread::CountRecords(), before);
}

DWORD WINAPI WaitForOthersEntry(void* elapsed)
{
    DWORD begin = GetTickCount();
    Thread::WaitForStartingThreads(5000);
    *static_cast<DWORD*>(elapsed) = GetTickCount() - begin;
    return 0;
}

DWORD WINAPI ReturnAtOnce(void*)
{
    return 0;
}

// A thread held suspended has not started, so it costs the bound; once it
// runs, nothing is waited for, and the main thread (which never gets a
// thread-attach call) counts as started for a wait on another thread.
TEST(Thread, WaitForStartingThreadsWaitsOnlyForThreadsNotYetRunning)
{
    HANDLE held = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(held, nullptr);
    DWORD begin = GetTickCount();
    Thread::WaitForStartingThreads(300);
    EXPECT_GE(GetTickCount() - begin, 290u);
    ResumeThread(held);
    ASSERT_EQ(WaitForSingleObject(held, INFINITE), WAIT_OBJECT_0);
    CloseHandle(held);

    DWORD elapsed = 0;
    HANDLE waiter = CreateThread(nullptr, 0, WaitForOthersEntry, &elapsed, 0, nullptr);
    ASSERT_NE(waiter, nullptr);
    ASSERT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
    CloseHandle(waiter);
    EXPECT_LT(elapsed, 4000u);
}

TEST(Thread, RefusedThreadGivesFalseAndNoRecord)
{
    int before = Thread::CountRecords();
    EntryProbe probe;
    ThreadRecord* record = reinterpret_cast<ThreadRecord*>(1);
    // No 32-bit process can reserve a stack this large.
    EXPECT_FALSE(Thread::Create(ProbeEntry, &probe, &record, "huge", 0, 0xFFF00000u));
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(Thread::CountRecords(), before);
    EXPECT_EQ(probe.current, nullptr);
    EXPECT_FALSE(Thread::Wait(nullptr));
    EXPECT_FALSE(Thread::Release(nullptr));
}

// ---- Thread-local storage ----

struct Destroyed {
    volatile long count = 0;
    void* lastValue = nullptr;
    void* slotValueDuring = reinterpret_cast<void*>(1);
    int32_t stateDuring = 99;
};
Destroyed g_destroyed;
TlsSlot g_slot;
TlsSlot g_plainSlot;  // no destructor

void RecordDestruction(void* value)
{
    g_destroyed.lastValue = value;
    g_destroyed.slotValueDuring = ThreadLocalStorage::GetValue(&g_slot);
    ThreadRecord* current = Thread::GetCurrent();
    g_destroyed.stateDuring = current ? current->state : 0;
    InterlockedIncrement(&g_destroyed.count);
}

class ThreadLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ThreadLocalStorage::AllocateSlot(&g_slot, RecordDestruction));
        ASSERT_TRUE(ThreadLocalStorage::AllocateSlot(&g_plainSlot, nullptr));
        g_destroyed = Destroyed{};
    }
};

int g_values[32];

uint32_t SetAndReturn(void*)
{
    ThreadLocalStorage::SetValue(&g_slot, &g_values[0]);
    return 0;
}

TEST_F(ThreadLocal, ValueIsDestroyedWhenTheEntryReturnsBeforeTheThreadFinishes)
{
    uint32_t index = g_slot.index;
    EXPECT_TRUE(ThreadLocalStorage::AllocateSlot(&g_slot, RecordDestruction));
    EXPECT_EQ(g_slot.index, index);  // allocated once

    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(SetAndReturn, nullptr, &record, "tls", 0, 0));
    Thread::Wait(record);
    Thread::Release(record);
    EXPECT_EQ(g_destroyed.count, 1);
    EXPECT_EQ(g_destroyed.lastValue, &g_values[0]);
    EXPECT_EQ(g_destroyed.stateDuring, ThreadState::Running);
    // Out of the slot before its destructor ran.
    EXPECT_EQ(g_destroyed.slotValueDuring, nullptr);
}

int g_made;
void* MakeValue()
{
    ++g_made;
    return &g_values[1];
}

uint32_t DestroyThenUseAgain(void*)
{
    ThreadLocalStorage::SetValue(&g_slot, &g_values[2]);
    ThreadLocalStorage::RunDestructors();
    // A use after the destructors gets a fresh value, not the destroyed one.
    void* fresh = ThreadLocalStorage::GetOrCreate(&g_slot, MakeValue, RecordDestruction);
    void* again = ThreadLocalStorage::GetOrCreate(&g_slot, MakeValue, RecordDestruction);
    return fresh == &g_values[1] && again == fresh ? 1 : 0;
}

TEST_F(ThreadLocal, RunDestructorsEmptiesTheSlotsSoLaterUseMakesAFreshValue)
{
    g_made = 0;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(DestroyThenUseAgain, nullptr, &record, "", 0, 0));
    Thread::Wait(record);
    EXPECT_EQ(record->result, 1u);
    Thread::Release(record);
    EXPECT_EQ(g_made, 1);
    // The first value at the explicit call, the fresh one when the thread ended.
    EXPECT_EQ(g_destroyed.count, 2);
    EXPECT_EQ(g_destroyed.lastValue, &g_values[1]);
}

struct ForeignPlan {
    int values;
    int entriesSeen = -1;
    int recordsSeen = -1;
};

DWORD WINAPI ForeignSetter(void* argument)
{
    auto* plan = static_cast<ForeignPlan*>(argument);
    ThreadLocalStorage::SetValue(&g_plainSlot, &g_values[31]);  // no destructor: not watched
    for (int i = 0; i < plan->values; ++i)
        ThreadLocalStorage::SetValue(&g_slot, &g_values[i]);
    plan->entriesSeen = ThreadLocalStorage::CountForeignEntries();
    plan->recordsSeen = Thread::CountRecords();
    return 0;
}

// Runs the plan on a thread the library did not create and waits for it.
void RunForeign(ForeignPlan& plan)
{
    HANDLE thread = CreateThread(nullptr, 0, ForeignSetter, &plan, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

TEST_F(ThreadLocal, ForeignThreadValuesAreDestroyedByOneWatcherAfterTheThreadEnds)
{
    int records = Thread::CountRecords();
    ASSERT_EQ(ThreadLocalStorage::CountForeignEntries(), 0);
    ForeignPlan plan{2};
    RunForeign(plan);
    EXPECT_EQ(plan.entriesSeen, 2);
    // Both values share the one watcher.
    EXPECT_EQ(plan.recordsSeen, records + 1);
    EXPECT_TRUE(Eventually([] { return g_destroyed.count == 2; }));
    EXPECT_TRUE(Eventually([&] { return Thread::CountRecords() == records; }));
    EXPECT_EQ(ThreadLocalStorage::CountForeignEntries(), 0);
}

TEST_F(ThreadLocal, SeventeenthForeignValueIsNotWatched)
{
    int records = Thread::CountRecords();
    ForeignPlan plan{17};
    RunForeign(plan);
    EXPECT_EQ(plan.entriesSeen, ThreadLocalStorage::MaxForeignEntries);
    EXPECT_TRUE(Eventually([&] { return Thread::CountRecords() == records; }));
    EXPECT_EQ(g_destroyed.count, 16);
    EXPECT_EQ(ThreadLocalStorage::CountForeignEntries(), 0);
}

TEST(ThreadLocalStorage, UnallocatedSlotHoldsNothing)
{
    TlsSlot slot{};
    ThreadLocalStorage::SetValue(&slot, &g_values[0]);
    EXPECT_EQ(ThreadLocalStorage::GetValue(&slot), nullptr);
    EXPECT_EQ(slot.index, 0u);
}

// ---- Worker pool ----

struct Job {
    HANDLE release = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ThreadRecord* ranOn = nullptr;
    ~Job() { CloseHandle(release); }
};

void RunJob(void* argument)
{
    auto* job = static_cast<Job*>(argument);
    WaitForSingleObject(job->release, INFINITE);
    job->ranOn = Thread::GetCurrent();
}

class Pool : public ::testing::Test {
protected:
    void SetUp() override
    {
        records = Thread::CountRecords();
        ThreadPool::Initialize(&pool);
    }
    void TearDown() override
    {
        ThreadPool::Destroy(&pool);
        EXPECT_EQ(Thread::CountRecords(), records);
    }
    ThreadPool::Pool pool{};
    int records = 0;
};

TEST_F(Pool, PostToABusyWorkerIsRefused)
{
    ThreadPool::Worker* worker = nullptr;
    ASSERT_TRUE(ThreadPool::Acquire(&pool, 1, &worker));
    Job first, second;
    ResetEvent(first.release);
    ASSERT_TRUE(ThreadPool::Post(worker, &first, RunJob));
    EXPECT_FALSE(ThreadPool::Post(worker, &second, RunJob));
    EXPECT_FALSE(ThreadPool::Post(worker, &second, nullptr));
    SetEvent(first.release);
    ThreadPool::WaitDone(worker);
    EXPECT_EQ(first.ranOn, worker->record);
    EXPECT_EQ(second.ranOn, nullptr);
    // Idle again once done.
    ASSERT_TRUE(ThreadPool::Post(worker, &second, RunJob));
    ThreadPool::WaitDone(worker);
    EXPECT_EQ(second.ranOn, worker->record);
    ThreadPool::Return(&pool, 1, &worker);
}

TEST_F(Pool, AJobKnowsItRunsOnAWorkerAndEachHandOffIsCounted)
{
    EXPECT_FALSE(ThreadPool::IsWorkerThread());
    ThreadPool::Worker* worker = nullptr;
    ASSERT_TRUE(ThreadPool::Acquire(&pool, 1, &worker));
    bool onWorker = false;
    auto ask = [](void* answer) { *static_cast<bool*>(answer) = ThreadPool::IsWorkerThread(); };
    uint32_t before = ThreadPool::CountWakeUps();
    ASSERT_TRUE(ThreadPool::Post(worker, &onWorker, ask));
    ThreadPool::WaitDone(worker);
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(ThreadPool::Post(worker, &onWorker, nullptr));  // refused: no one woken
    ThreadPool::Return(&pool, 1, &worker);
    // Outlives the test: the pool's Destroy waits for the job after it.
    static bool ran = false;
    ASSERT_TRUE(ThreadPool::Run(&pool, &ran, ask));
    EXPECT_EQ(ThreadPool::CountWakeUps() - before, 2u);
}

TEST_F(Pool, AcquireTakesIdleWorkersLastInFirstThenMakesNewOnes)
{
    ThreadPool::Worker* two[2] = {};
    ASSERT_TRUE(ThreadPool::Acquire(&pool, 2, two));
    ASSERT_NE(two[0], two[1]);
    ThreadPool::Return(&pool, 2, two);

    ThreadPool::Worker* three[3] = {};
    ASSERT_TRUE(ThreadPool::Acquire(&pool, 3, three));
    EXPECT_EQ(three[0], two[1]);
    EXPECT_EQ(three[1], two[0]);
    EXPECT_NE(three[2], two[0]);
    EXPECT_NE(three[2], two[1]);
    EXPECT_EQ(Thread::CountRecords(), records + 3);

    Job jobs[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ThreadPool::Post(three[i], &jobs[i], RunJob));
    std::set<ThreadRecord*> ranOn;
    for (int i = 0; i < 3; ++i) {
        ThreadPool::WaitDone(three[i]);
        ranOn.insert(jobs[i].ranOn);
    }
    EXPECT_EQ(ranOn.size(), 3u);
    ThreadPool::Return(&pool, 3, three);
}

TEST_F(Pool, RunGivesAJobAWorkerThatComesBackByItself)
{
    auto idle = [this] {
        LockHolder hold(pool.lock);
        return pool.count;
    };
    // Back in the pool once its job has returned (bounded: a loaded machine
    // may take a while).
    auto waitIdle = [&] {
        for (int i = 0; i < 20000 && idle() == 0; ++i)
            Sleep(1);
        return idle();
    };
    Job first, second;
    ResetEvent(first.release);
    ASSERT_TRUE(ThreadPool::Run(&pool, &first, RunJob));
    EXPECT_EQ(idle(), 0) << "out of the pool while the job runs";
    SetEvent(first.release);
    ASSERT_EQ(waitIdle(), 1);
    EXPECT_NE(first.ranOn, nullptr);
    ASSERT_TRUE(ThreadPool::Run(&pool, &second, RunJob));
    ASSERT_EQ(waitIdle(), 1);
    EXPECT_EQ(second.ranOn, first.ranOn) << "the same worker again";
    EXPECT_FALSE(ThreadPool::Run(&pool, &second, nullptr));
    EXPECT_EQ(Thread::CountRecords(), records + 1);
}

TEST_F(Pool, DestroyWaitsForTheJobsRunStarted)
{
    Job job;
    ResetEvent(job.release);
    ASSERT_TRUE(ThreadPool::Run(&pool, &job, RunJob));
    HANDLE destroyed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread destroyer([&] {
        ThreadPool::Destroy(&pool);
        SetEvent(destroyed);
    });
    // While the job runs Destroy cannot return (a slow machine can only
    // hide a Destroy that does not wait, never fail one that does).
    EXPECT_EQ(WaitForSingleObject(destroyed, 200), DWORD(WAIT_TIMEOUT));
    SetEvent(job.release);
    destroyer.join();
    CloseHandle(destroyed);
    EXPECT_NE(job.ranOn, nullptr);
    // Its worker came back and was stopped with the pool.
    EXPECT_EQ(Thread::CountRecords(), records);
}

TEST(Processors, AreThoseTheProcessMayRunOn)
{
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    uint32_t all = ThreadPool::CountProcessors();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, System::GetProcessorCount());
    DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    EXPECT_EQ(ThreadPool::CountProcessors(), 1u);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
    EXPECT_EQ(ThreadPool::CountProcessors(), all);
}

// ---- Task queue ----

// A task that notes where and in which turn it ran, and may hold its worker
// until released.
struct Step {
    std::atomic<DWORD> thread{0};
    std::atomic<int> turn{-1};
    std::atomic<bool> started{false};
    HANDLE release = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE* releases = nullptr;  // set when the task runs, if given
    std::atomic<int>* turns = nullptr;
    bool released = false;
    ~Step() { CloseHandle(release); }
};

void RunStep(void* argument)
{
    auto* step = static_cast<Step*>(argument);
    step->thread = GetCurrentThreadId();
    if (step->turns)
        step->turn = (*step->turns)++;
    step->started = true;
    if (step->releases)
        SetEvent(*step->releases);
    // Bounded: a task that is never released fails the test, not the run.
    step->released = WaitForSingleObject(step->release, 30000) == WAIT_OBJECT_0;
}

class TaskQueue : public Pool {
protected:
    ThreadPool::Queue queue{};
};

TEST_F(TaskQueue, TasksStartInTheOrderPushedAndRunOnceEach)
{
    // One worker takes them all: the owner waits for none.
    ASSERT_TRUE(ThreadPool::Open(&queue, &pool, 1));
    std::atomic<int> turns{0};
    Step steps[40];
    ThreadPool::Task tasks[40] = {};
    for (int i = 0; i < 40; ++i) {
        steps[i].turns = &turns;
        ThreadPool::Push(&queue, &tasks[i], RunStep, &steps[i]);
    }
    ASSERT_TRUE(Eventually([&] { return ThreadPool::IsDone(&tasks[39]); }));
    ThreadPool::Close(&queue);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(steps[i].turn, i);
        EXPECT_TRUE(ThreadPool::IsDone(&tasks[i]));
        EXPECT_NE(steps[i].thread, GetCurrentThreadId());
    }
    EXPECT_EQ(turns, 40);
    // The worker went back to the pool.
    EXPECT_EQ(pool.count, 1);
}

TEST_F(TaskQueue, ATaskWaitedForThatNoWorkerTookRunsOnTheOwner)
{
    ASSERT_TRUE(ThreadPool::Open(&queue, &pool, 1));
    Step busy, waited;
    ResetEvent(busy.release);
    ThreadPool::Task first = {}, second = {};
    ThreadPool::Push(&queue, &first, RunStep, &busy);
    ASSERT_TRUE(Eventually([&] { return busy.started.load(); }));
    ThreadPool::Push(&queue, &second, RunStep, &waited);
    ThreadPool::Wait(&queue, &second);
    EXPECT_EQ(waited.thread, GetCurrentThreadId());
    EXPECT_NE(busy.thread, GetCurrentThreadId());
    EXPECT_FALSE(ThreadPool::IsDone(&first));
    SetEvent(busy.release);
    ThreadPool::Wait(&queue, &first);
    EXPECT_TRUE(busy.released);
    ThreadPool::Close(&queue);
}

TEST_F(TaskQueue, WhileAWorkerRunsTheTaskTheOwnerRunsTheOnesQueuedBehindIt)
{
    // The first task waits for the second: only an owner that runs the
    // second while it waits for the first ends the wait.
    ASSERT_TRUE(ThreadPool::Open(&queue, &pool, 1));
    Step held, freeing;
    ResetEvent(held.release);
    freeing.releases = &held.release;
    ThreadPool::Task first = {}, second = {};
    ThreadPool::Push(&queue, &first, RunStep, &held);
    ASSERT_TRUE(Eventually([&] { return held.started.load(); }));
    ThreadPool::Push(&queue, &second, RunStep, &freeing);
    ThreadPool::Wait(&queue, &first);
    EXPECT_TRUE(held.released);
    EXPECT_EQ(freeing.thread, GetCurrentThreadId());
    EXPECT_TRUE(ThreadPool::IsDone(&second));
    ThreadPool::Close(&queue);
}

TEST_F(TaskQueue, WithoutWorkersEveryTaskRunsOnTheOwner)
{
    ASSERT_TRUE(ThreadPool::Open(&queue, &pool, 0));
    Step steps[3];
    ThreadPool::Task tasks[3] = {};
    for (int i = 0; i < 3; ++i)
        ThreadPool::Push(&queue, &tasks[i], RunStep, &steps[i]);
    EXPECT_FALSE(ThreadPool::IsDone(&tasks[1]));
    ThreadPool::Wait(&queue, &tasks[1]);
    EXPECT_EQ(steps[1].thread, GetCurrentThreadId());
    ThreadPool::Close(&queue);
    for (Step& step : steps)
        EXPECT_EQ(step.thread, GetCurrentThreadId());
    EXPECT_EQ(Thread::CountRecords(), records);
}

TEST_F(TaskQueue, APushWakesAWorkerOnlyWhenOneSleeps)
{
    ASSERT_TRUE(ThreadPool::Open(&queue, &pool, 1));
    auto asleep = [&] {
        LockHolder hold(queue.lock);
        return queue.sleepingCount == 1;
    };
    ASSERT_TRUE(Eventually(asleep));
    uint32_t before = ThreadPool::CountWakeUps();
    Step held, later[3];
    ResetEvent(held.release);
    ThreadPool::Task first = {}, tasks[3] = {};
    ThreadPool::Push(&queue, &first, RunStep, &held);
    ASSERT_TRUE(Eventually([&] { return held.started.load(); }));
    for (int i = 0; i < 3; ++i)
        ThreadPool::Push(&queue, &tasks[i], RunStep, &later[i]);
    EXPECT_EQ(ThreadPool::CountWakeUps() - before, 1u);
    SetEvent(held.release);
    ThreadPool::Close(&queue);
    for (Step& step : later)
        EXPECT_NE(step.thread, 0u);
}

// ---- Exit ----

void NoteDestroyed(void*) { Debug::WriteStderr("foreign value destroyed"); }
TlsSlot g_exitSlot;

DWORD WINAPI SetAndBlock(void* ready)
{
    ThreadLocalStorage::AllocateSlot(&g_exitSlot, NoteDestroyed);
    ThreadLocalStorage::SetValue(&g_exitSlot, &g_values[0]);
    Debug::SetError("pending", 4, 1);  // the error record goes the same way
    SetEvent(ready);
    Sleep(INFINITE);
    return 0;
}

TlsSlot g_tableSlots[ThreadLocalStorage::MaxSlots + 8];

// Child parts, played before the tests would run.
struct Children {
    Children()
    {
        if (TestSupport::IsChild("exit-watched")) {
            // A thread still running at exit has its values watched; the
            // exit must wake the watcher and wait for it, not hang.
            HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            CreateThread(nullptr, 0, SetAndBlock, ready, 0, nullptr);
            WaitForSingleObject(ready, INFINITE);
            exit(7);
        }
        if (TestSupport::IsChild("slot-table")) {
            int registered = 0;
            for (TlsSlot& slot : g_tableSlots)
                registered += ThreadLocalStorage::RegisterSlot(&slot, nullptr) ? 1 : 0;
            char text[32];
            snprintf(text, sizeof text, "%d", registered);
            Debug::WriteStderr(text);
            exit(0);
        }
    }
} g_children;

TEST(ThreadExit, ShutdownWakesWatchersOfLiveThreadsAndFinishes)
{
    TestSupport::ChildOutcome outcome = TestSupport::RunChild("exit-watched");
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, 7u);
    EXPECT_EQ(outcome.errorText, "foreign value destroyed");
}

TEST(ThreadLocalStorage, RegistrationBeyondTheTableIsRefused)
{
    TestSupport::ChildOutcome outcome = TestSupport::RunChild("slot-table");
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, 0u);
    // The current-thread slot holds the first place.
    EXPECT_EQ(outcome.errorText, std::to_string(ThreadLocalStorage::MaxSlots - 1));
}

}  // namespace

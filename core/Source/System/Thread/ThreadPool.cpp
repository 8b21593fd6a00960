// Parked worker threads for short jobs: handing a job over costs one event
// signal, and idle workers are reused last-in first-out.
#include <windows.h>

#include <cstring>

#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Vardmoor {
namespace ThreadPool {

namespace {

// Worker::progress.
constexpr long Running = 0;
constexpr long Done = 1;
constexpr long Waiting = 2;
// Pauses WaitDone spins before it blocks (about 65 us where a pause takes
// 32 ns): under Wine a signal and a blocking wait are a round trip each to
// the one-threaded server (about 58 us for the pair), more than most jobs
// of the sector units have left when their poster has done its own share.
constexpr int SpinPauses = 2000;

thread_local bool t_worker = false;
volatile long g_wakeUps = 0;

void Wake(Worker* worker)
{
    InterlockedIncrement(&g_wakeUps);
    Event::Set(&worker->wake);
}

void Push(Pool* pool, Worker* worker)
{
    if (pool->count == pool->capacity) {
        int capacity = pool->capacity ? pool->capacity * 2 : 8;
        auto** grown = static_cast<Worker**>(VM_ALLOC(sizeof(Worker*) * size_t(capacity), "ThreadPool"));
        if (pool->count)
            memcpy(grown, pool->idle, sizeof(Worker*) * size_t(pool->count));
        if (pool->idle)
            VM_FREE(pool->idle);
        pool->idle = grown;
        pool->capacity = capacity;
    }
    pool->idle[pool->count++] = worker;
}

uint32_t WorkerMain(void* argument)
{
    auto* worker = static_cast<Worker*>(argument);
    t_worker = true;
    for (;;) {
        Event::Wait(&worker->wake);
        Job function = worker->function;
        if (!function)
            return 0;
        function(worker->argument);
        // Idle again before the poster hears it is done, so it may post anew.
        worker->argument = nullptr;
        worker->function = nullptr;
        if (Pool* home = worker->home) {
            worker->home = nullptr;
            // Back in the pool and off its count in one step: Destroy then
            // finds the worker idle, to stop with the others.
            LockHolder hold(home->lock);
            Push(home, worker);
            --home->running;
        } else if (InterlockedExchange(&worker->progress, Done) == Waiting) {
            Event::Set(&worker->done);
        }
    }
}

}  // namespace

Worker* CreateWorker()
{
    auto* worker = new Worker{};
    if (!Event::Create(&worker->wake) || !Event::Create(&worker->done)
        || !Thread::Create(WorkerMain, worker, &worker->record, "", 0, 0)) {
        if (worker->wake)
            Event::Close(&worker->wake);
        if (worker->done)
            Event::Close(&worker->done);
        delete worker;
        return nullptr;
    }
    return worker;
}

void StopWorker(Worker* worker)
{
    worker->function = nullptr;
    Event::Set(&worker->wake);
    Thread::Wait(worker->record);
    Thread::Release(worker->record);
    Event::Close(&worker->wake);
    Event::Close(&worker->done);
    delete worker;
}

void Initialize(Pool* pool)
{
    pool->lock.Initialize();
    pool->idle = nullptr;
    pool->count = 0;
    pool->capacity = 0;
    pool->running = 0;
}

bool Acquire(Pool* pool, int count, Worker** workers)
{
    LockHolder hold(pool->lock);
    int taken = 0;
    for (; taken < count && pool->count > 0; ++taken)
        workers[taken] = pool->idle[--pool->count];
    for (; taken < count; ++taken) {
        workers[taken] = CreateWorker();
        if (!workers[taken]) {
            // All or nothing: the caller then does the whole job itself.
            // Pushed back in reverse, the idle stack is as it was.
            while (taken > 0) {
                --taken;
                Push(pool, workers[taken]);
                workers[taken] = nullptr;
            }
            return false;
        }
    }
    return true;
}

bool Post(Worker* worker, void* argument, Job function)
{
    // A null job would read as the stop request and end the worker.
    if (worker->function || !function)
        return false;
    worker->progress = Running;
    worker->argument = argument;
    worker->function = function;
    Wake(worker);
    return true;
}

void WaitDone(Worker* worker)
{
    for (int i = 0; i < SpinPauses && worker->progress == Running; ++i)
        YieldProcessor();
    if (InterlockedCompareExchange(&worker->progress, Waiting, Running) == Running)
        Event::Wait(&worker->done);
}

bool Run(Pool* pool, void* argument, Job function)
{
    Worker* worker = nullptr;
    if (!function || !Acquire(pool, 1, &worker))
        return false;
    {
        LockHolder hold(pool->lock);
        ++pool->running;
    }
    worker->home = pool;
    worker->argument = argument;
    worker->function = function;
    Wake(worker);
    return true;
}

void Return(Pool* pool, int count, Worker** workers)
{
    LockHolder hold(pool->lock);
    for (int i = 0; i < count; ++i)
        Push(pool, workers[i]);
}

bool IsWorkerThread()
{
    return t_worker;
}

uint32_t CountWakeUps()
{
    return uint32_t(g_wakeUps);
}

uint32_t CountProcessors()
{
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    uint32_t count = 0;
    for (; process; process &= process - 1)
        ++count;
    return count;
}

// ---- A queue of tasks ------------------------------------------------------------------

namespace {

// Task::state.
constexpr long Queued = 1;
constexpr long Started = 2;
constexpr long Finished = 3;
constexpr long Blocked = 4;

// Under the queue's lock.
void Unlink(Queue* queue, Task* task)
{
    if (task->previous)
        task->previous->next = task->next;
    else
        queue->head = task->next;
    if (task->next)
        task->next->previous = task->previous;
    else
        queue->tail = task->previous;
    task->next = nullptr;
    task->previous = nullptr;
}

// The first queued task, now started; null when none. Under the lock.
Task* TakeFirst(Queue* queue)
{
    Task* task = queue->head;
    if (task) {
        Unlink(queue, task);
        task->state = Started;
    }
    return task;
}

// A task taken by its owner: nobody blocks on it. It runs as on a worker,
// one share of the work already, which it does not split again.
void RunHere(Task* task)
{
    bool worker = t_worker;
    t_worker = true;
    task->function(task->argument);
    t_worker = worker;
    task->state = Finished;
}

void Serve(void* argument)
{
    auto* server = static_cast<QueueServer*>(argument);
    Queue* queue = server->queue;
    for (;;) {
        Task* task = nullptr;
        {
            LockHolder hold(queue->lock);
            task = TakeFirst(queue);
            if (!task && queue->closing)
                return;
        }
        if (!task) {
            // A task pushed soon after costs no sleep and no wake.
            for (int i = 0; i < SpinPauses && !queue->head && !queue->closing; ++i)
                YieldProcessor();
            {
                LockHolder hold(queue->lock);
                if (queue->head || queue->closing)
                    continue;
                queue->sleeping[queue->sleepingCount++] = server->worker;
            }
            // Woken by Push or Close, which take it off the sleeping list.
            Event::Wait(&server->worker->wake);
            continue;
        }
        task->function(task->argument);
        if (InterlockedExchange(&task->state, Finished) == Blocked)
            Event::Set(&queue->done);
    }
}

}  // namespace

bool Open(Queue* queue, Pool* pool, int workers)
{
    queue->lock.Initialize();
    queue->pool = pool;
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->closing = false;
    queue->workerCount = 0;
    queue->sleepingCount = 0;
    if (!Event::Create(&queue->done)) {
        queue->lock.Destroy();
        return false;
    }
    int count = workers < 0 ? 0 : workers > MaxQueueWorkers ? MaxQueueWorkers : workers;
    Worker* taken[MaxQueueWorkers] = {};
    if (count == 0 || !Acquire(pool, count, taken))
        return true;
    for (int i = 0; i < count; ++i) {
        QueueServer& server = queue->servers[queue->workerCount];
        server = {queue, taken[i]};
        if (Post(taken[i], &server, Serve))
            ++queue->workerCount;
        else
            Return(pool, 1, &taken[i]);
    }
    return true;
}

void Push(Queue* queue, Task* task, Job function, void* argument)
{
    task->function = function;
    task->argument = argument;
    task->next = nullptr;
    LockHolder hold(queue->lock);
    task->state = Queued;
    task->previous = queue->tail;
    if (queue->tail)
        queue->tail->next = task;
    else
        queue->head = task;
    queue->tail = task;
    if (queue->sleepingCount > 0)
        Wake(queue->sleeping[--queue->sleepingCount]);
}

bool IsDone(const Task* task)
{
    return task->state == Finished || task->state == 0;
}

void Wait(Queue* queue, Task* task)
{
    for (;;) {
        Task* other = nullptr;
        {
            LockHolder hold(queue->lock);
            if (task->state == Queued) {
                Unlink(queue, task);
                task->state = Started;
                other = task;
            } else if (IsDone(task)) {
                return;
            } else {
                other = TakeFirst(queue);
            }
        }
        if (!other)
            break;
        RunHere(other);
        if (other == task)
            return;
    }
    for (int i = 0; i < SpinPauses && task->state == Started; ++i)
        YieldProcessor();
    if (InterlockedCompareExchange(&task->state, Blocked, Started) == Started)
        Event::Wait(&queue->done);
}

void Close(Queue* queue)
{
    for (;;) {
        Task* task = nullptr;
        {
            LockHolder hold(queue->lock);
            task = TakeFirst(queue);
            if (!task) {
                queue->closing = true;
                while (queue->sleepingCount > 0)
                    Event::Set(&queue->sleeping[--queue->sleepingCount]->wake);
            }
        }
        if (!task)
            break;
        RunHere(task);
    }
    // Each server ends once the task it runs is done.
    for (int i = 0; i < queue->workerCount; ++i) {
        WaitDone(queue->servers[i].worker);
        Return(queue->pool, 1, &queue->servers[i].worker);
    }
    queue->workerCount = 0;
    Event::Close(&queue->done);
    queue->lock.Destroy();
}

void Destroy(Pool* pool)
{
    if (!pool->lock.IsCreated())
        return;
    pool->lock.Enter();
    // A job Run started comes back into the pool when it ends: the pool
    // must still be there.
    while (pool->running > 0) {
        pool->lock.Leave();
        Thread::Sleep(1);
        pool->lock.Enter();
    }
    for (int i = 0; i < pool->count; ++i)
        StopWorker(pool->idle[i]);
    if (pool->idle)
        VM_FREE(pool->idle);
    pool->idle = nullptr;
    pool->count = 0;
    pool->capacity = 0;
    pool->lock.Leave();
    pool->lock.Destroy();
}

}  // namespace ThreadPool
}  // namespace Vardmoor

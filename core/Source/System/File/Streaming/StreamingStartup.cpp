// Streaming start-up and shutdown, and the two background download threads
// with their four request queues. Nothing in this system queues a request:
// every fetch runs in the reading thread, and the threads idle in 100 ms
// waits until they are stopped.
#include <atomic>
#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "System/Debug/Debug.h"
#include "System/File/Streaming/StreamingLocal.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "System/Transport/Transport.h"

namespace Vardmoor {

namespace {

constexpr int ThreadCount = 2;
constexpr int QueueCount = 4;

bool s_initialised = false;
// Created by InitializeStreaming before the threads start and deleted only after they have all
// ended; every push, pop and scan of it holds s_queueLock.
std::deque<DownloadRequest*>* s_queues = nullptr;  // QueueCount of them
// Lives from the first start until ShutdownStreaming, so that a Flush racing
// the stop never enters a deleted lock.
Lock s_queueLock;
bool s_queueLockAlive = false;
// Shared by both threads: a producer or the stop sets it. The events below are one per thread, so
// a busy thread can call up a particular idle one.
HANDLE s_wakeEvent = nullptr;
HANDLE s_threadEvents[ThreadCount] = {};
// Bit i stands for thread i in both masks: 3 in the alive mask means both threads run, 2 in the
// busy mask means only thread 1 is working.
std::atomic<long> s_aliveMask{0};
std::atomic<long> s_busyMask{0};
std::atomic<bool> s_stopFlag{false};

void Fail(const char* message) { Debug::SetError(message, 0, StreamingErrorValue); }

void FreeRequest(DownloadRequest* request)
{
    // Null once CancelRequests has freed it.
    if (request->segment)
        VM_FREE(request->segment);
    delete request;
}

// Null for a file without the streaming extension, and also for a streamed file whose record is
// null.
Storage::ChunkStorage* ChunkStorageOf(FileHandle* file)
{
    StreamingExtension* extension = GetExtension(file);
    return extension ? extension->record : nullptr;
}

}  // namespace

namespace Streaming {

bool IsRunning() { return s_initialised; }

// Alive 3 and busy 1 gives 1; alive 3 and busy 3 gives -1. The worker calls this with its own busy
// bit already set, so it never picks itself.
int FindIdleThread()
{
    for (int i = 0; i < ThreadCount; ++i)
        if ((s_aliveMask & (1 << i)) && !(s_busyMask & (1 << i)))
            return i;
    return -1;
}

void CancelRequests(FileHandle* file)
{
    // Checked before the lock is entered, since the lock exists only between the first start and
    // ShutdownStreaming.
    if (!s_queueLockAlive)
        return;
    LockHolder hold(s_queueLock);
    if (!s_initialised || !s_queues)
        return;
    for (int q = 0; q < QueueCount; ++q) {
        for (DownloadRequest* request : s_queues[q]) {
            if (request->file == file && request->kind == 1) {
                // The request stays in its queue as an empty shell; the thread that pops it skips
                // the fetch and frees it.
                request->kind = 0;
                if (request->segment)
                    VM_FREE(request->segment);
                request->segment = nullptr;
            }
        }
    }
}

// On true the queue owns the request and its segment; on false the caller still does.
bool QueueRequest(int queue, DownloadRequest* request, bool wake)
{
    if (!s_queueLockAlive || queue < 0 || queue >= QueueCount)
        return false;
    LockHolder hold(s_queueLock);
    if (!s_initialised || !s_queues)
        return false;
    s_queues[queue].push_back(request);
    // Without wake the request may lie there for a while: a wait that merely times out does not
    // make a thread look at the queues, only a set event or a thread already draining them does.
    if (wake)
        Event::Set(&s_wakeEvent);
    return true;
}

void GetThreadMasks(long* alive, long* busy)
{
    *alive = s_aliveMask;
    *busy = s_busyMask;
}

uint32_t BackgroundThreadMain(void* argument)
{
    int* heapIndex = static_cast<int*>(argument);
    int index = *heapIndex;
    // The index came on the heap from InitializeStreaming, and the thread that received it frees
    // it.
    delete heapIndex;
    long bit = long(1) << index;
    {
        LockHolder hold(s_queueLock);
        s_aliveMask |= bit;
    }
    while (!s_stopFlag) {
        // An idle round takes up to 200 ms, 100 for each event, and that bounds how late an idle
        // thread notices the stop flag.
        bool woken = Event::TimedWait(100, &s_wakeEvent) || Event::TimedWait(100, &s_threadEvents[index]);
        if (woken) {
            // One wake-up drains the queues: the loop goes on until no request is found or a stop
            // is asked for.
            while (!s_stopFlag) {
                DownloadRequest* request = nullptr;
                {
                    LockHolder hold(s_queueLock);
                    s_busyMask |= bit;
                    bool more = false;
                    for (int q = 0; q < QueueCount; ++q) {
                        // Lower queues go first: queue 1 is served only while queue 0 is empty.
                        // The scan still visits the remaining queues, to learn whether work is
                        // left. With two requests in queue 1 alone, the first is taken and more
                        // becomes true.
                        if (!request && !s_queues[q].empty()) {
                            request = s_queues[q].front();
                            s_queues[q].pop_front();
                        }
                        more = more || !s_queues[q].empty();
                    }
                    if (more) {
                        int helper = FindIdleThread();
                        if (helper >= 0)
                            Event::Set(&s_threadEvents[helper]);
                    }
                }
                if (!request)
                    break;
                // The fetch runs outside the lock, so other threads can queue, cancel and pop
                // meanwhile. A cancelled request has kind 0 and is just freed.
                if (request->kind == 1)
                    FetchChunk(request->below, request->file, request->segment);
                FreeRequest(request);
                // Errors of one fetch must not linger on this thread's chain into the next
                // request.
                Debug::ClearErrorChain();
                FileManifest* manifest = FileManifest::Get();
                // The pause follows every request, cancelled ones included, and the thread still
                // counts as busy during it.
                Thread::Sleep(uint32_t(manifest ? manifest->backgroundSleep : 100));
            }
        }
        // Taken anew each round, and released before the next wait.
        LockHolder hold(s_queueLock);
        s_busyMask &= ~bit;
    }
    LockHolder hold(s_queueLock);
    s_aliveMask &= ~bit;
    return 0;
}

void StopBackgroundDownload()
{
    if (!s_initialised)
        return;
    s_stopFlag = true;
    Event::Set(&s_wakeEvent);
    // Threads clear their alive bit as their last act, so zero means none of them will touch the
    // events or queues again. Closing either earlier would pull them from under a waiting thread.
    while (s_aliveMask > 0)
        Thread::Sleep(10);
    Event::Close(&s_wakeEvent);
    for (HANDLE& event : s_threadEvents)
        Event::Close(&event);
    LockHolder hold(s_queueLock);
    // Requests left over when the threads stopped are freed here unfetched.
    for (int q = 0; q < QueueCount; ++q)
        for (DownloadRequest* request : s_queues[q])
            FreeRequest(request);
    delete[] s_queues;
    s_queues = nullptr;
    s_initialised = false;
}

void InstallLayer()
{
    FileStack::SetStreamingDescription(&FileStack_Streaming::Layer);
    // A restart finds the layer already on the stack and must not push it twice.
    if (!FileStack::FindStreamingLayer())
        FileStack::PushLayer(&FileStack_Streaming::Layer);
    Storage::SetChunkStorageQuery(ChunkStorageOf);
    IOFileUnit::SetStreamedFileQuery(IsStreamedFileComplete);
    Transport::SetShutdownHandler(Transport::FreeManifest);
}

}  // namespace Streaming

// Runs with the load folder as working directory while manifests and storage are set up, because
// entry paths resolve against it; the failure exits after the switch put the caller's directory
// back. When streaming already runs, it returns true and ignores the arguments.
bool InitializeStreaming(const char* manifest, const char* storagePath, const char* instanceName,
                         const char* dataPath, uint32_t requireStorage)
{
    if (s_initialised)
        return true;
    char saved[File::PathBufferSize];
    if (!File::GetWorkingDirectory(saved)) {
        Fail("InitializeStreaming - Failed to get working directory");
        return false;
    }
    char loadFolder[File::PathBufferSize];
    char absoluteManifest[File::PathBufferSize];
    const char* manifestArgument = manifest;
    bool remote = manifest && String::EqualNNoCase(manifest, "http://", 7);
    if (manifest && !remote) {
        if (!File::MakeAbsolutePath(manifest, absoluteManifest)) {
            Fail("InitializeStreaming - Failed to make absolute manifest path");
            return false;
        }
        // The load folder defaults to the manifest's own folder, separator kept:
        // C:\game\data\files.txt gives C:\game\data\. With a remote manifest or none it is the
        // current directory.
        String::Copy(loadFolder, absoluteManifest, sizeof loadFolder);
        char* last = String::FindLastSeparator(loadFolder, String::Length(loadFolder));
        if (last)
            last[1] = '\0';
        // Relative to the folder it was given in, not to the load folder.
        manifestArgument = absoluteManifest;
    } else {
        String::Copy(loadFolder, saved, sizeof loadFolder);
    }
    if (dataPath) {
        bool absolute = File::MakeAbsolutePath(dataPath, loadFolder);
        if (!absolute)
            String::Copy(loadFolder, dataPath, sizeof loadFolder);
        // A bad data path only leaves an error on the chain; start-up goes on and ends only if the
        // directory change below fails.
        if (!absolute || !File::IsDirectory(dataPath))
            Fail("InitializeStreaming - Invalid data path specified");
    }
    if (instanceName && *instanceName)
        Storage::SetInstanceName(instanceName);
    if (!File::SetWorkingDirectory(loadFolder)) {
        Fail("InitializeStreaming - Failed to change working directory");
        return false;
    }
    if (!FileManifest::Initialize(manifestArgument)) {
        File::SetWorkingDirectory(saved);
        Fail("InitializeStreaming - Could not load manifest");
        return false;
    }
    bool storage;
    if (storagePath && *storagePath) {
        storage = Storage::Initialize(storagePath, requireStorage);
        // Only the low byte decides here: 0x100 counts as not required, so a failed storage falls
        // back to part mode instead of ending start-up.
        if (!storage && (requireStorage & 0xFF)) {
            File::SetWorkingDirectory(saved);
            Fail("InitializeStreaming - Could not initialize storage");
            return false;
        }
        if (!storage) {
            storage = Storage::InitializePartMode();
            Storage::DeleteOwnFile(storagePath);
        }
    } else {
        storage = Storage::InitializePartMode();
    }
    if (!storage) {
        File::SetWorkingDirectory(saved);
        Fail("InitializeStreaming - Could not initialize storage");
        return false;
    }

    // Must exist before the first thread runs, since the worker uses it without a null check.
    s_queues = new std::deque<DownloadRequest*>[QueueCount];
    if (!s_queueLockAlive) {
        s_queueLock.Initialize();
        s_queueLockAlive = true;
    }
    Event::Create(&s_wakeEvent);
    for (HANDLE& event : s_threadEvents)
        Event::Create(&event);
    // Still true after an earlier stop; left so, the new threads would exit at once.
    s_stopFlag = false;
    for (int i = 0; i < ThreadCount; ++i) {
        // Alive before it runs, so a stop right after start waits for it.
        {
            LockHolder hold(s_queueLock);
            s_aliveMask |= long(1) << i;
        }
        char name[32];
        String::Format(name, sizeof name, "Stream BG DL %d", i);
        // Each thread needs its own copy, as i changes while the thread may not have read it yet.
        int* index = new int(i);
        // A thread that fails to start does not fail start-up. Its alive bit is taken back, or the
        // stop would wait for it for ever.
        if (!Thread::Start(Streaming::BackgroundThreadMain, index, name)) {
            delete index;
            LockHolder hold(s_queueLock);
            s_aliveMask &= ~(long(1) << i);
        }
    }
    Streaming::InstallLayer();
    // From here on QueueRequest and CancelRequests accept calls.
    s_initialised = true;
    if (!File::SetWorkingDirectory(saved)) {
        Fail("InitializeStreaming - Failed to restore working directory");
        return false;
    }
    return true;
}

void ShutdownStreaming()
{
    // Goes first because the threads read the file manifest and may be fetching; storage and
    // manifests can be freed only once they have ended.
    Streaming::StopBackgroundDownload();
    Storage::Shutdown();
    Transport::FreeManifest();
    SourceManifest::Free();
    FileManifest::Free();
    if (s_queueLockAlive) {
        // Cleared before the lock is destroyed, so that later calls turn back at the flag.
        s_queueLockAlive = false;
        s_queueLock.Destroy();
    }
}

}  // namespace Vardmoor

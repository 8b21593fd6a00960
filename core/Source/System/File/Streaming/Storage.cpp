// Chunk storage: which 16384-byte chunks of each streamed file are on disk,
// and where. In ".part" mode a streamed file's companion "<path>.part" holds
// a 52-byte header, one 20-byte entry per chunk and the chunk slots in
// arrival order. One storage thread writes downloaded chunks from a ring of
// jobs, so readers never wait for disk writes of downloaded data.
//
// Crash safety: slots are written and flushed before the entries that call
// them stored, in batches (each 4 MiB, and at Flush, Close and shutdown); an
// entry not yet written reads as absent after a crash. A slot written again
// (a chunk fetched anew after its bytes proved bad) is called absent on disk
// first, and stored again at once after it, so a write cut short is never
// served. A reset writes the empty table, truncates and flushes before the
// new header. A stored table, of a ".part" file or of the shared storage
// file, is trusted only when every stored position is a distinct slot of
// the file.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <utility>

#include "System/Debug/Debug.h"
#include "System/File/Streaming/StreamingLocal.h"
#include "System/Log/Log.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Vardmoor {

namespace {

using namespace PartFormat;

#pragma pack(push, 1)
struct PartHeader {
    uint32_t version;
    char tag[32];
    uint32_t flags;
    int64_t size;
    uint32_t chunkSize;
};
struct PartChunkEntry {
    uint32_t state;
    int64_t position;
    int64_t reserved;
};
struct SharedHeader {
    uint32_t version;
    uint32_t count;
};
struct SharedRecord {
    char path[260];
    char tag[32];
    uint32_t flags;
    uint8_t closed;
    int64_t size;
    int64_t partLength;
    uint32_t chunkSize;
    uint32_t chunkCount;
};
struct SharedChunkEntry {
    uint32_t state;
    int64_t offset;
    int64_t position;
    uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(PartHeader) == HeaderSize);
static_assert(sizeof(PartChunkEntry) == EntrySize);
static_assert(sizeof(SharedRecord) == SharedRecordSize);
static_assert(sizeof(SharedChunkEntry) == SharedEntrySize);

// Slot bytes written before their entries are committed.
constexpr uint32_t CommitBatch = 4u << 20;
// Downloaded bytes the ring holds before a reader that queues more waits
// for the disk: a 32-bit process cannot hold a large file twice, once in
// the ring and once in the reader's buffer. Four whole-file pieces, so the
// disk and the network both stay busy.
constexpr uint64_t MaxQueuedBytes = 32u << 20;

// One downloaded range, whole chunks from its offset on (the file's last
// chunk may be shorter). Each chunk it queued is its own to write; the
// others (stored or queued meanwhile) it leaves alone. The storage thread
// writes a job's new slots and flushes them outside the storage lock, so
// readers are not held up by the disk; meanwhile the job stays in the ring
// (readers copy its chunks from it) as kind 2, which no one else writes or
// frees.
struct WriteJob {
    FileLayer* layer;  // the layer below, which the bytes are written on
    uint32_t kind;     // 1 pending, 2 being written by the storage thread, 0 done
    FileHandle* file;
    StorageRecord* record;
    void* data;
    int64_t offset;
    uint32_t length;
    std::vector<uint8_t> owned;  // per chunk of the range
};

std::map<std::string, StorageRecord*>* s_map = nullptr;
Lock s_lock;
HANDLE s_event = nullptr;
std::deque<WriteJob>* s_ring = nullptr;
bool s_storageReady = false;
bool s_shared = false;
std::atomic<bool> s_stop{false};
std::atomic<bool> s_exited{false};
volatile long s_counter = 0;
char s_instanceName[StreamingLimits::PathSize] = "";
// Under the storage lock: the data of the ring's jobs, and the threads
// waiting for it to shrink.
uint64_t s_queuedBytes = 0;
uint64_t s_queueLimit = MaxQueuedBytes;
int s_queueWaiters = 0;

// Shared storage file.
FileHandle* s_sharedFile = nullptr;
FileLayer* s_sharedLayer = nullptr;
int64_t s_sharedEnd = sizeof(SharedHeader);
uint32_t s_sharedCount = 0;

void Fail(const char* message) { Debug::SetError(message, 0, StreamingErrorValue); }

// Buffers of written jobs, kept for the next fetches.
constexpr int KeptBuffers = 4;
constexpr uint32_t MaxKeptBuffer = 10u << 20;
Lock s_buffersLock;
OnceFlag s_buffersOnce;
void* s_keptBuffers[KeptBuffers] = {};

uint32_t ChunkIndex(const StorageRecord* record, int64_t offset) { return uint32_t(offset / record->chunkSize); }

int64_t ChunkStart(const StorageRecord* record, uint32_t index) { return int64_t(index) * record->chunkSize; }

uint32_t ChunkLength(const StorageRecord* record, uint32_t index)
{
    int64_t rest = record->size - ChunkStart(record, index);
    return uint32_t(rest < int64_t(record->chunkSize) ? rest : record->chunkSize);
}

int64_t TableEnd(const StorageRecord* record) { return HeaderSize + int64_t(EntrySize) * record->ChunkCount(); }

uint32_t CountFor(int64_t size) { return uint32_t((size + ChunkSize - 1) / ChunkSize); }

// A job's data goes back, and off the ring's count. Under the storage lock.
void ReleaseJobData(WriteJob& job)
{
    if (!job.data)
        return;
    s_queuedBytes -= job.length;
    Storage::GiveBackRunBuffer(job.data);
    job.data = nullptr;
}

// Until the ring has room, while the storage thread runs to make it (the
// storage lock held; it is left while waiting).
void WaitForRoom()
{
    while (s_queuedBytes >= s_queueLimit && !s_stop && !s_exited) {
        ++s_queueWaiters;
        s_lock.Leave();
        Thread::Sleep(1);
        s_lock.Enter();
        --s_queueWaiters;
    }
}

// ---- Shared storage file ------------------------------------------------------------

bool SharedWrite(const void* bytes, uint32_t length, int64_t position)
{
    return s_sharedFile && File::LayerWriteAt(s_sharedLayer, s_sharedFile, bytes, length, position);
}

void WriteSharedEntry(StorageRecord* record, uint32_t index)
{
    const ChunkEntry& chunk = record->chunks[index];
    SharedChunkEntry entry = {chunk.state == ChunkState::Stored ? ChunkState::Stored : 0, ChunkStart(record, index),
                              chunk.position, ChunkLength(record, index)};
    SharedWrite(&entry, sizeof entry, record->storageOffset + SharedRecordSize + int64_t(SharedEntrySize) * index);
}

void WriteSharedRecord(StorageRecord* record)
{
    SharedRecord out = {};
    String::Copy(out.path, record->path.c_str(), sizeof out.path);
    String::Copy(out.tag, record->tag.c_str(), sizeof out.tag);
    out.flags = record->flags;
    out.closed = record->closed;
    out.size = record->size;
    out.partLength = record->partLength;
    out.chunkSize = record->chunkSize;
    out.chunkCount = record->ChunkCount();
    SharedWrite(&out, sizeof out, record->storageOffset);
    for (uint32_t i = 0; i < record->ChunkCount(); ++i)
        WriteSharedEntry(record, i);
}

void WriteSharedHeader()
{
    SharedHeader header = {Version, s_sharedCount};
    SharedWrite(&header, sizeof header, 0);
}

void WriteSharedPartLength(StorageRecord* record)
{
    SharedWrite(&record->partLength, sizeof record->partLength, record->storageOffset + 305);
}

// The records of a storage file's bytes, or false when it does not parse.
bool LoadStorageFile(const uint8_t* bytes, uint32_t length)
{
    if (length < sizeof(SharedHeader))
        return false;
    SharedHeader header;
    memcpy(&header, bytes, sizeof header);
    uint64_t at = sizeof header;
    std::vector<StorageRecord*> loaded;
    bool ok = true;
    for (uint32_t r = 0; r < header.count && ok; ++r) {
        SharedRecord in;
        if (at + SharedRecordSize > length) {
            ok = false;
            break;
        }
        memcpy(&in, bytes + at, sizeof in);
        in.path[sizeof in.path - 1] = '\0';
        in.tag[sizeof in.tag - 1] = '\0';
        if (in.chunkSize == 0 || in.size < 0 || in.size > StreamingLimits::MaxFileSize ||
            uint64_t(in.chunkCount) != (uint64_t(in.size) + in.chunkSize - 1) / in.chunkSize ||
            at + SharedRecordSize + uint64_t(SharedEntrySize) * in.chunkCount > length) {
            ok = false;
            break;
        }
        auto* record = new StorageRecord;
        record->path = in.path;
        record->tag = in.tag;
        record->flags = in.flags;
        record->closed = in.closed;
        record->valid = 0;
        record->size = in.size;
        record->partLength = in.partLength;
        record->chunkSize = in.chunkSize;
        record->storageOffset = int64_t(at);
        record->below = s_sharedLayer;
        record->chunks.resize(in.chunkCount);
        // Slots from 0 up in the ".part" file, one per stored chunk at most.
        std::set<int64_t> slots;
        bool slotsFit = in.partLength >= 0 && in.partLength % ChunkSize == 0 &&
                        uint64_t(in.partLength) <= uint64_t(in.chunkCount) * ChunkSize;
        for (uint32_t i = 0; i < in.chunkCount && slotsFit; ++i) {
            SharedChunkEntry entry;
            memcpy(&entry, bytes + at + SharedRecordSize + uint64_t(SharedEntrySize) * i, sizeof entry);
            record->chunks[i] = {entry.state ? ChunkState::Stored : ChunkState::Absent, entry.position, 0,
                                 entry.length, 0, nullptr};
            if (entry.state)
                slotsFit = entry.position >= 0 && entry.position % ChunkSize == 0 &&
                           entry.position <= in.partLength - int64_t(ChunkSize) && slots.insert(entry.position).second;
        }
        loaded.push_back(record);
        if (!slotsFit) {
            ok = false;
            break;
        }
        at += SharedRecordSize + uint64_t(SharedEntrySize) * in.chunkCount;
    }
    if (!ok) {
        for (StorageRecord* record : loaded)
            delete record;
        return false;
    }
    for (StorageRecord* record : loaded) {
        char key[StreamingLimits::PathSize];
        Streaming::NormalizePath(record->path.c_str(), key);
        StorageRecord*& slot = (*s_map)[key];
        delete slot;
        slot = record;
    }
    s_sharedCount = header.count;
    s_sharedEnd = int64_t(at);
    return true;
}

// ---- Part files -----------------------------------------------------------------

bool WritePartChunkEntry(StorageRecord* record, FileHandle* file, uint32_t index)
{
    if (record->flags & EntryFlags::NoStorage)
        return true;
    if (s_shared) {
        WriteSharedEntry(record, index);
        return true;
    }
    const ChunkEntry& chunk = record->chunks[index];
    PartChunkEntry entry = {chunk.state == ChunkState::Stored ? ChunkState::Stored : 0, chunk.position,
                            chunk.reserved};
    if (!File::LayerWriteAt(record->below, file, &entry, sizeof entry, HeaderSize + int64_t(EntrySize) * index)) {
        Fail("Failed to write storage information chunk");
        return false;
    }
    return true;
}

// The entries of the stored chunks first..end-1, back to back in the
// table, in one write. Under the storage lock.
bool WritePartChunkEntries(StorageRecord* record, FileHandle* file, uint32_t first, uint32_t end)
{
    if (s_shared || end - first == 1) {
        bool ok = true;
        for (uint32_t i = first; i < end; ++i)
            ok = WritePartChunkEntry(record, file, i) && ok;
        return ok;
    }
    std::vector<PartChunkEntry> entries(end - first);
    for (uint32_t i = first; i < end; ++i)
        entries[i - first] = {ChunkState::Stored, record->chunks[i].position, record->chunks[i].reserved};
    if (!File::LayerWriteAt(record->below, file, entries.data(), uint32_t(entries.size() * EntrySize),
                            HeaderSize + int64_t(EntrySize) * first)) {
        Fail("Failed to write storage information chunk");
        return false;
    }
    return true;
}

// The second half of a commit, after the flush: the entries of the chunks
// whose slots the flush covered. Under the storage lock, which the flush
// may have been without: a chunk that is no longer stored with its entry
// to come (made absent, fetched or queued again meanwhile) is left as it
// is now, its entry absent on disk.
void WriteCommittedEntries(StorageRecord* record, FileHandle* file, std::vector<uint32_t> chunks, bool flushed)
{
    std::erase_if(chunks, [&](uint32_t i) {
        ChunkEntry& chunk = record->chunks[i];
        if (chunk.state == ChunkState::Stored && chunk.entryPending)
            return false;
        chunk.entryPending = 0;
        return true;
    });
    for (size_t k = 0; k < chunks.size();) {
        size_t end = k;
        while (end < chunks.size() && chunks[end] == chunks[k] + (end - k))
            ++end;
        uint32_t first = chunks[k];
        uint32_t stop = chunks[end - 1] + 1;
        bool written = flushed && (record->flags & EntryFlags::NoStorage || WritePartChunkEntries(record, file, first, stop));
        for (uint32_t i = first; i < stop; ++i) {
            ChunkEntry& chunk = record->chunks[i];
            chunk.entryPending = 0;
            // A slot that may not be on disk, or whose entry did not go out,
            // must not be served as stored.
            if (!written)
                chunk.state = ChunkState::Absent;
        }
        k = end;
    }
}

// The chunks a commit covers: stored, with a slot written and no entry yet.
// Under the storage lock.
std::vector<uint32_t> TakePendingEntries(StorageRecord* record)
{
    std::vector<uint32_t> chunks;
    record->pendingBytes = 0;
    for (uint32_t i = 0; i < record->ChunkCount(); ++i) {
        ChunkEntry& chunk = record->chunks[i];
        if (!chunk.entryPending)
            continue;
        if (chunk.state == ChunkState::Stored)
            chunks.push_back(i);
        else
            chunk.entryPending = 0;
    }
    return chunks;
}

// Flushes the slots written since the last commit, then writes their
// entries. Under the storage lock.
void CommitEntries(StorageRecord* record, FileHandle* file)
{
    if (!record->pendingBytes || !file)
        return;
    std::vector<uint32_t> chunks = TakePendingEntries(record);
    bool flushed = s_shared || File::LayerFlush(record->below, file);
    WriteCommittedEntries(record, file, std::move(chunks), flushed);
}

// The chunk's entry on disk as its state says, and on the disk for good:
// the steps of a slot written again must reach the disk in order.
bool WriteEntryThrough(StorageRecord* record, FileHandle* file, uint32_t index)
{
    if (!WritePartChunkEntry(record, file, index))
        return false;
    return s_shared ? !s_sharedFile || File::LayerFlush(s_sharedLayer, s_sharedFile)
                    : File::LayerFlush(record->below, file);
}

// A chunk written again (its slot exists): called absent on disk while its
// slot changes, stored again once the slot is on the disk. Under the
// storage lock.
void RewriteChunk(WriteJob& job, uint32_t index, const uint8_t* bytes)
{
    StorageRecord* record = job.record;
    ChunkEntry& chunk = record->chunks[index];
    bool keepsEntries = !(record->flags & EntryFlags::NoStorage);
    if (keepsEntries) {
        chunk.state = ChunkState::Absent;
        chunk.entryPending = 0;
        if (!WriteEntryThrough(record, job.file, index))
            return;
    }
    if (!File::LayerWriteAt(job.layer, job.file, bytes, ChunkSize, chunk.position)) {
        chunk.state = ChunkState::Absent;
        return;
    }
    chunk.state = ChunkState::Stored;
    if (keepsEntries && (!File::LayerFlush(job.layer, job.file) || !WritePartChunkEntry(record, job.file, index)))
        chunk.state = ChunkState::Absent;
}

// New slots for the chunks first..first+count-1, one after the other at the
// end of the ".part" file, written in one write of bytes (full slots back
// to back).
struct SlotRun {
    uint32_t first;
    uint32_t count;
    int64_t slot;
    const uint8_t* bytes;
    const void* owner;  // the job's data
    bool written;
};

// Takes the slots at the end of the file. Under the storage lock.
SlotRun ReserveSlots(StorageRecord* record, uint32_t first, uint32_t count, const uint8_t* bytes, const void* owner)
{
    SlotRun run = {first, count, record->partLength, bytes, owner, false};
    record->partLength += int64_t(count) * ChunkSize;
    if (s_shared)
        WriteSharedPartLength(record);
    return run;
}

// The run's slots are on the file: its chunks are stored, their entries to
// come with the next commit; else they are absent, and their slots given
// back when nothing was reserved after them. Under the storage lock.
void FinishSlots(StorageRecord* record, const SlotRun& run)
{
    if (!run.written && record->partLength == run.slot + int64_t(run.count) * ChunkSize) {
        record->partLength = run.slot;
        if (s_shared)
            WriteSharedPartLength(record);
    }
    int64_t slot = run.slot;
    bool given = record->partLength == run.slot;
    for (uint32_t i = run.first; i < run.first + run.count; ++i, slot += ChunkSize) {
        ChunkEntry& chunk = record->chunks[i];
        // A slot kept is the chunk's even when it fails: a later fetch writes it again.
        chunk.position = given ? 0 : slot;
        // Made absent meanwhile, and perhaps queued again by a later job:
        // these bytes are not its bytes any more.
        bool still = chunk.state == ChunkState::Queued && chunk.owner == run.owner;
        if (!run.written || !still) {
            if (still)
                chunk.state = ChunkState::Absent;
            continue;
        }
        chunk.state = ChunkState::Stored;
        if (!(record->flags & EntryFlags::NoStorage)) {
            chunk.entryPending = 1;
            record->pendingBytes += ChunkSize;
        }
    }
}

// Plans the chunks the job queued: chunks written again are written now,
// one by one; chunks that get new slots are reserved in runs, each for one
// write, which the caller makes (WriteSlots) and finishes (FinishSlots).
// The last chunk of a file, when shorter, is copied to a full slot in
// `padding`. Under the storage lock.
std::vector<SlotRun> PlanJobChunks(WriteJob& job, std::vector<uint8_t>& padding)
{
    StorageRecord* record = job.record;
    uint32_t firstIndex = ChunkIndex(record, job.offset);
    auto* data = static_cast<const uint8_t*>(job.data);
    std::vector<SlotRun> runs;
    uint32_t runFirst = 0;
    uint32_t runCount = 0;
    auto flushRun = [&] {
        if (runCount)
            runs.push_back(
                ReserveSlots(record, runFirst, runCount, data + size_t(runFirst - firstIndex) * ChunkSize, job.data));
        runCount = 0;
    };
    for (uint32_t k = 0; k < job.owned.size(); ++k) {
        uint32_t index = firstIndex + k;
        ChunkEntry& chunk = record->chunks[index];
        if (!job.owned[k] || chunk.owner != job.data ||
            (chunk.state != ChunkState::Queued && chunk.state != ChunkState::Stored)) {
            flushRun();
            continue;
        }
        size_t at = size_t(k) * ChunkSize;
        uint32_t length = uint32_t(std::min<size_t>(ChunkSize, job.length - at));
        const uint8_t* bytes = data + at;
        bool shorter = length < ChunkSize;
        if (shorter) {
            // The file's last chunk: a full slot all the same.
            flushRun();
            padding.assign(ChunkSize, 0);
            memcpy(padding.data(), bytes, length);
            bytes = padding.data();
        }
        if (chunk.position != 0) {
            flushRun();
            RewriteChunk(job, index, bytes);
        } else if (shorter) {
            runs.push_back(ReserveSlots(record, index, 1, bytes, job.data));
        } else {
            if (!runCount)
                runFirst = index;
            ++runCount;
        }
    }
    flushRun();
    return runs;
}

// Outside the storage lock: only the job's owner writes these slots.
void WriteSlots(WriteJob& job, std::vector<SlotRun>& runs)
{
    for (SlotRun& run : runs)
        run.written = File::LayerWriteAt(job.layer, job.file, run.bytes, run.count * ChunkSize, run.slot);
}

// All of a job's chunks under the storage lock (a flush writes jobs this way).
void WriteJobChunks(WriteJob& job)
{
    std::vector<uint8_t> padding;
    std::vector<SlotRun> runs = PlanJobChunks(job, padding);
    WriteSlots(job, runs);
    for (const SlotRun& run : runs)
        FinishSlots(job.record, run);
}

// One job of the front of the ring: planned under the lock, its new slots
// written and, when a batch is full, flushed outside it, then finished and
// removed under it. Entered and left with the lock held.
void RunFrontJob()
{
    WriteJob& job = s_ring->front();  // stays put: others only append to the ring
    if (job.kind != 1) {
        s_ring->pop_front();
        return;
    }
    job.kind = 2;
    StorageRecord* record = job.record;
    std::vector<uint8_t> padding;
    std::vector<SlotRun> runs = PlanJobChunks(job, padding);
    s_lock.Leave();
    WriteSlots(job, runs);
    s_lock.Enter();
    for (const SlotRun& run : runs)
        FinishSlots(record, run);
    if (record->pendingBytes >= CommitBatch) {
        std::vector<uint32_t> chunks = TakePendingEntries(record);
        s_lock.Leave();
        bool flushed = s_shared || File::LayerFlush(record->below, job.file);
        s_lock.Enter();
        WriteCommittedEntries(record, job.file, std::move(chunks), flushed);
    }
    ReleaseJobData(job);
    s_ring->pop_front();
}

uint32_t ThreadMain(void*)
{
    while (!s_stop) {
        Event::Wait(&s_event);
        for (;;) {
            s_lock.Enter();
            if (s_ring->empty()) {
                s_lock.Leave();
                break;
            }
            RunFrontJob();
            s_lock.Leave();
            if (s_stop)
                break;
        }
    }
    s_exited = true;
    return 0;
}

void StartStorage()
{
    s_map = new std::map<std::string, StorageRecord*>;
    s_ring = new std::deque<WriteJob>;
    s_lock.Initialize();
    Event::Create(&s_event);
    s_stop = false;
    s_exited = false;
    if (!Thread::Start(ThreadMain, nullptr, "Streaming Storage Thread"))
        s_exited = true;
    s_storageReady = true;
}

void LogReset(const char* path, const char* what)
{
    Log::Write(DisabledLogStyle, "Logs/Profiling_Storage_Initialization.log", "Reinitialized Part file '%s' %s.\n",
               path, what);
}

}  // namespace

bool StorageRecord::SetChunkRangeState(uint64_t position, uint32_t length, uint32_t state)
{
    if (position > uint64_t(INT64_MAX))
        return false;
    return Storage::SetChunkRangeState(this, int64_t(position), int64_t(length), state);
}

StreamingExtension* GetExtension(FileHandle* file)
{
    if (!file || !file->upperLink)
        return nullptr;
    auto* extension = static_cast<StreamingExtension*>(file->upperLink);
    return extension->magic == ExtensionMagic ? extension : nullptr;
}

namespace Storage {

Lock& GetLock() { return s_lock; }

void GetQueueFigures(uint64_t* bytes, int* waiting)
{
    LockHolder hold(s_lock);
    *bytes = s_queuedBytes;
    *waiting = s_queueWaiters;
}

void SetQueueLimit(uint64_t bytes)
{
    LockHolder hold(s_lock);
    s_queueLimit = bytes ? bytes : MaxQueuedBytes;
}

void* TakeRunBuffer(uint32_t length)
{
    RunOnce(s_buffersOnce, [](void*) { s_buffersLock.Initialize(); }, nullptr);
    {
        LockHolder hold(s_buffersLock);
        for (void*& kept : s_keptBuffers)
            if (kept && Memory::GetSize(kept) >= length && Memory::GetSize(kept) <= 2 * uint64_t(length) + ChunkSize)
                return std::exchange(kept, nullptr);
    }
    return VM_ALLOC(length, "FileStack_Streaming::ReadAt");
}

void GiveBackRunBuffer(void* block)
{
    if (!block)
        return;
    RunOnce(s_buffersOnce, [](void*) { s_buffersLock.Initialize(); }, nullptr);
    if (Memory::GetSize(block) <= MaxKeptBuffer) {
        LockHolder hold(s_buffersLock);
        for (void*& kept : s_keptBuffers)
            if (!kept) {
                kept = block;
                return;
            }
    }
    VM_FREE(block);
}

void DeleteOwnFile(const char* path)
{
    char absolute[File::PathBufferSize];
    if (!path || !File::MakeAbsolutePath(path, absolute))
        return;
    std::string folder(absolute, size_t(String::GetFilePart(absolute) - absolute));
    FileHandle* file = nullptr;
    if (!File::OpenWithoutLinks(folder.c_str(), absolute, FileOpen::Read | FileOpen::MustExist, &file))
        return;
    File::Close(file);
    File::Delete(absolute);
}

bool IsSharedMode() { return s_shared; }

void SetInstanceName(const char* name) { String::Copy(s_instanceName, name ? name : "", sizeof s_instanceName); }

void RaiseInstanceCounter() { Atomic::Increment(&s_counter); }

bool BuildName(const char* path, const char* suffix, char* name)
{
    std::string built = path;
    char number[16];
    if (s_instanceName[0])
        built = built + "." + s_instanceName;
    if (s_counter > 0) {
        String::Format(number, sizeof number, "%d", int(s_counter));
        built = built + "." + number;
    }
    if (suffix && *suffix)
        built = built + "." + suffix;
    // A cut name could be the streamed file itself, or another one.
    if (built.size() >= size_t(StreamingLimits::PathSize)) {
        name[0] = '\0';
        return false;
    }
    String::Copy(name, built.c_str(), StreamingLimits::PathSize);
    return true;
}

bool InitializePartMode()
{
    s_shared = false;
    if (!s_storageReady)
        StartStorage();
    return true;
}

bool Initialize(const char* path, uint32_t requireStorage)
{
    if (s_storageReady) {
        Fail("Storage::Initialize - s_storageReady said we've been here");
        return false;
    }
    StartStorage();
    char absolute[File::PathBufferSize];
    if (!path || !File::MakeAbsolutePath(path, absolute)) {
        Fail("Storage::Initialize - MakeAbsolutePath failed");
        return false;
    }
    FileLayer* streaming = FileStack::FindStreamingLayer();
    s_sharedLayer = streaming ? streaming->next : FileStack::Top();
    FileHandle* file = nullptr;
    char name[StreamingLimits::PathSize];
    std::vector<uint8_t> bytes;
    bool readable = false;
    for (int attempt = 0; attempt < 25; ++attempt) {
        if (!BuildName(path, "", name) || File::LayerGetFileKind(s_sharedLayer, name) != FileKind::Regular)
            break;
        file = File::LayerOpen(s_sharedLayer, name, nullptr, FileOpen::Read | FileOpen::Write | FileOpen::MustExist);
        if (!file) {
            RaiseInstanceCounter();
            continue;
        }
        FileInfo info;
        if (File::GetOpenFileInfo(file, &info) && info.size >= 0 && info.size < int64_t(StreamingLimits::MaxManifestBody)) {
            bytes.resize(size_t(info.size));
            uint32_t count = uint32_t(info.size);
            readable = File::LayerReadAt(s_sharedLayer, file, bytes.data(), &count, 0) && count == info.size;
        }
        break;
    }
    s_sharedFile = file;
    LockHolder hold(s_lock);
    if (!readable || !LoadStorageFile(bytes.data(), uint32_t(bytes.size()))) {
        // Closed either way: the caller deletes it when it falls back.
        if (file) {
            File::LayerClose(s_sharedLayer, file);
            s_sharedFile = nullptr;
        }
        if (requireStorage & 0xFF) {
            Fail("Storage::Initialize - Bad existing storage file");
            return false;
        }
        if (file)
            DeleteOwnFile(name);
        s_shared = false;
        return true;
    }
    s_shared = true;
    return true;
}

void Shutdown()
{
    if (!s_storageReady || !s_map)
        return;
    s_stop = true;
    Event::Set(&s_event);
    while (!s_exited)
        Thread::Sleep(10);
    // Jobs still in the ring are dropped: their chunks are absent next run.
    s_lock.Enter();
    for (auto& [key, record] : *s_map)
        CommitEntries(record, record->handle);
    s_lock.Leave();
    Event::Close(&s_event);
    s_lock.Destroy();
    if (s_sharedFile) {
        File::LayerClose(s_sharedLayer, s_sharedFile);
        s_sharedFile = nullptr;
    }
    for (WriteJob& job : *s_ring)
        ReleaseJobData(job);
    delete s_ring;
    s_ring = nullptr;
    for (auto& [key, record] : *s_map)
        delete record;
    delete s_map;
    s_map = nullptr;
    for (void*& kept : s_keptBuffers)
        if (kept)
            VM_FREE(std::exchange(kept, nullptr));
}

StorageRecord* GetRecord(FileLayer* below, const char* key, const char* path, int64_t size, const char* tag,
                         uint32_t flags)
{
    if (!s_map)
        return nullptr;
    LockHolder hold(s_lock);
    auto found = s_map->find(key);
    StorageRecord* record = found == s_map->end() ? nullptr : found->second;
    if (!path)
        return record;
    if (record && record->valid)
        return record;
    if (record) {
        char partName[StreamingLimits::PathSize];
        FileInfo info = {};
        bool named = BuildName(record->path.c_str(), "part", partName);
        if (named && File::LayerGetFileInfo(below, partName, &info) && info.size == record->partLength &&
            record->size == size && record->tag == tag) {
            record->below = below;
            return record;
        }
        s_map->erase(found);
        delete record;
        if (s_shared && named && File::LayerGetFileKind(below, partName) == FileKind::Regular)
            DeleteOwnFile(partName);
    }
    record = new StorageRecord;
    record->path = path;
    record->tag = tag;
    record->flags = flags;
    record->size = size;
    record->below = below;
    record->chunks.assign(CountFor(size), ChunkEntry{0, 0, 0, ChunkSize, 0, nullptr});
    if (s_shared) {
        record->storageOffset = s_sharedEnd;
        s_sharedEnd += SharedRecordSize + int64_t(SharedEntrySize) * record->ChunkCount();
        ++s_sharedCount;
        WriteSharedRecord(record);
        WriteSharedHeader();
    }
    (*s_map)[key] = record;
    return record;
}

bool SetChunkRangeState(StorageRecord* record, int64_t offset, int64_t length, uint32_t state)
{
    if (!record || !s_map)
        return false;
    LockHolder hold(s_lock);
    if (record->closed)
        return false;
    // Ranges come from downloaded archive tables: nothing outside the file.
    if (offset < 0 || length <= 0 || record->ChunkCount() == 0)
        return false;
    uint64_t firstIndex = uint64_t(offset) / record->chunkSize;
    if (firstIndex >= record->ChunkCount())
        return false;
    uint64_t lastIndex = (uint64_t(offset) + uint64_t(length) - 1) / record->chunkSize;
    if (lastIndex >= record->ChunkCount())
        lastIndex = record->ChunkCount() - 1;
    for (uint64_t i = firstIndex; i <= lastIndex; ++i)
        record->chunks[i].state = state;
    return true;
}

void ResetChunkRange(StorageRecord* record, int64_t offset, int64_t length)
{
    if (!record || !s_map || offset < 0 || record->ChunkCount() == 0)
        return;
    LockHolder hold(s_lock);
    uint64_t firstIndex = uint64_t(offset) / record->chunkSize;
    uint64_t lastIndex = length <= 0 ? firstIndex : (uint64_t(offset) + uint64_t(length) - 1) / record->chunkSize;
    if (lastIndex >= record->ChunkCount())
        lastIndex = record->ChunkCount() - 1;
    for (uint64_t i = firstIndex; i <= lastIndex; ++i)
        record->chunks[i].state = ChunkState::Absent;
}

bool ResetPartFile(FileHandle* file)
{
    StreamingExtension* extension = GetExtension(file);
    if (!extension || !extension->record)
        return false;
    StorageRecord* record = extension->record;
    LockHolder hold(s_lock);
    PartHeader header = {};
    header.version = Version;
    String::Copy(header.tag, record->tag.c_str(), sizeof header.tag);
    header.flags = record->flags;
    header.size = record->size;
    header.chunkSize = record->chunkSize;
    for (ChunkEntry& chunk : record->chunks)
        chunk = {ChunkState::Absent, 0, 0, ChunkSize, 0, nullptr};
    record->pendingBytes = 0;
    // The empty table and the new length reach the disk before the header
    // that makes them count.
    std::vector<uint8_t> table(size_t(EntrySize) * record->ChunkCount(), 0);
    if (!table.empty() && !File::LayerWriteAt(record->below, file, table.data(), uint32_t(table.size()), HeaderSize)) {
        Fail("FileStack_Streaming::StreamingOpen - Failed to write .part storage section");
        return false;
    }
    record->partLength = TableEnd(record);
    if (!File::LayerSetSize(record->below, file, record->partLength) || !File::LayerFlush(record->below, file)) {
        Fail("FileStack_Streaming::StreamingOpen - Failed to write .part storage section");
        return false;
    }
    if (!File::LayerWriteAt(record->below, file, &header, sizeof header, 0)) {
        Fail("FileStack_Streaming::StreamingOpen - Failed to write .part header section");
        return false;
    }
    record->valid = 1;
    record->closed = 0;
    record->loaded = 1;
    LogReset(record->path.c_str(), "succeeded");
    return true;
}

bool LoadPartFile(FileLayer* below, FileHandle* file)
{
    StreamingExtension* extension = GetExtension(file);
    if (!extension || !extension->record)
        return false;
    StorageRecord* record = extension->record;
    record->below = below;
    if (record->loaded)
        return true;
    auto reset = [&] {
        LogReset(record->path.c_str(), "started");
        return ResetPartFile(file);
    };
    int64_t length = extension->partInfo.size;
    uint32_t chunks = record->ChunkCount();
    int64_t tableEnd = TableEnd(record);
    // Too short for the table of the manifest's size: nothing in it is read.
    if (length < tableEnd)
        return reset();
    PartHeader header = {};
    uint32_t count = sizeof header;
    if (!File::LayerReadAt(below, file, &header, &count, 0) || count != sizeof header)
        return reset();
    header.tag[sizeof header.tag - 1] = '\0';
    if (header.chunkSize != ChunkSize || record->tag.compare(0, 31, header.tag) != 0 || header.size != record->size ||
        header.version != Version)
        return reset();
    std::vector<PartChunkEntry> table(chunks);
    count = uint32_t(sizeof(PartChunkEntry) * chunks);
    if (chunks && (!File::LayerReadAt(below, file, table.data(), &count, HeaderSize) || count != sizeof(PartChunkEntry) * chunks))
        return reset();
    // Every stored position must be its own slot among the stored ones.
    uint32_t stored = 0;
    for (const PartChunkEntry& entry : table)
        stored += entry.state != 0;
    std::vector<uint8_t> slotTaken(stored, 0);
    for (const PartChunkEntry& entry : table) {
        if (!entry.state)
            continue;
        int64_t from = entry.position - tableEnd;
        if (from < 0 || from % ChunkSize != 0 || uint64_t(from / ChunkSize) >= stored || slotTaken[size_t(from / ChunkSize)])
            return reset();
        slotTaken[size_t(from / ChunkSize)] = 1;
    }
    LockHolder hold(s_lock);
    record->flags = header.flags;
    // Slots come in arrival order: a file cut short keeps its first ones.
    uint32_t kept = uint32_t(std::min<int64_t>(stored, (length - tableEnd) / ChunkSize));
    bool dropped = false;
    for (uint32_t i = 0; i < chunks; ++i) {
        const PartChunkEntry& entry = table[i];
        record->chunks[i] = {ChunkState::Absent, 0, entry.reserved, ChunkSize, 0, nullptr};
        if (!entry.state)
            continue;
        if ((entry.position - tableEnd) / ChunkSize < kept) {
            record->chunks[i].state = ChunkState::Stored;
            record->chunks[i].position = entry.position;
        } else {
            dropped = true;
        }
    }
    record->handle = file;
    if (dropped) {
        for (uint32_t i = 0; i < chunks; ++i)
            if (table[i].state && record->chunks[i].state == ChunkState::Absent && !WritePartChunkEntry(record, file, i))
                return false;
        if (!File::LayerFlush(below, file))
            return false;
    }
    int64_t expected = tableEnd + int64_t(ChunkSize) * kept;
    if (length != expected && !File::LayerSetSize(below, file, expected))
        return false;
    record->partLength = expected;
    record->loaded = 1;
    return true;
}

bool ReadLocal(FileLayer* below, FileHandle* file, void* destination, int64_t offset, uint32_t length,
               StorageRecord* record)
{
    if (!record || (record->flags & EntryFlags::NoStorage))
        return false;
    s_lock.Enter();
    uint32_t index = ChunkIndex(record, offset);
    if (index >= record->ChunkCount()) {
        s_lock.Leave();
        return false;
    }
    while (record->chunks[index].state == ChunkState::Fetching) {
        s_lock.Leave();
        Thread::Sleep(1);
        s_lock.Enter();
    }
    const ChunkEntry& chunk = record->chunks[index];
    bool ok = false;
    if (chunk.state == ChunkState::Stored) {
        uint32_t count = length;
        ok = File::LayerReadAt(below, file, destination, &count, chunk.position + offset % record->chunkSize) &&
             count == length;
    } else if (chunk.state == ChunkState::Queued) {
        // The job that queued the chunk.
        for (auto job = s_ring->rbegin(); job != s_ring->rend(); ++job) {
            uint32_t first = ChunkIndex(record, job->offset);
            if (job->record == record && job->data && job->data == chunk.owner && index >= first &&
                index - first < job->owned.size() && job->owned[index - first]) {
                memcpy(destination, static_cast<uint8_t*>(job->data) + (offset - job->offset), length);
                ok = true;
                break;
            }
        }
    }
    s_lock.Leave();
    return ok;
}

size_t ReadStored(FileLayer* below, FileHandle* file, uint8_t* destination, const ReadSegment* segments, size_t count,
                  StorageRecord* record)
{
    if (!record || (record->flags & EntryFlags::NoStorage) || !count)
        return 0;
    LockHolder hold(s_lock);
    size_t served = 0;
    uint32_t total = 0;
    int64_t from = 0;
    for (; served < count; ++served) {
        const ReadSegment& segment = segments[served];
        if (segment.kind == SegmentKind::Prefetch)
            break;
        uint32_t index = ChunkIndex(record, segment.offset);
        if (index >= record->ChunkCount() || record->chunks[index].state != ChunkState::Stored)
            break;
        int64_t position = record->chunks[index].position + segment.offset % record->chunkSize;
        if (served == 0)
            from = position;
        else if (position != from + total || segment.offset % record->chunkSize != 0)
            break;  // not the next slot on disk
        total += segment.length;
    }
    if (!served)
        return 0;
    uint32_t read = total;
    if (!File::LayerReadAt(below, file, destination, &read, from) || read != total)
        return 0;  // ReadLocal goes on piece by piece
    return served;
}

bool QueueWrite(StorageRecord* record, FileLayer* layer, FileHandle* file, void* data, int64_t offset,
                uint32_t length)
{
    LockHolder hold(s_lock);
    if (record->flags & EntryFlags::NoStorage) {
        Storage::GiveBackRunBuffer(data);
        return true;
    }
    uint32_t firstIndex = ChunkIndex(record, offset);
    if (offset < 0 || firstIndex >= record->ChunkCount() || length == 0) {
        Storage::GiveBackRunBuffer(data);
        return false;
    }
    WaitForRoom();
    WriteJob job = {layer, 1, file, record, data, offset, length, {}};
    bool any = false;
    for (uint32_t index = firstIndex; index < record->ChunkCount(); ++index) {
        int64_t at = ChunkStart(record, index) - offset;
        if (at >= int64_t(length))
            break;
        ChunkEntry& chunk = record->chunks[index];
        bool owned = false;
        if (chunk.state != ChunkState::Queued && chunk.state != ChunkState::Stored) {
            // A whole chunk, or the file's last one whole; anything else
            // leaves the chunk absent: never fetching, or its readers would
            // wait for ever.
            bool whole = offset % ChunkSize == 0 && int64_t(length) - at >= int64_t(ChunkLength(record, index));
            chunk.state = whole ? ChunkState::Queued : ChunkState::Absent;
            chunk.owner = whole ? data : nullptr;
            owned = whole;
        }
        job.owned.push_back(owned);
        any = any || owned;
    }
    if (!any) {
        Storage::GiveBackRunBuffer(data);
        return true;
    }
    s_queuedBytes += length;
    s_ring->push_back(std::move(job));
    Event::Set(&s_event);
    return true;
}

// Until the storage thread is not writing one of the file's jobs (the
// storage lock held; it is left while waiting).
void WaitWhileBeingWritten(FileHandle* file)
{
    auto writing = [&] {
        for (const WriteJob& job : *s_ring)
            if (job.file == file && job.kind == 2)
                return true;
        return false;
    };
    while (writing()) {
        s_lock.Leave();
        Thread::Sleep(1);
        s_lock.Enter();
    }
}

bool FlushHandle(FileHandle* file)
{
    if (!s_map)
        return true;
    StreamingExtension* extension = GetExtension(file);
    LockHolder hold(s_lock);
    // A job the storage thread is writing is its own to finish.
    WaitWhileBeingWritten(file);
    for (WriteJob& job : *s_ring) {
        if (job.file != file)
            continue;
        if (job.kind == 1)
            WriteJobChunks(job);
        job.kind = 0;
        ReleaseJobData(job);
    }
    if (extension && extension->record)
        CommitEntries(extension->record, file);
    if (s_shared)
        for (auto& [key, record] : *s_map)
            WriteSharedRecord(record);
    return true;
}

bool CloseRecord(FileHandle* file, const char* key, StorageRecord* record)
{
    if (record->flags & EntryFlags::NoStorage)
        return true;
    bool allStored = true;
    {
        LockHolder hold(s_lock);
        // The handle is closed after this: the storage thread must be done with it.
        WaitWhileBeingWritten(file);
        for (const ChunkEntry& chunk : record->chunks)
            allStored = allStored && chunk.state == ChunkState::Stored;
    }
    if ((record->flags & EntryFlags::FromPartLength) && allStored) {
        LockHolder hold(s_lock);
        CommitEntries(record, file);
        record->closed = 1;
        return true;
    }
    return FlushHandle(file);
}

std::vector<ReadSegment> PlanRead(StorageRecord* record, int64_t offset, int64_t length)
{
    std::vector<ReadSegment> segments;
    LockHolder hold(s_lock);
    int64_t size = record->size;
    int64_t start = std::clamp<int64_t>(offset, 0, size);
    int64_t end = std::clamp<int64_t>(offset + length, 0, size);
    if (end <= start)
        return segments;
    auto planRange = [&](int64_t from, int64_t to, bool prefetch) {
        while (from < to) {
            uint32_t index = ChunkIndex(record, from);
            int64_t chunkEnd = ChunkStart(record, index) + ChunkLength(record, index);
            int64_t pieceEnd = std::min(to, chunkEnd);
            ReadSegment segment = {};
            segment.offset = from;
            segment.length = uint32_t(pieceEnd - from);
            segment.start = ChunkStart(record, index);
            segment.fetchLength = ChunkLength(record, index);
            uint32_t state = record->chunks[index].state;
            if (state == ChunkState::Stored || state == ChunkState::Queued)
                segment.kind = SegmentKind::Local;
            else if (state == ChunkState::Fetching)
                segment.kind = SegmentKind::Waiting;
            else
                segment.kind = SegmentKind::Fetch;
            if (prefetch)
                segment.kind = SegmentKind::Prefetch;
            segments.push_back(segment);
            from = pieceEnd;
        }
    };
    auto firstChunkLocal = [&] {
        uint32_t state = record->chunks.empty() ? ChunkState::Absent : record->chunks[0].state;
        return state == ChunkState::Stored || state == ChunkState::Queued;
    };
    if ((record->flags & EntryFlags::WholeFile) && !firstChunkLocal()) {
        int64_t readFirstChunk = ChunkStart(record, ChunkIndex(record, start));
        planRange(0, readFirstChunk, true);
        planRange(start, end, false);
        int64_t readEndChunk = ChunkStart(record, ChunkIndex(record, end - 1)) + ChunkLength(record, ChunkIndex(record, end - 1));
        planRange(readEndChunk, size, true);
    } else if (record->flags & EntryFlags::FromPartLength) {
        int64_t from = std::min(start, record->partLength);
        int64_t readFirstChunk = ChunkStart(record, ChunkIndex(record, start));
        if (ChunkIndex(record, from) < ChunkIndex(record, start))
            planRange(ChunkStart(record, ChunkIndex(record, from)), readFirstChunk, true);
        planRange(start, end, false);
    } else {
        planRange(start, end, false);
    }
    return segments;
}

}  // namespace Storage

namespace Streaming {
bool HasStorageRecord(const char* path)
{
    char key[StreamingLimits::PathSize];
    return IsRunning() && NormalizePath(path, key) &&
           Storage::GetRecord(nullptr, key, nullptr, 0, "", 0) != nullptr;
}

void GetPartPath(char* path)
{
    char key[StreamingLimits::PathSize];
    if (!path || !NormalizePath(path, key))
        return;
    StorageRecord* record = Storage::GetRecord(nullptr, key, nullptr, 0, "", 0);
    char name[StreamingLimits::PathSize];
    if (record && Storage::BuildName(path, "part", name))
        String::Copy(path, name, StreamingLimits::PathSize);
}
}  // namespace Streaming

}  // namespace Vardmoor

// Internal to the streaming service: the manifests, the transport, the chunk
// storage and the background queues, as the layer and start-up use them.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Packages/Zorvak/Sector/SectorUnits.h"
#include "System/File/File.h"
#include "System/File/Streaming/Streaming.h"
#include "System/Lock/Lock.h"

namespace Vardmoor {

namespace StreamingLimits {
constexpr int PathSize = 260;
// Outside input: what a manifest may ask of memory.
constexpr int64_t MaxFileSize = int64_t(1) << 34;
constexpr uint32_t MaxManifestBody = 64u << 20;
constexpr uint32_t MaxItems = 1u << 18;  // entries, records and servers of all manifests
constexpr int MaxChainDepth = 8;
// Manifests of every kind one load may read: a line may not fetch another
// manifest without end.
constexpr uint32_t MaxManifests = 32;
}  // namespace StreamingLimits

// Value of every streaming failure on the error chain (the transport: 21).
constexpr uint32_t StreamingErrorValue = 20;
constexpr uint32_t TransportErrorValue = 21;
// Under this log style nothing reaches a file: the profiling logs.
constexpr int DisabledLogStyle = 3;

// ---- Manifests ---------------------------------------------------------------------

struct FileManifestEntry {
    std::string name;          // as written
    char absolutePath[StreamingLimits::PathSize];
    std::string tag;
    int64_t size;              // 0: a directory
    uint32_t flags;            // EntryFlags
    // The load folder is absolutePath's first characters: nothing written
    // for the file below it may go through a link.
    uint32_t loadFolderLength = 0;
};

namespace EntryFlags {
constexpr uint32_t FromPartLength = 0x1;
constexpr uint32_t WholeFile = 0x2;
constexpr uint32_t NoStorage = 0x4;
}  // namespace EntryFlags

class FileManifest {
public:
    int32_t version = 0;
    std::vector<std::string> servers;
    std::map<std::string, FileManifestEntry> entries;  // by key
    int32_t backgroundSleep = 100;

    static FileManifest* Get();  // null before Initialize
    static bool Initialize(const char* manifest);
    static bool ReadDirectFile(const char* path);
    static bool ReadIndirectFile(const char* url);
    static bool ReadDirectFileFromBuffer(char* text, uint32_t length);
    static const FileManifestEntry* FindEntry(const char* key);
    static std::string PickServer();
    static void Free();
};

struct SourceEntry {
    char absolutePath[StreamingLimits::PathSize];
    std::string url;
};

class SourceManifest {
public:
    int32_t version = 0;
    std::vector<std::string> servers;
    std::map<std::string, SourceEntry> entries;

    static bool Initialize(const char* manifest);
    static bool ReadDirectfile(const char* path);
    static bool ReadIndirectFile(const char* url);
    static std::string FindUrl(const char* key);
    static std::string PickServer();
    static void Free();
};

struct TransportRecord {
    std::string name;
    uint32_t blockSize;
    uint32_t splitSize;
};

namespace Transport {
bool Initialize(const char* manifest);
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
const TransportRecord* FindRecord(const char* url);
void FreeManifest();

// ---- Transport ------------------------------------------------------------------
// Exactly length bytes of the streamed file at offset into the buffer, from
// "file://" or "http://" (scheme in any case); false for another scheme.
bool Read(const char* url, void* buffer, int64_t fileSize, int64_t offset, uint32_t length);

struct AlignedRange {
    int64_t first;   // remote
    int64_t last;    // remote, inclusive
    uint32_t inBlock;
};
AlignedRange AlignRange(uint32_t blockSize, int64_t first, int64_t last, int64_t fileSize);

struct DownloadPiece {
    std::string url;
    int64_t first;
    int64_t last;
};
std::vector<DownloadPiece> SplitRange(const char* url, uint32_t blockSize, uint32_t splitSize, int64_t first,
                                      int64_t last);
// The blocks' data, each block checked against its digest; false on a
// mismatch or a block too short to hold one.
bool VerifyBlocks(const uint8_t* body, uint32_t length, uint32_t blockSize, std::vector<uint8_t>* data);
}  // namespace Transport

namespace Streaming {
// The URL a streamed file is fetched from (source manifest first).
std::string ResolveSourceUrl(const char* key);
// The network time-out divided by the test divisor (never below 1 ms).
uint32_t ScaledTimeout(uint32_t milliseconds);
// Manifest entries of every kind, for the load cap.
uint32_t CountManifestItems();
// An entry's path made absolute, when it is relative and stays inside the
// load folder (the working directory), and the length of that folder in it;
// otherwise false with a message naming the caller.
bool ResolveEntryPath(const char* name, char* absolute, const char* what, uint32_t* folderLength = nullptr);
}  // namespace Streaming

// ---- Chunk storage ---------------------------------------------------------------

namespace ChunkState {
constexpr uint32_t Absent = 0;
constexpr uint32_t Queued = 2;
constexpr uint32_t Stored = 3;
constexpr uint32_t Fetching = 4;
}  // namespace ChunkState

namespace PartFormat {
constexpr uint32_t ChunkSize = 16384;
constexpr uint32_t Version = 2;
constexpr uint32_t HeaderSize = 52;
constexpr uint32_t EntrySize = 20;
constexpr uint32_t SharedRecordSize = 321;
constexpr uint32_t SharedEntrySize = 24;
}  // namespace PartFormat

struct ChunkEntry {
    uint32_t state;
    int64_t position;  // of the slot in the ".part" file; 0: none yet
    int64_t reserved;  // carried to and from disk
    uint32_t length;
    uint8_t entryPending;  // its slot is written, its table entry not yet
    const void* owner;     // while queued: the data of the write job that holds it
};

struct StorageRecord final : Storage::ChunkStorage {
    std::string path;
    std::string tag;
    uint8_t closed = 0;
    uint8_t valid = 1;
    uint8_t loaded = 0;
    uint32_t flags = 0;
    int64_t size = 0;
    int64_t partLength = 0;
    uint32_t chunkSize = PartFormat::ChunkSize;
    std::vector<ChunkEntry> chunks;
    int64_t storageOffset = 0;
    FileHandle* handle = nullptr;
    int openCount = 0;
    uint8_t closing = 0;  // the last Close is still under way
    Lock lock;
    // Slot bytes written since the last commit of table entries.
    uint32_t pendingBytes = 0;
    FileLayer* below = nullptr;

    StorageRecord() { lock.Initialize(); }
    ~StorageRecord() { lock.Destroy(); }
    bool SetChunkRangeState(uint64_t position, uint32_t length, uint32_t state) override;
    void Fetch(uint64_t position, uint32_t length) override;
    uint32_t ChunkCount() const { return uint32_t(chunks.size()); }
};

// Hangs on a streamed file's FileHandle::upperLink. The first word is the
// record (non-null for files with storage), which is what keeps a plain
// Read off the ".part" bytes.
struct StreamingExtension {
    StorageRecord* record;
    uint32_t magic;
    char* sourceUrl;
    char key[StreamingLimits::PathSize];
    FileInfo partInfo;
};
constexpr uint32_t ExtensionMagic = 0x6D727453;  // "Strm"

StreamingExtension* GetExtension(FileHandle* file);

struct ReadSegment {
    int64_t offset;
    uint32_t length;
    int64_t start;
    uint32_t fetchLength;
    uint32_t kind;
};

namespace SegmentKind {
constexpr uint32_t Local = 0;
constexpr uint32_t Waiting = 1;
constexpr uint32_t Fetch = 2;
constexpr uint32_t Prefetch = 4;
}  // namespace SegmentKind

namespace Storage {
bool InitializePartMode();
bool Initialize(const char* path, uint32_t requireStorage);
void Shutdown();
bool IsSharedMode();
// False when the name would not fit in 259 characters.
bool BuildName(const char* path, const char* suffix, char* name);
void RaiseInstanceCounter();
void SetInstanceName(const char* name);
StorageRecord* GetRecord(FileLayer* below, const char* key, const char* path, int64_t size, const char* tag,
                         uint32_t flags);
bool SetChunkRangeState(StorageRecord* record, int64_t offset, int64_t length, uint32_t state);
void ResetChunkRange(StorageRecord* record, int64_t offset, int64_t length);
bool LoadPartFile(FileLayer* below, FileHandle* file);
bool ResetPartFile(FileHandle* file);
bool ReadLocal(FileLayer* below, FileHandle* file, void* destination, int64_t offset, uint32_t length,
               StorageRecord* record);
// The pieces of the first segments, as many as are stored in slots that lie
// back to back, in one read of the ".part" file; how many were read (0 when
// the first is not stored: ReadLocal then serves it).
size_t ReadStored(FileLayer* below, FileHandle* file, uint8_t* destination, const ReadSegment* segments, size_t count,
                  StorageRecord* record);
// The data (from offset, a chunk's start, up to length) becomes one write
// job: each whole chunk in it that is neither queued nor stored becomes
// queued and is the job's to write. The storage owns the data from here on.
// While the ring holds its bound of data not yet written, the caller waits
// for the storage thread to write some.
bool QueueWrite(StorageRecord* record, FileLayer* layer, FileHandle* file, void* data, int64_t offset,
                uint32_t length);
bool FlushHandle(FileHandle* file);
bool CloseRecord(FileHandle* file, const char* key, StorageRecord* record);
std::vector<ReadSegment> PlanRead(StorageRecord* record, int64_t offset, int64_t length);
// The storage lock, for the layer's state changes over a plan.
Lock& GetLock();
// The ring's data not yet written, in bytes, and the threads waiting to
// queue more.
void GetQueueFigures(uint64_t* bytes, int* waiting);
// Tests only: the ring's bound in bytes (0: the built-in one).
void SetQueueLimit(uint64_t bytes);
// A block for a fetched run, and back once its job is done: a few are kept
// for the next fetches, since fresh pages cost more to fill than the bytes.
void* TakeRunBuffer(uint32_t length);
void GiveBackRunBuffer(void* block);
// Deletes the file only when it is the item at its own path: Wine deletes
// what a file link points at.
void DeleteOwnFile(const char* path);
}  // namespace Storage

// ---- Background downloads ------------------------------------------------------------

struct DownloadRequest {
    FileHandle* file;
    uint32_t kind;  // 1 fetch, 0 cancelled
    FileLayer* below;
    ReadSegment* segment;
};

namespace Streaming {
bool IsRunning();
// Cancels the queued requests of a handle (Flush).
void CancelRequests(FileHandle* file);
void FetchChunk(FileLayer* below, FileHandle* file, ReadSegment* segment);
int FindIdleThread();
uint32_t BackgroundThreadMain(void* argument);
// Nothing in this system queues work; tests do, as a producer would: the
// request (from new, its segment from the allocator) joins the queue, and
// with wake the threads are told.
bool QueueRequest(int queue, DownloadRequest* request, bool wake);
void GetThreadMasks(long* alive, long* busy);
}  // namespace Streaming

}  // namespace Vardmoor

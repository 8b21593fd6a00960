// The repair service's parts, shared by its sources and its tests: the
// archive repair state with its range tree, the repair cache, and the
// client of the repair server.
//
// Lock order: a repair state's lock, then the cache's lock, then the log's.
// A repair state takes no archive or map lock: its archive is open and its
// file records stay put while files are read.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "Packages/Zorvak/Sector/SectorUnits.h"
#include "System/Hash/Hash.h"
#include "System/Lock/Lock.h"

namespace Vardmoor {

struct ArchiveRecord;

// ---- Repair cache -----------------------------------------------------------------
// Repaired blocks by {file MD5, key offset}: the records of the head file
// (32 bytes each, little-endian: MD5, signed 64-bit key offset, u32
// position and u32 length of the block in the data file), and this run's
// blocks that could not be written yet. The files are opened for each store
// and closed after it, so other processes may append in between; they are
// never reached through a link under the folder.
//
// The files are outside input: a record that names bytes past the data
// file's end is refused and emptied in the head (all 32 bytes zero, so the
// numbers of the records after it stay) at the next store, before a block
// is written there; only the first MaxHeadRecords records are read
// (the rest skipped, with a line in the repair log), and a block this run
// wrote or vouched for is never replaced by another writer's later record.
class RepairCache {
public:
    // Blocks a run may add; later ones are refused.
    static constexpr uint32_t MaxNewBlocks = 100;
    // Records read from the head file; a full head takes no more.
    static constexpr uint32_t MaxHeadRecords = 1u << 16;

    // Over folder + "Data/Repair.head" and "Data/Repair.data" (the folder
    // ends with a separator); loads the head file when there is one.
    explicit RepairCache(const char* folder);
    ~RepairCache();
    RepairCache(const RepairCache&) = delete;
    RepairCache& operator=(const RepairCache&) = delete;

    // The process's cache, over the program folder: built on first use,
    // freed at the repair module's shutdown.
    static RepairCache* Get();
    static void FreeProcessCache();

    // The block's bytes when its length is exactly *length (the room);
    // false for the zero digest, a block of another length or one that
    // cannot be read.
    bool Lookup(const MD5OffsetKey& key, void* buffer, uint32_t* length);
    // Writes the block and every block still held in memory; a block that
    // cannot be written is held for the next store. False when the run's
    // limit refuses it ("Maximum New Repaired Blocks Exceeded" on the error
    // chain), when a record cannot be written, or when the block was already
    // held in memory.
    bool StoreBlock(const MD5OffsetKey& key, const void* data, uint32_t length);
    // The block's bytes proved wrong: it is not looked up again in this run,
    // and a later store of the key writes a new record, which wins the next
    // run's load.
    void Forget(const MD5OffsetKey& key);
    // The block's bytes proved right: no later record replaces it this run.
    void MarkVerified(const MD5OffsetKey& key);

    uint32_t BlocksStored();
    uint32_t WriteFailures();
    uint32_t HeldInMemory();

private:
    struct Entry {
        uint32_t position;
        uint32_t length;
        uint8_t* data;  // null until read
        bool vouched;   // written or verified by this run
    };
    using Map = std::map<MD5OffsetKey, Entry>;

    // The records appended since the last load, checked against the data
    // file (open, or else found at its path) once they are read.
    void LoadHead(FileHandle* head, FileHandle* dataFile);
    // The data file's size and every record and entry end, so a new block
    // never lands on bytes a record names.
    void RaiseNextPosition(uint64_t end);
    // A partial last record (its writer ended inside it) emptied whole, so
    // that new records go to places of 32 bytes and the zeros before them
    // never complete it into a record whose bytes were never all written;
    // the head then positioned at its end. False when that fails.
    bool EmptyTornRecord(FileHandle* head);
    // Zeroes the refused records in the head; false when a write fails.
    bool EmptyRefusedRecords(FileHandle* head);
    bool ReadData(Entry& entry);
    bool AppendBlock(const MD5OffsetKey& key, const void* data, uint32_t length, FileHandle* head, FileHandle* dataFile);
    static void FreeEntry(Entry& entry);

    Lock lock_;
    Map stored_;
    Map pending_;
    // Forgotten records, by key and position: later loads skip them.
    std::set<std::pair<MD5OffsetKey, uint32_t>> forgotten_;
    // Refused records by number, until the next store empties them.
    std::vector<uint32_t> refusedRecords_;
    uint64_t nextPosition_ = 0;
    uint32_t headRecords_ = 0;  // records read from the head file so far
    bool headFullLogged_ = false;
    uint32_t blocksStored_ = 0;
    uint32_t writeFailures_ = 0;
    char folder_[260];
    char headPath_[260];
    char dataPath_[260];
};

// ---- Repair state -------------------------------------------------------------------
// The damaged and repaired ranges of one archive, by archive position, and
// the blocks a running repair holds until the file check has passed.
class ArchiveRepairState final : public RepairState {
public:
    // The server name is the one current now; the cache is the one new
    // states use (the process's unless a test set another).
    ArchiveRepairState(ArchiveRecord* archive, const char* serverName, RepairCache* cache);
    ~ArchiveRepairState() override;

    void AddRange(const DamagedRange& range) override;
    bool HasRangesForFile(uint32_t blockIndex) override;
    void CountRanges(uint32_t blockIndex, uint32_t* ranges, uint32_t* repaired) override;
    bool ContainsRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t length) override;
    uint32_t RepairFile(uint32_t blockIndex, RepairFileCheck* check) override;
    bool ReadRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t storedLength, void* destination,
                   uint32_t* plainLength) override;
    // Tables come back as plain file bytes from the server, which hold no
    // table: they are never repaired, so there is never a copy.
    bool ReadRepairData(uint32_t blockIndex, int32_t code, void* destination, uint32_t* length) override;
    uint64_t GetArchiveOffset(uint32_t blockIndex, uint64_t offset) override;

    const char* ServerName() const { return serverName_; }

    // One node of the tree, keyed by start (the archive position of the
    // first damaged stored byte).
    struct RepairRange {
        uint64_t sourceOffset;  // the file's plain position asked of the server
        uint32_t length;        // bytes of repaired data
        MD5Digest digest;       // zero: the file check decides
        uint32_t failureStatus;
        uint32_t kind;          // RepairRangeType
        bool pending;
    };
    // [start, end] of a file's stored data, signed, and its MD5. A file of
    // stored size 0, or outside the records, has no interval; index -1 has
    // the low bound 0 and an end below it.
    struct FileRange {
        bool exists;
        int64_t start;
        int64_t end;
        MD5Digest md5;
    };
    FileRange GetFileRange(uint32_t blockIndex) const;

private:
    using Tree = std::map<int64_t, RepairRange>;
    struct Held {
        std::vector<uint8_t> bytes;
        bool fromCache;
    };

    // The first range in start order whose start lies in [lo, hi] (a start
    // equal to lo counts even when hi is below it), pending ones only when
    // asked; end() for none.
    Tree::iterator FindFirst(int64_t lo, int64_t hi, bool pendingOnly);
    Tree::iterator FindNext(Tree::iterator from, int64_t lo, int64_t hi, bool pendingOnly);
    static int64_t KeyOffset(int64_t start, const RepairRange& range, const FileRange& file);
    // Under the lock.
    void CountFileRanges(const FileRange& file, uint32_t* ranges, uint32_t* repaired);
    uint32_t RunRepair(const FileRange& file, const char* hex, RepairFileCheck* check);
    // Fetches the file's pending ranges that no block is held for; 0 or the
    // failing range's kind + 1.
    uint32_t ObtainPendingBlocks(const FileRange& file, const char* hex);
    // The file's cache blocks are forgotten and all its ranges pending again.
    void ForgetFileBlocks(const FileRange& file);

    ArchiveRecord* archive_;
    const char* serverName_;
    RepairCache* cache_;
    Lock lock_;
    Tree tree_;
    // While RepairFile runs: the blocks obtained, by key offset.
    std::map<int64_t, Held> held_;
    bool repairing_ = false;
    bool cacheServed_ = false;  // a cache block went into this repair's check
};

// ---- Repair server ----------------------------------------------------------------------
namespace Repair {

// The number in the index path; nothing in this system changes it.
constexpr uint32_t ClientNumber = 0;
constexpr uint32_t IndexEntrySize = 48;
constexpr uint32_t IndexEntries = 5;   // read at the hashed position
constexpr uint32_t IndexBuckets = 10000;
constexpr uint32_t DataNameSize = 20;
constexpr uint32_t DownloadAttempts = 3;

// One entry of a server index file.
struct RepairIndexEntry {
    MD5Digest md5;
    uint32_t position;  // of the file's repair data in its data file
    char name[DataNameSize + 1];  // the data file, terminated
    uint32_t blockSize;  // B: blocks of B bytes, each followed by its MD5; 0: plain bytes
};

// 32 lower-case hex digits and a terminator.
void LowerHex(const MD5Digest& digest, char* text);

// The entry of the file's MD5 from the state's server. False, with "  Error:
// index data not found" logged, when no whole entry received has it; false
// too for a download failure or a data file name that is empty or holds a
// space or a control byte.
bool FindIndexEntry(ArchiveRepairState* state, const MD5Digest& md5, RepairIndexEntry* entry);
// The entry of the MD5 among the whole entries of an index answer: *found
// tells whether one was there, the result whether its data name is usable.
bool FindInIndexAnswer(const uint8_t* answer, uint32_t length, const MD5Digest& md5, RepairIndexEntry* entry,
                       bool* found);
// The bytes [start, start + count) of the URL: a 206 answer, or a 200 when
// start is 0; at most count bytes are kept, and the request stops once they
// are in. Waits for the end of the request.
bool DownloadRange(const char* url, uint64_t start, uint64_t count, std::vector<uint8_t>* received);
// Blocks of B bytes (the last one shorter), each followed by its MD5.
bool VerifyBlockDigests(const uint8_t* data, uint64_t length, uint32_t blockSize);
// Where the bytes [sourceOffset, sourceOffset + length) of a file lie in a
// data file of B-byte blocks at entry position: false when the length does
// not fit 32 bits.
bool RepairRequest(uint32_t entryPosition, uint32_t blockSize, uint64_t sourceOffset, uint32_t length,
                   uint64_t* position, uint32_t* requestLength);
// Fetches the file's bytes [sourceOffset, sourceOffset + *length) into the
// buffer (room *length); *length becomes the bytes obtained.
bool DownloadRepairData(const MD5Digest& md5, ArchiveRepairState* state, bool tableSwitch, uint64_t sourceOffset,
                        uint8_t* buffer, uint32_t* length);

// The connect and receive time-out of every repair request, 5000 ms; tests
// shorten it.
uint32_t GetDownloadTimeout();
void SetDownloadTimeout(uint32_t milliseconds);
// The cache states created from now on use; null: the process's. Tests give
// each case its own.
void SetCacheForNewStates(RepairCache* cache);
RepairState* CreateState(ArchiveRecord* archive);
void DeleteState(RepairState* state);

}  // namespace Repair
}  // namespace Vardmoor

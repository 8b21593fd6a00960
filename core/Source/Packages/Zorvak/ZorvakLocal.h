// The archive library's records and registry, shared by its sources.
//
// Lock order: an archive's lock, then the map lock, then the base-path lock;
// the allocator's lock is innermost. The map lock guards the open-archive map
// and the settling of a record's last reference. The one place that takes an
// archive lock under the map lock is the close callback run by the last
// release, which holds the archive's last reference.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/TFile.h"
#include "System/Lock/Lock.h"

namespace Vardmoor {

namespace ThreadPool {
struct Pool;
}

// The repair service's per-archive state (Sector/SectorUnits.h). Archives
// opened on a unit get one from the factory while the repair service is
// on; views read through their parent's, folder archives have none.
class RepairState;
// Null when repair is off. Called before the archive's header is scanned.
using RepairStateFactory = RepairState* (*)(ArchiveRecord* record);
// Frees a repair state when its archive goes.
using RepairStateDeleter = void (*)(RepairState* state);
// Both set by the repair service.
void SetRepairStateFactory(RepairStateFactory factory);
void SetRepairStateDeleter(RepairStateDeleter deleter);
// The factory's state for the record, or null.
RepairState* CreateRepairState(ArchiveRecord* record);

// Error-chain value of every message of the archive library.
constexpr uint32_t ArchiveErrorValue = 4;

// A second way to answer FindHashEntry, for a table whose probes could walk
// far: one with a long run of slots and no free one among them, as a full
// or a hostile table has. Probing such a table costs a walk of the whole
// run per lookup; the index gives the same answer from the live slots of
// the name's check values and the free slot that would end the probe.
// Built from the whole table (Build); a slot that changes leaves it before
// (Remove) and enters it again after (Add), so that it stays exact while the
// table is written.
class HashIndex {
public:
    // Runs of this many slots or more without a free one are answered from
    // the index; shorter ones cost little to probe.
    static constexpr uint32_t LongRun = 256;

    // Indexes the table when its longest run is long, else stays inactive.
    void Build(const std::vector<Zorvak::HashEntry>& entries);
    void Clear();
    bool Active() const { return active_; }
    // The slot of the entry as FindHashEntry's probe from home would find
    // it, or -1; home is not free.
    int32_t Find(const std::vector<Zorvak::HashEntry>& entries, uint32_t home, uint32_t checkA, uint32_t checkB,
                 uint16_t locale, uint8_t platform, bool fallback) const;
    void Remove(const std::vector<Zorvak::HashEntry>& entries, uint32_t slot);
    void Add(const std::vector<Zorvak::HashEntry>& entries, uint32_t slot);
    // Bytes the index takes for a table of this many slots.
    static uint64_t BytesFor(uint32_t hashCount) { return uint64_t(hashCount) * 2 * sizeof(uint32_t); }

private:
    bool active_ = false;
    std::vector<uint32_t> live_;  // live slots by (check A, check B, slot)
    std::vector<uint32_t> free_;  // free slots, ascending
    // Both with room for every slot (BytesFor).
};

// Sets one hash slot and keeps the record's index exact.
void SetHashSlot(ArchiveRecord* record, uint32_t slot, const Zorvak::HashEntry& entry);

// One open archive, folder archive or view. Allocated zero-filled.
struct ArchiveRecord {
    Lock lock;
    IOUnit* unit;             // one reference held; null for a folder archive
    int32_t priority;
    uint32_t sequence;        // later opened: greater
    ArchiveRecord* parent;    // a view's archive (never a view), one reference held
    Zorvak::ArchiveHeader header;  // as read, or as it will be written
    uint32_t sectorSize;
    uint64_t headerPosition;  // in the unit
    uint64_t archiveEnd;      // absolute
    uint64_t userDataPosition;  // the user-data header's position + 12; 0: none
    uint32_t userDataSize;
    uint32_t openFlags;       // TFileOpenFlags; a view copies its parent's
    char name[TFileMaxPath];
    char* prefix;             // a view's sub-folder or a folder archive's path, ending in '\'; null: none
    RepairState* repairState;
    // Tables. Sized only after their counts were checked against the unit.
    std::vector<ArchiveFileRecord> blocks;      // one per block-table entry
    std::vector<Zorvak::HashEntry> hashEntries; // deciphered; header.hashCount of them
    HashIndex hashIndex;      // over hashEntries, when their runs are long
    std::atomic<bool> tablesLoaded;  // set once the tables stand; read without a lock
    bool tablesUnreadable;    // the load failed: the archive stands empty
    uint16_t currentLocale;   // 0 in this system
    uint8_t currentPlatform;  // 0 in this system
    uint32_t checksumFlags;   // TFileChecksumFlags
    std::vector<CompressionPair> compression;
    void* userData;
    // Null, or the write-back once changes have begun; runs at the last release.
    bool (*closeCallback)(ArchiveRecord* record);
    // The name-list names in byte order, each with its listed flag (true for
    // names of "(namelist)", false for the special names).
    std::map<std::string, bool> names;
    bool nameListComplete;
    int32_t nameListUseCount;
    uint64_t dataEnd;         // where the next file's data go; all bits set: recompute
    // Compressed files being written whose stored size is not known yet
    // (ArchiveCreate.cpp); no file is created while there is one.
    volatile long unfinishedWrites;
    volatile long references;
    volatile long openCount;  // open handles

    // A zero-filled record with its lock, the next sequence number, counts
    // of 1, checksum flags 1, the compression list {(0x02, 0)} and the name
    // cut to 259 characters. Not yet in the map.
    static ArchiveRecord* Create(int32_t priority, uint32_t openFlags, const char* name);
    // Frees the repair state, releases the unit, frees the tables, names and
    // prefix, deletes the lock and frees the record. The parent is the
    // caller's (ReleaseArchive) to release.
    static void Destroy(ArchiveRecord* record);
    ~ArchiveRecord();

    bool IsView() const { return parent != nullptr; }
    const char* GetPrefix() const { return prefix ? prefix : ""; }
    // A copy of the text; null or "" clears it.
    void SetPrefix(const char* text);
};

// A file's stored form, made apart from the archive (ArchiveStoredForm.cpp)
// and added by ArchiveCreate.cpp.
struct TFileStoredForm {
    ArchiveRecord* archive;  // compared only: the form holds no reference
    const uint8_t* data;
    uint32_t fileSize;
    uint32_t flags;  // TFileCreateFile's
    bool compressed;
    uint32_t sectorSize;
    uint32_t sectorCount;
    uint32_t checksumFlags;
    std::vector<CompressionPair> pairs;
    uint32_t partCount;
    std::vector<uint32_t> table;      // sector lengths, then the offset table
    std::vector<uint32_t> checksums;
    std::vector<uint32_t> partStored; // compressed bytes of each part
    uint8_t* area;                    // compressed: the caller's room, the stored form once made
    uint32_t storedSize;
    uint32_t crc;
    uint8_t md5[16];
    volatile long partsLeft;
    volatile long failed;
    bool made;  // every part made, and the form whole
};

// Map order: higher priority first, then the later opened first.
struct ArchiveOrder {
    bool operator()(const ArchiveRecord* a, const ArchiveRecord* b) const
    {
        if (a->priority != b->priority)
            return a->priority > b->priority;
        return a->sequence > b->sequence;
    }
};

// The registry, one per process, built on first use.
struct ArchiveGlobals {
    std::multiset<ArchiveRecord*, ArchiveOrder> map;
    Lock mapLock;
    char basePath[TFileMaxPath];  // always ends in a separator, or is empty
    Lock basePathLock;
    // The pool the sector units spread their work over (the I/O units' pool).
    ThreadPool::Pool* workerPool;

    ArchiveGlobals();
    ~ArchiveGlobals();
};

ArchiveGlobals* GetArchiveGlobals();
Lock* GetArchiveMapLock();
Lock* GetBasePathLock();
ThreadPool::Pool* GetArchiveWorkerPool();
// The module's shutdown: destroys the registry when it was built (records
// still open are left to the process's end) and lets the next use build it
// again; destroys the worker pool.
void ShutdownArchiveLibrary();

// Raised atomically at every open, view and creation; the first is 0.
uint32_t NextArchiveSequence();

// ---- References -----------------------------------------------------------------------
// Inserts a record into the map under the map lock: its handle becomes valid.
void RegisterArchive(ArchiveRecord* record);
// The record of a registered handle, under the map lock, with a reference
// added when asked. Null for a null handle (silently) and, with error 6 and
// "GetArchivePtr - TFILE_ERROR_INVALID_HANDLE", for a handle not in the map
// or whose last reference is already going.
ArchiveRecord* GetArchivePtr(ArchiveHandle archive, bool addReference);
// One more reference for a caller that already holds one (a file unit made
// for an archive it has located).
void AddArchiveReference(ArchiveRecord* record);
// Raises the open count and the reference count together, under the map
// lock; false when the record's last reference is already going.
bool AddArchiveOpenReference(ArchiveRecord* record);
// Drops one reference. The last one, settled under the map lock, runs the
// close callback (its false makes the result false), removes the record from
// the map, destroys it and then releases a view's parent. True otherwise.
bool ReleaseArchive(ArchiveRecord* record);
// ReleaseArchive when a record is given; true for null.
bool ReleaseArchiveIfAny(ArchiveRecord* record);
// Lowers the open count and releases the reference that went with it. False,
// with error 6, when the open count is already 0 (nothing is released then).
bool CloseArchiveRecord(ArchiveRecord* record);

// ---- Base path ------------------------------------------------------------------------
// Joins the base path and a relative name and makes the result absolute
// through the file stack, under the base-path lock, into TFileMaxPath bytes
// ('/' separators). False, with "", when it does not fit or the file stack
// refuses.
bool ResolveBasePath(const char* name, char* buffer);
// A bounded copy of the base path.
void GetBasePath(char* buffer, size_t size);

// ---- Errors ----------------------------------------------------------------------------
// Sets the last-error word and pushes the formatted message (at most 1023
// characters) with the code and ArchiveErrorValue.
void ReportArchiveError(uint32_t code, const char* format, ...);

// A reference on an archive for the length of a call, with its lock when
// asked: every exit path leaves and releases through the destructor.
class ArchiveLock {
public:
    // GetArchivePtr with a reference; when locked, enters the archive's lock.
    // Get() is null for an invalid handle.
    ArchiveLock(ArchiveHandle archive, bool locked);
    ~ArchiveLock() { Unlock(); }
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    ArchiveRecord* Get() const { return record_; }
    ArchiveRecord* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

    // Leaves the lock when held, then releases the reference; false when the
    // release's close callback failed. Nothing for an empty holder.
    bool Unlock();
    // Moves to another archive: unlocks and releases the current one, takes
    // a reference on the new one and enters its lock when this holder locks.
    // False when the new handle is invalid; the holder is then empty.
    bool Reset(ArchiveHandle archive);

private:
    ArchiveRecord* record_;
    bool locked_;
};

// ---- Opening and the tables (ArchiveOpen.cpp) --------------------------------------
// The file stack's open flags for archive files and loose files: read,
// share reading, must exist; and the same with write.
constexpr uint32_t FileOpenForRead = 0x1005;
constexpr uint32_t FileOpenForReadWrite = 0x1007;
// Table counts above these are refused like an unreadable table: the tables
// live in a 32-bit address space. Writers stay below them. Within them, the
// tables' memory may exceed the unit's size by a fixed budget only
// (ArchiveOpen.cpp), also refused like an unreadable table.
constexpr uint32_t MaxHashCount = 1u << 23;
constexpr uint32_t MaxBlockCount = 1u << 22;
// A single-unit file is decoded whole into one block of its plain size.
// Larger ones open with TFILE_ERROR_FILE_INVALID, as do those whose stored
// bytes cannot decode to their size at all (System_TComp::MaxPlainLength),
// so a hostile size never reaches the allocator, whose failure is fatal.
// Writers stay below it.
constexpr uint32_t MaxSingleUnitSize = 1u << 28;
// The scan of TFileOpenArchiveOnIOUnit over a record that holds its unit and
// its name. On failure the record is released (and with it its unit
// reference); *archive is null.
bool ScanArchiveHeader(ArchiveRecord* record, uint32_t flags, ArchiveHandle* archive);
// Reads the hash, block and extended tables and "(attributes)" once, every
// count and offset checked against the unit's real size. An unreadable table
// leaves the archive empty, with a line on the standard error stream. Takes
// no lock: callers hold the map lock or the archive's lock.
void LoadArchiveTables(ArchiveRecord* record);
// No blocks and hashCount free hash slots; the tables count as loaded.
void ResetArchiveTables(ArchiveRecord* record, uint32_t hashCount);
// Applies "(attributes)" to the block records; false when it is missing,
// unreadable or malformed (the records are then untouched).
bool ReadArchiveAttributes(ArchiveRecord* record, ArchiveFileRecord* blocks, uint32_t blockCount);

// ---- Lookups (ArchiveFiles.cpp) -----------------------------------------------------
// The hash index of the name's entry, or -1. An exact locale and platform
// match wins; with fallback, else the last entry of neutral or current
// locale and platform. *deleteMarker (optional) tells whether the entry's
// block is a delete marker; an entry whose block index lies outside the
// block table never is. Loads the tables.
int32_t FindHashEntry(ArchiveRecord* record, const char* name, bool fallback, bool* deleteMarker);

// A name that, joined under a folder, would name something outside it: a
// leading separator, a drive or any ".." part (also with trailing dots or
// spaces). Folder archives refuse such names for every use, views included.
bool LeavesFolder(const char* name);

// The state LocateInArchive fills for the archive that answers.
struct LocateState {
    ArchiveRecord* record;  // the archive holding the entry (a view's parent), or the folder archive
    int32_t hashIndex;
    char path[TFileMaxPath];  // results 2 and 3: the loose file
};
// A TFileLocateResult for one archive. Callers hold the map lock.
int LocateInArchive(const char* name, LocateState* state, ArchiveRecord* record, uint32_t flags);
// The lookup behind TFileLocateFile and TFileOpenFileEx. For results 1 and 2
// *record receives the archive holding the file with a reference of its own
// (the caller releases it) and *found the archive searched that answered;
// for 1 also the hash and block index; for 2 and 3 the path (TFileMaxPath
// bytes). Every output may be null.
int LocateFile(ArchiveHandle archive, const char* name, uint32_t flags, ArchiveHandle* found,
               ArchiveRecord** record, uint32_t* blockIndex, int32_t* hashIndex, char* path);
// Loads the name set for one more holder and gives the complete flag: every
// live entry has a known name. Takes no lock of its own.
bool LoadNameList(ArchiveRecord* record);
// Drops one holder; the last one empties the set.
void UnloadNameList(ArchiveRecord* record);
// Reads size bytes of a file chain from position 0 into a new block (freed
// with Memory::Free). The block grows as the bytes arrive, so a size that
// the stored data cannot back never sizes an allocation whole. False, with
// no block, unless every byte was read.
bool ReadFileWhole(IOUnit* file, uint32_t size, uint8_t** block);

// ---- Changes and write-back (ArchiveWrite.cpp) ---------------------------------------
// Once per archive, under its lock: erases the header magic on disk (and
// flushes, so that no later write can reach the disk before it), loads and
// keeps the name list, and drops the three special files, which the
// write-back makes anew. True at once for a folder archive or an archive
// already being changed; false, with nothing changed, when the magic cannot
// be erased (an archive not opened read-write).
bool BeginArchiveChanges(ArchiveRecord* record);
// The close callback: writes "(namelist)", "(attributes)", the tables and,
// only when every table was written, the header; false when anything failed.
bool WriteArchiveChanges(ArchiveRecord* record);
// Re-places every live entry in a table of the new count (a power of two);
// false, and the table untouched, without a complete name list or room.
bool RebuildHashTable(ArchiveRecord* record, uint32_t hashCount);
// Where the next file's data go (absolute): the cache, or when it is cleared
// the end of the last existing block's data, at least header position + 44.
uint64_t GetDataEnd(ArchiveRecord* record);
constexpr uint64_t DataEndUnknown = ~uint64_t(0);

// ---- Creating, deleting, copying (ArchiveCreate.cpp) ---------------------------------
// Removes the entry at the hash index (-1: found by name), its name from the
// name set, and the block's exists flag; the block stays until the
// write-back compacts the table. False when there is no such entry.
bool RemoveFileEntry(int32_t hashIndex, const char* name, ArchiveRecord* record);
// A loose file at the path (its folders made as needed), replacing an
// existing one only with TFileCreateFlags::Replace, as a disk-file unit with
// the name and the record (may be null). False with error 1006.
bool CreateLooseFile(uint32_t flags, const char* path, const char* name, ArchiveRecord* record, IOUnit** file);
bool InternalCopyFileFast(IOZorvakUnit* source, ArchiveHandle destination, const char* name, uint32_t flags);
bool InternalCopyFileSlow(IOZorvakUnit* source, ArchiveHandle destination, const char* name, uint32_t flags);

}  // namespace Vardmoor

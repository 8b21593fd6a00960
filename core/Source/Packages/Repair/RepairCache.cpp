// The repair cache: repaired blocks kept under the program folder across
// runs, and this run's blocks that could not be written yet.
//
// Its files are outside input (another process, a damaged disk): a record
// sizes nothing until a lookup asks for exactly its length, one that names
// bytes the data file does not hold is refused (and emptied in the head
// before the next block goes in), so is a last record cut short, a block
// read back still goes through the file check, and new blocks go past every
// byte the data file holds or a record names.
#include <algorithm>
#include <cstring>

#include "Packages/Repair/Repair.h"
#include "Packages/Repair/RepairLocal.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/Module/Using.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Vardmoor {

namespace {

constexpr uint32_t RecordSize = 32;
// What an emptied record holds: the zero digest, which is never taken.
constexpr uint8_t EmptyRecord[RecordSize] = {};
// The head is read in pieces of this many records.
constexpr uint32_t RecordsPerRead = 2048;
constexpr uint32_t OpenExisting = FileOpen::Read | FileOpen::MustExist;
// Read and write, created when missing, positioned at the end.
constexpr uint32_t OpenForAppend = FileOpen::Read | FileOpen::Write | FileOpen::Append;
constexpr uint64_t DataLimit = 0x100000000ull;  // positions are 32-bit
constexpr uint32_t ErrorValue = 4;
const char HeadName[] = "Data/Repair.head";
const char DataName[] = "Data/Repair.data";
const char DataFolder[] = "Data";

OnceFlag g_once;
RepairCache* g_cache = nullptr;

void BuildProcessCache(void*)
{
    char folder[260];
    if (!System::GetProgramDirectory(folder, sizeof folder))
        folder[0] = 0;
    g_cache = new RepairCache(folder);
}

void EncodeRecord(uint8_t* record, const MD5OffsetKey& key, uint32_t position, uint32_t length)
{
    memcpy(record, key.digest.bytes, 16);
    Zorvak::WriteLE64(record + 16, uint64_t(key.offset));
    Zorvak::WriteLE32(record + 24, position);
    Zorvak::WriteLE32(record + 28, length);
}

bool IsZero(const MD5Digest& digest)
{
    static const MD5Digest Zero{};
    return MD5Digest::Equals(digest, Zero);
}

}  // namespace

RepairCache::RepairCache(const char* folder)
{
    lock_.Initialize();
    String::Copy(folder_, folder, sizeof folder_);
    if (!String::JoinPath(headPath_, sizeof headPath_, folder, HeadName))
        headPath_[0] = 0;
    if (!String::JoinPath(dataPath_, sizeof dataPath_, folder, DataName))
        dataPath_[0] = 0;
    FileHandle* head = nullptr;
    if (headPath_[0] && File::GetFileKind(headPath_) == FileKind::Regular &&
        File::OpenWithoutLinks(folder_, headPath_, OpenExisting, &head)) {
        LockHolder hold(lock_);
        LoadHead(head, nullptr);
        File::Close(head);
    }
}

RepairCache::~RepairCache()
{
    for (Map* map : {&stored_, &pending_})
        for (auto& [key, entry] : *map)
            FreeEntry(entry);
    lock_.Destroy();
}

RepairCache* RepairCache::Get()
{
    RunOnce(g_once, BuildProcessCache, nullptr);
    return g_cache;
}

void RepairCache::FreeProcessCache()
{
    delete g_cache;
    g_cache = nullptr;
}

void RepairCache::FreeEntry(Entry& entry)
{
    if (entry.data)
        VM_FREE(entry.data);
    entry.data = nullptr;
}

void RepairCache::RaiseNextPosition(uint64_t end)
{
    if (end > nextPosition_)
        nextPosition_ = end;
}

void RepairCache::LoadHead(FileHandle* head, FileHandle* dataFile)
{
    // Whole records only: a partial last one is left for its writer to
    // finish, or for the next store to empty.
    std::vector<uint8_t> bytes;
    uint32_t room = MaxHeadRecords - std::min(headRecords_, MaxHeadRecords);
    while (bytes.size() / RecordSize < room) {
        uint32_t want = std::min<uint32_t>(room - uint32_t(bytes.size() / RecordSize), RecordsPerRead) * RecordSize;
        size_t at = bytes.size();
        bytes.resize(at + want);
        uint32_t count = want;
        if (!File::ReadAt(head, bytes.data() + at, &count, (int64_t(headRecords_) * RecordSize) + int64_t(at)))
            count = 0;
        bytes.resize(at + count);
        if (count < want)
            break;
    }
    uint32_t records = uint32_t(bytes.size() / RecordSize);
    if (records == room && !headFullLogged_) {
        uint8_t probe[RecordSize];
        uint32_t count = RecordSize;
        if (File::ReadAt(head, probe, &count, int64_t(MaxHeadRecords) * RecordSize) && count == RecordSize) {
            headFullLogged_ = true;
            Repair::Log("ERROR - %s holds more than %u records; the rest are skipped.\n", headPath_,
                        unsigned(MaxHeadRecords));
        }
    }
    // Measured after the records: a writer puts a block's bytes in before
    // its record, so every record read names bytes that are there.
    FileInfo info{};
    uint64_t dataSize = 0;
    if (dataFile ? File::GetOpenFileInfo(dataFile, &info) : File::GetFileInfo(dataPath_, &info))
        dataSize = info.size > 0 ? uint64_t(info.size) : 0;
    for (uint32_t r = 0; r < records; ++r) {
        const uint8_t* record = bytes.data() + size_t(r) * RecordSize;
        MD5OffsetKey key;
        memcpy(key.digest.bytes, record, 16);
        key.offset = int64_t(Zorvak::ReadLE64(record + 16));
        uint32_t position = Zorvak::ReadLE32(record + 24);
        uint32_t length = Zorvak::ReadLE32(record + 28);
        uint64_t end = uint64_t(position) + length;
        if (IsZero(key.digest))
            continue;  // never looked up: an emptied record, or names nothing
        if (end > DataLimit || end > dataSize) {
            // Left in the head, it would be taken once the data file had
            // grown over the bytes it names with another block's.
            refusedRecords_.push_back(headRecords_ + r);
            continue;
        }
        RaiseNextPosition(end);
        if (forgotten_.count({key, position}))
            continue;
        auto found = stored_.find(key);
        if (found != stored_.end()) {
            if (found->second.position == position && found->second.length == length)
                continue;  // our own record, read back
            // A later record of a key wins (a block fetched again after its
            // bytes proved wrong), except over one this run vouches for.
            if (found->second.vouched)
                continue;
            FreeEntry(found->second);
            found->second = {position, length, nullptr, false};
            continue;
        }
        stored_.emplace(key, Entry{position, length, nullptr, false});
    }
    headRecords_ += records;
}

bool RepairCache::EmptyTornRecord(FileHandle* head)
{
    FileInfo info{};
    if (!File::GetOpenFileInfo(head, &info))
        return false;
    if (info.size % RecordSize == 0)
        return true;
    uint32_t count = RecordSize;
    return File::WriteAt(head, EmptyRecord, &count, info.size / RecordSize * RecordSize) && count == RecordSize &&
           File::SetPosition(head, 0, FileOrigin::End);
}

bool RepairCache::EmptyRefusedRecords(FileHandle* head)
{
    if (refusedRecords_.empty())
        return true;
    while (!refusedRecords_.empty()) {
        uint32_t count = RecordSize;
        if (!File::WriteAt(head, EmptyRecord, &count, int64_t(refusedRecords_.back()) * RecordSize) ||
            count != RecordSize)
            return false;
        refusedRecords_.pop_back();
    }
    // A positioned write moves the position; records are appended at the end.
    return File::SetPosition(head, 0, FileOrigin::End);
}

bool RepairCache::ReadData(Entry& entry)
{
    FileHandle* file = nullptr;
    bool ok = false;
    if (File::OpenWithoutLinks(folder_, dataPath_, OpenExisting, &file)) {
        entry.data = static_cast<uint8_t*>(VM_ALLOC(entry.length ? entry.length : 1, "RepairCache"));
        ok = File::ReadAtExact(file, entry.data, entry.length, entry.position);
        File::Close(file);
    }
    if (!ok) {
        FreeEntry(entry);
        Repair::Log("ERROR - Unable to read %s -- offset %d, length %d.\n", dataPath_, int(entry.position),
                    int(entry.length));
    }
    return ok;
}

bool RepairCache::Lookup(const MD5OffsetKey& key, void* buffer, uint32_t* length)
{
    if (IsZero(key.digest))
        return false;
    LockHolder hold(lock_);
    Entry* entry = nullptr;
    auto stored = stored_.find(key);
    if (stored != stored_.end()) {
        entry = &stored->second;
        // Only a block of the asked length is read at all.
        if (entry->length != *length || (!entry->data && !ReadData(*entry)))
            return false;
    } else {
        auto pending = pending_.find(key);
        if (pending == pending_.end())
            return false;
        entry = &pending->second;
        if (entry->length != *length || !entry->data)
            return false;
    }
    memcpy(buffer, entry->data, entry->length);
    *length = entry->length;
    return true;
}

bool RepairCache::AppendBlock(const MD5OffsetKey& key, const void* data, uint32_t length, FileHandle* head,
                              FileHandle* dataFile)
{
    if (stored_.count(key))
        return true;
    if (nextPosition_ + length > DataLimit)
        return false;
    uint32_t position = uint32_t(nextPosition_);
    Entry entry{position, length, static_cast<uint8_t*>(VM_ALLOC(length ? length : 1, "RepairCache")), true};
    memcpy(entry.data, data, length);
    auto placed = stored_.emplace(key, entry).first;
    RaiseNextPosition(uint64_t(position) + length);
    uint32_t count = length;
    if (!File::WriteAt(dataFile, data, &count, position) || count != length) {
        // Held in memory only: no record names bytes that are not there.
        ++blocksStored_;
        return true;
    }
    uint8_t record[RecordSize];
    EncodeRecord(record, key, position, length);
    count = RecordSize;
    if (!File::Write(head, record, &count) || count != RecordSize) {
        ++writeFailures_;
        FreeEntry(placed->second);
        stored_.erase(placed);
        return false;
    }
    ++blocksStored_;
    return true;
}

bool RepairCache::StoreBlock(const MD5OffsetKey& key, const void* data, uint32_t length)
{
    LockHolder hold(lock_);
    if (blocksStored_ + pending_.size() >= MaxNewBlocks) {
        Debug::SetError("Maximum New Repaired Blocks Exceeded", 0, ErrorValue);
        return false;
    }
    char folder[260];
    if (String::JoinPath(folder, sizeof folder, folder_, DataFolder))
        File::MakeDirectory(folder, true);
    FileHandle* head = nullptr;
    FileHandle* dataFile = nullptr;
    bool appended = false;
    if (!headPath_[0] || !File::OpenWithoutLinks(folder_, headPath_, OpenForAppend, &head)) {
        ++writeFailures_;
    } else if (!File::OpenWithoutLinks(folder_, dataPath_, OpenForAppend, &dataFile)) {
        ++writeFailures_;
    } else {
        LoadHead(head, dataFile);
    }
    if (head && dataFile && headRecords_ >= MaxHeadRecords) {
        ++writeFailures_;  // a record past the ones read would never be found
    } else if (head && dataFile && !EmptyTornRecord(head)) {
        ++writeFailures_;  // the zeros before the next record would complete it
    } else if (head && dataFile && !EmptyRefusedRecords(head)) {
        ++writeFailures_;  // a new block could land on what a refused record names
    } else if (head && dataFile) {
        FileInfo info{};
        if (File::GetOpenFileInfo(dataFile, &info) && info.size > 0)
            RaiseNextPosition(uint64_t(info.size));
        appended = AppendBlock(key, data, length, head, dataFile);
        if (appended) {
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (!AppendBlock(it->first, it->second.data, it->second.length, head, dataFile)) {
                    ++it;
                    continue;
                }
                FreeEntry(it->second);
                it = pending_.erase(it);
            }
        }
    }
    if (dataFile)
        File::Close(dataFile);
    if (head)
        File::Close(head);
    if (appended)
        return true;
    auto found = pending_.find(key);
    bool fresh = found == pending_.end();
    if (fresh)
        found = pending_.emplace(key, Entry{0, length, nullptr, true}).first;
    else
        FreeEntry(found->second);
    found->second.length = length;
    found->second.data = static_cast<uint8_t*>(VM_ALLOC(length ? length : 1, "RepairCache"));
    memcpy(found->second.data, data, length);
    return fresh;
}

void RepairCache::Forget(const MD5OffsetKey& key)
{
    LockHolder hold(lock_);
    auto stored = stored_.find(key);
    if (stored != stored_.end()) {
        forgotten_.insert({key, stored->second.position});
        FreeEntry(stored->second);
        stored_.erase(stored);
    }
    auto pending = pending_.find(key);
    if (pending != pending_.end()) {
        FreeEntry(pending->second);
        pending_.erase(pending);
    }
}

void RepairCache::MarkVerified(const MD5OffsetKey& key)
{
    LockHolder hold(lock_);
    auto stored = stored_.find(key);
    if (stored != stored_.end())
        stored->second.vouched = true;
}

uint32_t RepairCache::BlocksStored()
{
    LockHolder hold(lock_);
    return blocksStored_;
}

uint32_t RepairCache::WriteFailures()
{
    LockHolder hold(lock_);
    return writeFailures_;
}

uint32_t RepairCache::HeldInMemory()
{
    LockHolder hold(lock_);
    return uint32_t(pending_.size());
}

namespace {

void ShutdownRepair() { RepairCache::FreeProcessCache(); }

const char* const RepairUses[] = {"Vardmoor::Memory", "Vardmoor::File", "Vardmoor::Log", "Vardmoor::Zorvak"};
// After the modules it uses, so it is shut down before them.
ModuleRegistration g_repairModule __attribute__((init_priority(140)))("Vardmoor::Repair", ShutdownRepair, RepairUses,
                                                                     4);

}  // namespace
}  // namespace Vardmoor

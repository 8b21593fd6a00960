// The repair state of an archive: its range tree and the queries of the
// sector read unit.
#include <algorithm>
#include <cstring>

#include "Packages/Repair/RepairLocal.h"
#include "Packages/Zorvak/ZorvakLocal.h"

namespace Vardmoor {

namespace {

// Index for no file. Offsets given with it are archive offsets already and are used as they stand.
constexpr uint32_t NoFile = 0xFFFFFFFF;
// The end of index -1's interval: negative, so only a start equal to the
// low bound is ever found.
constexpr int64_t NoFileEnd = int64_t(0x8FFFFFFFFFFFFFFFull);

}  // namespace

ArchiveRepairState::ArchiveRepairState(ArchiveRecord* archive, const char* serverName, RepairCache* cache)
    : archive_(archive), serverName_(serverName), cache_(cache)
{
    lock_.Initialize();
}

ArchiveRepairState::~ArchiveRepairState() { lock_.Destroy(); }

// An unknown index comes back with exists false, and callers stop there. Only the archive's
// records are read, not the tree, so callers can run it before they take lock_.
ArchiveRepairState::FileRange ArchiveRepairState::GetFileRange(uint32_t blockIndex) const
{
    FileRange file{};
    if (blockIndex == NoFile) {
        file = {true, 0, NoFileEnd, {}};
    } else if (archive_ && blockIndex < archive_->blocks.size()) {
        const ArchiveFileRecord& record = archive_->blocks[blockIndex];
        // The last stored byte ends the interval: with files back to back,
        // the next file's first byte is not this one's.
        file.exists = record.storedSize > 0;
        // Data at 1000 with 500 stored bytes gives the interval 1000 to 1499.
        file.start = int64_t(record.dataPosition);
        file.end = file.start + int64_t(record.storedSize) - 1;
        memcpy(file.md5.bytes, record.md5, sizeof file.md5.bytes);
    }
    return file;
}

uint64_t ArchiveRepairState::GetArchiveOffset(uint32_t blockIndex, uint64_t offset)
{
    if (blockIndex == NoFile || !archive_ || blockIndex >= archive_->blocks.size())
        return offset;
    return archive_->blocks[blockIndex].dataPosition + offset;
}

// Sector data is keyed by its offset within the file: a range at 5096 in a file at 1000 has key
// 4096, wherever the file lies. Each table kind has one fixed key.
int64_t ArchiveRepairState::KeyOffset(int64_t start, const RepairRange& range, const FileRange& file)
{
    switch (range.kind) {
    case RepairRangeType::SectorData: return start - file.start;
    case RepairRangeType::OffsetTable: return RepairData::OffsetTable;
    case RepairRangeType::ChecksumTable: return RepairData::ChecksumTable;
    default: return -1;
    }
}

// The caller holds lock_. Only ranges that start at lo or later are found; one that starts before
// lo and reaches past it is not.
ArchiveRepairState::Tree::iterator ArchiveRepairState::FindFirst(int64_t lo, int64_t hi, bool pendingOnly)
{
    return FindNext(tree_.lower_bound(lo), lo, hi, pendingOnly);
}

ArchiveRepairState::Tree::iterator ArchiveRepairState::FindNext(Tree::iterator from, int64_t lo, int64_t hi,
                                                                bool pendingOnly)
{
    for (auto it = from; it != tree_.end(); ++it) {
        // A start equal to lo passes even when hi is below it. That happens for NoFile, whose lo
        // is 0 and hi negative, and for a length of 0, where hi is lo - 1.
        if (it->first > hi && it->first != lo)
            break;
        if (!pendingOnly || it->second.pending)
            return it;
    }
    return tree_.end();
}

void ArchiveRepairState::AddRange(const DamagedRange& range)
{
    int64_t start = int64_t(GetArchiveOffset(range.blockIndex, range.storedOffset));
    LockHolder hold(lock_);
    // The tree has one range for each archive offset. Recording it again keeps the first plain
    // position and length.
    auto found = tree_.find(start);
    if (found != tree_.end()) {
        // Recorded again: pending again; what was asked of the server stays.
        found->second.kind = range.type;
        found->second.failureStatus = range.reason;
        found->second.pending = true;
        return;
    }
    tree_.emplace(start, RepairRange{range.plainPosition, range.length, {}, range.reason, range.type, true});
}

bool ArchiveRepairState::HasRangesForFile(uint32_t blockIndex)
{
    FileRange file = GetFileRange(blockIndex);
    if (!file.exists)
        return false;
    LockHolder hold(lock_);
    return FindFirst(file.start, file.end, true) != tree_.end();
}

void ArchiveRepairState::CountRanges(uint32_t blockIndex, uint32_t* ranges, uint32_t* repaired)
{
    FileRange file = GetFileRange(blockIndex);
    LockHolder hold(lock_);
    CountFileRanges(file, ranges, repaired);
}

// Takes no lock itself; CountRanges holds it around the call. A repaired range is one no longer
// pending and counts in both numbers.
void ArchiveRepairState::CountFileRanges(const FileRange& file, uint32_t* ranges, uint32_t* repaired)
{
    *ranges = 0;
    *repaired = 0;
    if (!file.exists)
        return;
    for (auto it = FindFirst(file.start, file.end, false); it != tree_.end();
         it = FindNext(std::next(it), file.start, file.end, false)) {
        ++*ranges;
        if (!it->second.pending)
            ++*repaired;
    }
}

bool ArchiveRepairState::ContainsRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t length)
{
    FileRange file = GetFileRange(blockIndex);
    if (!file.exists)
        return false;
    int64_t lo = file.start + int64_t(storedOffset);
    // In a file at 1000 to 1499, offset 400 and length 200 give 1400 to 1599, cut to 1499 so that
    // the next file's ranges are not found.
    int64_t hi = std::min(lo + int64_t(length) - 1, file.end);
    LockHolder hold(lock_);
    return FindFirst(lo, hi, false) != tree_.end();
}

bool ArchiveRepairState::ReadRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t storedLength,
                                   void* destination, uint32_t* plainLength)
{
    // plainLength brings the room in destination and takes back the bytes written. No file or no
    // range is success with 0 bytes; after a failure it holds the sum so far.
    uint32_t room = *plainLength;
    *plainLength = 0;
    FileRange file = GetFileRange(blockIndex);
    if (!file.exists)
        return true;
    int64_t lo = file.start + int64_t(storedOffset);
    int64_t hi = std::min(lo + int64_t(storedLength) - 1, file.end);
    auto* out = static_cast<uint8_t*>(destination);
    LockHolder hold(lock_);
    // Ranges come in order of start and are packed one after another, with no gaps for undamaged
    // sectors between them.
    for (auto it = FindFirst(lo, hi, false); it != tree_.end(); it = FindNext(std::next(it), lo, hi, false)) {
        uint32_t length = it->second.length;
        if (length > room - *plainLength)
            return false;
        int64_t key = KeyOffset(it->first, it->second, file);
        auto held = held_.find(key);
        if (held != held_.end() && held->second.bytes.size() == length) {
            memcpy(out + *plainLength, held->second.bytes.data(), length);
        } else {
            if (!cache_->Lookup({file.md5, key}, out + *plainLength, &length))
                return false;
            // Bytes from held_ do not set this; it marks a repair that used cached blocks.
            if (repairing_)
                cacheServed_ = true;
        }
        *plainLength += length;
    }
    return true;
}

bool ArchiveRepairState::ReadRepairData(uint32_t, int32_t, void*, uint32_t*) { return false; }

// Takes no lock itself, so the caller must hold lock_. The file's ranges become pending again and
// their cached blocks are dropped, so a later read cannot be served from those.
void ArchiveRepairState::ForgetFileBlocks(const FileRange& file)
{
    for (auto it = FindFirst(file.start, file.end, false); it != tree_.end();
         it = FindNext(std::next(it), file.start, file.end, false)) {
        int64_t key = KeyOffset(it->first, it->second, file);
        cache_->Forget({file.md5, key});
        it->second.pending = true;
        auto held = held_.find(key);
        // Held bytes that did not come from the cache stay.
        if (held != held_.end() && held->second.fromCache)
            held_.erase(held);
    }
}

namespace Repair {

// The cast is unchecked, so state must point to an ArchiveRepairState; null does nothing.
void DeleteState(RepairState* state) { delete static_cast<ArchiveRepairState*>(state); }

}  // namespace Repair
}  // namespace Vardmoor

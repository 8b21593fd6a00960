// The sector read unit: the stored form of an archive file to its plain
// bytes, with damage handed to the repair service.
//
// A read is split into jobs of consecutive sectors. The calling thread runs
// each job's read phase (all I/O and every question to the repair state), and
// hands its decode phase (decipher, verify, decompress) to a pool worker while
// it reads the next job. Decode phases only record the damage they find; the
// calling thread reports it after the join, so the re-download count, the
// re-read flag and the error chain are touched by one thread only.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Packages/Repair/Repair.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/Sector/SectorLocal.h"
#include "System/Debug/Debug.h"
#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

namespace {

constexpr uint32_t InlineEntries = 10;
constexpr uint32_t MaxRedownloads = 20;
// The whole-file check reads pieces of about this size (at least a sector).
constexpr uint32_t CheckPieceSize = 0x40000;
constexpr uint32_t ErrorValue = 4;

constexpr uint8_t MethodImplode = 0x01;
constexpr uint8_t MethodBlocks = 0x02;

const char ReadFailedText[] = "ReadSectors/DecompressData failed";
const char FailedRepairText[] = "Failed to Repair Bad File Data";
const char CorruptTablesText[] = "Corrupt Block/Hash Table";
const char MaxRetriesText[] = "Maximum Streaming Retries Exceeded";

// The statuses that end the read at once; null for the others.
const char* RepairStatusText(uint32_t status)
{
    switch (status) {
    case RepairStatus::NoSectorData: return FailedRepairText;
    case RepairStatus::NoOffsetTable: return "Can't Repair Bad Sector Table Data";
    case RepairStatus::NoChecksumTable: return "Can't Repair Bad Checksum Data";
    case RepairStatus::NoArchiveTables: return "Can't Repair Bad Block/Hash Table Data";
    case RepairStatus::CorruptArchiveTables: return CorruptTablesText;
    case RepairStatus::CacheWriteFailed: return "Failed to Write Repair Data to Disk";
    default: return nullptr;
    }
}

bool Overlaps(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength)
{
    return a < b + bLength && b < a + aLength;
}

}  // namespace

class IOZorvakSectorReadUnitInternal final : public IOZorvakSectorReadUnit, private RepairFileCheck {
public:
    IOZorvakSectorReadUnitInternal(IOUnit* inner, bool single, uint32_t sectorSize, uint32_t fileSize,
                                   uint32_t storedSize, uint32_t flags, uint32_t key, RepairState* repairState,
                                   uint32_t blockIndex);
    ~IOZorvakSectorReadUnitInternal() override;

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void*, uint64_t, uint32_t) override { return false; }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = fileSize_;
        return true;
    }
    bool SetSize(uint64_t) override { return false; }

private:
    // Called by the repair state inside RepairFile, before the pass's own
    // reads: it loads the tables itself, and the pass sets up its jobs,
    // scratch and Held answer afresh after it.
    bool HashFile(MD5Digest* digest) override;

    struct Damage {
        bool found;
        uint8_t type;
        uint8_t reason;
        uint64_t offset;  // in the stored data
        uint64_t plainPosition;
        uint32_t length;
        uint32_t streamLength;  // what the chunk storage of a streamed file is told
    };
    enum class RunKind : uint8_t { Compressed, Repaired, Raw };
    // Sectors [first, end) that the read phase placed: compressed ones at
    // source, the others already at their plain place.
    struct Run {
        RunKind kind;
        uint32_t first;
        uint32_t end;
        uint8_t* source;
    };
    struct Job {
        IOZorvakSectorReadUnitInternal* unit;
        uint32_t first;
        uint32_t end;
        uint8_t* destination;
        std::vector<Run> runs;
        std::vector<void*> temporaries;  // freed after the join
        Damage damage;
        bool failed;
    };
    enum class PassResult { Done, Failed, Stop };

    uint32_t PlainSize(uint32_t sector) const { return sector + 1 == sectorCount_ ? lastSectorSize_ : sectorSize_; }
    uint64_t PlainStart(uint32_t sector) const { return uint64_t(sector) * sectorSize_; }
    uint32_t PlainLength(uint32_t first, uint32_t end) const
    {
        return uint32_t(std::min<uint64_t>(PlainStart(end), fileSize_) - PlainStart(first));
    }
    uint32_t StoredLength(uint32_t sector) const { return table_[sector + 1] - table_[sector]; }
    bool IsRaw(uint32_t sector) const { return StoredLength(sector) == PlainSize(sector); }
    bool AllRaw(uint32_t first, uint32_t end) const
    {
        for (uint32_t k = first; k < end; ++k)
            if (!IsRaw(k))
                return false;
        return true;
    }
    // The stored range is held by the repair state. One answer is kept, so
    // the run that ends at a sector and the run that starts there agree.
    bool Held(uint32_t sector);
    bool ChecksumMismatch(uint32_t sector, const uint8_t* bytes, uint32_t length) const;

    Damage OffsetTableDamage() const;
    Damage ChecksumTableDamage() const;
    Damage SectorDamage(uint32_t sector, uint8_t reason, uint32_t length) const;
    void ReportDamage(const Damage& damage);

    bool ReadSectors(uint8_t* destination, uint32_t first, uint32_t count);
    PassResult RunPass(uint8_t* destination, uint32_t first, uint32_t count);
    // A small file's stored bytes, read whole for the pass: its tables and
    // sectors then come from memory instead of a read each.
    void ReadStoredWhole();
    // A read of the stored bytes, from the pass's whole copy or the jobs'
    // span when they hold them.
    bool ReadStored(void* buffer, uint32_t position, uint32_t length, uint32_t* count);
    // Each read of a streamed file is a request: the jobs of a read fetch
    // their shares, which lie back to back, before they run, in reads of at
    // most SpanPiece bytes, into `into` or a block of its own (null); true
    // when the span holds them.
    bool ReadSpan(uint8_t* into, uint32_t start, uint32_t length);
    void FreeSpan();
    // The chunk storage of a streamed file, when reads may go by spans
    // (no damage on record for the repair service to mend); else null.
    Storage::ChunkStorage* SpanStorage();
    // A pass over the whole of a streamed file has the storage download its
    // absent stored bytes first, tables and all, in pieces as the spans:
    // the tables and the jobs then read what is already here.
    void FetchWhole();
    bool ReadSectorTable();
    bool LoadChecksumTable();
    bool RunJobs(uint8_t* destination, uint32_t first, uint32_t count);
    bool ReadPhase(Job& job);
    bool ReadCompressedRun(Job& job, uint32_t first, uint32_t end, uint8_t* destination);
    static void DecodeEntry(void* argument);
    bool DecodePhase(Job& job) const;
    bool DecodeRun(Job& job, const Run& run, uint8_t* destination) const;
    bool VerifyRun(Job& job, const Run& run, uint8_t* destination) const;
    bool VerifyRepairedRun(Job& job, const Run& run, uint8_t* destination) const;

    uint32_t entryCount_;
    uint32_t* table_;  // the inline table, or a block once the first read needs it
    std::vector<uint32_t> checksums_;  // one per sector once loaded, else empty
    uint32_t sectorSize_;
    uint32_t lastSectorSize_;
    uint32_t flags_;
    uint32_t key_;
    uint32_t fileSize_;
    uint32_t blockIndex_;
    RepairState* repair_;
    uint8_t tableLoaded_;
    uint8_t reRead_;
    uint32_t redownloads_ = 0;
    uint8_t checksumState_ = 0;
    uint32_t storedSize_;

    bool single_;
    bool hasChecksumTable_ = false;
    uint32_t sectorCount_;
    uint32_t inlineTable_[InlineEntries] = {};
    uint8_t* scratch_ = nullptr;
    uint32_t scratchUsed_ = 0;
    const uint8_t* whole_ = nullptr;  // this pass's copy of all stored bytes, in the scratch
    // Passes read a file stored in at most this many bytes in one request.
    static constexpr uint32_t WholeReadLimit = SectorWork::AreaSize;
    // The span: stored bytes [spanStart_, spanStart_ + spanLength_), in a
    // block of its own (spanOwned_) or, when every sector is stored plain,
    // already at their place in the destination.
    static constexpr uint32_t SpanLimit = 16u << 20;
    static constexpr uint32_t SpanPiece = 8u << 20;
    uint8_t* span_ = nullptr;
    uint32_t spanStart_ = 0;
    uint32_t spanLength_ = 0;
    bool spanOwned_ = false;
    uint32_t heldSector_ = 0xFFFFFFFF;
    bool heldAnswer_ = false;
    bool checking_ = false;  // inside HashFile: the check's failures are not the read's
    std::vector<Job> jobs_;  // kept, so their run lists are reused
};

IOZorvakSectorReadUnitInternal::IOZorvakSectorReadUnitInternal(IOUnit* inner, bool single, uint32_t sectorSize,
                                                               uint32_t fileSize, uint32_t storedSize,
                                                               uint32_t flags, uint32_t key,
                                                               RepairState* repairState, uint32_t blockIndex)
    : IOZorvakSectorReadUnit(inner),
      flags_(flags),
      key_(key),
      fileSize_(fileSize),
      blockIndex_(blockIndex),
      repair_(repairState),
      reRead_(0),
      storedSize_(storedSize),
      single_(single)
{
    if (single) {
        sectorSize_ = fileSize;
        lastSectorSize_ = fileSize;
        sectorCount_ = 1;
        entryCount_ = 3;
        table_ = inlineTable_;
        table_[0] = 0;
        table_[1] = storedSize;
        table_[2] = storedSize;
        tableLoaded_ = 1;
    } else {
        sectorSize_ = sectorSize;
        lastSectorSize_ = fileSize % sectorSize ? fileSize % sectorSize : sectorSize;
        sectorCount_ = Zorvak::SectorCount(fileSize, sectorSize);
        entryCount_ = sectorCount_ + 2;
        table_ = entryCount_ <= InlineEntries ? inlineTable_ : nullptr;
        tableLoaded_ = 0;
    }
}

IOZorvakSectorReadUnitInternal::~IOZorvakSectorReadUnitInternal()
{
    if (table_ && table_ != inlineTable_)
        VM_FREE(table_);
    if (scratch_)
        VM_FREE(scratch_);
}

bool IOZorvakSectorReadUnitInternal::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    if (count)
        *count = 0;
    if (length == 0)
        return true;
    uint64_t n = length;
    if (position > fileSize_ || n > fileSize_ - position) {
        if (!count)
            return false;
        if (position >= fileSize_)
            return true;  // at the end: nothing more
        n = fileSize_ - position;
    }
    uint32_t first = uint32_t(position / sectorSize_);
    uint64_t end = position + n;
    uint32_t endSector = uint32_t((end + sectorSize_ - 1) / sectorSize_);
    bool ok;
    if (position % sectorSize_ == 0 && (end % sectorSize_ == 0 || end == fileSize_)) {
        ok = ReadSectors(static_cast<uint8_t*>(buffer), first, endSector - first);
    } else {
        // Sectors decode whole, so a request that cuts one goes through a
        // block of its whole sectors. The align unit above never asks this.
        uint64_t from = PlainStart(first);
        uint64_t to = std::min<uint64_t>(PlainStart(endSector), fileSize_);
        if (to - from > 0xFFFFFFFFull)
            return false;
        auto* bounce = static_cast<uint8_t*>(VM_ALLOC(to - from, "IOZorvakSectorReadUnit"));
        ok = ReadSectors(bounce, first, endSector - first);
        if (ok)
            memcpy(buffer, bounce + (position - from), size_t(n));
        VM_FREE(bounce);
    }
    if (ok && count)
        *count = uint32_t(n);
    return ok;
}

bool IOZorvakSectorReadUnitInternal::ReadSectors(uint8_t* destination, uint32_t first, uint32_t count)
{
    // Each job stops at its first damaged sector, so a burst of damage takes
    // a pass per sector: no fixed number of passes can be enough. A pass
    // runs again while it made progress instead: the pair (ranges, repaired)
    // only rises and is bounded by the file's sectors, so the read ends.
    // Passes that only re-read downloaded chunks are bounded by the
    // re-download limit.
    for (;;) {
        uint32_t ranges = 0;
        uint32_t repaired = 0;
        if (repair_)
            repair_->CountRanges(blockIndex_, &ranges, &repaired);
        PassResult result = RunPass(destination, first, count);
        if (result == PassResult::Stop)
            return false;
        if (reRead_)
            continue;
        if (repair_ && repair_->HasRangesForFile(blockIndex_)) {
            uint32_t rangesNow = 0;
            uint32_t repairedNow = 0;
            repair_->CountRanges(blockIndex_, &rangesNow, &repairedNow);
            if (rangesNow > ranges || (rangesNow == ranges && repairedNow > repaired))
                continue;
            Debug::SetError(FailedRepairText, 0, ErrorValue);
            return false;
        }
        return result == PassResult::Done;
    }
}

IOZorvakSectorReadUnitInternal::PassResult IOZorvakSectorReadUnitInternal::RunPass(uint8_t* destination,
                                                                                   uint32_t first, uint32_t count)
{
    reRead_ = 0;
    if (repair_ && !repair_->writeFailed)
        Debug::ClearErrorChain();
    if (repair_ && repair_->HasRangesForFile(blockIndex_)) {
        uint32_t status = repair_->RepairFile(blockIndex_, this);
        if (status == RepairStatus::ChecksumRepairFailed && hasChecksumTable_) {
            // A sector that still fails its checksum after repair: the
            // checksum table is the suspect.
            ReportDamage(ChecksumTableDamage());
            checksumState_ = 1;
            return PassResult::Failed;
        }
        if (status == RepairStatus::ChecksumRepairFailed || status == RepairStatus::DecodeRepairFailed) {
            // Still undecodable after repair: the offset table is the suspect.
            if (single_) {
                Debug::SetError(CorruptTablesText, 0, ErrorValue);
                return PassResult::Stop;
            }
            ReportDamage(OffsetTableDamage());
            tableLoaded_ = 0;
            return PassResult::Failed;
        }
        if (const char* text = RepairStatusText(status)) {
            Debug::SetError(text, 0, ErrorValue);
            return PassResult::Stop;
        }
    }
    ReadStoredWhole();
    if (!whole_ && first == 0 && count == sectorCount_)
        FetchWhole();
    PassResult result = PassResult::Failed;
    if ((tableLoaded_ || ReadSectorTable()) && (checksumState_ != 1 || LoadChecksumTable()))
        result = RunJobs(destination, first, count) ? PassResult::Done : PassResult::Failed;
    whole_ = nullptr;
    return result;
}

void IOZorvakSectorReadUnitInternal::ReadStoredWhole()
{
    // Three reads of a few hundred bytes each (offset table, checksum table,
    // data) cost three system calls; one read of the whole gives the same
    // bytes. Repaired copies of the tables come from the repair state, so a
    // file that may be repaired keeps the reads one by one. A short read
    // falls back to them too, so every check sees what it would have seen.
    whole_ = nullptr;
    if (repair_ || storedSize_ > WholeReadLimit || storedSize_ == 0)
        return;
    if (!scratch_)
        scratch_ = static_cast<uint8_t*>(VM_ALLOC(SectorWork::AreaSize, "IOZorvakSectorReadUnit"));
    uint32_t got = 0;
    if (inner_->Read(scratch_, 0, storedSize_, &got) && got == storedSize_)
        whole_ = scratch_;
}

bool IOZorvakSectorReadUnitInternal::ReadStored(void* buffer, uint32_t position, uint32_t length, uint32_t* count)
{
    if (span_ && position >= spanStart_ && position - spanStart_ <= spanLength_ &&
        length <= spanLength_ - (position - spanStart_)) {
        const uint8_t* from = span_ + (position - spanStart_);
        if (from != buffer)
            memcpy(buffer, from, length);
        if (count)
            *count = length;
        return true;
    }
    if (!whole_)
        return inner_->Read(buffer, position, length, count);
    if (position > storedSize_ || (!count && length > storedSize_ - position))
        return false;
    uint32_t n = std::min(length, storedSize_ - position);
    memcpy(buffer, whole_ + position, n);
    if (count)
        *count = n;
    return true;
}

bool IOZorvakSectorReadUnitInternal::ReadSectorTable()
{
    uint32_t want = entryCount_ * 4;
    if (!table_) {
        // The table is sized by the file size, which is the archive's word:
        // a table the stored bytes cannot hold is never allocated.
        uint64_t held = 0;
        if (!inner_->GetSize(&held) || uint64_t(want) - 4 > std::min<uint64_t>(held, storedSize_))
            return false;
        table_ = static_cast<uint32_t*>(VM_ALLOC(want, "IOZorvakSectorReadUnit"));
    }
    uint32_t got = want;
    if (!repair_ || !repair_->ReadRepairData(blockIndex_, RepairData::OffsetTable, table_, &got)) {
        got = 0;
        if (!ReadStored(table_, 0, want, &got))
            return false;
    }
    got = std::min(got, want);
    if (got < want - 4)
        return false;
    got &= ~3u;
    if (Zorvak::IsEnciphered(flags_))
        DecipherBlock(table_, got, key_ - 1);
    if (got < want)
        table_[entryCount_ - 1] = 0;  // a table of sectors + 1 entries: no checksum table
    for (uint32_t i = 1; i <= entryCount_ - 2; ++i) {
        if (table_[i - 1] >= table_[i] || table_[i] > storedSize_) {
            ReportDamage(OffsetTableDamage());
            return false;
        }
    }
    hasChecksumTable_ = table_[0] >= want && table_[entryCount_ - 1] != table_[entryCount_ - 2];
    if (hasChecksumTable_)
        checksumState_ = 1;
    else
        checksums_.clear();
    return true;
}

bool IOZorvakSectorReadUnitInternal::LoadChecksumTable()
{
    uint32_t start = table_[entryCount_ - 2];
    uint32_t end = table_[entryCount_ - 1];
    checksums_.clear();
    if (start == end) {
        checksumState_ = 0;
        return true;
    }
    uint32_t plain = sectorCount_ * 4;
    // An end before the start comes only from a table of sectors + 1
    // entries whose first entry claims a checksum table.
    if (end < start || end - start > plain) {
        ReportDamage(OffsetTableDamage());
        return false;
    }
    checksums_.resize(sectorCount_);
    uint32_t length = plain;
    if (!repair_ || !repair_->ReadRepairData(blockIndex_, RepairData::ChecksumTable, checksums_.data(), &length)) {
        length = end - start;
        if (!ReadStored(checksums_.data(), start, length, nullptr)) {
            checksums_.clear();
            return false;
        }
    }
    length = std::min(length, plain);
    uint32_t produced = plain;
    if (!System_TComp::Decompress(length, checksums_.data(), &produced, checksums_.data()) || produced != plain) {
        checksums_.clear();
        ReportDamage(ChecksumTableDamage());
        return false;
    }
    checksumState_ = 0;
    return true;
}

IOZorvakSectorReadUnitInternal::Damage IOZorvakSectorReadUnitInternal::OffsetTableDamage() const
{
    return {true, RepairRangeType::OffsetTable, RepairReason::BadOffsetTable, 0, 0, entryCount_ * 4,
            entryCount_ * 4};
}

IOZorvakSectorReadUnitInternal::Damage IOZorvakSectorReadUnitInternal::ChecksumTableDamage() const
{
    uint32_t start = table_[entryCount_ - 2];
    uint32_t end = table_[entryCount_ - 1];
    return {true, RepairRangeType::ChecksumTable, RepairReason::Undecodable, start, 0, (entryCount_ - 1) * 4,
            end - start};
}

IOZorvakSectorReadUnitInternal::Damage IOZorvakSectorReadUnitInternal::SectorDamage(uint32_t sector, uint8_t reason,
                                                                                    uint32_t length) const
{
    // A streamed file is told the sector's stored bytes, whatever the
    // repair service is told.
    return {true, RepairRangeType::SectorData, reason, table_[sector], PlainStart(sector), length,
            StoredLength(sector)};
}

void IOZorvakSectorReadUnitInternal::ReportDamage(const Damage& damage)
{
    if (!repair_)
        return;
    uint64_t position = repair_->GetArchiveOffset(blockIndex_, damage.offset);
    Storage::ChunkStorage* storage = Storage::GetChunkStorage(inner_->GetFile());
    if (storage && Storage::SetChunkRangeState(storage, position, damage.streamLength, Storage::ChunkAbsent)) {
        if (redownloads_ >= MaxRedownloads) {
            Debug::SetError(MaxRetriesText, 100, 20);
            return;
        }
        ++redownloads_;
        reRead_ = 1;
        Repair::Log("Repairing streamed data by forcing it to re-download.  Offset=%lld length=%u.\n",
                    (long long)position, damage.streamLength);
        return;
    }
    repair_->AddRange({blockIndex_, damage.offset, damage.plainPosition, damage.length, damage.type, damage.reason});
}

bool IOZorvakSectorReadUnitInternal::Held(uint32_t sector)
{
    if (!repair_)
        return false;
    if (sector != heldSector_) {
        heldSector_ = sector;
        heldAnswer_ = repair_->ContainsRange(blockIndex_, table_[sector], StoredLength(sector));
    }
    return heldAnswer_;
}

bool IOZorvakSectorReadUnitInternal::ChecksumMismatch(uint32_t sector, const uint8_t* bytes, uint32_t length) const
{
    if (checksums_.empty())
        return false;
    uint32_t expected = checksums_[sector];
    return expected != 0 && expected != Zorvak::SectorChecksum(bytes, length);
}

bool IOZorvakSectorReadUnitInternal::RunJobs(uint8_t* destination, uint32_t first, uint32_t count)
{
    uint32_t extra = SectorWork::ExtraWorkers(count);
    ThreadPool::Pool* pool = GetWorkerPool();
    ThreadPool::Worker* workers[SectorWork::MaxJobs - 1] = {};
    bool posted[SectorWork::MaxJobs - 1] = {};
    if (extra && !ThreadPool::Acquire(pool, int(extra), workers))
        extra = 0;  // no workers: the calling thread does it all
    uint32_t jobCount = extra + 1;
    if (jobs_.size() < jobCount)
        jobs_.resize(jobCount);
    if (!scratch_)
        scratch_ = static_cast<uint8_t*>(VM_ALLOC(SectorWork::AreaSize, "IOZorvakSectorReadUnit"));
    scratchUsed_ = 0;

    // Every sector stored plain: their stored bytes are the destination's.
    // Lengths that only add up are not that: an imploded sector stored
    // longer than plain can balance a shorter one.
    uint32_t stored = table_[first + count] - table_[first];
    bool spanHere = jobCount > 1 && !whole_ &&
                    ReadSpan(AllRaw(first, first + count) ? destination : nullptr, table_[first], stored);
    uint32_t sector = first;
    for (uint32_t j = 0; j < jobCount; ++j) {
        Job& job = jobs_[j];
        job.unit = this;
        job.first = sector;
        job.end = sector + SectorWork::JobSectors(count, jobCount, j);
        job.destination = destination + size_t(PlainStart(job.first) - PlainStart(first));
        job.runs.clear();
        job.damage = {};
        job.failed = false;
        sector = job.end;
        if (!ReadPhase(job)) {
            job.failed = true;
            continue;
        }
        if (j < extra && ThreadPool::Post(workers[j], &job, DecodeEntry))
            posted[j] = true;
        else
            job.failed = !DecodePhase(job);
    }
    for (uint32_t j = 0; j < extra; ++j)
        if (posted[j])
            ThreadPool::WaitDone(workers[j]);
    if (extra)
        ThreadPool::Return(pool, int(extra), workers);
    if (spanHere)
        FreeSpan();

    bool ok = true;
    for (uint32_t j = 0; j < jobCount; ++j) {
        Job& job = jobs_[j];
        if (job.damage.found)
            ReportDamage(job.damage);
        if (job.failed) {
            ok = false;
            if ((!repair_ || !repair_->writeFailed) && !checking_)
                Debug::SetError(ReadFailedText, 0, ErrorValue);
        }
        for (void* block : job.temporaries)
            VM_FREE(block);
        job.temporaries.clear();
    }
    return ok;
}

Storage::ChunkStorage* IOZorvakSectorReadUnitInternal::SpanStorage()
{
    if (repair_ && repair_->HasRangesForFile(blockIndex_))
        return nullptr;
    return Storage::GetChunkStorage(inner_->GetFile());
}

namespace {
// A short rest goes with the piece before it: a request of its own would
// cost more than its bytes.
uint32_t SpanPieceOf(uint32_t rest, uint32_t piece) { return rest <= piece + piece / 8 ? rest : piece; }
}  // namespace

void IOZorvakSectorReadUnitInternal::FetchWhole()
{
    Storage::ChunkStorage* storage = storedSize_ > WholeReadLimit ? SpanStorage() : nullptr;
    for (uint32_t at = 0; storage && at < storedSize_;) {
        uint32_t piece = SpanPieceOf(storedSize_ - at, SpanPiece);
        storage->Fetch(IORangeUnit::PositionInFile(inner_, at), piece);
        at += piece;
    }
}

bool IOZorvakSectorReadUnitInternal::ReadSpan(uint8_t* into, uint32_t start, uint32_t length)
{
    if (length == 0 || length > SpanLimit || !SpanStorage())
        return false;
    uint8_t* span = into ? into : static_cast<uint8_t*>(VM_ALLOC(length, "IOZorvakSectorReadUnit"));
    for (uint32_t at = 0; at < length;) {
        uint32_t piece = SpanPieceOf(length - at, SpanPiece);
        if (!inner_->Read(span + at, start + at, piece, nullptr)) {
            // The reads go one by one, and meet the failure where they would have.
            if (!into)
                VM_FREE(span);
            return false;
        }
        at += piece;
    }
    span_ = span;
    spanStart_ = start;
    spanLength_ = length;
    spanOwned_ = !into;
    return true;
}

void IOZorvakSectorReadUnitInternal::FreeSpan()
{
    if (spanOwned_)
        VM_FREE(span_);
    span_ = nullptr;
    spanLength_ = 0;
    spanOwned_ = false;
}

bool IOZorvakSectorReadUnitInternal::ReadPhase(Job& job)
{
    heldSector_ = 0xFFFFFFFF;  // the repair state may have changed since the last job
    uint8_t* out = job.destination;
    uint32_t i = job.first;
    while (i < job.end) {
        uint32_t start = i;
        uint32_t j = i;
        while (j < job.end && !IsRaw(j) && !Held(j))
            ++j;
        if (j > i) {
            if (!ReadCompressedRun(job, i, j, out))
                return false;
            out += PlainLength(i, j);
            i = j;
        }
        if (repair_) {
            j = i;
            while (j < job.end && Held(j))
                ++j;
            if (j > i) {
                // Exactly the run's plain bytes, or the run is not repaired.
                uint32_t plain = PlainLength(i, j);
                if (!repair_->ReadRange(blockIndex_, table_[i], table_[j] - table_[i], out, &plain)
                    || plain != PlainLength(i, j))
                    return false;
                job.runs.push_back({RunKind::Repaired, i, j, out});
                out += PlainLength(i, j);
                i = j;
            }
        }
        j = i;
        while (j < job.end && IsRaw(j) && !Held(j))
            ++j;
        if (j > i) {
            uint32_t plain = PlainLength(i, j);
            if (!ReadStored(out, table_[i], plain, nullptr))
                return false;
            job.runs.push_back({RunKind::Raw, i, j, out});
            out += plain;
            i = j;
        }
        if (i == start)
            return false;  // cannot happen while Held answers consistently
    }
    return true;
}

bool IOZorvakSectorReadUnitInternal::ReadCompressedRun(Job& job, uint32_t first, uint32_t end, uint8_t* destination)
{
    uint32_t stored = table_[end] - table_[first];
    uint32_t plain = PlainLength(first, end);
    uint8_t* source;
    if (whole_) {
        // Decoded where the pass's copy holds it (the copy is this pass's own).
        job.runs.push_back({RunKind::Compressed, first, end, scratch_ + table_[first]});
        return true;
    }
    if (spanOwned_ && table_[first] >= spanStart_ && table_[end] - spanStart_ <= spanLength_) {
        job.runs.push_back({RunKind::Compressed, first, end, span_ + (table_[first] - spanStart_)});
        return true;
    }
    if (stored <= SectorWork::AreaSize - scratchUsed_) {
        source = scratch_ + scratchUsed_;
        scratchUsed_ += stored;
    } else {
        // The tail of the run's own destination serves only while no sector
        // decodes over stored bytes still to be decoded: every suffix of the
        // run must be stored no longer than it is plain.
        bool tailFits = true;
        uint64_t suffixPlain = 0;
        uint64_t suffixStored = 0;
        for (uint32_t k = end; k-- > first && tailFits;) {
            suffixPlain += PlainSize(k);
            suffixStored += StoredLength(k);
            tailFits = suffixStored <= suffixPlain;
        }
        if (tailFits) {
            source = destination + plain - stored;
        } else {
            // A temporary block, sized by the table: only for sectors whose
            // stored length a decoder could accept at all. Imploded data
            // grows by at most 9/8 plus a few bytes.
            uint8_t method = uint8_t(flags_ >> 8);
            for (uint32_t k = first; k < end; ++k) {
                uint64_t limit = method == MethodImplode ? uint64_t(PlainSize(k)) * 2 + 64 : PlainSize(k);
                if (StoredLength(k) > limit) {
                    job.damage = SectorDamage(k, RepairReason::Undecodable, PlainSize(k));
                    return false;
                }
            }
            source = static_cast<uint8_t*>(VM_ALLOC(stored, "IOZorvakSectorReadUnit"));
            job.temporaries.push_back(source);
        }
    }
    if (!inner_->Read(source, table_[first], stored, nullptr))
        return false;
    job.runs.push_back({RunKind::Compressed, first, end, source});
    return true;
}

void IOZorvakSectorReadUnitInternal::DecodeEntry(void* argument)
{
    Job* job = static_cast<Job*>(argument);
    job->failed = !job->unit->DecodePhase(*job);
}

bool IOZorvakSectorReadUnitInternal::DecodePhase(Job& job) const
{
    uint8_t* out = job.destination;
    for (const Run& run : job.runs) {
        bool ok = run.kind == RunKind::Compressed ? DecodeRun(job, run, out)
                  : run.kind == RunKind::Repaired ? VerifyRepairedRun(job, run, out)
                                                  : VerifyRun(job, run, out);
        if (!ok)
            return false;
        out += PlainLength(run.first, run.end);
    }
    return true;
}

bool IOZorvakSectorReadUnitInternal::VerifyRun(Job& job, const Run& run, uint8_t* out) const
{
    bool enciphered = Zorvak::IsEnciphered(flags_);
    if (!enciphered && checksums_.empty())
        return true;
    for (uint32_t k = run.first; k < run.end; ++k) {
        uint32_t size = PlainSize(k);
        if (enciphered)
            DecipherBlock(out, size, key_ + k);
        if (ChecksumMismatch(k, out, size)) {
            job.damage = SectorDamage(k, RepairReason::ChecksumMismatch, StoredLength(k));
            return false;
        }
        out += size;
    }
    return true;
}

bool IOZorvakSectorReadUnitInternal::VerifyRepairedRun(Job& job, const Run& run, uint8_t* out) const
{
    // Repaired bytes are plain: a raw sector's plain bytes are its
    // deciphered stored bytes, which its checksum covers; a compressed
    // sector's checksum covers bytes nobody sent. The file check vouches
    // for those.
    for (uint32_t k = run.first; k < run.end; ++k) {
        uint32_t size = PlainSize(k);
        if (IsRaw(k) && ChecksumMismatch(k, out, size)) {
            job.damage = SectorDamage(k, RepairReason::ChecksumMismatch, size);
            return false;
        }
        out += size;
    }
    return true;
}

bool IOZorvakSectorReadUnitInternal::HashFile(MD5Digest* digest)
{
    MD5State state;
    MD5::Init(&state);
    if (!tableLoaded_ && !ReadSectorTable())
        return false;
    if (checksumState_ == 1 && !LoadChecksumTable())
        return false;
    uint32_t piece = std::max<uint32_t>(1, CheckPieceSize / sectorSize_);
    uint64_t bytes = std::min<uint64_t>(uint64_t(piece) * sectorSize_, fileSize_);
    auto* buffer = static_cast<uint8_t*>(VM_ALLOC(size_t(bytes), "IOZorvakSectorReadUnit"));
    bool ok = true;
    checking_ = true;
    for (uint32_t first = 0; first < sectorCount_ && ok; first += piece) {
        uint32_t end = std::min(sectorCount_, first + piece);
        ok = RunJobs(buffer, first, end - first);
        if (ok)
            MD5::Update(&state, buffer, PlainLength(first, end));
    }
    checking_ = false;
    VM_FREE(buffer);
    MD5::Final(&state, digest->bytes);
    return ok;
}

bool IOZorvakSectorReadUnitInternal::DecodeRun(Job& job, const Run& run, uint8_t* out) const
{
    bool enciphered = Zorvak::IsEnciphered(flags_);
    uint8_t method = uint8_t(flags_ >> 8);
    uint8_t* source = run.source;
    for (uint32_t k = run.first; k < run.end; ++k) {
        uint32_t stored = StoredLength(k);
        uint32_t size = PlainSize(k);
        if (enciphered)
            DecipherBlock(source, stored, key_ + k);
        if (ChecksumMismatch(k, source, stored)) {
            job.damage = SectorDamage(k, RepairReason::ChecksumMismatch, size);
            return false;
        }
        uint32_t produced = size;
        bool decoded = false;
        if (method == MethodBlocks) {
            decoded = System_TComp::Decompress(stored, source, &produced, out);
        } else if (method == MethodImplode) {
            // The explode decoder needs its input apart from its output.
            if (Overlaps(source, stored, out, size)) {
                void* copy = VM_ALLOC(stored, "IOZorvakSectorReadUnit");
                memcpy(copy, source, stored);
                decoded = System_TComp::Explode(out, &produced, copy, stored);
                VM_FREE(copy);
            } else {
                decoded = System_TComp::Explode(out, &produced, source, stored);
            }
        }
        if (!decoded || produced != size) {
            job.damage = SectorDamage(k, RepairReason::Undecodable, size);
            return false;
        }
        source += stored;
        out += size;
    }
    return true;
}

IOUnit* IOZorvakSectorReadUnit::Create(IOUnitContainer* container, uint32_t sectorSize, IOUnit* inner,
                                       uint32_t fileSize, uint32_t storedSize, uint32_t blockFlags, uint32_t key,
                                       RepairState* repairState, uint32_t blockIndex)
{
    if (!inner || fileSize == 0)
        return inner;
    // The offset table's byte count must fit its 32-bit arithmetic.
    if (sectorSize == 0 || (uint64_t(Zorvak::SectorCount(fileSize, sectorSize)) + 2) * 4 > 0xFFFFFFFFull) {
        IOUnit::Release(inner);
        return nullptr;
    }
    return Construct<IOZorvakSectorReadUnitInternal>(container, inner, false, sectorSize, fileSize, storedSize,
                                                     blockFlags, key, repairState, blockIndex);
}

IOUnit* IOZorvakSectorReadUnit::CreateSingle(IOUnitContainer* container, IOUnit* inner, uint32_t fileSize,
                                             uint32_t storedSize, uint32_t blockFlags, uint32_t key,
                                             RepairState* repairState, uint32_t blockIndex)
{
    if (!inner || fileSize == 0)
        return inner;
    return Construct<IOZorvakSectorReadUnitInternal>(container, inner, true, fileSize, fileSize, storedSize,
                                                     blockFlags, key, repairState, blockIndex);
}

uint32_t IOZorvakSectorReadUnit::GetStorageSize() { return uint32_t(sizeof(IOZorvakSectorReadUnitInternal)); }

}  // namespace Vardmoor

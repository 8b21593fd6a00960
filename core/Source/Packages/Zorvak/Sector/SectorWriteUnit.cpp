// The sector write unit: a file's stored form, made while it is written.
//
// Each call is split into jobs of consecutive sectors. Job 0 runs on the
// calling thread, the others on pool workers; each compresses its sectors
// into its own part of the output area and records their stored lengths and
// checksums in its own table entries. The calling thread then turns the
// lengths into offsets and writes each job's bytes, in ascending order.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/Sector/SectorLocal.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

namespace {
constexpr uint32_t InlineEntries = 10;
constexpr uint32_t InlineChecksums = 8;
// The checksum table is mostly small numbers and zeros.
constexpr CompressionPair ChecksumCompression = {CompressionMethod::Sparse, 0};
}  // namespace

class IOZorvakSectorWriteUnitInternal final : public IOZorvakSectorWriteUnit {
public:
    IOZorvakSectorWriteUnitInternal(IOUnit* inner, bool single, uint32_t sectorSize, uint32_t fileSize,
                                    const CompressionPair* pairs, uint32_t pairCount, Callback callback);
    ~IOZorvakSectorWriteUnitInternal() override;

    bool Read(void*, uint64_t, uint32_t, uint32_t*) override { return false; }
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool GetSize(uint64_t* size) override
    {
        *size = std::min<uint64_t>(fileSize_, uint64_t(nextSector_) * sectorSize_);
        return true;
    }
    bool SetSize(uint64_t) override { return false; }
    void SetUserValue(void* value) override { userValue_ = value; }
    bool IsComplete() override { return complete_; }

private:
    struct Job {
        const IOZorvakSectorWriteUnitInternal* unit;
        const uint8_t* input;
        uint8_t* output;
        uint32_t first;
        uint32_t end;
        uint32_t stored;  // bytes packed at output
        bool failed;
        bool checksummed;
    };

    static void CompressEntry(void* argument);
    void CompressJob(Job& job) const;
    // The tables of a sectored file; then the callback. With an assembly
    // (the whole file's sectors after room for the offset table), the tables
    // join it and everything goes down in one write.
    bool FinishFile(std::vector<uint8_t>* assembly);

    uint32_t fileSize_;
    uint32_t sectorCount_;
    uint32_t* checksums_;
    uint8_t checksumsMade_ = 0;
    uint32_t entryCount_;
    uint32_t* table_;  // a single unit's is the private pair {0, stored length}
    uint32_t sectorSize_;
    uint32_t nextSector_ = 0;
    std::vector<CompressionPair> compression_;
    void* userValue_ = nullptr;
    Callback callback_;

    bool single_;
    bool complete_ = false;
    uint32_t inlineChecksums_[InlineChecksums] = {};
    uint32_t inlineTable_[InlineEntries] = {};
};

IOZorvakSectorWriteUnitInternal::IOZorvakSectorWriteUnitInternal(IOUnit* inner, bool single, uint32_t sectorSize,
                                                                 uint32_t fileSize, const CompressionPair* pairs,
                                                                 uint32_t pairCount, Callback callback)
    : IOZorvakSectorWriteUnit(inner),
      fileSize_(fileSize),
      compression_(pairs, pairs + pairCount),
      callback_(callback),
      single_(single)
{
    if (single) {
        sectorCount_ = 0;
        entryCount_ = 0;
        sectorSize_ = fileSize;
        checksums_ = inlineChecksums_;
        table_ = inlineTable_;
        return;
    }
    sectorSize_ = sectorSize;
    sectorCount_ = Zorvak::SectorCount(fileSize, sectorSize);
    entryCount_ = sectorCount_ + 2;
    checksums_ = sectorCount_ <= InlineChecksums
                     ? inlineChecksums_
                     : static_cast<uint32_t*>(VM_ALLOC_ZERO(sectorCount_ * 4, "IOZorvakSectorWriteUnit"));
    table_ = entryCount_ <= InlineEntries
                 ? inlineTable_
                 : static_cast<uint32_t*>(VM_ALLOC_ZERO(entryCount_ * 4, "IOZorvakSectorWriteUnit"));
    table_[0] = entryCount_ * 4;  // the first sector follows the table
}

IOZorvakSectorWriteUnitInternal::~IOZorvakSectorWriteUnitInternal()
{
    if (checksums_ != inlineChecksums_)
        VM_FREE(checksums_);
    if (table_ != inlineTable_)
        VM_FREE(table_);
}

bool IOZorvakSectorWriteUnitInternal::Write(const void* buffer, uint64_t position, uint32_t length)
{
    if (length == 0)
        return true;
    uint64_t end = position + length;
    if (complete_ || position != uint64_t(nextSector_) * sectorSize_ || end > fileSize_
        || (length % sectorSize_ != 0 && end != fileSize_))
        return false;
    uint32_t sectors = uint32_t((uint64_t(length) + sectorSize_ - 1) / sectorSize_);

    uint32_t extra = SectorWork::ExtraWorkers(sectors);
    ThreadPool::Pool* pool = GetWorkerPool();
    ThreadPool::Worker* workers[SectorWork::MaxJobs - 1] = {};
    bool posted[SectorWork::MaxJobs - 1] = {};
    if (extra && !ThreadPool::Acquire(pool, int(extra), workers))
        extra = 0;
    uint32_t jobCount = extra + 1;

    // Compression never grows a sector, so the output fits the input's size.
    uint8_t stackArea[SectorWork::AreaSize];
    auto* area = length <= SectorWork::AreaSize ? stackArea
                                                : static_cast<uint8_t*>(VM_ALLOC(length, "IOZorvakSectorWriteUnit"));
    Job jobs[SectorWork::MaxJobs];
    uint32_t sector = nextSector_;
    for (uint32_t j = 0; j < jobCount; ++j) {
        size_t offset = size_t(sector - nextSector_) * sectorSize_;
        uint32_t count = SectorWork::JobSectors(sectors, jobCount, j);
        jobs[j] = {this, static_cast<const uint8_t*>(buffer) + offset, area + offset, sector, sector + count, 0, false,
                   false};
        sector += count;
    }
    for (uint32_t j = 1; j < jobCount; ++j)
        posted[j - 1] = ThreadPool::Post(workers[j - 1], &jobs[j], CompressEntry);
    CompressJob(jobs[0]);
    for (uint32_t j = 1; j < jobCount; ++j)
        if (!posted[j - 1])
            CompressJob(jobs[j]);

    bool last = uint64_t(nextSector_ + sectors) * sectorSize_ >= fileSize_;
    // A whole file in one call goes down in one write instead of three (its
    // sectors, its checksum table, its offset table): a system call each,
    // which outweighs a small file's compression.
    bool whole = last && nextSector_ == 0 && !single_;
    std::vector<uint8_t> assembly;
    if (whole)
        assembly.resize(entryCount_ * 4);
    bool ok = true;
    bool checksummed = false;
    for (uint32_t j = 0; j < jobCount; ++j) {
        Job& job = jobs[j];
        if (j > 0 && posted[j - 1])
            ThreadPool::WaitDone(workers[j - 1]);
        if (!ok)
            continue;
        if (job.failed) {
            ok = false;
            continue;
        }
        // The entry before the job's first sector already holds the end of
        // the data before it.
        for (uint32_t k = job.first; k < job.end && ok; ++k) {
            uint64_t offset = uint64_t(table_[k]) + table_[k + 1];
            ok = offset <= 0xFFFFFFFFull;
            table_[k + 1] = uint32_t(offset);
        }
        if (whole && ok)
            assembly.insert(assembly.end(), job.output, job.output + job.stored);
        else
            ok = ok && inner_->Write(job.output, table_[job.first], job.stored);
        checksummed |= job.checksummed;
    }
    if (extra)
        ThreadPool::Return(pool, int(extra), workers);
    if (area != stackArea)
        VM_FREE(area);
    if (!ok)
        return false;

    checksumsMade_ |= checksummed ? 1 : 0;
    if (last && !FinishFile(whole ? &assembly : nullptr))
        return false;
    nextSector_ += sectors;
    if (last) {
        complete_ = true;
        if (callback_)
            callback_(userValue_, single_ ? table_[1] : table_[sectorCount_ + 1]);
    }
    return true;
}

void IOZorvakSectorWriteUnitInternal::CompressEntry(void* argument)
{
    Job* job = static_cast<Job*>(argument);
    job->unit->CompressJob(*job);
}

void IOZorvakSectorWriteUnitInternal::CompressJob(Job& job) const
{
    if (!SectorWork::CompressSectors(job.input, job.output, job.first, job.end, sectorSize_, fileSize_,
                                     compression_.data(), uint32_t(compression_.size()), table_ + 1,
                                     single_ ? nullptr : checksums_, &job.stored)) {
        job.failed = true;
        return;
    }
    job.checksummed = !single_ && job.end > job.first;
}

bool IOZorvakSectorWriteUnitInternal::FinishFile(std::vector<uint8_t>* assembly)
{
    if (single_)
        return true;
    uint32_t n = sectorCount_;
    table_[n + 1] = table_[n];
    if (checksumsMade_) {
        // Compressed into a block of its own: a failed write leaves the
        // checksums intact for the repeated call.
        auto* packed = static_cast<uint8_t*>(VM_ALLOC(n * 4, "IOZorvakSectorWriteUnit"));
        uint32_t stored = 0;
        bool ok = SectorWork::PackChecksums(checksums_, n, packed, &stored) && uint64_t(table_[n]) + stored <= 0xFFFFFFFFull;
        if (ok && assembly)
            assembly->insert(assembly->end(), packed, packed + stored);
        else
            ok = ok && inner_->Write(packed, table_[n], stored);
        VM_FREE(packed);
        if (!ok)
            return false;
        table_[n + 1] = table_[n] + stored;
    }
    if (!assembly)
        return inner_->Write(table_, 0, entryCount_ * 4);
    memcpy(assembly->data(), table_, entryCount_ * 4);
    return inner_->Write(assembly->data(), 0, uint32_t(assembly->size()));
}

bool SectorWork::CompressSectors(const uint8_t* input, uint8_t* output, uint32_t first, uint32_t end,
                                 uint32_t sectorSize, uint32_t fileSize, const CompressionPair* pairs,
                                 uint32_t pairCount, uint32_t* lengths, uint32_t* checksums, uint32_t* packed)
{
    uint32_t at = 0;
    for (uint32_t k = first; k < end; ++k) {
        uint32_t plain = uint32_t(std::min<uint64_t>(sectorSize, fileSize - uint64_t(k) * sectorSize));
        uint32_t stored = plain;
        bool done = false;
        if (!System_TComp::Compress(output + at, &stored, &done, input + size_t(k - first) * sectorSize, plain,
                                    pairCount, pairs)
            || !done)
            return false;
        if (checksums)
            checksums[k] = Zorvak::SectorChecksum(output + at, stored);
        lengths[k] = stored;
        at += stored;
    }
    *packed = at;
    return true;
}

bool SectorWork::PackChecksums(const uint32_t* checksums, uint32_t n, uint8_t* output, uint32_t* length)
{
    uint32_t plain = n * 4;
    *length = plain;
    bool done = false;
    return System_TComp::Compress(output, length, &done, checksums, plain, 1, &ChecksumCompression) && done;
}

IOUnit* IOZorvakSectorWriteUnit::Create(IOUnitContainer* container, uint32_t sectorSize, uint32_t fileSize,
                                        const CompressionPair* pairs, uint32_t pairCount,
                                        IOZorvakSectorWriteUnit** unit, IOUnit* inner, Callback callback)
{
    if (unit)
        *unit = nullptr;
    if (!inner || fileSize == 0)
        return inner;
    if (sectorSize == 0 || (uint64_t(Zorvak::SectorCount(fileSize, sectorSize)) + 2) * 4 > 0xFFFFFFFFull) {
        IOUnit::Release(inner);
        return nullptr;
    }
    auto* created = Construct<IOZorvakSectorWriteUnitInternal>(container, inner, false, sectorSize, fileSize, pairs,
                                                               pairs ? pairCount : 0, callback);
    if (unit)
        *unit = created;
    return created;
}

IOUnit* IOZorvakSectorWriteUnit::CreateSingle(const CompressionPair* pairs, uint32_t pairCount, IOUnit* inner,
                                              IOUnitContainer* container, uint32_t fileSize,
                                              IOZorvakSectorWriteUnit** unit, Callback callback)
{
    if (unit)
        *unit = nullptr;
    if (!inner || fileSize == 0)
        return inner;
    // Even without pairs the unit is made: it is what reports the stored
    // size, and without that report the entry would keep a stored size of 0
    // and the next file would be written over this one.
    auto* created = Construct<IOZorvakSectorWriteUnitInternal>(container, inner, true, fileSize, fileSize, pairs,
                                                               pairs ? pairCount : 0, callback);
    if (unit)
        *unit = created;
    return created;
}

uint32_t IOZorvakSectorWriteUnit::GetStorageSize() { return uint32_t(sizeof(IOZorvakSectorWriteUnitInternal)); }

}  // namespace Vardmoor

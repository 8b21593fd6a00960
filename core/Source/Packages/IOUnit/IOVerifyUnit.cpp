// The verify unit: a checksum of every block written through it, and a
// flush that reads each block back and compares.
#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOUnitLocal.h"
#include "System/Debug/Debug.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {

namespace {
// The archive's block checksums start Adler-32 from 0, not the usual 1.
uint32_t BlockChecksum(const void* bytes, uint32_t length) { return Hash::Adler32(length, bytes, 0); }

constexpr uint32_t WorkAlignment = 4096;
// Room for a block of up to 0x4000 bytes plus the 0xFFF that aligning its start may use up.
constexpr uint32_t StackWorkArea = 0x4FFF;
}  // namespace

IOVerifyUnitInternal::IOVerifyUnitInternal(IOUnit* inner, uint64_t origin, uint32_t blockSize, uint64_t size)
    : IOVerifyUnit(inner), origin_(origin), blockSize_(blockSize), size_(size)
{
}

IOVerifyUnitInternal::~IOVerifyUnitInternal()
{
    if (records_)
        Memory::Free(records_, 0, "IOVerifyUnit", 24, "IOVerifyUnit");
}

bool IOVerifyUnitInternal::IsMarked(uint64_t block) const
{
    // Block 37 is bit 5 of record 1, mask 0x04000000. A block beyond the table counts as unmarked.
    uint64_t record = block / 32;
    return record < recordCount_ && (records_[record].mask & (0x80000000u >> (block % 32)));
}

bool IOVerifyUnitInternal::GetBlockChecksum(uint64_t block, uint32_t* checksum) const
{
    if (!IsMarked(block))
        return false;
    *checksum = records_[block / 32].checksums[block % 32];
    return true;
}

void IOVerifyUnitInternal::Mark(uint64_t block, uint32_t checksum)
{
    uint64_t record = block / 32;
    if (record >= recordCount_) {
        // The table doubles until it holds the record: block 100 needs record 3, so an empty table
        // goes 1, 2, 4. The new records must start zeroed, because a clear mask is what says that
        // no block in them is marked.
        uint64_t count = std::max<uint32_t>(recordCount_, 1);
        while (count <= record)
            count *= 2;
        if (count * sizeof(Record) > 0xFFFFFFFFull)
            Debug::FatalError("IOVerifyUnit: impossible size\n");
        auto* grown = static_cast<Record*>(Memory::Allocate(uint32_t(count * sizeof(Record)), MemoryFlags::ZeroFill,
                                                            "IOVerifyUnit", 52, "IOVerifyUnit"));
        if (records_) {
            memcpy(grown, records_, sizeof(Record) * recordCount_);
            Memory::Free(records_, 0, "IOVerifyUnit", 55, "IOVerifyUnit");
        }
        records_ = grown;
        recordCount_ = uint32_t(count);
    }
    // Marking a block again replaces its sum, so a flush compares against the latest write.
    records_[record].mask |= 0x80000000u >> (block % 32);
    records_[record].checksums[block % 32] = checksum;
}

bool IOVerifyUnitInternal::Write(const void* buffer, uint64_t position, uint32_t length)
{
    if (position < origin_ || (position - origin_) % blockSize_)
        return false;
    uint64_t end = position + length;
    // Only the write that ends the data may end inside a block.
    if (end < size_ && length % blockSize_)
        return false;
    // The marks change only after the inner unit has taken the data, so a failed write leaves the
    // earlier sums in place.
    if (!inner_->Write(buffer, position, length))
        return false;
    size_ = std::max(size_, end);
    auto* bytes = static_cast<const uint8_t*>(buffer);
    uint64_t block = (position - origin_) / blockSize_;
    // One sum per block, the last over what remains: 5000 bytes in blocks of 4096 give sums over
    // 4096 and 904 bytes. Flush works out that shorter length again from size_.
    for (uint32_t done = 0; done < length; done += std::min(blockSize_, length - done), ++block)
        Mark(block, BlockChecksum(bytes + done, std::min(blockSize_, length - done)));
    return true;
}

bool IOVerifyUnitInternal::Flush()
{
    if (!inner_->Flush())
        return false;
    uint8_t stackArea[StackWorkArea];
    // The extra 4095 bytes let the start move up to a multiple of 4096, as the read may go
    // straight to an unbuffered handle. Blocks of 4096 need 8191 bytes and fit the stack area;
    // blocks of 1 MiB go to the heap.
    uint64_t need = uint64_t(blockSize_) + WorkAlignment - 1;
    if (need > 0xFFFFFFFFull)
        Debug::FatalError("IOVerifyUnit: impossible size\n");
    void* heapArea = need > StackWorkArea ? Memory::Allocate(uint32_t(need), 0, "IOVerifyUnit", 96, "IOVerifyUnit")
                                          : nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(heapArea ? heapArea : stackArea);
    auto* work = reinterpret_cast<uint8_t*>((start + WorkAlignment - 1) & ~uintptr_t(WorkAlignment - 1));
    bool ok = true;
    for (uint32_t record = 0; ok && record < recordCount_; ++record) {
        // The scan leaves a record as soon as its mask is clear. It stops at the first bad block,
        // so the blocks after that one keep their marks as well.
        for (uint32_t bit = 0; ok && bit < 32 && records_[record].mask; ++bit) {
            uint32_t flag = 0x80000000u >> bit;
            if (!(records_[record].mask & flag))
                continue;
            uint64_t at = origin_ + (uint64_t(record) * 32 + bit) * blockSize_;
            // A marked block that starts at or past the end has length 0 and loses its mark
            // without a read.
            uint32_t length = at < size_ ? uint32_t(std::min<uint64_t>(blockSize_, size_ - at)) : 0;
            // A failed read or a different sum leaves the block marked, so
            // the next flush checks it again.
            if (length && (!inner_->Read(work, at, length, nullptr)
                           || BlockChecksum(work, length) != records_[record].checksums[bit]))
                ok = false;
            else
                records_[record].mask &= ~flag;
        }
    }
    if (heapArea)
        Memory::Free(heapArea, 0, "IOVerifyUnit", 118, "IOVerifyUnit");
    return ok;
}

bool IOVerifyUnitInternal::GetSize(uint64_t* size)
{
    *size = size_;
    return true;
}

bool IOVerifyUnitInternal::SetSize(uint64_t size)
{
    if (size == size_)
        return true;
    // Nothing from the block that holds the new end on is read back: its
    // sum no longer describes what the file holds.
    uint64_t first = size > origin_ ? (size - origin_) / blockSize_ : 0;
    for (uint64_t record = first / 32; record < recordCount_; ++record) {
        // Keeps the marks of the blocks before the first dropped one. With first at 40, record 1
        // keeps its top 8 bits, 0xFF000000, for blocks 32 to 39, and later records are cleared
        // whole.
        uint32_t keep = record == first / 32 ? ~(0xFFFFFFFFu >> (first % 32)) : 0;
        records_[record].mask &= keep;
    }
    size_ = size;
    return inner_->SetSize(size);
}

}  // namespace Vardmoor

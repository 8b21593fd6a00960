// The unit kinds behind the factories of IOUnit.h. Internal to this folder
// (its sources and its tests).
#pragma once
#include <cassert>
#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"
#include "System/Lock/Lock.h"

namespace Vardmoor {

namespace IOUnitLocal {
// Thread error code 10 and the text on the chain.
void RangeError(const char* text);
// The unbuffered file unit's alignment mask for a volume's bytes per sector:
// that number minus 1 when it is a power of two, else 0xFFFF.
uint32_t AlignmentMask(uint32_t bytesPerSector);
// The bytes per sector of the volume that holds the path; 0 when the volume
// does not say.
uint32_t GetBytesPerSector(const char* path);
// Tests stand in for the volume's answer (0: ask the volume).
void SetSectorSizeOverride(uint32_t bytesPerSector);
// The chunk the unbuffered unit moves through its bounce buffer at a time.
constexpr uint32_t BounceSize = 0x100000;
// The direct read's alignment: the largest sector size in use.
constexpr uint32_t DirectReadAlignment = 4096;
}  // namespace IOUnitLocal

// Unbuffered I/O needs aligned buffers, positions and lengths. Wine does not
// enforce it, so debug builds check it on every path that goes straight to
// an unbuffered handle.
#define VM_ASSERT_ALIGNED(value, mask) assert((uint64_t(value) & uint64_t(mask)) == 0)

class IOCoreFileUnit : public IOFileUnit {
public:
    explicit IOCoreFileUnit(FileHandle* file) : IOFileUnit(nullptr), file_(file) {}
    ~IOCoreFileUnit() override;

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    FileHandle* GetFile() override { return file_; }
    bool Close() override;

protected:
    // Up to length bytes into *done; true with fewer at the end of the file.
    bool ReadSome(void* buffer, uint64_t position, uint32_t length, uint32_t* done);
    // The same straight from the disk, past the file stack: for a streamed
    // file that is complete, while a failed read is retried.
    bool DirectRead(void* buffer, uint64_t position, uint32_t length, uint32_t* done);

    FileHandle* file_;
};

class IOCoreAlignedFileUnit final : public IOCoreFileUnit {
public:
    IOCoreAlignedFileUnit(FileHandle* file, uint32_t alignmentMask, uint64_t logicalSize);
    ~IOCoreAlignedFileUnit() override;

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    bool Close() override;

    uint32_t GetAlignmentMask() const { return alignmentMask_; }

private:
    uint64_t RoundUp(uint64_t value) const { return (value + alignmentMask_) & ~uint64_t(alignmentMask_); }
    bool IsAligned(const void* buffer, uint32_t length) const
    {
        return ((uintptr_t(buffer) | length) & alignmentMask_) == 0;
    }

    void* bounceBlock_;
    uint8_t* bounce_;  // aligned start inside the block
    uint32_t alignmentMask_;
    uint64_t logicalSize_;
};

class IOAlignUnitInternal final : public IOAlignUnit {
public:
    struct Entry {
        uint64_t position;  // Empty when unused
        uint8_t dirty;
        uint8_t* data;
    };
    static constexpr uint64_t Empty = ~uint64_t(0);

    IOAlignUnitInternal(IOUnit* inner, uint64_t origin, uint64_t innerSize, uint32_t blockSize, uint32_t entryCount,
                        bool wholeRun, bool exactSize, uint32_t bufferAlignment, bool keepCache);
    ~IOAlignUnitInternal() override;

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    bool Close() override;
    void SetDataEnd(uint64_t end) override { dataEnd_ = end; }

private:
    uint64_t BlockOf(uint64_t position) const { return position - (position - origin_) % blockSize_; }
    // The cached block at that position, filled from the inner unit when it
    // was not cached; null when an eviction or the fill failed.
    uint8_t* GetBlock(uint64_t position, bool dirty);
    // Bytes the inner unit holds go into the buffer; the rest, past the
    // inner end, reads as zeros. One request, or one per block.
    bool ReadInner(uint8_t* buffer, uint64_t position, uint64_t length, bool oneRequest);
    bool WriteBack(Entry& entry);
    bool WriteBackAll();
    // Every dirty cached block that overlaps [position, position + length)
    // goes down first, so a read that bypasses the cache sees it.
    bool WriteBackRange(uint64_t position, uint64_t length);
    void MoveToFront(int index);
    void Drop(int index);

    uint64_t origin_;
    uint64_t logicalSize_;
    uint64_t innerEnd_;
    uint32_t blockSize_;
    bool wholeRun_;
    bool exactSize_;
    uint32_t bufferAlignment_;
    bool keepCache_;
    uint32_t entryCount_;
    Entry* entries_;
    void* cache_;  // null until first use
    uint64_t dataEnd_ = 0;  // 0: not known
};

class IORangeUnitInternal final : public IORangeUnit {
public:
    IORangeUnitInternal(IOUnit* inner, uint64_t start, uint64_t end) : IORangeUnit(inner), start_(start), end_(end) {}

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    uint64_t Start() const { return start_; }

private:
    uint64_t start_;
    uint64_t end_;
};

class IOMemoryUnitInternal final : public IOMemoryUnit {
public:
    IOMemoryUnitInternal() : IOMemoryUnit(nullptr) {}
    ~IOMemoryUnitInternal() override;

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    FileHandle* GetFile() override { return nullptr; }

private:
    bool Reserve(uint32_t size);

    uint8_t* bytes_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

class IOLockUnitInternal : public IOLockUnit {
public:
    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    FileHandle* GetFile() override;

protected:
    IOLockUnitInternal(IOUnit* inner, Lock* lock) : IOLockUnit(inner), lock_(lock) {}

    Lock* lock_;
};

class IOOwnedLockUnitInternal final : public IOLockUnitInternal {
public:
    explicit IOOwnedLockUnitInternal(IOUnit* inner);
    ~IOOwnedLockUnitInternal() override;

private:
    Lock ownLock_;
};

class IOVerifyUnitInternal final : public IOVerifyUnit {
public:
    struct Record {
        uint32_t mask;  // block 32k + i is marked by bit 0x80000000 >> i
        uint32_t checksums[32];
    };

    IOVerifyUnitInternal(IOUnit* inner, uint64_t origin, uint32_t blockSize, uint64_t size);
    ~IOVerifyUnitInternal() override;

    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;

    // The stored checksum of a marked block; false when it is not marked.
    bool GetBlockChecksum(uint64_t block, uint32_t* checksum) const;

private:
    bool IsMarked(uint64_t block) const;
    void Mark(uint64_t block, uint32_t checksum);

    Record* records_ = nullptr;
    uint32_t recordCount_ = 0;
    uint64_t origin_;
    uint32_t blockSize_;
    uint64_t size_;
};

}  // namespace Vardmoor

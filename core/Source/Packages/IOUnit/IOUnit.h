// I/O unit chains: every byte the archive library reads or writes goes
// through a stack of small reference-counted units. Each unit adds one
// concern (a file, a window onto a range, a block cache, a lock, a checksum)
// and passes the rest to its inner unit.
//
// Rules every unit kind follows:
// - A factory takes over the caller's reference to its inner unit; the
//   caller keeps only the reference to the new unit. A null inner unit gives
//   null, so a caller can chain factories and test only the last result.
// - A factory that fails while checking its inner unit releases it.
// - A factory whose unit would have nothing to do returns the inner unit.
// - With a container the unit is placed in the container's block; without
//   one it gets its own zero-filled block.
// - IOUnit::Release closes every unit whose count it takes to 0, outer unit
//   first, and only then destroys and frees them, outer unit first.
//
// Failures are false results; range errors also leave code 10 and a line
// on the thread's error chain. Only the lock unit synchronises; everything
// else assumes one caller at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <utility>

#include "System/Hash/Hash.h"

namespace Vardmoor {

struct FileHandle;
class IOUnitContainer;
namespace ThreadPool {
struct Pool;
}

// A kind's identifier: its four characters as one big-endian word
// ("crc " ends in a blank).
constexpr uint32_t IOUnitCode(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8
           | uint32_t(uint8_t(code[3]));
}

class IOUnit {
public:
    virtual uint32_t GetIdentifier() = 0;
    // With a null count the whole length is delivered or the read fails;
    // with a count a read that reaches the end of the data may deliver
    // fewer bytes, and the count receives how many.
    virtual bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count);
    // All bytes or failure.
    virtual bool Write(const void* buffer, uint64_t position, uint32_t length);
    virtual bool Flush();
    virtual bool GetSize(uint64_t* size);
    virtual bool SetSize(uint64_t size);
    // The file at the bottom of the chain; null when there is none.
    virtual FileHandle* GetFile();
    // Chains run destructors without freeing; Release frees owned storage.
    virtual ~IOUnit() = default;
    // Runs once, when the last reference goes, before any unit of the
    // released part of the chain is destroyed.
    virtual bool Close();

    // The base forwards every operation to the inner unit; a unit at the
    // bottom of a chain overrides all of them.

    static void AddRef(IOUnit* unit);
    // Drops one reference on the unit; when that was the last, closes it and
    // walks on inward, until a unit keeps a reference or the chain ends.
    // False when any Close of this release failed; the released units are
    // destroyed all the same. Null does nothing (true).
    static bool Release(IOUnit* unit);

    IOUnit* GetInner() const { return inner_; }
    int32_t GetReferenceCount() const { return int32_t(references_); }

    // The worker pool of the checksum and sector units, built on first use.
    // The archive library's shutdown destroys it.
    static ThreadPool::Pool* GetWorkerPool();
    static void DestroyWorkerPool();

    IOUnit(const IOUnit&) = delete;
    IOUnit& operator=(const IOUnit&) = delete;

protected:
    explicit IOUnit(IOUnit* inner) : inner_(inner), owned_(0), references_(1) {}

    // Builds a unit of kind T in the container's block (or, for a null
    // container, in a zero-filled block of its own) with a count of 1.
    template <class T, class... Args>
    static T* Construct(IOUnitContainer* container, Args&&... args);

    IOUnit* inner_;

private:
    uint8_t owned_;  // this unit's storage is freed when it is destroyed
    volatile long references_;
};

// Supplies GetIdentifier for a kind.
template <uint32_t Code>
class IOUnitWithIdentifier : public IOUnit {
public:
    static constexpr uint32_t Identifier = Code;
    uint32_t GetIdentifier() override { return Code; }

protected:
    explicit IOUnitWithIdentifier(IOUnit* inner) : IOUnit(inner) {}
};

// One zero-filled block that holds a whole chain. The first unit placed in
// it (the innermost of the block, as chains are built inside out) owns the
// block and frees it when it is destroyed, which Release does last. A block
// no unit took is freed with the container. Reserving more than is used is
// harmless; placing more than was reserved is fatal.
class IOUnitContainer {
public:
    // Storage sizes (GetStorageSize of each kind to be placed); a 0 ends the
    // list early.
    IOUnitContainer(std::initializer_list<uint32_t> sizes);
    ~IOUnitContainer();
    IOUnitContainer(const IOUnitContainer&) = delete;
    IOUnitContainer& operator=(const IOUnitContainer&) = delete;

    // Storage for one unit: the container's next bytes (advanced by the size
    // rounded up to 4; *owned takes the container's flag, which is cleared),
    // or with a null container a block of its own (*owned set).
    static void* Place(IOUnitContainer* container, uint32_t size, uint8_t* owned);

private:
    uint8_t* next_;
    uint8_t owned_;
    uint8_t* end_;
};

template <class T, class... Args>
T* IOUnit::Construct(IOUnitContainer* container, Args&&... args)
{
    uint8_t owned = 0;
    void* storage = IOUnitContainer::Place(container, uint32_t(sizeof(T)), &owned);
    T* unit = new (storage) T(std::forward<Args>(args)...);
    static_cast<IOUnit*>(unit)->owned_ = owned;
    return unit;
}

// ---- File units ('file') --------------------------------------------------
class IOFileUnit : public IOUnitWithIdentifier<IOUnitCode("file")> {
public:
    // File::Open of the path with the file stack's open flags, then
    // CreateForOpenFile. Null when the open fails (the file stack reports
    // why).
    static IOUnit* Create(IOUnitContainer* container, const char* path, uint32_t flags);
    // The unit over a file already open (as File::OpenWithoutLinks opens
    // one), which it owns from then on and closes. A file opened with flag
    // 0x40 gets the unbuffered unit, which reads and writes whole sectors
    // through a bounce buffer and trims the file to its logical size on
    // Close, by a handle opened again at its name that must hold the same
    // file (File::GetOpenItemIdentity): a link or another file swapped in at the
    // name is never cut, and the close fails. Null for null, and when the
    // file cannot be asked its size (the file is closed then).
    static IOUnit* CreateForOpenFile(IOUnitContainer* container, FileHandle* file);
    // Room for either file unit.
    static uint32_t GetStorageSize();

    // Asked, while the calling thread retries a failed read, whether a path
    // is a streamed file that is complete on disk; such a read then goes
    // straight to the disk, past the file stack. The streaming service sets
    // it; without it no file counts as streamed.
    using StreamedFileQuery = bool (*)(const char* path);
    static void SetStreamedFileQuery(StreamedFileQuery query);

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// ---- Align unit ('alig'): a block cache ----------------------------------------
// Turns any byte pattern into whole-block requests to the inner unit, block
// boundaries lying at origin + k x block size. Whole-run: a run of whole
// blocks goes down in one request (else one block per request). Exact size:
// the size stays the inner unit's and the last block is written only up to
// it (else the size is rounded up to whole blocks and blocks are written
// whole, zero-padded). Keep cache clear: dirty blocks are written back, in
// position order, before a run of whole blocks goes straight down, so the
// inner unit sees writes in ascending order. The inner unit's GetSize gives
// the starting size; when it fails the inner unit is released (null).
class IOAlignUnit : public IOUnitWithIdentifier<IOUnitCode("alig")> {
public:
    static IOUnit* Create(IOUnitContainer* container, uint64_t origin, uint32_t blockSize, uint32_t entryCount,
                          bool wholeRun, bool exactSize, uint32_t bufferAlignment, bool keepCache, IOUnit* inner);
    // The same with keep cache set.
    static IOUnit* Create(IOUnitContainer* container, uint64_t origin, uint32_t blockSize, uint32_t entryCount,
                          bool wholeRun, bool exactSize, uint32_t bufferAlignment, IOUnit* inner);
    static uint32_t GetStorageSize();

    // Where the data will end, when it is known (exact size and whole run):
    // a write that runs from a block boundary to there goes down in one
    // request, its short last block with it, instead of leaving that block
    // in the cache until the next write-back. The unit beneath must take the
    // end of the data in a request of its own kind (the sector write unit
    // takes its last sector short).
    virtual void SetDataEnd(uint64_t end) = 0;

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// ---- Range unit ('rang'): [start, end) of the inner unit as 0.. ----------------
class IORangeUnit : public IOUnitWithIdentifier<IOUnitCode("rang")> {
public:
    // End below start releases the inner unit (null).
    static IOUnit* Create(IOUnitContainer* container, uint64_t start, uint64_t end, IOUnit* inner);
    static uint32_t GetStorageSize();
    // Where a position of the unit lies in the file at the bottom of its
    // chain: each range unit on the way down adds its start (no other kind
    // moves positions).
    static uint64_t PositionInFile(IOUnit* unit, uint64_t position);

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// ---- Memory unit ('memo'): a growable byte array, at most 10^9 bytes --------------
class IOMemoryUnit : public IOUnitWithIdentifier<IOUnitCode("memo")> {
public:
    static constexpr uint32_t MaxSize = 1000000000;
    static IOUnit* Create(IOUnitContainer* container);
    static uint32_t GetStorageSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// ---- Lock unit ('lock'): every operation under its own critical section ----------
class IOLockUnit : public IOUnitWithIdentifier<IOUnitCode("lock")> {
public:
    static IOUnit* Create(IOUnitContainer* container, IOUnit* inner);
    static uint32_t GetStorageSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// ---- Verify unit ('veri') --------------------------------------------------
// Remembers an Adler-32 (started from 0) of every block written through it;
// Flush reads each back and compares. Writes must start on a block boundary
// and, except the one that reaches the end, be whole blocks. A failed flush
// leaves the failing block marked, so the next flush checks it again.
class IOVerifyUnit : public IOUnitWithIdentifier<IOUnitCode("veri")> {
public:
    // Always its own allocation. The inner unit's GetSize gives the starting
    // size; when it fails the inner unit is released (null).
    static IOUnit* Create(uint64_t origin, uint32_t blockSize, IOUnit* inner);

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// ---- Checksum units ('crc ') -------------------------------------------------
// A CRC-32 or MD5 of the data as it passes through in order, handed to a
// callback when the position reaches the total. Only a transfer that
// continues where the checksum stands feeds it. Transfers past the total
// fail ("IOChecksumUnit::Clamp - Range Error", code 10); a read with a count
// that straddles the total is cut at it. The completing read or write
// returns the callback's result. A read that completed with a failed
// callback keeps failing: every later read that reaches the total fails too,
// so a retry cannot turn a mismatch into success. A checksum not complete at
// release is dropped; one over a total of 0 completes at release (its
// callback's result is the Close's).
class IOChecksumUnit : public IOUnitWithIdentifier<IOUnitCode("crc ")> {
public:
    virtual void SetUserValue(void* value) = 0;
    virtual void Update(const void* bytes, uint32_t length) = 0;
    virtual bool Finish() = 0;

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// The transfers of both checksum kinds.
class IOChecksumUnitInternal : public IOChecksumUnit {
public:
    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool SetSize(uint64_t size) override;
    bool Close() override;
    void SetUserValue(void* value) override { userValue_ = value; }

    // The bytes of a transfer [position, position + length) that continue
    // the checksum; false when the transfer does not continue it.
    bool Contributes(uint64_t position, uint32_t length) const
    {
        return position <= checksumPosition_ && checksumPosition_ - position < length;
    }
    void Feed(const void* buffer, uint64_t position, uint32_t length);

protected:
    IOChecksumUnitInternal(IOUnit* inner, uint64_t total) : IOChecksumUnit(inner), total_(total) {}
    // Finish once, when the position has reached the total.
    bool Complete();

    uint64_t checksumPosition_ = 0;
    uint64_t total_;
    void* userValue_ = nullptr;
    bool finished_ = false;
    bool failed_ = false;  // the callback refused the checksum
};

class IOCRCChecksumUnit final : public IOChecksumUnitInternal {
public:
    using Callback = bool (*)(void* userValue, uint32_t crc);
    // A null callback gives the inner unit itself and leaves *unit alone.
    // *unit (when not null) receives the new unit, for SetUserValue.
    static IOUnit* Create(IOUnitContainer* container, IOUnit* inner, Callback callback, uint64_t total,
                          IOChecksumUnit** unit);
    static uint32_t GetStorageSize();

    void Update(const void* bytes, uint32_t length) override;
    bool Finish() override;

    IOCRCChecksumUnit(IOUnit* inner, Callback callback, uint64_t total)
        : IOChecksumUnitInternal(inner, total), callback_(callback)
    {
    }

private:
    Callback callback_;
    uint32_t crc_ = 0;
};

class IOMD5ChecksumUnit final : public IOChecksumUnitInternal {
public:
    // The digest is 16 bytes.
    using Callback = bool (*)(void* userValue, const uint8_t* digest);
    static IOUnit* Create(IOUnitContainer* container, IOUnit* inner, Callback callback, uint64_t total,
                          IOChecksumUnit** unit);
    static uint32_t GetStorageSize();

    void Update(const void* bytes, uint32_t length) override;
    bool Finish() override;

    IOMD5ChecksumUnit(IOUnit* inner, Callback callback, uint64_t total);

private:
    Callback callback_;
    MD5State state_;
};

// ---- ARC4 unit ('arc4') -------------------------------------------------------
// Enciphers what it writes (at most the work buffer's capacity per write)
// and deciphers what it reads. The key stream advances with every call
// whatever the position: for strictly sequential transfers only.
class IOARC4Unit final : public IOUnitWithIdentifier<IOUnitCode("arc4")> {
public:
    // The state is a key schedule the caller built.
    static IOUnit* Create(IOUnitContainer* container, const ARC4State& state, uint32_t capacity, IOUnit* inner);
    static uint32_t GetStorageSize();

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    ~IOARC4Unit() override;

    IOARC4Unit(IOUnit* inner, const ARC4State& state, uint32_t capacity);

private:
    ARC4State state_;
    uint32_t capacity_;
    uint8_t* work_;
};

}  // namespace Vardmoor

// The sector units of archive files: the read unit turns a compressed or
// enciphered file's stored form into its plain bytes, the write unit makes
// that stored form while the file is being written. Both split large
// requests over the I/O units' worker pool.
//
// Stored form of a sectored file, relative to the start of its data: the
// sector offset table (sectors + 2 little-endian 32-bit offsets; readers
// also take sectors + 1), the stored sectors back to back, then the
// compressed sector checksum table. Entry i + 1 minus entry i is sector i's
// stored length; a sector stored as long as it is plain is stored raw.
//
// Also here: what these units need of the repair and streaming services
// (RepairState, the chunk storage of a streamed file). Those services fill
// the interfaces in; until the streaming service does, no file counts as
// streamed.
#pragma once
#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/Compression/TComp.h"

namespace Vardmoor {

struct FileHandle;

// ---- The repair service, as the sector read unit uses it --------------------------

namespace RepairRangeType {
constexpr uint8_t SectorData = 0;
constexpr uint8_t OffsetTable = 1;
constexpr uint8_t ChecksumTable = 2;
}  // namespace RepairRangeType

namespace RepairReason {
constexpr uint8_t ChecksumMismatch = 5;
constexpr uint8_t Undecodable = 6;  // sector data or checksum table
constexpr uint8_t BadOffsetTable = 7;
}  // namespace RepairReason

// Results of RepairState::RepairFile. 1 to 4: no repair data was obtained
// for that kind; 5 and 6: the repair of a range recorded with that reason
// failed; 8: the repaired data could not be written to the repair cache.
namespace RepairStatus {
constexpr uint32_t Repaired = 0;  // or nothing to do
constexpr uint32_t NoSectorData = 1;
constexpr uint32_t NoOffsetTable = 2;
constexpr uint32_t NoChecksumTable = 3;
constexpr uint32_t NoArchiveTables = 4;
constexpr uint32_t ChecksumRepairFailed = 5;
constexpr uint32_t DecodeRepairFailed = 6;
constexpr uint32_t CorruptArchiveTables = 7;
constexpr uint32_t CacheWriteFailed = 8;
}  // namespace RepairStatus

// Structure codes of RepairState::ReadRepairData.
namespace RepairData {
constexpr int32_t OffsetTable = -2;
constexpr int32_t ChecksumTable = -3;
}  // namespace RepairData

// A damaged range of one archive file, as the sector read unit reports it.
struct DamagedRange {
    uint32_t blockIndex;
    uint64_t storedOffset;   // in the file's stored data
    uint64_t plainPosition;  // sector data only
    uint32_t length;
    uint8_t type;            // RepairRangeType
    uint8_t reason;          // RepairReason
};

struct MD5Digest;

// The sector read unit's whole-file check, which the repair service runs
// before it accepts repaired bytes: repaired bytes are the file's plain
// bytes, which no sector checksum of a compressed sector can vouch for.
class RepairFileCheck {
public:
    // Reads every sector of the file through the unit, in bounded pieces,
    // and hashes the plain bytes. False when a read failed; the damage met
    // is recorded with AddRange as any read records it.
    virtual bool HashFile(MD5Digest* digest) = 0;

protected:
    ~RepairFileCheck() = default;
};

// The per-archive state of the repair service. It has its own lock: every
// operation may be called from any thread.
class RepairState {
public:
    // Set by the repair service when writing repaired data to its cache
    // failed. While it is 0 the sector read unit clears the thread's error
    // chain at each read pass and reports decode failures on it.
    volatile uint8_t writeFailed = 0;

    virtual void AddRange(const DamagedRange& range) = 0;
    // A range of the file that still awaits repair (repaired ones do not count).
    virtual bool HasRangesForFile(uint32_t blockIndex) = 0;
    // The ranges held for the file, and how many of them are repaired.
    virtual void CountRanges(uint32_t blockIndex, uint32_t* ranges, uint32_t* repaired) = 0;
    // The stored range overlaps a range held for the file, repaired or not.
    virtual bool ContainsRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t length) = 0;
    // A RepairStatus. The check vouches for the repaired bytes; it is run
    // on the calling thread under the state's lock.
    virtual uint32_t RepairFile(uint32_t blockIndex, RepairFileCheck* check) = 0;
    // Copies the repaired bytes of a stored range into the destination: the
    // file's plain bytes of those sectors. *plainLength is in: the room, out:
    // the bytes copied. False when they are not available.
    virtual bool ReadRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t storedLength, void* destination,
                           uint32_t* plainLength) = 0;
    // A repaired copy of one of the file's tables (RepairData code);
    // *length is in: the room, out: the bytes copied.
    virtual bool ReadRepairData(uint32_t blockIndex, int32_t code, void* destination, uint32_t* length) = 0;
    // The archive position of an offset in the file's stored data.
    virtual uint64_t GetArchiveOffset(uint32_t blockIndex, uint64_t offset) = 0;

protected:
    RepairState() = default;
    // Freed by the repair service's own deleter (see ZorvakLocal.h).
    virtual ~RepairState() = default;
};

// ---- Streamed files ----------------------------------------------------------------

namespace Storage {

// The chunk storage of a streamed file, owned by the streaming service.
class ChunkStorage {
public:
    // Sets every chunk that overlaps the range to the state; false when the
    // storage is closed.
    virtual bool SetChunkRangeState(uint64_t position, uint32_t length, uint32_t state) = 0;
    // Downloads the absent chunks of the range now, in one request a run,
    // for the reads about to come: each of them would be a request.
    virtual void Fetch(uint64_t position, uint32_t length) = 0;

protected:
    ~ChunkStorage() = default;
};

// The state that makes the streaming layer download a chunk again.
constexpr uint32_t ChunkAbsent = 0;

inline bool SetChunkRangeState(ChunkStorage* storage, uint64_t position, uint32_t length, uint32_t state)
{
    return storage->SetChunkRangeState(position, length, state);
}

// How the chunk storage behind a file handle is found; the streaming service
// sets it. Null (the default) or a null answer: the file is not streamed.
using ChunkStorageQuery = ChunkStorage* (*)(FileHandle* file);
void SetChunkStorageQuery(ChunkStorageQuery query);
// Null for a null file.
ChunkStorage* GetChunkStorage(FileHandle* file);

}  // namespace Storage

// ---- Sector read unit ('zvkR') -----------------------------------------------------
// Sits over a range unit that exposes exactly the file's stored bytes and
// under the align unit that asks it for whole sectors (other requests go
// through a bounce block). Write and SetSize fail, Flush is true, GetSize is
// the file size. Every read reloads and checks the offset table, loads the
// checksum table, then reads, deciphers, verifies and decodes the sectors.
//
// Damage (a bad offset table, a sector failing its checksum or its decoding,
// a bad checksum table) fails the read when the archive has no repair state.
// With one, a streamed file has the chunks of the damaged stored bytes marked
// absent and is read again (at most 20 times per unit: then "Maximum
// Streaming Retries Exceeded"); any other file has the range recorded and
// repaired and is read again. Repaired sectors arrive as plain bytes: they
// are never deciphered, and only raw ones can be held to their checksums.
// A pass that ends with ranges still to repair runs again only when it made
// progress (more ranges known, or as many with more repaired); otherwise the
// read ends with "Failed to Repair Bad File Data". Failed reads push
// "ReadSectors/DecompressData failed" or the repair texts (value 4) on the
// thread's error chain.
class IOZorvakSectorReadUnit : public IOUnitWithIdentifier<IOUnitCode("zvkR")> {
public:
    // Block flags and key as in the block table (Zorvak::BlockFlags); the key
    // matters when the file is enciphered. A null inner unit gives null; a
    // file size of 0 gives the inner unit itself; a sector size of 0 releases
    // the inner unit and gives null.
    static IOUnit* Create(IOUnitContainer* container, uint32_t sectorSize, IOUnit* inner, uint32_t fileSize,
                          uint32_t storedSize, uint32_t blockFlags, uint32_t key, RepairState* repairState,
                          uint32_t blockIndex);
    // A single-unit file: one "sector" of the file size stored at
    // [0, stored size).
    static IOUnit* CreateSingle(IOUnitContainer* container, IOUnit* inner, uint32_t fileSize, uint32_t storedSize,
                                uint32_t blockFlags, uint32_t key, RepairState* repairState, uint32_t blockIndex);
    static uint32_t GetStorageSize();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// ---- Sector write unit ('zvkW') ----------------------------------------------------
// Sits under the align unit of a write chain (which must write the last
// sector only up to the file size: exact size) over a range unit at the
// file's data position. Each write must start at the next sector and be
// whole sectors, except the write that ends at the file size; others fail
// without writing. Each sector is compressed with every pair of the list
// (the smallest kept, stored raw when nothing is smaller) and, for a sectored
// file, checksummed (Adler-32 from 0 of its stored bytes). The write that
// delivers the last sector also writes the checksum table and the offset
// table and then calls the completion callback once with the stored size.
// A failed write writes its sectors again when it is repeated: the next
// sector stays where it was. Read and SetSize fail; Flush and GetFile pass
// down; GetSize is the plain bytes accepted so far.
//
// The calling thread keeps a 128 KiB output area on its stack, and each
// compression keeps 16 KiB frames: writing threads need at least 1 MiB of
// stack (the default is 2 MiB).
class IOZorvakSectorWriteUnit : public IOUnitWithIdentifier<IOUnitCode("zvkW")> {
public:
    // The archive library's stored-size function: records the stored size in
    // the file's block record and advances the archive's data end.
    using Callback = void (*)(void* userValue, uint32_t storedSize);

    // *unit (when not null) receives the new write unit, or null when none
    // was made. A null inner unit gives null; a file size of 0 gives the
    // inner unit itself; a sector size of 0 releases the inner unit and gives
    // null. The list is copied.
    static IOUnit* Create(IOUnitContainer* container, uint32_t sectorSize, uint32_t fileSize,
                          const CompressionPair* pairs, uint32_t pairCount, IOZorvakSectorWriteUnit** unit,
                          IOUnit* inner, Callback callback);
    // The whole file as one unit, stored at 0 with no tables; its one write
    // is the whole file. A list without pairs stores the bytes as they are,
    // but still reports the stored size.
    static IOUnit* CreateSingle(const CompressionPair* pairs, uint32_t pairCount, IOUnit* inner,
                                IOUnitContainer* container, uint32_t fileSize, IOZorvakSectorWriteUnit** unit,
                                Callback callback);
    static uint32_t GetStorageSize();

    // The value the callback receives: the chain's archive-file unit.
    virtual void SetUserValue(void* value) = 0;
    // True once the last sector is stored and the callback has run.
    virtual bool IsComplete() = 0;

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// What the write unit does to a file's sectors, for those that make a
// stored form without one (TFileBeginStoredForm).
namespace SectorWork {
// Sectors [first, end) of a file of fileSize bytes in sectors of sectorSize,
// their plain bytes from input on, compressed back to back into output
// (which holds as many bytes as they do: compression never grows a sector):
// sector k's stored length into lengths[k] and, when checksums is not null,
// the checksum of its stored bytes into checksums[k]; *packed the bytes
// written. False when a sector could not be compressed.
bool CompressSectors(const uint8_t* input, uint8_t* output, uint32_t first, uint32_t end, uint32_t sectorSize,
                     uint32_t fileSize, const CompressionPair* pairs, uint32_t pairCount, uint32_t* lengths,
                     uint32_t* checksums, uint32_t* packed);
// The sector checksum table of n sectors, compressed as the write unit
// stores it, into output (room for n * 4 bytes); *length its stored length.
bool PackChecksums(const uint32_t* checksums, uint32_t n, uint8_t* output, uint32_t* length);
}  // namespace SectorWork

}  // namespace Vardmoor

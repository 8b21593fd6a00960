// Shared by the sector unit tests: a byte-array bottom unit that records and
// fails on demand, hand assembly of sectored entries, a test-only cipher
// step, and fakes of the repair state and of a streamed file's chunk storage.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/Sector/SectorUnits.h"
#include "System/File/File.h"

namespace Vardmoor {
namespace SectorTest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t SectorSize = 4096;
// Block flags of the entries this system writes: compressed blocks with
// sector checksums.
constexpr uint32_t SectoredFlags =
    Zorvak::BlockFlags::Exists | Zorvak::BlockFlags::Compressed | Zorvak::BlockFlags::SectorChecksums;
constexpr uint32_t ImplodeFlags = Zorvak::BlockFlags::Exists | Zorvak::BlockFlags::Implode;
constexpr uint32_t KeyFlag = 0x00010000;  // one of the enciphered bits

// ---- Test bytes (the data TestData.sh made comes through TestSupport) ---------------
Bytes Random(uint32_t length, uint32_t seed);
// Words and blanks: compresses well.
Bytes Text(uint32_t length, uint32_t seed);
Bytes Concat(std::initializer_list<Bytes> parts);

// ---- Stored forms --------------------------------------------------------------
// A compressed block made by the dispatcher with one pair; the plain bytes
// themselves when that is not smaller.
Bytes CompressBlock(const Bytes& plain, uint8_t method);
// A PKWARE DCL stream of uncoded literals: 9 bits per byte, so always
// longer than the plain bytes.
Bytes ImplodeLiterals(const Bytes& plain);
// A PKWARE DCL stream of the first `literals` bytes as uncoded literals and
// the rest, every byte the last literal's, as `copies` copies of distance 1
// (each 264 to 518 bytes long): shorter than the plain bytes.
Bytes ImplodeRepeats(const Bytes& plain, size_t literals, uint32_t copies);
// Each plain sector of a payload through CompressBlock.
std::vector<Bytes> CompressSectors(const Bytes& payload, uint8_t method, uint32_t sectorSize = SectorSize);

struct Assembly {
    bool checksums = true;   // a plain checksum table after the sectors
    bool extraEntry = true;  // sectors + 2 entries; false: sectors + 1, no checksum table
};
// Offset table, stored sectors, checksum table (Adler-32 from 0 of each
// stored sector as given, 0 as 0xFFFFFFFF).
Bytes AssembleEntry(const std::vector<Bytes>& stored, const Assembly& assembly = {});
// Entry i of an entry's offset table (as held, not deciphered).
uint32_t TableEntry(const Bytes& entry, uint32_t i);
void SetTableEntry(Bytes& entry, uint32_t i, uint32_t value);
// Enciphers an assembled entry of n sectors as a writer that enciphered
// would: sector i with key + i, the offset table with key - 1. The checksums
// stay those of the deciphered sectors.
void EncipherEntry(Bytes& entry, uint32_t sectorCount, uint32_t key);

// ---- Units ------------------------------------------------------------------------
struct Request {
    char operation;  // 'r' or 'w'
    uint64_t position;
    uint32_t length;
    bool operator==(const Request& other) const = default;
};

// The bottom of a test chain. Reads never go past the bytes; a read with a
// count is cut at their end.
class StoreUnit final : public IOUnitWithIdentifier<IOUnitCode("stor")> {
public:
    // Count 1; the test keeps a reference of its own (AddRef) when it wants
    // the unit to outlive a chain.
    static StoreUnit* Create(Bytes bytes = {});

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    FileHandle* GetFile() override { return file; }

    explicit StoreUnit(Bytes initial) : IOUnitWithIdentifier(nullptr), bytes(std::move(initial)) {}

    Bytes bytes;
    std::vector<Request> requests;
    int failWriteAt = -1;  // the write of this index (0 first) fails, once
    int writes = 0;
    int failReadAt = -1;  // the same for reads
    int reads = 0;
    FileHandle* file = nullptr;
};

// Holds a chain and the store beneath it; releases both.
struct Chain {
    StoreUnit* store = nullptr;
    IOUnit* top = nullptr;
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain();
};

struct ReaderOptions {
    uint32_t sectorSize = SectorSize;
    uint32_t flags = SectoredFlags;
    uint32_t key = 0;
    RepairState* repair = nullptr;
    uint32_t blockIndex = 7;
    bool single = false;
    uint32_t storedSize = 0;  // 0: the entry's length
};
// A sector read unit over a store of the entry.
void OpenReader(Chain& chain, const Bytes& entry, uint32_t fileSize, const ReaderOptions& options = {});
// The whole file in one read (false, and what was read, on failure).
bool ReadAll(IOUnit* unit, uint32_t fileSize, Bytes* out);

// ---- Repair service and streaming fakes -----------------------------------------
// Ranges are kept as the repair service keeps them: one per stored offset,
// pending again when recorded again.
class FakeRepairState final : public RepairState {
public:
    void AddRange(const DamagedRange& range) override;
    bool HasRangesForFile(uint32_t blockIndex) override;
    void CountRanges(uint32_t blockIndex, uint32_t* ranges, uint32_t* repaired) override;
    bool ContainsRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t length) override;
    // Runs the check when checkRounds asks for it (each check that records
    // new ranges runs another one, as the service does), then takes the
    // next queued status, else 0. A 0 (or a status above 8) counts every
    // pending range as repaired; any other status leaves them pending.
    uint32_t RepairFile(uint32_t blockIndex, RepairFileCheck* check) override;
    // The plain bytes of the run, from plain, at the plain position of the
    // range that starts at the offset.
    bool ReadRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t storedLength, void* destination,
                   uint32_t* plainLength) override;
    // The copy in repairData, once a range of that table was repaired.
    bool ReadRepairData(uint32_t blockIndex, int32_t code, void* destination, uint32_t* length) override;
    uint64_t GetArchiveOffset(uint32_t blockIndex, uint64_t offset) override { return archiveBase + offset; }

    FakeRepairState() = default;
    ~FakeRepairState() override = default;

    std::vector<DamagedRange> added;
    std::vector<DWORD> addingThreads;
    std::vector<DamagedRange> pending;
    std::vector<DamagedRange> repaired;
    std::deque<uint32_t> statuses;
    int repairCalls = 0;
    bool runCheck = false;
    struct CheckResult {
        bool read;
        Bytes digest;
    };
    std::vector<CheckResult> checks;
    Bytes plain;                         // what ReadRange hands out
    uint32_t readRangeShortBy = 0;       // ReadRange reports that many bytes fewer
    std::map<int32_t, Bytes> repairData; // by structure code
    uint64_t archiveBase = 0x100000000ull;

private:
    bool repairing_ = false;
};

class FakeChunkStorage final : public Storage::ChunkStorage {
public:
    struct Call {
        uint64_t position;
        uint32_t length;
        uint32_t state;
    };
    bool SetChunkRangeState(uint64_t position, uint32_t length, uint32_t state) override;
    void Fetch(uint64_t position, uint32_t length) override { fetches.push_back({position, length, 0}); }

    std::vector<Call> calls;
    std::vector<Call> fetches;
    bool accept = true;
    // A "download" that heals: the store gets these bytes back at call
    // number healAt (1 first).
    StoreUnit* store = nullptr;
    Bytes healed;
    size_t healAt = 1;
};

// Serves a fake storage for one fake file handle while it lives.
class StreamedFile {
public:
    explicit StreamedFile(FakeChunkStorage* storage);
    ~StreamedFile();
    FileHandle* File() { return &handle_; }

private:
    FileHandle handle_ = {};
};

// The messages of the calling thread's error chain, newest first.
std::vector<std::string> ErrorMessages();

// Tests stand in for the core count; restores the processor's on exit.
struct CoreCount {
    explicit CoreCount(uint32_t cores);
    ~CoreCount();
};

}  // namespace SectorTest
}  // namespace Vardmoor

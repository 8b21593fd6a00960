/*
 * Builds stored entries byte by byte and opens a sector read unit over them, with fakes for the
 * store, the repair state and the chunk storage. A test takes plain bytes from Random or Text,
 * passes them through CompressSectors and AssembleEntry, may damage or encipher the result, and
 * hands it to OpenReader; ReadAll then pulls the file through the unit. The fakes log requests and
 * answer from public fields that a test sets beforehand. StreamedFile and CoreCount change
 * settings outside themselves and undo them when destroyed, so their lifetime has to cover the
 * reads.
 */
#include "Packages/Zorvak/Sector/SectorTestSupport.h"

#include <algorithm>
#include <cstring>

#include "Packages/Zorvak/Sector/SectorLocal.h"
#include "System/Debug/Debug.h"
#include "System/Hash/Hash.h"

namespace Vardmoor {
namespace SectorTest {

namespace {

// The shifts 13, 17, 5 step through every nonzero 32-bit state before repeating. A state of 0
// would stay 0, so a seed must not map to it.
uint32_t Next(uint32_t* state)
{
    // xorshift32: varied test bytes, the same on every run.
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

// Writes bits lowest first: the bit order of PKWARE DCL.
class BitWriter {
public:
    // used_ stays within 0 to 7 between calls. Put(1, 1) then Put(0, 7) completes one byte, 0x01.
    void Put(uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i) {
            buffer_ |= ((value >> i) & 1) << used_;
            if (++used_ == 8) {
                bytes_.push_back(uint8_t(buffer_));
                buffer_ = 0;
                used_ = 0;
            }
        }
    }
    // Pads a partial last byte with 0 bits. The partial byte is not cleared from the buffer, so a
    // second call would append it again: call it once, last.
    Bytes Finish()
    {
        if (used_)
            bytes_.push_back(uint8_t(buffer_));
        return bytes_;
    }

private:
    Bytes bytes_;
    uint32_t buffer_ = 0;
    int used_ = 0;
};

// The query receives just a file handle, so the storage it answers with has to sit in globals. One
// pair is held: the StreamedFile constructed last is the one served.
FakeChunkStorage* g_streamedStorage = nullptr;
FileHandle* g_streamedHandle = nullptr;

Storage::ChunkStorage* StreamedQuery(FileHandle* file) { return file == g_streamedHandle ? g_streamedStorage : nullptr; }

}  // namespace

Bytes Random(uint32_t length, uint32_t seed)
{
    // The multiplier is odd, so different seeds give different starting states.
    uint32_t state = seed * 2654435761u + 7;
    Bytes bytes(length);
    for (uint8_t& b : bytes)
        b = uint8_t(Next(&state) >> 11);
    return bytes;
}

Bytes Text(uint32_t length, uint32_t seed)
{
    static const char* const words[] = {"sector", "archive", "block", "the", "of", "table", "patch", "\n"};
    uint32_t state = seed * 2654435761u + 3;
    Bytes bytes;
    while (bytes.size() < length) {
        const char* word = words[Next(&state) % 8];
        bytes.insert(bytes.end(), word, word + strlen(word));
        bytes.push_back(' ');
    }
    // The last word and its blank can run up to 7 bytes past length and are cut here.
    bytes.resize(length);
    return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes CompressBlock(const Bytes& plain, uint8_t method)
{
    // The output gets no more room than the plain bytes take. A false return and done left false
    // both fall back to the plain bytes, which is how a Random sector ends up stored raw.
    Bytes out(plain.size());
    uint32_t length = uint32_t(plain.size());
    bool done = false;
    CompressionPair pair = {method, 0};
    if (!System_TComp::Compress(out.data(), &length, &done, plain.data(), uint32_t(plain.size()), 1, &pair) || !done)
        return plain;
    out.resize(length);
    return out;
}

Bytes ImplodeLiterals(const Bytes& plain)
{
    // The header and the end code take 16 bits each and a literal 9, so 4096 plain bytes give 32 +
    // 36864 bits, which is 4612 bytes.
    BitWriter bits;
    bits.Put(0, 8);  // uncoded literals
    bits.Put(6, 8);  // 4 KiB dictionary
    for (uint8_t b : plain) {
        bits.Put(0, 1);
        bits.Put(b, 8);
    }
    // The end code: length 519, the length code seven 0 bits, then 0xFF.
    bits.Put(1, 1);
    bits.Put(0, 7);
    bits.Put(0xFF, 8);
    return bits.Finish();
}

Bytes ImplodeRepeats(const Bytes& plain, size_t literals, uint32_t copies)
{
    BitWriter bits;
    bits.Put(0, 8);
    bits.Put(6, 8);
    for (size_t i = 0; i < literals; ++i) {
        bits.Put(0, 1);
        bits.Put(plain[i], 8);
    }
    size_t rest = plain.size() - literals;
    for (uint32_t c = 0; c < copies; ++c) {
        // Shares the rest evenly over the copies still to come, so the lengths add up exactly:
        // 1000 bytes in 3 copies become 333, 333 and 334. Each must lie in 264 to 518, because 519
        // is the end code. A distance of 1 repeats the byte before it, so at least one literal is
        // needed.
        auto length = uint32_t(rest / (copies - c));
        rest -= length;
        // Lengths 264 to 518: length code 15 (seven 0 bits) and 8 extra bits.
        bits.Put(1, 1);
        bits.Put(0, 7);
        bits.Put(length - 264, 8);
        // Distance 1: distance code 0 (two 1 bits), then six 0 low bits.
        bits.Put(3, 2);
        bits.Put(0, 6);
    }
    bits.Put(1, 1);
    bits.Put(0, 7);
    bits.Put(0xFF, 8);
    return bits.Finish();
}

std::vector<Bytes> CompressSectors(const Bytes& payload, uint8_t method, uint32_t sectorSize)
{
    std::vector<Bytes> sectors;
    // The last sector may be short: 5000 bytes at 4096 give sectors of 4096 and 904. An empty
    // payload gives none, and sectorSize must not be 0 or the loop would not advance.
    for (size_t i = 0; i < payload.size(); i += sectorSize) {
        Bytes plain(payload.begin() + i, payload.begin() + std::min(payload.size(), i + sectorSize));
        sectors.push_back(CompressBlock(plain, method));
    }
    return sectors;
}

Bytes AssembleEntry(const std::vector<Bytes>& stored, const Assembly& assembly)
{
    uint32_t n = uint32_t(stored.size());
    uint32_t entries = assembly.extraEntry ? n + 2 : n + 1;
    // Offsets count from the start of the entry, so the first sector begins right behind the
    // table. With 3 sectors and the extra entry there are 5 entries: T[0] is 20, T[3] ends the
    // sectors and starts the 12 checksum bytes, T[4] is the entry's length.
    std::vector<uint32_t> table = {entries * 4};
    Bytes data;
    Bytes sums;
    for (const Bytes& sector : stored) {
        data.insert(data.end(), sector.begin(), sector.end());
        table.push_back(table.back() + uint32_t(sector.size()));
        uint8_t sum[4];
        Zorvak::WriteLE32(sum, Zorvak::SectorChecksum(sector.data(), uint32_t(sector.size())));
        sums.insert(sums.end(), sum, sum + 4);
    }
    if (assembly.extraEntry) {
        // With checksums off the extra entry stays but repeats the one before it, which describes
        // an empty checksum table.
        if (!assembly.checksums)
            sums.clear();
        table.push_back(table.back() + uint32_t(sums.size()));
    } else {
        sums.clear();
    }
    Bytes entry(entries * 4);
    for (uint32_t i = 0; i < entries; ++i)
        Zorvak::WriteLE32(entry.data() + 4 * i, table[i]);
    return Concat({entry, data, sums});
}

uint32_t TableEntry(const Bytes& entry, uint32_t i) { return Zorvak::ReadLE32(entry.data() + 4 * i); }

void SetTableEntry(Bytes& entry, uint32_t i, uint32_t value) { Zorvak::WriteLE32(entry.data() + 4 * i, value); }

void EncipherEntry(Bytes& entry, uint32_t sectorCount, uint32_t key)
{
    for (uint32_t i = 0; i < sectorCount; ++i) {
        uint32_t start = TableEntry(entry, i);
        EncipherBlock(entry.data() + start, TableEntry(entry, i + 1) - start, key + i);
    }
    // The table goes last because the loop above reads plain offsets from it; afterwards
    // TableEntry on this entry yields enciphered values. The length assumes sectors + 2 entries,
    // so the entry must be assembled with extraEntry. The checksum table stays plain.
    EncipherBlock(entry.data(), (sectorCount + 2) * 4, key - 1);
}

StoreUnit* StoreUnit::Create(Bytes bytes) { return Construct<StoreUnit>(nullptr, std::move(bytes)); }

bool StoreUnit::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    requests.push_back({'r', position, length});
    // The request is logged and counted even when it fails. A position equal to the size passes
    // here: with 10 bytes, a read of 4 at 8 delivers 2 if a count is given and fails without one.
    if (reads++ == failReadAt || position > bytes.size())
        return false;
    uint64_t available = bytes.size() - position;
    if (length > available) {
        if (!count)
            return false;
        length = uint32_t(available);
    }
    memcpy(buffer, bytes.data() + position, length);
    if (count)
        *count = length;
    return true;
}

bool StoreUnit::Write(const void* buffer, uint64_t position, uint32_t length)
{
    requests.push_back({'w', position, length});
    if (writes++ == failWriteAt)
        return false;
    // A write past the end grows the store, and a gap before it is filled with zeros.
    if (position + length > bytes.size())
        bytes.resize(size_t(position + length));
    memcpy(bytes.data() + position, buffer, length);
    return true;
}

bool StoreUnit::GetSize(uint64_t* size)
{
    *size = bytes.size();
    return true;
}

bool StoreUnit::SetSize(uint64_t size)
{
    bytes.resize(size_t(size));
    return true;
}

Chain::~Chain()
{
    // The unit goes before the store it reads from; the second release gives back the reference
    // OpenReader added.
    IOUnit::Release(top);
    IOUnit::Release(store);
}

void OpenReader(Chain& chain, const Bytes& entry, uint32_t fileSize, const ReaderOptions& options)
{
    // Expects an unused Chain, since both pointers are overwritten without a release.
    chain.store = StoreUnit::Create(entry);
    IOUnit::AddRef(chain.store);
    uint32_t stored = options.storedSize ? options.storedSize : uint32_t(entry.size());
    chain.top = options.single
                    ? IOZorvakSectorReadUnit::CreateSingle(nullptr, chain.store, fileSize, stored, options.flags,
                                                           options.key, options.repair, options.blockIndex)
                    : IOZorvakSectorReadUnit::Create(nullptr, options.sectorSize, chain.store, fileSize, stored,
                                                     options.flags, options.key, options.repair, options.blockIndex);
}

bool ReadAll(IOUnit* unit, uint32_t fileSize, Bytes* out)
{
    // The filler replaces what an earlier read left in out, so old bytes cannot pass for this
    // read's result.
    out->assign(fileSize, 0xCD);
    return unit->Read(out->data(), 0, fileSize, nullptr);
}

void FakeRepairState::AddRange(const DamagedRange& range)
{
    added.push_back(range);
    addingThreads.push_back(GetCurrentThreadId());
    // Block and offset identify a range, whatever its type. Found again, it leaves repaired and is
    // pending once more, while added keeps both reports.
    auto same = [&](const DamagedRange& r) { return r.blockIndex == range.blockIndex && r.storedOffset == range.storedOffset; };
    repaired.erase(std::remove_if(repaired.begin(), repaired.end(), same), repaired.end());
    pending.erase(std::remove_if(pending.begin(), pending.end(), same), pending.end());
    pending.push_back(range);
}

bool FakeRepairState::HasRangesForFile(uint32_t blockIndex)
{
    return std::any_of(pending.begin(), pending.end(), [&](const DamagedRange& r) { return r.blockIndex == blockIndex; });
}

// ranges is the total, not the open ones: 1 repaired and 2 pending give 3 and 1.
void FakeRepairState::CountRanges(uint32_t blockIndex, uint32_t* ranges, uint32_t* repairedCount)
{
    auto of = [&](const DamagedRange& r) { return r.blockIndex == blockIndex; };
    *repairedCount = uint32_t(std::count_if(repaired.begin(), repaired.end(), of));
    *ranges = *repairedCount + uint32_t(std::count_if(pending.begin(), pending.end(), of));
}

bool FakeRepairState::ContainsRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t length)
{
    // Ranges begin at sector starts; only starts are compared.
    auto hit = [&](const DamagedRange& r) {
        // The first offset test keeps the unsigned subtraction from wrapping. Offset 100 with
        // length 50 hits starts 100 to 149.
        return r.blockIndex == blockIndex && r.type == RepairRangeType::SectorData && r.storedOffset >= storedOffset
               && r.storedOffset - storedOffset < length;
    };
    return std::any_of(pending.begin(), pending.end(), hit) || std::any_of(repaired.begin(), repaired.end(), hit);
}

uint32_t FakeRepairState::RepairFile(uint32_t blockIndex, RepairFileCheck* check)
{
    ++repairCalls;
    // While this is set ReadRange also serves pending ranges, so the check can read past damage
    // that is not yet counted as repaired.
    repairing_ = true;
    // SIZE_MAX lets the first check run. With 1 range known, a check that records another makes
    // the count 2 and runs again; if the count is still 2 after that, the loop ends.
    for (size_t known = SIZE_MAX; runCheck && check;) {
        uint32_t ranges = 0;
        uint32_t done = 0;
        CountRanges(blockIndex, &ranges, &done);
        if (ranges == known)
            break;
        known = ranges;
        MD5Digest digest{};
        bool read = check->HashFile(&digest);
        checks.push_back({read, Bytes(digest.bytes, digest.bytes + 16)});
    }
    repairing_ = false;
    uint32_t status = 0;
    if (!statuses.empty()) {
        status = statuses.front();
        statuses.pop_front();
    }
    // Ranges the check added went to pending as well, so they are moved along with the first ones.
    if (status == 0 || status > RepairStatus::CacheWriteFailed) {
        repaired.insert(repaired.end(), pending.begin(), pending.end());
        pending.clear();
    }
    return status;
}

bool FakeRepairState::ReadRange(uint32_t blockIndex, uint64_t storedOffset, uint32_t, void* destination,
                                uint32_t* plainLength)
{
    // Repaired ranges, and pending ones while a repair holds their bytes.
    const DamagedRange* found = nullptr;
    for (const DamagedRange& r : repaired)
        if (r.blockIndex == blockIndex && r.storedOffset == storedOffset)
            found = &r;
    for (const DamagedRange& r : pending)
        if (repairing_ && r.blockIndex == blockIndex && r.storedOffset == storedOffset)
            found = &r;
    // The length asked for may span several sectors, but all of it must lie within plain.
    if (!found || plain.empty() || found->plainPosition + *plainLength > plain.size())
        return false;
    // All bytes are copied and just the reported length is lowered; the min keeps it from wrapping
    // below 0.
    memcpy(destination, plain.data() + found->plainPosition, *plainLength);
    *plainLength -= std::min(readRangeShortBy, *plainLength);
    return true;
}

bool FakeRepairState::ReadRepairData(uint32_t blockIndex, int32_t code, void* destination, uint32_t* length)
{
    uint8_t type = code == RepairData::OffsetTable ? RepairRangeType::OffsetTable : RepairRangeType::ChecksumTable;
    // A pending range is not enough: the copy is held back until a repair of that table has
    // succeeded, even if repairData already has it.
    bool mended = std::any_of(repaired.begin(), repaired.end(),
                              [&](const DamagedRange& r) { return r.blockIndex == blockIndex && r.type == type; });
    auto found = repairData.find(code);
    if (!mended || found == repairData.end())
        return false;
    uint32_t size = std::min<uint32_t>(*length, uint32_t(found->second.size()));
    memcpy(destination, found->second.data(), size);
    *length = size;
    return true;
}

bool FakeChunkStorage::SetChunkRangeState(uint64_t position, uint32_t length, uint32_t state)
{
    calls.push_back({position, length, state});
    // The call is already logged, so calls.size() is its own number: with healAt 12, eleven
    // downloads leave the damage in place. Clearing healed makes the swap happen once.
    if (accept && store && !healed.empty() && calls.size() >= healAt) {
        store->bytes = healed;
        healed.clear();
    }
    return accept;
}

StreamedFile::StreamedFile(FakeChunkStorage* storage)
{
    g_streamedStorage = storage;
    g_streamedHandle = &handle_;
    Storage::SetChunkStorageQuery(StreamedQuery);
}

StreamedFile::~StreamedFile()
{
    // The query is withdrawn before the globals it reads are cleared.
    Storage::SetChunkStorageQuery(nullptr);
    g_streamedStorage = nullptr;
    g_streamedHandle = nullptr;
}

std::vector<std::string> ErrorMessages()
{
    std::vector<std::string> messages;
    // A null message becomes an empty string, so positions in the result match those in the chain.
    for (ErrorChainEntry* e = Debug::GetErrorChain(); e; e = e->older)
        messages.push_back(e->message ? e->message : "");
    return messages;
}

CoreCount::CoreCount(uint32_t cores) { SectorWork::SetCoreCountOverride(cores); }
// Clears the override instead of restoring an earlier one, so CoreCounts do not nest.
CoreCount::~CoreCount() { SectorWork::SetCoreCountOverride(0); }

}  // namespace SectorTest
}  // namespace Vardmoor

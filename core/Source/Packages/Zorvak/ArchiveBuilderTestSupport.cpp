// Hand assembly of ZVK archives for the reader's tests.
#include "Packages/Zorvak/ArchiveBuilderTestSupport.h"

#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFileUnitLocal.h"
#include "Packages/Zorvak/Compression/TComp.h"
#include "System/Debug/Debug.h"
#include "System/Hash/Hash.h"

namespace Vardmoor {
namespace ZvkTest {

using namespace Zorvak;

namespace {

constexpr uint32_t CipherBit = 0x00010000;  // one of the enciphered bits

void Append(Bytes& target, const Bytes& bytes) { target.insert(target.end(), bytes.begin(), bytes.end()); }

void AppendLE32(Bytes& target, uint32_t value)
{
    uint8_t word[4];
    WriteLE32(word, value);
    target.insert(target.end(), word, word + 4);
}

// One compressed block, or the plain bytes when that is not smaller.
Bytes CompressBlock(const Bytes& plain, uint8_t method)
{
    // Empty input is returned before the compressor is called. The output buffer is as large as
    // the input, and a caller can recognise a kept plain block by its unchanged size.
    if (plain.empty())
        return plain;
    Bytes out(plain.size());
    uint32_t length = 0;
    bool done = false;
    CompressionPair pair{method, 0};
    if (!System_TComp::Compress(out.data(), &length, &done, plain.data(), uint32_t(plain.size()), 1, &pair) || !done)
        return plain;
    out.resize(length);
    return out;
}

// A stored piece of an entry: a compressed block, or for the implode flag
// the bare PKWARE stream.
Bytes StorePiece(const Bytes& plain, uint8_t method)
{
    if (method != 0)
        return CompressBlock(plain, method);
    Bytes block = CompressBlock(plain, CompressionMethod::PKWare);
    // The first byte of a compressed block names its method, and imploded data goes without it:
    // 100 plain bytes packed into a 60-byte block are stored as 59. For empty input the size test
    // fails first, so block[0] is not touched.
    if (block.size() < plain.size() && block[0] == CompressionMethod::PKWare)
        return Bytes(block.begin() + 1, block.end());
    return plain;
}

// These flags have to describe what StoreEntry lays out for the same entry. clearFlags is applied
// last, so a test can remove even the Exists bit while the stored bytes keep their usual form.
uint32_t StorageFlags(const Entry& entry)
{
    uint32_t flags = BlockFlags::Exists;
    if (entry.deleteMarker)
        return (flags | BlockFlags::DeleteMarker) & ~entry.clearFlags;
    if (entry.storage != Storage::Plain) {
        flags |= entry.method ? BlockFlags::Compressed : BlockFlags::Implode;
        // Sector checksums are flagged only for sectored storage, as a single unit has no sector
        // table to point to them.
        if (entry.storage == Storage::SingleUnit)
            flags |= BlockFlags::SingleUnit;
        else if (entry.sectorChecksums)
            flags |= BlockFlags::SectorChecksums;
    }
    if (entry.encipher)
        flags |= CipherBit | (entry.adjustKey ? BlockFlags::KeyAdjusted : 0);
    return flags & ~entry.clearFlags;
}

Bytes StoreEntry(const Entry& entry, uint32_t sectorSize, uint32_t flags, uint32_t dataOffset)
{
    if (entry.deleteMarker)
        return {};
    // Bytes given by the test go in untouched, neither compressed nor enciphered, even if the
    // entry asks for it.
    if (!entry.stored.empty())
        return entry.stored;
    if (entry.storage == Storage::Plain && !entry.encipher)
        return entry.data;
    // The key depends on the data's offset from the archive header, so the caller has to know the
    // final position before the entry is stored.
    uint32_t key = FileKey(entry.name.c_str(), dataOffset, uint32_t(entry.data.size()), flags);
    if (entry.storage != Storage::Sectored) {
        Bytes unit = entry.storage == Storage::Plain ? entry.data : StorePiece(entry.data, entry.method);
        // One block under the file key itself, with no offset table in front.
        if (entry.encipher)
            EncipherBlock(unit.data(), uint32_t(unit.size()), key);
        return unit;
    }
    uint32_t count = SectorCount(uint32_t(entry.data.size()), sectorSize);
    std::vector<Bytes> sectors;
    Bytes sums;
    for (uint32_t i = 0; i < count; ++i) {
        size_t start = size_t(i) * sectorSize;
        // The last sector may be short: 5000 bytes in sectors of 4096 give pieces of 4096 and 904.
        size_t end = std::min(entry.data.size(), start + sectorSize);
        sectors.push_back(StorePiece(Bytes(entry.data.begin() + start, entry.data.begin() + end), entry.method));
        // The checksum covers the sector as stored, after compression and before enciphering.
        AppendLE32(sums, SectorChecksum(sectors.back().data(), uint32_t(sectors.back().size())));
    }
    Bytes checksumTable = entry.sectorChecksums ? CompressBlock(sums, CompressionMethod::Sparse) : Bytes{};
    Bytes table;
    // The table holds one offset for each sector, then the end of the last sector and the end of
    // the checksum table. Two sectors stored in 100 and 50 bytes give 4 * 4 = 16, then 116, 166,
    // and 166 plus the checksum table's size. Without checksums the last two are equal.
    uint32_t offset = 4 * (count + 2);
    for (uint32_t i = 0; i < count; ++i) {
        AppendLE32(table, offset);
        offset += uint32_t(sectors[i].size());
    }
    AppendLE32(table, offset);
    AppendLE32(table, offset + uint32_t(checksumTable.size()));
    if (entry.encipher) {
        // Enciphering comes after the offsets are worked out and happens in place, so they stay
        // right. The table uses the key before the file's, sector i uses key + i, and the checksum
        // table is left unenciphered.
        EncipherBlock(table.data(), uint32_t(table.size()), key - 1);
        for (uint32_t i = 0; i < count; ++i)
            EncipherBlock(sectors[i].data(), uint32_t(sectors[i].size()), key + i);
    }
    Bytes stored = table;
    for (const Bytes& sector : sectors)
        Append(stored, sector);
    Append(stored, checksumTable);
    return stored;
}

}  // namespace

// Lays out the optional lead, the header's space, the stored entries, the hash table, the block
// table and the optional extended table, in that order. An entry's place in the list is its block
// index: the caller's entries first, then the name list, then the attributes. Offsets in the
// archive count from the header, while those in the layout count from the start of the returned
// bytes.
Bytes BuildArchive(const std::vector<Entry>& entries, const Options& options, Layout* layout)
{
    Layout ignored;
    // Lets the rest of the function fill in a layout whether or not the caller wants one.
    Layout& out = layout ? *layout : ignored;
    out = Layout{};
    std::vector<Entry> all = entries;
    if (options.nameList) {
        Entry list;
        list.name = NameListName;
        list.storage = Storage::Sectored;
        list.listed = false;
        std::string text;
        // Goes through the caller's entries only, so the name list does not name itself.
        for (const Entry& entry : entries)
            if (entry.listed)
                text += entry.name + "\r\n";
        list.data.assign(text.begin(), text.end());
        all.push_back(list);
    }
    // The attributes are counted before they are added, because their data has a record for each
    // block, their own included. That record keeps its initial values, as its contents cannot be
    // known while it is being written.
    uint32_t blockCount = uint32_t(all.size() + (options.attributes ? 1 : 0));
    if (options.attributes) {
        std::vector<ArchiveFileRecord> records(blockCount);
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].deleteMarker)
                continue;
            // For bytes supplied by the test the plain contents are unknown here, so the CRC comes
            // from the entry and no MD5 is recorded.
            records[i].crc32 = !all[i].stored.empty() ? all[i].plainCrc
                                                      : Hash::CRC32(all[i].data.data(), uint32_t(all[i].data.size()), 0);
            if (options.md5 && all[i].stored.empty())
                MD5::Hash(all[i].data.data(), uint32_t(all[i].data.size()), records[i].md5);
        }
        uint32_t kinds = AttributeFlags::CRC32 | (options.md5 ? AttributeFlags::MD5 : 0);
        Entry attributes;
        attributes.name = AttributesName;
        attributes.storage = Storage::Sectored;
        attributes.listed = false;
        attributes.data.resize(size_t(ArchiveAttributesSize(kinds, blockCount)));
        WriteArchiveAttributes(kinds, records.data(), blockCount, attributes.data.data());
        all.push_back(attributes);
    }

    // Each step of the shift doubles the sector: a shift of 3 gives eight times the base size.
    uint32_t sectorSize = BaseSectorSize << options.sectorShift;
    Bytes bytes = options.lead;
    uint64_t header = bytes.size();
    out.headerPosition = header;
    // The space is reserved now and filled at the very end, when the table positions are known.
    // After a lead of 512 bytes, the first entry has offset 44 and layout position 556.
    bytes.resize(bytes.size() + HeaderReadSize);  // data start 44 bytes on, also in format 0
    std::vector<BlockEntry> blocks;
    for (const Entry& entry : all) {
        uint32_t flags = StorageFlags(entry);
        uint32_t offset = uint32_t(bytes.size() - header);
        Bytes stored = StoreEntry(entry, sectorSize, flags, offset);
        // A delete marker has no size, and hand-supplied bytes need the plain size stated by the
        // test.
        uint32_t size = entry.deleteMarker ? 0 : !entry.stored.empty() ? entry.plainSize : uint32_t(entry.data.size());
        blocks.push_back(BlockEntry{offset, uint32_t(stored.size()), size, flags});
        out.dataPosition.push_back(bytes.size());
        out.storedSize.push_back(uint32_t(stored.size()));
        out.blockFlags.push_back(flags);
        Append(bytes, stored);
    }

    uint32_t hashCount = options.hashCount ? options.hashCount : HashTableSizeFor(blockCount);
    std::vector<HashEntry> hashes(hashCount);
    // Marks the slots as free, which the search below relies on.
    memset(hashes.data(), 0xFF, hashes.size() * sizeof(HashEntry));
    for (uint32_t i = 0; i < blockCount; ++i) {
        const char* name = all[i].name.c_str();
        uint32_t slot = HomeSlot(name, hashCount);
        // Probes linearly and wraps: with 16 slots, a name whose home is a taken slot 15 goes to
        // slot 0. Entries sharing a name, such as two locales of one file, end up in different
        // slots this way. A hash count set by the test must be at least the block count, or the
        // search finds no free slot and does not end.
        while (hashes[slot].blockIndex != FreeSlot)
            slot = (slot + 1) % hashCount;
        hashes[slot] = HashEntry{HashFileName(HashPurpose::CheckA, name), HashFileName(HashPurpose::CheckB, name),
                                 all[i].locale, 0, 0, i};
    }
    out.hashTable = bytes.size();
    out.hashCount = hashCount;
    Bytes table(size_t(hashCount) * HashEntrySize);
    for (uint32_t i = 0; i < hashCount; ++i)
        WriteHashEntry(hashes[i], &table[size_t(i) * HashEntrySize]);
    // The table is enciphered as a whole under a fixed key, so the entries have to be written
    // first.
    EncipherBlock(table.data(), uint32_t(table.size()), HashTableKey);
    Append(bytes, table);

    out.blockTable = bytes.size();
    out.blockCount = blockCount;
    // The buffer is reused, so it is resized and cleared of the hash table's bytes.
    table.assign(size_t(blockCount) * BlockEntrySize, 0);
    for (uint32_t i = 0; i < blockCount; ++i)
        WriteBlockEntry(blocks[i], &table[size_t(i) * BlockEntrySize]);
    EncipherBlock(table.data(), uint32_t(table.size()), BlockTableKey);
    Append(bytes, table);

    if (options.extendedTable) {
        out.extendedTable = bytes.size();
        // The entries stay zero. Adding them before the header is written makes the archive size
        // include them.
        bytes.resize(bytes.size() + size_t(blockCount) * ExtendedEntrySize, 0);
    }

    ArchiveHeader h{};
    h.magic = ArchiveMagic;
    h.headerSize = options.format == 0 ? HeaderSizeFormat0 : HeaderSizeFormat1;
    // The lead is not part of the archive's size, just as it is not part of its offsets.
    h.archiveSize = uint32_t(bytes.size() - header);
    h.format = options.format;
    h.sectorShift = options.sectorShift;
    h.hashTableOffsetLow = uint32_t(out.hashTable - header);
    h.blockTableOffsetLow = uint32_t(out.blockTable - header);
    h.hashCount = hashCount;
    h.blockCount = blockCount;
    h.extendedBlockTableOffset = options.extendedTable ? out.extendedTable - header : 0;
    WriteArchiveHeader(h, &bytes[size_t(header)]);
    return bytes;
}

Bytes UserDataLead(const Bytes& userData)
{
    // Rounds the data plus 12 bytes of header up to a multiple of 512, where the archive header
    // will follow: 100 and 500 bytes both give 512, and 501 gives 1024. The result is meant to go
    // in front of an archive as the lead option.
    uint32_t headerOffset = (uint32_t(userData.size()) + 12 + 511) / 512 * 512;
    Bytes lead(headerOffset, 0);
    WriteUserDataHeader(UserDataHeader{UserDataMagic, uint32_t(userData.size()), headerOffset}, lead.data());
    std::copy(userData.begin(), userData.end(), lead.begin() + UserDataHeaderSize);
    return lead;
}

ArchiveHandle OpenBytes(const Bytes& bytes, int32_t priority, uint32_t flags, const char* name)
{
    IOUnit* unit = IOMemoryUnit::Create(nullptr);
    // Empty input skips the write, so opening an empty unit can be tested as well.
    if (!bytes.empty() && !unit->Write(bytes.data(), 0, uint32_t(bytes.size()))) {
        IOUnit::Release(unit);
        return nullptr;
    }
    ArchiveHandle archive = nullptr;
    TFileOpenArchiveOnIOUnit(unit, name, priority, flags, &archive);
    // This function's own reference is given up whether or not the open succeeded, so the caller
    // has only the archive handle to close.
    IOUnit::Release(unit);
    return archive;
}

// Reads in pieces to exercise reads at successive positions: 10 bytes with a piece of 4 are read
// as 4, 4 and 2. The piece has to be above 0 for the loop to advance. On a failed read the data
// still includes room for the failed piece, so callers must go by the result.
bool ReadWhole(ArchiveHandle archive, const char* name, Bytes* data, uint32_t piece)
{
    data->clear();
    IOUnit* file = nullptr;
    if (!TFileOpenFileEx(archive, name, 0, &file))
        return false;
    uint64_t size = 0;
    bool ok = file->GetSize(&size);
    // Grown as the bytes come: damaged archives claim any size.
    for (uint64_t done = 0; ok && done < size;) {
        uint32_t want = uint32_t(std::min<uint64_t>(piece, size - done));
        data->resize(size_t(done + want));
        // The running position tells a short read (the last-error word is
        // the whole process's).
        ok = TFileReadFile(file, data->data() + done, want)
             && static_cast<IOZorvakUnitInternal*>(static_cast<IOZorvakUnit*>(file))->position == done + want;
        done += want;
    }
    TFileCloseFile(file);
    return ok;
}

Bytes Text(uint32_t length, uint32_t seed)
{
    static const char* const words[] = {"archive ", "sector ", "block ", "table ", "the ", "of ", "data\r\n",
                                        "install ", "folder ", "checksum ", "patch ", "a "};
    Bytes out;
    uint32_t state = seed * 2654435761u + 1;
    while (out.size() < length) {
        state = state * 1664525u + 1013904223u;
        // The upper half of the state picks the word, because the low bits of such a generator
        // repeat after short periods.
        const char* word = words[(state >> 16) % 12];
        out.insert(out.end(), word, word + strlen(word));
    }
    // The loop may overshoot by part of a word, and this cuts the text to the exact length.
    out.resize(length);
    return out;
}

Bytes Random(uint32_t length, uint32_t seed)
{
    Bytes out(length);
    // Xorshift maps zero to zero, so the state must not start there. It does not for seeds other
    // than the constant itself.
    uint32_t state = seed ^ 0x9E3779B9u;
    for (uint8_t& byte : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = uint8_t(state >> 24);
    }
    return out;
}

void ArchiveTest::SetUp()
{
    // A fatal failure in SetUp skips the test body, so a test does not run with another's archive
    // still open.
    ASSERT_EQ(TFileGetNextArchive(nullptr), nullptr) << "an earlier test left an archive open";
    Debug::ClearErrorChain();
    TFileSetLastError(0);
}

void ArchiveTest::TearDown()
{
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr) << "the test left an archive open";
    // Close what is left so the next test starts clean.
    for (ArchiveHandle left; (left = TFileGetNextArchive(nullptr)) && TFileCloseArchive(left);) {
    }
    TFileSetBasePath(nullptr);
}

std::string LastErrorMessage()
{
    ErrorChainEntry* top = Debug::GetErrorChain();
    // An empty error chain and an entry without a message both give an empty string, so tests can
    // compare the result directly.
    return top && top->message ? top->message : "";
}

}  // namespace ZvkTest
}  // namespace Vardmoor

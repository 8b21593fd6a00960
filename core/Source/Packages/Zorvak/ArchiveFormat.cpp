// The ZVK format's records, name hash and table cipher (see the format note
// in ArchiveFormat.h).
#include "Packages/Zorvak/ArchiveFormat.h"

#include <array>
#include <cstring>

#include "System/Hash/Hash.h"

namespace Vardmoor {

namespace {

// ---- Format constants (drawn once; see the format note) --------------------------
constexpr uint32_t ScrambleMultiplier1 = 0x399503BB;
constexpr uint32_t ScrambleMultiplier2 = 0x7669180D;
constexpr uint32_t TableSeed = 0xBDD757A6;
// The stride is odd, so TableSeed + i * TableStride takes a different value for each index, and
// the one-to-one Scramble keeps the table words distinct. An even stride could lose that.
constexpr uint32_t TableStride = 0xD892CD9F;
constexpr uint32_t HashMultiplier = 0x250F2459;
constexpr int HashRotation = 11;
constexpr uint32_t CipherSeedS = 0xF3CC30B0;
constexpr uint32_t CipherSeedT = 0x5298ACCD;
constexpr uint32_t CipherStep = 0x8F5AE421;
constexpr uint32_t CipherMultiplier1 = 0xEF981B69;
constexpr uint32_t CipherMultiplier2 = 0xD683366D;
constexpr uint32_t CipherZeroMask = 0xA5607E49;
constexpr int CipherRotation = 9;
// Five runs of 256 words: four for the hash purposes, then one for the cipher starting at
// CipherQuarter.
constexpr uint32_t TableSize = 0x500;
constexpr uint32_t CipherQuarter = 0x400;

// r must lie in 1 to 31, because r = 0 would shift by 32, which is undefined. The callers pass 11
// and 9.
constexpr uint32_t RotateLeft(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Xor-shifts and odd multipliers can each be undone modulo 2^32, so two different inputs never
// give the same result. 0 maps to 0.
constexpr uint32_t Scramble(uint32_t x)
{
    x ^= x >> 16;
    x *= ScrambleMultiplier1;
    x ^= x >> 13;
    x *= ScrambleMultiplier2;
    x ^= x >> 16;
    return x;
}

constexpr std::array<uint32_t, TableSize> BuildTable()
{
    std::array<uint32_t, TableSize> table{};
    for (uint32_t i = 0; i < TableSize; ++i)
        table[i] = Scramble(Scramble(TableSeed + i * TableStride));
    return table;
}

// Built by the compiler: the hash is usable during static initialisation.
constinit const std::array<uint32_t, TableSize> g_table = BuildTable();

// Only ASCII letters are folded, so "a/b" and "A\B" hash alike, while UTF-8 bytes from 0x80 up
// pass unchanged and accented letters stay case-sensitive.
uint8_t FoldNameByte(uint8_t c)
{
    if (c >= 'a' && c <= 'z')
        return uint8_t(c - 'a' + 'A');
    return c == '/' ? uint8_t('\\') : c;
}

// The cipher's running state; see the format note.
class CipherStream {
public:
    explicit CipherStream(uint32_t key) : s_(Scramble(key ^ CipherSeedS)), t_(Scramble(key + CipherSeedT)) {}

    // Advances s_ but not t_, so every word needs one NextMask and then one Feed, in that order.
    // Two masks in a row without a Feed would leave the plain text out of the second one.
    uint32_t NextMask()
    {
        s_ += CipherStep;
        uint32_t x = s_ ^ t_;
        x ^= x >> 16;
        x *= CipherMultiplier1;
        // The top byte of x is 0 to 255, so the index runs from 0x400 to 0x4FF, the last word of
        // the table.
        x ^= g_table[CipherQuarter + (x >> 24)];
        x *= CipherMultiplier2;
        x ^= x >> 15;
        return x ? x : CipherZeroMask;
    }

    // The plain word feeds the state, so each stored word depends on all
    // plain words before it.
    void Feed(uint32_t plain) { t_ = RotateLeft(t_ + plain, CipherRotation) * CipherMultiplier1; }

private:
    uint32_t s_;
    uint32_t t_;
};

// Tests against the room left above b before adding, so the test itself cannot wrap. A sum past
// 2^64 - 1 becomes 2^64 - 1.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > ~uint64_t(0) - b ? ~uint64_t(0) : a + b; }

}  // namespace

uint32_t HashFileName(uint32_t purpose, const char* name)
{
    // The mask keeps the index inside the four hash runs: purpose 2 gives base 512, and purpose 6
    // gives the same. The low 8 bits of base are 0, so or-ing in a name byte equals adding it.
    const uint32_t base = (purpose & 3) << 8;
    uint32_t h = g_table[base];
    // Bytes as unsigned: mingw's char is signed, and names carry UTF-8.
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name ? name : ""); *p; ++p)
        h = RotateLeft(h ^ g_table[base | FoldNameByte(*p)], HashRotation) * HashMultiplier;
    return Scramble(h);
}

// Runs the HashFileName steps for three purposes side by side, folding each byte once. The results
// must equal three separate HashFileName calls, so a change to either loop has to be made in both.
NameHashes HashNameForLookup(const char* name)
{
    uint32_t h0 = g_table[HashPurpose::HomeSlot << 8];
    uint32_t h1 = g_table[HashPurpose::CheckA << 8];
    uint32_t h2 = g_table[HashPurpose::CheckB << 8];
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name ? name : ""); *p; ++p) {
        uint32_t c = FoldNameByte(*p);
        h0 = RotateLeft(h0 ^ g_table[(HashPurpose::HomeSlot << 8) | c], HashRotation) * HashMultiplier;
        h1 = RotateLeft(h1 ^ g_table[(HashPurpose::CheckA << 8) | c], HashRotation) * HashMultiplier;
        h2 = RotateLeft(h2 ^ g_table[(HashPurpose::CheckB << 8) | c], HashRotation) * HashMultiplier;
    }
    return {Scramble(h0), Scramble(h1), Scramble(h2)};
}

void EncipherBlock(void* buffer, uint32_t length, uint32_t key)
{
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    CipherStream stream(key);
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        // The plain word is kept in a local because the next line overwrites it in the buffer and
        // Feed still needs it.
        uint32_t plain = Zorvak::ReadLE32(bytes + i);
        Zorvak::WriteLE32(bytes + i, plain ^ stream.NextMask());
        stream.Feed(plain);
    }
}

void DecipherBlock(void* buffer, uint32_t length, uint32_t key)
{
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    CipherStream stream(key);
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        // The mask depends on the key and earlier plain words alone, so it is known before this
        // word is recovered. Feeding the recovered word, not the stored one, keeps the state in
        // step with EncipherBlock.
        uint32_t plain = Zorvak::ReadLE32(bytes + i) ^ stream.NextMask();
        Zorvak::WriteLE32(bytes + i, plain);
        stream.Feed(plain);
    }
}

namespace Zorvak {

// ---- Headers -------------------------------------------------------------------

UserDataHeader ReadUserDataHeader(const uint8_t* bytes)
{
    return UserDataHeader{ReadLE32(bytes), ReadLE32(bytes + 4), ReadLE32(bytes + 8)};
}

void WriteUserDataHeader(const UserDataHeader& header, uint8_t* bytes)
{
    WriteLE32(bytes, header.magic);
    WriteLE32(bytes + 4, header.userDataSize);
    WriteLE32(bytes + 8, header.headerOffset);
}

ArchiveHeader ReadArchiveHeader(const uint8_t* bytes)
{
    // Zeroing first leaves the high offset parts and the extended offset 0 in format 0, so the
    // offset helpers need no format test of their own.
    ArchiveHeader h{};
    h.magic = ReadLE32(bytes);
    h.headerSize = ReadLE32(bytes + 4);
    h.archiveSize = ReadLE32(bytes + 8);
    h.format = ReadLE16(bytes + 12);
    h.sectorShift = ReadLE16(bytes + 14);
    h.hashTableOffsetLow = ReadLE32(bytes + 16);
    h.blockTableOffsetLow = ReadLE32(bytes + 20);
    h.hashCount = ReadLE32(bytes + 24);
    h.blockCount = ReadLE32(bytes + 28);
    // Past a format 0 header lies file data, not header fields.
    if (h.format != 0) {
        h.extendedBlockTableOffset = ReadLE64(bytes + 32);
        h.hashTableOffsetHigh = ReadLE16(bytes + 40);
        h.blockTableOffsetHigh = ReadLE16(bytes + 42);
    }
    return h;
}

uint32_t WriteArchiveHeader(const ArchiveHeader& h, uint8_t* bytes)
{
    // Clears all 44 bytes even for a format 0 header, so the buffer must have that room although
    // 32 is returned.
    std::memset(bytes, 0, HeaderReadSize);
    WriteLE32(bytes, h.magic);
    WriteLE32(bytes + 4, h.headerSize);
    WriteLE32(bytes + 8, h.archiveSize);
    WriteLE16(bytes + 12, h.format);
    WriteLE16(bytes + 14, h.sectorShift);
    WriteLE32(bytes + 16, h.hashTableOffsetLow);
    WriteLE32(bytes + 20, h.blockTableOffsetLow);
    WriteLE32(bytes + 24, h.hashCount);
    WriteLE32(bytes + 28, h.blockCount);
    if (h.format == 0)
        return HeaderSizeFormat0;
    WriteLE64(bytes + 32, h.extendedBlockTableOffset);
    WriteLE16(bytes + 40, h.hashTableOffsetHigh);
    WriteLE16(bytes + 42, h.blockTableOffsetHigh);
    return HeaderSizeFormat1;
}

bool HeaderSizeMatchesFormat(const ArchiveHeader& h)
{
    if (h.format == 0)
        return h.headerSize == HeaderSizeFormat0;
    if (h.format == 1)
        return h.headerSize == HeaderSizeFormat1;
    // Later formats may lengthen the header. ReadArchiveHeader takes the same first 44 bytes from
    // them as from format 1.
    return h.headerSize >= HeaderSizeFormat1;
}

uint64_t HashTableOffset(const ArchiveHeader& h) { return DataOffset(h.hashTableOffsetLow, h.hashTableOffsetHigh); }
uint64_t BlockTableOffset(const ArchiveHeader& h) { return DataOffset(h.blockTableOffsetLow, h.blockTableOffsetHigh); }

uint64_t ComputeArchiveEnd(const ArchiveHeader& h, uint64_t headerPosition, uint64_t containingSize)
{
    // Counts are widened before multiplying. A 48-bit offset plus 16 times a 32-bit count stays
    // far below 2^64, so this sum and the next need no saturation.
    uint64_t hashEnd = HashTableOffset(h) + uint64_t(HashEntrySize) * h.hashCount;
    uint64_t blockEnd = BlockTableOffset(h) + uint64_t(BlockEntrySize) * h.blockCount;
    // The extended offset is a full 64-bit field from the file.
    uint64_t extendedEnd = SaturatingAdd(h.extendedBlockTableOffset, uint64_t(ExtendedEntrySize) * h.blockCount);
    uint64_t largest = hashEnd > blockEnd ? hashEnd : blockEnd;
    // With no extended table its offset is 0 and its end is 2 x blockCount, which never exceeds
    // blockEnd, so that case needs no test.
    if (extendedEnd > largest)
        largest = extendedEnd;
    // With a largest end of 0x5000, a containing size of 0x4000 and a header at 0x200, the result
    // is 0x4200.
    return SaturatingAdd(headerPosition, largest < containingSize ? largest : containingSize);
}

bool AcceptArchiveHeader(const ArchiveHeader& h, uint64_t headerPosition, uint64_t containingSize,
                         uint64_t* archiveEnd)
{
    if (!HeaderSizeMatchesFormat(h) || h.sectorShift > MaxSectorShift)
        return false;
    uint64_t end = ComputeArchiveEnd(h, headerPosition, containingSize);
    // A table that starts exactly at the end is refused too, even if its count is 0. Only the
    // starts are compared here, not how far the entries reach.
    if (HashTableOffset(h) >= end || BlockTableOffset(h) >= end)
        return false;
    if (archiveEnd)
        *archiveEnd = end;
    return true;
}

uint32_t SectorSizeOf(const ArchiveHeader& h)
{
    // The test comes before the shift, since shifting by 32 or more is undefined. The largest
    // accepted shift, 15, gives 16777216 bytes.
    return h.sectorShift > MaxSectorShift ? 0 : BaseSectorSize << h.sectorShift;
}

uint16_t SectorShiftFor(uint32_t sectorSize)
{
    uint16_t shift = 0;
    // For 4096, units goes 4, 2, 1, 0 and the shift is 3, which SectorSizeOf turns back into 4096.
    // Other sizes round down: 5000 also gives 3.
    for (uint32_t units = sectorSize / 1024; units; units >>= 1)
        ++shift;
    return shift;
}

uint32_t HashTableSizeFor(uint32_t blockCount)
{
    // Without this case, counts from 49153 up would double the table: 60000 blocks want 80000
    // slots and would get 131072. At 65535 blocks, 65536 slots still leave one free if each block
    // has one entry.
    if (blockCount >= 32768 && blockCount <= 65535)
        return 65536;
    // 64 bits, because four times the count can pass 2^32. For 10 blocks, wanted is 13 and the
    // size becomes 16.
    uint64_t wanted = uint64_t(blockCount) * 4 / 3;
    uint64_t size = 4;
    // The bound stops the doubling at 2^31, since 2^32 would become 0 in the returned 32-bit
    // value.
    while (size < wanted && size < 0x80000000u)
        size <<= 1;
    return uint32_t(size);
}

// ---- Hash and block tables -------------------------------------------------------------

HashEntry ReadHashEntry(const uint8_t* bytes)
{
    return HashEntry{ReadLE32(bytes), ReadLE32(bytes + 4), ReadLE16(bytes + 8), bytes[10], bytes[11],
                     ReadLE32(bytes + 12)};
}

void WriteHashEntry(const HashEntry& e, uint8_t* bytes)
{
    WriteLE32(bytes, e.checkA);
    WriteLE32(bytes + 4, e.checkB);
    WriteLE16(bytes + 8, e.locale);
    bytes[10] = e.platform;
    bytes[11] = e.reserved;
    WriteLE32(bytes + 12, e.blockIndex);
}

uint32_t HomeSlot(const char* name, uint32_t hashCount)
{
    // A count of 65536 keeps the low 16 bits of the hash. A count of 0 would turn the mask into
    // all ones, hence the separate case.
    return hashCount ? HashFileName(HashPurpose::HomeSlot, name) & (hashCount - 1) : 0;
}

BlockEntry ReadBlockEntry(const uint8_t* bytes)
{
    return BlockEntry{ReadLE32(bytes), ReadLE32(bytes + 4), ReadLE32(bytes + 8), ReadLE32(bytes + 12)};
}

void WriteBlockEntry(const BlockEntry& e, uint8_t* bytes)
{
    WriteLE32(bytes, e.dataOffsetLow);
    WriteLE32(bytes + 4, e.storedSize);
    WriteLE32(bytes + 8, e.fileSize);
    WriteLE32(bytes + 12, e.flags);
}

// ---- File data ------------------------------------------------------------------------

uint32_t FileKey(const char* name, uint32_t dataOffsetLow, uint32_t fileSize, uint32_t flags)
{
    // Moves past each separator in turn, so "dir/sub\file.txt" leaves "file.txt". The directory
    // has no effect on the key, and a name ending in a separator hashes as "".
    const char* part = name ? name : "";
    for (const char* p = part; *p; ++p)
        if (*p == '\\' || *p == '/')
            part = p + 1;
    uint32_t key = HashFileName(HashPurpose::FileKey, part);
    // An adjusted key is tied to the file's place and size, so moving the data or changing the
    // size calls for enciphering again under the new key. The addition wraps modulo 2^32.
    if (flags & BlockFlags::KeyAdjusted)
        key = (key + dataOffsetLow) ^ fileSize;
    return key;
}

uint32_t SectorCount(uint32_t fileSize, uint32_t sectorSize)
{
    // 10000 bytes in 4096-byte sectors give 14095 / 4096 = 3, the last sector being partial. An
    // empty file has 0 sectors.
    return sectorSize ? uint32_t((uint64_t(fileSize) + sectorSize - 1) / sectorSize) : 0;
}

uint32_t SectorChecksum(const void* bytes, uint32_t length)
{
    // Starting from 0, an all-zero sector sums to 0, so the replacement below is needed for quite
    // ordinary data.
    uint32_t sum = Hash::Adler32(length, bytes, 0);
    return sum ? sum : 0xFFFFFFFF;
}

// ---- Attributes -------------------------------------------------------------------------

namespace {
// These widths size the file and step the pointers in both the parser and the writer, so all three
// functions stay in agreement through them.
constexpr uint32_t CRCSize = 4;
constexpr uint32_t TimeSize = 8;
constexpr uint32_t MD5Size = 16;
}  // namespace

uint64_t ArchiveAttributesSize(uint32_t flags, uint32_t blockCount)
{
    uint64_t perBlock = 0;
    if (flags & AttributeFlags::CRC32)
        perBlock += CRCSize;
    if (flags & AttributeFlags::FileTime)
        perBlock += TimeSize;
    if (flags & AttributeFlags::MD5)
        perBlock += MD5Size;
    // perBlock is 64 bits wide, so the product cannot wrap. All three kinds for 10 blocks take 8 +
    // 28 x 10 = 288 bytes.
    return AttributesHeaderSize + perBlock * blockCount;
}

bool ParseArchiveAttributes(const uint8_t* data, uint32_t size, ArchiveFileRecord* records, uint32_t blockCount)
{
    // The lower bound comes first so that the flags at offset 4 can be read. All the refusals
    // stand before the first write to records, which is what leaves them untouched on failure.
    if (!data || size < AttributesHeaderSize || size > 512 * uint64_t(blockCount) + AttributesHeaderSize)
        return false;
    uint32_t flags = ReadLE32(data + 4);
    uint64_t needed = ArchiveAttributesSize(flags, blockCount);
    if (needed > size)
        return false;
    // Unknown kinds may follow; without them the size is exact.
    if ((flags & ~AttributeFlags::Known) == 0 && needed != size)
        return false;
    // Values are grouped by kind, not by block, and p runs on from one group to the next. With all
    // kinds and 10 blocks, CRCs start at 8, times at 48 and MD5s at 128. An absent kind takes no
    // space and leaves its field in the records as it was.
    const uint8_t* p = data + AttributesHeaderSize;
    for (uint32_t i = 0; i < blockCount; ++i)
        records[i].status = 0;
    if (flags & AttributeFlags::CRC32) {
        for (uint32_t i = 0; i < blockCount; ++i, p += CRCSize)
            records[i].crc32 = ReadLE32(p);
    }
    if (flags & AttributeFlags::FileTime) {
        for (uint32_t i = 0; i < blockCount; ++i, p += TimeSize)
            records[i].fileTime = ReadLE64(p);
    }
    if (flags & AttributeFlags::MD5) {
        for (uint32_t i = 0; i < blockCount; ++i, p += MD5Size)
            std::memcpy(records[i].md5, p, MD5Size);
    }
    return true;
}

void WriteArchiveAttributes(uint32_t flags, const ArchiveFileRecord* records, uint32_t blockCount, uint8_t* data)
{
    WriteLE32(data, AttributesVersion);
    WriteLE32(data + 4, flags);
    // The groups must follow the order ParseArchiveAttributes reads, CRC, time, then MD5, because
    // no offsets are stored to find them by.
    uint8_t* p = data + AttributesHeaderSize;
    if (flags & AttributeFlags::CRC32) {
        for (uint32_t i = 0; i < blockCount; ++i, p += CRCSize)
            WriteLE32(p, records[i].crc32);
    }
    if (flags & AttributeFlags::FileTime) {
        for (uint32_t i = 0; i < blockCount; ++i, p += TimeSize)
            WriteLE64(p, records[i].fileTime);
    }
    if (flags & AttributeFlags::MD5) {
        for (uint32_t i = 0; i < blockCount; ++i, p += MD5Size)
            std::memcpy(p, records[i].md5, MD5Size);
    }
}

}  // namespace Zorvak
}  // namespace Vardmoor

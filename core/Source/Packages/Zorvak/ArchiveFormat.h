// The ZVK archive format: on-disk records, their readers and writers, the
// name hash and the table cipher. Internal to the archive library.
//
// Everything read from an archive is outside input. The helpers here never
// index past what they are given; counts and offsets that they return are
// still the archive's word and must be checked against the unit's real
// size before they size an allocation or index a table.
//
// ---- Format note: the name hash, the table cipher and the table keys -------
// This project is the maker of the format, so these are its own design
// (constants drawn once at random; nothing taken from another format).
// Golden values in ArchiveFormatTest.cpp pin every step below; changing any
// of it makes every existing archive unreadable.
//
// Scramble(x): x ^= x >> 16; x *= 0x399503BB; x ^= x >> 13; x *= 0x7669180D;
//   x ^= x >> 16. A bijection of 32-bit words.
// Table: 0x500 words, word i = Scramble(Scramble(0xBDD757A6 + i * 0xD892CD9F)),
//   so all words differ. Words p*256 .. p*256+255 belong to hash purpose p
//   (0-3); words 0x400-0x4FF to the cipher.
// HashFileName(p, name): h = word[p*256] (the slot of byte 0, which no name
//   byte selects); then for each byte c of the name, as unsigned, after
//   folding a-z to A-Z and '/' to '\': h = rotl(h ^ word[p*256 + c], 11)
//   * 0x250F2459. The result is Scramble(h). Each step is a bijection of h,
//   and the purposes use unrelated table quarters, so A and B (purposes 1
//   and 2) together behave as one 64-bit fingerprint, independent of the
//   home slot (purpose 0).
// Cipher over the whole little-endian words of a buffer, key k:
//   s = Scramble(k ^ 0xF3CC30B0), t = Scramble(k + 0x5298ACCD); for each
//   plain word w in order:
//     s += 0x8F5AE421; x = s ^ t; x ^= x >> 16; x *= 0xEF981B69;
//     x ^= word[0x400 + (x >> 24)]; x *= 0xD683366D; x ^= x >> 15;
//     m = x, or 0xA5607E49 when x is 0 (a zero mask would leave w plain);
//     stored word = w ^ m; t = rotl(t + w, 9) * 0xEF981B69.
//   Word i depends only on the key and plain words 0..i, so a prefix of a
//   buffer deciphers alone. The key goes through Scramble first, so keys
//   k - 1, k and k + i give unrelated streams. Obfuscation, not security.
// Table keys: HashTableKey and BlockTableKey below.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Vardmoor {

// ---- Name hash and table cipher ----------------------------------------------
namespace HashPurpose {
constexpr uint32_t HomeSlot = 0;
constexpr uint32_t CheckA = 1;
constexpr uint32_t CheckB = 2;
constexpr uint32_t FileKey = 3;
}  // namespace HashPurpose

// Only the two low bits of the purpose count. A null name hashes as "".
uint32_t HashFileName(uint32_t purpose, const char* name);
// Purposes 0, 1 and 2 of one name in one pass over it, as a lookup needs them.
struct NameHashes {
    uint32_t home;
    uint32_t checkA;
    uint32_t checkB;
};
NameHashes HashNameForLookup(const char* name);
// In place over floor(length / 4) little-endian words at any alignment; the
// last 1 to 3 bytes stay as they are. Each undoes the other exactly.
void EncipherBlock(void* buffer, uint32_t length, uint32_t key);
void DecipherBlock(void* buffer, uint32_t length, uint32_t key);

// One block-table entry in memory, with its attributes (one per block-table
// entry, in block order).
struct ArchiveFileRecord {
    uint64_t dataPosition;  // absolute: header position + 48-bit data offset
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t flags;         // Zorvak::BlockFlags
    uint64_t fileTime;      // FILETIME from "(attributes)", else 0
    uint32_t crc32;         // from "(attributes)"; 0: no CRC to check
    uint8_t md5[16];        // from "(attributes)", else all zero
    uint8_t status;         // 0 after loading and for new entries
};

namespace Zorvak {

// The two table keys: format constants, drawn once; not secrets.
constexpr uint32_t HashTableKey = 0xFC0A8868;
constexpr uint32_t BlockTableKey = 0x7A6B04A4;

// ---- Headers -------------------------------------------------------------------
// Magic words as read little-endian: "ZVK\x1A" and "ZVK\x1B".
constexpr uint32_t ArchiveMagic = 0x1A4B565A;
constexpr uint32_t UserDataMagic = 0x1B4B565A;
constexpr uint32_t HeaderSizeFormat0 = 32;
constexpr uint32_t HeaderSizeFormat1 = 44;
// Bytes a reader copies for a header of any format.
constexpr uint32_t HeaderReadSize = 44;
constexpr uint32_t UserDataHeaderSize = 12;
constexpr uint32_t BaseSectorSize = 512;
// Sector shifts above this are refused: the sector size sizes per-chain
// buffers, and this system writes 4096-byte sectors (shift 3).
constexpr uint32_t MaxSectorShift = 15;

struct UserDataHeader {
    uint32_t magic;
    uint32_t userDataSize;  // caller bytes after this header
    uint32_t headerOffset;  // from this header to the archive header
};
static_assert(sizeof(UserDataHeader) == UserDataHeaderSize);

#pragma pack(push, 4)
struct ArchiveHeader {
    uint32_t magic;
    uint32_t headerSize;               // 32 in format 0, 44 in format 1
    uint32_t archiveSize;              // written, never read
    uint16_t format;
    uint16_t sectorShift;              // sector size = 512 << shift
    uint32_t hashTableOffsetLow;
    uint32_t blockTableOffsetLow;
    uint32_t hashCount;                // a power of two
    uint32_t blockCount;
    uint64_t extendedBlockTableOffset; // format 1; 0: none
    uint16_t hashTableOffsetHigh;      // format 1: bits 32-47
    uint16_t blockTableOffsetHigh;
};
#pragma pack(pop)
static_assert(sizeof(ArchiveHeader) == HeaderReadSize);

// Fields from 12 bytes; the caller has checked that they are there.
UserDataHeader ReadUserDataHeader(const uint8_t* bytes);
void WriteUserDataHeader(const UserDataHeader& header, uint8_t* bytes);
// From HeaderReadSize bytes. In format 0 the fields from offset 32 on do not
// exist: they read as 0 whatever the bytes hold.
ArchiveHeader ReadArchiveHeader(const uint8_t* bytes);
// Writes HeaderReadSize bytes (in format 0 the last 12 are 0) and returns
// how many of them the header occupies: 32 in format 0, else 44.
uint32_t WriteArchiveHeader(const ArchiveHeader& header, uint8_t* bytes);

// Exactly 32 for format 0, exactly 44 for format 1, at least 44 above.
bool HeaderSizeMatchesFormat(const ArchiveHeader& header);
// 48-bit table offsets, relative to the header position.
uint64_t HashTableOffset(const ArchiveHeader& header);
uint64_t BlockTableOffset(const ArchiveHeader& header);
// Header position + min(largest relative table end, containing size). The
// relative end is compared with the absolute size on purpose: that is the
// format's rule. Sums saturate instead of wrapping.
uint64_t ComputeArchiveEnd(const ArchiveHeader& header, uint64_t headerPosition, uint64_t containingSize);
// The acceptance test of a header found at headerPosition: size matches the
// format, sector shift at most MaxSectorShift, and both 48-bit table offsets
// (relative) below the archive end (absolute). *archiveEnd receives the end
// when accepted. The magic is the caller's test.
bool AcceptArchiveHeader(const ArchiveHeader& header, uint64_t headerPosition, uint64_t containingSize,
                         uint64_t* archiveEnd);
// 512 << shift; 0 for a shift above MaxSectorShift.
uint32_t SectorSizeOf(const ArchiveHeader& header);
// The shift written for a sector size: 0 below 1024, else how many times
// size / 1024 can be halved before it reaches 0 (2^k gives k - 9).
uint16_t SectorShiftFor(uint32_t sectorSize);
// The hash count chosen at write-back: 65536 for 32768-65535 blocks, else the
// smallest power of two that is at least 4 and at least 4 x blocks / 3
// (integer division), at most 2^31.
uint32_t HashTableSizeFor(uint32_t blockCount);
// Starting hash count of a new archive.
constexpr uint32_t NewArchiveHashCount = 65536;
// Where new archives put their sectors.
constexpr uint32_t DefaultSectorSize = 4096;

// ---- Hash table ------------------------------------------------------------------
constexpr uint32_t HashEntrySize = 16;
constexpr uint32_t FreeSlot = 0xFFFFFFFF;     // ends every probe
constexpr uint32_t DeletedSlot = 0xFFFFFFFE;  // probes go on past it

struct HashEntry {
    uint32_t checkA;      // HashFileName purpose 1
    uint32_t checkB;      // purpose 2
    uint16_t locale;      // 0: neutral
    uint8_t platform;     // 0: neutral
    uint8_t reserved;     // written 0, cleared on load
    uint32_t blockIndex;  // FreeSlot, DeletedSlot, or an index (still to check)
};
static_assert(sizeof(HashEntry) == HashEntrySize);

// Field by field, little-endian, from and to 16 bytes.
HashEntry ReadHashEntry(const uint8_t* bytes);
void WriteHashEntry(const HashEntry& entry, uint8_t* bytes);
// Below DeletedSlot: the entry names a block (whose index still needs its
// check against the block count).
inline bool IsLiveEntry(const HashEntry& entry) { return entry.blockIndex < DeletedSlot; }
// HashFileName purpose 0 masked with count - 1. Any count gives a slot below
// it (0 for a count of 0); the format asks for a power of two so that the
// mask spreads over the whole table.
uint32_t HomeSlot(const char* name, uint32_t hashCount);

// ---- Block table -------------------------------------------------------------------
constexpr uint32_t BlockEntrySize = 16;
constexpr uint32_t ExtendedEntrySize = 2;

struct BlockEntry {
    uint32_t dataOffsetLow;  // bits 0-31, relative to the header position
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t flags;
};
static_assert(sizeof(BlockEntry) == BlockEntrySize);

BlockEntry ReadBlockEntry(const uint8_t* bytes);
void WriteBlockEntry(const BlockEntry& entry, uint8_t* bytes);
// The 48-bit data offset: the extended entry shifted by 32 plus the low
// bits, in 64 bits.
inline uint64_t DataOffset(uint32_t low, uint16_t high) { return (uint64_t(high) << 32) + low; }

namespace BlockFlags {
constexpr uint32_t Exists = 0x80000000;
constexpr uint32_t SectorChecksums = 0x04000000;  // sectored files only
constexpr uint32_t DeleteMarker = 0x02000000;
constexpr uint32_t SingleUnit = 0x01000000;
constexpr uint32_t Enciphered = 0x000F0000;       // any of these bits
constexpr uint32_t KeyAdjusted = 0x00020000;
constexpr uint32_t Compression = 0x0000FF00;      // any of these bits
constexpr uint32_t Implode = 0x00000100;
constexpr uint32_t Compressed = 0x00000200;       // compressed block format
constexpr uint32_t Stored = Enciphered | Compression;  // none set: plain
}  // namespace BlockFlags

inline bool IsPlain(uint32_t flags) { return (flags & BlockFlags::Stored) == 0; }
inline bool IsEnciphered(uint32_t flags) { return (flags & BlockFlags::Enciphered) != 0; }
inline bool IsCompressed(uint32_t flags) { return (flags & BlockFlags::Compression) != 0; }
inline bool IsSingleUnit(uint32_t flags) { return !IsPlain(flags) && (flags & BlockFlags::SingleUnit) != 0; }
inline bool IsSectored(uint32_t flags) { return !IsPlain(flags) && (flags & BlockFlags::SingleUnit) == 0; }

// ---- File data -------------------------------------------------------------------
// The file key: purpose 3 of the name's file part (after the last '\' or
// '/'); with KeyAdjusted, (key + data offset bits 0-31) ^ file size.
uint32_t FileKey(const char* name, uint32_t dataOffsetLow, uint32_t fileSize, uint32_t flags);
// ceil(file size / sector size), in 64 bits; 0 for a sector size of 0.
uint32_t SectorCount(uint32_t fileSize, uint32_t sectorSize);
// A sector's checksum as the checksum table records it: Adler-32 from 0 of
// its stored bytes (deciphered), 0 recorded as 0xFFFFFFFF (a recorded 0
// means "not checked").
uint32_t SectorChecksum(const void* bytes, uint32_t length);

// ---- Special files --------------------------------------------------------------------
constexpr const char* NameListName = "(namelist)";
constexpr const char* AttributesName = "(attributes)";
constexpr const char* SignatureName = "(signature)";
// The strong-signature tail at the archive end: "NGIS" and the signature.
constexpr uint32_t StrongSignatureMagic = 0x5349474E;
constexpr uint32_t StrongSignatureSize = 4 + 256;

namespace AttributeFlags {
constexpr uint32_t CRC32 = 1;
constexpr uint32_t FileTime = 2;
constexpr uint32_t MD5 = 4;
constexpr uint32_t Known = CRC32 | FileTime | MD5;
}  // namespace AttributeFlags
constexpr uint32_t AttributesVersion = 100;
constexpr uint32_t AttributesHeaderSize = 8;

// The size of "(attributes)" holding the kinds of the flags for count
// blocks, in 64 bits.
uint64_t ArchiveAttributesSize(uint32_t flags, uint32_t blockCount);
// Applies an "(attributes)" file to records[0..blockCount): the CRC-32, time
// and MD5 that its flags give, and status 0. Accepted only when the size is
// 8 to 512 x count + 8, the data cover the kinds present, and, when the
// flags hold no bit beyond the three kinds, the size is exactly what they
// need. False, and the records untouched, otherwise.
bool ParseArchiveAttributes(const uint8_t* data, uint32_t size, ArchiveFileRecord* records, uint32_t blockCount);
// Writes version 100, the flags and the kinds' values for every record into
// ArchiveAttributesSize(flags, blockCount) bytes (the caller sizes the
// buffer; flags beyond the three kinds are written but add no data).
void WriteArchiveAttributes(uint32_t flags, const ArchiveFileRecord* records, uint32_t blockCount, uint8_t* data);

// ---- Little-endian fields ------------------------------------------------------------
inline uint32_t ReadLE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint64_t ReadLE64(const uint8_t* p) { return uint64_t(ReadLE32(p)) | uint64_t(ReadLE32(p + 4)) << 32; }
inline void WriteLE32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24); }
inline void WriteLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void WriteLE64(uint8_t* p, uint64_t v) { WriteLE32(p, uint32_t(v)); WriteLE32(p + 4, uint32_t(v >> 32)); }

// True when [start, start + length) lies within [0, size), without wrapping.
inline bool RangeWithin(uint64_t start, uint64_t length, uint64_t size) { return start <= size && length <= size - start; }

}  // namespace Zorvak
}  // namespace Vardmoor

// The ZVK format: the name hash and table cipher pinned by golden values and
// checked for the properties the format relies on, the header rules, and
// the small records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/Zorvak/ArchiveFormat.h"

namespace Vardmoor {
namespace {

using namespace Zorvak;

// ---- Name hash -------------------------------------------------------------------

struct HashCase {
    // Passed to the hash as raw bytes up to the terminating null, and also printed when a check
    // fails.
    const char* name;
    uint32_t values[4];  // purposes 0-3
};

// Frozen: these values are the format. A change here breaks every archive.
const HashCase GoldenHashes[] = {
    {"(namelist)", {0x6A264F7Au, 0xC330686Eu, 0x53778E76u, 0xC4D62C52u}},
    {"(attributes)", {0x42AF0730u, 0x79A145F6u, 0x3D516C1Eu, 0xE30D6173u}},
    {"(signature)", {0x1EC4D52Fu, 0x77403DA2u, 0xCBBB80C0u, 0xF96BEF73u}},
    {"Data\\Sound\\A.wav", {0x462E3D35u, 0x1BBA53BCu, 0xF7729938u, 0x50D0EE7Eu}},
    {"", {0xC5DA21F6u, 0x1E69F7FDu, 0x1922F926u, 0x53C0DE81u}},
    // UTF-8 bytes hash as unsigned and are not folded.
    {"\xC3\xA9t\xC3\xA9.txt", {0x656ED934u, 0xFA526188u, 0x279DBD8Eu, 0xB1A47772u}},
    {"\xC3\x89T\xC3\x89.TXT", {0x35B09BE0u, 0x562774BEu, 0x06948B2Du, 0x42DA84B4u}},
};

TEST(ArchiveFormat, HashFileNameGoldenValues)
{
    // Reaches the hash through its plain numeric purpose, 0 to 3, so the index into values is also
    // the purpose passed in.
    for (const HashCase& c : GoldenHashes)
        for (uint32_t purpose = 0; purpose < 4; ++purpose)
            EXPECT_EQ(HashFileName(purpose, c.name), c.values[purpose]) << c.name << " purpose " << purpose;
    // A null name hashes like the empty one, so callers may pass either. The empty name has its
    // own golden row, which pins the null result too.
    EXPECT_EQ(HashFileName(HashPurpose::CheckA, nullptr), HashFileName(HashPurpose::CheckA, ""));
    // Only the purpose's two low bits count: no read outside the table.
    EXPECT_EQ(HashFileName(7, "x"), HashFileName(3, "x"));
    // 7 and 0xFFFFFFFF both end in binary 11, so masking with 3 gives purpose 3 for both.
    EXPECT_EQ(HashFileName(0xFFFFFFFF, "x"), HashFileName(3, "x"));
    // A lookup's three purposes in one pass are the same values.
    for (const HashCase& c : GoldenHashes) {
        // The combined pass must agree with the separate calls for purposes 0, 1 and 2. If the two
        // drifted apart, names stored by one route would not be found by the other. Purpose 3 has
        // no field here.
        NameHashes all = HashNameForLookup(c.name);
        EXPECT_EQ(all.home, c.values[0]) << c.name;
        EXPECT_EQ(all.checkA, c.values[1]) << c.name;
        EXPECT_EQ(all.checkB, c.values[2]) << c.name;
    }
    EXPECT_EQ(HashNameForLookup(nullptr).checkB, HashFileName(HashPurpose::CheckB, ""));
}

TEST(ArchiveFormat, HashFoldsLettersAndSlashesOnly)
{
    // Three spellings of the name in row 3 of GoldenHashes, mixing case and slash direction. They
    // are compared with that row's fixed values rather than with one another, so a folding change
    // that moved them all together would still fail.
    const char* same[] = {"Data/Sound/A.wav", "DATA\\sound\\a.WAV", "data/SOUND\\a.wav"};
    for (const char* name : same)
        for (uint32_t purpose = 0; purpose < 4; ++purpose)
            EXPECT_EQ(HashFileName(purpose, name), GoldenHashes[3].values[purpose]) << name;
    // Neighbours of the folded ranges stay distinct.
    EXPECT_NE(HashFileName(1, "@"), HashFileName(1, "`"));
    // These pairs differ only by 0x20, as upper and lower case letters do: '[' is 0x5B and '{' is
    // 0x7B. A fold that simply cleared that bit, or ran one character past Z, would merge them.
    EXPECT_NE(HashFileName(1, "["), HashFileName(1, "{"));
    // '|' is 0x7C and the backslash 0x5C, again 0x20 apart. Only the forward slash may become a
    // backslash.
    EXPECT_NE(HashFileName(1, "a|b"), HashFileName(1, "a\\b"));
}

// 10^6 distinct names of the shapes archives hold: numbered files in one
// folder, every short name, and random paths. Already in folded form, so
// distinct strings are distinct names.
std::vector<std::string> GenerateNames()
{
    std::vector<std::string> names;
    // The vector never grows past 1001000 entries, because a filling pass stops 1000 above the
    // million. One reservation therefore avoids reallocation.
    names.reserve(1100000);
    char text[64];
    for (int i = 0; i < 250000; ++i) {
        std::snprintf(text, sizeof text, "DATA\\SOUND\\TRACK%06d.WAV", i);
        names.emplace_back(text);
    }
    // 41 characters: 26 letters, 10 digits, 3 punctuation marks and two bytes above 0x7F, which
    // exercise the unsigned handling of bytes. No lower case letter or forward slash may be added,
    // or two different strings could fold to one name and count as a false collision.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-\xE9\xFC";
    // Takes one off for the terminating null, which must not end up inside a name.
    const int letters = int(sizeof alphabet - 1);
    // Adds 41 + 41 x 41 + 41 x 41 x 41 = 70643 names of one to three characters. With the numbered
    // files that makes 320643 before the random paths start.
    for (int a = 0; a < letters; ++a) {
        names.emplace_back(1, alphabet[a]);
        for (int b = 0; b < letters; ++b) {
            names.push_back(std::string{alphabet[a], alphabet[b]});
            for (int c = 0; c < letters; ++c)
                names.push_back(std::string{alphabet[a], alphabet[b], alphabet[c]});
        }
    }
    // A xorshift generator with a fixed seed, so each run tests the same names and a failure can
    // be repeated. The state must not start at zero, since shifts and xors would keep it there.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t(state >> 32);
    };
    // Random paths can repeat one another or the short names already added, so the list is topped
    // up and stripped of duplicates until a million distinct names remain.
    while (names.size() < 1000000) {
        // The count is worked out once, before the list grows. The first pass adds 1000000 -
        // 320643 + 1000 = 680357 paths, the extra 1000 making up for some of the duplicates.
        for (size_t n = 1000000 - names.size() + 1000; n; --n) {
            std::string name;
            // One to four parts of one to eight characters, so the longest path has 4 x 8 + 3 = 35
            // characters.
            for (uint32_t depth = 1 + next() % 4; depth; --depth) {
                for (uint32_t length = 1 + next() % 8; length; --length)
                    name += alphabet[next() % letters];
                // The separator goes between parts only, so a path never ends in a backslash.
                if (depth > 1)
                    name += '\\';
            }
            names.push_back(std::move(name));
        }
        // unique drops only neighbouring duplicates, so the sort has to come first. It also mixes
        // the numbered names in among the others, and the caller has to regroup them.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return names;
}

// Chi-square of the home slots masked to 2^bits, as a z-score: under a
// uniform hash the statistic has mean df and variance df x (2 + 1/E) for E
// names per slot.
double HomeSlotZ(const std::vector<uint32_t>& homes, size_t count, int bits)
{
    // bits must stay below 32 for the shift to be valid. The callers use 8 to 20.
    const uint32_t slots = 1u << bits;
    std::vector<uint32_t> hits(slots);
    for (size_t i = 0; i < count; ++i)
        ++hits[homes[i] & (slots - 1)];
    // Need not be a whole number: 250000 names over 2^16 slots give about 3.81, and a million over
    // 2^20 about 0.95. count must be above zero, as this value is a divisor.
    const double expected = double(count) / slots;
    double chi = 0;
    for (uint32_t h : hits)
        chi += (h - expected) * (h - expected) / expected;
    const double df = slots - 1;
    // The 1/E term matters when slots hold few names. At E = 0.95 the variance is about 3.05 x df
    // instead of 2 x df, and without the term sound results would look too far off.
    return (chi - df) / std::sqrt(df * (2 + 1 / expected));
}

TEST(ArchiveFormat, HashHasNoCheckCollisionAndSpreadsHomeSlotsOverAMillionNames)
{
    std::vector<std::string> names = GenerateNames();
    ASSERT_GE(names.size(), 1000000u);
    // The numbered family goes first so it can be tested alone.
    std::stable_partition(names.begin(), names.end(),
                          [](const std::string& n) { return n.compare(0, 16, "DATA\\SOUND\\TRACK") == 0; });

    // Both vectors run parallel to names, so the order set by the partition carries over to homes.
    std::vector<uint64_t> checks(names.size());
    std::vector<uint32_t> homes(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const char* name = names[i].c_str();
        // Joins the two checks into one 64-bit value. A million names form about 5 x 10^11 pairs:
        // one 32-bit check alone would be expected to collide over a hundred times, the two
        // together almost never.
        checks[i] = uint64_t(HashFileName(HashPurpose::CheckA, name)) << 32 | HashFileName(HashPurpose::CheckB, name);
        homes[i] = HashFileName(HashPurpose::HomeSlot, name);
    }
    // Sorting brings equal values side by side, so one linear pass finds a collision. Only checks
    // is reordered; homes keeps the order of names.
    std::sort(checks.begin(), checks.end());
    EXPECT_EQ(std::adjacent_find(checks.begin(), checks.end()), checks.end()) << "two names share A and B";

    // The z-score is tested in both directions: far above zero means crowded slots, far below
    // means a spread too even for a uniform hash. The names are fixed, so the outcome does not
    // vary between runs.
    for (int bits : {8, 12, 16, 20})
        EXPECT_LT(std::fabs(HomeSlotZ(homes, homes.size(), bits)), 6.0) << "all names, 2^" << bits;
    // The partition put the 250000 numbered names first, so this count selects just them. They
    // differ only in six digits, and a weakness there could be hidden in the average over the
    // whole list.
    for (int bits : {8, 12, 16})
        EXPECT_LT(std::fabs(HomeSlotZ(homes, 250000, bits)), 6.0) << "numbered names, 2^" << bits;
}

// ---- Table cipher -------------------------------------------------------------------

TEST(ArchiveFormat, CipherGoldenBlocks)
{
    // The plain block is the bytes 0 to 17: four whole words and two left over. The last two
    // stored bytes are therefore 0x10 and 0x11 under each key, as the tail is not enciphered.
    struct Case {
        uint32_t key;
        uint8_t stored[18];
    } cases[] = {
        {HashTableKey, {0xB9, 0x07, 0x75, 0x95, 0x39, 0x08, 0x78, 0xE6, 0x9B, 0x6E, 0x55, 0x62, 0xFD, 0xFA, 0xAA, 0xE4, 0x10, 0x11}},
        {BlockTableKey, {0xD1, 0x3C, 0xB6, 0x74, 0x61, 0x97, 0x81, 0x04, 0xF0, 0xD3, 0xD2, 0xC2, 0x9F, 0xE0, 0x60, 0x51, 0x10, 0x11}},
        {0, {0x4E, 0xA4, 0x6C, 0xF7, 0x24, 0x44, 0xD8, 0x8E, 0x77, 0xA8, 0x29, 0x71, 0x07, 0x1F, 0x0A, 0x6C, 0x10, 0x11}},
    };
    for (const Case& c : cases) {
        uint8_t block[18];
        for (int i = 0; i < 18; ++i)
            block[i] = uint8_t(i);
        // The cipher works in place, so the same buffer is then deciphered and must count 0 to 17
        // again.
        EncipherBlock(block, sizeof block, c.key);
        EXPECT_EQ(std::memcmp(block, c.stored, sizeof block), 0) << std::hex << c.key;
        DecipherBlock(block, sizeof block, c.key);
        for (int i = 0; i < 18; ++i)
            EXPECT_EQ(block[i], i);
    }
    // Equal keys would give both tables the same stream.
    EXPECT_NE(HashTableKey, BlockTableKey);
    EXPECT_NE(HashTableKey, 0u);
    EXPECT_NE(BlockTableKey, 0u);
}

// Repeatable filler bytes from a linear congruential generator: the same length and seed give the
// same bytes. The multiplication wraps in 32 bits by design.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after very short
        // cycles.
        bytes[i] = uint8_t(seed >> 24);
    }
    return bytes;
}

TEST(ArchiveFormat, CipherIsExactInverseAtAnyAlignmentAndLeavesTheTailPlain)
{
    const uint32_t key = 0x13579BDF;
    for (size_t offset = 0; offset < 4; ++offset) {
        for (uint32_t length : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 13u, 4097u}) {
            // The buffer has offset bytes before the block and three after it, so a write outside
            // the given range shows up in the comparisons. The length doubles as the seed.
            std::vector<uint8_t> plain = Pattern(offset + length + 3, length);
            std::vector<uint8_t> work = plain;
            EncipherBlock(work.data() + offset, length, key);
            // Rounds down to whole words: 13 gives 12, 4097 gives 4096, and anything below 4 gives
            // 0, in which case the whole buffer must stay as it was.
            const uint32_t words = length / 4 * 4;
            // Bytes before, the 1-3 trailing bytes and bytes after are untouched.
            EXPECT_TRUE(std::equal(work.begin(), work.begin() + offset, plain.begin()));
            EXPECT_TRUE(std::equal(work.begin() + offset + words, work.end(), plain.begin() + offset + words))
                << "length " << length << " offset " << offset;
            // With no whole word nothing is enciphered, so a difference can be demanded only when
            // there is at least one.
            if (words) {
                EXPECT_NE(std::memcmp(work.data() + offset, plain.data() + offset, words), 0);
            }
            // Must be given the same start and length as the enciphering, since words are counted
            // from the start of the block and not from an aligned address.
            DecipherBlock(work.data() + offset, length, key);
            EXPECT_EQ(work, plain) << "length " << length << " offset " << offset;
        }
    }
}

TEST(ArchiveFormat, CipherWordDependsOnlyOnEarlierWords)
{
    // A table read short, or with one entry fewer, deciphers alike: the
    // first k words depend on nothing after them.
    const uint32_t key = 0xCAFEF00D;
    std::vector<uint8_t> plain = Pattern(64, 7);
    std::vector<uint8_t> whole = plain;
    EncipherBlock(whole.data(), 64, key);
    for (uint32_t words = 0; words <= 16; ++words) {
        // Cuts the stored bytes after the given number of words and deciphers just those. Zero
        // words is included, so an empty block has to be accepted.
        std::vector<uint8_t> prefix(whole.begin(), whole.begin() + words * 4);
        DecipherBlock(prefix.data(), uint32_t(prefix.size()), key);
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), plain.begin())) << words;
    }
    // And changing a word changes the stored words after it, not before.
    std::vector<uint8_t> changed = plain;
    // Byte 20 is the first of word 5. Words 0 to 4 must then be stored as before, while words 6 to
    // 15 must differ although their plain text is the same: the change carries through to the end
    // of the block.
    changed[20] ^= 1;
    EncipherBlock(changed.data(), 64, key);
    EXPECT_TRUE(std::equal(changed.begin(), changed.begin() + 20, whole.begin()));
    for (int word = 6; word < 16; ++word)
        EXPECT_NE(std::memcmp(changed.data() + word * 4, whole.data() + word * 4, 4), 0) << word;
}

TEST(ArchiveFormat, NeighbouringKeysGiveUnrelatedStreamsAndNoKeyIsTheIdentity)
{
    // Sectors use key + i and the offset table key - 1: their streams must
    // share nothing.
    const uint32_t words = 256;
    // Enciphering zeros lays bare what the key alone produces. The lambda can use words without
    // capturing it because it is a constant known at compile time.
    auto stream = [](uint32_t key) {
        std::vector<uint32_t> zeros(words);
        EncipherBlock(zeros.data(), words * 4, key);
        return zeros;
    };
    // Includes both ends of the 32-bit range, so key - 1 and key + 1 wrap around: 0 - 1 is
    // 0xFFFFFFFF.
    for (uint32_t key : {0u, 1u, 0xFFFFFFFFu, 0x80000000u, HashTableKey, BlockTableKey}) {
        std::vector<uint32_t> base = stream(key);
        for (uint32_t other : {key - 1, key + 1, key + 2, key + 7, key + 64, key ^ 0x80000000u}) {
            std::vector<uint32_t> next = stream(other);
            // Counts differing bits out of 256 x 32 = 8192, and words that agree at the same
            // position. For unrelated streams even one agreement has a chance of only 256 in 2^32.
            uint32_t differing = 0, equal = 0;
            for (uint32_t i = 0; i < words; ++i) {
                differing += uint32_t(__builtin_popcount(base[i] ^ next[i]));
                equal += base[i] == next[i];
            }
            EXPECT_EQ(equal, 0u) << std::hex << key << " " << other;
            // Half the bits, within a wide margin (mean 4096, deviation 45).
            EXPECT_GT(differing, 3700u) << std::hex << key << " " << other;
            EXPECT_LT(differing, 4500u) << std::hex << key << " " << other;
        }
    }
    // A lone word always changes, whatever the key.
    for (uint32_t key = 0; key < 0x20000; ++key) {
        // A zero word comes out as the stream word itself, so a zero result would mean that this
        // key stores a lone word in the clear.
        uint32_t word = 0;
        // Multiplying by 0x8001 adds the counter to itself shifted up by 15 bits, which spreads
        // 131072 trials over the whole 32-bit key range: 1 becomes 0x8001 and 2 becomes 0x10002.
        // The product wraps near the top.
        EncipherBlock(&word, 4, key * 0x8001u);
        ASSERT_NE(word, 0u) << std::hex << key * 0x8001u;
    }
}

// ---- Headers --------------------------------------------------------------------

ArchiveHeader Format1Header()
{
    // Starts from zeros, so the extended table offset and both high offset parts are unset. Tests
    // change single fields of this valid header.
    ArchiveHeader h{};
    h.magic = ArchiveMagic;
    h.headerSize = HeaderSizeFormat1;
    h.archiveSize = 0x1234;
    h.format = 1;
    h.sectorShift = 3;
    // The two tables lie back to back: 16 hash entries of 16 bytes fill 0x100 to 0x200, and 4
    // block entries of 16 bytes end at 0x240. The expected ends in the acceptance test build on
    // these numbers.
    h.hashTableOffsetLow = 0x100;
    h.blockTableOffsetLow = 0x200;
    h.hashCount = 16;
    h.blockCount = 4;
    return h;
}

TEST(ArchiveFormat, HeaderRoundTripsFieldByField)
{
    ArchiveHeader h = Format1Header();
    // The format 1 fields get values whose bytes differ, so swapped fields or a wrong byte order
    // cannot pass unnoticed.
    h.extendedBlockTableOffset = 0x0000000123456789ull;
    h.hashTableOffsetHigh = 0x0102;
    h.blockTableOffsetHigh = 0x0304;
    uint8_t bytes[HeaderReadSize];
    EXPECT_EQ(WriteArchiveHeader(h, bytes), 44u);
    // Numbers are stored low byte first: the archive size 0x1234 appears as 0x34, 0x12, 0, 0.
    const uint8_t start[] = {'Z', 'V', 'K', 0x1A, 44, 0, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 3, 0};
    EXPECT_EQ(std::memcmp(bytes, start, sizeof start), 0);
    // The high offset parts close the header, hash table at bytes 40 and 41, block table at 42 and
    // 43. Low byte first, 0x0102 puts 0x02 at 40 and 0x0304 puts 0x03 at 43.
    EXPECT_EQ(bytes[40], 0x02);
    EXPECT_EQ(bytes[43], 0x03);
    ArchiveHeader back = ReadArchiveHeader(bytes);
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    // The high part supplies bits 32 to 47: 0x0102 above 0x00000100 gives 0x010200000100.
    EXPECT_EQ(HashTableOffset(back), 0x010200000100ull);
    EXPECT_EQ(BlockTableOffset(back), 0x030400000200ull);

    UserDataHeader user{UserDataMagic, 100, 512};
    uint8_t userBytes[UserDataHeaderSize];
    WriteUserDataHeader(user, userBytes);
    // The user data mark differs from the archive mark only in its last byte, 0x1B against 0x1A.
    EXPECT_EQ(std::memcmp(userBytes, "ZVK\x1B", 4), 0);
    UserDataHeader userBack = ReadUserDataHeader(userBytes);
    EXPECT_EQ(userBack.userDataSize, 100u);
    EXPECT_EQ(userBack.headerOffset, 512u);
}

TEST(ArchiveFormat, Format0HeaderIgnoresTheTwelveBytesAfterIt)
{
    ArchiveHeader h = Format1Header();
    h.format = 0;
    h.headerSize = HeaderSizeFormat0;
    // A value that format 0 has no room for. Writing must drop it, leaving zeros in bytes 32 to
    // 43.
    h.extendedBlockTableOffset = 99;
    uint8_t bytes[HeaderReadSize];
    // Returns the header's own size, 32, although the buffer is filled up to 44 bytes.
    EXPECT_EQ(WriteArchiveHeader(h, bytes), 32u);
    for (int i = 32; i < 44; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
        bytes[i] = 0xA5;  // file data after a format 0 header
    }
    // If the reader took the 0xA5 bytes for fields, the table offsets would land far outside the
    // file and a good archive would be refused.
    ArchiveHeader back = ReadArchiveHeader(bytes);
    EXPECT_EQ(back.extendedBlockTableOffset, 0u);
    EXPECT_EQ(back.hashTableOffsetHigh, 0u);
    EXPECT_EQ(back.blockTableOffsetHigh, 0u);
    EXPECT_EQ(HashTableOffset(back), 0x100u);
    EXPECT_TRUE(AcceptArchiveHeader(back, 0, 0x1000, nullptr));
}

TEST(ArchiveFormat, HeaderSizeMustMatchItsFormat)
{
    // Formats 0 and 1 need exactly 32 and 44 bytes. Higher formats may be longer but not shorter
    // than 44, so 48 passes and 40 does not.
    struct Case {
        uint16_t format;
        uint32_t size;
        bool accepted;
    } cases[] = {{0, 32, true}, {0, 44, false}, {1, 44, true}, {1, 32, false}, {1, 48, false},
                 {2, 44, true}, {2, 48, true}, {2, 40, false}, {0xFFFF, 0xFFFFFFFF, true}};
    for (const Case& c : cases) {
        ArchiveHeader h = Format1Header();
        h.format = c.format;
        h.headerSize = c.size;
        EXPECT_EQ(HeaderSizeMatchesFormat(h), c.accepted) << c.format << "/" << c.size;
        EXPECT_EQ(AcceptArchiveHeader(h, 0, 0x1000, nullptr), c.accepted) << c.format << "/" << c.size;
    }
}

TEST(ArchiveFormat, ArchiveEndAndTableOffsetChecks)
{
    // The end is the furthest table end relative to the header, capped at the file size, plus the
    // header position. In the second row the extended table has 4 entries of 2 bytes, so 0x300 + 8
    // = 0x308. In the relative row the hash table ends at 0x1200, is capped at 0x1150, and adding
    // 0x1000 gives 0x2150.
    struct Case {
        const char* what;
        uint64_t headerPosition;
        uint32_t hashOffset;
        uint32_t hashCount;
        uint32_t blockOffset;
        uint32_t blockCount;
        uint64_t extendedOffset;
        uint16_t sectorShift;
        uint64_t fileSize;
        bool accepted;
        uint64_t end;
    } cases[] = {
        {"tables inside", 0, 0x100, 16, 0x200, 4, 0, 3, 0x1000, true, 0x240},
        {"extended table last", 0, 0x100, 16, 0x200, 4, 0x300, 3, 0x1000, true, 0x308},
        {"file ends in the block table", 0, 0x100, 16, 0x200, 4, 0, 3, 0x220, true, 0x220},
        {"hash table past the file", 0, 0x2000, 16, 0x200, 4, 0, 3, 0x1000, false, 0},
        {"block table past the file", 0, 0x100, 16, 0x2000, 4, 0, 3, 0x1000, false, 0},
        {"appended at 0x180000", 0x180000, 0x100, 16, 0x200, 4, 0, 3, 0x200000, true, 0x180240},
        // The relative end is compared with the absolute file size: the
        // tables of this header lie past the file, yet it is accepted (reads
        // are bounded by the unit, not by this end).
        {"relative against absolute", 0x1000, 0x1100, 16, 0x1000, 4, 0, 3, 0x1150, true, 0x2150},
        // A huge extended offset must not wrap the end to something small.
        {"extended offset at 2^64", 0x40, 0x100, 16, 0x200, 4, ~0ull - 3, 3, 0x1000, true, 0x1040},
        {"huge counts", 0, 0x100, 0xFFFFFFFF, 0x200, 0xFFFFFFFF, 0, 3, 0x1000, true, 0x1000},
        {"largest sector shift", 0, 0x100, 16, 0x200, 4, 0, MaxSectorShift, 0x1000, true, 0x240},
        {"sector shift too large", 0, 0x100, 16, 0x200, 4, 0, MaxSectorShift + 1, 0x1000, false, 0},
        {"sector shift 0xFFFF", 0, 0x100, 16, 0x200, 4, 0, 0xFFFF, 0x1000, false, 0},
    };
    for (const Case& c : cases) {
        ArchiveHeader h = Format1Header();
        h.hashTableOffsetLow = c.hashOffset;
        h.hashCount = c.hashCount;
        h.blockTableOffsetLow = c.blockOffset;
        h.blockCount = c.blockCount;
        h.extendedBlockTableOffset = c.extendedOffset;
        h.sectorShift = c.sectorShift;
        uint64_t end = 0;
        EXPECT_EQ(AcceptArchiveHeader(h, c.headerPosition, c.fileSize, &end), c.accepted) << c.what;
        // The end is compared only for accepted headers; the 0 in the refused rows is a filler.
        if (c.accepted) {
            EXPECT_EQ(end, c.end) << c.what;
        }
    }
    // The 48-bit offsets count their high parts.
    ArchiveHeader h = Format1Header();
    // Moves the hash table to 0x100000100, past a file of 0x1000 bytes but inside one of
    // 0x200000000. Reading only the low part would accept both. The end pointer may be null.
    h.hashTableOffsetHigh = 1;
    EXPECT_FALSE(AcceptArchiveHeader(h, 0, 0x1000, nullptr));
    EXPECT_TRUE(AcceptArchiveHeader(h, 0, 0x200000000ull, nullptr));
}

TEST(ArchiveFormat, SizesChosenByWriters)
{
    // The sector size is 512 shifted left, and the shift is rounded down: 3000 gives 2, since 2048
    // fits and 4096 does not. Sizes below 512 give 0.
    struct ShiftCase {
        uint32_t size;
        uint16_t shift;
    } shifts[] = {{0, 0}, {512, 0}, {1023, 0}, {1024, 1}, {2048, 2}, {4096, 3}, {65536, 7}, {3000, 2}};
    for (const ShiftCase& c : shifts)
        EXPECT_EQ(SectorShiftFor(c.size), c.shift) << c.size;
    ArchiveHeader h = Format1Header();
    EXPECT_EQ(SectorSizeOf(h), 4096u);
    // One step past the limit yields size 0, which SectorCount in turn answers with 0 sectors.
    h.sectorShift = MaxSectorShift + 1;
    EXPECT_EQ(SectorSizeOf(h), 0u);

    // Table sizes are powers of two from 4 up. Small tables keep a quarter free: 6 blocks fit 8
    // slots, but 7 need 16. The 65535 row still gets 65536 slots, and one block more doubles that.
    // The largest count stops at 0x80000000, the highest power of two in 32 bits.
    struct HashCase {
        uint32_t blocks;
        uint32_t hashCount;
    } hashes[] = {{0, 4},          {1, 4},          {3, 4},          {4, 8},          {6, 8},
                  {7, 16},         {24000, 32768},  {32767, 65536},  {32768, 65536},  {65535, 65536},
                  {65536, 131072}, {0xFFFFFFFF, 0x80000000}};
    for (const HashCase& c : hashes)
        EXPECT_EQ(HashTableSizeFor(c.blocks), c.hashCount) << c.blocks;

    // Rounds up, so 4097 bytes take 2 sectors. For 0xFFFFFFFF bytes, adding 4095 in 32 bits would
    // wrap and give 0 instead of 0x100000. A sector size of 0 gives 0 rather than a division by
    // zero.
    struct CountCase {
        uint32_t fileSize;
        uint32_t sectorSize;
        uint32_t sectors;
    } counts[] = {{0, 4096, 0}, {1, 4096, 1}, {4096, 4096, 1}, {4097, 4096, 2}, {0xFFFFFFFF, 4096, 0x100000}, {10, 0, 0}};
    for (const CountCase& c : counts)
        EXPECT_EQ(SectorCount(c.fileSize, c.sectorSize), c.sectors) << c.fileSize;
}

// ---- Tables and file data -----------------------------------------------------------

TEST(ArchiveFormat, TableEntriesAndHomeSlots)
{
    HashEntry e{0x11223344, 0x55667788, 0x0409, 2, 0, 7};
    uint8_t bytes[HashEntrySize];
    WriteHashEntry(e, bytes);
    // Both checks come first, then the 16-bit locale, two single bytes and the block index, each
    // number low byte first.
    const uint8_t expected[] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x09, 0x04, 2, 0, 7, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
    HashEntry back = ReadHashEntry(bytes);
    EXPECT_EQ(back.checkB, e.checkB);
    EXPECT_EQ(back.locale, e.locale);
    EXPECT_TRUE(IsLiveEntry(back));
    // Deleted and free slots are marked by special block indexes, so an entry is live or not by
    // that field alone, even with its checks still filled in.
    back.blockIndex = DeletedSlot;
    EXPECT_FALSE(IsLiveEntry(back));
    back.blockIndex = FreeSlot;
    EXPECT_FALSE(IsLiveEntry(back));

    BlockEntry b{0x100, 10, 12, BlockFlags::Exists | BlockFlags::Compressed};
    uint8_t blockBytes[BlockEntrySize];
    WriteBlockEntry(b, blockBytes);
    BlockEntry blockBack = ReadBlockEntry(blockBytes);
    EXPECT_EQ(std::memcmp(&blockBack, &b, sizeof b), 0);
    // The high part is added above bit 31 in 64 bits, so data may start beyond 4 GB.
    EXPECT_EQ(DataOffset(0xFFFFFFF0, 1), 0x1FFFFFFF0ull);

    // With a power of two the slot is the low bits of the hash: 0x462E3D35 gives 0x3D35.
    EXPECT_EQ(HomeSlot("Data\\Sound\\A.wav", 65536), GoldenHashes[3].values[0] & 0xFFFF);
    EXPECT_EQ(HomeSlot("Data/Sound/A.wav", 1), 0u);
    // An empty table gives slot 0 instead of a division by zero, so the caller has to check the
    // count before reading that slot.
    EXPECT_EQ(HomeSlot("x", 0), 0u);
    EXPECT_LT(HomeSlot("x", 1000), 1000u);  // not a power of two, still inside
}

TEST(ArchiveFormat, BlockFlagKinds)
{
    // Exactly one of plain, sectored and single holds in each row. The single unit flag alone
    // leaves a file plain; it counts only together with compression or enciphering. Enciphering
    // without compression still makes a file sectored.
    struct Case {
        uint32_t flags;
        bool plain, sectored, single, enciphered;
    } cases[] = {
        {BlockFlags::Exists, true, false, false, false},
        {BlockFlags::Exists | BlockFlags::SingleUnit, true, false, false, false},
        {BlockFlags::Exists | BlockFlags::Compressed, false, true, false, false},
        {BlockFlags::Exists | BlockFlags::Implode | BlockFlags::SingleUnit, false, false, true, false},
        {BlockFlags::Exists | 0x00010000, false, true, false, true},
        {BlockFlags::Exists | 0x00080000 | BlockFlags::SingleUnit, false, false, true, true},
        {BlockFlags::Exists | 0x00004000, false, true, false, false},  // any compression bit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPlain(c.flags), c.plain) << std::hex << c.flags;
        EXPECT_EQ(IsSectored(c.flags), c.sectored) << std::hex << c.flags;
        EXPECT_EQ(IsSingleUnit(c.flags), c.single) << std::hex << c.flags;
        EXPECT_EQ(IsEnciphered(c.flags), c.enciphered) << std::hex << c.flags;
    }
}

TEST(ArchiveFormat, FileKeyUsesTheFilePartAndItsAdjustment)
{
    // The key comes from the bare file name, so the folder has no part in it and letter case is
    // folded as in other hashes.
    const uint32_t key = HashFileName(HashPurpose::FileKey, "a.wav");
    // Offset and size are passed but must not matter, because the adjusting flag is not set.
    EXPECT_EQ(FileKey("Data\\Sound\\a.wav", 0x100, 50, BlockFlags::Compressed | 0x00010000), key);
    EXPECT_EQ(FileKey("Data/Sound/A.WAV", 0x100, 50, 0x00010000), key);
    EXPECT_EQ(FileKey("a.wav", 0, 0, 0), key);
    // Nothing follows the last slash, so the key is that of the empty name.
    EXPECT_EQ(FileKey("dir\\", 0, 0, 0), HashFileName(HashPurpose::FileKey, ""));
    // Adjusted in 32 bits: wraps.
    EXPECT_EQ(FileKey("x\\a.wav", 0xFFFFFFFF, 0x1234, BlockFlags::KeyAdjusted), (key + 0xFFFFFFFFu) ^ 0x1234u);
}

TEST(ArchiveFormat, SectorChecksumRecordsZeroAsAllOnes)
{
    // Adler-32 with both sums starting at 0 instead of the usual 1 and 0. For "abc" the first sum
    // is 97 + 98 + 99 = 294 = 0x126, and the second 97 + 195 + 294 = 586 = 0x24A.
    EXPECT_EQ(SectorChecksum("abc", 3), 0x024A0126u);  // python3 zlib.adler32(b"abc", 0)
    // Zero bytes leave both sums at 0, whatever the length, so this reaches the special case with
    // real data. The empty input reaches it with none.
    std::vector<uint8_t> zeros(4097);
    EXPECT_EQ(SectorChecksum(zeros.data(), 4097), 0xFFFFFFFFu);
    EXPECT_EQ(SectorChecksum(nullptr, 0), 0xFFFFFFFFu);
}

// ---- Attributes --------------------------------------------------------------------

std::vector<ArchiveFileRecord> SampleRecords()
{
    // Values depend on the record number, so data read back into the wrong record is noticed: the
    // MD5 of record 1 holds 16 to 31.
    std::vector<ArchiveFileRecord> records(3);
    for (uint32_t i = 0; i < 3; ++i) {
        records[i] = ArchiveFileRecord{};
        records[i].crc32 = 0xC0C00000 + i;
        records[i].fileTime = 0x01D0000000000000ull + i;
        for (int k = 0; k < 16; ++k)
            records[i].md5[k] = uint8_t(i * 16 + k);
    }
    records[2] = ArchiveFileRecord{};  // the attributes file's own block: zeros
    return records;
}

TEST(ArchiveFormat, AttributesRoundTrip)
{
    std::vector<ArchiveFileRecord> records = SampleRecords();
    std::vector<uint8_t> data(size_t(ArchiveAttributesSize(AttributeFlags::Known, 3)));
    // 8 bytes of header, then 28 per block: 4 for the CRC, 8 for the time and 16 for the MD5.
    ASSERT_EQ(data.size(), 8u + 3 * 28);
    WriteArchiveAttributes(AttributeFlags::Known, records.data(), 3, data.data());
    EXPECT_EQ(ReadLE32(data.data()), 100u);
    EXPECT_EQ(ReadLE32(data.data() + 4), 7u);
    EXPECT_EQ(ReadLE32(data.data() + 8), 0xC0C00000u);  // CRCs first, in block order

    // A status of 9 is set beforehand, so the 0 expected later proves that parsing resets it.
    std::vector<ArchiveFileRecord> back(3);
    for (ArchiveFileRecord& r : back)
        r.status = 9;
    ASSERT_TRUE(ParseArchiveAttributes(data.data(), uint32_t(data.size()), back.data(), 3));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].crc32, records[i].crc32);
        EXPECT_EQ(back[i].fileTime, records[i].fileTime);
        EXPECT_EQ(std::memcmp(back[i].md5, records[i].md5, 16), 0);
        EXPECT_EQ(back[i].status, 0);
    }
}

TEST(ArchiveFormat, AttributesAcceptanceRules)
{
    std::vector<ArchiveFileRecord> records = SampleRecords();
    // Builds valid attributes, then cuts bytes off the end for a negative extra or appends 0xEE
    // bytes for a positive one.
    auto make = [&records](uint32_t flags, uint32_t count, int extra) {
        std::vector<uint8_t> data(size_t(ArchiveAttributesSize(flags, count)));
        WriteArchiveAttributes(flags, records.data(), count, data.data());
        if (extra < 0)
            data.resize(data.size() + extra);
        else
            data.insert(data.end(), size_t(extra), 0xEE);
        return data;
    };
    // With known kinds only, the length must match exactly. An unknown kind allows extra data,
    // since its size cannot be computed, but at most 512 bytes per block; with no blocks that
    // leaves none. Data shorter than the known kinds need is refused in either case.
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t count;
        int extra;
        bool accepted;
    } cases[] = {
        {"CRC only, exact", AttributeFlags::CRC32, 3, 0, true},
        {"CRC only, a byte more", AttributeFlags::CRC32, 3, 1, false},
        {"all kinds, a byte short", AttributeFlags::Known, 3, -1, false},
        {"unknown kind with trailing data", AttributeFlags::CRC32 | 0x8, 3, 20, true},
        {"unknown kind, data short", AttributeFlags::Known | 0x100, 3, -1, false},
        {"no kinds", 0, 3, 0, true},
        {"no blocks", AttributeFlags::Known, 0, 0, true},
        {"no blocks, more than 8 bytes", 0x8, 0, 1, false},
        {"beyond 512 per block", 0x8, 1, 513, false},
        {"just 512 per block", 0x8, 1, 512, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data = make(c.flags, c.count, c.extra);
        std::vector<ArchiveFileRecord> back(3);
        // Marks the first record, so a parser that stored values before finishing its checks would
        // be caught.
        back[0].crc32 = 0x5A5A5A5A;
        back[0].status = 9;
        bool accepted = ParseArchiveAttributes(data.data(), uint32_t(data.size()), back.data(), c.count);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        if (!accepted) {  // a refused file changes nothing
            EXPECT_EQ(back[0].crc32, 0x5A5A5A5Au) << c.what;
            EXPECT_EQ(back[0].status, 9) << c.what;
        }
    }
    // One byte less than the 8-byte header, so the fields cannot be read in full. The null call
    // below has no data at all and must be refused as well.
    uint8_t short7[7] = {};
    EXPECT_FALSE(ParseArchiveAttributes(short7, 7, records.data(), 3));
    EXPECT_FALSE(ParseArchiveAttributes(nullptr, 0, records.data(), 3));
}

}  // namespace
}  // namespace Vardmoor

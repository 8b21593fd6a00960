/*
 * Checks the hash, checksum and key code against answers worked out elsewhere: sample files with
 * recorded digests, published test vectors, and zlib called on the same bytes. The samples are
 * read once, on first use, and shared by the tests that loop over them. Digests and streams are
 * also computed in pieces, so state carried between calls must give the same result as one pass.
 * The NameKey ownership test counts frees through a layer pushed on the allocator stack, which
 * shows when the shared block is really released.
 */
#include "System/Hash/Hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "System/Memory/Memory.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

// Writes the high half of a byte first in lower case, as md5sum and sha1sum print: 0x1F gives
// "1f". MD5Digest::ToHex gives upper case, so its output would not compare equal to the expected
// texts.
std::string Hex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string MD5Hex(const std::string& message) {
    uint8_t digest[16];
    MD5::Hash(message.data(), (uint32_t)message.size(), digest);
    return Hex(digest, 16);
}

// Takes the Init, Update, Final route, as SHA1 has no single call like MD5::Hash.
std::string SHA1Hex(const std::string& message) {
    SHA1State state;
    SHA1::Init(&state);
    SHA1::Update(&state, message.data(), (uint32_t)message.size());
    uint8_t digest[20];
    SHA1::Final(&state, digest);
    return Hex(digest, 20);
}

// A file made by TestData.sh and what md5sum, sha1sum and zlib said of it.
struct Sample {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string md5, sha1;
    // Two Adler-32 values of the same bytes, differing only in the start passed in.
    uint32_t crc32, adler32From1, adler32From0;
};

// Reads one sample per line: name, size, MD5, SHA-1, CRC-32, Adler-32 from 1 and Adler-32 from 0,
// separated by white space, so a name cannot contain a space.
std::vector<Sample> LoadSamples() {
    std::vector<Sample> samples;
    std::istringstream list(TestSupport::ReadData("expected.txt"));
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        Sample s;
        size_t size;
        std::string crc, adler1, adler0;
        fields >> s.name >> size >> s.md5 >> s.sha1 >> crc >> adler1 >> adler0;
        // The checksums are hex text. std::stoul throws on an empty field, so a blank or short
        // line stops the load instead of adding a half-filled sample.
        s.crc32 = (uint32_t)std::stoul(crc, nullptr, 16);
        s.adler32From1 = (uint32_t)std::stoul(adler1, nullptr, 16);
        s.adler32From0 = (uint32_t)std::stoul(adler0, nullptr, 16);
        s.bytes = TestSupport::ReadDataVector(s.name);
        // Ties the file on disk to its line in the list, so a stale or cut file shows up here and
        // not only as a wrong digest.
        EXPECT_EQ(s.bytes.size(), size) << s.name;
        samples.push_back(std::move(s));
    }
    return samples;
}

const std::vector<Sample>& Samples() {
    // Loaded by the first test that asks, not during static initialisation, so a failed size check
    // in LoadSamples is reported inside a running test.
    static const std::vector<Sample> samples = LoadSamples();
    return samples;
}

// Split updates that cross the block buffer at every kind of boundary.
const uint32_t kPieces[] = {1, 7, 55, 64, 65, 3, 128, 4096, 63, 0};

}  // namespace

TEST(Hash, SampleFilesArePresent) {
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    // The other tests loop over the list and would pass without checking anything if it were
    // empty, so its length is pinned here. Adding a sample means changing this number.
    EXPECT_EQ(Samples().size(), 10u);
}

TEST(Hash, DigestsMatchMd5sumAndSha1sum) {
    for (const Sample& s : Samples()) {
        const uint32_t total = (uint32_t)s.bytes.size();
        // Sized for SHA-1; the MD5 results use the first 16 bytes.
        uint8_t digest[20];
        MD5::Hash(s.bytes.data(), total, digest);
        EXPECT_EQ(Hex(digest, 16), s.md5) << s.name << " whole";

        MD5State md5;
        SHA1State sha1;
        MD5::Init(&md5);
        SHA1::Init(&sha1);
        // k counts pieces apart from offset, because the 0 in kPieces leaves offset where it was
        // and only k moves the loop on.
        for (uint32_t offset = 0, k = 0; offset < total; ++k) {
            // The sizes repeat until the file is used up. 1 + 7 + 55 = 63 leaves the block buffer
            // one byte short, the next 64 crosses a boundary to 127, and 65 more lands exactly on
            // 192 = 3 * 64.
            uint32_t piece = kPieces[k % (sizeof kPieces / sizeof kPieces[0])];
            if (piece > total - offset) piece = total - offset;
            MD5::Update(&md5, s.bytes.data() + offset, piece);
            SHA1::Update(&sha1, s.bytes.data() + offset, piece);
            offset += piece;
        }
        // Joins the two words, low first, into a count of bits: 100 bytes give 800. It is read
        // before Final, whose effect on the state the header does not promise.
        EXPECT_EQ((uint64_t)md5.count[1] << 32 | md5.count[0], (uint64_t)total * 8) << s.name;
        MD5::Final(&md5, digest);
        EXPECT_EQ(Hex(digest, 16), s.md5) << s.name << " split";
        SHA1::Final(&sha1, digest);
        EXPECT_EQ(Hex(digest, 20), s.sha1) << s.name << " split";
    }
}

TEST(Hash, ChecksumsMatchZlib) {
    for (const Sample& s : Samples()) {
        const uint32_t total = (uint32_t)s.bytes.size();
        const uint8_t* data = s.bytes.data();
        EXPECT_EQ(Hash::CRC32(data, total, 0), s.crc32) << s.name;
        uint32_t half = total / 2;
        // The CRC of the first half is passed on as the previous value for the second. With 7
        // bytes that is 3 and then 4; with a single byte the first call gets length 0.
        EXPECT_EQ(Hash::CRC32(data + half, total - half, Hash::CRC32(data, half, 0)), s.crc32) << s.name;
        EXPECT_EQ(Hash::Adler32(total, data), s.adler32From1) << s.name;
        EXPECT_EQ(Hash::Adler32(total, data, 0), s.adler32From0) << s.name;
    }
    // A null buffer gives 0 and drops the previous value, where Adler32 would hand its start back.
    EXPECT_EQ(Hash::CRC32(nullptr, 10, 0x1234), 0u);
}

// The sixteen-byte form against zlib itself: lengths about each step and
// chunk edge, at every alignment, from starts whose sums are at and above
// the modulus, over bytes that make the largest sums and over noise.
TEST(Hash, Adler32AgreesWithZlibAtEveryEdge) {
    // The longest length, 16656 = 3 * 5552, still fits when read from offset 3; the 64 extra bytes
    // leave room for that.
    std::vector<uint8_t> ones(3 * 5552 + 64, 0xFF), noise(ones.size());
    uint32_t seed = 12345;
    // A fixed seed makes the noise the same on each run. The shift takes bits 23 to 30, since the
    // low bits of such a generator repeat after short periods.
    for (uint8_t& b : noise) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 23);
    // 5552 is the most bytes zlib adds up before it must reduce its 32-bit sums, hence the lengths
    // one below, at and above it and at its multiples.
    const uint32_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 79, 4096, 5551, 5552, 5553, 5568, 11104, 11105, 16656};
    // Each half of a start is one running sum. 0xFFF0 is 65520, one below the modulus 65521, and
    // 0xFFFF is 65535, above it, so the code must cope with a start that is not reduced.
    const uint32_t starts[] = {1, 0, 0xFFF0FFF0u, 0xFFFFFFFFu, 0x12345678u};
    for (const std::vector<uint8_t>* data : {&ones, &noise})
        for (uint32_t length : lengths)
            for (uint32_t offset = 0; offset < 4; ++offset)
                for (uint32_t start : starts)
                    EXPECT_EQ(Hash::Adler32(length, data->data() + offset, start),
                              uint32_t(adler32(start, data->data() + offset, length)))
                        << length << " bytes at " << offset << " from " << start;
}

TEST(Hash, MD5StandardVectors) {
    // RFC 1321, appendix A.5.
    const struct {
        const char* message;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Padding needs at least 9 bytes, so 55 is the longest message that fits one 64-byte block.
    // The 62-character case pushes its padding into a second block, and the 80-character case has
    // message bytes in both.
    for (const auto& c : cases) EXPECT_EQ(MD5Hex(c.message), c.digest) << c.message;
}

TEST(Hash, SHA1StandardVectors) {
    // FIPS 180-1, appendices A to C.
    EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 characters plus 9 bytes of padding make 65, one too many for a single block.
    EXPECT_EQ(SHA1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million bytes are exactly 15625 blocks, so the buffer is empty at the end and the padding
    // makes a block of its own.
    EXPECT_EQ(SHA1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Hash, ARC4KeyStreamMatchesRFC6229) {
    const struct {
        const char* key;
        // Where in the key stream, counted in bytes from its start, the 16 expected bytes lie.
        uint32_t offset;
        const char* stream;
    } cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708", 16, "8263efdb45c4a18684ef87e6b19e5b09"},
        {"0102030405060708", 4096, "3fb46e2c8f0f068edce8cdcd7dfc5862"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const auto& c : cases) {
        // The key schedule is the caller's; the standard one here.
        std::vector<uint8_t> key;
        // Two hex digits give one key byte, so a key must have an even number of them or i would
        // step over the terminator.
        for (size_t i = 0; c.key[i] != 0; i += 2) key.push_back((uint8_t)std::stoul(std::string(c.key + i, 2), nullptr, 16));
        ARC4State state;
        for (int i = 0; i < 256; ++i) state.permutation[i] = (uint8_t)i;
        // Entries are only swapped, so the table keeps each value from 0 to 255 once. The key
        // repeats when it is shorter than 256 bytes.
        for (int i = 0, j = 0; i < 256; ++i) {
            j = (j + state.permutation[i] + key[i % key.size()]) & 255;
            std::swap(state.permutation[i], state.permutation[j]);
        }
        state.i = state.j = 0;
        // Copied before Process moves the state on, so the split run starts from the same point.
        ARC4State copy = state;

        // XOR with zeros leaves the key stream itself in the buffer. The stream has no way to skip
        // ahead, so the bytes before the offset are produced too.
        std::vector<uint8_t> zeros(c.offset + 16, 0);
        ARC4::Process(&state, zeros.data(), (uint32_t)zeros.size());
        EXPECT_EQ(Hex(zeros.data() + c.offset, 16), c.stream) << c.key << " @" << c.offset;

        // The same stream in two calls split at an odd point inside the row.
        std::vector<uint8_t> split(c.offset + 16, 0);
        // For offset 240 the first call takes 245 bytes and the second the last 11.
        uint32_t first = c.offset + 5;
        ARC4::Process(&copy, split.data(), first);
        ARC4::Process(&copy, split.data() + first, (uint32_t)split.size() - first);
        EXPECT_EQ(split, zeros) << c.key << " @" << c.offset << " split";
        // Equal indices at the end mean later calls would go on from the same place in either
        // state.
        EXPECT_EQ(copy.i, state.i);
        EXPECT_EQ(copy.j, state.j);
    }
    EXPECT_EQ(ARC4::ByteSwap(0x11223344u), 0x44332211u);
}

TEST(Hash, FNV1a) {
    // With no bytes the loop has nothing to mix in and the starting value comes back.
    EXPECT_EQ(Hash::FNV1a(""), Hash::FNVOffsetBasis);
    EXPECT_EQ(Hash::FNV1a(nullptr), Hash::FNVOffsetBasis);
    // One step by hand: 0x811C9DC5 ^ 0x61 = 0x811C9DA4, which times the prime, kept to 32 bits, is
    // 0xE40C292C.
    EXPECT_EQ(Hash::FNV1a("a"), 0xE40C292Cu);
    EXPECT_EQ(Hash::FNV1a("foobar"), 0xBF9CF968u);
    // Agrees with the text form, which therefore leaves the terminator out of the hash.
    EXPECT_EQ(Hash::FNV1aBytes(6, "foobar"), 0xBF9CF968u);
    EXPECT_EQ(Hash::FNV1aBytes(0, nullptr), Hash::FNVOffsetBasis);
    EXPECT_EQ(Hash::FNV1aNoCase("abc"), Hash::FNV1a("ABC"));
    EXPECT_EQ(Hash::FNV1aNoCase("Data\\Sound.ZVK"), Hash::FNV1a("DATA\\SOUND.ZVK"));
    EXPECT_EQ(Hash::FNV1aNoCase(nullptr), Hash::FNVOffsetBasis);
}

TEST(Hash, FNV1aNoCaseFoldsOnlyAsciiWhateverTheLocale) {
    // High bytes are not negative indices, and a locale that upper-cases
    // Latin-1 letters must not change the hash of stored names.
    const char* text = "caf\xE9\xFF";
    uint32_t before = Hash::FNV1aNoCase(text);
    EXPECT_EQ(before, Hash::FNV1a("CAF\xE9\xFF"));
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    std::string saved = previous != nullptr ? previous : "C";
    // Where this locale name is not known setlocale returns null and the check is skipped.
    if (std::setlocale(LC_ALL, ".1252") != nullptr) {
        EXPECT_EQ(Hash::FNV1aNoCase(text), before);
    }
    // The locale belongs to the whole process, so it is put back before other tests, such as the
    // one using LessStringKeyNoCase, run.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(MD5Digest, HexForms) {
    MD5Digest empty;
    MD5::Hash(nullptr, 0, empty.bytes);
    char text[33];
    // Filled with a non-zero character so that a missing terminator would make the comparison
    // fail.
    std::memset(text, 'x', sizeof text);
    EXPECT_TRUE(MD5Digest::ToHex(empty, text));
    EXPECT_STREQ(text, "D41D8CD98F00B204E9800998ECF8427E");

    MD5Digest back;
    EXPECT_EQ(MD5Digest::FromHex("d41d8cd98f00b204e9800998ECF8427E", &back), &back);
    EXPECT_TRUE(MD5Digest::Equals(back, empty));

    MD5Digest untouched;
    // A pattern that would show any write by the three refused inputs below.
    std::memset(untouched.bytes, 0x5A, 16);
    MD5Digest::FromHex("d41d8cd98f00b204e9800998ecf8427", &untouched);  // 31 characters
    MD5Digest::FromHex("d41d8cd98f00b204e9800998ecf8427e0", &untouched);  // 33
    MD5Digest::FromHex(nullptr, &untouched);
    for (uint8_t b : untouched.bytes) EXPECT_EQ(b, 0x5A);

    MD5Digest odd;
    // The pair "gF" reads as 0 and 15, giving 0x0F, and the closing "0z" gives 0.
    MD5Digest::FromHex("gF00000000000000000000000000000z", &odd);
    EXPECT_EQ(odd.bytes[0], 0x0F);  // a non-digit counts as 0
    EXPECT_EQ(odd.bytes[15], 0x00);
}

TEST(MD5Digest, CompareAndOffsetKeyOrder) {
    MD5Digest a = {}, b = {};
    // The digests differ only in the last byte, so a comparison that stops early would call them
    // equal.
    b.bytes[15] = 1;
    EXPECT_LT(MD5Digest::Compare(a, b), 0);
    EXPECT_GT(MD5Digest::Compare(b, a), 0);
    EXPECT_EQ(MD5Digest::Compare(a, a), 0);
    a.bytes[0] = 0x80;  // unsigned: 0x80 is above 0x00
    EXPECT_GT(MD5Digest::Compare(a, b), 0);
    EXPECT_FALSE(MD5Digest::Equals(a, b));

    MD5Digest low = {}, high = {};
    high.bytes[0] = 0xF0;
    const struct {
        MD5Digest da;
        int64_t oa;
        MD5Digest db;
        int64_t ob;
        bool less;
    } cases[] = {
        {low, -1, low, 0, true},
        {low, 0, low, -1, false},
        {low, 5, low, 5, false},
        {low, INT64_MAX, high, INT64_MIN, true},  // the digest decides first
        {high, -5, low, 7, false},
    };
    for (const auto& c : cases) {
        MD5OffsetKey ka = {c.da, c.oa}, kb = {c.db, c.ob};
        EXPECT_EQ(MD5OffsetKey::Less(ka, kb), c.less) << c.oa << " " << c.ob;
    }
    // Entries go in out of order and are numbered by the place they should take: (low, -10), (low,
    // 10), (high, 0).
    std::map<MD5OffsetKey, int> pieces;
    pieces[{high, 0}] = 3;
    pieces[{low, 10}] = 2;
    pieces[{low, -10}] = 1;
    int expected = 1;
    for (const auto& entry : pieces) EXPECT_EQ(entry.second, expected++);
}

namespace {

// Counts the frees of one block through a layer on the allocator stack.
const void* g_watched = nullptr;
int g_watchedFrees = 0;

// Counts a match and still passes the request down, so the block is really freed.
bool CountingFree(MemoryLayer* layer, MemoryRequest* request) {
    if (g_watched != nullptr && request->pointer == g_watched) ++g_watchedFrees;
    return MemoryStack::PassDown(layer, request);
}

// Nothing takes this layer off the stack again, so it needs static storage. Only the third slot is
// filled, with the free handler.
const MemoryLayer kCountingLayer = {&kCountingLayer, nullptr, {nullptr, nullptr, &CountingFree, nullptr, nullptr}};

}  // namespace

TEST(NameKey, OwnedCopiesShareOneBlock) {
    Memory::Free(Memory::SimpleAllocate(1), 0, __FILE__, __LINE__, "");  // builds the stack first
    MemoryStack::PushLayer(&kCountingLayer);

    char source[] = "Data\\Base.zvk";
    // Keys live on the heap here so that delete sets the moment each one lets go.
    NameKey* first = new NameKey(NameKey::Own(source));
    source[0] = 'X';  // the key holds its own copy
    EXPECT_STREQ(first->GetString(), "Data\\Base.zvk");
    // Saved while first is alive, as it is needed after first is gone. The 4 bytes are the
    // uint32_t count in front of the text.
    g_watched = first->GetString() - 4;  // the block starts at the count
    g_watchedFrees = 0;

    // The count goes from 1 to 2 here and back to 1 when first is deleted. Inside the braces third
    // raises it to 2 again, and leaving them lowers it to 1, so only deleting copy reaches 0 and
    // frees the block.
    NameKey* copy = new NameKey(*first);
    EXPECT_EQ(copy->GetString(), first->GetString());
    delete first;
    EXPECT_STREQ(copy->GetString(), "Data\\Base.zvk");
    EXPECT_EQ(g_watchedFrees, 0);
    {
        NameKey third = NameKey::Borrow("other");
        third = *copy;  // assignment shares too
        third = third;  // self-assignment keeps the key
        EXPECT_STREQ(third.GetString(), "Data\\Base.zvk");
    }
    EXPECT_EQ(g_watchedFrees, 0);
    delete copy;
    EXPECT_EQ(g_watchedFrees, 1);
    // Stops the count, as a later allocation could get the same address.
    g_watched = nullptr;

    NameKey empty = NameKey::Own(nullptr);
    EXPECT_STREQ(empty.GetString(), "");
    alignas(NameKey) unsigned char storage[sizeof(NameKey)];
    EXPECT_EQ(NameKey::CopyConstruct(nullptr, empty), nullptr);
    NameKey* placed = NameKey::CopyConstruct(storage, empty);
    EXPECT_STREQ(placed->GetString(), "");
    // Built in raw storage, so the destructor must be called by hand to give up its share of the
    // text.
    placed->~NameKey();
}

TEST(NameKey, BorrowAndOrder) {
    std::string name = "Sound.zvk";
    NameKey borrowed = NameKey::BorrowString(name);
    // The key holds the string's own pointer, so name must neither change nor go away while
    // borrowed is in use.
    EXPECT_EQ(borrowed.GetString(), name.c_str());
    NameKey owned = NameKey::OwnString(name);
    EXPECT_NE(owned.GetString(), name.c_str());
    // Different pointers with the same text are equal, whether owned or borrowed.
    EXPECT_TRUE(owned == borrowed);

    // A null text and an empty one are different keys here: null sorts first.
    NameKey none = NameKey::Borrow(nullptr), empty = NameKey::Borrow(""), a = NameKey::Borrow("a"),
            b = NameKey::Own("b");
    EXPECT_TRUE(NameKey::Less(none, empty));
    EXPECT_FALSE(NameKey::Less(empty, none));
    // A key is never less than itself, null included, as std::map needs from its order.
    EXPECT_FALSE(NameKey::Less(none, none));
    EXPECT_FALSE(NameKey::Less(a, a));
    EXPECT_TRUE(NameKey::Less(a, b));
    EXPECT_FALSE(NameKey::Less(b, a));
    EXPECT_TRUE(NameKey::Less(NameKey::Borrow("a"), NameKey::Borrow("\xE9")));  // unsigned bytes

    EXPECT_EQ(HashMap::HashNameKey()(owned), Hash::FNV1a("Sound.zvk"));
    EXPECT_EQ(HashMap::HashStringKey()(name), Hash::FNV1a("Sound.zvk"));
    HashMap::LessStringKeyNoCase less;
    // False both ways round means the two count as the same key in a map with this order.
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_TRUE(less("abc", "ABD"));
    EXPECT_TRUE(less("", "a"));
}

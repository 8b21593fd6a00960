/*
 * Checks the sparse codec byte for byte against hand-built blocks, by round trips, at its capacity
 * limits and on malformed input. Encode and Decode call the codec stage directly on a buffer with
 * guard bytes behind the stated capacity, so each test that goes through them also checks for
 * overruns. The last test goes through System_TComp instead, where a method byte precedes the
 * block.
 */
#include <gtest/gtest.h>

#include "Packages/Zorvak/Compression/CompressionTestSupport.h"
#include "Packages/Zorvak/Compression/TComp.h"
#include "Packages/Zorvak/Compression/TCompLocal.h"

using namespace Vardmoor;
using namespace Vardmoor::CompressionTest;

namespace {

// Not zero, so a zero run written too far would show as well.
constexpr uint8_t Guard = 0xCC;

// Encodes with the given capacity into a buffer with guard bytes after it;
// the guard must survive whatever the encoder does.
bool Encode(const Bytes& plain, uint32_t capacity, Bytes* encoded) {
    // An overrun of up to 16 bytes lands in memory the test owns and shows up as a changed guard,
    // not as a crash.
    Bytes buffer(capacity + 16, Guard);
    uint32_t length = capacity;
    bool ok = TCompStage::CompressSparse(buffer.data(), &length, plain.data(), (uint32_t)plain.size(), 0);
    for (size_t i = capacity; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], Guard) << "written past the capacity at " << i;
    if (!ok) {
        EXPECT_EQ(length, capacity) << "a failed encode leaves the length alone";
        return false;
    }
    EXPECT_LT(length, capacity) << "every write ends strictly before the capacity";
    encoded->assign(buffer.begin(), buffer.begin() + length);
    return true;
}

// Failure leaves plain untouched, though the codec may already have written part of the output by
// then. On success the length is the one stored in the block's header.
bool Decode(const Bytes& encoded, uint32_t capacity, Bytes* plain) {
    Bytes buffer(capacity + 16, Guard);
    uint32_t length = capacity;
    bool ok = TCompStage::DecompressSparse(buffer.data(), &length, encoded.data(), (uint32_t)encoded.size());
    for (size_t i = capacity; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], Guard) << "written past the capacity at " << i;
    if (ok) plain->assign(buffer.begin(), buffer.begin() + length);
    return ok;
}

Bytes Fill(size_t count, uint8_t value) { return Bytes(count, value); }

// The plain length as the block stores it, high byte first: 1004 is 0x03EC and gives 0, 0, 3,
// 0xEC.
Bytes Header(uint32_t n) { return {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n}; }

}  // namespace

TEST(SparseCodec, EncodesTheKnownVectors) {
    Bytes encoded;
    ASSERT_TRUE(Encode(Fill(4, 0), 64, &encoded));
    EXPECT_EQ(encoded, (Bytes{0, 0, 0, 4, 0x01}));

    // Seven full runs cover 910 of the 1000 zeros; the other 90 are coded as 90 - 3 = 0x57. Four
    // literal bytes take 0x80 | 3 = 0x83.
    Bytes plain = Concat({Fill(1000, 0), {1, 2, 3, 4}});
    ASSERT_TRUE(Encode(plain, 64, &encoded));
    EXPECT_EQ(encoded, Concat({Header(1004), Fill(7, 0x7F), {0x57, 0x83, 1, 2, 3, 4}}));

    Bytes decoded;
    // 0x7F stands for 130 zeros, here cut to the 10 that the header promises.
    ASSERT_TRUE(Decode({0, 0, 0, 10, 0x7F}, 10, &decoded));
    EXPECT_EQ(decoded, Fill(10, 0));
}

// The splits of long literals and of 131 to 133 zeros, and the tails.
TEST(SparseCodec, SplitsRunsAsTheFormatRequires) {
    Bytes literal129 = Random(129, 1);
    // Odd bytes are never zero, so no zero run can end the literal early.
    for (uint8_t& b : literal129) b |= 1;
    Bytes literal257 = Concat({literal129, Bytes(literal129.begin(), literal129.end() - 1)});
    struct Case {
        const char* name;
        Bytes plain;
        Bytes expected;
    } cases[] = {
        {"129-byte literal: 1 then 128", Concat({literal129, Fill(4, 0)}),
         Concat({Header(133), {0x80, literal129[0], 0xFF}, Bytes(literal129.begin() + 1, literal129.end()), {0x01}})},
        {"257-byte literal: 128, then 1 + 128", Concat({literal257, Fill(4, 0)}),
         Concat({Header(261), {0xFF}, Bytes(literal257.begin(), literal257.begin() + 128),
                 {0x80, literal257[128], 0xFF},
                 Bytes(literal257.begin() + 129, literal257.end()), {0x01}})},
        {"130 zeros: one run", Concat({{1}, Fill(130, 0), {1}}), Concat({Header(132), {0x80, 1, 0x7F, 0xFF, 1}})},
        {"131 zeros: 3 + 128", Concat({{1}, Fill(131, 0), {1}}), Concat({Header(133), {0x80, 1, 0x00, 0x7D, 0xFF, 1}})},
        {"133 zeros: 3 + 130", Concat({{1}, Fill(133, 0), {1}}), Concat({Header(135), {0x80, 1, 0x00, 0x7F, 0xFF, 1}})},
        {"134 zeros: 130 + 4", Concat({{1}, Fill(134, 0), {1}}), Concat({Header(136), {0x80, 1, 0x7F, 0x01, 0xFF, 1}})},
        {"one or two zeros stay in the literal", {5, 0, 6, 0, 0, 7, 8},
         Concat({Header(7), {0x86, 5, 0, 6, 0, 0, 7, 8}})},
        {"zero tail", {9, 9, 9, 9, 0, 0}, Concat({Header(6), {0x83, 9, 9, 9, 9, 0x7F}})},
        {"short input: tail only", {0, 3}, Concat({Header(2), {0xFF, 0, 3}})},
    };
    // 131 zeros become 0x00 for 3 and 128 - 3 = 0x7D for the rest; taking 130 first would strand a
    // single zero. 134 is past that range, so a full 0x7F goes first and leaves 4, coded as 0x01.
    for (const Case& c : cases) {
        Bytes encoded;
        ASSERT_TRUE(Encode(c.plain, 1024, &encoded)) << c.name;
        EXPECT_EQ(encoded, c.expected) << c.name;
        Bytes decoded;
        // The capacity is exactly the plain size, so an oversized last run that was not cut would
        // reach the guard.
        ASSERT_TRUE(Decode(encoded, (uint32_t)c.plain.size(), &decoded)) << c.name;
        EXPECT_EQ(decoded, c.plain) << c.name;
    }
}

TEST(SparseCodec, ZeroHeavyBuffersRoundTrip) {
    // Four bytes is the shortest input that enters the encoder's main loop; anything shorter is
    // coded by the tail alone.
    for (uint32_t n = 4; n <= 300; n++) {
        Bytes plain = ZeroHeavy(n, n, 70, n % 7 == 0 ? 200 : 12);
        Bytes encoded, decoded;
        ASSERT_TRUE(Encode(plain, n + 64, &encoded)) << n;
        ASSERT_TRUE(Decode(encoded, n, &decoded)) << n;
        EXPECT_EQ(decoded, plain) << n;
    }
}

TEST(SparseCodec, EncoderStopsBeforeTheCapacity) {
    Bytes plain = Concat({Fill(1000, 0), {1, 2, 3, 4}});
    // Header, seven full zero runs, the run of 90, then a control byte with four literals: 17
    // bytes.
    const uint32_t size = 4 + 7 + 1 + 5;  // the encoding of EncodesTheKnownVectors
    Bytes encoded;
    EXPECT_FALSE(Encode(plain, size, &encoded)) << "the last write would end at the capacity";
    EXPECT_TRUE(Encode(plain, size + 1, &encoded));
    EXPECT_EQ(encoded.size(), size);
    EXPECT_FALSE(Encode(Fill(4, 0), 4, &encoded)) << "no room after the header";
    EXPECT_FALSE(Encode(Random(100, 3), 50, &encoded)) << "incompressible";
}

TEST(SparseCodec, DecoderRejectsBadBlocks) {
    struct Case {
        const char* name;
        Bytes block;
        uint32_t capacity;
        bool ok;
    } cases[] = {
        {"fewer than 5 bytes", {0, 0, 0, 0}, 16, false},
        {"plain length above the capacity", {0, 0, 0, 17, 0x7F}, 16, false},
        {"literal past the end of the block", {0, 0, 0, 5, 0x84, 1, 2}, 16, false},
        {"runs end before the plain length", {0, 0, 0, 10, 0x01}, 16, false},
        {"literal cut to the plain length first", {0, 0, 0, 2, 0xFF, 7, 8}, 16, true},
        {"runs after the plain length is covered", {0, 0, 0, 3, 0x00, 0x7F, 0xFF}, 16, true},
    };
    // In the accepted blocks, 0xFF claims 128 literals but is cut to 2, which are there; once 0x00
    // has covered all 3 plain bytes, later runs are cut to nothing and need no input.
    for (const Case& c : cases) {
        Bytes decoded;
        EXPECT_EQ(Decode(c.block, c.capacity, &decoded), c.ok) << c.name;
    }
}

TEST(SparseCodec, ThroughTheDispatcher) {
    Bytes plain = ZeroHeavy(5000, 11, 85, 40);
    const CompressionPair sparse[] = {{CompressionMethod::Sparse, 0}};
    Bytes block(plain.size());
    // Compress only writes this; it takes the input length as the output's capacity.
    uint32_t length = 0;
    bool done = false;
    ASSERT_TRUE(System_TComp::Compress(block.data(), &length, &done, plain.data(), (uint32_t)plain.size(), 1, sparse));
    ASSERT_TRUE(done);
    // Compress also succeeds when nothing shrinks, storing the plain bytes without a method byte.
    // Decompress would then merely copy them, so only a shorter block proves that the codec ran.
    ASSERT_LT(length, plain.size());
    EXPECT_EQ(block[0], CompressionMethod::Sparse);
    Bytes decoded(plain.size());
    // Holds the capacity on the way in and the decoded length on the way out.
    uint32_t plainLength = (uint32_t)plain.size();
    ASSERT_TRUE(System_TComp::Decompress(length, block.data(), &plainLength, decoded.data()));
    EXPECT_EQ(plainLength, plain.size());
    EXPECT_EQ(decoded, plain);
}

// The dispatch: stored blocks, method bytes, stage chaining, overlapping
// buffers and the smallest-wins loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "Packages/Zorvak/Compression/CompressionTestSupport.h"
#include "Packages/Zorvak/Compression/TComp.h"
#include "Packages/Zorvak/Compression/TCompLocal.h"
#include "System/Debug/Debug.h"
#include "System/Memory/Memory.h"

using namespace Vardmoor;
using namespace Vardmoor::CompressionTest;

namespace {

const uint8_t kProducedMethods[] = {CompressionMethod::Zlib,   CompressionMethod::Bzip2,
                                    CompressionMethod::LZMA,   CompressionMethod::Sparse,
                                    CompressionMethod::SparseZlib, CompressionMethod::SparseBzip2};

// The newest entry of the thread's error chain, as "message/code/value".
std::string LastError() {
    ErrorChainEntry* entry = Debug::GetErrorChain();
    if (!entry) return "";
    return std::string(entry->message ? entry->message : "") + "/" + std::to_string(entry->code) + "/" +
           std::to_string(entry->value);
}

// Records of text among runs of zeros, like a table of a few used entries:
// every method gains on them, the two-stage ones too.
Bytes Records(uint32_t length, uint32_t seed) {
    static const char* const words[] = {"sector", "block", "table", "entry", "archive"};
    Bytes bytes;
    for (uint32_t i = seed; bytes.size() < length; i++) {
        const char* word = words[i * 7 % 5];
        bytes.insert(bytes.end(), word, word + strlen(word));
        bytes.push_back((uint8_t)('0' + i % 10));
        bytes.insert(bytes.end(), 10 + i * 13 % 40, 0);
    }
    bytes.resize(length);
    return bytes;
}

// Inputs for the round trips: one that fits the frame buffers, one at
// their size, one that needs the heap.
std::vector<Bytes> Inputs() { return {Records(1000, 1), Records(16384, 3), Records(20000, 2)}; }

}  // namespace

TEST(TComp, StoredBlocksComeBackUnchanged) {
    // Its first byte looks like a method byte, but the length says stored.
    Bytes block = {CompressionMethod::Zlib, 0x78, 0x9C, 0x00, 0x13};
    Bytes plain;
    ASSERT_TRUE(DecompressBlock(block, 5, &plain));
    EXPECT_EQ(plain, block);

    Bytes inPlace = block;
    uint32_t length = 5;
    ASSERT_TRUE(System_TComp::Decompress(5, inPlace.data(), &length, inPlace.data()));
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(inPlace, block);
}

TEST(TComp, DecompressRejectsImpossibleLengths) {
    Bytes block = {CompressionMethod::Zlib, 1, 2, 3};
    Bytes output(8);
    uint32_t length = 3;
    EXPECT_FALSE(System_TComp::Decompress(4, block.data(), &length, output.data())) << "expected length too small";
    length = 8;
    EXPECT_FALSE(System_TComp::Decompress(0, block.data(), &length, output.data())) << "empty block";
}

TEST(TComp, UnknownMethodsFailWithTheirMessage) {
    Debug::ClearErrorChain();
    Bytes block = {0x13, 1, 2, 3};
    Bytes plain;
    EXPECT_FALSE(DecompressBlock(block, 10, &plain));
    EXPECT_EQ(LastError(), "System_TComp::Decompress - Unrecognized Compression Type/19/4");

    // Compression fails when its loop reaches the unknown pair; the input is
    // left alone.
    Debug::ClearErrorChain();
    Bytes input = ZeroHeavy(500, 3, 70, 20);
    const Bytes original = input;
    const CompressionPair pairs[] = {{CompressionMethod::Zlib, 0}, {CompressionMethod::Huffman, 0}};
    Bytes output(input.size());
    uint32_t length = 0;
    bool done = true;
    EXPECT_FALSE(System_TComp::Compress(output.data(), &length, &done, input.data(), (uint32_t)input.size(), 2, pairs));
    EXPECT_FALSE(done);
    EXPECT_EQ(LastError(), "System_TComp::Compress - Unrecognized Compression Type/1/4");
    EXPECT_EQ(input, original);
    Debug::ClearErrorChain();
}

TEST(TComp, CompressGivesTheStoredFormWhenNothingGains) {
    const std::vector<CompressionPair> everything = {{0x02, 0}, {0x08, 0}, {0x10, 0}, {0x12, 0},
                                                     {0x20, 0}, {0x22, 0}, {0x30, 0}};
    EXPECT_EQ(CompressBlock({0}, everything), Bytes{0}) << "one byte";
    EXPECT_EQ(CompressBlock({}, everything), Bytes{}) << "no bytes";
    Bytes zeros(4000, 0);
    EXPECT_EQ(CompressBlock(zeros, {}), zeros) << "empty list";
    EXPECT_EQ(CompressBlock(zeros, {{CompressionMethod::PKWare, 0}}), zeros) << "PKWARE alone";
    Bytes random = Random(3000, 9);
    EXPECT_EQ(CompressBlock(random, everything), random) << "incompressible";
}

TEST(TComp, TheSmallestBlockWinsAndTiesGoToTheLaterPair) {
    Bytes plain = Records(20000, 4);
    std::vector<CompressionPair> all;
    size_t smallest = plain.size();
    uint8_t winner = 0;
    for (uint8_t method : kProducedMethods) {
        all.push_back({method, 0});
        size_t size = CompressBlock(plain, {{method, 0}}).size();
        if (size <= smallest) smallest = size, winner = method;
    }
    Bytes best = CompressBlock(plain, all);
    EXPECT_EQ(best.size(), smallest);
    EXPECT_EQ(best[0], winner);

    // zlib levels 9 and 1 can give blocks of one length that differ only in
    // the level bits of the zlib header: the later pair's block is kept.
    bool levelsTie = false;
    for (uint32_t seed = 0; seed < 200 && !levelsTie; seed++) {
        Bytes small = seed == 0 ? Bytes(200, 0) : ZeroHeavy(100 + seed, seed, 60, 8);
        Bytes level9 = CompressBlock(small, {{CompressionMethod::Zlib, 1}});
        Bytes level1 = CompressBlock(small, {{CompressionMethod::Zlib, 2}});
        if (level9.size() != level1.size() || level9 == level1) continue;
        levelsTie = true;
        EXPECT_EQ(CompressBlock(small, {{CompressionMethod::Zlib, 1}, {CompressionMethod::Zlib, 2}}), level1);
        EXPECT_EQ(CompressBlock(small, {{CompressionMethod::Zlib, 2}, {CompressionMethod::Zlib, 1}}), level9);
    }
    EXPECT_TRUE(levelsTie);

    // A tie between sparse and zlib: search the first input that gives one.
    bool found = false;
    for (uint32_t k = 0; k < 3000 && !found; k++) {
        Bytes candidate = Records(20 + k % 600, k / 600);
        size_t sparse = CompressBlock(candidate, {{CompressionMethod::Sparse, 0}}).size();
        size_t zlib = CompressBlock(candidate, {{CompressionMethod::Zlib, 0}}).size();
        if (sparse != zlib || sparse == candidate.size()) continue;
        found = true;
        Bytes both = CompressBlock(candidate, {{CompressionMethod::Sparse, 0}, {CompressionMethod::Zlib, 0}});
        EXPECT_EQ(both.size(), zlib);
        EXPECT_EQ(both[0], CompressionMethod::Zlib);
    }
    EXPECT_TRUE(found);
}

// Every produced method, with separate, identical and overlapping buffers.
TEST(TComp, RoundTripsInEveryBufferArrangement) {
    for (const Bytes& plain : Inputs()) {
        const uint32_t n = (uint32_t)plain.size();
        for (uint8_t method : kProducedMethods) {
            std::string what = std::to_string(n) + " bytes, method " + std::to_string(method);
            Bytes block = CompressBlock(plain, {{method, 0}});
            ASSERT_LT(block.size(), plain.size()) << what;
            ASSERT_EQ(block[0], method) << what;
            const uint32_t m = (uint32_t)block.size();

            Bytes decoded;
            ASSERT_TRUE(DecompressBlock(block, n, &decoded)) << what;
            EXPECT_EQ(decoded, plain) << what;

            // Compressed in place, the block is the same.
            Bytes buffer = plain;
            uint32_t length = 0;
            bool done = false;
            const CompressionPair pair = {method, 0};
            ASSERT_TRUE(System_TComp::Compress(buffer.data(), &length, &done, buffer.data(), n, 1, &pair)) << what;
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), block) << what;

            // Decompressed in place, from the start and from the tail of the
            // destination (where the sector reader puts a stored block).
            for (uint32_t offset : {0u, n - m}) {
                Bytes room(n, 0xEE);
                memcpy(room.data() + offset, block.data(), m);
                length = n;
                ASSERT_TRUE(System_TComp::Decompress(m, room.data() + offset, &length, room.data()))
                    << what << " at " << offset;
                EXPECT_EQ(length, n);
                EXPECT_EQ(room, plain) << what << " at " << offset;
            }
        }
    }
}

namespace {

// The largest block asked of the allocator while a watch lasts, seen by a
// layer on top of the process's stack (pushed once, passing everything on).
std::atomic<bool> g_watching{false};
std::atomic<uint64_t> g_largest{0};

bool WatchRequest(MemoryLayer* layer, MemoryRequest* request) {
    if (g_watching.load()) g_largest.store(std::max<uint64_t>(g_largest.load(), request->size));
    return MemoryStack::PassDown(layer, request);
}

class LargestAllocation {
public:
    LargestAllocation() {
        static bool pushed = [] {
            static const MemoryLayer watch = {&watch, nullptr, {WatchRequest, nullptr, nullptr, WatchRequest, nullptr}};
            MemoryStack::PushLayer(&watch);
            return true;
        }();
        (void)pushed;
        g_largest.store(0);
        g_watching.store(true);
    }
    ~LargestAllocation() { g_watching.store(false); }
    uint64_t Largest() const { return g_largest.load(); }
};

}  // namespace

// The expected length sizes nothing: a stage reads its input in place (zlib)
// or from a copy of bytes that exist, never from a temporary of the plain
// length, which is only the archive's word.
TEST(TComp, WorkingStorageFollowsTheStoredBytesNotTheExpectedLength) {
    const uint32_t MiB = 1 << 20;
    // The bound: 0 for the block's own length; 1 for what the first of two
    // stages gives (the second stage's input).
    struct Case {
        const char* what;
        Bytes plain;
        uint8_t method;
        uint64_t largest;
    } cases[] = {
        {"zlib", Records(4 * MiB, 1), CompressionMethod::Zlib, 64 * 1024},
        // The stored blocks of the random half make the end of the stream
        // longer than what it decodes to: that much goes aside.
        {"zlib, then noise", Concat({Records(2 * MiB, 2), Random(2 * MiB, 3)}), CompressionMethod::Zlib, 0},
        {"bzip2", Records(2 * MiB, 4), CompressionMethod::Bzip2, 0},
        {"sparse, then zlib", Records(4 * MiB, 5), CompressionMethod::SparseZlib, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t n = (uint32_t)c.plain.size();
        Bytes block = CompressBlock(c.plain, {{c.method, 0}});
        ASSERT_EQ(block[0], c.method);
        const uint32_t m = (uint32_t)block.size();
        // Where the sector reader puts a stored unit: the tail of its own block.
        Bytes room(n, 0xEE);
        memcpy(room.data() + n - m, block.data(), m);
        uint32_t length = n;
        uint64_t largest;
        {
            LargestAllocation watch;
            ASSERT_TRUE(System_TComp::Decompress(m, room.data() + n - m, &length, room.data()));
            largest = watch.Largest();
        }
        EXPECT_EQ(length, n);
        EXPECT_TRUE(room == c.plain);
        uint64_t bound = c.largest;
        if (bound == 0) {
            bound = m;
        } else if (bound == 1) {
            Bytes middle(n);
            uint32_t produced = n;
            ASSERT_TRUE(TCompStage::DecompressZlib(middle.data(), &produced, block.data() + 1, m - 1));
            bound = produced;
        }
        EXPECT_LE(largest, bound);
        EXPECT_LT(largest, n);
    }

    // A small block that claims far more: only its own bytes are worked on.
    Bytes small = CompressBlock(Records(8192, 6), {{CompressionMethod::SparseZlib, 0}});
    ASSERT_EQ(small[0], CompressionMethod::SparseZlib);
    Bytes huge(64 * MiB);
    uint32_t length = (uint32_t)huge.size();
    uint64_t largest;
    {
        LargestAllocation watch;
        EXPECT_TRUE(System_TComp::Decompress((uint32_t)small.size(), small.data(), &length, huge.data()));
        largest = watch.Largest();
    }
    EXPECT_EQ(length, 8192u) << "the caller compares";
    EXPECT_LE(largest, 8192u);
}

// In place with several pairs and two-stage methods: every working buffer
// the loop can need at once is in use.
TEST(TComp, InPlaceWithTheWholeList) {
    const std::vector<CompressionPair> list = {{0x22, 0}, {0x02, 2}, {0x30, 0}, {0x20, 0}, {0x22, 1}, {0x12, 0}};
    for (const Bytes& plain : Inputs()) {
        Bytes expected = CompressBlock(plain, list);
        Bytes buffer = plain;
        uint32_t length = 0;
        bool done = false;
        ASSERT_TRUE(System_TComp::Compress(buffer.data(), &length, &done, buffer.data(), (uint32_t)plain.size(),
                                           (uint32_t)list.size(), list.data()));
        buffer.resize(length);
        EXPECT_EQ(buffer, expected);
        Bytes decoded;
        ASSERT_TRUE(DecompressBlock(buffer, (uint32_t)plain.size(), &decoded));
        EXPECT_EQ(decoded, plain);
    }
}

TEST(TComp, AFailingStageFailsTheBlock) {
    // zlib decodes, but what it holds is a sparse block whose runs stop short.
    const Bytes badSparse = {0, 0, 0, 200, 0x7F, 0x80, 1};
    Bytes inner(64);
    uint32_t length = (uint32_t)inner.size();
    ASSERT_TRUE(TCompStage::CompressZlib(inner.data(), &length, badSparse.data(), (uint32_t)badSparse.size(), 0));
    inner.resize(length);
    Bytes block = {CompressionMethod::SparseZlib};
    block.insert(block.end(), inner.begin(), inner.end());
    Bytes decoded;
    EXPECT_FALSE(DecompressBlock(block, 200, &decoded));
}

// Two-stage methods whose first stage is PKWARE DCL and second ADPCM: the
// result is the ADPCM decoding of the exploded bytes.
TEST(TComp, ExplodeThenAdpcm) {
    Bytes adpcm = {0, 0, 100, 0, 200, 0};
    for (int i = 0; i < 200; i++) adpcm.push_back((uint8_t)(i * 37 % 0x80));
    for (uint8_t method : {CompressionMethod::PKWareAdpcmMono, CompressionMethod::PKWareAdpcmStereo}) {
        bool stereo = method == CompressionMethod::PKWareAdpcmStereo;
        Bytes expected(1024);
        uint32_t expectedLength = (uint32_t)expected.size();
        auto stage = stereo ? TCompStage::DecompressAdpcmStereo : TCompStage::DecompressAdpcmMono;
        ASSERT_TRUE(stage(expected.data(), &expectedLength, adpcm.data(), (uint32_t)adpcm.size()));
        expected.resize(expectedLength);

        Bytes block = {method};
        Bytes imploded = ImplodeLiterals(adpcm, 6);
        block.insert(block.end(), imploded.begin(), imploded.end());
        Bytes decoded;
        ASSERT_TRUE(DecompressBlock(block, expectedLength, &decoded)) << (int)method;
        EXPECT_EQ(decoded, expected) << (int)method;
    }
}

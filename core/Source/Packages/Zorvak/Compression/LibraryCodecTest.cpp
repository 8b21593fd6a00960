// The library codecs: zlib, bzip2, LZMA and PKWARE DCL, against the streams
// of the real tools (TestData.sh) and at their edges.
#include <gtest/gtest.h>

#include <C/LzmaDec.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Packages/Zorvak/Compression/CompressionTestSupport.h"
#include "Packages/Zorvak/Compression/TComp.h"
#include "Packages/Zorvak/Compression/TCompLocal.h"
#include "System/Thread/Thread.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::CompressionTest;

namespace {

// Runs the library codecs in two ways: as whole blocks with a method byte, through CompressBlock
// and DecompressBlock, and as single stages called directly, where the length holds the room on
// entry and the size of the result on return. The inputs and the tools' streams come from the test
// data. The ScratchArena tests at the end check the memory that zlib works in, first in one thread
// and then with four threads compressing at once.
const char* const kCompressible[] = {"text", "small", "zeros"};
const char* const kAll[] = {"text", "small", "zeros", "random"};

Bytes Input(const std::string& name) {
    // EXPECT does not leave the function: a missing file marks the test as failed, but the caller
    // still gets empty data and runs on with it.
    Bytes data = TestSupport::ReadDataVector(name + ".bin");
    EXPECT_FALSE(data.empty()) << "run TestData.sh and set VARDMOOR_TESTDATA (" << name << ")";
    return data;
}

Bytes Prefixed(std::initializer_list<uint8_t> prefix, const Bytes& stream) {
    Bytes block(prefix);
    block.insert(block.end(), stream.begin(), stream.end());
    return block;
}

// One compression stage with room to spare, so the stream is whole.
Bytes RunEncoder(TCompStage::Encoder stage, const Bytes& plain, uint8_t parameter) {
    // Incompressible data grows a little and a stage fails when its output does not fit, so the
    // room is well above the input: 300 bytes get 1624.
    Bytes buffer(plain.size() * 2 + 1024);
    uint32_t length = (uint32_t)buffer.size();
    EXPECT_TRUE(stage(buffer.data(), &length, plain.data(), (uint32_t)plain.size(), parameter));
    buffer.resize(length);
    return buffer;
}

}  // namespace

// Their streams decode through the dispatcher once the method byte (and for
// LZMA the 0x00) is put in front. The LZMA tools write an end marker and an
// unknown length; the expected length bounds the output all the same.
TEST(LibraryCodecs, StreamsOfTheRealToolsDecompress) {
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    struct Tool {
        const char* suffix;
        std::initializer_list<uint8_t> prefix;
    } tools[] = {
        {".pyzlib", {CompressionMethod::Zlib}},  {".zlib0", {CompressionMethod::Zlib}},
        {".pybz2", {CompressionMethod::Bzip2}},  {".bz2", {CompressionMethod::Bzip2}},
        {".pylzma", {CompressionMethod::LZMA, 0x00}}, {".xzlzma", {CompressionMethod::LZMA, 0x00}},
    };
    for (const char* name : kCompressible) {
        Bytes plain = Input(name);
        for (const Tool& tool : tools) {
            Bytes stream = TestSupport::ReadDataVector(std::string(name) + tool.suffix);
            ASSERT_FALSE(stream.empty()) << name << tool.suffix;
            Bytes block = Prefixed(tool.prefix, stream);
            ASSERT_LT(block.size(), plain.size()) << name << tool.suffix;
            Bytes decoded;
            ASSERT_TRUE(DecompressBlock(block, (uint32_t)plain.size(), &decoded)) << name << tool.suffix;
            EXPECT_EQ(decoded, plain) << name << tool.suffix;
        }
    }
}

// The machine's zlib and bzip2 are the versions the project links, so with
// the same parameters our streams are theirs byte for byte: standard
// streams, made with the window, level and block size the format asks for.
TEST(LibraryCodecs, OurStreamsAreTheToolsStreams) {
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    for (const char* name : kAll) {
        Bytes plain = Input(name);
        // The parameter is also the last character of the file name, so parameter 2 is compared
        // with the stream in .zlib2.
        for (uint8_t parameter = 0; parameter <= 2; parameter++) {
            Bytes theirs = TestSupport::ReadDataVector(std::string(name) + ".zlib" + std::to_string(parameter));
            EXPECT_EQ(RunEncoder(TCompStage::CompressZlib, plain, parameter), theirs)
                << name << " zlib " << (int)parameter;
        }
        Bytes ours = RunEncoder(TCompStage::CompressBzip2, plain, 0);
        EXPECT_EQ(ours, TestSupport::ReadDataVector(std::string(name) + ".bz2")) << name << " bzip2";
        EXPECT_EQ(ours, TestSupport::ReadDataVector(std::string(name) + ".pybz2")) << name << " bz2 module";
    }
}

// Our blocks, stripped of the method byte (and LZMA's 0x00), for the tools
// to read back: TestCheck.sh runs python3's modules, bzip2 and xz over them
// once the tests are done.
TEST(LibraryCodecs, WritesOurStreamsForTheTools) {
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    const struct {
        uint8_t method;
        const char* suffix;
        size_t strip;
    } forms[] = {{CompressionMethod::Zlib, ".ours.zlib", 1},
                 {CompressionMethod::Bzip2, ".ours.bz2", 1},
                 {CompressionMethod::LZMA, ".ours.lzma", 2}};
    for (const char* name : kCompressible) {
        Bytes plain = Input(name);
        for (const auto& form : forms) {
            Bytes block = CompressBlock(plain, {{form.method, 0}});
            // Without a gain CompressBlock returns the plain data, and stripping its first bytes
            // would leave the tools something that is no stream at all.
            ASSERT_EQ(block[0], form.method) << name << form.suffix;
            std::string path = TestSupport::DataPath(name + std::string(form.suffix));
            ASSERT_TRUE(TestSupport::WriteBytes(path, Bytes(block.begin() + form.strip, block.end()))) << path;
        }
    }
}

TEST(LibraryCodecs, ZlibWindowFollowsTheBlockSize) {
    const struct {
        uint32_t length;
        int bits;
    } cases[] = {{0, 8},      {256, 8},    {257, 9},     {300, 9},     {512, 9},       {513, 10},
                 {1024, 10},  {4096, 12},  {4097, 13},   {16384, 14},  {16385, 15},    {1u << 20, 15}};
    // The expected value is the smallest window that holds the block, kept between 8 and 15 bits:
    // 512 bytes fit in 2^9, 513 need 10 bits, and 1 << 20 stays at 15.
    for (const auto& c : cases) EXPECT_EQ(TCompStage::ZlibWindowBits(c.length), c.bits) << c.length;

    // 300 bytes: window bits 9, so the zlib header starts 0x18.
    Bytes plain = Input("small");
    // The header byte expected below depends on this size; above 512 bytes the window and with it
    // the byte would change.
    ASSERT_EQ(plain.size(), 300u);
    Bytes block = CompressBlock(plain, {{CompressionMethod::Zlib, 0}});
    ASSERT_GT(block.size(), 2u);
    EXPECT_EQ(block[0], CompressionMethod::Zlib);
    // The low half, 8, stands for deflate, and the high half is the window bits less 8, so 9 bits
    // give 1.
    EXPECT_EQ(block[1], 0x18);
}

TEST(LibraryCodecs, ZlibAndBzip2RejectBadStreams) {
    Bytes plain = Input("text");
    for (uint8_t method : {CompressionMethod::Zlib, CompressionMethod::Bzip2}) {
        Bytes block = CompressBlock(plain, {{method, 0}});
        ASSERT_EQ(block[0], method);
        Bytes decoded;
        // The Huffman stage stops at the capacity and succeeds, but these two must fail when even
        // one byte of output has no room.
        EXPECT_FALSE(DecompressBlock(block, (uint32_t)plain.size() - 1, &decoded)) << "output past the capacity";
        Bytes truncated(block.begin(), block.end() - 7);
        EXPECT_FALSE(DecompressBlock(truncated, (uint32_t)plain.size(), &decoded)) << "stream ends early";
        Bytes corrupt = block;
        // The flipped bits either break the coding or yield data that does not match the checksum
        // in the stream, an Adler-32 for zlib and a CRC for bzip2.
        corrupt[corrupt.size() / 2] ^= 0x55;
        EXPECT_FALSE(DecompressBlock(corrupt, (uint32_t)plain.size(), &decoded)) << "corrupt stream";
    }
}

TEST(LibraryCodecs, Bzip2ReportsNoGainForIncompressibleData) {
    Bytes plain = Input("random");
    Bytes buffer(plain.size());
    // The room is one byte less than the input, so a stream that does not shrink cannot fit. The
    // failure also shows in the length, which comes back as the input's size.
    uint32_t length = (uint32_t)plain.size() - 1;
    EXPECT_FALSE(TCompStage::CompressBzip2(buffer.data(), &length, plain.data(), (uint32_t)plain.size(), 0));
    EXPECT_EQ(length, plain.size());
    Bytes block = CompressBlock(plain, {{CompressionMethod::Bzip2, 0}});
    EXPECT_EQ(block, plain) << "stored";
}

TEST(LibraryCodecs, LzmaDictionaryIsTheNextPowerOfTwo) {
    const struct {
        uint32_t length;
        uint32_t dictionary;
    } cases[] = {{0, 1},
                 {1, 2},
                 {4095, 4096},
                 {4096, 8192},
                 {(1u << 25) - 1, 0x2000000},
                 {1u << 25, 0x4000000},
                 {0xFFFFFFFFu, 0x4000000}};
    // The dictionary doubles once for each significant bit of the length, so it is larger than the
    // length even when that is a power of two: 4095 has 12 bits and gives 4096, while 4096 has 13
    // and gives 8192. Doubling stops once the value passes 0x2000000, so even 0xFFFFFFFF gives no
    // more than 0x4000000.
    for (const auto& c : cases) EXPECT_EQ(TCompStage::LzmaDictionarySize(c.length), c.dictionary) << c.length;
}

// Only the fixed bytes of the header are pinned; the encoded bytes are the
// SDK's business.
TEST(LibraryCodecs, LzmaBlockHeader) {
    Bytes plain = ZeroHeavy(4096, 5, 40, 30);
    Bytes block = CompressBlock(plain, {{CompressionMethod::LZMA, 0}});
    ASSERT_LT(block.size(), plain.size());
    EXPECT_EQ(block[0], CompressionMethod::LZMA);
    EXPECT_EQ(block[1], 0x00);
    CLzmaProps properties;
    // The method byte and the 0x00 come first, so the five property bytes are at 2 to 6 and the
    // plain length is at 7 to 14.
    ASSERT_EQ(LzmaProps_Decode(&properties, block.data() + 2, LZMA_PROPS_SIZE), SZ_OK);
    EXPECT_EQ(properties.dicSize, 8192u);
    // 4096 is 0x1000, stored with its lowest byte first.
    EXPECT_EQ(Bytes(block.begin() + 7, block.begin() + 15), (Bytes{0x00, 0x10, 0, 0, 0, 0, 0, 0}));
    Bytes decoded;
    ASSERT_TRUE(DecompressBlock(block, 4096, &decoded));
    EXPECT_EQ(decoded, plain);
}

TEST(LibraryCodecs, LzmaRoundTripsSmallAndLargeBlocks) {
    for (uint32_t n : {2u, 3u, 5u, 17u, 64u, 300u, 5000u, 70000u}) {
        Bytes plain = ZeroHeavy(n, n, 50, 20);
        Bytes buffer(n + 64);
        uint32_t length = (uint32_t)buffer.size();
        // The stage is called directly and given 64 bytes more than the input, because the 14
        // header bytes alone make the smallest blocks grow.
        ASSERT_TRUE(TCompStage::CompressLzma(buffer.data(), &length, plain.data(), n, 0)) << n;
        buffer.resize(length);
        Bytes decoded(n);
        uint32_t plainLength = n;
        ASSERT_TRUE(TCompStage::DecompressLzma(decoded.data(), &plainLength, buffer.data(), length)) << n;
        EXPECT_EQ(plainLength, n);
        EXPECT_EQ(decoded, plain) << n;
    }
}

TEST(LibraryCodecs, LzmaRejectsBadBlocks) {
    Bytes plain = Input("text");
    Bytes block = CompressBlock(plain, {{CompressionMethod::LZMA, 0}});
    // If the text had been stored instead, the changes below would hit plain data and prove
    // nothing about the decoder.
    ASSERT_EQ(block[0], CompressionMethod::LZMA);
    Bytes decoded;

    Bytes thirteen(block.begin(), block.begin() + 13);
    EXPECT_FALSE(DecompressBlock(thirteen, (uint32_t)plain.size(), &decoded)) << "13-byte block";
    uint32_t length = 64;
    Bytes out(64);
    // The stage needs 14 header bytes before any stream, so 13 is one short. The block above
    // leaves it only 12 after the method byte.
    EXPECT_FALSE(TCompStage::DecompressLzma(out.data(), &length, block.data() + 1, 13)) << "13 bytes of stage data";

    Bytes marker = block;
    marker[1] = 0x01;
    EXPECT_FALSE(DecompressBlock(marker, (uint32_t)plain.size(), &decoded)) << "second byte not 0x00";
    Bytes properties = block;
    // One byte packs the three values as (pb * 5 + lp) * 9 + lc, so 224 is the largest valid one.
    properties[2] = 225;  // lc/lp/pb beyond 9 * 5 * 5
    EXPECT_FALSE(DecompressBlock(properties, (uint32_t)plain.size(), &decoded)) << "invalid properties";
    Bytes truncated(block.begin(), block.begin() + block.size() / 2);
    EXPECT_FALSE(DecompressBlock(truncated, (uint32_t)plain.size(), &decoded)) << "stream ends early";
}

TEST(LibraryCodecs, LzmaReportsNoGainWhenTheOutputIsFull) {
    Bytes plain = Input("random");
    Bytes buffer(plain.size());
    uint32_t length = (uint32_t)plain.size() - 1;
    // The output stream refuses the write that does not fit and stays marked as overflowed; the
    // stage then fails and sets the length to the input's size.
    EXPECT_FALSE(TCompStage::CompressLzma(buffer.data(), &length, plain.data(), (uint32_t)plain.size(), 0));
    EXPECT_EQ(length, plain.size());
}

// The public test vector of PKWARE DCL, with copies from the dictionary.
TEST(LibraryCodecs, ExplodeDecodesTheKnownVector) {
    // After the two header bytes come the literals A and I, a copy of 11 bytes from distance 2,
    // and the end code: 2 + 11 = 13. The copy reads bytes that it has itself just written, so it
    // must run forward one byte at a time.
    const Bytes imploded = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    const std::string expected = "AIAIAIAIAIAIA";

    Bytes output(32, 0xCC);
    uint32_t length = 13;
    ASSERT_TRUE(System_TComp::Explode(output.data(), &length, imploded.data(), (uint32_t)imploded.size()));
    EXPECT_EQ(std::string(output.begin(), output.begin() + length), expected);

    Bytes block = Prefixed({CompressionMethod::PKWare}, imploded);
    Bytes decoded;
    ASSERT_TRUE(DecompressBlock(block, 13, &decoded));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), expected);

    // One byte short of room: a failure, and nothing past the capacity.
    std::fill(output.begin(), output.end(), 0xCC);
    // The copy would end at byte 13, so the room runs out in the middle of it.
    length = 12;
    EXPECT_FALSE(System_TComp::Explode(output.data(), &length, imploded.data(), (uint32_t)imploded.size()));
    for (size_t i = 12; i < output.size(); i++) EXPECT_EQ(output[i], 0xCC);

    // Without its last byte the end code is never read.
    length = 32;
    // The last seven bits of the end code lie in the byte left out here.
    EXPECT_FALSE(System_TComp::Explode(output.data(), &length, imploded.data(), (uint32_t)imploded.size() - 1));
}

TEST(LibraryCodecs, ExplodeDecodesLiteralStreams) {
    for (int bits : {4, 5, 6}) {
        for (uint32_t n : {0u, 1u, 7u, 1000u, 5000u}) {
            Bytes plain = Random(n, n + (uint32_t)bits);
            Bytes imploded = ImplodeLiterals(plain, bits);
            Bytes output(n + 16, 0xCC);
            // Room for exactly n bytes must be enough, as the end code after the last literal
            // produces no output. At 5000 bytes the output is also longer than the largest
            // dictionary, 4096 bytes.
            uint32_t length = n;
            ASSERT_TRUE(System_TComp::Explode(output.data(), &length, imploded.data(), (uint32_t)imploded.size()))
                << bits << " " << n;
            EXPECT_EQ(Bytes(output.begin(), output.begin() + length), plain) << bits << " " << n;

            // For an empty input n - 1 would wrap to 0xFFFFFFFF and claim room that the buffer
            // does not have.
            if (n == 0) continue;
            std::fill(output.begin(), output.end(), 0xCC);
            length = n - 1;
            EXPECT_FALSE(System_TComp::Explode(output.data(), &length, imploded.data(), (uint32_t)imploded.size()))
                << "exceeds the capacity " << bits << " " << n;
            for (size_t i = n - 1; i < output.size(); i++) ASSERT_EQ(output[i], 0xCC) << "written past the capacity";
        }
    }
}

TEST(LibraryCodecs, ExplodeRejectsBadHeaders) {
    const Bytes cases[] = {
        {},
        {0x00},
        {0x01, 0x04, 0x00, 0x00},  // coded literals: not supported by the decoder
        {0x02, 0x04, 0x00, 0x00},  // no such literal mode
        {0x00, 0x07, 0x00, 0x00},  // no such dictionary size
    };
    // The first two entries are too short to hold even the two header bytes.
    for (const Bytes& imploded : cases) {
        Bytes output(64);
        uint32_t length = 64;
        EXPECT_FALSE(System_TComp::Explode(output.data(), &length, imploded.data(), (uint32_t)imploded.size()))
            << imploded.size();
    }
}

TEST(LibraryCodecs, PKWareIsNeverChosen) {
    Bytes plain = Input("zeros");
    // Even a block of zeros comes back as it went in, without a method byte.
    EXPECT_EQ(CompressBlock(plain, {{CompressionMethod::PKWare, 0}}), plain);
}

TEST(ScratchArena, HandsOutTheBlockThenTheHeap) {
    ScratchArena* arena = ScratchArena::Current();
    ASSERT_EQ(arena, ScratchArena::Current()) << "one per thread";
    arena->Begin();
    uint8_t* a = (uint8_t*)ScratchArena::Allocate(arena, 1, 5);
    uint8_t* b = (uint8_t*)ScratchArena::Allocate(arena, 3, 4);
    EXPECT_EQ(a, arena->block);
    // The first request is 1 * 5 bytes and takes up 8, so the second piece starts at offset 8.
    EXPECT_EQ(b, arena->block + 8) << "sizes rounded up to 4";
    uint8_t* big = (uint8_t*)ScratchArena::Allocate(arena, 1000, 1000);
    ASSERT_NE(big, nullptr);
    // A million bytes must come from outside the block, and the memset below writes to all of them
    // to show that they are really there.
    EXPECT_TRUE(big < arena->block || big >= arena->block + ScratchArena::Size);
    memset(big, 1, 1000000);
    ScratchArena::Free(arena, big);
    ScratchArena::Free(arena, a);  // inside the block: ignored
    arena->End();

    arena->Begin();
    // Begin goes back to the start of the block, so pieces handed out before it must no longer be
    // in use.
    EXPECT_EQ(ScratchArena::Allocate(arena, 1, 1), arena->block) << "each zlib call starts afresh";
    arena->End();
}

namespace {

// One worker's input and results. The worker writes arena and ok, and the main thread reads them
// only after Wait, so they need no lock.
struct ZlibJob {
    Bytes plain;
    ScratchArena* arena = nullptr;
    bool ok = false;
};

uint32_t RunZlibJob(void* argument) {
    ZlibJob* job = (ZlibJob*)argument;
    job->arena = ScratchArena::Current();
    job->ok = true;
    // The rounds take the parameters 0, 1 and 2 in turn and stop at the first failure. The size
    // check makes sure that the block was really compressed, since a stored one would also come
    // back equal.
    for (int round = 0; round < 20 && job->ok; round++) {
        Bytes block = CompressBlock(job->plain, {{CompressionMethod::Zlib, (uint8_t)(round % 3)}});
        Bytes decoded;
        job->ok = block.size() < job->plain.size() && DecompressBlock(block, (uint32_t)job->plain.size(), &decoded) &&
                  decoded == job->plain;
    }
    return 0;
}

}  // namespace

// Each thread deflates in its own arena.
TEST(ScratchArena, ThreadsCompressAtOnce) {
    ZlibJob jobs[4];
    ThreadRecord* threads[4] = {};
    for (int i = 0; i < 4; i++) {
        // The blocks run from 20000 to 23000 bytes, so no two threads work on the same data.
        jobs[i].plain = ZeroHeavy(20000 + 1000 * i, i, 60, 50);
        ASSERT_TRUE(Thread::Create(RunZlibJob, &jobs[i], &threads[i], "zlib test", 0, 0));
    }
    for (int i = 0; i < 4; i++) {
        // The jobs live on this stack frame and the workers hold pointers into it, so each thread
        // has to finish before its result is read and before the test returns.
        ASSERT_TRUE(Thread::Wait(threads[i]));
        Thread::Release(threads[i]);
        EXPECT_TRUE(jobs[i].ok) << i;
    }
    // The main thread's arena lives on, so no worker can have been given it.
    for (int i = 0; i < 4; i++) EXPECT_NE(jobs[i].arena, ScratchArena::Current());
}

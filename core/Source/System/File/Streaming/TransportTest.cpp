// The transport: block alignment, part splitting and digests, and byte
// ranges from "file://" and from real servers that answer well and badly.
#include <gtest/gtest.h>

#include "System/File/Streaming/StreamingTestSupport.h"
#include "System/Hash/Hash.h"

using namespace Vardmoor;
using namespace Vardmoor::StreamTest;

namespace {

TEST(Transport, AlignRangeCoversWholeBlocksAndTheirDigests)
{
    struct Case {
        uint32_t block;
        int64_t first, last, size;
        int64_t remoteFirst, remoteLast;
        uint32_t inBlock;
    } cases[] = {
        {100, 95, 104, 1000, 0, 263, 95},      // two blocks, wanted bytes 95 into the data
        {100, 150, 198, 199, 132, 262, 50},    // up to the last block's digest, no further
        {100, 0, 99, 1000, 0, 131, 0},
        {100, 200, 200, 1000, 264, 395, 0},
        {1000, 16380, 16389, 83154, 16512, 17543, 380},
    };
    for (const Case& c : cases) {
        Transport::AlignedRange r = Transport::AlignRange(c.block, c.first, c.last, c.size);
        EXPECT_EQ(r.first, c.remoteFirst) << c.first;
        EXPECT_EQ(r.last, c.remoteLast) << c.first;
        EXPECT_EQ(r.inBlock, c.inBlock) << c.first;
    }
}

TEST(Transport, SplitRangeNamesEachPart)
{
    // B 100, S 1000: each part holds 1000 data bytes and 10 digests.
    std::vector<Transport::DownloadPiece> pieces = Transport::SplitRange("u", 100, 1000, 1188, 2700);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].url, "u.0");
    EXPECT_EQ(pieces[0].first, 1188);
    EXPECT_EQ(pieces[0].last, 1319);
    EXPECT_EQ(pieces[1].url, "u.1");
    EXPECT_EQ(pieces[1].first, 0);
    EXPECT_EQ(pieces[1].last, 1319);
    EXPECT_EQ(pieces[2].url, "u.2");
    EXPECT_EQ(pieces[2].first, 0);
    EXPECT_EQ(pieces[2].last, 2700 - 2 * 1320);
}

std::string Hex(const Bytes& data)
{
    uint8_t digest[16];
    MD5::Hash(data.data(), uint32_t(data.size()), digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest)
        hex += {digits[b >> 4], digits[b & 15]};
    return hex;
}

Bytes Layout(const Bytes& data, uint32_t block)
{
    Bytes out;
    for (size_t at = 0; at < data.size(); at += block) {
        Bytes piece = Slice(data, at, block);
        std::string hex = Hex(piece);
        out.insert(out.end(), piece.begin(), piece.end());
        out.insert(out.end(), hex.begin(), hex.end());
    }
    return out;
}

TEST(Transport, VerifyBlocksChecksEveryBlock)
{
    Bytes data = Slice(Source(), 0, 170);
    Bytes body = Layout(data, 100);  // a last block of 70 bytes
    Bytes out;
    ASSERT_TRUE(Transport::VerifyBlocks(body.data(), uint32_t(body.size()), 100, &out));
    EXPECT_TRUE(out == data);
    body[150] ^= 1;
    EXPECT_FALSE(Transport::VerifyBlocks(body.data(), uint32_t(body.size()), 100, &out));
    // A tail too short to hold a digest fails instead of reading before it.
    Bytes tail = Layout(Slice(Source(), 0, 100), 100);
    tail.resize(tail.size() + 20, 'a');
    EXPECT_FALSE(Transport::VerifyBlocks(tail.data(), uint32_t(tail.size()), 100, &out));
}

TEST(Transport, FileSchemeAndUnknownSchemes)
{
    std::string url = "FILE://" + TestSupport::DataPath("src.bin");
    Bytes out(100);
    ASSERT_TRUE(Transport::Read(url.c_str(), out.data(), int64_t(Source().size()), 16380, 100));
    EXPECT_TRUE(out == Slice(Source(), 16380, 100));
    // Past the end of the file: not exactly the length.
    EXPECT_FALSE(Transport::Read(url.c_str(), out.data(), 0, int64_t(Source().size()) - 10, 100));
    EXPECT_FALSE(Transport::Read("ftp://127.0.0.1/x", out.data(), 0, 0, 10));
}

TEST(Transport, HttpRangesInEveryLayout)
{
    struct Case {
        const char* path;
        int64_t offset;
        uint32_t length;
    } cases[] = {
        {"/plain/src.bin", 16380, 40},
        {"/blkone/src.bin", 999, 16386},    // across block borders
        {"/blk/src.bin", 39990, 20},        // across the first part border
        {"/blk/src.bin", 0, 83154},         // the whole file over three parts
        {"HTTP://127.0.0.1:0/blk/src.bin", 83150, 4},  // the last bytes; the scheme in capitals
    };
    for (const Case& c : cases) {
        std::string url = c.path[0] == '/' ? Base("lighttpd") + c.path
                                           : "HTTP://127.0.0.1:" + Base("lighttpd").substr(17) + "/blk/src.bin";
        Bytes out(c.length);
        ASSERT_TRUE(Transport::Read(url.c_str(), out.data(), int64_t(Source().size()), c.offset, c.length)) << url;
        EXPECT_TRUE(out == Slice(Source(), size_t(c.offset), c.length)) << url << " " << c.offset;
    }
}

TEST(Transport, BadAnswersFailAfterFiveAttempts)
{
    struct Case {
        const char* mode;
        const char* path;
        int64_t offset;
        const char* text;
        uint32_t status;
    } cases[] = {
        {"drop", "plain/src.bin", 100, "DownloadURL failed", 1},
        {"short", "plain/src.bin", 100, "Downloaded smaller than expected", 0},
        {"wrong", "blkone/src.bin", 100, "MD5 check failed", 0},
        {"s404", "plain/src.bin", 100, "DownloadURL failed - File not found", 3},
        {"s500", "plain/src.bin", 100, "DownloadURL failed", 1},
        // The whole file for a range that does not start at 0: bytes from
        // the wrong place, even though block 0 would pass its digest.
        {"ignore", "plain/src.bin", 100, "DownloadURL failed", 0},
        {"ignore", "blkone/src.bin", 1000, "DownloadURL failed", 0},
        {"stall", "plain/src.bin", 100, "DownloadURL failed - Timed out", 2},
        // A byte at a time, in the body or in the head: each attempt meets
        // its deadline, however often bytes come.
        {"drip", "plain/src.bin", 100, "DownloadURL failed - Timed out", 2},
        {"driphead", "plain/src.bin", 100, "DownloadURL failed - Timed out", 2},
        // The bytes asked for, announced as other bytes.
        {"badrange", "plain/src.bin", 100, "DownloadURL failed", 1},
    };
    for (const Case& c : cases) {
        ServerLog log("peer.log");
        std::string url = Base("peer") + "/" + c.mode + "/" + c.path;
        // Enough to drip for longer than every attempt waits.
        uint32_t length = std::string(c.mode) == "drip" ? 4000 : 50;
        Bytes out(length);
        Debug::ClearErrorChain();
        // Short time-outs only for the stall: a loaded machine may answer
        // slowly, and that must not turn the other answers into time-outs.
        bool stall = std::string(c.mode) == "stall" || std::string(c.mode).rfind("drip", 0) == 0;
        Streaming::SetTimeoutDivisor(stall ? 100 : 1);
        EXPECT_FALSE(Transport::Read(url.c_str(), out.data(), int64_t(Source().size()), c.offset, length)) << url;
        Streaming::SetTimeoutDivisor(1);
        ASSERT_FALSE(ErrorMessages().empty()) << url;
        EXPECT_EQ(ErrorMessages()[0], std::string(c.text) + " - " + url);
        EXPECT_EQ(Debug::GetErrorChain()->value, TransportErrorValue);
        if (c.status) {
            EXPECT_EQ(Debug::GetErrorChain()->code, c.status) << url;
        }
        EXPECT_EQ(log.NewLines().size(), 5u) << url;
    }
}

TEST(Transport, AnswersThatStillServeTheRange)
{
    // A 200 for a range from 0, and an answer that goes on past the range.
    for (const char* mode : {"ignore", "endless"}) {
        std::string url = Base("peer") + "/" + mode + "/plain/src.bin";
        Bytes out(500);
        int64_t offset = std::string(mode) == "ignore" ? 0 : 700;
        ASSERT_TRUE(Transport::Read(url.c_str(), out.data(), int64_t(Source().size()), offset, 500)) << mode;
        EXPECT_TRUE(out == Slice(Source(), size_t(offset), 500)) << mode;
    }
    // Two failures, then a good answer: one read.
    ServerLog log("peer.log");
    std::string url = Base("peer") + "/flaky-2/plain/src.bin";
    Bytes out(64);
    ASSERT_TRUE(Transport::Read(url.c_str(), out.data(), int64_t(Source().size()), 64, 64));
    EXPECT_TRUE(out == Slice(Source(), 64, 64));
    EXPECT_EQ(log.NewLines().size(), 3u);
}

TEST(Transport, AFailedPartFailsTheRead)
{
    // B 100, S 1000: 10 bytes at 995 span parts 0 and 1. Part 0 never comes;
    // part 1's bytes must not stand in for it.
    std::string url = Base("peer") + "/part0bad/b100/t.bin";
    Bytes out(10, 0xEE);
    Debug::ClearErrorChain();
    EXPECT_FALSE(Transport::Read(url.c_str(), out.data(), 2000, 995, 10));
    EXPECT_EQ(ErrorMessages()[0], "DownloadURL failed - File not found - " + url);
    Bytes t = TestSupport::ReadDataVector("t.bin");
    std::string good = Base("lighttpd") + "/b100/t.bin";
    ASSERT_TRUE(Transport::Read(good.c_str(), out.data(), 2000, 995, 10));
    EXPECT_TRUE(out == Slice(t, 995, 10));
}

TEST(Transport, RecordWithBlockSizeZeroFailsAtOnce)
{
    ServerLog log("access.log");
    std::string url = Base("lighttpd") + "/zero/t.bin";
    Bytes out(10);
    Debug::ClearErrorChain();
    EXPECT_FALSE(Transport::Read(url.c_str(), out.data(), 2000, 0, 10));
    EXPECT_EQ(ErrorMessages()[0], "Unknown error - " + url);
    EXPECT_TRUE(log.NewLines().empty());
}

}  // namespace

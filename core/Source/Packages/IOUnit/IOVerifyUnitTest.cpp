// The verify unit: its block sums, its write rules, and a flush that
// catches a file changed behind it.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "Packages/IOUnit/IOUnitLocal.h"
#include "Packages/IOUnit/IOUnitTestSupport.h"
#include "System/File/File.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace {

using IOUnitTest::RandomBytes;
using IOUnitTest::RecordingUnit;
using Bytes = std::vector<uint8_t>;

// The expected sums are the hexadecimal words on the third line of the .sums file. A file with
// fewer lines gives an empty list, which matches only data without blocks.
std::vector<uint32_t> BlockSums(size_t length)
{
    auto lines = TestSupport::ReadDataLines("data" + std::to_string(length) + ".bin.sums");
    std::vector<uint32_t> sums;
    if (lines.size() > 2) {
        std::istringstream words(lines[2]);
        for (std::string word; words >> word;)
            sums.push_back(uint32_t(std::stoul(word, nullptr, 16)));
    }
    return sums;
}

// With a piece equal to the block size, each write starts on a block and only the last may be
// short, as the verify unit demands. Empty data makes no write and succeeds.
bool WriteInPieces(IOUnit* unit, const Bytes& data, uint32_t piece)
{
    for (size_t at = 0; at < data.size(); at += piece)
        if (!unit->Write(data.data() + at, at, uint32_t(std::min<size_t>(piece, data.size() - at))))
            return false;
    return true;
}

TEST(IOVerifyUnit, EachBlockIsSummedWithAdler32FromZero)
{
    // The lengths sit around one block of 4096: 4095 and 4096 bytes give one sum, 4097 gives two,
    // and 100003 gives 25, the last over 1699 bytes.
    for (size_t length : {0, 1, 4095, 4096, 4097, 100003}) {
        Bytes data = TestSupport::ReadDataVector("data" + std::to_string(length) + ".bin");
        ASSERT_EQ(data.size(), length) << "run TestData.sh";
        IOUnit* unit = IOVerifyUnit::Create(0, 4096, IOMemoryUnit::Create(nullptr));
        auto* verify = dynamic_cast<IOVerifyUnitInternal*>(unit);
        ASSERT_NE(verify, nullptr);
        ASSERT_TRUE(WriteInPieces(unit, data, 4096));
        std::vector<uint32_t> expected = BlockSums(length), seen;
        // The list's length is the next block to ask for, so the loop ends at the first unmarked
        // block.
        for (uint32_t sum = 0; verify->GetBlockChecksum(seen.size(), &sum);)
            seen.push_back(sum);
        EXPECT_EQ(seen, expected) << length;
        uint64_t size = 0;
        ASSERT_TRUE(unit->GetSize(&size));
        EXPECT_EQ(size, length);
        ASSERT_TRUE(unit->Flush());
        uint32_t sum = 0;
        EXPECT_FALSE(verify->GetBlockChecksum(0, &sum));  // confirmed blocks are no longer marked
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

TEST(IOVerifyUnit, WritesStartOnABlockAndOnlyTheLastEndsInside)
{
    RecordingUnit* inner = RecordingUnit::Create();
    // The second reference keeps the inner unit readable for the test whatever the chain does with
    // its own; it is given back at the end.
    IOUnit::AddRef(inner);
    IOUnit* unit = IOVerifyUnit::Create(100, 512, inner);
    Bytes data = RandomBytes(1024, 1);
    EXPECT_FALSE(unit->Write(data.data(), 50, 512));   // below the origin
    EXPECT_FALSE(unit->Write(data.data(), 101, 512));  // not on a boundary
    EXPECT_TRUE(inner->requests.empty());
    ASSERT_TRUE(unit->Write(data.data(), 100, 512));
    // Blocks count from the origin, so 612, which is 100 + 512, is a boundary although it is no
    // multiple of 512.
    ASSERT_TRUE(unit->Write(data.data(), 612, 100));  // reaches the end: may be short
    EXPECT_FALSE(unit->Write(data.data(), 100, 100));  // inside the data: must be whole blocks
    // Just the two accepted writes arrived: a refused one is turned down before the inner unit
    // sees it.
    EXPECT_EQ(inner->requests.size(), 2u);
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    // The size is a position in the inner unit, 612 + 100, and so includes the 100 bytes before
    // the origin.
    EXPECT_EQ(size, 712u);
    ASSERT_TRUE(unit->Flush());
    IOUnit::Release(unit);
    IOUnit::Release(inner);
}

TEST(IOVerifyUnit, AFileChangedBehindItFailsTheFlush)
{
    TestSupport::ScratchFolder folder("IOVerifyUnit");
    std::string path = folder / "target.bin";
    IOUnit* unit = IOVerifyUnit::Create(0, 4096, IOFileUnit::Create(nullptr, path.c_str(), 0x107));
    ASSERT_NE(unit, nullptr);
    Bytes data = RandomBytes(3 * 4096 + 100, 2);
    ASSERT_TRUE(WriteInPieces(unit, data, 4096));
    ASSERT_TRUE(unit->Flush());
    // The flush above cleared all the marks, so this write leaves block 1 as the only one to be
    // read back.
    ASSERT_TRUE(unit->Write(data.data() + 4096, 4096, 4096));  // block 1 again
    // Byte 5000 lies in block 1, which spans 4096 to 8191. Another process changes three bytes
    // there, and conv=notrunc keeps the rest of the file.
    std::string out = TestSupport::RunLinux("printf XYZ | dd of='" + TestSupport::UnixPath(path) +
                                         "' bs=1 seek=5000 conv=notrunc 2>/dev/null; echo done");
    ASSERT_EQ(out.substr(0, 4), "done");
    EXPECT_FALSE(unit->Flush());
    EXPECT_FALSE(unit->Flush());  // the block stays marked
    // Cut before the changed block: nothing past the new end is read back.
    ASSERT_TRUE(unit->SetSize(4096));
    // The new end at 4096 makes block 1 the first one dropped, so its mark is gone and there is
    // nothing left to compare.
    EXPECT_TRUE(unit->Flush());
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(TestSupport::LinuxFileSize(path), 4096);
}

// The repack engine's unbuffered archive target: a cache of four 1 MiB
// blocks over a verify unit over the unbuffered file unit.
TEST(IOVerifyUnit, TheUnbufferedArchiveTargetChainWritesExactlyItsData)
{
    TestSupport::ScratchFolder folder("IOVerifyUnitTarget");
    std::string path = folder / "target.zvk";
    IOUnit* unit = IOAlignUnit::Create(nullptr, 0, 0x100000, 4, true, true, 0x10000,
                                       IOVerifyUnit::Create(0, 0x100000, IOFileUnit::Create(nullptr, path.c_str(), 0x247)));
    ASSERT_NE(unit, nullptr);
    // Two whole blocks of 1 MiB and a partial third, so the data ends neither on a block nor on a
    // sector.
    Bytes data = RandomBytes(0x280000 + 1000, 3);
    std::mt19937 random(4);
    for (size_t at = 0; at < data.size();) {
        // Pieces of 1 to 300000 bytes ignore the block boundaries. The cache has to gather them
        // into writes that start on a block, or the verify unit would refuse them.
        size_t piece = std::min<size_t>(data.size() - at, 1 + random() % 300000);
        ASSERT_TRUE(unit->Write(data.data() + at, at, uint32_t(piece)));
        at += piece;
    }
    ASSERT_TRUE(unit->Flush());
    Bytes back(data.size());
    ASSERT_TRUE(unit->Read(back.data(), 0, uint32_t(back.size()), nullptr));
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(IOUnit::Release(unit));
    // Checked after the release, once the chain has closed the file: its length must be the exact
    // byte count, with no padding left from aligned writes.
    EXPECT_EQ(TestSupport::LinuxFileSize(path), (long long)data.size());
    EXPECT_TRUE(TestSupport::ReadByteVector(path) == data);
}

}  // namespace
}  // namespace Vardmoor

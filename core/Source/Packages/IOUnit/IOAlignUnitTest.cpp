// The align unit over a recording unit: the requests it sends down, its
// range errors, write-back, and a model check of its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Packages/IOUnit/IOUnitTestSupport.h"
#include "System/Debug/Debug.h"

namespace Vardmoor {
namespace {

using IOUnitTest::RandomBytes;
using IOUnitTest::RecordingUnit;
using IOUnitTest::Request;
using Bytes = std::vector<uint8_t>;
using Requests = std::vector<Request>;

// The arguments of IOAlignUnit::Create that the tests vary. The defaults give a single cached
// block of 512 bytes with all three flags on, so a test sets just the fields it is about.
struct Shape {
    uint32_t blockSize = 512;
    uint32_t entries = 1;
    bool wholeRun = true;
    bool exactSize = true;
    bool keepCache = true;
    // The lowest position the unit accepts. Positions are not shifted by it: with an origin of
    // 100, position 990 still reads byte 990 of the inner unit.
    uint64_t origin = 0;
};

// Releasing the returned unit also gives up the caller's reference to inner. A test that looks at
// inner after that takes a reference of its own first.
IOUnit* MakeAlign(RecordingUnit* inner, const Shape& s)
{
    return IOAlignUnit::Create(nullptr, s.origin, s.blockSize, s.entries, s.wholeRun, s.exactSize, 1, s.keepCache,
                               inner);
}

// Leaves out the reads, since changing part of a block can make the unit fetch the rest of it
// first. The order of the writes is kept, and the tests compare it.
Requests Writes(const RecordingUnit* unit)
{
    Requests out;
    for (const Request& r : unit->requests)
        if (r.operation == 'w')
            out.push_back(r);
    return out;
}

// Looks at the newest entry of the error chain as well as the code. Callers set the code to 0
// before the failing call, so that a Range left by an earlier call cannot pass for this one.
bool LastErrorIs(const char* text)
{
    ErrorChainEntry* top = Debug::GetErrorChain();
    return Debug::GetErrorCode() == ErrorCode::Range && top && top->message && strcmp(top->message, text) == 0;
}

TEST(IOAlignUnit, ReadsAtAndPastTheEndAndBelowTheOrigin)
{
    RecordingUnit* inner = RecordingUnit::Create(RandomBytes(1000, 1));
    Shape shape;
    shape.origin = 100;
    IOUnit* unit = MakeAlign(inner, shape);
    ASSERT_NE(unit, nullptr);
    uint8_t buffer[64];
    // Starts at a value other than 0, so the checks below show that Read stored the 0 itself.
    uint32_t count = 99;
    // The end itself is a valid position: 1000 reads nothing and succeeds, while 1001 below is a
    // range error.
    EXPECT_TRUE(unit->Read(buffer, 1000, 10, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(unit->Read(buffer, 200, 0, &count));
    EXPECT_EQ(count, 0u);

    Debug::SetErrorCode(0);
    EXPECT_FALSE(unit->Read(buffer, 1001, 10, &count));
    EXPECT_TRUE(LastErrorIs("IOAlignUnit::Read - Range Error"));
    Debug::SetErrorCode(0);
    EXPECT_FALSE(unit->Read(buffer, 99, 10, &count));
    EXPECT_TRUE(LastErrorIs("IOAlignUnit::Read - Range Error"));
    EXPECT_FALSE(unit->Read(buffer, 990, 20, nullptr));  // the whole length or nothing
    // The same request as the line before, but with a count to report through: 990 + 20 passes the
    // end at 1000, so it is cut to 10 bytes.
    EXPECT_TRUE(unit->Read(buffer, 990, 20, &count));
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(memcmp(buffer, inner->bytes.data() + 990, 10), 0);
    EXPECT_FALSE(unit->Write(buffer, 99, 10));
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOAlignUnit, WithoutExactSizeTheSizeIsWholeBlocksAndBlocksGoDownWhole)
{
    Bytes ten = RandomBytes(10, 2);
    RecordingUnit* inner = RecordingUnit::Create(ten);
    Shape shape;
    shape.blockSize = 4096;
    shape.exactSize = false;
    IOUnit* unit = MakeAlign(inner, shape);
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 4096u);
    // Beyond the inner unit's 10 bytes the block reads as zeros.
    Bytes block(4096, 0xEE);
    // The buffer was filled with 0xEE, so the zeros after the first 10 bytes must have been stored
    // by Read.
    ASSERT_TRUE(unit->Read(block.data(), 0, 4096, nullptr));
    Bytes expected = ten;
    expected.resize(4096);
    EXPECT_EQ(block, expected);

    // Changes one byte past the inner unit's end. The block goes down whole all the same: one
    // write of 4096 bytes, which grows the inner unit from 10 bytes to 4096.
    ASSERT_TRUE(unit->Write("x", 20, 1));
    ASSERT_TRUE(unit->Flush());
    EXPECT_EQ(Writes(inner), (Requests{{'w', 0, 4096}}));
    expected[20] = 'x';
    EXPECT_EQ(inner->bytes, expected);
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOAlignUnit, WritesReachTheInnerUnitInAscendingWholeBlocks)
{
    // Each case makes the same three writes: 3 bytes in block 0, the four whole blocks from 512 to
    // 2560, and 3 bytes in the block at 2560. wholeRun decides whether the middle ones go down as
    // one request of 2048 or four of 512; keepCache decides whether block 0 goes before them.
    struct Case {
        bool wholeRun, keepCache;
        Requests expected;
    } cases[] = {
        {true, false, {{'w', 0, 512}, {'w', 512, 2048}, {'w', 2560, 512}}},
        {false, false, {{'w', 0, 512}, {'w', 512, 512}, {'w', 1024, 512}, {'w', 1536, 512}, {'w', 2048, 512},
                        {'w', 2560, 512}}},
        // Keeping the cache lets the run overtake the first block.
        {true, true, {{'w', 512, 2048}, {'w', 0, 512}, {'w', 2560, 512}}},
    };
    for (const Case& c : cases) {
        RecordingUnit* inner = RecordingUnit::Create();
        Shape shape;
        // Without exact size the blocks at 0 and 2560 go down as full 512 bytes, though only 3
        // bytes of each were written.
        shape.exactSize = false;
        shape.wholeRun = c.wholeRun;
        shape.keepCache = c.keepCache;
        IOUnit* unit = MakeAlign(inner, shape);
        Bytes data = RandomBytes(2054, 3);
        ASSERT_TRUE(unit->Write(data.data(), 0, 3));
        ASSERT_TRUE(unit->Write(data.data() + 3, 512, 2048));
        ASSERT_TRUE(unit->Write(data.data() + 2051, 2560, 3));
        ASSERT_TRUE(unit->Flush());
        EXPECT_EQ(Writes(inner), c.expected) << c.wholeRun << c.keepCache;
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

TEST(IOAlignUnit, AWriteThatEndsTheDataTakesItsShortBlockDown)
{
    // With blocks of 512, data ending at 1300 has a short last block of 276 bytes from 1024. In
    // the second case the write at 3 completes block 0, which goes down first; the other 788 bytes
    // follow as one request, short block included. At 1200, or with no end known, the short block
    // waits for Flush.
    struct Case {
        const char* name;
        uint64_t dataEnd;
        std::vector<std::pair<uint64_t, uint32_t>> writes;  // position, length
        // afterFlush holds just the requests that Flush adds, not the whole list.
        Requests beforeFlush, afterFlush;
    } cases[] = {
        {"one write", 1300, {{0, 1300}}, {{'w', 0, 1300}}, {}},
        {"a cached start first", 1300, {{0, 3}, {3, 1297}}, {{'w', 0, 512}, {'w', 512, 788}}, {}},
        {"short of the end", 1300, {{0, 1200}}, {{'w', 0, 1024}}, {{'w', 1024, 176}}},
        {"no end known", 0, {{0, 1300}}, {{'w', 0, 1024}}, {{'w', 1024, 276}}},
    };
    for (const Case& c : cases) {
        RecordingUnit* inner = RecordingUnit::Create();
        Shape shape;
        shape.keepCache = false;
        // SetDataEnd is called through IOAlignUnit, hence the cast. It comes before the first
        // write because the end decides whether a short block goes down at once.
        auto* unit = static_cast<IOAlignUnit*>(MakeAlign(inner, shape));
        unit->SetDataEnd(c.dataEnd);
        Bytes data = RandomBytes(1300, 4);
        for (const auto& [at, length] : c.writes)
            ASSERT_TRUE(unit->Write(data.data() + at, at, length)) << c.name;
        EXPECT_EQ(Writes(inner), c.beforeFlush) << c.name;
        ASSERT_TRUE(unit->Flush());
        Requests all = c.beforeFlush;
        all.insert(all.end(), c.afterFlush.begin(), c.afterFlush.end());
        EXPECT_EQ(Writes(inner), all) << c.name;
        // The last write reaches furthest in each case, so its end is the size the inner unit must
        // have: 1200 in the third case, with no padding up to 1536.
        uint64_t end = c.writes.back().first + c.writes.back().second;
        EXPECT_EQ(inner->bytes, Bytes(data.begin(), data.begin() + end)) << c.name;
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

// Compares the whole request list, so an extra read of a neighbouring block would fail the test
// too. 1536 bytes from 512 are exactly three blocks.
TEST(IOAlignUnit, ARunOfWholeBlocksIsReadInOneRequestOrOnePerBlock)
{
    for (bool wholeRun : {true, false}) {
        RecordingUnit* inner = RecordingUnit::Create(RandomBytes(4096, 4));
        Shape shape;
        shape.wholeRun = wholeRun;
        shape.exactSize = false;
        IOUnit* unit = MakeAlign(inner, shape);
        Bytes out(1536);
        ASSERT_TRUE(unit->Read(out.data(), 512, 1536, nullptr));
        EXPECT_EQ(out, Bytes(inner->bytes.begin() + 512, inner->bytes.begin() + 2048));
        Requests expected = wholeRun ? Requests{{'r', 512, 1536}}
                                     : Requests{{'r', 512, 512}, {'r', 1024, 512}, {'r', 1536, 512}};
        EXPECT_EQ(inner->requests, expected);
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

// The shape archives are read and written with: a dirty last block must be
// seen by the reads that go straight to the inner unit.
TEST(IOAlignUnit, AReadRightAfterAWriteOfTheLastBlockReturnsTheWrittenBytes)
{
    for (bool wholeRun : {true, false})
        for (bool keepCache : {true, false}) {
            // 1000 bytes in blocks of 512 leave a short last block, 512 to 999. The patch at 600
            // to 649 lies inside it and stays in the cache as the newer copy.
            Bytes model = RandomBytes(1000, 5);
            RecordingUnit* inner = RecordingUnit::Create(model);
            IOUnit::AddRef(inner);  // looked at after the chain is gone
            Shape shape;
            shape.wholeRun = wholeRun;
            shape.keepCache = keepCache;
            IOUnit* unit = MakeAlign(inner, shape);
            Bytes patch = RandomBytes(50, 6);
            ASSERT_TRUE(unit->Write(patch.data(), 600, 50));
            std::copy(patch.begin(), patch.end(), model.begin() + 600);
            // Each read runs to the end. They start at block 0, at the dirty block, inside it
            // behind the patch, and in the middle of block 0, so the cached bytes are needed after
            // different beginnings.
            for (uint64_t from : {0u, 512u, 700u, 100u}) {
                Bytes out(1000 - from);
                ASSERT_TRUE(unit->Read(out.data(), from, uint32_t(out.size()), nullptr));
                EXPECT_EQ(out, Bytes(model.begin() + from, model.end())) << from << wholeRun << keepCache;
            }
            // Nothing here calls Flush, so the patch must have reached the inner unit by the time
            // Release returns.
            EXPECT_TRUE(IOUnit::Release(unit));
            EXPECT_EQ(inner->bytes, model);
            IOUnit::Release(inner);
        }
}

TEST(IOAlignUnit, ShrinkingDropsTheCachedBlocksPastTheNewEnd)
{
    // To 0: nothing cached comes back.
    RecordingUnit* inner = RecordingUnit::Create(RandomBytes(1000, 7));
    IOUnit* unit = MakeAlign(inner, Shape{});
    // Leaves block 0 dirty in the cache. If SetSize kept it, the Flush below would write it and
    // the emptied inner unit would grow again.
    ASSERT_TRUE(unit->Write("abc", 0, 3));
    ASSERT_TRUE(unit->SetSize(0));
    ASSERT_TRUE(unit->Flush());
    EXPECT_TRUE(inner->bytes.empty());
    EXPECT_TRUE(Writes(inner).empty());
    EXPECT_TRUE(IOUnit::Release(unit));

    // Below the inner unit's end: a later block is not asked for bytes the
    // inner unit no longer has.
    Bytes model = RandomBytes(2048, 8);
    inner = RecordingUnit::Create(model);
    IOUnit::AddRef(inner);
    Shape shape;
    // Two entries let block 512 stay cached while the write at 1500 uses block 1024. With one, the
    // old block would be evicted and its stale bytes past 600 would go untested.
    shape.entries = 2;
    unit = MakeAlign(inner, shape);
    uint8_t byte = 0;
    ASSERT_TRUE(unit->Read(&byte, 550, 1, nullptr));  // caches block 512
    ASSERT_TRUE(unit->SetSize(600));
    ASSERT_TRUE(unit->Write("z", 1500, 1));
    // Lands in block 512, which was cached before the shrink. Its bytes from 600 on must go down
    // as zeros, not as the old data.
    ASSERT_TRUE(unit->Write("y", 580, 1));
    EXPECT_TRUE(IOUnit::Release(unit));
    // The write at 1500 sets the new end at 1501. Bytes below 600 survive the shrink; the old ones
    // from 600 on are lost and read as zeros after regrowth, so the fill comes before the 'z' is
    // set.
    model.resize(1501);
    std::fill(model.begin() + 600, model.end(), 0);
    model[580] = 'y';
    model[1500] = 'z';
    EXPECT_EQ(inner->bytes, model);
    IOUnit::Release(inner);
}

TEST(IOAlignUnit, AFailedWriteBackKeepsTheBlockDirty)
{
    RecordingUnit* inner = RecordingUnit::Create();
    IOUnit* unit = MakeAlign(inner, Shape{});
    ASSERT_TRUE(unit->Write("0123456789", 0, 10));
    // Makes one write fail. The second Flush can deliver the ten bytes only if the first left the
    // block marked dirty.
    inner->failWrites = 1;
    EXPECT_FALSE(unit->Flush());
    EXPECT_TRUE(unit->Flush());
    EXPECT_EQ(inner->bytes, Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    ASSERT_TRUE(unit->Write("A", 3, 1));
    inner->failWrites = 1;
    EXPECT_FALSE(IOUnit::Release(unit));  // the failed Close is reported
}

// Random reads, writes and resizes against a plain byte array, for every
// combination of the flags.
TEST(IOAlignUnit, AgreesWithAPlainByteArray)
{
    std::mt19937 random(11);
    // The limit itself can come up, so positions right at the end and lengths of 0 and of exactly
    // three blocks are tried.
    auto pick = [&](uint64_t limit) { return uint64_t(random() % (limit + 1)); };
    for (int flags = 0; flags < 8; ++flags)
        for (uint32_t blockSize : {7u, 512u})
            for (uint32_t entries : {1u, 3u}) {
                Shape shape;
                shape.blockSize = blockSize;
                shape.entries = entries;
                shape.wholeRun = flags & 1;
                shape.exactSize = flags & 2;
                shape.keepCache = flags & 4;
                // Five bytes more than three blocks, so the data starts with a short last block
                // for both block sizes: 26 bytes in blocks of 7, 1541 in blocks of 512.
                Bytes model = RandomBytes(3 * blockSize + 5, 12 + flags);
                RecordingUnit* inner = RecordingUnit::Create(model);
                IOUnit* unit = MakeAlign(inner, shape);
                // Without exact size the starting size is rounded up: 26 becomes 28, 1541 becomes
                // 2048. Later writes and resizes set the size to the byte, as the check after each
                // step requires.
                if (!shape.exactSize)
                    model.resize((model.size() + blockSize - 1) / blockSize * blockSize);
                SCOPED_TRACE(testing::Message() << "flags " << flags << " block " << blockSize << " entries " << entries);
                for (int step = 0; step < 300; ++step) {
                    // Of ten values, four write, four read, one resizes and one flushes, so dirty
                    // blocks usually live through several steps before a Flush.
                    int op = int(random() % 10);
                    if (op < 4) {
                        // May start up to two blocks past the end; the gap must then read as
                        // zeros, as resize fills it in the model.
                        uint64_t at = pick(model.size() + 2 * blockSize);
                        Bytes data = RandomBytes(size_t(pick(3 * blockSize)), random());
                        ASSERT_TRUE(unit->Write(data.data(), at, uint32_t(data.size())));
                        // A write of no bytes does not move the end, even when its position lies
                        // past it.
                        if (!data.empty() && model.size() < at + data.size())
                            model.resize(size_t(at + data.size()));
                        std::copy(data.begin(), data.end(), model.begin() + at);
                    } else if (op < 8) {
                        // Goes no further than the end, since a read that starts past it is a
                        // range error.
                        uint64_t at = pick(model.size());
                        uint32_t length = uint32_t(pick(3 * blockSize));
                        Bytes out(length);
                        uint32_t count = 0;
                        ASSERT_TRUE(unit->Read(out.data(), at, length, &count)) << "step " << step;
                        ASSERT_EQ(count, std::min<uint64_t>(length, model.size() - at));
                        out.resize(count);
                        ASSERT_EQ(out, Bytes(model.begin() + at, model.begin() + at + count)) << "step " << step;
                    } else if (op == 8) {
                        uint64_t size = pick(model.size() + blockSize);
                        ASSERT_TRUE(unit->SetSize(size));
                        model.resize(size_t(size));
                    } else {
                        // Flushed, the inner unit holds the data; without exact
                        // size it may end short of the rounded size (the rest
                        // reads as zeros) or past it (zero padding).
                        ASSERT_TRUE(unit->Flush());
                        Bytes held = inner->bytes;
                        if (shape.exactSize) {
                            ASSERT_EQ(held.size(), model.size());
                        }
                        held.resize(model.size());
                        ASSERT_EQ(held, model) << "step " << step;
                    }
                    uint64_t size = 0;
                    ASSERT_TRUE(unit->GetSize(&size));
                    ASSERT_EQ(size, model.size());
                }
                EXPECT_TRUE(IOUnit::Release(unit));
            }
}

}  // namespace
}  // namespace Vardmoor

// The unit base: identifiers, reference counting, release order, the
// container, and the conventions every factory follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Packages/IOUnit/IOUnitTestSupport.h"
#include "System/File/File.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace {

using IOUnitTest::AllocationWatch;
using IOUnitTest::LoggingUnit;
using IOUnitTest::RecordingUnit;
using Log = std::vector<std::string>;

// Both callbacks answer true to whatever they are handed. The tests need them non-null, since a
// null callback makes the checksum factories hand back the inner unit instead of a new one.
bool AcceptCRC(void*, uint32_t) { return true; }
bool AcceptMD5(void*, const uint8_t*) { return true; }

TEST(IOUnit, IdentifiersAreTheFourCharactersBigEndian)
{
    // The first character is the top byte: c, r, c and the padding space give 63, 72, 63 and 20.
    EXPECT_EQ(IOUnitCode("crc "), 0x63726320u);
    ARC4State key = {};
    IOChecksumUnit* checksum = nullptr;
    // Each factory takes over the reference of the unit it is given, so releasing the case's unit
    // takes its RecordingUnit with it. The CRC and MD5 units share the word 0x63726320, so the
    // identifier alone cannot tell them apart.
    struct Case {
        IOUnit* unit;
        uint32_t word;
    } cases[] = {
        {IOMemoryUnit::Create(nullptr), 0x6D656D6Fu},
        {IOAlignUnit::Create(nullptr, 0, 16, 1, false, false, 1, RecordingUnit::Create()), 0x616C6967u},
        {IORangeUnit::Create(nullptr, 0, 1, RecordingUnit::Create()), 0x72616E67u},
        {IOLockUnit::Create(nullptr, RecordingUnit::Create()), 0x6C6F636Bu},
        {IOVerifyUnit::Create(0, 16, RecordingUnit::Create()), 0x76657269u},
        {IOCRCChecksumUnit::Create(nullptr, RecordingUnit::Create(), AcceptCRC, 1, &checksum), 0x63726320u},
        {IOMD5ChecksumUnit::Create(nullptr, RecordingUnit::Create(), AcceptMD5, 1, &checksum), 0x63726320u},
        {IOARC4Unit::Create(nullptr, key, 16, RecordingUnit::Create()), 0x61726334u},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.unit, nullptr);
        EXPECT_EQ(c.unit->GetIdentifier(), c.word) << std::hex << c.word;
        EXPECT_TRUE(IOUnit::Release(c.unit));
    }
    TestSupport::ScratchFolder folder("IOUnitIds");
    IOUnit* file = IOFileUnit::Create(nullptr, (folder / "f").c_str(), FileOpen::Read | FileOpen::Write);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetIdentifier(), 0x66696C65u);
    EXPECT_NE(file->GetFile(), nullptr);
    EXPECT_TRUE(IOUnit::Release(file));
}

// The log must show two passes from the top down: first a close of each unit whose last reference
// is gone, then their destruction in the same order.
TEST(IOUnit, ReleaseClosesTheWholeReleasedPartBeforeDestroyingAny)
{
    Log log;
    bool sharedGone = false;
    RecordingUnit* shared = RecordingUnit::Create();
    shared->destroyed = &sharedGone;
    // The count is now 2. The chain uses up one reference, so the release has to leave this unit
    // alive at 1.
    IOUnit::AddRef(shared);  // the archive's own reference
    IOUnit* chain = LoggingUnit::Create(nullptr, "outer", &log,
                                        LoggingUnit::Create(nullptr, "inner", &log, shared));
    EXPECT_TRUE(IOUnit::Release(chain));
    EXPECT_EQ(log, (Log{"close outer", "close inner", "destroy outer", "destroy inner"}));
    EXPECT_FALSE(sharedGone);
    EXPECT_EQ(shared->GetReferenceCount(), 1);
    EXPECT_TRUE(IOUnit::Release(shared));
    EXPECT_TRUE(sharedGone);
}

TEST(IOUnit, AFailedCloseStillDestroysEveryUnit)
{
    Log log;
    bool bottomGone = false;
    RecordingUnit* bottom = RecordingUnit::Create();
    bottom->destroyed = &bottomGone;
    IOUnit* chain = LoggingUnit::Create(nullptr, "outer", &log,
                                        LoggingUnit::Create(nullptr, "inner", &log, bottom, /*failClose*/ true));
    // Only the inner unit's close fails, so the false result shows that a failure further down
    // reaches the caller while the rest of the release still runs.
    EXPECT_FALSE(IOUnit::Release(chain));
    EXPECT_EQ(log, (Log{"close outer", "close inner", "destroy outer", "destroy inner"}));
    EXPECT_TRUE(bottomGone);
}

TEST(IOUnit, ReleaseStopsAtAUnitThatIsStillHeld)
{
    Log log;
    LoggingUnit* inner = LoggingUnit::Create(nullptr, "inner", &log, RecordingUnit::Create());
    IOUnit* outer = LoggingUnit::Create(nullptr, "outer", &log, inner);
    // The inner unit now has two holders, the outer unit and this test. Releasing the outer one
    // drops the count from 2 to 1, and the walk ends there without closing it.
    IOUnit::AddRef(inner);
    EXPECT_TRUE(IOUnit::Release(outer));
    EXPECT_EQ(log, (Log{"close outer", "destroy outer"}));
    EXPECT_EQ(inner->GetReferenceCount(), 1);
    EXPECT_TRUE(IOUnit::Release(inner));
    EXPECT_EQ(log.back(), "destroy inner");
}

TEST(IOUnitContainer, TheBlockIsFreedOnceAfterItsLastUnit)
{
    Log log;
    log.reserve(64);  // the watch logs frees into it: it must not reallocate
    RecordingUnit* bottom = RecordingUnit::Create();
    AllocationWatch watch;
    watch.log = &log;
    uint32_t size = sizeof(LoggingUnit);
    void* block = nullptr;
    IOUnit* chain = nullptr;
    {
        IOUnitContainer container{size, size, size, 0};
        IOUnit* low = LoggingUnit::Create(&container, "low", &log, bottom);
        // The first unit placed sits at the start of the container's block, so its address is also
        // the one that gets freed.
        block = low;
        IOUnit* mid = LoggingUnit::Create(&container, "mid", &log, low);
        chain = LoggingUnit::Create(&container, "top", &log, mid);
        // Placed one after another, each at a multiple of 4.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(mid) - reinterpret_cast<uint8_t*>(low), (size + 3) / 4 * 4);
    }  // the container itself frees nothing now: the first unit owns the block
    EXPECT_TRUE(watch.freed.empty());
    EXPECT_TRUE(IOUnit::Release(chain));
    EXPECT_EQ(std::count(watch.freed.begin(), watch.freed.end(), block), 1);
    auto lastDestroy = std::find(log.begin(), log.end(), "destroy low");
    ASSERT_NE(lastDestroy, log.end());
    // Units are built from the bottom up and destroyed from the top down, so low, which owns the
    // block, goes after mid and top, which live in the same memory. The free must be the very next
    // event after its destructor.
    EXPECT_EQ(std::find(log.begin(), log.end(), "free") - log.begin(), lastDestroy - log.begin() + 1);
    // Nothing may be freed earlier: mid and top have no memory of their own to give back, and
    // bottom, in a separate block, goes after low.
    EXPECT_EQ(watch.freed.front(), block);
}

TEST(IOUnitContainer, AnUnusedBlockGoesWithTheContainer)
{
    // No unit is placed here, so ownership stays with the container, and the end of the inner
    // scope must free the one block its constructor allocated.
    AllocationWatch watch;
    { IOUnitContainer container{64, 0, 1000}; }  // 0 ends the list
    ASSERT_EQ(watch.allocated.size(), 1u);
    EXPECT_EQ(watch.freed, watch.allocated);
}

TEST(IOUnitFactory, ANullInnerUnitGivesNullWithoutAllocating)
{
    ARC4State key = {};
    IOChecksumUnit* checksum = nullptr;
    IOUnitContainer container{256, 0};
    std::function<IOUnit*()> factories[] = {
        [&] { return IOAlignUnit::Create(&container, 0, 512, 1, true, true, 1, false, nullptr); },
        [&] { return IOAlignUnit::Create(nullptr, 0, 512, 1, true, true, 1, nullptr); },
        [&] { return IORangeUnit::Create(&container, 0, 10, nullptr); },
        [&] { return IOLockUnit::Create(&container, nullptr); },
        [&] { return IOVerifyUnit::Create(0, 512, nullptr); },
        [&] { return IOCRCChecksumUnit::Create(&container, nullptr, AcceptCRC, 10, &checksum); },
        [&] { return IOMD5ChecksumUnit::Create(&container, nullptr, AcceptMD5, 10, &checksum); },
        [&] { return IOARC4Unit::Create(&container, key, 64, nullptr); },
    };
    // The watch starts after the container and the factory list exist, so whatever it records
    // comes from the factory calls.
    AllocationWatch watch;
    for (auto& factory : factories)
        EXPECT_EQ(factory(), nullptr);
    EXPECT_TRUE(watch.allocated.empty());
    EXPECT_EQ(checksum, nullptr);
}

TEST(IOUnitFactory, AChecksumWithoutCallbackIsNoUnit)
{
    // A marker that is compared but not dereferenced. As it is not null, a factory that stored
    // null through the pointer would be caught too.
    IOChecksumUnit* untouched = reinterpret_cast<IOChecksumUnit*>(0x1234);
    RecordingUnit* inner = RecordingUnit::Create();
    EXPECT_EQ(IOCRCChecksumUnit::Create(nullptr, inner, nullptr, 10, &untouched), inner);
    EXPECT_EQ(IOMD5ChecksumUnit::Create(nullptr, inner, nullptr, 10, &untouched), inner);
    EXPECT_EQ(untouched, reinterpret_cast<IOChecksumUnit*>(0x1234));
    EXPECT_EQ(inner->GetReferenceCount(), 1);
    IOUnit::Release(inner);
}

TEST(IOUnitFactory, AFailedCheckOfTheInnerUnitReleasesIt)
{
    std::function<IOUnit*(IOUnit*)> factories[] = {
        [](IOUnit* inner) { return IORangeUnit::Create(nullptr, 200, 100, inner); },
        [](IOUnit* inner) { return IOAlignUnit::Create(nullptr, 0, 512, 1, true, true, 1, inner); },
        [](IOUnit* inner) { return IOVerifyUnit::Create(0, 512, inner); },
    };
    for (auto& factory : factories) {
        bool gone = false;
        RecordingUnit* inner = RecordingUnit::Create();
        inner->failGetSize = true;
        inner->destroyed = &gone;
        // The caller gets null and has nothing left to release, so the factory must drop the inner
        // unit's one reference itself.
        EXPECT_EQ(factory(inner), nullptr);
        EXPECT_TRUE(gone);
    }
}

}  // namespace
}  // namespace Vardmoor

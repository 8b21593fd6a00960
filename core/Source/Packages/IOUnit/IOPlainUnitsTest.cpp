// The range, memory and lock units.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>

#include "Packages/IOUnit/IOUnitTestSupport.h"

namespace Vardmoor {
namespace {

using IOUnitTest::RandomBytes;
using IOUnitTest::RecordingUnit;
using Bytes = std::vector<uint8_t>;

// The window is [100, 200), so the size is min(inner size, 200) - 100, or 0 when the inner unit
// ends at or before 100. An inner size of 150 gives 50, and 500 is capped at 100.
TEST(IORangeUnit, ItsSizeIsThePartOfTheWindowTheInnerUnitHolds)
{
    struct Case {
        size_t innerSize;
        uint64_t size;
    } cases[] = {{50, 0}, {100, 0}, {150, 50}, {200, 100}, {500, 100}};
    for (const Case& c : cases) {
        IOUnit* range = IORangeUnit::Create(nullptr, 100, 200, RecordingUnit::Create(Bytes(c.innerSize)));
        // No case expects 99, so a GetSize that returned true without storing a size would fail
        // the comparison.
        uint64_t size = 99;
        ASSERT_TRUE(range->GetSize(&size));
        EXPECT_EQ(size, c.size) << c.innerSize;
        IOUnit::Release(range);
    }
}

TEST(IORangeUnit, TransfersStayInsideTheWindow)
{
    Bytes data = RandomBytes(500, 1);
    // The range unit takes over this reference; the raw pointer is kept to look at the bytes and
    // is valid until the range is released.
    RecordingUnit* inner = RecordingUnit::Create(data);
    IOUnit* range = IORangeUnit::Create(nullptr, 100, 200, inner);
    uint8_t buffer[32];
    uint32_t count = 0;
    ASSERT_TRUE(range->Read(buffer, 5, 10, nullptr));
    EXPECT_EQ(memcmp(buffer, data.data() + 105, 10), 0);
    // 90 + 20 runs to 110, past the window's 100 bytes, and a null count leaves no way to report a
    // short read.
    EXPECT_FALSE(range->Read(buffer, 90, 20, nullptr));
    ASSERT_TRUE(range->Read(buffer, 90, 20, &count));  // cut at the window's end
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(memcmp(buffer, data.data() + 190, 10), 0);
    // Position 100 is the window's end, where not even one byte can be delivered, so a count does
    // not help.
    EXPECT_FALSE(range->Read(buffer, 100, 1, &count));
    EXPECT_FALSE(range->Read(buffer, 0x8000000000000000ull, 1, &count));

    EXPECT_TRUE(range->Write("abcde", 95, 5));
    EXPECT_EQ(memcmp(inner->bytes.data() + 195, "abcde", 5), 0);
    // 95 + 6 is one byte past the window. A write has no count, so it is refused whole and not
    // cut.
    EXPECT_FALSE(range->Write("abcdef", 95, 6));
    // Here position + length would wrap to 0; the range unit compares the position by itself
    // first, so the wrap cannot let the write through.
    EXPECT_FALSE(range->Write("a", 0xFFFFFFFFFFFFFFFFull, 1));

    // A window cannot be resized: only its own length is accepted.
    EXPECT_TRUE(range->SetSize(100));
    EXPECT_FALSE(range->SetSize(99));
    EXPECT_FALSE(range->SetSize(0));
    // SetSize compares lengths and never calls the inner unit, so all 500 bytes remain whatever
    // was asked.
    EXPECT_EQ(inner->bytes.size(), 500u);
    IOUnit::Release(range);
}

TEST(IORangeUnit, PositionInFileAddsTheStartOfEveryWindowBelow)
{
    // A window of a window, under a lock unit, which moves nothing.
    IOUnit* inner = IORangeUnit::Create(nullptr, 10, 400, RecordingUnit::Create(Bytes(500)));
    IOUnit* chain = IOLockUnit::Create(nullptr, IORangeUnit::Create(nullptr, 100, 200, inner));
    // The walk passes the lock (adds nothing), the outer window (100) and the inner window (10): 5
    // + 100 + 10 = 115. Starting further down the chain leaves out the starts above, which gives
    // 15 and then 5.
    EXPECT_EQ(IORangeUnit::PositionInFile(chain, 5), 115u);
    EXPECT_EQ(IORangeUnit::PositionInFile(chain->GetInner()->GetInner(), 5), 15u);
    EXPECT_EQ(IORangeUnit::PositionInFile(chain->GetInner()->GetInner()->GetInner(), 5), 5u);
    IOUnit::Release(chain);
}

TEST(IOMemoryUnit, RoundTrip)
{
    IOUnit* unit = IOMemoryUnit::Create(nullptr);
    Bytes data = RandomBytes(3000, 2);
    // Writing at 10 into an empty unit leaves a gap of 10 bytes in front, hence the size of 3010.
    ASSERT_TRUE(unit->Write(data.data(), 10, 3000));
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 3010u);
    // The 0xEE filling proves that the zeros checked below were delivered by the read.
    Bytes out(3010, 0xEE);
    ASSERT_TRUE(unit->Read(out.data(), 0, 3010, nullptr));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(10, 0));  // the gap reads as zeros
    EXPECT_EQ(Bytes(out.begin() + 10, out.end()), data);
    uint32_t count = 0;
    EXPECT_FALSE(unit->Read(out.data(), 3000, 20, nullptr));
    EXPECT_TRUE(unit->Read(out.data(), 3000, 20, &count));
    EXPECT_EQ(count, 10u);
    EXPECT_TRUE(unit->SetSize(5));
    // One byte over the limit is refused both as a size and as the end of a write, and the size of
    // 5 set before must survive both.
    EXPECT_FALSE(unit->SetSize(IOMemoryUnit::MaxSize + 1ull));
    EXPECT_FALSE(unit->Write("x", IOMemoryUnit::MaxSize, 1));
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(unit->GetFile(), nullptr);
    EXPECT_TRUE(unit->Flush());
    EXPECT_TRUE(IOUnit::Release(unit));
}

// Notices two callers inside it at once.
class OverlapProbe final : public IOUnitWithIdentifier<IOUnitCode("prob")> {
public:
    static OverlapProbe* Create() { return Construct<OverlapProbe>(nullptr); }
    // Public because IOUnit::Construct, a member of the base class, calls it.
    OverlapProbe() : IOUnitWithIdentifier(nullptr) {}
    bool Read(void*, uint64_t, uint32_t, uint32_t*) override { return Enter(); }
    bool Write(const void*, uint64_t, uint32_t) override { return Enter(); }
    bool Flush() override { return Enter(); }
    bool GetSize(uint64_t*) override { return Enter(); }
    bool SetSize(uint64_t) override { return Enter(); }
    // The probe's own address serves as a recognisable handle; the test compares it and never uses
    // it as a file.
    FileHandle* GetFile() override { return reinterpret_cast<FileHandle*>(this); }

    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

private:
    bool Enter()
    {
        // The increment is atomic and yields the new count, so a second caller sees 2. The flag is
        // never cleared, so a single overlap is enough to fail the test.
        if (++inside > 1)
            overlapped = true;
        // Giving up the time slice while inside gives the other threads a chance to enter if the
        // lock let them.
        for (int i = 0; i < 3; ++i)
            SwitchToThread();
        --inside;
        return true;
    }
};

// Results are ignored, as only the overlap matters. Three threads with 500 rounds of five calls
// enter the probe 7500 times.
DWORD WINAPI Hammer(void* argument)
{
    auto* unit = static_cast<IOUnit*>(argument);
    uint8_t byte = 0;
    uint64_t size = 0;
    for (int i = 0; i < 500; ++i) {
        unit->Read(&byte, 0, 1, nullptr);
        unit->Write(&byte, 0, 1);
        unit->GetSize(&size);
        unit->SetSize(1);
        unit->Flush();
    }
    return 0;
}

TEST(IOLockUnit, OneCallerAtATimeReachesTheInnerUnit)
{
    OverlapProbe* probe = OverlapProbe::Create();
    IOUnit* unit = IOLockUnit::Create(nullptr, probe);
    EXPECT_EQ(unit->GetFile(), reinterpret_cast<FileHandle*>(probe));
    HANDLE threads[3];
    for (HANDLE& thread : threads)
        thread = CreateThread(nullptr, 0, Hammer, unit, 0, nullptr);
    // All threads must have ended before the flag is read and the unit they use is released.
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    for (HANDLE thread : threads)
        CloseHandle(thread);
    // Read before the release, which destroys the probe together with the lock unit.
    EXPECT_FALSE(probe->overlapped.load());
    EXPECT_TRUE(IOUnit::Release(unit));
}

}  // namespace
}  // namespace Vardmoor

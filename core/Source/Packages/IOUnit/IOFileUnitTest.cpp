// The file units over the real file stack, and the unbuffered unit's
// sector handling.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "Packages/IOUnit/IOUnitLocal.h"
#include "Packages/IOUnit/IOUnitTestSupport.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace {

using IOUnitTest::RandomBytes;
using TestSupport::LinuxFileSize;
using TestSupport::ReadByteVector;
using TestSupport::ScratchFolder;
using TestSupport::WriteBytes;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t ReadWriteCreate = FileOpen::Read | FileOpen::Write | FileOpen::ShareRead | FileOpen::Create;
// The repack engine's unbuffered archive target.
constexpr uint32_t UnbufferedTarget = 0x247;

// Restores the process-wide settings a test changes.
struct SettingsGuard {
    // Runs even when an ASSERT leaves the test early, so no forced sector size, query or retry
    // flag leaks into the next test.
    ~SettingsGuard()
    {
        IOUnitLocal::SetSectorSizeOverride(0);
        IOFileUnit::SetStreamedFileQuery(nullptr);
        *Thread::GetReadRetryFlag() = 0;
    }
};

// Asks by name for the physical size, padding included, while a unit still has the file open; -1
// stands for no answer.
int64_t DiskSize(const std::string& path)
{
    FileInfo info;
    return File::GetFileInfo(path.c_str(), &info) ? info.size : -1;
}

TEST(IOFileUnit, ReadsWritesAndSizesThroughTheFileStack)
{
    ScratchFolder folder("IOFileUnit");
    std::string path = folder / "plain.bin";
    EXPECT_EQ(IOFileUnit::Create(nullptr, path.c_str(), FileOpen::Read | FileOpen::MustExist), nullptr);

    IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(), ReadWriteCreate);
    ASSERT_NE(unit, nullptr);
    Bytes data = RandomBytes(105, 1);
    ASSERT_TRUE(unit->Write(data.data(), 0, 100));
    ASSERT_TRUE(unit->Write(data.data() + 100, 100, 5));
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 105u);

    uint8_t buffer[16];
    uint32_t count = 0;
    EXPECT_TRUE(unit->Read(buffer, 100, 10, &count));  // the end cuts it short
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(memcmp(buffer, data.data() + 100, 5), 0);
    EXPECT_FALSE(unit->Read(buffer, 100, 10, nullptr));  // without a count: all or nothing
    EXPECT_FALSE(unit->Read(buffer, 105, 10, &count));   // nothing left at all
    EXPECT_EQ(count, 0u);

    ASSERT_TRUE(unit->SetSize(50));
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 50u);
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(ReadByteVector(path), Bytes(data.begin(), data.begin() + 50));
}

TEST(IOFileUnit, TheAlignmentMaskIsTheSectorSizeLessOneOrFFFF)
{
    // 3000 and 520 are no powers of two: 520 & 519 leaves 512. 1 is one and gives a mask of 0, so
    // nothing needs aligning.
    struct Case {
        uint32_t bytesPerSector, mask;
    } cases[] = {{512, 511}, {4096, 4095}, {1, 0}, {0, 0xFFFF}, {3000, 0xFFFF}, {520, 0xFFFF}};
    for (const Case& c : cases)
        EXPECT_EQ(IOUnitLocal::AlignmentMask(c.bytesPerSector), c.mask) << c.bytesPerSector;
}

// The volume's own sector size (0), 512-byte sectors, and a volume whose
// answer is not a power of two.
class UnbufferedSizes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UnbufferedSizes, AUnitThatWrote1000BytesLeavesExactly1000)
{
    SettingsGuard guard;
    IOUnitLocal::SetSectorSizeOverride(GetParam());
    ScratchFolder folder("IOFileUnitUnbuffered");
    std::string path = folder / "target.zvk";
    IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(), UnbufferedTarget);
    ASSERT_NE(unit, nullptr);
    auto* aligned = dynamic_cast<IOCoreAlignedFileUnit*>(unit);
    ASSERT_NE(aligned, nullptr);
    uint32_t mask = aligned->GetAlignmentMask();
    // With 0 the volume answers for itself and its size is unknown here, so only a forced size can
    // be compared.
    if (GetParam()) {
        EXPECT_EQ(mask, IOUnitLocal::AlignmentMask(GetParam()));
    }

    Bytes data = RandomBytes(1000, 2);
    ASSERT_TRUE(unit->Write(data.data() + 0, 0, 1000));
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 1000u);
    // The file itself grows in whole aligned units only.
    EXPECT_EQ(DiskSize(path), int64_t((1000 + mask) & ~mask));

    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(LinuxFileSize(path), 1000);
    EXPECT_EQ(ReadByteVector(path), data);
}

INSTANTIATE_TEST_SUITE_P(Volumes, UnbufferedSizes, ::testing::Values(0u, 512u, 3000u));

TEST(IOFileUnit, UnbufferedReadsAlignedAndThroughTheBounceBuffer)
{
    SettingsGuard guard;
    IOUnitLocal::SetSectorSizeOverride(512);
    ScratchFolder folder("IOFileUnitUnbufferedRead");
    std::string path = folder / "source.bin";
    Bytes data = RandomBytes(5000, 3);
    WriteBytes(path, data);
    IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(), FileOpen::Read | FileOpen::ShareRead | 0x40 | FileOpen::MustExist);
    ASSERT_NE(unit, nullptr);

    Bytes whole(6000);
    uint32_t count = 0;
    // The odd address forces the bounce path. The last chunk is rounded up to a multiple of 512
    // and comes back short at byte 5000, which ends the loop with a partial count.
    ASSERT_TRUE(unit->Read(whole.data() + 1, 0, 5500, &count));  // unaligned buffer and length
    EXPECT_EQ(count, 5000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), whole.begin() + 1));
    EXPECT_FALSE(unit->Read(whole.data() + 1, 0, 5500, nullptr));

    void* block = VirtualAlloc(nullptr, 8192, MEM_COMMIT, PAGE_READWRITE);  // page-aligned
    // Only 392 bytes, 4608 to 4999, are there for the 512 asked.
    EXPECT_FALSE(unit->Read(block, 4608, 512, nullptr));  // past the end without a count
    // Address, length and position are all multiples of 512, so the base unit reads right into the
    // block without the bounce buffer.
    ASSERT_TRUE(unit->Read(block, 512, 4096, nullptr));
    EXPECT_EQ(memcmp(block, data.data() + 512, 4096), 0);
    VirtualFree(block, 0, MEM_RELEASE);
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(ReadByteVector(path), data);  // reading never trims or pads
}

// The write ends at 612, below the logical size of 8192, so the unit rereads bytes 512 to 1023 and
// lays the 100 new ones over them. Without that, the padding would zero bytes 612 to 1023.
TEST(IOFileUnit, AnUnbufferedShortWriteKeepsTheBytesAfterIt)
{
    SettingsGuard guard;
    IOUnitLocal::SetSectorSizeOverride(512);
    ScratchFolder folder("IOFileUnitUnbufferedKeep");
    std::string path = folder / "target.bin";
    Bytes data = RandomBytes(8192, 4);
    WriteBytes(path, data);
    IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(), FileOpen::Read | FileOpen::Write | 0x40 | FileOpen::MustExist);
    ASSERT_NE(unit, nullptr);
    Bytes patch = RandomBytes(100, 5);
    ASSERT_TRUE(unit->Write(patch.data(), 512, 100));
    EXPECT_TRUE(IOUnit::Release(unit));
    std::copy(patch.begin(), patch.end(), data.begin() + 512);
    EXPECT_EQ(ReadByteVector(path), data);
}

// Shrinks from 1000 to 700 within the same rounding: both come to 1024 on disk, so only the
// logical size tells them apart until the release cuts the file.
TEST(IOFileUnit, UnbufferedSetSizeSetsTheLogicalSize)
{
    SettingsGuard guard;
    IOUnitLocal::SetSectorSizeOverride(512);
    ScratchFolder folder("IOFileUnitUnbufferedSize");
    std::string path = folder / "target.bin";
    IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(), UnbufferedTarget);
    ASSERT_NE(unit, nullptr);
    Bytes data = RandomBytes(1000, 6);
    ASSERT_TRUE(unit->Write(data.data(), 0, 1000));
    ASSERT_TRUE(unit->SetSize(700));
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 700u);
    EXPECT_EQ(DiskSize(path), 1024);
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(ReadByteVector(path), Bytes(data.begin(), data.begin() + 700));
}

// The cut at the close goes through a handle opened again by the name: a
// file or a link put at the name meanwhile is never cut, and the close says
// so. The file the unit wrote stays whole, padding and all.
TEST(IOFileUnit, TheCloseCutsOnlyTheFileTheUnitWrote)
{
    SettingsGuard guard;
    IOUnitLocal::SetSectorSizeOverride(512);
    ScratchFolder folder("IOFileUnitCut");
    const std::string victim = folder / "victim.bin";
    // Two ways to take over the name: a separate copy of the victim, and a link to the victim
    // itself. Through the link, a cut by name alone would shorten the victim.
    for (const char* swap : {"cp", "ln -s"}) {
        SCOPED_TRACE(swap);
        const std::string path = folder / "target.zvk";
        FileHandle* file = nullptr;
        // The file is opened here and handed over, so the unit must work out from the handle alone
        // that it is unbuffered.
        ASSERT_TRUE(File::Open(path.c_str(), UnbufferedTarget | FileOpen::Truncate, &file));
        IOUnit* unit = IOFileUnit::CreateForOpenFile(nullptr, file);
        ASSERT_NE(dynamic_cast<IOCoreAlignedFileUnit*>(unit), nullptr);
        Bytes data = RandomBytes(1000, 8);
        ASSERT_TRUE(unit->Write(data.data(), 0, 1000));
        // At 3000 bytes the victim is longer than the logical size of 1000, so a wrong cut would
        // show in its size.
        WriteBytes(victim, RandomBytes(3000, 9));
        // The unit keeps its handle while the name moves on. The echo at the end of the chain
        // shows up only if each command before it succeeded.
        ASSERT_EQ(TestSupport::RunLinux("mv " + TestSupport::Quoted(path) + " " + TestSupport::Quoted(path + ".aside") +
                                        " && " + swap + " " + TestSupport::Quoted(victim) + " " +
                                        TestSupport::Quoted(path) + " && echo ok"),
                  "ok\n");
        // The identity noted from the old handle differs from that of the reopened file, so Close
        // refuses the cut and reports failure.
        EXPECT_FALSE(IOUnit::Release(unit));
        EXPECT_EQ(
            TestSupport::RunLinux("stat -L -c %s " + TestSupport::Quoted(victim) + " " + TestSupport::Quoted(path)),
            "3000\n3000\n");
        // The written file is no longer found under its old name and keeps its padding: 1000
        // rounded up to 1024.
        EXPECT_EQ(LinuxFileSize(path + ".aside"), 1024);
        TestSupport::RunLinux("rm -f " + TestSupport::Quoted(path) + " " + TestSupport::Quoted(path + ".aside"));
    }
}

// The query gets nothing but a path, so the path to match is kept in a global that the test can
// change midway.
std::string g_streamedPath;
bool IsStreamed(const char* path) { return _stricmp(path, g_streamedPath.c_str()) == 0; }

TEST(IOFileUnit, ARetriedReadOfACompleteStreamedFileGoesStraightToTheDisk)
{
    SettingsGuard guard;
    ScratchFolder folder("IOFileUnitDirect");
    std::string path = folder / "streamed.bin";
    Bytes data = RandomBytes(10000, 7);
    WriteBytes(path, data);
    g_streamedPath = path;
    IOFileUnit::SetStreamedFileQuery(IsStreamed);

    // The streaming storage still holds the file open for writing.
    FileHandle* writer = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), FileOpen::Read | FileOpen::Write | FileOpen::ShareRead | FileOpen::ShareWrite,
                           &writer));
    IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(),
                                      FileOpen::Read | FileOpen::ShareRead | FileOpen::ShareWrite | FileOpen::MustExist);
    ASSERT_NE(unit, nullptr);
    uint8_t buffer[400];
    uint32_t count = 0;
    {
        // Records the calls that reach the file stack; a direct read leaves no ReadAt in it.
        TestSupport::FileHook hook;
        *Thread::GetReadRetryFlag() = 1;
        // The odd buffer address is allowed: DirectRead reads into its own aligned block and
        // copies from there.
        ASSERT_TRUE(unit->Read(buffer + 1, 5000, 300, nullptr));  // a span across a 4096 boundary
        EXPECT_EQ(memcmp(buffer + 1, data.data() + 5000, 300), 0);
        // The file ends at 10000, so whatever the alignment, got less skip is 10000 - 9900 = 100.
        ASSERT_TRUE(unit->Read(buffer, 9900, 300, &count));
        EXPECT_EQ(count, 100u);
        EXPECT_EQ(memcmp(buffer, data.data() + 9900, 100), 0);
        EXPECT_FALSE(unit->Read(buffer, 9900, 300, nullptr));
        // Past the end nothing arrives, and Delivered turns zero bytes into a failure even with a
        // count.
        EXPECT_FALSE(unit->Read(buffer, 20000, 10, &count));
        EXPECT_TRUE(hook.Of(FileOp::ReadAt).empty());

        *Thread::GetReadRetryFlag() = 0;  // not retrying: the file stack as usual
        ASSERT_TRUE(unit->Read(buffer, 10, 10, nullptr));
        EXPECT_EQ(hook.Of(FileOp::ReadAt).size(), 1u);
        *Thread::GetReadRetryFlag() = 1;
        // The retry flag alone is not enough: the query has to accept the path as well.
        g_streamedPath = "other";  // retrying, but not a streamed file
        ASSERT_TRUE(unit->Read(buffer, 10, 10, nullptr));
        EXPECT_EQ(hook.Of(FileOp::ReadAt).size(), 2u);
    }
    EXPECT_TRUE(IOUnit::Release(unit));
    File::Close(writer);
}

}  // namespace
}  // namespace Vardmoor

namespace Vardmoor {
namespace {

#ifndef NDEBUG
// Wine accepts misaligned unbuffered transfers that Windows refuses, so
// debug builds stop at them.
TEST(IOFileUnitDeathTest, DebugBuildsStopAtAMisalignedUnbufferedPosition)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestSupport::ScratchFolder folder("IOFileUnitDeath");
    std::string path = folder / "target.bin";
    // The override is set in the child process only, so no guard is needed. Position 3 is no
    // multiple of 512, which the alignment assertion in Write catches. The pattern leaves out the
    // first letter to match either case.
    EXPECT_DEATH(
        {
            IOUnitLocal::SetSectorSizeOverride(512);
            IOUnit* unit = IOFileUnit::Create(nullptr, path.c_str(), UnbufferedTarget);
            unit->Write("abc", 3, 3);
        },
        "ssertion");
}
#endif

}  // namespace
}  // namespace Vardmoor

// The repair state of an archive: which archives get one, and its range
// tree as the sector read unit queries it, over hand-made file records.
#include <gtest/gtest.h>

#include <cstring>

#include "Packages/Repair/Repair.h"
#include "Packages/Repair/RepairTestSupport.h"
#include "Packages/Zorvak/ZorvakLocal.h"

using namespace Vardmoor;
using namespace Vardmoor::RepairTest;

namespace {

constexpr uint32_t NoFile = 0xFFFFFFFF;

// Files A (index 0) and B (index 1) back to back, an empty file (2).
struct Records {
    ScratchCache cache{"state"};
    ArchiveRecord* record = ArchiveRecord::Create(0, 0, "records");
    ArchiveRepairState* state;

    Records()
    {
        record->blocks.resize(3);
        record->blocks[0].dataPosition = 1000;
        record->blocks[0].storedSize = 500;
        record->blocks[1].dataPosition = 1500;
        record->blocks[1].storedSize = 300;
        record->blocks[2].dataPosition = 1800;
        record->blocks[2].storedSize = 0;
        for (int i = 0; i < 3; ++i)
            memset(record->blocks[i].md5, 0x11 * (i + 1), 16);
        state = new ArchiveRepairState(record, "127.0.0.1:1", &cache.Cache());
    }
    ~Records()
    {
        delete state;
        ArchiveRecord::Destroy(record);
    }
    void Add(uint32_t file, uint64_t offset, uint32_t length, uint8_t type = RepairRangeType::SectorData)
    {
        state->AddRange({file, offset, offset * 2, length, type, RepairReason::ChecksumMismatch});
    }
    MD5Digest Md5(uint32_t file) const
    {
        MD5Digest md5;
        memcpy(md5.bytes, record->blocks[file].md5, 16);
        return md5;
    }
    // A block of the file's in the cache.
    void Cached(uint32_t file, int64_t offset, const Bytes& block)
    {
        ASSERT_TRUE(cache.Cache().StoreBlock({Md5(file), offset}, block.data(), uint32_t(block.size())));
    }
    std::pair<uint32_t, uint32_t> Counts(uint32_t file)
    {
        uint32_t ranges = 0;
        uint32_t repaired = 0;
        state->CountRanges(file, &ranges, &repaired);
        return {ranges, repaired};
    }
};

// Vouches for whatever digest it is given.
struct FixedCheck final : RepairFileCheck {
    MD5Digest digest{};
    int calls = 0;
    bool HashFile(MD5Digest* out) override
    {
        ++calls;
        *out = digest;
        return true;
    }
};

TEST(RepairState, BackToBackFilesKeepTheirOwnRanges)
{
    Records r;
    // B's offset table is B's first stored byte, right after A's last.
    r.Add(1, 0, 20, RepairRangeType::OffsetTable);
    EXPECT_FALSE(r.state->HasRangesForFile(0));
    EXPECT_TRUE(r.state->HasRangesForFile(1));
    EXPECT_FALSE(r.state->ContainsRange(0, 499, 10));  // clipped at A's end
    EXPECT_TRUE(r.state->ContainsRange(1, 0, 1));
    EXPECT_EQ(r.Counts(0), std::make_pair(0u, 0u));
    EXPECT_EQ(r.state->GetArchiveOffset(1, 0), 1500u);

    // Only starts are compared: a range that begins before the interval is
    // not found in it.
    r.Add(0, 400, 50);
    EXPECT_TRUE(r.state->ContainsRange(0, 399, 2));
    EXPECT_TRUE(r.state->ContainsRange(0, 400, 1));
    EXPECT_FALSE(r.state->ContainsRange(0, 401, 40));
    EXPECT_FALSE(r.state->ContainsRange(0, 300, 100));

    // An empty file and an index past the records have no interval.
    r.Add(2, 0, 4);
    EXPECT_FALSE(r.state->HasRangesForFile(2));
    EXPECT_FALSE(r.state->ContainsRange(2, 0, 4));
    EXPECT_FALSE(r.state->HasRangesForFile(3));
    EXPECT_EQ(r.state->GetArchiveOffset(3, 77), 77u);
}

TEST(RepairState, IndexMinusOneFindsOnlyExactStarts)
{
    Records r;
    r.Add(NoFile, 64, 10);
    EXPECT_FALSE(r.state->HasRangesForFile(NoFile));  // only a range at 0 counts
    EXPECT_TRUE(r.state->ContainsRange(NoFile, 64, 100));
    EXPECT_FALSE(r.state->ContainsRange(NoFile, 60, 100));
    r.Add(NoFile, 0, 10);
    EXPECT_TRUE(r.state->HasRangesForFile(NoFile));
    EXPECT_EQ(r.state->GetArchiveOffset(NoFile, 5), 5u);

    // Its repair takes the range at 0 only, and without an MD5 gets no data.
    LogMark log;
    FixedCheck check;
    EXPECT_EQ(r.state->RepairFile(NoFile, &check), RepairStatus::NoSectorData);
    std::string zero(32, '0');
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Repair Start: md5=" + zero,
                                                     "  Repairing: md5=" + zero + ", offset=0, length=10",
                                                     "Repair Failed: md5=" + zero + ", status=1"}));
    EXPECT_EQ(check.calls, 0);
}

TEST(RepairState, RepairedRangesArePendingAgainWhenRecordedAgain)
{
    Records r;
    MD5Digest md5 = r.Md5(0);
    Bytes block = Text(64, 1);
    r.Cached(0, 100, block);

    // Nothing pending: only the start and success lines.
    LogMark quiet;
    FixedCheck check;
    check.digest = md5;
    EXPECT_EQ(r.state->RepairFile(0, &check), RepairStatus::Repaired);
    char hex[33];
    Repair::LowerHex(md5, hex);
    EXPECT_EQ(quiet.Lines(), (std::vector<std::string>{std::string("Repair Start: md5=") + hex,
                                                       std::string("Repair Succeeded: md5=") + hex}));

    r.Add(0, 100, 64);
    r.Add(0, 100, 64);  // one node
    EXPECT_EQ(r.Counts(0), std::make_pair(1u, 0u));
    LogMark log;
    EXPECT_EQ(r.state->RepairFile(0, &check), RepairStatus::Repaired);
    EXPECT_TRUE(log.Has("  Repaired from memory cache: offset=100, length=64")) << log.Since();
    EXPECT_EQ(check.calls, 1);
    EXPECT_FALSE(r.state->HasRangesForFile(0));
    EXPECT_EQ(r.Counts(0), std::make_pair(1u, 1u));

    // Repaired bytes are read back from the cache, pending or not.
    Bytes out(64);
    uint32_t count = 64;
    ASSERT_TRUE(r.state->ReadRange(0, 100, 300, out.data(), &count));
    EXPECT_EQ(count, 64u);
    EXPECT_TRUE(out == block);
    count = 63;  // no room for the range: not read
    EXPECT_FALSE(r.state->ReadRange(0, 100, 300, out.data(), &count));

    r.Add(0, 100, 64);
    EXPECT_EQ(r.Counts(0), std::make_pair(1u, 0u));
    EXPECT_TRUE(r.state->HasRangesForFile(0));

    // No range in the interval: true with nothing read.
    count = 64;
    EXPECT_TRUE(r.state->ReadRange(0, 200, 100, out.data(), &count));
    EXPECT_EQ(count, 0u);
    // Tables are never repaired, so there is never a copy of one.
    count = 64;
    EXPECT_FALSE(r.state->ReadRepairData(0, RepairData::OffsetTable, out.data(), &count));
}

TEST(RepairState, BytesTheCheckRefusesAreForgotten)
{
    Records r;
    MD5Digest md5 = r.Md5(0);
    Bytes block = Text(32, 2);
    r.Cached(0, 40, block);
    r.Add(0, 40, 32);
    // The check disagrees: the cache's bytes are dropped and, as the server
    // cannot be reached, the range stays pending.
    FixedCheck check;
    LogMark log;
    EXPECT_EQ(r.state->RepairFile(0, &check), RepairStatus::NoSectorData);
    EXPECT_TRUE(r.state->HasRangesForFile(0));
    Bytes out(32);
    uint32_t length = 32;
    EXPECT_FALSE(r.cache.Cache().Lookup({md5, 40}, out.data(), &length));
    EXPECT_EQ(log.Count("Repair Failed: "), 1u) << log.Since();
}

TEST(RepairState, OnlyArchivesOpenedWhileAServerIsNamedHaveOne)
{
    TestArchive archive("named", {{.name = "a.txt", .data = Text(5000, 3), .storage = ZvkTest::Storage::Sectored}});
    StopRepair();
    EXPECT_STREQ(Repair::GetServerName(), "");
    ASSERT_TRUE(archive.Open());
    EXPECT_EQ(archive.State(), nullptr);
    Bytes out;
    EXPECT_TRUE(archive.Read(0, &out));

    UseServer("example.invalid:8080");
    EXPECT_STREQ(Repair::GetServerName(), "example.invalid:8080");
    ASSERT_TRUE(archive.Open());
    ASSERT_NE(archive.State(), nullptr);
    EXPECT_STREQ(archive.State()->ServerName(), "example.invalid:8080");
    // A view reads through its archive's state; a folder archive has none.
    ArchiveHandle view = nullptr;
    ASSERT_TRUE(TFileOpenArchiveView(archive.handle, "sub", 1000, &view));
    EXPECT_EQ(view->repairState, nullptr);
    TFileCloseArchive(view);
    ArchiveHandle folder = nullptr;
    ASSERT_TRUE(TFileOpenArchive(archive.folder.Path().c_str(), 1000, 0, &folder));
    EXPECT_EQ(folder->repairState, nullptr);
    TFileCloseArchive(folder);
    archive.Close();
    StopRepair();
}

}  // namespace

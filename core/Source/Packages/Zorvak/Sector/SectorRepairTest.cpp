// The sector read unit with a repair state: damage recorded and repaired,
// repaired bytes taken as plain bytes, the file check, the repair statuses,
// the progress rule of passes, and streamed files re-downloaded.
#include <gtest/gtest.h>

#include "Packages/Zorvak/Sector/SectorTestSupport.h"
#include "System/Debug/Debug.h"
#include "System/Hash/Hash.h"
#include "System/Log/Log.h"
#include "System/Time/Time.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::SectorTest;

namespace {

constexpr uint32_t Block = 7;

// Sector 1 is stored raw, sectors 0 and 2 compressed.
struct Fixture {
    Bytes payload = Concat({Text(SectorSize, 1), Random(SectorSize, 2), Text(SectorSize, 3)});
    Bytes entry = AssembleEntry(CompressSectors(payload, CompressionMethod::Zlib));
    uint32_t size = uint32_t(payload.size());
    uint32_t entries = 5;
    FakeRepairState repair;
    Chain chain;

    // The raw sector's bytes damaged in the store.
    Bytes Damaged() const
    {
        Bytes bytes = entry;
        bytes[TableEntry(entry, 1) + 5] ^= 0x01;
        return bytes;
    }
    void Open(const Bytes& bytes) { OpenReader(chain, bytes, size, {.repair = &repair, .blockIndex = Block}); }
    // The stored bytes as a streamed file whose download heals at call healAt.
    void OpenStreamed(const Bytes& bytes, FakeChunkStorage& storage, StreamedFile& streamed, size_t healAt = 1)
    {
        Open(bytes);
        chain.store->file = streamed.File();
        storage.store = chain.store;
        storage.healed = entry;
        storage.healAt = healAt;
    }
    bool Read(Bytes* out) { return ReadAll(chain.top, size, out); }
};

// A compressed file of the payload whose sectors are damaged at the given
// bytes of their stored data, over a fake repair state that hands out the
// payload.
struct DamagedSectors {
    Bytes payload;
    FakeRepairState repair;
    Chain chain;

    DamagedSectors(Bytes plain, std::initializer_list<std::pair<uint32_t, uint32_t>> damage) : payload(std::move(plain))
    {
        Bytes entry = AssembleEntry(CompressSectors(payload, CompressionMethod::Zlib));
        Bytes damaged = entry;
        for (auto [sector, at] : damage)
            damaged[TableEntry(entry, sector) + at] ^= 0x10;
        repair.plain = payload;
        OpenReader(chain, damaged, uint32_t(payload.size()), {.repair = &repair, .blockIndex = Block});
    }
    bool ReadsBack()
    {
        Bytes out;
        return ReadAll(chain.top, uint32_t(payload.size()), &out) && out == payload;
    }
};

void ExpectRange(const DamagedRange& r, uint64_t offset, uint64_t plain, uint32_t length, uint8_t type, uint8_t reason)
{
    EXPECT_EQ(r.blockIndex, Block);
    EXPECT_EQ(r.storedOffset, offset);
    EXPECT_EQ(r.plainPosition, plain);
    EXPECT_EQ(r.length, length);
    EXPECT_EQ(r.type, type);
    EXPECT_EQ(r.reason, reason);
}

TEST(SectorRepair, DamagedRawSectorIsRecordedRepairedAndReadAgain)
{
    Fixture f;
    f.repair.plain = f.payload;
    f.Open(f.Damaged());
    Bytes out;
    ASSERT_TRUE(f.Read(&out));
    EXPECT_TRUE(out == f.payload);
    ASSERT_EQ(f.repair.added.size(), 1u);
    ExpectRange(f.repair.added[0], TableEntry(f.entry, 1), SectorSize, SectorSize, RepairRangeType::SectorData,
                RepairReason::ChecksumMismatch);
    EXPECT_EQ(f.repair.repairCalls, 1);
    // The second pass took the repaired sector from the repair state, not the store.
    Request raw = {'r', TableEntry(f.entry, 1), SectorSize};
    EXPECT_EQ(std::count(f.chain.store->requests.begin(), f.chain.store->requests.end(), raw), 1);
}

TEST(SectorRepair, UndecodableCompressedSectorIsRecordedWithItsPlainSize)
{
    Fixture f;
    f.entry = AssembleEntry(CompressSectors(f.payload, CompressionMethod::Zlib), {.checksums = false});
    Bytes damaged = f.entry;
    damaged[TableEntry(f.entry, 2)] = 0x77;  // no such method
    f.repair.plain = f.payload;
    f.Open(damaged);
    Bytes out;
    ASSERT_TRUE(f.Read(&out));
    EXPECT_TRUE(out == f.payload);
    ASSERT_EQ(f.repair.added.size(), 1u);
    ExpectRange(f.repair.added[0], TableEntry(f.entry, 2), 2 * SectorSize, SectorSize, RepairRangeType::SectorData,
                RepairReason::Undecodable);
}

TEST(SectorRepair, DamagedTablesAreRecordedAndTheirRepairedCopiesUsed)
{
    {
        Fixture f;
        Bytes damaged = f.entry;
        SetTableEntry(damaged, 2, TableEntry(damaged, 1));
        f.repair.repairData[RepairData::OffsetTable] = Bytes(f.entry.begin(), f.entry.begin() + 4 * f.entries);
        f.Open(damaged);
        Bytes out;
        ASSERT_TRUE(f.Read(&out));
        EXPECT_TRUE(out == f.payload);
        ASSERT_EQ(f.repair.added.size(), 1u);
        ExpectRange(f.repair.added[0], 0, 0, 4 * f.entries, RepairRangeType::OffsetTable, RepairReason::BadOffsetTable);
    }
    {
        // A checksum table that cannot be decoded: one byte short, and its
        // first byte names no method.
        Fixture f;
        uint32_t start = TableEntry(f.entry, 3);
        Bytes sums(f.entry.begin() + start, f.entry.end());
        Bytes damaged = f.entry;
        SetTableEntry(damaged, 4, TableEntry(damaged, 4) - 1);
        damaged[start] = 0x77;
        f.repair.repairData[RepairData::ChecksumTable] = sums;
        f.Open(damaged);
        Bytes out;
        ASSERT_TRUE(f.Read(&out));
        EXPECT_TRUE(out == f.payload);
        ASSERT_EQ(f.repair.added.size(), 1u);
        ExpectRange(f.repair.added[0], start, 0, 4 * (f.entries - 1), RepairRangeType::ChecksumTable,
                    RepairReason::Undecodable);
    }
}

TEST(SectorRepair, StatusesThatEndTheReadPushTheirText)
{
    struct Case {
        uint32_t status;
        const char* text;
    } cases[] = {
        {1, "Failed to Repair Bad File Data"},     {2, "Can't Repair Bad Sector Table Data"},
        {3, "Can't Repair Bad Checksum Data"},     {4, "Can't Repair Bad Block/Hash Table Data"},
        {7, "Corrupt Block/Hash Table"},           {8, "Failed to Write Repair Data to Disk"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.repair.pending.push_back({Block, 0, 0, 4, 0, 5});
        f.repair.statuses = {c.status};
        f.Open(f.entry);
        Bytes out;
        EXPECT_FALSE(f.Read(&out)) << c.status;
        std::vector<std::string> messages = ErrorMessages();
        ASSERT_EQ(messages.size(), 1u) << c.status;
        EXPECT_EQ(messages[0], c.text);
        EXPECT_EQ(Debug::GetErrorChain()->value, 4u);
        EXPECT_EQ(Debug::GetErrorChain()->code, 0u);
    }
    // Statuses above 8 read on.
    Fixture f;
    f.repair.pending.push_back({Block, 0, 0, 4, 0, 5});
    f.repair.statuses = {9};
    f.Open(f.entry);
    Bytes out;
    EXPECT_TRUE(f.Read(&out));
}

TEST(SectorRepair, FailedRepairsBlameTheTables)
{
    {
        // 5 once the checksum table is known: it is the suspect.
        Fixture f;
        f.Open(f.entry);
        Bytes out;
        ASSERT_TRUE(f.Read(&out));
        f.repair.pending.push_back({Block, 0, 0, 4, 0, 5});
        f.repair.statuses = {RepairStatus::ChecksumRepairFailed};
        ASSERT_TRUE(f.Read(&out));
        EXPECT_TRUE(out == f.payload);
        ASSERT_EQ(f.repair.added.size(), 1u);
        ExpectRange(f.repair.added[0], TableEntry(f.entry, 3), 0, 4 * (f.entries - 1), RepairRangeType::ChecksumTable,
                    RepairReason::Undecodable);
    }
    // 6, and 5 with no checksum table known: the offset table.
    for (uint32_t status : {RepairStatus::DecodeRepairFailed, RepairStatus::ChecksumRepairFailed}) {
        Fixture f;
        f.repair.pending.push_back({Block, TableEntry(f.entry, 0), 0, 4, 0, 6});
        f.repair.plain = f.payload;
        f.repair.statuses = {status};
        f.Open(f.entry);
        Bytes out;
        ASSERT_TRUE(f.Read(&out)) << status;
        ASSERT_EQ(f.repair.added.size(), 1u);
        ExpectRange(f.repair.added[0], 0, 0, 4 * f.entries, RepairRangeType::OffsetTable, RepairReason::BadOffsetTable);
    }
    // A single unit has no table to blame.
    FakeRepairState repair;
    repair.pending.push_back({Block, 0, 0, 4, 0, 6});
    repair.statuses = {RepairStatus::DecodeRepairFailed};
    Bytes plain = Text(3000, 4);
    Chain chain;
    OpenReader(chain, CompressBlock(plain, CompressionMethod::Zlib), 3000,
               {.flags = Zorvak::BlockFlags::Exists | Zorvak::BlockFlags::Compressed | Zorvak::BlockFlags::SingleUnit,
                .repair = &repair,
                .blockIndex = Block,
                .single = true});
    Bytes out;
    EXPECT_FALSE(ReadAll(chain.top, 3000, &out));
    std::vector<std::string> messages = ErrorMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Corrupt Block/Hash Table");
}

TEST(SectorRepair, RepairThatNeverMendsEndsAtThePassWithoutProgress)
{
    Fixture f;
    Bytes damaged = f.Damaged();
    // The "repaired" bytes are the damaged ones again.
    f.repair.plain = f.payload;
    f.repair.plain[SectorSize + 5] ^= 0x01;
    f.Open(damaged);
    Bytes out;
    EXPECT_FALSE(f.Read(&out));
    // Found, repaired, found again: the second pass ends as it began.
    EXPECT_EQ(f.repair.added.size(), 2u);
    EXPECT_EQ(f.repair.repairCalls, 1);
    std::vector<std::string> messages = ErrorMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Failed to Repair Bad File Data");
}

TEST(SectorRepair, BurstOfDamageInOneJobIsReadWhole)
{
    // Twelve damaged neighbours in the one job of a read: each pass meets
    // one more, so the read needs thirteen passes.
    CoreCount cores(1);
    Bytes payload;
    for (uint32_t i = 0; i < 12; ++i)
        payload = Concat({payload, Text(SectorSize, 40 + i)});
    DamagedSectors f(payload, {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 2}, {10, 2}, {11, 2}});
    EXPECT_TRUE(f.ReadsBack());
    EXPECT_EQ(f.repair.added.size(), 12u);
    EXPECT_EQ(f.repair.repairCalls, 12);
}

TEST(SectorRepair, RepairedSectorsArePlainBytes)
{
    // An enciphered file with sector checksums: the compressed sector 0 and
    // the raw sector 1 come back as plain bytes, neither deciphered again
    // nor held to checksums of stored bytes they are not.
    constexpr uint32_t Key = 0x5EED1234;
    Fixture f;
    Bytes entry = f.entry;
    EncipherEntry(entry, 3, Key);
    Bytes damaged = entry;
    damaged[TableEntry(f.entry, 0) + 3] ^= 0x08;
    damaged[TableEntry(f.entry, 1) + 3] ^= 0x08;
    f.repair.plain = f.payload;
    OpenReader(f.chain, damaged, f.size,
               {.flags = SectoredFlags | KeyFlag, .key = Key, .repair = &f.repair, .blockIndex = Block});
    Bytes out;
    ASSERT_TRUE(f.Read(&out));
    EXPECT_TRUE(out == f.payload);
    EXPECT_EQ(f.repair.added.size(), 2u);

    // Wrong plain bytes: a raw sector's checksum still catches them.
    struct Case {
        uint32_t sector;
        bool caught;
    } cases[] = {{1, true}, {0, false}};
    for (const Case& c : cases) {
        Fixture g;
        Bytes bad = g.entry;
        bad[TableEntry(g.entry, c.sector) + 3] ^= 0x08;
        g.repair.plain = g.payload;
        g.repair.plain[c.sector * SectorSize + 9] ^= 0x02;
        g.Open(bad);
        EXPECT_EQ(g.Read(&out), !c.caught) << c.sector;
        EXPECT_EQ(g.repair.added.size(), c.caught ? 2u : 1u) << c.sector;
    }
}

TEST(SectorRepair, RepairedRunShorterThanItsSectorsIsNotRead)
{
    Fixture f;
    f.repair.plain = f.payload;
    f.repair.readRangeShortBy = 1;
    f.Open(f.Damaged());
    Bytes out;
    EXPECT_FALSE(f.Read(&out));
}

TEST(SectorRepair, FileCheckHashesThePlainFileAndRecordsTheDamageItMeets)
{
    // 64 sectors over four jobs; sectors 3 and 5 of the first job damaged.
    // The first pass meets sector 3; the check inside the repair meets
    // sector 5 and records it, and the second check reads the file whole.
    CoreCount cores(4);
    Bytes payload;
    for (uint32_t i = 0; i < 64; ++i)
        payload = Concat({payload, i % 9 == 4 ? Random(SectorSize, i) : Text(SectorSize, i)});
    DamagedSectors f(payload, {{3, 7}, {5, 7}});
    FakeRepairState& repair = f.repair;
    repair.runCheck = true;
    EXPECT_TRUE(f.ReadsBack());
    EXPECT_EQ(repair.repairCalls, 1);
    ASSERT_EQ(repair.checks.size(), 2u);
    EXPECT_FALSE(repair.checks[0].read);
    EXPECT_TRUE(repair.checks[1].read);
    Bytes expected(16);
    MD5::Hash(payload.data(), uint32_t(payload.size()), expected.data());
    EXPECT_TRUE(repair.checks[1].digest == expected);
    ASSERT_EQ(repair.added.size(), 2u);
    EXPECT_EQ(repair.added[1].plainPosition, 5u * SectorSize);
    // The check's own failure is not the read's: nothing stays on the chain.
    EXPECT_TRUE(ErrorMessages().empty());
}

TEST(SectorRepair, WriteFailedFlagKeepsTheChainAndItsTexts)
{
    for (uint8_t writeFailed : {0, 1}) {
        Fixture f;
        f.repair.writeFailed = writeFailed;
        f.repair.statuses = {RepairStatus::NoSectorData};
        f.Open(f.Damaged());
        Debug::ClearErrorChain();
        Debug::SetError("earlier", 1, 1);
        Bytes out;
        EXPECT_FALSE(f.Read(&out));
        std::vector<std::string> expected = {"Failed to Repair Bad File Data"};
        if (writeFailed)
            expected.push_back("earlier");  // no pass cleared it, and no decode failure was pushed
        EXPECT_EQ(ErrorMessages(), expected) << int(writeFailed);
    }
}

TEST(SectorRepair, DamageFoundOnWorkersIsReportedByTheCallingThread)
{
    CoreCount cores(4);
    Bytes payload;
    for (uint32_t i = 0; i < 64; ++i)
        payload = Concat({payload, i == 5 || i == 40 ? Random(SectorSize, i) : Text(SectorSize, i)});
    DamagedSectors f(payload, {{5, 0}, {40, 100}});
    FakeRepairState& repair = f.repair;
    EXPECT_TRUE(f.ReadsBack());
    ASSERT_EQ(repair.added.size(), 2u);
    EXPECT_EQ(repair.added[0].plainPosition, 5u * SectorSize);
    EXPECT_EQ(repair.added[1].plainPosition, 40u * SectorSize);
    for (DWORD thread : repair.addingThreads)
        EXPECT_EQ(thread, GetCurrentThreadId());
}

std::string RepairLogText()
{
    char folder[260];
    EXPECT_TRUE(System::GetProgramDirectory(folder, sizeof folder));
    if (Log::Lock(0)) {
        Log::CloseIdleFiles(true);
        Log::Unlock();
    }
    return TestSupport::ReadBytes(std::string(folder) + "Logs\\Repair.log");
}

TEST(SectorRepair, StreamedDamageIsDownloadedAgain)
{
    Fixture f;
    FakeChunkStorage storage;
    StreamedFile streamed(&storage);
    f.OpenStreamed(f.Damaged(), storage, streamed);
    Bytes out;
    ASSERT_TRUE(f.Read(&out));
    EXPECT_TRUE(out == f.payload);
    EXPECT_TRUE(f.repair.added.empty());
    ASSERT_EQ(storage.calls.size(), 1u);
    uint64_t position = f.repair.archiveBase + TableEntry(f.entry, 1);
    EXPECT_EQ(storage.calls[0].position, position);
    EXPECT_EQ(storage.calls[0].length, SectorSize);
    EXPECT_EQ(storage.calls[0].state, Storage::ChunkAbsent);
    std::string line = "Repairing streamed data by forcing it to re-download.  Offset=" + std::to_string(position)
                       + " length=4096.\r\n";
    std::string log = RepairLogText();
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST(SectorRepair, StreamedDamageHealedLateStillReads)
{
    // Bytes that come right only at the twelfth download: more passes than
    // repairs may take, none of them a repair.
    Fixture f;
    FakeChunkStorage storage;
    StreamedFile streamed(&storage);
    f.OpenStreamed(f.Damaged(), storage, streamed, 12);
    Bytes out;
    ASSERT_TRUE(f.Read(&out));
    EXPECT_TRUE(out == f.payload);
    EXPECT_EQ(storage.calls.size(), 12u);
    EXPECT_EQ(f.repair.repairCalls, 0);
}

TEST(SectorRepair, StreamedCompressedSectorMarksItsStoredBytes)
{
    // A compressed sector holds fewer stored bytes than plain ones: the
    // chunks to fetch again are those of [T[i], T[i+1]).
    Fixture f;
    Bytes damaged = f.entry;
    damaged[TableEntry(f.entry, 2) + 3] ^= 0x40;
    FakeChunkStorage storage;
    StreamedFile streamed(&storage);
    f.OpenStreamed(damaged, storage, streamed);
    Bytes out;
    ASSERT_TRUE(f.Read(&out));
    EXPECT_TRUE(out == f.payload);
    ASSERT_EQ(storage.calls.size(), 1u);
    uint32_t stored = TableEntry(f.entry, 3) - TableEntry(f.entry, 2);
    ASSERT_LT(stored, SectorSize);
    EXPECT_EQ(storage.calls[0].position, f.repair.archiveBase + TableEntry(f.entry, 2));
    EXPECT_EQ(storage.calls[0].length, stored);
}

TEST(SectorRepair, StreamedFileIsDownloadedAgainAtMostTwentyTimes)
{
    Fixture f;
    FakeChunkStorage storage;
    StreamedFile streamed(&storage);
    f.Open(f.Damaged());
    f.chain.store->file = streamed.File();
    Bytes out;
    // Re-download passes are not repair passes: one read runs all twenty,
    // and the twenty-first detection ends it.
    EXPECT_FALSE(f.Read(&out));
    EXPECT_EQ(storage.calls.size(), 21u);
    std::vector<std::string> messages = ErrorMessages();
    EXPECT_EQ(messages, (std::vector<std::string>{"ReadSectors/DecompressData failed", "Maximum Streaming Retries Exceeded"}));
    EXPECT_EQ(Debug::GetErrorChain()->older->code, 100u);
    EXPECT_EQ(Debug::GetErrorChain()->older->value, 20u);
    EXPECT_TRUE(f.repair.added.empty());
    // The limit is the unit's: a later read reports at once.
    EXPECT_FALSE(f.Read(&out));
    EXPECT_EQ(storage.calls.size(), 22u);
    EXPECT_EQ(ErrorMessages()[1], "Maximum Streaming Retries Exceeded");

    // A storage that refuses: the damage goes to the repair state instead.
    Fixture g;
    FakeChunkStorage refusing;
    refusing.accept = false;
    StreamedFile other(&refusing);
    g.repair.plain = g.payload;
    g.Open(g.Damaged());
    g.chain.store->file = other.File();
    ASSERT_TRUE(g.Read(&out));
    EXPECT_EQ(refusing.calls.size(), 1u);
    EXPECT_EQ(g.repair.added.size(), 1u);
}

}  // namespace

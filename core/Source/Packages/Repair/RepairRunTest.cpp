// Repairs through the archive API against real peers on 127.0.0.1:
// lighttpd serving trees RepairTree.py wrote from good copies, and a repair
// server that misbehaves on request. Each test has a repair cache of its own.
#include <windows.h>

#include <psapi.h>

#include <gtest/gtest.h>

#include "Packages/Repair/Repair.h"
#include "Packages/Repair/RepairTestSupport.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Debug/Debug.h"

using namespace Vardmoor;
using namespace Vardmoor::RepairTest;
using ZvkTest::Entry;
using Kind = ZvkTest::Storage;

namespace {

constexpr uint32_t Sector = 4096;

// The read's own message, under the archive library's.
bool ChainHas(const std::string& message)
{
    // Follows the chain from its head to older entries and wants the whole text equal, so a
    // message with anything added does not match.
    for (ErrorChainEntry* e = Debug::GetErrorChain(); e; e = e->older)
        if (e->message && message == e->message)
            return true;
    return false;
}

// The hex text of the digest is hashed, not its 16 bytes; the remainder is the entry number where
// a search in an index file starts.
uint32_t Bucket(const std::string& hex) { return HashFileName(0, hex.c_str()) % Repair::IndexBuckets; }

std::string IndexRequest(const std::string& hex)
{
    // An index entry takes 48 bytes and a request covers five, 240 bytes. The end of the range is
    // inclusive, hence 239: bucket 2 gives bytes=96-335.
    uint32_t at = Bucket(hex) * 48;
    return "GET /repair/Packed/0/" + hex.substr(0, 2) + ".IDX HTTP/1.1 bytes=" + std::to_string(at) + "-" +
           std::to_string(at + 239);
}

// Wine's page-file "peak" is the current use; its working-set peak is the
// process's high-water mark.
size_t PeakMemory()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    // A high-water mark never falls, so the difference of two readings shows growth between them
    // even if the memory was given back since.
    return counters.PeakWorkingSetSize;
}

struct Refusal {
    size_t entry;
    const char* text;     // on the error chain
    std::string logLine;  // in the repair log
};

// Opens the archive and reads the entries, which must fail as told without
// a single request.
void ExpectRefusedWithoutRequest(TestArchive& archive, std::initializer_list<Refusal> refusals)
{
    // Both marks come before Open, so a download or request made while opening counts too.
    LogMark log;
    AccessMark access;
    ASSERT_TRUE(archive.Open());
    for (const Refusal& r : refusals) {
        Bytes out;
        // Without this, the message of an earlier refusal in the list could satisfy the check for
        // a later one.
        Debug::ClearErrorChain();
        EXPECT_FALSE(archive.Read(r.entry, &out)) << r.text;
        EXPECT_TRUE(ChainHas(r.text)) << r.text;
        EXPECT_TRUE(log.Has(r.logLine)) << log.Since();
    }
    EXPECT_EQ(log.Count("  Downloading"), 0u);
    EXPECT_TRUE(access.Since().empty());
}

class RepairRun : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
        Debug::ClearErrorChain();
        UseServer(LighttpdServer());
    }
    // Runs while the cache member still exists, since members are destroyed with the fixture,
    // after TearDown.
    void TearDown() override { StopRepair(); }
    ScratchCache cache{"run"};
};

TEST_F(RepairRun, DamagedSectorsOfEveryKindReadBackAndComeFromTheCacheNextRun)
{
    // Each entry gets its own seed, so the five contents and their MD5s differ; the log and
    // request checks below tell the files apart by MD5 alone.
    uint32_t seed = FreshSeed();
    Entry raw{.name = "raw.bin", .data = Random(6 * Sector, seed), .storage = Kind::Sectored};
    Entry text{.name = "text.txt", .data = Text(8 * Sector, seed + 1), .storage = Kind::Sectored};
    Entry cipher{.name = "cipher.txt", .data = Text(5 * Sector, seed + 2), .storage = Kind::Sectored};
    cipher.encipher = true;
    Entry single{.name = "single.txt", .data = Text(3000, seed + 3), .storage = Kind::SingleUnit};
    Entry burst{.name = "burst.txt", .data = Text(80 * Sector, seed + 4), .storage = Kind::Sectored};
    TestArchive archive("kinds", {raw, text, cipher, single, burst});
    std::vector<std::string> hexes;
    for (const Entry& e : archive.entries)
        hexes.push_back(ServeFile(e.data, 1024));
    archive.DamageSector(0, 2);
    archive.DamageSector(1, 3);
    archive.DamageStored(2, archive.layout.storedSize[2] / 2);
    archive.DamageStored(3, archive.layout.storedSize[3] / 2);
    for (uint32_t i = 0; i < 10; ++i)  // neighbours in the first job of any split
        archive.DamageSector(4, i);

    LogMark log;
    AccessMark access;
    ASSERT_TRUE(archive.Open());
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        Bytes out;
        EXPECT_TRUE(archive.Read(i, &out)) << archive.entries[i].name << "\n" << log.Since();
        EXPECT_TRUE(out == archive.entries[i].data) << archive.entries[i].name;
    }
    std::vector<std::string> requests = access.Since();
    std::string server = "http://" + LighttpdServer();
    for (const std::string& hex : hexes) {
        EXPECT_TRUE(log.Has("Repair Start: md5=" + hex));
        EXPECT_TRUE(log.Has("Repair Succeeded: md5=" + hex)) << log.Since();
        EXPECT_TRUE(log.Has("  Downloading index data: url=" + server + "/repair/Packed/0/" + hex.substr(0, 2) +
                            ".IDX, offset=" + std::to_string(Bucket(hex) * 48) + ", length=240"));
        EXPECT_NE(std::find(requests.begin(), requests.end(), IndexRequest(hex)), requests.end()) << hex;
    }
    // One range each for raw, text, cipher and single, and ten for burst: 4 + 10 = 14.
    // Neighbouring ranges count one by one.
    EXPECT_EQ(log.Count("  Repaired from internet: "), 14u) << log.Since();
    EXPECT_EQ(log.Count("Repair Failed"), 0u);
    EXPECT_EQ(cache.Cache().BlocksStored(), 14u);

    // The next run: a cache over the same files, no request at all.
    archive.Close();
    // The archive is closed first because a repair state is given a pointer to its cache.
    // Reopening meets the same damage, so the same 14 ranges must be filled again.
    cache.NextRun();
    LogMark again;
    AccessMark quiet;
    ASSERT_TRUE(archive.Open());
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        Bytes out;
        EXPECT_TRUE(archive.Read(i, &out)) << archive.entries[i].name;
        EXPECT_TRUE(out == archive.entries[i].data) << archive.entries[i].name;
    }
    EXPECT_EQ(again.Count("  Repaired from memory cache: "), 14u) << again.Since();
    EXPECT_EQ(again.Count("  Downloading"), 0u);
    EXPECT_TRUE(quiet.Since().empty());
}

TEST_F(RepairRun, BlockedDataIsAskedForWithItsDigests)
{
    // With blocks, a 16-byte MD5 follows each piece. Row one: 2048 / 1024 = 2 blocks lie before,
    // adding 32 to the position; the 3000 bytes touch three blocks, 1024 + 1024 + 952, adding 48
    // to the length. Row three reads 1 byte and its digest, 17. Block size 0 means no digests, so
    // nothing is added.
    struct Case {
        uint32_t blockSize;
        uint64_t source;
        uint32_t length;
        uint64_t position;  // after the entry's
        uint32_t requestLength;
    } cases[] = {
        {1024, 2048, 3000, 2048 + 32, 3048},
        {1024, 0, 4096, 0, 4096 + 64},
        {1024, 1024 * 5, 1, 1024 * 5 + 80, 17},
        {0, 2048, 3000, 2048, 3000},
    };
    for (const Case& c : cases) {
        uint64_t position = 0;
        uint32_t length = 0;
        ASSERT_TRUE(Repair::RepairRequest(64, c.blockSize, c.source, c.length, &position, &length));
        EXPECT_EQ(position, 64 + c.position) << c.blockSize << " " << c.source;
        EXPECT_EQ(length, c.requestLength) << c.blockSize << " " << c.source;
    }
    uint64_t position = 0;
    uint32_t length = 0;
    // One-byte blocks turn each byte into 17, so this length needs far more than 32 bits can hold;
    // the call must refuse, not wrap round.
    EXPECT_FALSE(Repair::RepairRequest(0, 1, 0, 0xFFFFFFF0u, &position, &length));

    // Against the server: the last 3000 bytes, from 2048, of a file in
    // 1024-byte blocks (a range that ends inside a block fails its digest).
    Bytes plain = Random(5048, FreshSeed());
    std::string hex = ServeFile(plain, 1024);
    MD5Digest md5;
    MD5::Hash(plain.data(), uint32_t(plain.size()), md5.bytes);
    std::string server = LighttpdServer();
    ArchiveRepairState state(nullptr, server.c_str(), &cache.Cache());
    LogMark log;
    Bytes out(3000);
    uint32_t got = 3000;
    // Source 2048 is a block boundary and 2048 + 3000 = 5048 is the file's end, so whole pieces
    // are asked for. Of the 3048 bytes that arrive, the 48 of digests must be gone from the
    // output.
    ASSERT_TRUE(Repair::DownloadRepairData(md5, &state, false, 2048, out.data(), &got)) << log.Since();
    EXPECT_EQ(got, 3000u);
    EXPECT_TRUE(out == Bytes(plain.begin() + 2048, plain.begin() + 5048));
    EXPECT_TRUE(log.Has("  Downloading repair data: url=http://" + server + "/repair/Packed/" + hex.substr(0, 12) +
                        ".dat, offset=" + std::to_string(64 + 2048 + 32) + ", length=3048"))
        << log.Since();
    // No room for what arrives: refused.
    got = 2999;
    // The length goes in as the room in the buffer and comes out as the bytes written; one byte
    // short of 3000 is enough to refuse.
    EXPECT_FALSE(Repair::DownloadRepairData(md5, &state, false, 2048, out.data(), &got));
}

TEST_F(RepairRun, ForgedBlocksNeverReachTheCache)
{
    // Another file's good repair first, so the cache files exist.
    uint32_t seed = FreshSeed();
    TestArchive good("forged-good", {{.name = "g.txt", .data = Text(3 * Sector, seed), .storage = Kind::Sectored}});
    ServeFile(good.entries[0].data, 0);
    good.DamageSector(0, 1);
    ASSERT_TRUE(good.Open());
    Bytes out;
    ASSERT_TRUE(good.Read(0, &out));
    good.Close();
    auto sums = [&] {
        return TestSupport::RunLinux("sha1sum " + TestSupport::Quoted(cache.HeadPath()) + " " +
                                     TestSupport::Quoted(cache.DataPath()));
    };
    std::string before = sums();
    // Guards the later comparison: had sha1sum found no file, two failed outputs could be equal as
    // well.
    ASSERT_NE(before.find("Repair.data"), std::string::npos) << before;

    // A changed byte of the served copy, its block digests made again: the
    // compressed sector has no checksum for plain bytes, the file has its MD5.
    for (uint32_t blockSize : {1024u, 0u}) {
        // The seed gives contents unlike the good archive's and unlike the other round's, so no
        // block cached earlier fits them.
        TestArchive archive("forged", {{.name = "f.txt", .data = Text(4 * Sector, seed + 1 + blockSize),
                                        .storage = Kind::Sectored}});
        // Byte Sector + 100 = 4196 lies in sector 1, the sector damaged next, so the forged byte
        // is in the range that gets downloaded.
        std::string hex = ServeFile(archive.entries[0].data, blockSize, Sector + 100);
        archive.DamageSector(0, 1);
        LogMark log;
        ASSERT_TRUE(archive.Open());
        Debug::ClearErrorChain();
        EXPECT_FALSE(archive.Read(0, &out)) << blockSize;
        EXPECT_TRUE(ChainHas("Failed to Repair Bad File Data")) << blockSize;
        // The forged range does arrive and is logged as repaired; the read fails after that, on
        // the whole file. Its blocks must not be in the cache files by then.
        EXPECT_TRUE(log.Has("  Repaired from internet: offset=" + std::to_string(archive.SectorOffset(0, 1)) +
                            ", length=4096"))
            << log.Since();
        EXPECT_TRUE(log.Has("Repair Failed: md5=" + hex + ", status=1")) << log.Since();
        EXPECT_EQ(sums(), before) << blockSize;
    }
}

TEST_F(RepairRun, DamagedTablesFailWithoutARequest)
{
    uint32_t seed = FreshSeed();
    TestArchive archive("tables", {{.name = "t.txt", .data = Text(4 * Sector, seed), .storage = Kind::Sectored},
                                   {.name = "c.txt", .data = Text(4 * Sector, seed + 1), .storage = Kind::Sectored}});
    // Both good copies are on the server, so the lack of a request shows that damaged tables are
    // not asked for, not that there was nothing to find.
    std::string offsets = ServeFile(archive.entries[0].data, 0);
    std::string checksums = ServeFile(archive.entries[1].data, 0);
    archive.SetSectorOffset(0, 1, archive.layout.storedSize[0] + 1);
    // A checksum table one byte short whose first byte names no method.
    archive.SetSectorOffset(1, 5, archive.SectorOffset(1, 5) - 1);
    // Offsets 0 to 3 start the four sectors; offset 4 ends the data and starts the checksum table,
    // and offset 5 ends that table. So this is the table's first byte.
    archive.bytes[archive.layout.dataPosition[1] + archive.SectorOffset(1, 4)] = 0x77;
    ExpectRefusedWithoutRequest(archive,
                                {{0, "Can't Repair Bad Sector Table Data", "Repair Failed: md5=" + offsets + ", status=2"},
                                 {1, "Can't Repair Bad Checksum Data", "Repair Failed: md5=" + checksums + ", status=3"}});
}

TEST_F(RepairRun, AFileNextToADamagedOneReadsWithoutARequest)
{
    uint32_t seed = FreshSeed();
    TestArchive archive("neighbours", {{.name = "a.txt", .data = Text(3 * Sector, seed), .storage = Kind::Sectored},
                                       {.name = "b.txt", .data = Text(3 * Sector, seed + 1), .storage = Kind::Sectored}});
    // The case needs the files back to back: an interval for a that ran one byte too far would
    // take in b's first byte, where the damaged table lies.
    ASSERT_EQ(archive.layout.dataPosition[0] + archive.layout.storedSize[0], archive.layout.dataPosition[1]);
    std::string a = ServeFile(archive.entries[0].data, 0);
    archive.SetSectorOffset(1, 1, 0);  // b's offset table, at a's end + 1
    AccessMark access;
    LogMark log;
    ASSERT_TRUE(archive.Open());
    Bytes out;
    // b is read first, so that its range is already recorded when a is checked and read.
    EXPECT_FALSE(archive.Read(1, &out));
    EXPECT_FALSE(archive.State()->HasRangesForFile(archive.BlockIndex(0)));
    EXPECT_TRUE(archive.State()->HasRangesForFile(archive.BlockIndex(1)));
    EXPECT_TRUE(archive.Read(0, &out));
    EXPECT_TRUE(out == archive.entries[0].data);
    EXPECT_EQ(log.Count("Repair Start: md5=" + a), 0u);
    EXPECT_TRUE(access.Since().empty());
}

TEST_F(RepairRun, AFileWithoutAnMD5IsNotRepaired)
{
    // The closing false leaves file MD5s out of the archive. Index lookups go by MD5, so there is
    // nothing to ask the server for.
    TestArchive archive("no-md5", {{.name = "n.txt", .data = Text(3 * Sector, FreshSeed()), .storage = Kind::Sectored}},
                        false);
    archive.DamageSector(0, 1);
    ExpectRefusedWithoutRequest(archive,
                                {{0, "Failed to Repair Bad File Data", "Repair Failed: md5=" + std::string(32, '0') + ", status=1"}});
}

TEST_F(RepairRun, ACacheThatRefusesBlocksEndsTheRead)
{
    Bytes filler = Text(8, 1);
    // Uses up the cache's allowance of new blocks, so the next one is refused. The digest stays
    // the same and the offset makes each key a new one.
    for (int i = 0; i < int(RepairCache::MaxNewBlocks); ++i) {
        MD5OffsetKey key{};
        key.digest.bytes[0] = 0xEE;
        key.offset = i;
        ASSERT_TRUE(cache.Cache().StoreBlock(key, filler.data(), 8));
    }
    TestArchive archive("refused", {{.name = "r.txt", .data = Text(3 * Sector, FreshSeed()), .storage = Kind::Sectored}});
    std::string hex = ServeFile(archive.entries[0].data, 1024);
    archive.DamageSector(0, 2);
    LogMark log;
    ASSERT_TRUE(archive.Open());
    Bytes out;
    EXPECT_FALSE(archive.Read(0, &out));
    EXPECT_TRUE(ChainHas("Failed to Write Repair Data to Disk"));
    // The refusal is remembered on the state and has a status of its own, 8, unlike the 1 of a
    // file that stays bad.
    EXPECT_EQ(archive.State()->writeFailed, 1);
    EXPECT_TRUE(log.Has("Repair Failed: md5=" + hex + ", status=8")) << log.Since();
}

TEST_F(RepairRun, EveryFaultOfTheServerFailsTheRangeAndNothingElse)
{
    struct Case {
        const char* mode;
        DWORD atLeast;  // ms: the time-outs it must wait out
    } cases[] = {
        {"index-norange", 0}, {"index-short", 0}, {"index-endless", 0}, {"index-100", 0},
        {"index-nonul", 0},   {"index-space", 0}, {"index-404", 0},     {"index-500", 0},
        {"index-stall", 900}, {"data-norange", 0}, {"data-short", 0},   {"data-endless", 0},
        {"data-404", 0},      {"data-500", 0},    {"data-stall", 2700},
        // Bytes announced as others; bytes that come, but too slowly to end.
        {"index-badrange", 0}, {"data-drip", 2700},
    };
    size_t peak = PeakMemory();
    ASSERT_GT(peak, 0u);
    for (const Case& c : cases) {
        TestArchive archive("faults", {{.name = "x.txt", .data = Text(3 * Sector, FreshSeed()), .storage = Kind::Sectored}});
        std::string hex = HexMD5(archive.entries[0].data);
        archive.DamageSector(0, 1);
        UseServer(PeerServer(c.mode, hex));
        LogMark log;
        ASSERT_TRUE(archive.Open());
        Bytes out;
        DWORD start = GetTickCount();
        Debug::ClearErrorChain();
        EXPECT_FALSE(archive.Read(0, &out)) << c.mode;
        // Unsigned subtraction gives the right time even if the tick count wraps to 0 between the
        // readings.
        DWORD took = GetTickCount() - start;
        EXPECT_TRUE(ChainHas("Failed to Repair Bad File Data")) << c.mode;
        EXPECT_TRUE(log.Has("Repair Failed: md5=" + hex + ", status=1")) << c.mode << "\n" << log.Since();
        // A stall or a drip must be waited out at least this long, and the 25 seconds below cap
        // every mode so that none can hang the read.
        EXPECT_GE(took, c.atLeast) << c.mode;
        EXPECT_LT(took, 25000u) << c.mode;
        archive.Close();
    }
    size_t now = PeakMemory();
    EXPECT_LT(now > peak ? now - peak : 0, size_t(32) << 20);
}

TEST(RepairIndex, OnlyWholeEntriesCountAndNamesMustFitAURL)
{
    MD5Digest md5;
    memset(md5.bytes, 0x5C, 16);
    // Builds one 48-byte index entry: MD5 at 0, position at 16, name at 24, block size at 44. The
    // name field is 20 bytes padded with zeros, so a name of 20 has no zero of its own.
    auto entry = [&](const MD5Digest& digest, const std::string& name, uint32_t block) {
        Bytes e(48);
        memcpy(e.data(), digest.bytes, 16);
        Zorvak::WriteLE32(&e[16], 4096);
        memcpy(&e[24], name.data(), std::min<size_t>(name.size(), 20));
        Zorvak::WriteLE32(&e[44], block);
        return e;
    };
    MD5Digest other{};
    Bytes answer;
    for (int i = 0; i < 2; ++i) {
        Bytes e = entry(other, "o.dat", 0);
        answer.insert(answer.end(), e.begin(), e.end());
    }
    Bytes mine = entry(md5, "data.bin", 1024);
    answer.insert(answer.end(), mine.begin(), mine.end());
    Repair::RepairIndexEntry found{};
    bool seen = false;
    // 100 bytes hold two whole entries, 96 bytes, and 4 bytes of the third, the only one that
    // matches; 144 = 3 * 48 holds it whole.
    EXPECT_FALSE(Repair::FindInIndexAnswer(answer.data(), 100, md5, &found, &seen));  // the third is cut
    EXPECT_FALSE(seen);
    EXPECT_TRUE(Repair::FindInIndexAnswer(answer.data(), 144, md5, &found, &seen));
    EXPECT_STREQ(found.name, "data.bin");
    EXPECT_EQ(found.position, 4096u);
    EXPECT_EQ(found.blockSize, 1024u);

    struct Case {
        // Twenty letters fill the field, so the parser has to end the string itself. The empty
        // name and those with a space, a control character or 0x7F are refused although the digest
        // matches.
        std::string name;
        bool usable;
    } cases[] = {{std::string(20, 'A'), true}, {"", false}, {"a b.dat", false}, {"a\x01.dat", false}, {"a\x7f", false}};
    for (const Case& c : cases) {
        Bytes one = entry(md5, c.name, 0);
        EXPECT_EQ(Repair::FindInIndexAnswer(one.data(), 48, md5, &found, &seen), c.usable) << c.name;
        EXPECT_TRUE(seen);
        if (c.usable) {
            EXPECT_EQ(std::string(found.name), c.name);
        }
    }

    // Mutated answers of any length: never a name past 20 bytes or one a
    // URL could not carry as it is.
    uint32_t seed = 0x1DEA;
    auto next = [&] { return TestSupport::XorShift(&seed); };
    DWORD start = GetTickCount();
    for (int round = 0; round < 20000 && GetTickCount() - start < 2000; ++round) {
        Bytes bytes(size_t(next() % 300));
        for (uint8_t& b : bytes)
            b = uint8_t(next());
        // Random bytes would hardly ever hold the wanted MD5, so about half the answers of 48
        // bytes or more get it at the start of a random whole entry. The size test also keeps the
        // divisor from being 0.
        if (bytes.size() >= 48 && next() % 2)
            memcpy(&bytes[48 * (next() % (bytes.size() / 48))], md5.bytes, 16);
        if (Repair::FindInIndexAnswer(bytes.data(), uint32_t(bytes.size()), md5, &found, &seen)) {
            ASSERT_LE(strlen(found.name), 20u);
            // The cast matters where char is signed: bytes from 0x80 up, which are allowed, would
            // be negative and fail the comparison.
            for (const char* p = found.name; *p; ++p)
                ASSERT_TRUE(uint8_t(*p) > 0x20 && uint8_t(*p) != 0x7F);
        }
    }
}

TEST(RepairIndex, BlockDigestsCoverEveryPiece)
{
    // 2500 bytes make pieces of 1024, 1024 and 452, each followed by its digest: 1040 + 1040 + 468
    // = 2548 bytes.
    Bytes plain = Random(2500, 77);
    Bytes blocks;
    for (size_t at = 0; at < plain.size(); at += 1024) {
        size_t n = std::min<size_t>(1024, plain.size() - at);
        blocks.insert(blocks.end(), plain.begin() + long(at), plain.begin() + long(at + n));
        uint8_t digest[16];
        MD5::Hash(&plain[at], uint32_t(n), digest);
        blocks.insert(blocks.end(), digest, digest + 16);
    }
    EXPECT_TRUE(Repair::VerifyBlockDigests(blocks.data(), blocks.size(), 1024));
    Bytes cut = blocks;
    // 2528 bytes remain, and the last 448 are all plain, so the 16 at the end are not the piece's
    // digest.
    cut.resize(cut.size() - 20);  // a last piece without its whole digest
    EXPECT_FALSE(Repair::VerifyBlockDigests(cut.data(), cut.size(), 1024));
    EXPECT_FALSE(Repair::VerifyBlockDigests(blocks.data(), 10, 1024));
    Bytes changed = blocks;
    // The second piece's plain bytes run from 1040 to 2063, so this flipped bit must fail the
    // whole buffer although the first piece is right.
    changed[1500] ^= 1;
    EXPECT_FALSE(Repair::VerifyBlockDigests(changed.data(), changed.size(), 1024));
    // At 512 the first digest would be looked for at bytes 512 to 527, which are plain data.
    EXPECT_FALSE(Repair::VerifyBlockDigests(blocks.data(), blocks.size(), 512));  // another block size
}

}  // namespace

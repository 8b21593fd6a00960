// The sector read unit without a repair state: decoding, verifying, the work
// split and every way a damaged entry fails.
#include <gtest/gtest.h>

#include <cstring>

#include "Packages/Zorvak/Sector/SectorLocal.h"
#include "Packages/Zorvak/Sector/SectorTestSupport.h"
#include "System/Debug/Debug.h"
#include "System/Thread/Thread.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::SectorTest;

namespace {

// A small entry of mixed sectors: compressed text, one raw random sector,
// a short compressed last sector.
struct SmallEntry {
    Bytes payload = Concat({Text(2 * SectorSize, 1), Random(SectorSize, 2), Text(SectorSize + 300, 3)});
    std::vector<Bytes> sectors = CompressSectors(payload, CompressionMethod::Zlib);
    Bytes entry = AssembleEntry(sectors);
};

int IdleWorkers()
{
    ThreadPool::Pool* pool = IOUnit::GetWorkerPool();
    pool->lock.Enter();
    int count = pool->count;
    pool->lock.Leave();
    return count;
}

TEST(SectorRead, PythonEntriesReadBackWholeAndInSixtyFourSectorReads)
{
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    Bytes payload = TestSupport::ReadDataVector("payload.bin");
    ASSERT_EQ(payload.size(), 70u * SectorSize + 1000);
    CoreCount cores(4);
    for (const char* name : {"entry_zlib.bin", "entry_bz2.bin", "entry_lzma.bin"}) {
        Bytes entry = TestSupport::ReadDataVector(name);
        ASSERT_FALSE(entry.empty()) << name;
        Chain chain;
        OpenReader(chain, entry, uint32_t(payload.size()));
        Bytes out;
        ASSERT_TRUE(ReadAll(chain.top, uint32_t(payload.size()), &out)) << name;
        EXPECT_TRUE(out == payload) << name;

        // 64 sectors, then the rest with a count that reaches the end.
        Bytes pieces(payload.size() + 100, 0xCD);
        ASSERT_TRUE(chain.top->Read(pieces.data(), 0, 64 * SectorSize, nullptr)) << name;
        uint32_t count = 0;
        ASSERT_TRUE(chain.top->Read(pieces.data() + 64 * SectorSize, 64 * SectorSize, 64 * SectorSize, &count));
        EXPECT_EQ(count, payload.size() - 64 * SectorSize);
        pieces.resize(payload.size());
        EXPECT_TRUE(pieces == payload) << name;
    }

    Bytes single = TestSupport::ReadDataVector("single_zlib.bin");
    Chain chain;
    OpenReader(chain, single, uint32_t(payload.size()),
               {.flags = Zorvak::BlockFlags::Exists | Zorvak::BlockFlags::Compressed | Zorvak::BlockFlags::SingleUnit,
                .single = true});
    Bytes out;
    ASSERT_TRUE(ReadAll(chain.top, uint32_t(payload.size()), &out));
    EXPECT_TRUE(out == payload);
}

TEST(SectorRead, WorkSplitFollowsSectorsAndCores)
{
    struct Case {
        uint32_t sectors, cores, workers;
    } cases[] = {{1, 8, 0},   {7, 8, 0},   {8, 1, 0},   {8, 4, 1},   {15, 8, 2},
                 {64, 4, 3},  {64, 16, 7}, {100, 2, 1}, {31, 8, 6},  {1000, 8, 7}};
    for (const Case& c : cases) {
        CoreCount cores(c.cores);
        EXPECT_EQ(SectorWork::ExtraWorkers(c.sectors), c.workers) << c.sectors << " sectors, " << c.cores << " cores";
    }
    // A request on a pool worker is a share of a split already: none.
    CoreCount cores(16);
    ThreadPool::Pool* pool = IOUnit::GetWorkerPool();
    ThreadPool::Worker* worker = nullptr;
    ASSERT_TRUE(ThreadPool::Acquire(pool, 1, &worker));
    uint32_t onWorker = 99;
    ASSERT_TRUE(ThreadPool::Post(worker, &onWorker,
                                 [](void* workers) { *static_cast<uint32_t*>(workers) = SectorWork::ExtraWorkers(64); }));
    ThreadPool::WaitDone(worker);
    ThreadPool::Return(pool, 1, &worker);
    EXPECT_EQ(onWorker, 0u);
    // Jobs take consecutive shares, the first ones one more.
    EXPECT_EQ(SectorWork::JobSectors(64, 4, 0), 16u);
    EXPECT_EQ(SectorWork::JobSectors(10, 3, 0), 4u);
    EXPECT_EQ(SectorWork::JobSectors(10, 3, 1), 3u);
    EXPECT_EQ(SectorWork::JobSectors(10, 3, 2), 3u);
}

// Sectors half text, half noise: stored in more bytes than a pass reads
// whole, so the reads come one by one.
Bytes HalfNoise(uint32_t sectors, uint32_t seed)
{
    Bytes payload;
    for (uint32_t i = 0; i < sectors; ++i)
        payload = Concat({payload, Text(SectorSize / 2, seed + i), Random(SectorSize / 2, seed + i)});
    return payload;
}

TEST(SectorRead, SixtyFourSectorsWithFourCoresUseThreeWorkersAndFourJobs)
{
    Bytes payload = HalfNoise(64, 9);
    Bytes entry = AssembleEntry(CompressSectors(payload, CompressionMethod::Zlib));
    ASSERT_GT(entry.size(), 0x20000u);
    uint32_t table0 = TableEntry(entry, 0);
    CoreCount cores(4);

    IOUnit::DestroyWorkerPool();
    Chain chain;
    OpenReader(chain, entry, uint32_t(payload.size()));
    Bytes out;
    ASSERT_TRUE(ReadAll(chain.top, uint32_t(payload.size()), &out));
    EXPECT_TRUE(out == payload);
    EXPECT_EQ(IdleWorkers(), 3);
    // The offset table, the checksum table, then one read per job of 16
    // compressed sectors.
    const std::vector<Request>& requests = chain.store->requests;
    ASSERT_EQ(requests.size(), 6u);
    for (uint32_t j = 0; j < 4; ++j) {
        uint32_t start = TableEntry(entry, 16 * j);
        EXPECT_EQ(requests[2 + j], (Request{'r', start, TableEntry(entry, 16 * j + 16) - start}));
    }
    EXPECT_EQ(requests[2].position, table0);

    // 7 sectors stay on the calling thread: no worker taken.
    IOUnit::DestroyWorkerPool();
    chain.store->requests.clear();
    ASSERT_TRUE(chain.top->Read(out.data(), 0, 7 * SectorSize, nullptr));
    EXPECT_EQ(IdleWorkers(), 0);
    EXPECT_EQ(chain.store->requests.size(), 3u);
}

TEST(SectorRead, AStreamedFileIsFetchedInOneReadForAllItsJobs)
{
    // Each read of a streamed file is a request of its own.
    CoreCount cores(4);
    struct Case {
        const char* name;
        Bytes payload;
        bool whole;      // the whole file in one read, else sectors 8 to 56
        int failReadAt;  // the store fails that read (0 first)
        // What was read: -2 and -3 the tables, -4 all sectors, 0 sectors 8
        // to 56, else a job's 12 sectors from there.
        std::vector<int> reads;
    } cases[] = {
        {"whole: the tables, then all sectors", HalfNoise(64, 9), true, -1, {-2, -3, -4}},
        {"part: the tables, then its sectors", HalfNoise(64, 9), false, -1, {-2, -3, 0}},
        {"part, plain sectors: straight into the buffer", Random(64 * SectorSize, 4), false, -1, {-2, -3, 0}},
        {"part, that read fails: the jobs read on their own", HalfNoise(64, 9), false, 2, {-2, -3, 0, 8, 20, 32, 44}},
    };
    for (const Case& c : cases) {
        Bytes entry = AssembleEntry(CompressSectors(c.payload, CompressionMethod::Zlib));
        FakeChunkStorage storage;
        StreamedFile streamed(&storage);
        Chain chain;
        OpenReader(chain, entry, uint32_t(c.payload.size()));
        chain.store->file = streamed.File();
        chain.store->failReadAt = c.failReadAt;
        Bytes out(c.payload.size());
        uint32_t from = c.whole ? 0 : 8 * SectorSize;
        uint32_t length = c.whole ? uint32_t(c.payload.size()) : 48 * SectorSize;
        ASSERT_TRUE(chain.top->Read(out.data(), from, length, nullptr)) << c.name;
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + length) == Bytes(c.payload.begin() + from, c.payload.begin() + from + length)) << c.name;
        std::vector<Request> expected;
        uint32_t entries = 66;
        for (int read : c.reads) {
            if (read == -2)
                expected.push_back({'r', 0, 4 * entries});
            else if (read == -3)
                expected.push_back({'r', TableEntry(entry, 64), TableEntry(entry, 65) - TableEntry(entry, 64)});
            else if (read == -4)
                expected.push_back({'r', TableEntry(entry, 0), TableEntry(entry, 64) - TableEntry(entry, 0)});
            else {
                uint32_t first = read == 0 ? 8 : uint32_t(read);
                uint32_t end = read == 0 ? 56 : uint32_t(read) + 12;
                expected.push_back({'r', TableEntry(entry, first), TableEntry(entry, end) - TableEntry(entry, first)});
            }
        }
        EXPECT_EQ(chain.store->requests, expected) << c.name;
        EXPECT_TRUE(storage.calls.empty()) << c.name;
        // A pass over the whole file has the storage fetch all of it first.
        ASSERT_EQ(storage.fetches.size(), c.whole ? 1u : 0u) << c.name;
        if (c.whole) {
            EXPECT_EQ(storage.fetches[0].position, 0u);
            EXPECT_EQ(storage.fetches[0].length, entry.size());
        }
    }
}

TEST(SectorRead, RawRunsGoStraightIntoTheBuffer)
{
    SmallEntry small;
    Bytes payload = Concat({small.payload, HalfNoise(60, 5)});
    Bytes entry = AssembleEntry(CompressSectors(payload, CompressionMethod::Zlib));
    ASSERT_GT(entry.size(), 0x20000u) << "not read whole";
    Chain chain;
    OpenReader(chain, entry, uint32_t(payload.size()));
    Bytes out;
    ASSERT_TRUE(ReadAll(chain.top, uint32_t(payload.size()), &out));
    EXPECT_TRUE(out == payload);
    // Sector 2 is raw: one read of its plain size at its offset.
    Request raw = {'r', TableEntry(entry, 2), SectorSize};
    EXPECT_NE(std::find(chain.store->requests.begin(), chain.store->requests.end(), raw), chain.store->requests.end());
}

TEST(SectorRead, ASmallFileIsReadInOneRequestUnlessItsBytesFallShort)
{
    SmallEntry small;
    const uint32_t size = uint32_t(small.payload.size());
    {
        // Tables and sectors all come from one read of the stored bytes.
        Chain chain;
        OpenReader(chain, small.entry, size);
        Bytes out;
        ASSERT_TRUE(ReadAll(chain.top, size, &out));
        EXPECT_TRUE(out == small.payload);
        EXPECT_EQ(chain.store->requests, (std::vector<Request>{{'r', 0, uint32_t(small.entry.size())}}));
        // Every read is a pass of its own, with its own read.
        chain.store->requests.clear();
        ASSERT_TRUE(chain.top->Read(out.data(), SectorSize, SectorSize, nullptr));
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + SectorSize)
                    == Bytes(small.payload.begin() + SectorSize, small.payload.begin() + 2 * SectorSize));
        EXPECT_EQ(chain.store->requests.size(), 1u);
    }
    {
        // A store shorter than the stored size claims: the reads one by one,
        // as the tables say.
        Chain chain;
        OpenReader(chain, small.entry, size, {.storedSize = uint32_t(small.entry.size()) + 100});
        Bytes out;
        ASSERT_TRUE(ReadAll(chain.top, size, &out));
        EXPECT_TRUE(out == small.payload);
        ASSERT_GT(chain.store->requests.size(), 2u);
        EXPECT_EQ(chain.store->requests[0], (Request{'r', 0, uint32_t(small.entry.size()) + 100}));
        const uint32_t entries = uint32_t(small.sectors.size()) + 2;
        EXPECT_EQ(chain.store->requests[1], (Request{'r', 0, 4 * entries})) << "the offset table, read on its own";
    }
}

TEST(SectorRead, CountsAtAndPastTheEnd)
{
    SmallEntry small;
    uint32_t size = uint32_t(small.payload.size());
    Chain chain;
    OpenReader(chain, small.entry, size);
    Bytes out(2 * SectorSize, 0);
    uint32_t count = 99;
    // Past the end: with a count, the bytes up to the end; without, failure.
    ASSERT_TRUE(chain.top->Read(out.data(), 3 * SectorSize, 2 * SectorSize, &count));
    EXPECT_EQ(count, size - 3 * SectorSize);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + count, small.payload.begin() + 3 * SectorSize));
    EXPECT_FALSE(chain.top->Read(out.data(), 3 * SectorSize, 2 * SectorSize, nullptr));
    // At the end and beyond: count 0.
    count = 99;
    EXPECT_TRUE(chain.top->Read(out.data(), size, 10, &count));
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_TRUE(chain.top->Read(out.data(), uint64_t(1) << 40, 10, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(chain.top->Read(out.data(), 0, 0, nullptr));
    // A position whose 32-bit sum with the length would wrap.
    EXPECT_FALSE(chain.top->Read(out.data(), 0xFFFFF000u, 0x2000, nullptr));
}

TEST(SectorRead, RequestsThatCutSectorsGetTheirBytesOnly)
{
    SmallEntry small;
    Chain chain;
    OpenReader(chain, small.entry, uint32_t(small.payload.size()));
    struct Case {
        uint32_t position, length;
    } cases[] = {{1, 10}, {100, SectorSize}, {SectorSize - 1, 2}, {2 * SectorSize + 5, SectorSize + 200}, {0, 100}};
    for (const Case& c : cases) {
        Bytes out(c.length + 16, 0xAB);
        ASSERT_TRUE(chain.top->Read(out.data(), c.position, c.length, nullptr)) << c.position;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.length, small.payload.begin() + c.position)) << c.position;
        EXPECT_TRUE(std::all_of(out.begin() + c.length, out.end(), [](uint8_t b) { return b == 0xAB; }));
    }
}

TEST(SectorRead, ChecksumZeroIsNotComparedAndZeroSumMatchesAllOnes)
{
    // Raw sectors of zeros have an Adler-32 (from 0) of 0: recorded 0xFFFFFFFF.
    Bytes zeros(SectorSize, 0);
    Bytes text = Text(SectorSize, 4);
    Bytes entry = AssembleEntry({zeros, CompressBlock(text, CompressionMethod::Zlib), zeros});
    uint32_t sums = TableEntry(entry, 3);
    ASSERT_EQ(Zorvak::ReadLE32(entry.data() + sums), 0xFFFFFFFFu);
    Bytes payload = Concat({zeros, text, zeros});
    {
        Chain chain;
        OpenReader(chain, entry, uint32_t(payload.size()));
        Bytes out;
        ASSERT_TRUE(ReadAll(chain.top, uint32_t(payload.size()), &out));
        EXPECT_TRUE(out == payload);
    }
    // A damaged sector whose checksum is 0 is not checked.
    Bytes damaged = entry;
    damaged[TableEntry(entry, 2) + 10] = 0x55;
    Zorvak::WriteLE32(damaged.data() + sums + 8, 0);
    {
        Chain chain;
        OpenReader(chain, damaged, uint32_t(payload.size()));
        Bytes out;
        ASSERT_TRUE(ReadAll(chain.top, uint32_t(payload.size()), &out));
        EXPECT_EQ(out[2 * SectorSize + 10], 0x55);
    }
    // With its checksum kept, the same damage fails the read.
    damaged = entry;
    damaged[TableEntry(entry, 2) + 10] = 0x55;
    {
        Debug::ClearErrorChain();
        Chain chain;
        OpenReader(chain, damaged, uint32_t(payload.size()));
        Bytes out;
        EXPECT_FALSE(ReadAll(chain.top, uint32_t(payload.size()), &out));
        std::vector<std::string> messages = ErrorMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "ReadSectors/DecompressData failed");
    }
}

TEST(SectorRead, TablesOfSectorsPlusOneAndWithoutChecksumsReadTheSame)
{
    SmallEntry small;
    for (Assembly assembly : {Assembly{.checksums = false}, Assembly{.extraEntry = false}}) {
        Bytes entry = AssembleEntry(small.sectors, assembly);
        Chain chain;
        OpenReader(chain, entry, uint32_t(small.payload.size()));
        Bytes out;
        ASSERT_TRUE(ReadAll(chain.top, uint32_t(small.payload.size()), &out));
        EXPECT_TRUE(out == small.payload);
    }
    // A table of sectors + 1 entries with fewer stored bytes after it than
    // one more word: the table read comes back short.
    Bytes entry = AssembleEntry({Bytes{0x31, 0x32}}, {.extraEntry = false});
    ASSERT_EQ(entry.size(), 10u);
    Chain chain;
    OpenReader(chain, entry, 2);
    Bytes out;
    ASSERT_TRUE(ReadAll(chain.top, 2, &out));
    EXPECT_EQ(out, (Bytes{0x31, 0x32}));
}

TEST(SectorRead, DamagedTablesFailWithoutARepairState)
{
    SmallEntry small;
    uint32_t n = uint32_t(small.sectors.size());
    uint32_t size = uint32_t(small.payload.size());
    struct Case {
        const char* what;
        void (*damage)(Bytes& entry, uint32_t n);
    } cases[] = {
        {"equal neighbours", [](Bytes& e, uint32_t) { SetTableEntry(e, 2, TableEntry(e, 1)); }},
        {"falling entry", [](Bytes& e, uint32_t) { SetTableEntry(e, 2, TableEntry(e, 1) - 1); }},
        {"entry past the stored size", [](Bytes& e, uint32_t n) { SetTableEntry(e, n, uint32_t(e.size()) + 1); }},
        {"huge entry", [](Bytes& e, uint32_t n) { SetTableEntry(e, n, 0xFFFFFFF0u); }},
        {"truncated table", [](Bytes& e, uint32_t n) { e.resize(4 * n); }},
        {"checksum table longer than its plain size",
         [](Bytes& e, uint32_t n) {
             SetTableEntry(e, n + 1, TableEntry(e, n) + 4 * n + 1);
             e.resize(e.size() + 1);
         }},
        {"checksum table shortened", [](Bytes& e, uint32_t n) { SetTableEntry(e, n + 1, TableEntry(e, n + 1) - 1); }},
        {"checksum table past the bytes", [](Bytes& e, uint32_t) { e.resize(e.size() - 2); }},
        {"wrong stored length for the compressed bytes",
         [](Bytes& e, uint32_t) { SetTableEntry(e, 1, TableEntry(e, 1) - 1); }},
    };
    for (const Case& c : cases) {
        Bytes entry = small.entry;
        c.damage(entry, n);
        Chain chain;
        OpenReader(chain, entry, size);
        Bytes out;
        EXPECT_FALSE(ReadAll(chain.top, size, &out)) << c.what;
    }
}

TEST(SectorRead, UndecodableSectorsFail)
{
    SmallEntry small;
    uint32_t size = uint32_t(small.payload.size());
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t offsetInSector0;
        uint8_t value;
    } cases[] = {
        {"bad method byte", SectoredFlags & ~Zorvak::BlockFlags::SectorChecksums, 0, 0x77},
        {"corrupt stream", SectoredFlags & ~Zorvak::BlockFlags::SectorChecksums, 40, 0x00},
        {"implode flag over zlib data", ImplodeFlags, 0, 0x02},
        {"no decoder for the compression byte", Zorvak::BlockFlags::Exists | 0x0400, 0, 0x02},
    };
    for (const Case& c : cases) {
        Bytes entry = small.entry;
        uint8_t& byte = entry[TableEntry(entry, 0) + c.offsetInSector0];
        byte = c.value == 0 ? uint8_t(byte ^ 0xFF) : c.value;
        Chain chain;
        OpenReader(chain, entry, size, {.flags = c.flags});
        Bytes out;
        EXPECT_FALSE(ReadAll(chain.top, size, &out)) << c.what;
    }
}

TEST(SectorRead, EncipheredSectorsAndTableDecipherWithTheirKeys)
{
    // The last sector is raw with a length that is not a multiple of 4: its
    // last byte stays plain.
    Bytes payload = Concat({Text(SectorSize, 5), Random(SectorSize, 6), Random(4097 - SectorSize, 7)});
    std::vector<Bytes> sectors = CompressSectors(payload, CompressionMethod::Zlib);
    ASSERT_EQ(sectors[1].size(), SectorSize);
    ASSERT_EQ(sectors[2].size(), 1u);
    for (uint32_t key : {0u, 1u, 0xDEADBEEFu}) {
        Bytes entry = AssembleEntry(sectors);
        EncipherEntry(entry, 3, key);
        EXPECT_EQ(entry[TableEntry(AssembleEntry(sectors), 3) - 1], payload.back());
        Chain chain;
        OpenReader(chain, entry, uint32_t(payload.size()), {.flags = SectoredFlags | KeyFlag, .key = key});
        Bytes out;
        ASSERT_TRUE(ReadAll(chain.top, uint32_t(payload.size()), &out)) << key;
        EXPECT_TRUE(out == payload) << key;

        Chain wrong;
        OpenReader(wrong, entry, uint32_t(payload.size()), {.flags = SectoredFlags | KeyFlag, .key = key + 1});
        EXPECT_FALSE(ReadAll(wrong.top, uint32_t(payload.size()), &out)) << key;
    }

    // An enciphered single unit, raw and compressed.
    for (bool compress : {false, true}) {
        Bytes plain = compress ? Text(3000, 8) : Random(3001, 9);
        Bytes stored = CompressBlock(plain, CompressionMethod::Zlib);
        ASSERT_EQ(stored.size() < plain.size(), compress);
        EncipherBlock(stored.data(), uint32_t(stored.size()), 0x1234);
        Chain chain;
        OpenReader(chain, stored, uint32_t(plain.size()),
                   {.flags = Zorvak::BlockFlags::Exists | Zorvak::BlockFlags::SingleUnit | Zorvak::BlockFlags::Compressed
                             | KeyFlag,
                    .key = 0x1234,
                    .single = true});
        Bytes out;
        ASSERT_TRUE(ReadAll(chain.top, uint32_t(plain.size()), &out)) << compress;
        EXPECT_TRUE(out == plain) << compress;
    }
}

// Imploded sectors are stored longer than they are plain: they cannot go to
// the tail of their destination, and they explode into a place that
// overlaps their own source.
TEST(SectorRead, ImplodedSectorsLongerThanPlainDecodeThroughATemporaryBlock)
{
    CoreCount cores(1);
    for (uint32_t sectors : {3u, 40u}) {  // in the scratch area, then beyond it
        Bytes payload = Random(sectors * SectorSize - 77, sectors);
        std::vector<Bytes> stored;
        for (uint32_t i = 0; i < sectors; ++i) {
            size_t start = size_t(i) * SectorSize;
            Bytes plain(payload.begin() + start, payload.begin() + std::min(payload.size(), start + SectorSize));
            stored.push_back(ImplodeLiterals(plain));
            ASSERT_GT(stored.back().size(), plain.size());
        }
        Bytes entry = AssembleEntry(stored);
        Chain chain;
        OpenReader(chain, entry, uint32_t(payload.size()), {.flags = ImplodeFlags | Zorvak::BlockFlags::SectorChecksums});
        Bytes out(payload.size() + 64, 0xEE);
        ASSERT_TRUE(chain.top->Read(out.data(), 0, uint32_t(payload.size()), nullptr)) << sectors;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin())) << sectors;
        EXPECT_TRUE(std::all_of(out.begin() + payload.size(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    }

    // A single imploded unit, small and larger than the scratch area.
    for (uint32_t size : {1000u, 200000u}) {
        Bytes plain = Random(size, size);
        Bytes stored = ImplodeLiterals(plain);
        Chain chain;
        OpenReader(chain, stored, size, {.flags = ImplodeFlags | Zorvak::BlockFlags::SingleUnit, .single = true});
        Bytes out;
        ASSERT_TRUE(ReadAll(chain.top, size, &out)) << size;
        EXPECT_TRUE(out == plain) << size;
    }
}

TEST(SectorRead, StreamedSectorsWhoseStoredLengthsOnlyAddUpToPlainReadBack)
{
    // 64 sectors stored plain but two: one imploded longer than plain, one
    // imploded shorter by as much. The stored lengths add up to the plain
    // ones, yet the plain sectors between the two are not where plain bytes
    // would be: a streamed read must not take its buffer for them.
    CoreCount cores(4);
    struct Case {
        uint32_t longer, shorter;
    } cases[] = {{5, 40}, {40, 5}};
    for (const Case& c : cases) {
        Bytes payload = Random(64 * SectorSize, 11);
        auto sector = [&](uint32_t i) {
            return Bytes(payload.begin() + size_t(i) * SectorSize, payload.begin() + size_t(i + 1) * SectorSize);
        };
        std::vector<Bytes> stored;
        for (uint32_t i = 0; i < 64; ++i)
            stored.push_back(sector(i));
        stored[c.longer] = ImplodeLiterals(sector(c.longer));
        uint32_t want = SectorSize - (uint32_t(stored[c.longer].size()) - SectorSize);
        // Literals, then copies of the last one, in exactly `want` bytes.
        bool found = false;
        for (uint32_t literals = SectorSize - 264; literals > 0 && !found; --literals) {
            uint32_t rest = SectorSize - literals;
            for (uint32_t copies = (rest + 517) / 518; copies * 264 <= rest && !found; ++copies) {
                if ((16 + 9 * literals + 24 * copies + 16 + 7) / 8 != want)
                    continue;
                size_t at = size_t(c.shorter) * SectorSize;
                std::fill(payload.begin() + at + literals, payload.begin() + at + SectorSize, payload[at + literals - 1]);
                stored[c.shorter] = ImplodeRepeats(sector(c.shorter), literals, copies);
                found = true;
            }
        }
        ASSERT_TRUE(found);
        ASSERT_EQ(stored[c.shorter].size(), want);

        for (bool checksums : {false, true}) {
            SCOPED_TRACE(std::to_string(c.longer) + " longer, " + (checksums ? "with sector checksums" : "without"));
            Bytes entry = AssembleEntry(stored, {.checksums = checksums});
            ASSERT_EQ(TableEntry(entry, 64) - TableEntry(entry, 0), payload.size());
            uint32_t flags = ImplodeFlags | (checksums ? uint32_t(Zorvak::BlockFlags::SectorChecksums) : 0u);
            for (bool streamedRead : {false, true}) {
                FakeChunkStorage storage;
                StreamedFile streamed(&storage);
                Chain chain;
                OpenReader(chain, entry, uint32_t(payload.size()), {.flags = flags});
                if (streamedRead)
                    chain.store->file = streamed.File();
                Bytes out;
                ASSERT_TRUE(ReadAll(chain.top, uint32_t(payload.size()), &out)) << streamedRead;
                EXPECT_TRUE(out == payload) << streamedRead;
                // A part that holds both sectors balances too.
                Bytes part(46 * SectorSize);
                ASSERT_TRUE(chain.top->Read(part.data(), 2 * SectorSize, 46 * SectorSize, nullptr)) << streamedRead;
                EXPECT_TRUE(std::equal(part.begin(), part.end(), payload.begin() + 2 * SectorSize)) << streamedRead;
            }
        }
    }
}

TEST(SectorRead, LongCompressedRunsUseTheTailOfTheirDestination)
{
    // 80 sectors that compress only a little: far more than the scratch
    // area, read into the end of the caller's buffer and decoded forward.
    CoreCount cores(1);
    Bytes payload;
    for (uint32_t i = 0; i < 80; ++i)
        payload = Concat({payload, Random(SectorSize / 2, i), Text(SectorSize / 2, i)});
    Bytes entry = AssembleEntry(CompressSectors(payload, CompressionMethod::Zlib));
    ASSERT_GT(TableEntry(entry, 80) - TableEntry(entry, 0), SectorWork::AreaSize);
    Chain chain;
    OpenReader(chain, entry, uint32_t(payload.size()));
    Bytes out;
    ASSERT_TRUE(ReadAll(chain.top, uint32_t(payload.size()), &out));
    EXPECT_TRUE(out == payload);
}

TEST(SectorRead, StoredLengthsNoDecoderCouldTakeAreRefusedBeforeAnyAllocation)
{
    // One 0x02 sector claims 3 GiB of stored bytes over a tiny store.
    Bytes entry = AssembleEntry({Bytes(100, 1), Bytes(100, 2)}, {.checksums = false});
    SetTableEntry(entry, 2, 0xC0000000u);
    SetTableEntry(entry, 3, 0xC0000000u);
    Chain chain;
    OpenReader(chain, entry, 2 * SectorSize, {.flags = SectoredFlags, .storedSize = 0xFFFFFFFFu});
    Bytes out;
    EXPECT_FALSE(ReadAll(chain.top, 2 * SectorSize, &out));

    // A file size of 4 GiB over a few bytes: no table of 32 MiB for it.
    Chain huge;
    OpenReader(huge, Bytes(64, 0), 0xFFFFFFFFu, {.sectorSize = 512, .storedSize = 0xFFFFFFFFu});
    out.assign(4096, 0);
    EXPECT_FALSE(huge.top->Read(out.data(), 0, 4096, nullptr));
}

TEST(SectorRead, FactoriesAndOperations)
{
    StoreUnit* store = StoreUnit::Create(Bytes(64, 0));
    EXPECT_EQ(IOZorvakSectorReadUnit::Create(nullptr, SectorSize, nullptr, 10, 10, SectoredFlags, 0, nullptr, 0), nullptr);
    EXPECT_EQ(IOZorvakSectorReadUnit::CreateSingle(nullptr, nullptr, 10, 10, SectoredFlags, 0, nullptr, 0), nullptr);
    EXPECT_EQ(IOZorvakSectorReadUnit::Create(nullptr, SectorSize, store, 0, 10, SectoredFlags, 0, nullptr, 0), store);
    EXPECT_EQ(IOZorvakSectorReadUnit::CreateSingle(nullptr, store, 0, 10, SectoredFlags, 0, nullptr, 0), store);
    IOUnit::AddRef(store);
    EXPECT_EQ(IOZorvakSectorReadUnit::Create(nullptr, 0, store, 10, 10, SectoredFlags, 0, nullptr, 0), nullptr);
    EXPECT_EQ(store->GetReferenceCount(), 1);  // the factory released its reference

    IOUnitContainer container({IOZorvakSectorReadUnit::GetStorageSize(), 0});
    IOUnit* unit = IOZorvakSectorReadUnit::Create(&container, SectorSize, store, 12345, 64, SectoredFlags, 0, nullptr, 0);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->GetIdentifier(), IOUnitCode("zvkR"));
    uint64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 12345u);
    EXPECT_FALSE(unit->Write("x", 0, 1));
    EXPECT_FALSE(unit->SetSize(1));
    EXPECT_TRUE(unit->Flush());
    EXPECT_EQ(unit->GetFile(), nullptr);
    EXPECT_TRUE(IOUnit::Release(unit));
}

// Every byte flipped, the entry cut at many lengths and extended: each read
// ends cleanly, and one that succeeds gives the payload (every sector has
// its checksum).
TEST(SectorRead, MutatedEntriesNeverCrashOrOverread)
{
    CoreCount cores(1);
    Bytes payload = Concat({Text(1500, 11), Random(700, 12), Text(1800, 13), Random(300, 14)});
    Bytes entry = AssembleEntry(CompressSectors(payload, CompressionMethod::Zlib, 1024));
    uint32_t size = uint32_t(payload.size());
    auto attempt = [&](const Bytes& mutated, bool mustMatch, const char* what, size_t at) {
        Chain chain;
        OpenReader(chain, mutated, size, {.sectorSize = 1024, .storedSize = uint32_t(entry.size())});
        Bytes out(size + 32, 0x5A);
        bool ok = chain.top->Read(out.data(), 0, size, nullptr);
        EXPECT_TRUE(std::all_of(out.begin() + size, out.end(), [](uint8_t b) { return b == 0x5A; })) << what << at;
        if (ok && mustMatch) {
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin())) << what << at;
        }
    };
    for (size_t i = 0; i < entry.size(); ++i) {
        for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
            Bytes mutated = entry;
            mutated[i] ^= bit;
            // A flip in the checksum table may only make a sector fail.
            attempt(mutated, true, "flip at ", i);
        }
    }
    for (size_t length = 0; length < entry.size(); length += 7)
        attempt(Bytes(entry.begin(), entry.begin() + length), true, "cut at ", length);
    Bytes extended = Concat({entry, Random(5000, 15)});
    attempt(extended, true, "extended", 0);
}

}  // namespace

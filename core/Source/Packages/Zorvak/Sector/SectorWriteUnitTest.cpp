// The sector write unit: its stored layout, the order it accepts writes in,
// failures that leave the next sector in place, and round trips through the
// read unit and python3.
#include <gtest/gtest.h>

#include "Packages/Zorvak/Sector/SectorLocal.h"
#include "Packages/Zorvak/Sector/SectorTestSupport.h"
#include "System/Thread/Thread.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::SectorTest;

namespace {

struct Completion {
    int calls = 0;
    void* userValue = nullptr;
    uint32_t storedSize = 0;
};

void RecordCompletion(void* userValue, uint32_t storedSize)
{
    auto* completion = static_cast<Completion*>(userValue);
    ++completion->calls;
    completion->userValue = userValue;
    completion->storedSize = storedSize;
}

const CompressionPair Zlib[] = {{CompressionMethod::Zlib, 0}};

// A write unit over a store that outlives it.
struct Writer {
    StoreUnit* store = StoreUnit::Create();
    IOZorvakSectorWriteUnit* unit = nullptr;
    IOUnit* top = nullptr;
    Completion completion;

    explicit Writer(uint32_t fileSize, const CompressionPair* pairs = Zlib, uint32_t pairCount = 1,
                    uint32_t sectorSize = SectorSize, bool single = false)
    {
        IOUnit::AddRef(store);
        top = single ? IOZorvakSectorWriteUnit::CreateSingle(pairs, pairCount, store, nullptr, fileSize, &unit,
                                                             RecordCompletion)
                     : IOZorvakSectorWriteUnit::Create(nullptr, sectorSize, fileSize, pairs, pairCount, &unit, store,
                                                       RecordCompletion);
        if (unit)
            unit->SetUserValue(&completion);
    }
    ~Writer()
    {
        IOUnit::Release(top);
        IOUnit::Release(store);
    }
    bool Write(const Bytes& payload, uint64_t position, uint32_t length)
    {
        return top->Write(payload.data() + position, position, length);
    }
    uint64_t Size()
    {
        uint64_t size = ~0ull;
        EXPECT_TRUE(top->GetSize(&size));
        return size;
    }
};

Bytes ReadBack(const Bytes& entry, uint32_t fileSize, uint32_t flags = SectoredFlags, bool single = false)
{
    Chain chain;
    OpenReader(chain, entry, fileSize, {.flags = flags, .single = single});
    Bytes out;
    if (!ReadAll(chain.top, fileSize, &out))
        out.clear();
    return out;
}

TEST(SectorWrite, StoredLayoutOfThreeSectorsWithARawOne)
{
    Bytes payload = Concat({Text(SectorSize, 1), Random(SectorSize, 2), Text(SectorSize, 3)});
    Writer w(uint32_t(payload.size()));
    ASSERT_TRUE(w.Write(payload, 0, uint32_t(payload.size())));
    const Bytes& entry = w.store->bytes;
    EXPECT_EQ(TableEntry(entry, 0), 20u);
    EXPECT_LT(TableEntry(entry, 1) - TableEntry(entry, 0), SectorSize);
    EXPECT_EQ(TableEntry(entry, 2) - TableEntry(entry, 1), SectorSize);  // raw
    EXPECT_LT(TableEntry(entry, 3) - TableEntry(entry, 2), SectorSize);
    EXPECT_TRUE(std::equal(payload.begin() + SectorSize, payload.begin() + 2 * SectorSize,
                           entry.begin() + TableEntry(entry, 1)));
    // The checksum table follows, and ends the stored data.
    EXPECT_GT(TableEntry(entry, 4), TableEntry(entry, 3));
    EXPECT_EQ(TableEntry(entry, 4), entry.size());
    EXPECT_EQ(w.completion.calls, 1);
    EXPECT_EQ(w.completion.userValue, &w.completion);
    EXPECT_EQ(w.completion.storedSize, entry.size());
    EXPECT_TRUE(w.unit->IsComplete());
    // The checksums are those the read unit checks.
    uint32_t sums = TableEntry(entry, 3);
    uint32_t plain = 12;
    Bytes table(12);
    ASSERT_TRUE(System_TComp::Decompress(TableEntry(entry, 4) - sums, entry.data() + sums, &plain, table.data()));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(Zorvak::ReadLE32(table.data() + 4 * i),
                  Zorvak::SectorChecksum(entry.data() + TableEntry(entry, i), TableEntry(entry, i + 1) - TableEntry(entry, i)));
    EXPECT_TRUE(ReadBack(entry, uint32_t(payload.size())) == payload);
    // The whole file came in one call: one write holds its tables and sectors.
    EXPECT_EQ(w.store->requests, (std::vector<Request>{{'w', 0, uint32_t(entry.size())}}));

    // That write failing leaves nothing complete, and the call can be repeated.
    Writer failing(uint32_t(payload.size()));
    failing.store->failWriteAt = 0;
    EXPECT_FALSE(failing.Write(payload, 0, uint32_t(payload.size())));
    EXPECT_FALSE(failing.unit->IsComplete());
    EXPECT_EQ(failing.completion.calls, 0);
    ASSERT_TRUE(failing.Write(payload, 0, uint32_t(payload.size())));
    EXPECT_TRUE(failing.store->bytes == entry);
}

TEST(SectorWrite, RoundTripsWithEachCompressionAndAnySplit)
{
    CoreCount cores(4);
    const CompressionPair zlib[] = {{CompressionMethod::Zlib, 1}};
    const CompressionPair bzip2[] = {{CompressionMethod::Bzip2, 0}};
    const CompressionPair lzma[] = {{CompressionMethod::LZMA, 0}};
    const CompressionPair several[] = {{CompressionMethod::Zlib, 2}, {CompressionMethod::Bzip2, 0},
                                       {CompressionMethod::SparseZlib, 0}};
    struct List {
        const CompressionPair* pairs;
        uint32_t count;
    } lists[] = {{zlib, 1}, {bzip2, 1}, {lzma, 1}, {several, 3}, {nullptr, 0}};
    const uint32_t sizes[] = {1, SectorSize - 1, SectorSize, SectorSize + 1, 3 * SectorSize, 64 * SectorSize + 123};
    for (const List& list : lists) {
        for (uint32_t size : sizes) {
            Bytes payload = Concat({Text(size / 2, size), Random(size - size / 2, size)});
            // One call, single sectors, then runs of five.
            for (uint32_t step : {size, SectorSize, 5 * SectorSize}) {
                Writer w(size, list.pairs, list.count);
                for (uint32_t at = 0; at < size; at += step)
                    ASSERT_TRUE(w.Write(payload, at, std::min(step, size - at))) << size << " at " << at;
                ASSERT_EQ(w.completion.calls, 1);
                EXPECT_EQ(w.completion.storedSize, w.store->bytes.size());
                EXPECT_EQ(w.Size(), size);
                EXPECT_TRUE(ReadBack(w.store->bytes, size) == payload) << size << " step " << step;
            }
        }
    }
}

TEST(SectorWrite, WritesMustContinueAtTheNextSectorInWholeSectors)
{
    uint32_t size = 3 * SectorSize + 100;
    Bytes payload = Text(size, 5);
    Writer w(size);
    EXPECT_EQ(w.Size(), 0u);
    EXPECT_TRUE(w.Write(payload, 0, 0));
    EXPECT_FALSE(w.Write(payload, 0, 100));               // part of a sector, not the last write
    EXPECT_FALSE(w.Write(payload, 1, SectorSize));        // not at a sector start
    EXPECT_FALSE(w.Write(payload, SectorSize, SectorSize));  // not the next sector
    ASSERT_TRUE(w.Write(payload, 0, SectorSize));
    EXPECT_EQ(w.Size(), SectorSize);
    EXPECT_FALSE(w.Write(payload, 2 * SectorSize, SectorSize));  // sector 1 skipped
    EXPECT_FALSE(w.top->Write(payload.data(), SectorSize, 3 * SectorSize));  // past the file size
    EXPECT_TRUE(w.store->requests.size() == 1u);  // nothing misplaced reached the store
    ASSERT_TRUE(w.Write(payload, SectorSize, 2 * SectorSize + 100));
    EXPECT_EQ(w.Size(), size);
    EXPECT_TRUE(w.unit->IsComplete());
    EXPECT_FALSE(w.top->Write(payload.data(), size - 1, 1));  // complete
    EXPECT_FALSE(w.top->Read(payload.data(), 0, 1, nullptr));
    EXPECT_FALSE(w.top->SetSize(1));
    EXPECT_TRUE(w.top->Flush());
    EXPECT_EQ(w.top->GetIdentifier(), IOUnitCode("zvkW"));
    EXPECT_TRUE(ReadBack(w.store->bytes, size) == payload);

    // A size that is a multiple of the sector size ends with a full sector.
    Bytes exact = Random(2 * SectorSize, 6);
    Writer e(2 * SectorSize);
    ASSERT_TRUE(e.Write(exact, 0, 2 * SectorSize));
    EXPECT_EQ(TableEntry(e.store->bytes, 2) - TableEntry(e.store->bytes, 1), SectorSize);
}

TEST(SectorWrite, FailedWritesLeaveTheNextSectorAndCanBeRepeated)
{
    CoreCount cores(4);
    uint32_t size = 40 * SectorSize + 7;
    Bytes payload = Text(size, 7);
    // Every inner write of the run fails in turn: the data of each of the
    // four jobs, the checksum table, the offset table.
    for (int failAt = 0; failAt < 6; ++failAt) {
        Writer w(size);
        ASSERT_TRUE(w.Write(payload, 0, 8 * SectorSize));
        w.store->failWriteAt = w.store->writes + failAt;
        ASSERT_FALSE(w.Write(payload, 8 * SectorSize, size - 8 * SectorSize)) << failAt;
        EXPECT_EQ(w.Size(), 8u * SectorSize) << failAt;
        EXPECT_FALSE(w.unit->IsComplete());
        EXPECT_EQ(w.completion.calls, 0);
        ASSERT_TRUE(w.Write(payload, 8 * SectorSize, size - 8 * SectorSize)) << failAt;
        EXPECT_EQ(w.completion.calls, 1);
        EXPECT_TRUE(ReadBack(w.store->bytes, size) == payload) << failAt;
    }
}

TEST(SectorWrite, SingleUnitIsOneBlockWithItsStoredLength)
{
    uint32_t size = 10000;
    Bytes payload = Text(size, 8);
    constexpr uint32_t flags = Zorvak::BlockFlags::Exists | Zorvak::BlockFlags::Compressed | Zorvak::BlockFlags::SingleUnit;
    {
        Writer w(size, Zlib, 1, 0, true);
        EXPECT_FALSE(w.Write(payload, 0, SectorSize));  // the one write is the whole file
        ASSERT_TRUE(w.Write(payload, 0, size));
        EXPECT_EQ(w.completion.storedSize, w.store->bytes.size());
        EXPECT_LT(w.store->bytes.size(), size);
        EXPECT_EQ(w.store->bytes[0], CompressionMethod::Zlib);  // no table before it
        EXPECT_EQ(w.Size(), size);
        EXPECT_TRUE(ReadBack(w.store->bytes, size, flags, true) == payload);
    }
    {
        // No pairs: stored as it is, and the stored size still reported.
        Writer w(size, nullptr, 0, 0, true);
        ASSERT_NE(w.unit, nullptr);
        ASSERT_TRUE(w.Write(payload, 0, size));
        EXPECT_EQ(w.completion.calls, 1);
        EXPECT_EQ(w.completion.storedSize, size);
        EXPECT_TRUE(w.store->bytes == payload);
    }
}

TEST(SectorWrite, Factories)
{
    IOZorvakSectorWriteUnit* unit = reinterpret_cast<IOZorvakSectorWriteUnit*>(1);
    EXPECT_EQ(IOZorvakSectorWriteUnit::Create(nullptr, SectorSize, 10, Zlib, 1, &unit, nullptr, RecordCompletion),
              nullptr);
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(IOZorvakSectorWriteUnit::CreateSingle(Zlib, 1, nullptr, nullptr, 10, &unit, RecordCompletion), nullptr);
    StoreUnit* store = StoreUnit::Create();
    EXPECT_EQ(IOZorvakSectorWriteUnit::Create(nullptr, SectorSize, 0, Zlib, 1, &unit, store, RecordCompletion), store);
    EXPECT_EQ(IOZorvakSectorWriteUnit::CreateSingle(Zlib, 1, store, nullptr, 0, &unit, RecordCompletion), store);
    EXPECT_EQ(unit, nullptr);
    IOUnit::AddRef(store);
    EXPECT_EQ(IOZorvakSectorWriteUnit::Create(nullptr, 0, 10, Zlib, 1, &unit, store, RecordCompletion), nullptr);
    EXPECT_EQ(store->GetReferenceCount(), 1);

    // In a container with the units around it; a chain released before the
    // last sector never reports.
    IOUnitContainer container({IOZorvakSectorWriteUnit::GetStorageSize(), 0});
    Completion completion;
    IOUnit* top = IOZorvakSectorWriteUnit::Create(&container, SectorSize, 3 * SectorSize, Zlib, 1, &unit, store,
                                                  RecordCompletion);
    ASSERT_EQ(top, unit);
    unit->SetUserValue(&completion);
    Bytes payload = Text(SectorSize, 9);
    EXPECT_TRUE(top->Write(payload.data(), 0, SectorSize));
    EXPECT_TRUE(IOUnit::Release(top));
    EXPECT_EQ(completion.calls, 0);
}

// Stack reserve of the calling thread: the regions of the reservation that
// holds its stack.
uint32_t StackReserve()
{
    MEMORY_BASIC_INFORMATION info = {};
    VirtualQuery(&info, &info, sizeof info);
    void* base = info.AllocationBase;
    auto* at = static_cast<uint8_t*>(base);
    uint32_t total = 0;
    MEMORY_BASIC_INFORMATION region = {};
    while (VirtualQuery(at, &region, sizeof region) && region.AllocationBase == base) {
        total += uint32_t(region.RegionSize);
        at += region.RegionSize;
    }
    return total;
}

TEST(SectorWrite, WritingThreadsAndPoolWorkersHaveAtLeastOneMebibyteOfStack)
{
    EXPECT_GE(StackReserve(), 0x100000u);
    ThreadPool::Worker* worker = nullptr;
    ThreadPool::Pool* pool = IOUnit::GetWorkerPool();
    ASSERT_TRUE(ThreadPool::Acquire(pool, 1, &worker));
    uint32_t reserve = 0;
    ASSERT_TRUE(ThreadPool::Post(worker, &reserve, [](void* argument) { *static_cast<uint32_t*>(argument) = StackReserve(); }));
    ThreadPool::WaitDone(worker);
    ThreadPool::Return(pool, 1, &worker);
    EXPECT_GE(reserve, 0x100000u);
}

// Entries for TestCheck.sh: python3 decodes every sector we wrote.
TEST(SectorWrite, WritesEntriesForPython)
{
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    Bytes payload = TestSupport::ReadDataVector("payload.bin");
    ASSERT_FALSE(payload.empty());
    CoreCount cores(4);
    struct Output {
        const char* name;
        uint8_t method;
    } outputs[] = {{"ours_zlib.bin", CompressionMethod::Zlib},
                   {"ours_bz2.bin", CompressionMethod::Bzip2},
                   {"ours_lzma.bin", CompressionMethod::LZMA}};
    for (const Output& o : outputs) {
        CompressionPair pair = {o.method, 0};
        Writer w(uint32_t(payload.size()), &pair, 1);
        ASSERT_TRUE(w.Write(payload, 0, uint32_t(payload.size())));
        TestSupport::WriteBytes(TestSupport::DataPath(o.name), w.store->bytes);
    }
}

}  // namespace

namespace {

// The chains the archive library builds: an align unit of the sector size
// (whole runs, exact size; keep-cache clear when writing, so cached blocks
// go down before a run that follows them) over each sector unit, fed in odd
// pieces.
TEST(SectorWrite, ThroughTheAlignUnitsOfTheArchiveChains)
{
    CoreCount cores(4);
    uint32_t size = 50 * SectorSize + 321;
    Bytes payload = Concat({Text(size / 2, 21), Random(size - size / 2, 22)});
    Writer w(size);
    IOUnit* align = IOAlignUnit::Create(nullptr, 0, SectorSize, 1, true, true, 1, false, w.top);
    w.top = nullptr;
    ASSERT_NE(align, nullptr);
    uint32_t pieces[] = {1000, 3 * SectorSize, 77, 40 * SectorSize, 5};
    uint32_t at = 0;
    for (uint32_t i = 0; at < size; ++i) {
        uint32_t n = std::min(pieces[i % 5], size - at);
        ASSERT_TRUE(align->Write(payload.data() + at, at, n)) << at;
        at += n;
    }
    EXPECT_FALSE(w.unit->IsComplete());  // the last block is still cached
    EXPECT_TRUE(IOUnit::Release(align));
    EXPECT_EQ(w.completion.calls, 1);

    Chain chain;
    OpenReader(chain, w.store->bytes, size);
    IOUnit* reader = IOAlignUnit::Create(nullptr, 0, SectorSize, 1, true, true, 1, chain.top);
    chain.top = reader;
    Bytes out(size, 0);
    at = 0;
    for (uint32_t i = 0; at < size; ++i) {
        uint32_t n = std::min(pieces[(i + 2) % 5], size - at);
        ASSERT_TRUE(reader->Read(out.data() + at, at, n, nullptr)) << at;
        at += n;
    }
    EXPECT_TRUE(out == payload);
}

}  // namespace

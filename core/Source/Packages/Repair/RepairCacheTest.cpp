// The repair cache over its two files in a scratch folder: the records as
// xxd shows them, lookups across runs, the limit of a run, files that cannot
// be written, two writers in turn, where new blocks go, damaged and full
// heads, other writers' records, and links.
#include <gtest/gtest.h>

#include <cstring>

#include "Packages/Repair/RepairTestSupport.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "System/Debug/Debug.h"

using namespace Vardmoor;
using namespace Vardmoor::RepairTest;
using namespace Vardmoor::TestSupport;

namespace {

MD5OffsetKey Key(uint8_t fill, int64_t offset)
{
    MD5OffsetKey key;
    memset(key.digest.bytes, fill, 16);
    key.digest.bytes[15] = uint8_t(offset);
    key.offset = offset;
    return key;
}

bool Has(RepairCache& cache, const MD5OffsetKey& key, const Bytes& expected)
{
    Bytes out(expected.size());
    uint32_t length = uint32_t(expected.size());
    return cache.Lookup(key, out.data(), &length) && length == expected.size() && out == expected;
}

struct Record {
    MD5OffsetKey key;
    uint32_t position;
    uint32_t length;
};

std::vector<Record> Records(const std::string& head)
{
    Bytes bytes = ReadByteVector(head);
    std::vector<Record> records;
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
        Record r;
        memcpy(r.key.digest.bytes, &bytes[at], 16);
        r.key.offset = int64_t(Zorvak::ReadLE64(&bytes[at + 16]));
        r.position = Zorvak::ReadLE32(&bytes[at + 24]);
        r.length = Zorvak::ReadLE32(&bytes[at + 28]);
        records.push_back(r);
    }
    return records;
}

Bytes RecordBytes(const MD5OffsetKey& key, uint32_t position, uint32_t length)
{
    Bytes record(32);
    memcpy(record.data(), key.digest.bytes, 16);
    Zorvak::WriteLE64(&record[16], uint64_t(key.offset));
    Zorvak::WriteLE32(&record[24], position);
    Zorvak::WriteLE32(&record[28], length);
    return record;
}

TEST(RepairCache, FirstStoreWritesBothFilesAsXxdShowsThem)
{
    ScratchCache c("first");
    EXPECT_FALSE(Exists(c.HeadPath()));
    Bytes a = Text(100, 1);
    Bytes b = Text(7, 2);
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0xA1, 0x1020), a.data(), 100));
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0xB2, -2), b.data(), 7));
    std::string dump = RunLinux("xxd -p -c 32 " + Quoted(c.HeadPath()));
    EXPECT_EQ(dump, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a120" "2010000000000000" "00000000" "64000000\n"
                    "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2fe" "feffffffffffffff" "64000000" "07000000\n");
    Bytes data = ReadByteVector(c.DataPath());
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_TRUE(data == both);
    EXPECT_EQ(c.Cache().BlocksStored(), 2u);
}

TEST(RepairCache, LaterRunsFindBlocksAndReadThemOnFirstUseOnly)
{
    ScratchCache c("later");
    Bytes a = Random(300, 3);
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x21, 4096), a.data(), 300));
    c.NextRun();
    FileHook hook;
    EXPECT_TRUE(Has(c.Cache(), Key(0x21, 4096), a));
    EXPECT_TRUE(Has(c.Cache(), Key(0x21, 4096), a));
    size_t opens = 0;
    for (const SeenRequest& seen : hook.Of(FileOp::Open))
        opens += seen.path.find("Repair.data") != std::string::npos;
    EXPECT_EQ(opens, 1u);

    // A hit needs the asked length exactly; the zero digest never reads.
    Bytes out(301);
    for (uint32_t length : {299u, 301u}) {
        uint32_t asked = length;
        EXPECT_FALSE(c.Cache().Lookup(Key(0x21, 4096), out.data(), &asked)) << length;
    }
    MD5OffsetKey zero{};
    ASSERT_TRUE(c.Cache().StoreBlock(zero, a.data(), 300));
    uint32_t length = 300;
    EXPECT_FALSE(c.Cache().Lookup(zero, out.data(), &length));
}

TEST(RepairCache, ARunTakesAHundredNewBlocks)
{
    ScratchCache c("limit");
    Bytes block = Text(16, 4);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(c.Cache().StoreBlock(Key(0x31, i), block.data(), 16)) << i;
    Debug::ClearErrorChain();
    EXPECT_FALSE(c.Cache().StoreBlock(Key(0x31, 100), block.data(), 16));
    ASSERT_NE(Debug::GetErrorChain(), nullptr);
    EXPECT_STREQ(Debug::GetErrorChain()->message, "Maximum New Repaired Blocks Exceeded");
    EXPECT_EQ(Debug::GetErrorChain()->value, 4u);
    EXPECT_EQ(Records(c.HeadPath()).size(), 100u);
    // Blocks found in the head at start do not count.
    c.NextRun();
    EXPECT_TRUE(c.Cache().StoreBlock(Key(0x31, 100), block.data(), 16));
    EXPECT_TRUE(Has(c.Cache(), Key(0x31, 5), block));
    Debug::ClearErrorChain();
}

TEST(RepairCache, UnwritableDataFileKeepsBlocksInMemoryAndNamedBytesStayPut)
{
    ScratchCache c("readonly");
    Bytes a = Text(50, 5);
    Bytes b = Text(60, 6);
    Bytes d = Text(70, 7);
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x41, 1), a.data(), 50));
    c.NextRun();
    // Root writes through the mode bits: the file is also held open by
    // someone who lets nobody write.
    RunLinux("chmod a-w " + Quoted(c.DataPath()));
    ASSERT_TRUE(GetFileAttributesW(Wide(c.DataPath()).c_str()) & FILE_ATTRIBUTE_READONLY);
    HANDLE holder = CreateFileW(Wide(c.DataPath()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    Bytes head = ReadByteVector(c.HeadPath());
    Bytes data = ReadByteVector(c.DataPath());
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x41, 2), b.data(), 60));
    EXPECT_EQ(c.Cache().HeldInMemory(), 1u);
    EXPECT_EQ(c.Cache().WriteFailures(), 1u);
    EXPECT_TRUE(Has(c.Cache(), Key(0x41, 2), b));
    EXPECT_TRUE(ReadByteVector(c.HeadPath()) == head);
    EXPECT_TRUE(ReadByteVector(c.DataPath()) == data);

    // Writable again: the next store writes both blocks, after the old one.
    CloseHandle(holder);
    RunLinux("chmod u+w " + Quoted(c.DataPath()));
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x41, 3), d.data(), 70));
    EXPECT_EQ(c.Cache().HeldInMemory(), 0u);
    std::vector<Record> records = Records(c.HeadPath());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].position, 0u);
    Bytes now = ReadByteVector(c.DataPath());
    EXPECT_TRUE(Bytes(now.begin(), now.begin() + 50) == a);
    c.NextRun();
    EXPECT_TRUE(Has(c.Cache(), Key(0x41, 1), a));
    EXPECT_TRUE(Has(c.Cache(), Key(0x41, 2), b));
    EXPECT_TRUE(Has(c.Cache(), Key(0x41, 3), d));
}

TEST(RepairCache, TwoWritersInTurnFindEachOthersBlocks)
{
    ScratchCache c("turns");
    RepairCache other(c.Folder().c_str());
    Bytes one = Text(40, 8);
    Bytes two = Text(41, 9);
    Bytes three = Text(42, 10);
    Bytes four = Text(43, 11);
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x51, 1), one.data(), 40));
    ASSERT_TRUE(other.StoreBlock(Key(0x51, 2), two.data(), 41));
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x51, 3), three.data(), 42));
    ASSERT_TRUE(other.StoreBlock(Key(0x51, 4), four.data(), 43));
    EXPECT_TRUE(Has(c.Cache(), Key(0x51, 2), two));
    EXPECT_TRUE(Has(other, Key(0x51, 1), one));
    EXPECT_TRUE(Has(other, Key(0x51, 3), three));
    // Back to back, none over another.
    std::vector<Record> records = Records(c.HeadPath());
    ASSERT_EQ(records.size(), 4u);
    uint32_t end = 0;
    for (const Record& r : records) {
        EXPECT_EQ(r.position, end);
        end = r.position + r.length;
    }
}

TEST(RepairCache, NewBlocksGoPastEveryByteTheDataFileHolds)
{
    ScratchCache c("positions");
    MakeFolders(c.Folder() + "Data\\");
    Bytes old = Text(100, 12);
    Bytes later = Text(100, 13);
    Bytes head;
    for (const Bytes& record : {RecordBytes(Key(0x61, 1), 0, 100),            // 0 to 100
                                RecordBytes(Key(0x62, 1), 50, 200),           // names up to 250: past the data
                                RecordBytes(Key(0x63, 1), 0xFFFFFFF0, 0x20),  // past 2^32
                                RecordBytes(Key(0x65, 1), 0xFFFFFF00, 0x10),  // near 4 GiB, past the data
                                RecordBytes(Key(0x61, 1), 120, 100),          // the key again: this one wins
                                RecordBytes(Key(0x61, 1), 150, 100)})         // and again, past the data
        head.insert(head.end(), record.begin(), record.end());
    head.resize(head.size() + 16);  // a partial last record
    Bytes data = old;
    data.resize(120);
    data.insert(data.end(), later.begin(), later.end());
    data.resize(240);  // the data file ends at 240, below what the second record names
    ASSERT_TRUE(WriteBytes(c.HeadPath(), head));
    ASSERT_TRUE(WriteBytes(c.DataPath(), data));
    c.NextRun();
    EXPECT_TRUE(Has(c.Cache(), Key(0x61, 1), later));
    for (const MD5OffsetKey& refused : {Key(0x62, 1), Key(0x63, 1), Key(0x65, 1)}) {
        Bytes out(0x200);
        uint32_t length = refused.digest.bytes[0] == 0x62 ? 200 : refused.digest.bytes[0] == 0x63 ? 0x20 : 0x10;
        EXPECT_FALSE(c.Cache().Lookup(refused, out.data(), &length)) << int(refused.digest.bytes[0]);
    }
    Bytes block = Text(10, 14);
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x64, 1), block.data(), 10));
    std::vector<Record> records = Records(c.HeadPath());
    // The partial record is emptied whole: the new one takes the next place
    // of 32 bytes after it, its bytes the place after the data file's. The
    // refused records are emptied where they stood.
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[7].position, 240u);
    EXPECT_EQ(records[7].length, 10u);
    Bytes written = ReadByteVector(c.HeadPath());
    for (size_t refused : {1u, 2u, 3u, 5u, 6u})
        EXPECT_TRUE(Bytes(written.begin() + refused * 32, written.begin() + refused * 32 + 32) == Bytes(32))
            << refused;
    // The data file now holds what the refused records named, with the new
    // block's bytes: the next run still refuses them.
    c.NextRun();
    EXPECT_TRUE(Has(c.Cache(), Key(0x64, 1), block));
    EXPECT_TRUE(Has(c.Cache(), Key(0x61, 1), later));
    Bytes out(200);
    uint32_t length = 200;
    EXPECT_FALSE(c.Cache().Lookup(Key(0x62, 1), out.data(), &length));
}

// A writer that ended inside its last record leaves it cut short; the next
// store appends after it at the next place of 32 bytes, and the zeros of
// that gap would complete the cut record. Taken so, it named its key with
// what its missing bytes left as 0 and hid the earlier whole record of the
// key (a miss, or another block's bytes): at every point of the cut, the
// earlier record is what later runs find.
TEST(RepairCache, ARecordCutShortIsNeverTaken)
{
    const MD5OffsetKey key = Key(0x91, 0x2040);
    const Bytes first = Text(300, 21);
    const Bytes again = Text(300, 22);
    const Bytes other = Text(40, 23);
    for (size_t cut : {20u, 24u, 28u, 29u, 31u}) {
        SCOPED_TRACE(cut);
        ScratchCache c("torn");
        MakeFolders(c.Folder() + "Data\\");
        // The key's whole record, then the same key fetched again: its bytes
        // are in, its record cut short.
        Bytes head = RecordBytes(key, 0, 300);
        const Bytes torn = RecordBytes(key, 300, 300);
        head.insert(head.end(), torn.begin(), torn.begin() + cut);
        Bytes data = first;
        data.insert(data.end(), again.begin(), again.end());
        ASSERT_TRUE(WriteBytes(c.HeadPath(), head));
        ASSERT_TRUE(WriteBytes(c.DataPath(), data));
        c.NextRun();
        ASSERT_TRUE(c.Cache().StoreBlock(Key(0x92, 1), other.data(), 40));
        const Bytes written = ReadByteVector(c.HeadPath());
        ASSERT_EQ(written.size(), 96u);
        EXPECT_TRUE(Bytes(written.begin() + 32, written.begin() + 64) == Bytes(32)) << "emptied whole";
        c.NextRun();
        EXPECT_TRUE(Has(c.Cache(), key, first));
        EXPECT_TRUE(Has(c.Cache(), Key(0x92, 1), other));
    }
}

TEST(RepairCache, AFullHeadIsReadInLargePiecesUpToItsCap)
{
    ScratchCache c("fullhead");
    MakeFolders(c.Folder() + "Data\\");
    Bytes data = Random(4096, 16);
    auto keyOf = [](uint32_t i) {
        MD5OffsetKey key = Key(0x80, 0);
        memcpy(key.digest.bytes, &i, 4);
        key.offset = i;
        return key;
    };
    Bytes head;
    uint32_t count = RepairCache::MaxHeadRecords + 3;
    head.reserve(size_t(count) * 32);
    for (uint32_t i = 0; i < count; ++i) {
        Bytes record = RecordBytes(keyOf(i), i % 4000, 8);
        head.insert(head.end(), record.begin(), record.end());
    }
    ASSERT_TRUE(WriteBytes(c.HeadPath(), head));
    ASSERT_TRUE(WriteBytes(c.DataPath(), data));
    LogMark log;
    {
        FileHook hook;
        c.NextRun();
        size_t reads = 0;
        for (const SeenRequest& seen : hook.Of(FileOp::ReadAt))
            reads += seen.path.find("Repair.head") != std::string::npos;
        EXPECT_LT(reads, 64u);  // not one a record
    }
    EXPECT_EQ(log.Count("ERROR - "), 1u) << log.Since();
    EXPECT_TRUE(Has(c.Cache(), keyOf(RepairCache::MaxHeadRecords - 1),
                    Bytes(data.begin() + (RepairCache::MaxHeadRecords - 1) % 4000,
                          data.begin() + (RepairCache::MaxHeadRecords - 1) % 4000 + 8)));
    Bytes out(8);
    uint32_t length = 8;
    EXPECT_FALSE(c.Cache().Lookup(keyOf(RepairCache::MaxHeadRecords), out.data(), &length));
    // A full head takes no more records: a new block stays in memory.
    Bytes block = Text(12, 17);
    EXPECT_TRUE(c.Cache().StoreBlock(Key(0x81, 1), block.data(), 12));
    EXPECT_EQ(c.Cache().HeldInMemory(), 1u);
    EXPECT_EQ(Records(c.HeadPath()).size(), size_t(count));
    EXPECT_EQ(log.Count("ERROR - "), 1u);
}

TEST(RepairCache, ALaterRecordNeverReplacesABlockThisRunWroteOrVerified)
{
    ScratchCache c("vouched");
    Bytes written = Text(30, 18);
    Bytes verified = Text(31, 19);
    Bytes loaded = Text(32, 20);
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x91, 1), verified.data(), 31));
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x92, 1), loaded.data(), 32));
    c.NextRun();
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x90, 1), written.data(), 30));
    ASSERT_TRUE(Has(c.Cache(), Key(0x91, 1), verified));
    c.Cache().MarkVerified(Key(0x91, 1));
    // Another writer appends other bytes for all three keys.
    Bytes head = ReadByteVector(c.HeadPath());
    Bytes data = ReadByteVector(c.DataPath());
    uint32_t at = uint32_t(data.size());
    for (uint8_t fill : {0x90, 0x91, 0x92}) {
        Bytes other = Text(30 + fill - 0x90, 30 + fill);
        Bytes record = RecordBytes(Key(fill, 1), at, uint32_t(other.size()));
        head.insert(head.end(), record.begin(), record.end());
        data.insert(data.end(), other.begin(), other.end());
        at += uint32_t(other.size());
    }
    ASSERT_TRUE(WriteBytes(c.DataPath(), data));
    ASSERT_TRUE(WriteBytes(c.HeadPath(), head));
    Bytes more = Text(5, 21);
    ASSERT_TRUE(c.Cache().StoreBlock(Key(0x93, 1), more.data(), 5));  // loads their records
    EXPECT_TRUE(Has(c.Cache(), Key(0x90, 1), written));
    EXPECT_TRUE(Has(c.Cache(), Key(0x91, 1), verified));
    // A block only found on disk takes the later record, as the next run does.
    EXPECT_TRUE(Has(c.Cache(), Key(0x92, 1), Text(32, 30 + 0x92)));
}

TEST(RepairCache, TheFilesAreNeverReachedThroughALink)
{
    // Made on the Linux side: "Data" a folder link (a reparse point to Wine),
    // then the head a file link, each to a victim outside.
    ScratchFolder outside("cache-outside");
    ASSERT_TRUE(WriteBytes(outside / "victim", Text(64, 22)));
    Bytes victim = ReadByteVector(outside / "victim");
    Bytes block = Text(10, 23);
    {
        ScratchCache c("folderlink");
        ASSERT_EQ(RunLinux("ln -s " + Quoted(outside.Path()) + " " + Quoted(c.Folder() + "Data") + " && echo ok"), "ok\n");
        ASSERT_TRUE(c.Cache().StoreBlock(Key(0xA1, 1), block.data(), 10));
        EXPECT_EQ(c.Cache().HeldInMemory(), 1u);
    }
    {
        ScratchCache c("filelink");
        MakeFolders(c.Folder() + "Data\\");
        ASSERT_EQ(RunLinux("ln -s " + Quoted(outside / "victim") + " " + Quoted(c.HeadPath()) + " && echo ok"), "ok\n");
        ASSERT_TRUE(c.Cache().StoreBlock(Key(0xA2, 1), block.data(), 10));
        EXPECT_EQ(c.Cache().HeldInMemory(), 1u);
        c.NextRun();  // the head is not read through it either
        Bytes out(10);
        uint32_t length = 10;
        EXPECT_FALSE(c.Cache().Lookup(Key(0xA2, 1), out.data(), &length));
    }
    EXPECT_EQ(RunLinux("ls " + Quoted(outside.Path())), "victim\n");
    EXPECT_TRUE(ReadByteVector(outside / "victim") == victim);
}

TEST(RepairCache, DamagedHeadsNeverCrashOrSizeABlockBeyondTheAsk)
{
    // Seeded: heads of records with wild positions and lengths, some of the
    // keys looked up, then a store.
    ScratchCache c("mutations");
    MakeFolders(c.Folder() + "Data\\");
    Bytes data = Random(4096, 15);
    ASSERT_TRUE(WriteBytes(c.DataPath(), data));
    uint32_t seed = 0xC0FFEE;
    auto next = [&] { return XorShift(&seed); };
    for (int rounds = 1; rounds <= 120; ++rounds) {
        DWORD start = GetTickCount();
        Bytes head;
        uint32_t count = next() % 12;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t kind = next() % 4;
            uint32_t position = kind == 0 ? next() : next() % 5000;
            uint32_t length = kind == 1 ? next() : next() % 600;
            Bytes record = RecordBytes(Key(0x70 + next() % 3, next() % 4), position, length);
            head.insert(head.end(), record.begin(), record.end());
        }
        head.resize(head.size() + next() % 40);
        for (size_t i = 0; i < head.size() / 16; ++i)
            head[next() % head.size()] ^= uint8_t(next());
        ASSERT_TRUE(WriteBytes(c.HeadPath(), head));
        c.NextRun();
        for (int i = 0; i < 6; ++i) {
            uint32_t asked = next() % 600;
            Bytes out(asked + 8, 0xEE);
            uint32_t length = asked;
            if (c.Cache().Lookup(Key(0x70 + next() % 3, next() % 4), out.data(), &length)) {
                EXPECT_EQ(length, asked);
            }
            EXPECT_EQ(out[asked], 0xEE);  // nothing past the room
        }
        Bytes block = Text(20, rounds);
        c.Cache().StoreBlock(Key(0x7F, rounds), block.data(), 20);
        EXPECT_TRUE(Has(c.Cache(), Key(0x7F, rounds), block));
        EXPECT_LT(GetTickCount() - start, 10000u);  // bounded by the bytes given
    }
}

}  // namespace

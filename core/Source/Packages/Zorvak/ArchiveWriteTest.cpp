// Writing archives: creation, entries of every storage kind, the write-back
// and its layout, deletions, delete markers, times, copies, and what a
// failing or interrupted unit leaves behind. What the writer produces is read
// back through the library's reader and, where it matters, by python3's zlib
// and hashlib and by cmp and sha1sum.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveBuilderTestSupport.h"
#include "Packages/Zorvak/ArchiveFileUnitLocal.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Debug/Debug.h"
#include "System/Hash/Hash.h"
#include "System/String/String.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace {

using namespace Zorvak;
using ZvkTest::Bytes;
using ZvkTest::ReadWhole;

// Passed to AddFile and the stored-form calls. The entries it makes carry the flag word 0x84000200
// once written, and those made with Single carry 0x81000200; several tests compare the whole word.
constexpr uint32_t Sectored = TFileCreateFlags::Compressed;
constexpr uint32_t Single = TFileCreateFlags::Compressed | TFileCreateFlags::SingleUnit;

// ---- Test units and helpers ---------------------------------------------------------

// A memory-backed bottom unit. failAt makes exactly the Nth write fail.
// loseFrom drops the Nth write and every later one (and later size changes)
// while reporting success, as a machine that loses power there would.
// crashAt models a disk that reorders what was not flushed: the power goes
// right after the Nth write, and of the writes since the last flush only
// that last one reached the disk.
class FaultUnit final : public IOUnitWithIdentifier<IOUnitCode("flt ")> {
public:
    static FaultUnit* Create(Bytes initial = {}) { return Construct<FaultUnit>(nullptr, std::move(initial)); }
    // durable copies the member bytes, not the parameter, which has been moved from by then. This
    // works because bytes is declared before durable and members are initialized in declaration
    // order, so keep that order.
    explicit FaultUnit(Bytes initial) : IOUnitWithIdentifier(nullptr), bytes(std::move(initial)), durable(bytes) {}

    // A read that reaches past the end succeeds with fewer bytes if the caller passes count, and
    // fails without it. With 100 bytes held, 20 bytes asked at position 90 give 10 and a count, or
    // false. A position exactly at the end is a valid read of nothing, while one beyond it fails.
    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override
    {
        if (position > bytes.size())
            return false;
        uint64_t available = bytes.size() - position;
        if (length > available && !count)
            return false;
        uint32_t got = uint32_t(std::min<uint64_t>(length, available));
        memcpy(buffer, bytes.data() + position, got);
        if (count)
            *count = got;
        return true;
    }
    bool Write(const void* buffer, uint64_t position, uint32_t length) override
    {
        // Counted before any fault is tested, so write numbers start at 1 and include the failed
        // and the dropped ones. That keeps the numbering the same between a clean run and a run
        // with a fault, as long as the caller issues the same calls.
        ++writes;
        // Entry i describes write i + 1, whatever became of that write.
        // AFailedTableOrHeaderWriteLeavesNoValidHeader relies on this to turn a position found in
        // the log into a value for failAt.
        log.push_back({position, length});
        // The failing write stores nothing, and the test is for equality, so the next write goes
        // through again. Tests that let a write-back continue after one failure depend on this.
        if (failAt && writes == failAt)
            return false;
        // Reports success for writes that are thrown away, since the program that loses power gets
        // no error to react to. The library therefore runs on to its end and the test looks at
        // what was left in bytes.
        if (Lost() || (crashAt && writes > crashAt))
            return true;
        // Goes back to the last flushed state and then falls through, so this one write is applied
        // on top. If write 1 was flushed and 2, 3 and 4 were not, crashAt = 4 leaves the result of
        // writes 1 and 4, without 2 and 3.
        if (crashAt && writes == crashAt)
            bytes = durable;
        // A write past the end grows the unit, and resize fills the gap before the position with
        // zeros. Growing happens after a possible return to durable, which may have made bytes
        // shorter.
        if (bytes.size() < position + length)
            bytes.resize(size_t(position + length));
        memcpy(bytes.data() + position, buffer, length);
        return true;
    }
    bool Flush() override
    {
        // From the crashing write on, a flush must not take a new snapshot, as the machine is
        // already off. Without crashAt the snapshot is taken at each flush but not read back.
        if (!crashAt || writes < crashAt)
            durable = bytes;
        return true;
    }
    bool GetSize(uint64_t* size) override
    {
        *size = bytes.size();
        return true;
    }
    bool SetSize(uint64_t size) override
    {
        // Compares with >= where Write uses >, because the crashing write itself still lands while
        // a size change after it comes too late. The final cut of the write-back is thus lost in a
        // run that crashes at its last write.
        if (!Lost() && !(crashAt && writes >= crashAt))
            bytes.resize(size_t(size));
        return true;
    }
    FileHandle* GetFile() override { return nullptr; }

    struct Write_ {
        uint64_t position;
        uint32_t length;
    };
    Bytes bytes;
    Bytes durable;  // as of the last flush
    // The four numbers below count Write calls from 1. A zero in failAt, loseFrom or crashAt turns
    // that fault off, and tests may set them at any time between calls, for example to writes + 1
    // for the next write.
    int writes = 0;
    int failAt = 0;
    int loseFrom = 0;
    int crashAt = 0;
    std::vector<Write_> log;

private:
    // Write raises the counter before asking, so the write numbered loseFrom is itself lost.
    // Before that write the answer is false even with loseFrom = 1, so size changes made earlier
    // still count.
    bool Lost() const { return loseFrom && writes >= loseFrom; }
};

// Bytes kept in 64 KiB pages, so that data far out cost only their pages;
// what was never written reads as zeros.
class SparseUnit final : public IOUnitWithIdentifier<IOUnitCode("sprs")> {
public:
    static SparseUnit* Create() { return Construct<SparseUnit>(nullptr); }
    SparseUnit() : IOUnitWithIdentifier(nullptr) {}

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override
    {
        // The first test keeps size_ - position from wrapping below zero in the second. The rules
        // for short reads are those of FaultUnit.
        if (position > size_ || (length > size_ - position && !count))
            return false;
        uint32_t got = uint32_t(std::min<uint64_t>(length, size_ - position));
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t done = 0; done < got;) {
            auto page = pages_.find((position + done) / PageSize);
            uint32_t at = uint32_t((position + done) % PageSize);
            // Each round stays within one page. Reading 10 bytes at position 65530 takes 6 from
            // page 0 at offset 65530 and then 4 from page 1 at offset 0.
            uint32_t n = std::min<uint32_t>(got - done, uint32_t(PageSize - at));
            // The lookup uses find and not the index operator, so reading a gap does not create a
            // page. A scan over gigabytes of nothing therefore costs no memory.
            if (page == pages_.end())
                memset(out + done, 0, n);
            else
                memcpy(out + done, page->second.data() + at, n);
            done += n;
        }
        if (count)
            *count = got;
        return true;
    }
    bool Write(const void* buffer, uint64_t position, uint32_t length) override
    {
        Copy(position, length, [&](Bytes& page, uint32_t at, uint32_t done, uint32_t n) {
            memcpy(page.data() + at, static_cast<const uint8_t*>(buffer) + done, n);
        });
        // Grows the size but does not shrink it, so a write inside the data leaves the end where
        // it was. A write at 5 GiB sets a size past 5 GiB while the map gains just the pages
        // touched.
        size_ = std::max(size_, position + length);
        return true;
    }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = size_;
        return true;
    }
    bool SetSize(uint64_t size) override
    {
        size_ = size;
        // The division rounds up, so the page that the new end falls into is kept. A size of 65537
        // gives 2 and keeps pages 0 and 1, and a size of 65536 gives 1 and keeps page 0 alone.
        pages_.erase(pages_.lower_bound((size + PageSize - 1) / PageSize), pages_.end());
        return true;
    }
    FileHandle* GetFile() override { return nullptr; }

private:
    static constexpr uint64_t PageSize = 65536;
    // Walks a range page by page and hands step the page, the offset in it, the bytes done so far
    // and the count for this round. position advances together with done, so each round finds its
    // page from position alone.
    template <class Step>
    void Copy(uint64_t position, uint32_t length, Step step)
    {
        for (uint32_t done = 0; done < length;) {
            Bytes& page = pages_[position / PageSize];
            // Fills a page just made by the index operator with zeros. A page that exists already
            // has this size and is left as it is.
            page.resize(PageSize);
            uint32_t at = uint32_t(position % PageSize);
            uint32_t n = std::min<uint32_t>(length - done, uint32_t(PageSize - at));
            step(page, at, done, n);
            done += n;
            position += n;
        }
    }

    std::map<uint64_t, Bytes> pages_;
    uint64_t size_ = 0;
};

class ArchiveWrite : public ZvkTest::ArchiveTest {};

// The bytes as an archive with its tables loaded (they load on first need).
ArchiveHandle Reopen(const Bytes& bytes, int32_t priority = 1000, uint32_t flags = 0, const char* name = "memory.zvk")
{
    ArchiveHandle archive = ZvkTest::OpenBytes(bytes, priority, flags, name);
    // Tests look straight into blocks and hashEntries, so the tables must be there before any
    // lookup has asked for them. A failed open is passed on as null, and the callers test for
    // that.
    if (archive)
        LoadArchiveTables(archive);
    return archive;
}

// A new archive over a fault unit that the test keeps a reference to.
ArchiveHandle NewArchive(FaultUnit** unit, uint32_t sectorSize = DefaultSectorSize, uint32_t userData = 0)
{
    *unit = FaultUnit::Create();
    // The unit ends up with two holders: the record, which took its own reference in
    // TFileCreateArchive, and the test, which keeps the one from Create. That second one lets a
    // test read the bytes after the archive is gone, and CloseAndTake gives it back.
    ArchiveHandle archive = nullptr;
    EXPECT_TRUE(TFileCreateArchive(*unit, "new.zvk", 1000, userData, &archive, sectorSize));
    return archive;
}

// Opens the bytes read-write over a fault unit the test keeps.
ArchiveHandle OpenForChanges(const Bytes& bytes, FaultUnit** unit, int32_t priority = 1000)
{
    *unit = FaultUnit::Create(bytes);
    // Opening changes nothing yet. The first creation or deletion erases the magic and takes out
    // the list, the signature and the attributes, so a test that wants the old layout must read it
    // before its first change.
    ArchiveHandle archive = nullptr;
    EXPECT_TRUE(TFileOpenArchiveOnIOUnit(*unit, "changed.zvk", priority, TFileOpenFlags::ReadWrite, &archive));
    return archive;
}

// Creates the file and writes it in pieces of the given size.
bool AddFile(ArchiveHandle archive, const char* name, const Bytes& data, uint32_t flags, uint32_t piece = 0)
{
    // Stays null if the creation is refused, and then nothing has to be released. Otherwise the
    // unit must be released on every path, because the release decides whether the entry is kept.
    IOUnit* file = nullptr;
    if (!TFileCreateFile(archive, name, uint32_t(data.size()), flags, &file))
        return false;
    bool ok = true;
    // A piece of 0 stands for one single write. The floor of 1 keeps the step from being zero for
    // empty data, where the loop makes no write and the release alone completes the entry.
    if (piece == 0)
        piece = std::max<uint32_t>(1, uint32_t(data.size()));
    for (size_t at = 0; ok && at < data.size(); at += piece)
        ok = TFileWriteFile(file, data.data() + at, uint32_t(std::min<size_t>(piece, data.size() - at)));
    // The release stands first so that it runs even if a write failed. Its own result matters too:
    // a file that got fewer bytes than it was created for is reported there.
    return IOUnit::Release(file) && ok;
}

// Closes the archive (running its write-back) and hands back the unit's bytes.
Bytes CloseAndTake(ArchiveHandle archive, FaultUnit* unit, bool* closed = nullptr)
{
    // With no other file of the archive open, this is where the list, the attributes, the tables
    // and the header are written. A test that expects the write-back to fail passes closed and
    // judges the result itself; for the others a failure fails the test.
    bool result = TFileCloseArchive(archive);
    if (closed)
        *closed = result;
    else
        EXPECT_TRUE(result);
    // The copy is taken before the test's reference is given back, since that may be the last one.
    Bytes bytes = unit->bytes;
    IOUnit::Release(unit);
    return bytes;
}

Bytes Read(ArchiveHandle archive, const char* name)
{
    // If the read fails, the test is marked as failed and the data gathered so far is returned, so
    // the caller's comparison may add a second message for the same cause.
    Bytes data;
    EXPECT_TRUE(ReadWhole(archive, name, &data)) << name;
    return data;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

ArchiveFileRecord* BlockOf(ArchiveHandle archive, const char* name)
{
    // The result points into the block vector. Adding an entry may move that vector, so a pointer
    // taken before a creation must not be used after it; take a copy of the record if it has to
    // last.
    int32_t slot = FindHashEntry(archive, name, true, nullptr);
    if (slot < 0)
        return nullptr;
    uint32_t index = archive->hashEntries[size_t(slot)].blockIndex;
    // A slot's index may lie outside the table, and the bounds test turns that into null instead
    // of a pointer past the end.
    return index < archive->blocks.size() ? &archive->blocks[index] : nullptr;
}

int32_t BlockIndexOf(ArchiveHandle archive, const char* name)
{
    // The number holds for the archive as it is now. The write-back moves blocks down over dropped
    // ones, so an index from before closing can name another file after reopening. Tests use it to
    // find a file's values in the attributes arrays.
    int32_t slot = FindHashEntry(archive, name, true, nullptr);
    return slot < 0 ? -1 : int32_t(archive->hashEntries[size_t(slot)].blockIndex);
}

ArchiveHeader HeaderAt(const Bytes& bytes, size_t position)
{
    // A format 0 header has 32 bytes and a small archive may end soon after it. Up to 44 bytes are
    // copied and the rest is filled with zeros, so ReadArchiveHeader has a full buffer in either
    // case. position must lie inside bytes.
    Bytes copy(bytes.begin() + position, bytes.begin() + position + std::min<size_t>(44, bytes.size() - position));
    copy.resize(44);
    return ReadArchiveHeader(copy.data());
}

// Reads 0 while changes are under way and after a write-back that could not finish, because
// BeginArchiveChanges writes four zero bytes there.
uint32_t Magic(const Bytes& bytes, size_t position) { return ReadLE32(&bytes[position]); }

// Raw stored bytes of an entry of an open archive.
Bytes StoredBytes(ArchiveHandle archive, const char* name)
{
    ArchiveFileRecord* block = BlockOf(archive, name);
    // Takes exactly the stored size, so for a sectored file this is the offset table, the sectors
    // and the checksum table as they lie on the unit. A missing entry and an empty one both give
    // no bytes.
    Bytes stored(block ? block->storedSize : 0);
    if (block && !stored.empty()) {
        EXPECT_TRUE(archive->unit->Read(stored.data(), block->dataPosition, uint32_t(stored.size()), nullptr));
    }
    return stored;
}

// ---- Creating archives ---------------------------------------------------------------------

TEST_F(ArchiveWrite, OnlyPowersOfTwoFrom512AreSectorSizes)
{
    // The sizes sit on both sides of each limit. 256 is a power of two but too small, and 3072 is
    // a multiple of 512 but 3072 & 3071 leaves 2048. 0x1000000 is 512 << 15 and is accepted, while
    // 0x2000000 is one shift more and is refused.
    struct Case {
        uint32_t sectorSize;
        bool accepted;
    } cases[] = {{0, false},    {256, false},        {500, false},     {513, false},    {1000, false},
                 {3072, false}, {0x2000000, false}, {0x80000000, false}, {512, true},     {1024, true},
                 {4096, true},  {65536, true},       {0x1000000, true}};
    for (const Case& c : cases) {
        FaultUnit* unit = FaultUnit::Create();
        ArchiveHandle archive = nullptr;
        // Cleared for each case, so the error code checked below comes from this creation and not
        // from the case before.
        TFileSetLastError(0);
        EXPECT_EQ(TFileCreateArchive(unit, "s.zvk", 0, 100, &archive, c.sectorSize), c.accepted) << c.sectorSize;
        if (!c.accepted) {
            EXPECT_EQ(archive, nullptr);
            EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
            // The parameters are checked before the record is made, so a refused unit is neither
            // written nor given another holder. The single release that follows is enough.
            EXPECT_EQ(unit->writes, 0) << "nothing is written for a refused size";
            IOUnit::Release(unit);
            continue;
        }
        EXPECT_EQ(archive->header.sectorShift, SectorShiftFor(c.sectorSize));
        // Files of a few sectors (the largest sizes only take their one file).
        uint32_t size = std::min<uint32_t>(2 * c.sectorSize + 7, 200000);
        // For 512 the file has 1031 bytes, which is two full sectors and 7 bytes. For 0x1000000
        // the size is capped at 200000, less than one sector, and the file is stored plain.
        ASSERT_TRUE(AddFile(archive, "f", ZvkTest::Text(size, 1), c.sectorSize <= 65536 ? Sectored : 0));
        Bytes bytes = CloseAndTake(archive, unit);
        ArchiveHandle reopened = Reopen(bytes);
        ASSERT_NE(reopened, nullptr) << c.sectorSize;
        EXPECT_EQ(reopened->sectorSize, c.sectorSize);
        EXPECT_EQ(Read(reopened, "f"), ZvkTest::Text(size, 1));
        TFileCloseArchive(reopened);
    }
}

TEST_F(ArchiveWrite, UserDataPutTheHeaderOnTheNextMultipleOf512)
{
    // The user-data header takes 12 bytes, so the position is (n + 523) / 512 * 512. For 500 that
    // is 1023 / 512 = 1, giving 512, which 12 + 500 fill exactly. For 501 it is 1024 / 512 = 2,
    // giving 1024.
    struct Case {
        uint32_t userData;
        uint64_t headerPosition;
    } cases[] = {{0, 0}, {1, 512}, {500, 512}, {501, 1024}, {5000, 5120}};
    for (const Case& c : cases) {
        FaultUnit* unit = nullptr;
        ArchiveHandle archive = NewArchive(&unit, DefaultSectorSize, c.userData);
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->headerPosition, c.headerPosition);
        if (c.userData) {
            // The user-data header is the one thing written at once.
            ASSERT_EQ(unit->writes, 1);
            UserDataHeader header = ReadUserDataHeader(unit->bytes.data());
            EXPECT_EQ(header.magic, UserDataMagic);
            EXPECT_EQ(header.userDataSize, c.userData);
            EXPECT_EQ(header.headerOffset, c.headerPosition);
        } else {
            // Without user data the creation leaves the unit alone. The header first appears at
            // the write-back, so a new archive has no magic to erase before its first file.
            EXPECT_EQ(unit->writes, 0);
        }
        ASSERT_TRUE(AddFile(archive, "a.txt", ZvkTest::Text(100, 2), 0));
        Bytes bytes = CloseAndTake(archive, unit);
        EXPECT_EQ(Magic(bytes, size_t(c.headerPosition)), ArchiveMagic);
        ArchiveHandle reopened = Reopen(bytes);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->headerPosition, c.headerPosition);
        EXPECT_EQ(reopened->userDataPosition, c.userData ? 12u : 0u);
        // The search for the data end starts 44 bytes behind the header position, so the first
        // file of the last case lies at 5120 + 44 = 5164.
        EXPECT_EQ(reopened->blocks[0].dataPosition, c.headerPosition + 44) << "data start right after the header";
        EXPECT_EQ(Read(reopened, "a.txt"), ZvkTest::Text(100, 2));
        TFileCloseArchive(reopened);
    }
}

TEST_F(ArchiveWrite, AFailedUserDataHeaderLeavesNoArchive)
{
    FaultUnit* unit = FaultUnit::Create();
    // The 64 bytes of user data below make the creation write something. With none, no write would
    // happen and this fault could not strike.
    unit->failAt = 1;
    ArchiveHandle archive = nullptr;
    EXPECT_FALSE(TFileCreateArchive(unit, "u.zvk", 0, 64, &archive, DefaultSectorSize));
    EXPECT_EQ(archive, nullptr);
    // The failure comes before RegisterArchive, so walking the open archives must find none.
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
    EXPECT_EQ(unit->GetReferenceCount(), 1) << "the record gave its unit reference back";
    IOUnit::Release(unit);
}

// ---- Entries and the write-back ------------------------------------------------------------------

TEST_F(ArchiveWrite, EveryStorageKindReadsBackAfterTheWriteBack)
{
    // The sizes are chosen around the 4096-byte sector: 5 * 4096 + 100 ends in a short sector, 4 *
    // 4096 ends on a boundary, pieces of 1000 leave sectors partly filled between calls, and
    // pieces of 70000 cross many sectors at once. expectedFlags is compared as a whole word, so an
    // extra bit fails the test as well.
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t flags;
        uint32_t piece;  // how the caller hands the bytes over
        uint32_t expectedFlags;
    } cases[] = {
        {"plain.bin", 10000, 0, 0, 0x80000000},
        {"plain-in-pieces.bin", 10000, 0, 333, 0x80000000},
        {"sectors.txt", 5 * 4096 + 100, Sectored, 0, 0x84000200},
        {"sectors-exact.txt", 4 * 4096, Sectored, 4096, 0x84000200},
        {"sectors-in-pieces.txt", 40000, Sectored, 1000, 0x84000200},
        {"many-sectors.txt", 300000, Sectored, 70000, 0x84000200},
        {"single.txt", 30000, Single, 0, 0x81000200},
        {"single-in-pieces.txt", 30000, Single, 7000, 0x81000200},
        {"empty-compressed", 0, Sectored, 0, 0x84000200},
        {"empty-plain", 0, 0, 0, 0x80000000},
        {"Sub/Dir/slashes.txt", 50, 0, 0, 0x80000000},
    };
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    // The index is also the seed of the text, so two files of equal size hold different bytes, and
    // an entry read from the wrong place is noticed.
    for (size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(AddFile(archive, cases[i].name, ZvkTest::Text(cases[i].size, uint32_t(i)), cases[i].flags,
                            cases[i].piece))
            << cases[i].name;
    Bytes bytes = CloseAndTake(archive, unit);

    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(Read(reopened, c.name), ZvkTest::Text(c.size, uint32_t(i))) << c.name;
        ArchiveFileRecord* block = BlockOf(reopened, c.name);
        ASSERT_NE(block, nullptr) << c.name;
        EXPECT_EQ(block->flags, c.expectedFlags) << c.name;
        EXPECT_EQ(block->fileSize, c.size);
        EXPECT_EQ(block->crc32, Hash::CRC32(ZvkTest::Text(c.size, uint32_t(i)).data(), c.size, 0)) << c.name;
        // An empty file must take no room at all, not even an offset table, although it keeps the
        // flags of its kind.
        if (c.size == 0) {
            EXPECT_EQ(block->storedSize, 0u) << c.name;
        }
        // The limit of 1000 leaves the empty files out, for which a smaller stored size is
        // impossible. Text of the larger sizes has to shrink despite the offset table in front of
        // it.
        if (c.flags && c.size > 1000) {
            EXPECT_LT(block->storedSize, c.size) << c.name << " is compressed";
        }
    }
    // Names are kept with '\' and found with either separator.
    EXPECT_NE(BlockOf(reopened, "sub\\dir\\SLASHES.TXT"), nullptr);
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, TheWriteBackAddsTheListAndTheAttributes)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    // Both sums are asked for so that the MD5 block has real values for the three files. The
    // write-back later sets the flags to CRC-32 alone, which shows in the entry of the name list.
    ASSERT_TRUE(TFileSetChecksumFlags(archive, TFileChecksumFlags::CRC32 | TFileChecksumFlags::MD5));
    ASSERT_TRUE(AddFile(archive, "b", ZvkTest::Text(5000, 1), Sectored));
    ASSERT_TRUE(AddFile(archive, "a", ZvkTest::Text(7000, 2), 0));
    IOUnit* file = nullptr;
    ASSERT_TRUE(TFileCreateFile(archive, "c", 3, 0, &file));
    ASSERT_TRUE(TFileWriteFile(file, "xyz", 3));
    // The time is set after the last byte and before the release, while the file still leads to
    // its block record. It must come back both from the attributes file and from the record read
    // on reopening.
    ASSERT_TRUE(TFileSetFileTime(file, 0x01D2345678ABCDEFull));
    ASSERT_TRUE(IOUnit::Release(file));
    Bytes bytes = CloseAndTake(archive, unit);

    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    // 3 files, "(namelist)" and "(attributes)": 5 blocks and 8 slots (5 x 4 / 3 = 6).
    EXPECT_EQ(reopened->header.blockCount, 5u);
    EXPECT_EQ(reopened->header.hashCount, 8u);
    EXPECT_EQ(Text(Read(reopened, NameListName)), "a\r\nb\r\nc\r\n") << "in byte order, without the special names";
    ArchiveFileRecord* list = BlockOf(reopened, NameListName);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->flags, 0x84000200u);

    Bytes attributes = Read(reopened, AttributesName);
    // The header takes 8 bytes and the three arrays 20, 40 and 80, together 148. They are ordered
    // by kind, so all CRCs come first, then all times, then all MD5s.
    ASSERT_EQ(attributes.size(), 8u + 5 * (4 + 8 + 16)) << "m + 1 entries of each kind";
    EXPECT_EQ(ReadLE32(&attributes[0]), 100u);
    EXPECT_EQ(ReadLE32(&attributes[4]), 7u);
    int32_t own = BlockIndexOf(reopened, AttributesName);
    // The attributes are gathered from the blocks before their own file is created. Its block
    // therefore comes after the others, and an empty record is appended to stand for it.
    EXPECT_EQ(own, 4) << "its own block is the last";
    for (const char* name : {"a", "b", "c", NameListName}) {
        // The arrays are indexed by block number, not by name order. For i = 4 the CRC lies at 8 +
        // 16 = 24, the time at 28 + 32 = 60 and the MD5 at 68 + 64 = 132.
        uint32_t i = uint32_t(BlockIndexOf(reopened, name));
        Bytes data = Read(reopened, name);
        EXPECT_EQ(ReadLE32(&attributes[8 + 4 * i]), Hash::CRC32(data.data(), uint32_t(data.size()), 0)) << name;
        uint8_t md5[16];
        MD5State state;
        MD5::Init(&state);
        MD5::Update(&state, data.data(), uint32_t(data.size()));
        MD5::Final(&state, md5);
        const uint8_t* stored = &attributes[8 + 12 * 5 + 16 * i];
        // The name list is written after checksumFlags has been set to CRC-32, so its 16 bytes
        // stay zero while the three files have their real sums.
        Bytes expected = String::Equal(name, NameListName) ? Bytes(16, 0) : Bytes(md5, md5 + 16);
        EXPECT_EQ(Bytes(stored, stored + 16), expected) << name << " (the special files get no MD5)";
    }
    EXPECT_EQ(ReadLE64(&attributes[8 + 4 * 5 + 8 * uint32_t(BlockIndexOf(reopened, "c"))]), 0x01D2345678ABCDEFull);
    // The attributes file's own entries are zero.
    EXPECT_EQ(ReadLE32(&attributes[8 + 4 * 4]), 0u);
    EXPECT_EQ(ReadLE64(&attributes[8 + 20 + 8 * 4]), 0u);
    EXPECT_EQ(Bytes(&attributes[8 + 60 + 16 * 4], &attributes[8 + 60 + 16 * 5]), Bytes(16, 0));
    EXPECT_EQ(BlockOf(reopened, "c")->fileTime, 0x01D2345678ABCDEFull);
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, OutsideToolsAgreeWithTheAttributesAndTheSectors)
{
    TestSupport::ScratchFolder folder("zvkwrite_tools");
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ASSERT_TRUE(TFileSetChecksumFlags(archive, TFileChecksumFlags::CRC32 | TFileChecksumFlags::MD5));
    // This makes 71 sectors, the last of 1000 bytes, so the offset table has 73 words and the
    // first sector starts at 292. The script checks the same numbers from the stored bytes.
    Bytes sectored = ZvkTest::Text(70 * 4096 + 1000, 7);
    // Random sectors stay raw; a sector of zeros compresses well.
    Bytes noise = ZvkTest::Random(4096, 8);
    // Sector 3 becomes the one sector that deflate cannot shorten. The script counts sectors
    // stored at their full length and expects exactly one, so changing this data means changing
    // that count.
    std::copy(noise.begin(), noise.end(), sectored.begin() + 3 * 4096);
    std::fill(sectored.begin() + 50 * 4096, sectored.begin() + 51 * 4096, 0);
    // Empty files get the sums of no bytes, as every other file gets its own.
    const std::map<std::string, Bytes> files = {{"sectored.txt", sectored},
                                                {"plain.bin", ZvkTest::Random(9000, 9)},
                                                {"single.txt", ZvkTest::Text(20000, 10)},
                                                {"empty.bin", {}},
                                                {"empty-plain.bin", {}}};
    // Pieces of 50000 do not end on sector boundaries, so the writer has to carry a partly filled
    // sector from one call to the next.
    ASSERT_TRUE(AddFile(archive, "sectored.txt", sectored, Sectored, 50000));
    ASSERT_TRUE(AddFile(archive, "plain.bin", files.at("plain.bin"), 0));
    ASSERT_TRUE(AddFile(archive, "single.txt", files.at("single.txt"), Single));
    ASSERT_TRUE(AddFile(archive, "empty.bin", {}, Sectored));
    ASSERT_TRUE(AddFile(archive, "empty-plain.bin", {}, 0));
    Bytes bytes = CloseAndTake(archive, unit);

    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    std::string index;
    // index.txt pairs each block number with a file name, which is how the script finds the right
    // entry in the arrays. It splits the lines at blanks, so the names must hold none.
    for (const auto& [name, data] : files) {
        TestSupport::WriteBytes(folder / name, data);
        index += std::to_string(BlockIndexOf(reopened, name.c_str())) + " " + name + "\n";
    }
    Bytes list = Read(reopened, NameListName);
    TestSupport::WriteBytes(folder / "namelist", list);
    index += std::to_string(BlockIndexOf(reopened, NameListName)) + " namelist\n";
    TestSupport::WriteBytes(folder / "index.txt", Bytes(index.begin(), index.end()));
    TestSupport::WriteBytes(folder / "attributes.bin", Read(reopened, AttributesName));
    // The stored bytes are saved as they lie in the archive, so that python's zlib decodes them
    // without any help from the library's reader.
    TestSupport::WriteBytes(folder / "stored.bin", StoredBytes(reopened, "sectored.txt"));
    TestSupport::WriteBytes(folder / "single-stored.bin", StoredBytes(reopened, "single.txt"));
    TFileCloseArchive(reopened);

    // The quoted PY marker keeps the shell from expanding anything inside the script, so its
    // percent signs, quotes and brackets reach python unchanged.
    std::string script = "cd " + TestSupport::Quoted(folder.Path()) + " && python3 - <<'PY'\n"
R"(import hashlib, struct, zlib
attr = open("attributes.bin", "rb").read()
version, flags = struct.unpack_from("<II", attr)
assert (version, flags) == (100, 7), (version, flags)
n = (len(attr) - 8) // 28
assert len(attr) == 8 + 28 * n
crcs = struct.unpack_from("<%dI" % n, attr, 8)
md5s = [attr[8 + 12 * n + 16 * i:8 + 12 * n + 16 * (i + 1)] for i in range(n)]
assert crcs[-1] == 0 and md5s[-1] == bytes(16)
for line in open("index.txt"):
    i, name = line.split()
    data = open(name, "rb").read()
    assert crcs[int(i)] == zlib.crc32(data), name
    if name != "namelist":
        assert md5s[int(i)] == hashlib.md5(data).digest(), name
plain = open("sectored.txt", "rb").read()
stored = open("stored.bin", "rb").read()
S = 4096
N = (len(plain) + S - 1) // S
table = struct.unpack_from("<%dI" % (N + 2), stored)
assert table[0] == 4 * (N + 2) and table[N + 1] == len(stored)
out = bytearray()
raw = 0
for i in range(N):
    sector = stored[table[i]:table[i + 1]]
    size = min(S, len(plain) - i * S)
    if len(sector) == size:
        raw += 1
        out += sector
    else:
        assert sector[0] == 2
        out += zlib.decompress(sector[1:])
assert bytes(out) == plain
assert raw == 1, raw
single = open("single-stored.bin", "rb").read()
assert single[0] == 2 and zlib.decompress(single[1:]) == open("single.txt", "rb").read()
print("agreed")
PY)";
    // The word is printed after the last assertion, so any difference, and a missing python3 too,
    // shows up as another output.
    EXPECT_EQ(TestSupport::RunLinux(script), "agreed\n");
}

TEST_F(ArchiveWrite, AnArchiveClosedUnchangedStaysByteIdentical)
{
    TestSupport::ScratchFolder folder("zvkwrite_unchanged");
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ASSERT_TRUE(AddFile(archive, "a.txt", ZvkTest::Text(20000, 1), Sectored));
    Bytes bytes = CloseAndTake(archive, unit);
    std::string path = folder / "archive.zvk";
    TestSupport::WriteBytes(path, bytes);
    TestSupport::WriteBytes(folder / "copy.zvk", bytes);

    ArchiveHandle opened = nullptr;
    // Opened for writing on purpose. The point is that the permission to write changes nothing by
    // itself.
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 1000, TFileOpenFlags::ReadWrite, &opened));
    Bytes data;
    EXPECT_TRUE(ReadWhole(opened, "a.txt", &data));
    // A read and a lookup that finds nothing are both tried, as neither may prepare the archive
    // for changes.
    EXPECT_EQ(TFileLocateFile(opened, "missing", 0, nullptr), 0);
    // The callback is what runs the write-back at closing. While it is null, the magic has not
    // been erased and closing leaves the file as it is.
    EXPECT_EQ(opened->closeCallback, nullptr);
    EXPECT_TRUE(TFileCloseArchive(opened));
    EXPECT_EQ(TestSupport::RunLinux("cmp " + TestSupport::Quoted(path) + " " + TestSupport::Quoted(folder / "copy.zvk")
                                    + " && echo same"),
              "same\n");
}

TEST_F(ArchiveWrite, AChangedArchiveEndsWithItsNewTables)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ASSERT_TRUE(AddFile(archive, "old.txt", ZvkTest::Text(9000, 1), Sectored));
    Bytes first = CloseAndTake(archive, unit);
    // A strong-signature tail after the archive end.
    Bytes tail(StrongSignatureSize, 0x5A);
    // The magic replaces the first four bytes of the filler, which makes the tail begin like a
    // strong signature. Its content need not verify, as the test is about where the file ends.
    WriteLE32(tail.data(), StrongSignatureMagic);
    first.insert(first.end(), tail.begin(), tail.end());

    archive = OpenForChanges(first, &unit);
    ASSERT_NE(archive, nullptr);
    // Taken before the first change, because the write-back later puts new offsets into the same
    // header record.
    uint64_t oldTables = archive->headerPosition + HashTableOffset(archive->header);
    ASSERT_TRUE(AddFile(archive, "new.bin", ZvkTest::Random(3000, 2), 0));
    EXPECT_EQ(Magic(unit->bytes, 0), 0u) << "the magic is erased before the first change";
    Bytes second = CloseAndTake(archive, unit);

    ArchiveHandle reopened = Reopen(second);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Read(reopened, "old.txt"), ZvkTest::Text(9000, 1));
    EXPECT_EQ(Read(reopened, "new.bin"), ZvkTest::Random(3000, 2));
    uint64_t dataEnd = 0;
    for (const ArchiveFileRecord& block : reopened->blocks)
        dataEnd = std::max(dataEnd, block.dataPosition + block.storedSize);
    // The new tables are expected directly behind the last stored byte, with no gap. dataEnd is an
    // absolute position while the header holds offsets from itself, so the header position is
    // added.
    EXPECT_EQ(reopened->headerPosition + HashTableOffset(reopened->header), dataEnd)
        << "the hash table follows the last data";
    // Hash entries and block entries take 16 bytes each, so the block table starts 16 times the
    // hash count after the hash table.
    EXPECT_EQ(BlockTableOffset(reopened->header), HashTableOffset(reopened->header) + 16ull * reopened->header.hashCount);
    uint64_t end = BlockTableOffset(reopened->header) + 16ull * reopened->header.blockCount;
    EXPECT_EQ(second.size(), end) << "the file is cut at the new end: the signature tail is gone";
    EXPECT_EQ(HeaderAt(second, 0).archiveSize, end);
    // Preparing the change removes the old list and attributes, so the data end falls back to the
    // end of old.txt. The new file is placed there, at or before the old tables, and this is why
    // the magic has to be gone first.
    EXPECT_LE(BlockOf(reopened, "new.bin")->dataPosition, oldTables) << "new data reuse the old tables' room";
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, OpenedArchivesKeepFormat0AndHigherFormatsBecome1)
{
    // Format 0 must keep its 32-byte header, which has no fields for high offsets. Formats 2 and 7
    // are written back as format 1 with 44 bytes.
    struct Case {
        uint16_t format;
        uint16_t expectedFormat;
        uint32_t expectedHeaderSize;
    } cases[] = {{0, 0, 32}, {1, 1, 44}, {2, 1, 44}, {7, 1, 44}};
    for (const Case& c : cases) {
        ZvkTest::Options options;
        options.format = c.format;
        ZvkTest::Entry entry;
        entry.name = "old";
        entry.data = ZvkTest::Text(5000, 3);
        entry.storage = ZvkTest::Storage::Sectored;
        FaultUnit* unit = nullptr;
        ArchiveHandle archive = OpenForChanges(ZvkTest::BuildArchive({entry}, options), &unit);
        ASSERT_NE(archive, nullptr) << c.format;
        ASSERT_TRUE(AddFile(archive, "new", ZvkTest::Text(100, 4), 0));
        Bytes bytes = CloseAndTake(archive, unit);
        ArchiveHeader header = HeaderAt(bytes, 0);
        EXPECT_EQ(header.format, c.expectedFormat) << c.format;
        EXPECT_EQ(header.headerSize, c.expectedHeaderSize) << c.format;
        // The extended table is written when some data offset reaches 2^32. Here the archive is a
        // few kilobytes long, so its field has to be zero in each format.
        EXPECT_EQ(header.extendedBlockTableOffset, 0u) << "no extended table when no offset needs one";
        ArchiveHandle reopened = Reopen(bytes);
        ASSERT_NE(reopened, nullptr) << c.format;
        EXPECT_EQ(Read(reopened, "old"), ZvkTest::Text(5000, 3));
        EXPECT_EQ(Read(reopened, "new"), ZvkTest::Text(100, 4));
        TFileCloseArchive(reopened);
    }
}

TEST_F(ArchiveWrite, AFormat0ArchiveRefusesFilesThatWouldPass4GiB)
{
    // The same request is made in both formats. Only the 32-bit offsets of format 0 give a reason
    // to refuse it, so the format 1 run shows that the size itself is allowed.
    for (uint16_t format : {0, 1}) {
        ZvkTest::Options options;
        options.format = format;
        ZvkTest::Entry entry;
        entry.name = "small";
        entry.data = ZvkTest::Text(100, 1);
        FaultUnit* unit = nullptr;
        ArchiveHandle archive = OpenForChanges(ZvkTest::BuildArchive({entry}, options), &unit);
        ASSERT_NE(archive, nullptr);
        // Goes in before the large request, which proves that the archive can take changes and
        // gives the end of the test something to read back.
        EXPECT_TRUE(AddFile(archive, "fits", ZvkTest::Text(1000, 2), 0));
        IOUnit* file = nullptr;
        TFileSetLastError(0);
        // Data, tables and the special files, estimated in 64 bits.
        bool created = TFileCreateFile(archive, "big", 0xFFF00000u, 0, &file);
        EXPECT_EQ(created, format != 0) << format;
        EXPECT_EQ(TFileGetLastError(), 0u) << "no room is no error code";
        if (created) {
            // No byte of the large file is handed over, so the unit does not have to hold 4 GiB.
            // The release finds the file incomplete and takes the entry out again, and afterwards
            // both formats have no "big".
            EXPECT_FALSE(IOUnit::Release(file)) << "released with none of its bytes";
        }
        Bytes bytes = CloseAndTake(archive, unit);
        ArchiveHandle reopened = Reopen(bytes);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(TFileLocateFile(reopened, "big", 0, nullptr), 0);
        EXPECT_EQ(Read(reopened, "fits"), ZvkTest::Text(1000, 2));
        TFileCloseArchive(reopened);
    }
}

TEST_F(ArchiveWrite, OffsetsPast4GiBGetTheExtendedTableOnlyInFormat1)
{
    // The entry's position is moved far out in memory: only the special
    // files and the tables are really written there.
    for (uint16_t format : {1, 0}) {
        ZvkTest::Options options;
        options.format = format;
        ZvkTest::Entry entry;
        entry.name = "near";
        entry.data = ZvkTest::Text(100, 1);
        SparseUnit* unit = SparseUnit::Create();
        Bytes built = ZvkTest::BuildArchive({entry}, options);
        // The unit is filled before it is opened, as SparseUnit is created empty. The result can
        // be ignored because its Write returns true in every case.
        unit->Write(built.data(), 0, uint32_t(built.size()));
        ArchiveHandle archive = nullptr;
        ASSERT_TRUE(TFileOpenArchiveOnIOUnit(unit, "wide.zvk", 1000, TFileOpenFlags::ReadWrite, &archive));
        ASSERT_TRUE(AddFile(archive, "far", ZvkTest::Text(10, 2), 0));
        ArchiveFileRecord* distant = BlockOf(archive, "far");
        ASSERT_NE(distant, nullptr);
        distant->dataPosition = 0x140000000ull;  // 5 GiB
        // The known end was worked out from the real position. Clearing it makes the next
        // GetDataEnd go over the blocks again and arrive at 0x140000000 plus the stored size, so
        // the list, the attributes and the tables go there.
        archive->dataEnd = DataEndUnknown;
        TestSupport::StderrCapture errors;
        // In format 0 the tables would end beyond 0xFFFFFFFF, so the hash table is not written and
        // the header is held back. In format 1 the closing must succeed.
        bool closed = TFileCloseArchive(archive);
        // At position 0 only: a scan would step through the 5 GiB.
        ArchiveHandle reopened = nullptr;
        bool opened = TFileOpenArchiveOnIOUnit(unit, "wide.zvk", 1000, TFileOpenFlags::HeaderAtStart, &reopened);
        if (format == 0) {
            // 32-bit offsets cannot name the tables: no header over them.
            EXPECT_FALSE(closed);
            EXPECT_NE(errors.Text().find("writing hash table failed"), std::string::npos);
            // Adding the file erased the magic, and no header was written to bring it back. The
            // archive therefore reads as no archive.
            EXPECT_FALSE(opened);
            EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_ARCHIVE);
            IOUnit::Release(unit);
            continue;
        }
        EXPECT_TRUE(closed);
        ASSERT_TRUE(opened);
        LoadArchiveTables(reopened);
        EXPECT_NE(reopened->header.extendedBlockTableOffset, 0u);
        // 0x140000000 >> 32 is 1. The tables follow the data at 5 GiB, so the high halves of both
        // table offsets must be 1.
        EXPECT_EQ(reopened->header.hashTableOffsetHigh, 1u);
        EXPECT_EQ(reopened->header.blockTableOffsetHigh, 1u);
        ArchiveFileRecord* moved = BlockOf(reopened, "far");
        ASSERT_NE(moved, nullptr);
        // The position is joined from two tables: 0x40000000 in the block table and 1 in the
        // extended one. The content of "far" is not read, because its bytes were written at the
        // old position and just the record was moved.
        EXPECT_EQ(moved->dataPosition, 0x140000000ull);
        EXPECT_EQ(BlockOf(reopened, "near")->dataPosition, 44u);
        EXPECT_EQ(Read(reopened, "near"), ZvkTest::Text(100, 1));
        EXPECT_EQ(Text(Read(reopened, NameListName)), "far\r\nnear\r\n") << "written past 5 GiB";
        TFileCloseArchive(reopened);
        IOUnit::Release(unit);
    }
}

TEST_F(ArchiveWrite, AForeignArchiveWithoutANameListKeepsItsEntries)
{
    // Entries without names cannot be re-placed, so the table keeps its
    // size; an entry whose block was emptied must not survive with a stale
    // index into the compacted block table.
    std::vector<ZvkTest::Entry> entries(3);
    const char* names[] = {"gone", "kept1", "kept2"};
    for (size_t i = 0; i < entries.size(); ++i) {
        // Each file gets its own size and seed, so kept1 has 2001 bytes and kept2 has 2002. If the
        // compaction gave an entry its neighbour's index, the comparison below would fail.
        entries[i].name = names[i];
        entries[i].data = ZvkTest::Text(2000 + uint32_t(i), uint32_t(i));
        entries[i].storage = ZvkTest::Storage::Sectored;
    }
    // The hash entry stays live while its block no longer counts as existing. CompactBlocks drops
    // the block, moves kept1 and kept2 down by one and turns this entry into a deleted slot.
    entries[0].clearFlags = BlockFlags::Exists;
    ZvkTest::Options options;
    options.nameList = false;
    // 16 differs from the 8 slots that five blocks would get in a rebuilt table, so the count seen
    // after reopening tells whether a rebuild took place.
    options.hashCount = 16;
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = OpenForChanges(ZvkTest::BuildArchive(entries, options), &unit);
    ASSERT_NE(archive, nullptr);
    TestSupport::StderrCapture errors;
    ASSERT_TRUE(AddFile(archive, "added", ZvkTest::Text(300, 9), Sectored));
    Bytes bytes = CloseAndTake(archive, unit);

    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->header.hashCount, 16u) << "the rebuild needs every name";
    EXPECT_EQ(reopened->header.blockCount, 5u) << "kept1, kept2, added, the list and the attributes";
    EXPECT_EQ(TFileLocateFile(reopened, "gone", 0, nullptr), 0);
    EXPECT_EQ(Read(reopened, "kept1"), ZvkTest::Text(2001, 1));
    EXPECT_EQ(Read(reopened, "kept2"), ZvkTest::Text(2002, 2));
    EXPECT_EQ(Read(reopened, "added"), ZvkTest::Text(300, 9));
    // The names of kept1 and kept2 are unknown to the library, which has just their hashes. The
    // new list can hold no more than the name added here.
    EXPECT_EQ(Text(Read(reopened, NameListName)), "added\r\n");
    TFileCloseArchive(reopened);
}

// ---- Creating entries ------------------------------------------------------------------------------

TEST_F(ArchiveWrite, NamesAndFlagsThatCreateNothing)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    IOUnit* file = nullptr;
    // error is what must stand in the last-error word after the refusal. The two names with line
    // breaks expect 0, so for them the false result is the sole sign. A line break would split the
    // name in the list, where each line is one name.
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t error;  // the last-error word left, 0: none
    } cases[] = {
        {"line\nbreak", 0, 0},
        {"carriage\rreturn", 0, 0},
        {"", 0, TFILE_ERROR_BAD_PATHNAME},
        {"enciphered", Sectored | 0x00010000, TFILE_ERROR_INVALID_PARAMETER},
    };
    // A single unit the reader would refuse to decode.
    TFileSetLastError(0);
    EXPECT_FALSE(TFileCreateFile(archive, "huge single", MaxSingleUnitSize + 1, Single, &file));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
    IOUnit::Release(file);
    std::string longName(260, 'n');
    for (const Case& c : cases) {
        // Without this reset a code left by the case before could pass for the one expected here,
        // and the cases that expect 0 could not be told apart.
        TFileSetLastError(0);
        EXPECT_FALSE(TFileCreateFile(archive, c.name, 10, c.flags, &file)) << c.name;
        EXPECT_EQ(file, nullptr);
        IOUnit::Release(file);
        EXPECT_EQ(TFileGetLastError(), c.error) << c.name;
    }
    EXPECT_FALSE(TFileCreateFile(archive, longName.c_str(), 10, 0, &file));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_BAD_PATHNAME) << "a cut name would name another file";
    // A pointer to a local variable stands for a handle that belongs to no open archive. It has to
    // be recognized as such without being used as a record.
    EXPECT_FALSE(TFileCreateFile(reinterpret_cast<ArchiveHandle>(&unit), "x", 10, 0, &file));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);
    // After all the refusals the block table must still be empty, so a refused creation leaves no
    // half-made entry for the write-back to store.
    EXPECT_TRUE(archive->blocks.empty());
    CloseAndTake(archive, unit);
}

TEST_F(ArchiveWrite, ANameIsCreatedOnceUnlessReplaced)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ASSERT_TRUE(AddFile(archive, "Data\\File.txt", ZvkTest::Text(100, 1), 0));
    TFileSetLastError(0);
    // The name differs in case and in its separator, yet it means the same entry, so without
    // Replace the creation fails.
    EXPECT_FALSE(AddFile(archive, "data/file.TXT", ZvkTest::Text(50, 2), 0));
    EXPECT_EQ(TFileGetLastError(), 0u) << "no error code for an existing name";
    ASSERT_TRUE(AddFile(archive, "data/file.TXT", ZvkTest::Text(50, 2), Sectored | TFileCreateFlags::Replace));
    EXPECT_EQ(archive->blocks.size(), 2u) << "the first block stays until the write-back";
    // Replacing clears the flag of the old block and adds a second one. The old block leaves the
    // table at the write-back, which is why three blocks remain after reopening: the new file, the
    // list and the attributes.
    EXPECT_FALSE(archive->blocks[0].flags & BlockFlags::Exists);
    Bytes bytes = CloseAndTake(archive, unit);

    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->header.blockCount, 3u);
    EXPECT_EQ(Read(reopened, "Data\\File.txt"), ZvkTest::Text(50, 2));
    EXPECT_EQ(Text(Read(reopened, NameListName)), "data\\file.TXT\r\n") << "one spelling, the newest";
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, AFullTableGrowsWhenEveryNameIsKnown)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    // Four slots are small enough to be filled by hand. The table of a new archive is far larger,
    // and the fifth file brings that size back.
    ResetArchiveTables(archive, 4);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(AddFile(archive, ("f" + std::to_string(i)).c_str(), ZvkTest::Text(10, uint32_t(i)), 0));
    EXPECT_EQ(archive->hashEntries.size(), 4u);
    ASSERT_TRUE(AddFile(archive, "f4", ZvkTest::Text(10, 4), 0));
    EXPECT_EQ(archive->hashEntries.size(), 65536u);
    // Each entry's home slot depends on the size of the table, so growing means placing every
    // entry anew by its name. A lookup that fails here would point to an entry left at its old
    // slot.
    for (int i = 0; i < 5; ++i)
        EXPECT_GE(FindHashEntry(archive, ("f" + std::to_string(i)).c_str(), false, nullptr), 0) << i;
    Bytes bytes = CloseAndTake(archive, unit);
    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Read(reopened, ("f" + std::to_string(i)).c_str()), ZvkTest::Text(10, uint32_t(i)));
    TFileCloseArchive(reopened);

    // Without a name list the entries cannot be re-placed.
    std::vector<ZvkTest::Entry> entries(4);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].name = "e" + std::to_string(i);
        entries[i].data = ZvkTest::Text(10, uint32_t(i));
    }
    ZvkTest::Options options;
    // With neither a list nor attributes the four entries fill the four slots exactly, and no
    // names are at hand from which a larger table could be built.
    options.nameList = false;
    options.attributes = false;
    options.hashCount = 4;
    archive = OpenForChanges(ZvkTest::BuildArchive(entries, options), &unit);
    ASSERT_NE(archive, nullptr);
    TestSupport::StderrCapture errors;
    EXPECT_FALSE(AddFile(archive, "one more", ZvkTest::Text(10, 9), 0));
    EXPECT_NE(errors.Text().find("TFileCreateFile: unable to insert an entry into the hash table!\n"),
              std::string::npos);
    // The special files find no room either; the tables are still written.
    bool closed = true;
    bytes = CloseAndTake(archive, unit, &closed);
    // The list and the attributes cannot be inserted, so the closing reports failure. The header
    // is written all the same, because it depends on the tables and not on the special files, and
    // e3 is still readable.
    EXPECT_FALSE(closed);
    reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Read(reopened, "e3"), ZvkTest::Text(10, 3));
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, AFileReleasedBeforeItsLastByteLeavesNoEntry)
{
    for (uint32_t flags : {0u, Sectored, Single}) {
        FaultUnit* unit = nullptr;
        ArchiveHandle archive = NewArchive(&unit);
        ASSERT_TRUE(AddFile(archive, "whole", ZvkTest::Text(9000, 1), flags));
        IOUnit* file = nullptr;
        ASSERT_TRUE(TFileCreateFile(archive, "half", 10000, flags, &file));
        // 5000 bytes are one full sector and 904 bytes more, so the sectored file stops with a
        // sector finished and another begun. The text is a temporary that lives until the end of
        // this statement.
        ASSERT_TRUE(TFileWriteFile(file, ZvkTest::Text(5000, 2).data(), 5000));
        EXPECT_FALSE(IOUnit::Release(file)) << flags;
        EXPECT_LT(FindHashEntry(archive, "half", true, nullptr), 0) << flags;
        // Another file is added after the broken one to show that the data end is usable again.
        // Its content would be wrong if the abandoned bytes had left the end in a wrong state.
        ASSERT_TRUE(AddFile(archive, "after", ZvkTest::Text(7000, 3), flags)) << flags;
        Bytes bytes = CloseAndTake(archive, unit);
        ArchiveHandle reopened = Reopen(bytes);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(TFileLocateFile(reopened, "half", 0, nullptr), 0);
        EXPECT_EQ(Read(reopened, "whole"), ZvkTest::Text(9000, 1));
        EXPECT_EQ(Read(reopened, "after"), ZvkTest::Text(7000, 3));
        // The abandoned name must be gone from the list as well as from the hash table, or the
        // list would name a file that is not there.
        EXPECT_EQ(Text(Read(reopened, NameListName)), "after\r\nwhole\r\n");
        TFileCloseArchive(reopened);
    }
}

TEST_F(ArchiveWrite, NoFileIsCreatedWhileACompressedOneIsUnfinished)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    IOUnit* open = nullptr;
    // How much room a compressed file takes is known once its last sector is written. Until then
    // there is no position at which the next file could start.
    ASSERT_TRUE(TFileCreateFile(archive, "open", 8192, Sectored, &open));
    ASSERT_TRUE(TFileWriteFile(open, ZvkTest::Text(8192, 1).data(), 4096));
    IOUnit* second = nullptr;
    EXPECT_FALSE(TFileCreateFile(archive, "second", 10, 0, &second));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_OPERATION_FAILED);
    IOUnit::Release(second);
    // Once its last sector is in, the data end is known again.
    ASSERT_TRUE(TFileWriteFile(open, ZvkTest::Text(8192, 1).data() + 4096, 4096));
    IOUnit* third = nullptr;
    // The first file is complete but not yet released. The last byte is what counts, so the third
    // can be created, written and released while the first is still held.
    ASSERT_TRUE(TFileCreateFile(archive, "third", 10, 0, &third));
    ASSERT_TRUE(TFileWriteFile(third, "0123456789", 10));
    EXPECT_TRUE(IOUnit::Release(third));
    EXPECT_TRUE(IOUnit::Release(open));
    Bytes bytes = CloseAndTake(archive, unit);
    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Read(reopened, "open"), ZvkTest::Text(8192, 1));
    EXPECT_EQ(Text(Read(reopened, "third")), "0123456789");
    TFileCloseArchive(reopened);
}

// ---- Stored forms -----------------------------------------------------------------------

// Each part of the form made on a thread of its own, the last part first.
void MakeOnThreads(TFileStoredForm* form)
{
    std::vector<std::thread> threads;
    // A form of several parts keeps the digests in part 0 and the sectors in the parts after it.
    // Starting from the last one shows that the order does not matter: whichever part ends last
    // puts the form together.
    for (uint32_t part = TFileCountStoredFormParts(form); part-- > 0;)
        threads.emplace_back([form, part] { TFileMakeStoredFormPart(form, part); });
    // The form must not be added before each part has ended, so all threads are joined here. The
    // pointer is captured by value, and the form outlives the threads.
    for (std::thread& thread : threads)
        thread.join();
}

TEST_F(ArchiveWrite, AStoredFormAddsWhatTheChainWritesByteForByte)
{
    struct File {
        const char* name;
        Bytes data;
        uint32_t flags;
    };
    // One sector, a short last sector, a form of several parts (more than
    // 256 sectors) that compresses and one that does not, an entry stored
    // as it is, and one replacing an earlier entry of its name.
    std::vector<File> files = {
        {"one", ZvkTest::Text(1, 1), Sectored},
        {"Set00\\a.txt", ZvkTest::Text(4096, 2), Sectored | TFileCreateFlags::Replace},
        {"Set00/b.txt", ZvkTest::Text(100001, 3), Sectored},
        {"big.txt", ZvkTest::Text(300 * 4096 + 123, 4), Sectored | TFileCreateFlags::Replace},
        {"noise.bin", ZvkTest::Random(2 * 1024 * 1024 + 5, 5), Sectored},
        {"movie.avi", ZvkTest::Random(70000, 6), TFileCreateFlags::Replace},
        {"Set00\\a.txt", ZvkTest::Text(9000, 7), Sectored | TFileCreateFlags::Replace},
    };
    // The form copies the archive's checksum flags when it is begun, so both settings are tried.
    // Without MD5 the attributes of the two archives must still agree in every byte.
    for (uint32_t checksums : {TFileChecksumFlags::CRC32 | TFileChecksumFlags::MD5, TFileChecksumFlags::CRC32}) {
        SCOPED_TRACE(checksums);
        FaultUnit* chainUnit = nullptr;
        FaultUnit* formUnit = nullptr;
        ArchiveHandle chain = NewArchive(&chainUnit);
        ArchiveHandle forms = NewArchive(&formUnit);
        CompressionPair deflate{0x02, 2};
        // Both archives get the same checksums and the same compression, as any difference in the
        // settings would show up in the final comparison. This comes before the forms are begun,
        // because each form takes its settings at that moment.
        for (ArchiveHandle archive : {chain, forms}) {
            TFileSetChecksumFlags(archive, checksums);
            TFileSetArchiveCompression(archive, 1, &deflate);
        }
        // Every form is made before the first is added: they are made apart
        // from the archive, whatever it holds by then.
        std::vector<TFileStoredForm*> made;
        // Each form writes into its room and points to it until it is added, so the rooms are kept
        // in a vector that lives longer than the forms.
        std::vector<Bytes> rooms;
        rooms.reserve(files.size());
        for (const File& file : files) {
            uint32_t size = uint32_t(file.data.size());
            // For Set00/b.txt, 100001 bytes make 25 sectors, so the room is 27 * 4 + 100001 + 25 *
            // 4 = 100209 bytes. movie.avi is not compressed, so its room is 0 and its data is used
            // as it is.
            uint32_t room = TFileMeasureStoredForm(forms, size, file.flags);
            EXPECT_EQ(room > 0, (file.flags & Sectored) != 0) << file.name;
            rooms.emplace_back(room);
            TFileStoredForm* form = TFileBeginStoredForm(forms, file.data.data(), size, file.flags, rooms.back().data(), room);
            ASSERT_NE(form, nullptr) << file.name;
            // Up to 256 sectors make a single part. big.txt has 301 sectors and gets 1 + 2 = 3
            // parts, and noise.bin has 513 sectors and gets 1 + 3 = 4.
            EXPECT_EQ(TFileCountStoredFormParts(form) > 1, file.data.size() > 256 * 4096 && (file.flags & Sectored))
                << file.name;
            MakeOnThreads(form);
            made.push_back(form);
        }
        // Both archives receive the files in the same order, so that positions, blocks and hash
        // slots come out alike. The form is freed after it has been added, not when it is made.
        for (size_t i = 0; i < files.size(); ++i) {
            ASSERT_TRUE(AddFile(chain, files[i].name, files[i].data, files[i].flags)) << files[i].name;
            EXPECT_EQ(TFileAddStoredForm(forms, files[i].name, made[i]), TFileAddResult::Added) << files[i].name;
            TFileFreeStoredForm(made[i]);
        }
        Bytes fromChain = CloseAndTake(chain, chainUnit);
        Bytes fromForms = CloseAndTake(forms, formUnit);
        // Compared inside EXPECT_TRUE, so that a difference prints the two sizes and not megabytes
        // of bytes.
        EXPECT_TRUE(fromChain == fromForms) << fromChain.size() << " and " << fromForms.size() << " bytes";
        ArchiveHandle reopened = Reopen(fromForms);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(Read(reopened, "Set00\\b.txt"), files[2].data);
        EXPECT_EQ(Read(reopened, "big.txt"), files[3].data);
        // The last file of the list replaced the second one, which had the same name, so the
        // 9000-byte text must be read here.
        EXPECT_EQ(Read(reopened, "Set00\\a.txt"), files[6].data);
        TFileCloseArchive(reopened);
    }
}

TEST_F(ArchiveWrite, WhatAStoredFormDoesNotMakeOrAdd)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    Bytes data = ZvkTest::Text(20000, 1);
    // 20000 bytes are 5 sectors, so the room is 7 * 4 + 20000 + 5 * 4 = 20048 bytes. One byte less
    // is refused further down.
    Bytes room(TFileMeasureStoredForm(archive, 20000, Sectored));
    ASSERT_GT(room.size(), 20000u);
    // Each attempt shares data and room. That is harmless while they are refused, but a second
    // form begun before the first has been added needs a room of its own.
    auto begin = [&](uint32_t size, uint32_t flags, size_t roomSize) {
        return TFileBeginStoredForm(archive, data.data(), size, flags, room.data(), uint32_t(roomSize));
    };
    // What the chain makes otherwise: the caller creates those files as before.
    for (uint32_t flags : {Single, Sectored | TFileCreateFlags::LooseFile, Sectored | 0x00010000u}) {
        EXPECT_EQ(TFileMeasureStoredForm(archive, 20000, flags), 0u) << flags;
        EXPECT_EQ(begin(20000, flags, room.size()), nullptr) << flags;
    }
    EXPECT_EQ(begin(0, Sectored, room.size()), nullptr);
    EXPECT_EQ(begin(20000, Sectored, room.size() - 1), nullptr);

    // Not every part made yet.
    TFileStoredForm* form = begin(20000, Sectored, room.size());
    ASSERT_NE(form, nullptr);
    // No part has run yet, so the form is not marked as made. The refusal does not use it up: the
    // same form is offered again below and is added in the end.
    EXPECT_EQ(TFileAddStoredForm(archive, "early", form), TFileAddResult::NotMade);
    // Five sectors make one part, and part 0 then does everything: the digests, the compression
    // and the final layout.
    TFileMakeStoredFormPart(form, 0);
    // Another archive's form, and a name the chain refuses too.
    FaultUnit* otherUnit = nullptr;
    ArchiveHandle other = NewArchive(&otherUnit);
    // A form remembers the archive it was begun for, whose sector size and compression it was made
    // with, so another archive has to turn it down.
    EXPECT_EQ(TFileAddStoredForm(other, "elsewhere", form), TFileAddResult::NotMade);
    EXPECT_EQ(TFileAddStoredForm(archive, "two\nlines", form), TFileAddResult::NotMade);
    // While a compressed file is still being written.
    IOUnit* open = nullptr;
    // The file stays open with half of its bytes written, which leaves the data end unknown. The
    // form is refused for the same reason as an ordinary creation would be.
    ASSERT_TRUE(TFileCreateFile(archive, "open", 8192, Sectored, &open));
    ASSERT_TRUE(TFileWriteFile(open, ZvkTest::Text(8192, 2).data(), 4096));
    EXPECT_EQ(TFileAddStoredForm(archive, "during", form), TFileAddResult::NotMade);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_OPERATION_FAILED);
    ASSERT_TRUE(TFileWriteFile(open, ZvkTest::Text(8192, 2).data() + 4096, 4096));
    ASSERT_TRUE(IOUnit::Release(open));
    // A write that fails takes the entry out again, the one it replaced too,
    // as a chain released before its last byte does.
    ASSERT_TRUE(AddFile(archive, "kept", ZvkTest::Text(3000, 3), Sectored));
    // Set right before the add, so the next write on the unit is the form's own data. Later writes
    // succeed again, and the rest of the test can go on with the same archive.
    unit->failAt = unit->writes + 1;
    // The first form has not been added yet and still keeps its result in room, so this one gets a
    // separate buffer of the same size.
    Bytes otherRoom(room.size());
    TFileStoredForm* failing = TFileBeginStoredForm(archive, data.data(), 20000, Sectored | TFileCreateFlags::Replace,
                                                    otherRoom.data(), uint32_t(otherRoom.size()));
    ASSERT_NE(failing, nullptr);
    TFileMakeStoredFormPart(failing, 0);
    EXPECT_EQ(TFileAddStoredForm(archive, "kept", failing), TFileAddResult::NotWritten);
    // The replacement took the old entry out before the write failed, and the new one is taken out
    // after it. The name is then missing, and the list at the end of the test has to leave it out.
    EXPECT_LT(FindHashEntry(archive, "kept", true, nullptr), 0);
    TFileFreeStoredForm(failing);
    // Adding a form right after the failed one shows that the archive has found its data end
    // again.
    EXPECT_EQ(TFileAddStoredForm(archive, "after", form), TFileAddResult::Added);
    TFileFreeStoredForm(form);
    TFileFreeStoredForm(nullptr);
    Bytes bytes = CloseAndTake(archive, unit);
    CloseAndTake(other, otherUnit);
    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Read(reopened, "after"), data);
    EXPECT_EQ(Read(reopened, "open"), ZvkTest::Text(8192, 2));
    EXPECT_EQ(TFileLocateFile(reopened, "kept", 0, nullptr), 0);
    EXPECT_EQ(Text(Read(reopened, NameListName)), "after\r\nopen\r\n");
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, ADeletionWhileAFileIsWrittenKeepsTheDataEnd)
{
    // The deletion clears the data end; the file's completion must not add
    // its stored size to the cleared value.
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ASSERT_TRUE(AddFile(archive, "old", ZvkTest::Text(3000, 1), 0));
    IOUnit* open = nullptr;
    ASSERT_TRUE(TFileCreateFile(archive, "open", 9000, Sectored, &open));
    ASSERT_TRUE(TFileWriteFile(open, ZvkTest::Text(9000, 2).data(), 4096));
    // The deletion falls between the two writes of the open file, with one sector of it finished
    // and two still to come.
    EXPECT_EQ(TFileDeleteFile(archive, "old", 0), TFileDeleteResult::ArchiveEntry);
    ASSERT_TRUE(TFileWriteFile(open, ZvkTest::Text(9000, 2).data() + 4096, 9000 - 4096));
    ASSERT_TRUE(IOUnit::Release(open));
    // This file is placed at the end worked out after the deletion. If that end were wrong, the
    // new data could lie over "open", so both files are read back.
    ASSERT_TRUE(AddFile(archive, "next", ZvkTest::Text(5000, 3), Sectored));
    Bytes bytes = CloseAndTake(archive, unit);
    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Read(reopened, "open"), ZvkTest::Text(9000, 2));
    EXPECT_EQ(Read(reopened, "next"), ZvkTest::Text(5000, 3));
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, ASignatureFileIsNeverListed)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ASSERT_TRUE(AddFile(archive, "a", ZvkTest::Text(10, 1), 0));
    // A new archive has its close callback set from the start, so no preparation runs that would
    // take this entry out. The file must be stored and readable like any other and still be
    // missing from the list.
    ASSERT_TRUE(AddFile(archive, SignatureName, Bytes(72, 0), 0));
    Bytes bytes = CloseAndTake(archive, unit);
    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Text(Read(reopened, NameListName)), "a\r\n");
    EXPECT_EQ(Read(reopened, SignatureName), Bytes(72, 0));
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, TheWriteBackWaitsForTheLastOpenFile)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    IOUnit* file = nullptr;
    ASSERT_TRUE(TFileCreateFile(archive, "late", 5, 0, &file));
    // Closing succeeds at once although a file is still open, and that file can go on writing. The
    // release below is then what sets off the write-back.
    EXPECT_TRUE(TFileCloseArchive(archive));
    EXPECT_EQ(unit->writes, 0) << "nothing written while the file is open";
    ASSERT_TRUE(TFileWriteFile(file, "late!", 5));
    EXPECT_TRUE(IOUnit::Release(file));
    // The unit's bytes can still be read because the test holds its own reference, which is given
    // back at the end.
    ArchiveHandle reopened = Reopen(unit->bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Text(Read(reopened, "late")), "late!");
    TFileCloseArchive(reopened);
    IOUnit::Release(unit);
}

TEST_F(ArchiveWrite, AViewCreatesUnderItsFolder)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ArchiveHandle view = nullptr;
    ASSERT_TRUE(TFileOpenArchiveView(archive, "Sub/Dir", 2000, &view));
    // The name is given relative to the view's folder, and the entry goes into the archive below
    // it under the full path.
    ASSERT_TRUE(AddFile(view, "inner.txt", ZvkTest::Text(100, 1), Sectored));
    // The view is closed first and must leave its archive open, since the write-back happens when
    // the archive itself is closed.
    EXPECT_TRUE(TFileCloseArchive(view));
    Bytes bytes = CloseAndTake(archive, unit);
    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Read(reopened, "Sub\\Dir\\inner.txt"), ZvkTest::Text(100, 1));
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, AnArchiveOpenedForReadingIsNotChanged)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ASSERT_TRUE(AddFile(archive, "a", ZvkTest::Text(100, 1), 0));
    Bytes bytes = CloseAndTake(archive, unit);
    TestSupport::ScratchFolder folder("zvkwrite_readonly");
    std::string path = folder / "r.zvk";
    TestSupport::WriteBytes(path, bytes);
    ArchiveHandle opened = nullptr;
    // Flags of 0 open the file without the right to write. Creating and deleting must both fail
    // with the same error, and neither may damage the magic on the way.
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 1000, 0, &opened));
    IOUnit* file = nullptr;
    EXPECT_FALSE(TFileCreateFile(opened, "b", 10, 0, &file));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_OPERATION_FAILED);
    EXPECT_EQ(TFileDeleteFile(opened, "a", 0), TFileDeleteResult::Failed);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_OPERATION_FAILED);
    EXPECT_TRUE(TFileCloseArchive(opened));
    ArchiveHandle again = nullptr;
    // Opened anew from disk, so that the check sees what is in the file and not what the first
    // handle still had in memory.
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 1000, 0, &again));
    EXPECT_EQ(Read(again, "a"), ZvkTest::Text(100, 1));
    TFileCloseArchive(again);
}

// ---- Folder archives and loose files --------------------------------------------------------------

TEST_F(ArchiveWrite, FolderArchivesKeepTheirFilesInsideTheFolder)
{
    TestSupport::ScratchFolder folder("zvkwrite_folder");
    std::string root = folder / "root";
    // The root lies one level inside the scratch folder, so a name that climbs out lands at a
    // place the test can look at and clean up.
    TestSupport::MakeFolders(root);
    TestSupport::WriteBytes(folder / "outside.txt", ZvkTest::Text(10, 1));
    ArchiveHandle archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(root.c_str(), 1000, TFileOpenFlags::ReadWrite, &archive));

    // The folders new and deep do not exist yet and have to be made along the way. The compression
    // flag has no effect on the content, which is read back as plain bytes.
    ASSERT_TRUE(AddFile(archive, "new/deep/file.txt", ZvkTest::Text(300, 2), Sectored));
    EXPECT_EQ(Read(archive, "new\\deep\\file.txt"), ZvkTest::Text(300, 2)) << "a loose file, stored as written";
    EXPECT_FALSE(AddFile(archive, "new/deep/file.txt", ZvkTest::Text(30, 3), 0)) << "exists, no replace";
    EXPECT_TRUE(AddFile(archive, "new/deep/file.txt", ZvkTest::Text(30, 3), TFileCreateFlags::Replace));
    EXPECT_EQ(Read(archive, "new\\deep\\file.txt"), ZvkTest::Text(30, 3));

    IOUnit* file = nullptr;
    // These are the ways out of a folder: climbing at the start or in the middle, a rooted path, a
    // drive letter, and a colon inside the name. new/../../escape.txt goes down one level and up
    // two, which ends beside the root.
    for (const char* name : {"..\\escape.txt", "new/../../escape.txt", "\\rooted.txt", "C:\\drive.txt", "a:b"}) {
        TFileSetLastError(0);
        EXPECT_FALSE(TFileCreateFile(archive, name, 1, 0, &file)) << name;
        EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_INVALID) << name;
        IOUnit::Release(file);
    }
    // Checks the disk itself, since a refusal that had already made the file would pass the tests
    // above.
    EXPECT_EQ(GetFileAttributesA((folder / "escape.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(TFileDeleteFile(archive, "..\\outside.txt", 0), TFileDeleteResult::Failed);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND) << "outside the folder is nowhere";
    EXPECT_NE(GetFileAttributesA((folder / "outside.txt").c_str()), INVALID_FILE_ATTRIBUTES);

    EXPECT_EQ(TFileDeleteFile(archive, "new\\deep\\file.txt", 0), TFileDeleteResult::LooseFile);
    EXPECT_EQ(TFileLocateFile(archive, "new\\deep\\file.txt", 0, nullptr), 0);
    EXPECT_FALSE(TFileCreateDeleteMarker(archive, "x")) << "no entries in a folder";
    EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST_F(ArchiveWrite, LooseFilesByExplicitPath)
{
    TestSupport::ScratchFolder folder("zvkwrite_loose");
    // The folder "made" does not exist either, so the creation by an explicit path has to make it
    // too.
    std::string path = folder / "made\\loose.bin";
    IOUnit* file = nullptr;
    ASSERT_TRUE(TFileCreateFile(nullptr, path.c_str(), 4, TFileCreateFlags::LooseFile, &file));
    ASSERT_TRUE(TFileWriteFile(file, "abcd", 4));
    EXPECT_FALSE(TFileSetFileTime(file, 1)) << "a loose file has no block record";
    EXPECT_TRUE(IOUnit::Release(file));
    // A second creation without Replace fails because the file is there by now.
    EXPECT_FALSE(TFileCreateFile(nullptr, path.c_str(), 4, TFileCreateFlags::LooseFile, &file));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_INVALID);
    // With no archive given, the call has to say plainly that it means a file on disk. LooseAtName
    // without NoArchives is refused, and so is LooseFilePart with NoArchives; the pair used last
    // is accepted.
    EXPECT_EQ(TFileDeleteFile(nullptr, path.c_str(), TFileLocateFlags::LooseAtName), TFileDeleteResult::Failed);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER) << "a null archive needs NoArchives";
    EXPECT_EQ(TFileDeleteFile(nullptr, path.c_str(), TFileLocateFlags::LooseFilePart | TFileLocateFlags::NoArchives),
              TFileDeleteResult::Failed);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TFileDeleteFile(nullptr, path.c_str(), TFileLocateFlags::LooseAtName | TFileLocateFlags::NoArchives),
              TFileDeleteResult::LooseFile);
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---- Deleting, delete markers ----------------------------------------------------------------------

TEST_F(ArchiveWrite, DeletingEntries)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ASSERT_TRUE(AddFile(archive, "keep", ZvkTest::Text(100, 1), Sectored));
    ASSERT_TRUE(AddFile(archive, "drop", ZvkTest::Text(200, 2), Sectored));
    Bytes bytes = CloseAndTake(archive, unit);

    archive = OpenForChanges(bytes, &unit);
    ASSERT_NE(archive, nullptr);
    // Another spelling finds the entry, as names are compared without regard to case. The second
    // attempt fails because the first has removed the hash entry at once and not at closing.
    EXPECT_EQ(TFileDeleteFile(archive, "DROP", 0), TFileDeleteResult::ArchiveEntry);
    EXPECT_EQ(TFileDeleteFile(archive, "drop", 0), TFileDeleteResult::Failed);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(TFileDeleteFile(archive, "(attributes)", 0), TFileDeleteResult::Failed)
        << "the preparation already took the special files out";
    Bytes after = CloseAndTake(archive, unit);

    ArchiveHandle reopened = Reopen(after);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(TFileLocateFile(reopened, "drop", 0, nullptr), 0);
    EXPECT_EQ(Read(reopened, "keep"), ZvkTest::Text(100, 1));
    EXPECT_EQ(Text(Read(reopened, NameListName)), "keep\r\n");
    // Three blocks are left: keep, the new list and the new attributes. The block of the deleted
    // file is dropped when the table is compacted.
    EXPECT_EQ(reopened->header.blockCount, 3u);
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, DeleteMarkersHideLowerArchives)
{
    FaultUnit* lowUnit = nullptr;
    ArchiveHandle low = NewArchive(&lowUnit);
    ASSERT_TRUE(AddFile(low, "shared.txt", ZvkTest::Text(100, 1), 0));
    Bytes lowBytes = CloseAndTake(low, lowUnit);
    // Reopened with priority 1000 and the other archive with 2000, so a search without an archive
    // comes to the marker first.
    low = Reopen(lowBytes, 1000);
    ASSERT_NE(low, nullptr);

    FaultUnit* highUnit = nullptr;
    ArchiveHandle high = NewArchive(&highUnit);
    ASSERT_TRUE(AddFile(high, "own.txt", ZvkTest::Text(10, 2), 0));
    // A marker stands for a name that the archive does not have itself, so this one is refused.
    EXPECT_FALSE(TFileCreateDeleteMarker(high, "own.txt")) << "the archive holds the name";
    ASSERT_TRUE(TFileCreateDeleteMarker(high, "shared.txt"));
    Bytes highBytes = CloseAndTake(high, highUnit);
    high = Reopen(highBytes, 2000);
    ASSERT_NE(high, nullptr);

    // The inner lookup tells a marker apart from a missing file, while the public calls below
    // report both as not found.
    EXPECT_EQ(LocateFile(nullptr, "shared.txt", 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              TFileLocateResult::DeleteMarker);
    EXPECT_EQ(TFileLocateFile(nullptr, "shared.txt", 0, nullptr), 0);
    IOUnit* file = nullptr;
    EXPECT_EQ(TFileOpenFileEx(nullptr, "shared.txt", 0, &file), 0);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
    // A search limited to one archive does not ask the others, so the marker of the higher archive
    // has no effect on it.
    EXPECT_EQ(Read(low, "shared.txt"), ZvkTest::Text(100, 1)) << "still there with its archive named";
    ArchiveFileRecord* marker = BlockOf(high, "shared.txt");
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->flags, 0x82000000u);
    TFileCloseArchive(high);
    TFileCloseArchive(low);
}

// ---- Copies -------------------------------------------------------------------------------------------

struct CopySource {
    Bytes bytes;
    const char* name;
    Bytes data;
};

// An archive of 4096-byte sectors holding a sectored file with a time and
// both sums.
CopySource MakeCopySource()
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    // Both sums are stored so that the copy has something to carry over, and the fixed time set
    // below serves the same purpose.
    TFileSetChecksumFlags(archive, TFileChecksumFlags::CRC32 | TFileChecksumFlags::MD5);
    CopySource source{{}, "source.txt", ZvkTest::Text(60000, 5)};
    IOUnit* file = nullptr;
    EXPECT_TRUE(TFileCreateFile(archive, source.name, uint32_t(source.data.size()), Sectored, &file));
    EXPECT_TRUE(TFileWriteFile(file, source.data.data(), uint32_t(source.data.size())));
    EXPECT_TRUE(TFileSetFileTime(file, 0x01D1000000000001ull));
    EXPECT_TRUE(IOUnit::Release(file));
    source.bytes = CloseAndTake(archive, unit);
    return source;
}

TEST_F(ArchiveWrite, FastSlowAndCrossSectorCopiesGiveTheSameBytes)
{
    TestSupport::ScratchFolder folder("zvkwrite_copies");
    CopySource made = MakeCopySource();
    // The source is opened apart from the targets and closed before they are checked, so nothing
    // in the copies can depend on it.
    ArchiveHandle source = Reopen(made.bytes, 500, 0, "source.zvk");
    ASSERT_NE(source, nullptr);
    IOUnit* file = nullptr;
    ASSERT_EQ(TFileOpenFileEx(source, made.name, 0, &file), 1);
    // The record is copied and not pointed to, because the source is closed before the comparison.
    ArchiveFileRecord sourceRecord = *BlockOf(source, made.name);
    Bytes sourceStored = StoredBytes(source, made.name);

    FaultUnit* sameUnit = nullptr;
    ArchiveHandle same = NewArchive(&sameUnit);
    FaultUnit* smallUnit = nullptr;
    // 512-byte sectors do not match the source's 4096, so the stored sectors cannot be taken over
    // as they are. This copy has to decode and compress the data again.
    ArchiveHandle small = NewArchive(&smallUnit, 512);
    // The fast copy stamps the source's flags over the caller's.
    ASSERT_TRUE(TFileCopyFile(file, same, "fast.txt", Sectored));
    ASSERT_TRUE(TFileCopyFile(file, small, "cross.txt", Single));
    // A loose destination always takes the slow path.
    {
        // The loose file has no time to take: a line, not a failure.
        TestSupport::StderrCapture quiet;
        ASSERT_TRUE(TFileCopyFile(file, same, (folder / "loose.out").c_str(), TFileCreateFlags::LooseFile | Sectored));
    }
    IOUnit::Release(file);
    TFileCloseArchive(source);

    // A slow copy: the source is a loose file on disk.
    TestSupport::WriteBytes(folder / "source.txt", made.data);
    // The open returns 2 for a file on disk and 1 for an entry of an archive, as seen above. With
    // no stored sectors to take over, this source leads to the slow path.
    ASSERT_EQ(TFileOpenFileEx(nullptr, (folder / "source.txt").c_str(), TFileLocateFlags::LooseAtName, &file), 2);
    ASSERT_TRUE(TFileCopyFile(file, same, "slow.txt", Sectored));
    IOUnit::Release(file);

    Bytes sameBytes = CloseAndTake(same, sameUnit);
    Bytes smallBytes = CloseAndTake(small, smallUnit);
    same = Reopen(sameBytes);
    small = Reopen(smallBytes);
    ASSERT_NE(same, nullptr);
    ASSERT_NE(small, nullptr);

    ArchiveFileRecord* fast = BlockOf(same, "fast.txt");
    ASSERT_NE(fast, nullptr);
    // Comparing the stored bytes and not the content shows that the data was moved without being
    // decoded and packed again.
    EXPECT_EQ(StoredBytes(same, "fast.txt"), sourceStored) << "offset and checksum tables as they were";
    EXPECT_EQ(fast->flags, sourceRecord.flags);
    EXPECT_EQ(fast->fileSize, sourceRecord.fileSize);
    EXPECT_EQ(fast->crc32, sourceRecord.crc32);
    EXPECT_EQ(Bytes(fast->md5, fast->md5 + 16), Bytes(sourceRecord.md5, sourceRecord.md5 + 16));
    EXPECT_EQ(fast->fileTime, 0x01D1000000000001ull);

    ArchiveFileRecord* cross = BlockOf(small, "cross.txt");
    ASSERT_NE(cross, nullptr);
    // Single was asked for and Single came out, unlike the fast copy, which keeps the flags of its
    // source.
    EXPECT_EQ(cross->flags, 0x81000200u) << "read and written anew with the caller's flags";
    EXPECT_EQ(cross->fileTime, 0x01D1000000000001ull);
    EXPECT_EQ(BlockOf(same, "slow.txt")->flags, 0x84000200u);

    TestSupport::WriteBytes(folder / "fast.out", Read(same, "fast.txt"));
    TestSupport::WriteBytes(folder / "slow.out", Read(same, "slow.txt"));
    TestSupport::WriteBytes(folder / "cross.out", Read(small, "cross.txt"));
    TFileCloseArchive(same);
    TFileCloseArchive(small);
    std::string sums = TestSupport::RunLinux("cd " + TestSupport::Quoted(folder.Path())
                                             + " && sha1sum source.txt fast.out slow.out cross.out loose.out"
                                               " | cut -c1-40 | sort -u");
    // The file names are cut off and equal sums fall together, so five equal files leave one line
    // of 40 digits and a line end, 41 characters.
    EXPECT_EQ(sums.size(), 41u) << "one distinct sum: " << sums;
}

TEST_F(ArchiveWrite, AnEncipheredSourceIsCopiedSlowly)
{
    ZvkTest::Entry entry;
    entry.name = "Data\\secret.bin";
    entry.data = ZvkTest::Text(10000, 6);
    entry.storage = ZvkTest::Storage::Sectored;
    entry.encipher = true;
    ArchiveHandle source = Reopen(ZvkTest::BuildArchive({entry}), 500);
    ASSERT_NE(source, nullptr);
    IOUnit* file = nullptr;
    ASSERT_EQ(TFileOpenFileEx(source, entry.name.c_str(), 0, &file), 1);
    FaultUnit* unit = nullptr;
    ArchiveHandle target = NewArchive(&unit);
    // The entry is asked for without enciphering, so the stored bytes of the source cannot simply
    // be taken over. The flag word checked below has no bit for it, and the content must equal the
    // original.
    ASSERT_TRUE(TFileCopyFile(file, target, "plain copy.bin", Sectored));
    IOUnit::Release(file);
    TFileCloseArchive(source);
    Bytes bytes = CloseAndTake(target, unit);
    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(BlockOf(reopened, "plain copy.bin")->flags, 0x84000200u);
    EXPECT_EQ(Read(reopened, "plain copy.bin"), entry.data);
    TFileCloseArchive(reopened);
}

TEST_F(ArchiveWrite, ACopyFailingAtAnyWriteLeavesNoEntry)
{
    CopySource made = MakeCopySource();
    TestSupport::ScratchFolder folder("zvkwrite_copyfail");
    std::string loose = folder / "source.txt";
    TestSupport::WriteBytes(loose, made.data);
    struct Case {
        const char* what;
        bool fast;
        uint32_t flags;
    } cases[] = {{"fast", true, 0}, {"slow, sectors", false, Sectored}, {"slow, plain", false, 0}};
    for (const Case& c : cases) {
        // One copy whose Nth write on the destination fails (0: none); gives
        // the destination's writes during the copy.
        auto run = [&](int failAt, bool* copied) {
            // Each run starts from fresh archives, so the writes of the copy have the same numbers
            // every time and failAt walks through them one by one.
            ArchiveHandle source = Reopen(made.bytes, 500);
            IOUnit* file = nullptr;
            EXPECT_EQ(c.fast ? TFileOpenFileEx(source, made.name, 0, &file)
                             : TFileOpenFileEx(nullptr, loose.c_str(), TFileLocateFlags::LooseAtName, &file),
                      c.fast ? 1 : 2);
            FaultUnit* unit = nullptr;
            ArchiveHandle target = NewArchive(&unit);
            EXPECT_TRUE(AddFile(target, "before", ZvkTest::Text(100, 1), 0));
            // Given a value of its own before the copy so that a change made during the copy and
            // not undone can be noticed afterwards, on success and on each kind of failure.
            TFileSetChecksumFlags(target, 5);
            // Writes made by the file added before do not count. failAt = 1 thus means the first
            // write of the copy itself.
            int start = unit->writes;
            unit->failAt = failAt ? start + failAt : 0;
            {
                TestSupport::StderrCapture quiet;
                *copied = TFileCopyFile(file, target, "copy.txt", c.flags);
            }
            int writes = unit->writes - start;
            // Read before the release and the closing below, since those calls might set another
            // error.
            uint32_t error = TFileGetLastError();
            IOUnit::Release(file);
            TFileCloseArchive(source);
            uint32_t flags = 0;
            TFileGetChecksumFlags(target, &flags);
            EXPECT_EQ(flags, 5u) << c.what << ": restored on every path";
            if (failAt) {
                EXPECT_FALSE(*copied) << c.what << " " << failAt;
                EXPECT_TRUE(error == TFILE_ERROR_COPY_WRITE_FAILED || error == TFILE_ERROR_COPY_CLOSE_FAILED)
                    << c.what << " " << failAt << ": " << error;
                EXPECT_LT(FindHashEntry(target, "copy.txt", true, nullptr), 0) << c.what << " " << failAt;
            }
            // Turned off so that the write-back runs without a fault. What the test asks is
            // whether a failed copy leaves the archive fit to be closed and read.
            unit->failAt = 0;
            Bytes bytes = CloseAndTake(target, unit);
            ArchiveHandle reopened = Reopen(bytes);
            EXPECT_NE(reopened, nullptr) << c.what << " " << failAt;
            // An early return stands here because the fatal assertions of the test library work in
            // functions that return nothing, and this lambda returns a count.
            if (!reopened)
                return writes;
            EXPECT_EQ(Read(reopened, "before"), ZvkTest::Text(100, 1));
            if (failAt) {
                EXPECT_EQ(TFileLocateFile(reopened, "copy.txt", 0, nullptr), 0) << c.what << " " << failAt;
                EXPECT_EQ(Text(Read(reopened, NameListName)), "before\r\n");
            } else {
                EXPECT_EQ(Read(reopened, "copy.txt"), made.data) << c.what;
            }
            TFileCloseArchive(reopened);
            return writes;
        };
        bool copied = false;
        // The clean run proves that the copy works and tells how many writes there are to fail.
        // The loop then covers each of them, from the first data to the last.
        int total = run(0, &copied);
        ASSERT_TRUE(copied) << c.what;
        ASSERT_GT(total, 0);
        for (int failAt = 1; failAt <= total; ++failAt)
            run(failAt, &copied);
    }
}

// A loose file that claims to be 5 GiB long.
class HugeFile final : public IOZorvakUnit {
public:
    // Stands in for a source that is too large without needing the bytes. Apart from the size and
    // the name each member gives an empty answer, and Read fails, so a copy that got as far as
    // reading would be noticed.
    HugeFile() : IOZorvakUnit(nullptr) {}
    bool GetSize(uint64_t* size) override
    {
        *size = 5ull << 30;
        return true;
    }
    bool Read(void*, uint64_t, uint32_t, uint32_t*) override { return false; }
    ArchiveHandle GetArchive() override { return nullptr; }
    const char* GetName() override { return "huge"; }
    const char* GetPath() override { return "huge"; }
    bool GetFileCompressedSize(uint64_t* size) override { return GetSize(size); }
    IOUnit* GetOwnerIOUnit() override { return nullptr; }
    uint64_t GetDataPosition() override { return 0; }
    uint64_t GetFileTime() override { return 0; }
    uint32_t GetCRC() override { return 0; }
    const uint8_t* GetMD5() override { return nullptr; }
    uint8_t GetStatus() override { return 0; }
    uint32_t GetFlags() override { return 0; }
    bool MarkDeleteMarker() override { return false; }
    bool IsEnciphered() override { return false; }
};

TEST_F(ArchiveWrite, ASlowCopyOf5GiBFailsBeforeCreatingAnything)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle target = NewArchive(&unit);
    HugeFile huge;
    TestSupport::StderrCapture errors;
    // 5 GiB cut to 32 bits would look like 1 GiB, so the size has to be tested in 64 bits before
    // the destination file is created. The empty block table below shows that nothing was.
    EXPECT_FALSE(TFileCopyFile(&huge, target, "huge", Sectored));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_INVALID);
    EXPECT_EQ(ZvkTest::LastErrorMessage(), "InternalCopyFileSlow - TFILE_ERROR_FILE_INVALID");
    EXPECT_NE(errors.Text().find("InternalCopyFileSlow: source file is too large\n"), std::string::npos);
    EXPECT_TRUE(target->blocks.empty());
    CloseAndTake(target, unit);
}

// ---- Failing and interrupted write-backs ------------------------------------------------------------

// An archive of three files, then changed: f1 deleted, f2 replaced, f4 added.
struct ChangeRun {
    Bytes before;
    // f3 is the same in both maps. f1 belongs to the old state alone and f4 to the new one, so no
    // archive can match both.
    std::map<std::string, Bytes> oldFiles, newFiles;
};

ChangeRun MakeChangeRun()
{
    ChangeRun run;
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    for (int i = 1; i <= 3; ++i) {
        std::string name = "f" + std::to_string(i);
        // Gives f1, f2 and f3 6000, 7000 and 8000 bytes, each with its own seed.
        run.oldFiles[name] = ZvkTest::Text(5000 + 1000 * uint32_t(i), uint32_t(i));
        EXPECT_TRUE(AddFile(archive, name.c_str(), run.oldFiles[name], Sectored));
    }
    run.before = CloseAndTake(archive, unit);
    run.newFiles = run.oldFiles;
    run.newFiles.erase("f1");
    // The new f2 is shorter than the old one and has another seed, so old and new content cannot
    // be confused. f4 is random data and is stored plain, which brings both kinds of writing into
    // the run.
    run.newFiles["f2"] = ZvkTest::Text(3000, 22);
    run.newFiles["f4"] = ZvkTest::Random(6000, 44);
    return run;
}

bool ApplyChanges(ArchiveHandle archive, const ChangeRun& run)
{
    bool ok = TFileDeleteFile(archive, "f1", 0) == TFileDeleteResult::ArchiveEntry;
    // The call stands before && ok, so each step is tried even if one before it failed, and the
    // number of attempted changes does not depend on the first result.
    ok = AddFile(archive, "f2", run.newFiles.at("f2"), Sectored | TFileCreateFlags::Replace) && ok;
    ok = AddFile(archive, "f4", run.newFiles.at("f4"), 0) && ok;
    return ok;
}

// Which of the two states the bytes hold: "old", "new", "none" (not an
// archive), or what is wrong.
std::string StateOf(const Bytes& bytes, const ChangeRun& run)
{
    ArchiveHandle archive = Reopen(bytes);
    // Not being an archive is an accepted outcome of a crash. Any other reason for a failed open
    // gets its own word, so that it fails the comparison.
    if (!archive)
        return TFileGetLastError() == TFILE_ERROR_NOT_ARCHIVE ? "none" : "open failed";
    std::string state;
    for (const auto* files : {&run.oldFiles, &run.newFiles}) {
        bool all = true;
        for (const char* name : {"f1", "f2", "f3", "f4"}) {
            auto it = files->find(name);
            Bytes data;
            bool found = TFileLocateFile(archive, name, 0, nullptr) != 0;
            // A name the state does not have must not be found, and a name it has must be read
            // with equal bytes. One deviation among the four is enough to rule the state out.
            if (it == files->end() ? found : !(ReadWhole(archive, name, &data) && data == it->second))
                all = false;
        }
        if (all)
            state = files == &run.oldFiles ? "old" : "new";
    }
    TFileCloseArchive(archive);
    // An archive that opens but matches neither state is the outcome these tests are meant to
    // exclude.
    return state.empty() ? "mixed" : state;
}

TEST_F(ArchiveWrite, PowerLostAtAnyWriteLeavesTheOldTheNewOrNoArchive)
{
    ChangeRun run = MakeChangeRun();
    int total = 0;
    {
        FaultUnit* unit = nullptr;
        ArchiveHandle archive = OpenForChanges(run.before, &unit);
        ASSERT_TRUE(ApplyChanges(archive, run));
        Bytes after = CloseAndTake(archive, unit);
        total = unit->writes;
        ASSERT_EQ(StateOf(after, run), "new");
    }
    for (int loseFrom = 1; loseFrom <= total; ++loseFrom) {
        // Created here and not by OpenForChanges, so that the fault is in place before the archive
        // is opened.
        FaultUnit* unit = FaultUnit::Create(run.before);
        unit->loseFrom = loseFrom;
        ArchiveHandle archive = nullptr;
        ASSERT_TRUE(TFileOpenArchiveOnIOUnit(unit, "lost.zvk", 1000, TFileOpenFlags::ReadWrite, &archive));
        // The result is ignored, as the lost writes report success and the state of the bytes is
        // what counts.
        ApplyChanges(archive, run);
        TFileCloseArchive(archive);
        std::string state = StateOf(unit->bytes, run);
        IOUnit::Release(unit);
        // The magic's erasure is the first write: lost with it, nothing
        // else reached the unit either; lost after it, the header never
        // comes back.
        EXPECT_EQ(state, loseFrom == 1 ? "old" : "none") << "power lost at write " << loseFrom << " of " << total;
    }
    // Unflushed writes reach the disk in any order: the magic's erasure and
    // the tables are flushed before anything that depends on them.
    for (int crashAt = 1; crashAt <= total; ++crashAt) {
        FaultUnit* unit = FaultUnit::Create(run.before);
        // With crashAt = 1 the erased magic alone reaches the disk. For any later write but the
        // last, the restored snapshot already has the erased magic in it, so the bytes must read
        // as no archive.
        unit->crashAt = crashAt;
        ArchiveHandle archive = nullptr;
        ASSERT_TRUE(TFileOpenArchiveOnIOUnit(unit, "crashed.zvk", 1000, TFileOpenFlags::ReadWrite, &archive));
        ApplyChanges(archive, run);
        TFileCloseArchive(archive);
        std::string state = StateOf(unit->bytes, run);
        IOUnit::Release(unit);
        // The header is the last write, and it is made after the tables were flushed. The snapshot
        // therefore holds all the tables, and the header on top of it completes the new archive
        // even though the final size change is lost.
        EXPECT_EQ(state, crashAt == total ? "new" : "none") << "crash after write " << crashAt << " of " << total;
    }
}

TEST_F(ArchiveWrite, AFailedTableOrHeaderWriteLeavesNoValidHeader)
{
    ChangeRun run = MakeChangeRun();
    for (const char* table : {"hash table", "block table", "archive header"}) {
        // A clean run tells which write puts the table down: the last one at
        // its position.
        FaultUnit* dry = nullptr;
        // The clean run makes the same changes as the run with the fault, so a write has the same
        // number in both.
        ArchiveHandle archive = OpenForChanges(run.before, &dry);
        ASSERT_TRUE(ApplyChanges(archive, run));
        ASSERT_TRUE(TFileCloseArchive(archive));
        ArchiveHeader header = HeaderAt(dry->bytes, 0);
        uint64_t position = String::Equal(table, "hash table")    ? HashTableOffset(header)
                            : String::Equal(table, "block table") ? BlockTableOffset(header)
                                                                  : 0;
        int index = 0;
        // Searched from the end, because a position may be written more than once. Position 0 is
        // written first to erase the magic and last to put the header down, and the last one is
        // wanted. Log entry i is write i + 1.
        for (size_t i = dry->log.size(); i-- > 0 && !index;)
            if (dry->log[i].position == position)
                index = int(i) + 1;
        IOUnit::Release(dry);
        ASSERT_GT(index, 0) << table;

        FaultUnit* unit = nullptr;
        archive = OpenForChanges(run.before, &unit);
        ASSERT_TRUE(ApplyChanges(archive, run));
        // Set after the changes and before the closing, so the number refers to a write of the
        // write-back. Writes after the failed one go through, which shows that the header is held
        // back by decision and not by the fault.
        unit->failAt = index;
        TestSupport::StderrCapture errors;
        bool closed = true;
        Bytes after = CloseAndTake(archive, unit, &closed);
        EXPECT_FALSE(closed) << table;
        EXPECT_NE(errors.Text().find(std::string("writing ") + table + " failed"), std::string::npos) << table;
        // After a failed table the header is not attempted, and after a failed header write
        // nothing was stored, so the four zero bytes from the start remain in each case.
        EXPECT_EQ(Magic(after, 0), 0u) << table;
        EXPECT_EQ(Reopen(after), nullptr) << table;
        EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_ARCHIVE) << table;
    }
}

TEST_F(ArchiveWrite, AFailedListOrAttributesWriteStillLeavesReadableTables)
{
    FaultUnit* unit = nullptr;
    ArchiveHandle archive = NewArchive(&unit);
    ASSERT_TRUE(AddFile(archive, "a", ZvkTest::Text(100, 1), 0));
    // The list's one sector write is the first of the write-back.
    unit->failAt = unit->writes + 1;
    TestSupport::StderrCapture errors;
    bool closed = true;
    Bytes bytes = CloseAndTake(archive, unit, &closed);
    // The closing reports the failure although the archive can be read afterwards. A special file
    // that cannot be written makes the result false but does not hold back the tables and the
    // header.
    EXPECT_FALSE(closed);
    EXPECT_NE(errors.Text().find("*** WriteArchiveChanges: closing name list failed\n"), std::string::npos);
    ArchiveHandle reopened = Reopen(bytes);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(Read(reopened, "a"), ZvkTest::Text(100, 1));
    // The list was released without all of its bytes on the unit, so its entry was taken out
    // before the tables were written. A reader then finds no list instead of a damaged one.
    EXPECT_EQ(TFileLocateFile(reopened, NameListName, 0, nullptr), 0) << "the unfinished list left no entry";
    TFileCloseArchive(reopened);
}

}  // namespace
}  // namespace Vardmoor

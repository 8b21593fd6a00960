// Files in archives: every stored form read back, lookups across archives
// by priority, delete markers, loose files, the checks that refuse damaged
// entries, the running reads, the archive-file units, enumeration, archives
// made by python3 and dd (TestDataRead.sh), and a mutation loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveBuilderTestSupport.h"
#include "Packages/Zorvak/ArchiveFileUnitLocal.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Debug/Debug.h"
#include "System/Hash/Hash.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace {

using namespace ZvkTest;
using Zorvak::BlockFlags::Exists;

// Builds small archives in memory, opens them and checks what the public file calls answer about
// them. BuildArchive turns a list of Entry values into bytes and fills a Layout with the positions
// of the tables and data, which the Patch helpers use to damage a copy before OpenBytes opens it.
// ScriptedUnit and CloseRecorder take the place of real storage beneath a file unit, so that a
// test can script failures and see the order of calls. Searches with a null archive cover the
// archives open in the process, so a handle left open by one test could answer in another; several
// tests end by checking or relying on that.
class ArchiveFiles : public ArchiveTest {};

// Rewrites the hash entry of a name in a built archive.
void PatchHashEntry(Bytes& bytes, const Layout& layout, const char* name, uint32_t blockIndex)
{
    // The table lies enciphered in the built bytes, so it is deciphered in place, changed and
    // enciphered again with the same key. Leaving out the last step would damage the whole table
    // instead of one entry.
    uint8_t* table = &bytes[size_t(layout.hashTable)];
    // Length in bytes: 16 slots of 16 bytes give 256. The loop steps by a literal 16, so it relies
    // on HashEntrySize being 16.
    uint32_t length = layout.hashCount * Zorvak::HashEntrySize;
    DecipherBlock(table, length, Zorvak::HashTableKey);
    for (uint32_t i = 0; i < layout.hashCount; ++i) {
        Zorvak::HashEntry entry = Zorvak::ReadHashEntry(table + i * 16);
        // Both check values must match, since they are what the entry holds in place of the name.
        // The loop goes on after a match, so entries of the same name in other locales are changed
        // too; a name that is absent changes nothing.
        if (entry.checkA == HashFileName(1, name) && entry.checkB == HashFileName(2, name)) {
            entry.blockIndex = blockIndex;
            Zorvak::WriteHashEntry(entry, table + i * 16);
        }
    }
    EncipherBlock(table, length, Zorvak::HashTableKey);
}

// Rewrites field 1 (stored size) or 2 (file size) of a block entry.
void PatchBlockEntry(Bytes& bytes, const Layout& layout, uint32_t index, int field, uint32_t value)
{
    uint8_t* table = &bytes[size_t(layout.blockTable)];
    uint32_t length = layout.blockCount * Zorvak::BlockEntrySize;
    DecipherBlock(table, length, Zorvak::BlockTableKey);
    // An entry is four 32-bit fields. Field 1 of entry 2 is at byte 2 * 16 + 4 = 36 of the table.
    // Nothing checks index or field, so the caller must keep index below blockCount and field
    // below 4.
    Zorvak::WriteLE32(table + index * 16 + field * 4, value);
    EncipherBlock(table, length, Zorvak::BlockTableKey);
}

// ---- Reading every stored form ------------------------------------------------------

TEST_F(ArchiveFiles, EveryStoredFormReadsBack)
{
    Bytes text = Text(70000, 11);  // 18 sectors, the last one short
    Bytes noise = Random(9000, 12);
    // After the data come the storage form, the compression method, then flags for checksums,
    // enciphering and the adjusted key. A method of 0 selects implode here, and the two empty
    // entries cover a file with no sectors at all.
    std::vector<Entry> entries = {
        {"Plain.txt", text},
        {"Empty.txt", {}},
        {"Zlib.txt", text, Storage::Sectored},
        {"Bzip2.txt", text, Storage::Sectored, CompressionMethod::Bzip2},
        {"Lzma.txt", text, Storage::Sectored, CompressionMethod::LZMA},
        {"SparseZlib.txt", text, Storage::Sectored, CompressionMethod::SparseZlib},
        {"Implode.txt", text, Storage::Sectored, 0},
        {"Raw.bin", noise, Storage::Sectored},  // sectors stored raw
        {"NoChecksums.txt", text, Storage::Sectored, CompressionMethod::Zlib, false},
        {"Cipher.txt", text, Storage::Sectored, CompressionMethod::Zlib, true, true},
        {"Adjusted.txt", text, Storage::Sectored, CompressionMethod::Zlib, true, true, true},
        {"CipherRaw.bin", Random(4097, 13), Storage::Sectored, CompressionMethod::Zlib, true, true, true},
        {"Single.txt", text, Storage::SingleUnit},
        {"SingleBzip2.txt", text, Storage::SingleUnit, CompressionMethod::Bzip2, true, true, true},
        {"SingleImplode.txt", Text(5000, 15), Storage::SingleUnit, 0},
        {"EmptySectored.txt", {}, Storage::Sectored},
    };
    for (uint16_t format : {0, 1}) {
        ArchiveHandle archive = OpenBytes(BuildArchive(entries, {.format = format}));
        ASSERT_NE(archive, nullptr);
        for (const Entry& entry : entries) {
            SCOPED_TRACE(entry.name + " format " + std::to_string(format));
            // The request sizes meet sector edges differently. For the 70000-byte text, 1000 takes
            // 70 requests that mostly start inside a sector, 4096 takes 17 whole sectors and a
            // last piece of 368 bytes, and 0x100000 asks for the whole file at once.
            for (uint32_t piece : {1000u, 4096u, 0x100000u}) {
                Bytes data;
                EXPECT_TRUE(ReadWhole(archive, entry.name.c_str(), &data, piece)) << piece;
                EXPECT_EQ(data, entry.data) << piece;
            }
            uint8_t* loaded = nullptr;
            // Starts at 1 so that an empty file proves something: if the call left size alone, the
            // comparison below would see one byte instead of none.
            uint32_t size = 1;
            ASSERT_TRUE(TFileLoadFile(entry.name.c_str(), archive, &loaded, &size));
            EXPECT_EQ(Bytes(loaded, loaded + size), entry.data);
            // The loaded block belongs to the caller and goes back through TFileUnloadFile, for
            // empty files as well.
            EXPECT_TRUE(TFileUnloadFile(loaded));
        }
        TFileCloseArchive(archive);
    }
}

// A sectored file read in one request of many sectors: the sector unit
// spreads them over pool workers.
TEST_F(ArchiveFiles, LargeReadsOfSectoredFiles)
{
    // 262244 bytes: 64 full sectors of 4096 and a sector of 100 bytes.
    Bytes text = Text(64 * 4096 + 100, 16);
    std::vector<Entry> entries = {{"Big.txt", text, Storage::Sectored},
                                  {"BigCipher.txt", text, Storage::Sectored, CompressionMethod::Zlib, true, true}};
    ArchiveHandle archive = OpenBytes(BuildArchive(entries));
    ASSERT_NE(archive, nullptr);
    for (const Entry& entry : entries) {
        IOUnit* file = nullptr;
        // The open call tells where the file came from: 1 for an archive, 2 for a loose file, 0
        // when it fails.
        ASSERT_EQ(TFileOpenFileEx(archive, entry.name.c_str(), 0, &file), 1);
        Bytes data(text.size());
        // Unaligned start, then 64 whole sectors and the tail in one read.
        ASSERT_TRUE(TFileReadFile(file, data.data(), 100));
        // This request starts at offset 100, so it needs the last 3996 bytes of sector 0, sectors
        // 1 to 63 whole and the 100 bytes of sector 64. The partial sector at the front must be
        // joined to the whole ones without a gap.
        ASSERT_TRUE(TFileReadFile(file, data.data() + 100, uint32_t(text.size() - 100)));
        EXPECT_EQ(data, text) << entry.name;
        TFileCloseFile(file);
    }
    TFileCloseArchive(archive);
}

// ---- Lookups --------------------------------------------------------------------------

TEST_F(ArchiveFiles, HigherPriorityAnswersThenTheLaterOpened)
{
    // The three entries share a name and differ in their text, so the bytes read back show which
    // archive answered.
    Entry low{"Shared.txt", Text(100, 1)}, high{"Shared.txt", Text(100, 2)}, later{"Shared.txt", Text(100, 3)};
    ArchiveHandle a1000 = OpenBytes(BuildArchive({low}), 1000);
    ArchiveHandle a2000 = OpenBytes(BuildArchive({high}), 2000);
    Bytes data;
    ArchiveHandle found = nullptr;
    // The name is asked for in another letter case than it was stored in, so this also checks that
    // lookups ignore case.
    EXPECT_EQ(TFileLocateFile(nullptr, "shared.TXT", 0, &found), TFileLocateResult::ArchiveFile);
    EXPECT_EQ(found, a2000);
    EXPECT_TRUE(ReadWhole(nullptr, "Shared.txt", &data));
    EXPECT_EQ(data, high.data);
    EXPECT_TRUE(ReadWhole(a1000, "Shared.txt", &data)) << "an explicit archive only";
    EXPECT_EQ(data, low.data);
    // Opened after a2000 with the same priority, so the order of opening is the one thing left to
    // decide between them.
    ArchiveHandle b2000 = OpenBytes(BuildArchive({later}), 2000);
    EXPECT_TRUE(ReadWhole(nullptr, "Shared.txt", &data));
    EXPECT_EQ(data, later.data) << "equal priority: the later opened";
    TFileCloseArchive(b2000);
    TFileCloseArchive(a2000);
    TFileCloseArchive(a1000);
}

TEST_F(ArchiveFiles, ADeleteMarkerHidesLowerArchives)
{
    Entry file{"Sound\\Old.wav", Text(100, 4)};
    // The last flag makes the entry a delete marker; the flag before it puts the name into the
    // name list.
    Entry marker{"Sound\\Old.wav", {}, Storage::Plain, CompressionMethod::Zlib, true, false, false, true, true};
    ArchiveHandle lower = OpenBytes(BuildArchive({file}), 1000);
    ArchiveHandle upper = OpenBytes(BuildArchive({marker}), 2000);
    // The internal search reports the marker as a result of its own. The public call below turns
    // the same answer into NotFound, so a caller sees a deleted file as a missing one and has to
    // ask TFileIsDeleteMarker to tell them apart.
    EXPECT_EQ(LocateFile(nullptr, "Sound/Old.wav", 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              TFileLocateResult::DeleteMarker);
    EXPECT_EQ(TFileLocateFile(nullptr, "Sound/Old.wav", 0, nullptr), TFileLocateResult::NotFound);
    EXPECT_TRUE(TFileIsDeleteMarker("Sound/Old.wav", nullptr));
    IOUnit* unit = nullptr;
    EXPECT_EQ(TFileOpenFileEx(nullptr, "Sound/Old.wav", 0, &unit), 0);
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
    // A search that names an archive looks nowhere else, so the marker in the upper archive has no
    // say here.
    EXPECT_EQ(TFileOpenFileEx(lower, "Sound/Old.wav", 0, &unit), 1) << "the lower archive itself still has it";
    TFileCloseFile(unit);
    // A name that no archive holds gives the same result and error as the deleted one above.
    EXPECT_EQ(TFileOpenFileEx(nullptr, "Missing", 0, &unit), 0);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
    TFileCloseArchive(upper);
    TFileCloseArchive(lower);
}

TEST_F(ArchiveFiles, LooseFilesAndArchivesWhoseHandleWasClosed)
{
    TestSupport::ScratchFolder folder("LooseFiles");
    // The three files named A.wav have 77, 88 and 99 bytes: at the base path, in its Sound folder
    // and in the archive. The size alone tells which one a lookup found.
    TestSupport::WriteBytes(folder / "A.wav", Text(77, 5));
    TestSupport::MakeFolders(folder / "Sound");
    TestSupport::WriteBytes(folder / "Sound\\A.wav", Text(88, 6));
    ASSERT_TRUE(TFileSetBasePath(folder.Path().c_str()));
    Entry archived{"Sound\\A.wav", Text(99, 7)};
    ArchiveHandle archive = OpenBytes(BuildArchive({archived}));

    Bytes data;
    IOUnit* unit = nullptr;
    // LooseFilePart drops the folder from the name and looks for A.wav directly under the base
    // path.
    EXPECT_EQ(TFileLocateFile(nullptr, "Sound\\A.wav", TFileLocateFlags::LooseFilePart, nullptr),
              TFileLocateResult::LooseFile) << "the file part beside the program comes before every archive";
    ASSERT_EQ(TFileOpenFileEx(nullptr, "Sound\\A.wav", TFileLocateFlags::LooseFilePart, &unit), 2);
    auto* loose = static_cast<IOZorvakUnit*>(unit);
    EXPECT_EQ(loose->GetArchive(), nullptr);
    // The unit keeps the name the caller asked for, although the file found was A.wav without the
    // folder.
    EXPECT_STREQ(loose->GetName(), "Sound\\A.wav");
    uint64_t size = 0;
    EXPECT_TRUE(loose->GetFileCompressedSize(&size));
    // 77 is the size of the file at the base path, not of the one in Sound. A loose file is stored
    // as it is, so its compressed size is its plain size.
    EXPECT_EQ(size, 77u);
    // A loose file has no archive entry behind it: the digest is sixteen zero bytes, the data
    // position is 0 and there is nothing to mark as deleted.
    EXPECT_EQ(Bytes(loose->GetMD5(), loose->GetMD5() + 16), Bytes(16, 0));
    EXPECT_EQ(loose->GetDataPosition(), 0u);
    EXPECT_FALSE(loose->MarkDeleteMarker());
    TFileCloseFile(unit);
    EXPECT_EQ(TFileLocateFile(nullptr, "Sound\\A.wav", TFileLocateFlags::LooseAtName, nullptr),
              TFileLocateResult::LooseFile);
    // B.wav exists in no place, and the flags leave the loose path as the one place to look.
    EXPECT_EQ(TFileLocateFile(nullptr, "Sound\\B.wav", TFileLocateFlags::LooseAtName | TFileLocateFlags::NoArchives,
                              nullptr),
              TFileLocateResult::NotFound);
    // Without a loose flag, NoArchives leaves nowhere to search, so even a name that exists both
    // on disk and in the archive is not found.
    EXPECT_EQ(TFileLocateFile(nullptr, "Sound\\A.wav", TFileLocateFlags::NoArchives, nullptr),
              TFileLocateResult::NotFound);

    // A file keeps its archive after the handle is closed; searches skip
    // such an archive unless asked.
    ASSERT_EQ(TFileOpenFileEx(archive, "Sound\\A.wav", 0, &unit), 1);
    // The open unit holds its own reference, so closing the handle takes the archive out of
    // ordinary searches but leaves its record and data in place until the unit closes.
    TFileCloseArchive(archive);
    EXPECT_EQ(TFileLocateFile(nullptr, "Sound\\A.wav", 0, nullptr), TFileLocateResult::NotFound);
    EXPECT_EQ(TFileLocateFile(nullptr, "Sound\\A.wav", TFileLocateFlags::ClosedArchives, nullptr),
              TFileLocateResult::ArchiveFile);
    data.resize(99);
    EXPECT_TRUE(TFileReadFile(unit, data.data(), 99));
    EXPECT_EQ(data, archived.data) << "the file still reads";
    // The unit must close before the check below, because its reference is the last one on the
    // archive.
    TFileCloseFile(unit);
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr) << "the last file took the archive with it";
}

// ---- Entries that are refused ---------------------------------------------------------

TEST_F(ArchiveFiles, DamagedEntriesOpenWithFileInvalid)
{
    // The order matters: the cases below patch block entries by index, with Plain.txt at 0 and
    // Single.txt at 2.
    std::vector<Entry> entries = {
        {"Plain.txt", Text(12, 1)},
        {"Gone.txt", Text(50, 2), Storage::Plain, CompressionMethod::Zlib, true, false, false, true, false, 0, Exists},
        {"Single.txt", Text(5000, 3), Storage::SingleUnit},
        {"Sectored.txt", Text(9000, 4), Storage::Sectored},
    };
    Layout layout;
    // Built once; each case changes its own copy, so damage from one case does not reach the next.
    const Bytes good = BuildArchive(entries, {}, &layout);
    // Each case damages one rule. The two large plain sizes are set equal, so that the entry
    // passes the check that a plain file's stored and file sizes agree and fails on its extent
    // instead. blockCount is the first index past the table. Gone.txt needs no change, since it
    // was built without its exists flag.
    struct Case {
        const char* what;
        const char* name;
        void (*change)(Bytes& bytes, const Layout& layout);
    } cases[] = {
        {"without the exists flag", "Gone.txt", [](Bytes&, const Layout&) {}},
        {"plain, stored 10 of 12", "Plain.txt", [](Bytes& b, const Layout& l) { PatchBlockEntry(b, l, 0, 1, 10); }},
        {"plain, past the unit", "Plain.txt",
         [](Bytes& b, const Layout& l) { PatchBlockEntry(b, l, 0, 1, 0x7FFFFFF0); PatchBlockEntry(b, l, 0, 2, 0x7FFFFFF0); }},
        {"single unit, past the unit", "Single.txt",
         [](Bytes& b, const Layout& l) { PatchBlockEntry(b, l, 2, 1, 0x40000000); PatchBlockEntry(b, l, 2, 2, 0xF0000000); }},
        {"block index past the table", "Plain.txt", [](Bytes& b, const Layout& l) { PatchHashEntry(b, l, "Plain.txt", 0x100000); }},
        {"block index just past the table", "Plain.txt",
         [](Bytes& b, const Layout& l) { PatchHashEntry(b, l, "Plain.txt", l.blockCount); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = good;
        c.change(bytes, layout);
        ArchiveHandle archive = OpenBytes(bytes);
        ASSERT_NE(archive, nullptr);
        // A lookup stops at the hash entry and still reports the file, even with a block index
        // past the table. The damage comes to light when the file is opened.
        EXPECT_EQ(TFileLocateFile(archive, c.name, 0, nullptr), TFileLocateResult::ArchiveFile);
        // A broken entry must not pass for a delete marker, or the open below would report a
        // missing file instead of a damaged one.
        EXPECT_FALSE(TFileIsDeleteMarker(c.name, archive));
        IOUnit* unit = nullptr;
        // Cleared first, so that the error checked below can only come from this open and not from
        // an earlier case.
        TFileSetLastError(0);
        EXPECT_EQ(TFileOpenFileEx(archive, c.name, 0, &unit), 0);
        EXPECT_EQ(unit, nullptr);
        EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_INVALID);
        // Refused before a block of the claimed size is allocated.
        uint8_t* loaded = nullptr;
        EXPECT_FALSE(TFileLoadFile(c.name, archive, &loaded, nullptr));
        EXPECT_EQ(loaded, nullptr);
        TFileCloseArchive(archive);
    }
}

// A sectored entry that claims a plain size its stored bytes cannot give:
// loading it fails at the first bytes that do not decode, without a block
// of the claimed size.
TEST_F(ArchiveFiles, AClaimedSizeTheDataCannotBackIsNeverAllocatedWhole)
{
    Layout layout;
    // Built without sector checksums, so it is the decoding itself that has to notice the missing
    // data.
    Bytes bytes = BuildArchive({{"Big.txt", Text(9000, 5), Storage::Sectored, CompressionMethod::Zlib, false}}, {},
                               &layout);
    // Field 2 is the file size. 0xF0000000 is 4026531840 bytes, or 983040 sectors of 4096, while
    // the 9000 real bytes fill three.
    PatchBlockEntry(bytes, layout, 0, 2, 0xF0000000);
    ArchiveHandle archive = OpenBytes(bytes);
    uint8_t* loaded = nullptr;
    // Starts at 1, so the 0 expected below shows that the failing call wrote it.
    uint32_t size = 1;
    EXPECT_FALSE(TFileLoadFile("Big.txt", archive, &loaded, &size));
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(size, 0u);
    TFileCloseArchive(archive);
}

// ---- Running reads --------------------------------------------------------------------

// A bottom unit of a given size that fails reads on demand and records the
// thread's read-retry flag at every read.
class ScriptedUnit final : public IOUnitWithIdentifier<IOUnitCode("test")> {
public:
    // size is what the unit claims and deliver is where its data ends. Different values imitate
    // storage that is shorter than it says.
    ScriptedUnit(uint32_t size, uint32_t deliver) : IOUnitWithIdentifier(nullptr), size_(size), deliver_(deliver) {}
    static ScriptedUnit* Create(uint32_t size, uint32_t deliver) { return Construct<ScriptedUnit>(nullptr, size, deliver); }
    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override
    {
        // Recorded before the failure check, so that attempts which fail leave their flag in the
        // list too.
        retryFlags.push_back(*Thread::GetReadRetryFlag());
        // Each scripted failure uses up one attempt. A value of 1 fails the first try and lets the
        // retry through; 2 fails both.
        if (failures > 0) {
            --failures;
            return false;
        }
        // A read at position 30 for 30 bytes with deliver 50 gives min(30, 20) = 20. Testing the
        // position first keeps the subtraction from wrapping when the read starts past the end.
        uint32_t n = position >= deliver_ ? 0 : std::min<uint32_t>(length, deliver_ - uint32_t(position));
        memset(buffer, 'x', n);
        if (count)
            *count = n;
        // A caller that passes count learns of a short read through it and gets success. Without
        // count there is no way to tell it, so anything short of the full length is a failure.
        return count || n == length;
    }
    bool GetSize(uint64_t* size) override
    {
        *size = size_;
        return true;
    }
    int failures = 0;
    std::vector<uint8_t> retryFlags;

private:
    uint32_t size_;
    uint32_t deliver_;  // reads end here, whatever the size says
};

TEST_F(ArchiveFiles, ReadsAdvanceRetryOnceAndReportFailures)
{
    ScriptedUnit* bottom = ScriptedUnit::Create(50, 50);
    // The file unit takes over the reference that Create gave. This extra one lets the test go on
    // using bottom and release it after the file has closed.
    IOUnit::AddRef(bottom);
    // Name and path differ on purpose, so the error message checked further down shows which of
    // the two it uses.
    IOZorvakUnit* file = IODiskFileUnit::Create(nullptr, bottom, nullptr, "Name.txt", "C:\\Disk\\Name.txt");
    uint8_t buffer[100];
    EXPECT_TRUE(TFileReadFile(file, buffer, 30));
    EXPECT_EQ(TFileGetLastError(), 0u);
    // 30 of the 50 bytes are gone, so 20 are left for this request. The read succeeds, and the end
    // of file shows in the last error and in the position of 50.
    EXPECT_TRUE(TFileReadFile(file, buffer, 30)) << "a short read at the end succeeds";
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_HANDLE_EOF);
    EXPECT_EQ(static_cast<IOZorvakUnitInternal*>(file)->position, 50u);

    bottom->failures = 1;
    bottom->retryFlags.clear();
    // Set back by hand, since the reads above left the position at the end, where there is nothing
    // left to read.
    static_cast<IOZorvakUnitInternal*>(file)->position = 0;
    EXPECT_TRUE(TFileReadFile(file, buffer, 10)) << "the retry succeeds";
    // The first attempt runs with the flag at 0 and the retry with it at 1, so a lower unit can
    // tell a second try from a first. The flag belongs to the thread and has to be back at 0
    // afterwards, or later reads would look like retries.
    EXPECT_EQ(bottom->retryFlags, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(*Thread::GetReadRetryFlag(), 0);

    // Two failures use up the first attempt and the single retry, so the read as a whole fails.
    bottom->failures = 2;
    // Emptied so that the message and code below belong to this read.
    Debug::ClearErrorChain();
    EXPECT_FALSE(TFileReadFile(file, buffer, 10));
    EXPECT_EQ(LastErrorMessage(), "TFileReadFile - C:\\Disk\\Name.txt");
    EXPECT_EQ(Debug::GetErrorChain()->code, 0u);
    // 10 is where the successful retry above left the position, so a caller may repeat a failed
    // read from the same place.
    EXPECT_EQ(static_cast<IOZorvakUnitInternal*>(file)->position, 10u) << "a failed read does not advance";

    // bottom is a valid unit but lacks the position and name that the file calls work with, so it
    // is refused before it is read.
    EXPECT_FALSE(TFileReadFile(bottom, buffer, 1)) << "not a file unit of the library";
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
    TFileCloseFile(file);
    IOUnit::Release(bottom);
}

// The whole size or nothing: a chain that says 100 bytes and gives 60.
TEST_F(ArchiveFiles, LoadingGivesOnlyWholeFiles)
{
    // The new unit goes straight in without an extra reference, so closing the file releases it as
    // well.
    IOZorvakUnit* file = IODiskFileUnit::Create(nullptr, ScriptedUnit::Create(100, 60), nullptr, "Short", "Short");
    // Starts as a non-null value that is never followed, so the null below shows that the failed
    // call cleared it.
    uint8_t* block = reinterpret_cast<uint8_t*>(1);
    EXPECT_FALSE(ReadFileWhole(file, 100, &block));
    EXPECT_EQ(block, nullptr);
    TFileCloseFile(file);
}

TEST_F(ArchiveFiles, AReadFailureInsideAnArchiveNamesTheArchive)
{
    Layout layout;
    Bytes bytes = BuildArchive({{"Data\\Bad.txt", Text(9000, 8), Storage::Sectored}}, {}, &layout);
    // Flipped in the stored bytes, after the checksums were made, so the entry still opens and the
    // error shows up when the sector is read.
    bytes[size_t(layout.dataPosition[0]) + 40] ^= 0xFF;  // inside sector 0
    // The last argument names the archive; the error message below must end with it.
    ArchiveHandle archive = OpenBytes(bytes, 1000, 0, "Game.zvk");
    IOUnit* file = nullptr;
    ASSERT_EQ(TFileOpenFileEx(archive, "Data\\Bad.txt", 0, &file), 1);
    Bytes data(9000);
    EXPECT_FALSE(TFileReadFile(file, data.data(), 9000));
    // The file's name is followed by its archive. A file on disk, as in the retry test, gives its
    // path instead and no archive.
    EXPECT_EQ(LastErrorMessage(), "TFileReadFile - Data\\Bad.txt - Game.zvk");
    TFileCloseFile(file);
    TFileCloseArchive(archive);
}

// ---- Archive-file units ---------------------------------------------------------------

TEST_F(ArchiveFiles, ArchiveFileUnitsDescribeTheirEntry)
{
    std::vector<Entry> entries = {{"Data\\A.txt", Text(5000, 9), Storage::Sectored},
                                  {"Data\\B.bin", Random(300, 10), Storage::Sectored, CompressionMethod::Zlib, true, true}};
    Layout layout;
    ArchiveHandle archive = OpenBytes(BuildArchive(entries, {}, &layout));
    IOUnit* unit = nullptr;
    ASSERT_EQ(TFileOpenFileEx(archive, "data/a.txt", 0, &unit), 1);
    auto* file = static_cast<IOZorvakUnit*>(unit);
    EXPECT_EQ(unit->GetIdentifier(), IOUnitCode("zvk "));
    EXPECT_EQ(file->GetArchive(), archive);
    // Name and path are the text the caller opened with, not the Data\A.txt spelling that is
    // stored in the name list.
    EXPECT_STREQ(file->GetName(), "data/a.txt");
    EXPECT_STREQ(file->GetPath(), "data/a.txt");
    EXPECT_EQ(file->GetDataPosition(), layout.dataPosition[0]);
    EXPECT_EQ(TFileGetFilePosition(unit), layout.dataPosition[0]);
    // The size of the stored bytes, taken from the block entry, while IOUnitGetSize32 below gives
    // the 5000 plain bytes.
    EXPECT_EQ(TFileGetCompressedSize(unit), layout.storedSize[0]);
    EXPECT_EQ(IOUnitGetSize32(unit), 5000u);
    EXPECT_EQ(file->GetFlags(), layout.blockFlags[0]);
    // The checksum covers the plain data, so it does not depend on how the entry is compressed or
    // enciphered.
    EXPECT_EQ(file->GetCRC(), Hash::CRC32(entries[0].data.data(), 5000, 0));
    EXPECT_EQ(file->GetOwnerIOUnit(), archive->unit);
    EXPECT_FALSE(file->IsEnciphered());
    // Units for files inside an archive refuse a new size and writes, whether asked directly or
    // through TFileWriteFile.
    EXPECT_FALSE(unit->SetSize(10));
    EXPECT_FALSE(unit->Write("x", 0, 1)) << "read-only";
    EXPECT_FALSE(TFileWriteFile(unit, "x", 1));
    // Marking sets the flag that GetFlags reports for this open file. A loose file, by contrast,
    // refuses the same call.
    EXPECT_TRUE(file->MarkDeleteMarker());
    EXPECT_TRUE(file->GetFlags() & Zorvak::BlockFlags::DeleteMarker);
    TFileCloseFile(unit);
    ASSERT_EQ(TFileOpenFileEx(archive, "Data\\B.bin", 0, &unit), 1);
    EXPECT_TRUE(static_cast<IOZorvakUnit*>(unit)->IsEnciphered());
    TFileCloseFile(unit);
    // A null unit gives the all-ones failure value and does not crash.
    EXPECT_EQ(TFileGetCompressedSize(nullptr), 0xFFFFFFFFu);
    TFileCloseArchive(archive);

    // 300 characters are more than the usual Windows path limit of 260. Name and path have to come
    // back whole, not cut.
    std::string longName(300, 'n');
    IOZorvakUnit* named = IODiskFileUnit::Create(nullptr, IOMemoryUnit::Create(nullptr), nullptr, longName.c_str(),
                                                 longName.c_str());
    EXPECT_EQ(named->GetName(), longName);
    EXPECT_EQ(named->GetPath(), longName);
    TFileCloseFile(named);
}

// A bottom unit that records its Close and fails writes on demand.
class CloseRecorder final : public IOUnitWithIdentifier<IOUnitCode("test")> {
public:
    // The list is borrowed, not owned: it must outlive the unit, whose Close still writes to it.
    explicit CloseRecorder(std::vector<std::string>* events) : IOUnitWithIdentifier(nullptr), events_(events) {}
    static CloseRecorder* Create(std::vector<std::string>* events) { return Construct<CloseRecorder>(nullptr, events); }
    bool Write(const void*, uint64_t position, uint32_t length) override
    {
        // Written down before the result is decided, so a failed write appears in the list as
        // well.
        events_->push_back("write " + std::to_string(position) + " " + std::to_string(length));
        return !failWrites;
    }
    bool Close() override
    {
        events_->push_back("unit closed");
        return true;
    }
    bool failWrites = false;

private:
    std::vector<std::string>* events_;
};

// The archive's close callback receives nothing but the record, so it reaches the running test's
// event list through this pointer.
std::vector<std::string>* g_events = nullptr;

bool FailingWriteBack(ArchiveRecord*)
{
    g_events->push_back("write-back");
    return false;
}

// A written file's archive goes only after everything beneath the file's
// unit has closed, and a failed write-back makes the release fail.
TEST_F(ArchiveFiles, AWrittenFilesArchiveGoesLast)
{
    std::vector<std::string> events;
    g_events = &events;
    ArchiveHandle archive = OpenBytes(BuildArchive({{"A", Text(10, 1)}}));
    // Runs when the archive's last reference goes, and its false must travel up to whoever
    // released that reference.
    archive->closeCallback = FailingWriteBack;
    CloseRecorder* bottom = CloseRecorder::Create(&events);
    // The unit takes a reference on the archive and owns bottom, so one release at the end takes
    // down the whole chain.
    IOUnit* file = IOWriteOnlyZVKFileUnit::Create(nullptr, bottom, archive, "New.txt", 0);
    EXPECT_TRUE(TFileWriteFile(file, "0123456789", 10));
    EXPECT_TRUE(TFileWriteFile(file, "01234567890123456789", 20));
    bottom->failWrites = true;
    // The writes of 10 and 20 bytes moved the position to 30. The failed one is still tried there,
    // which gives the event "write 30 1", but does not move it on.
    EXPECT_FALSE(TFileWriteFile(file, "x", 1));
    EXPECT_EQ(static_cast<IOZorvakUnitInternal*>(file)->position, 30u) << "a failed write leaves the position";
    uint8_t byte;
    EXPECT_FALSE(file->Read(&byte, 0, 1, nullptr)) << "write-only";
    // The write-back does not run here, because the file still refers to the archive. The event
    // list below would show it too early if it did.
    TFileCloseArchive(archive);  // the file keeps it
    // This releases the last reference: the bottom unit closes first, then the archive writes
    // back. The callback's failure comes out as the result of the release.
    EXPECT_FALSE(IOUnit::Release(file));
    EXPECT_EQ(events, (std::vector<std::string>{"write 0 10", "write 10 20", "write 30 1", "unit closed",
                                                "write-back"}));
    // The list is a local of this test, so the pointer must not outlast it.
    g_events = nullptr;
}

// ---- Enumeration ----------------------------------------------------------------------

struct Found {
    // 2 is a file, 3 a folder and 4 a delete marker.
    int result;
    std::string name;
    bool operator==(const Found& other) const = default;
};

std::vector<Found> Enumerate(ArchiveHandle archive, const char* folder, uint32_t flags, int* end,
                             size_t size = TFileMaxPath)
{
    std::vector<Found> found;
    Zorvak::Enumerator* enumerator = nullptr;
    *end = -1;
    // When the enumerator does not open, end keeps the -1 set above, a value that tells the caller
    // no walk took place.
    if (!TFileOpenArchiveEnumerator(archive, folder, flags, &enumerator))
        return found;
    // Filled with question marks, so that a name written without its terminator would show up as
    // stray characters in the comparison.
    std::vector<char> buffer(size + 1, '?');
    // The limit keeps a walk that does not end from hanging the test. end stays at -1 in that case
    // and fails the caller's check.
    for (int i = 0; i < 100; ++i) {
        int result = TFileArchiveEnumeratorNext(enumerator, buffer.data(), size);
        // Results outside 2 to 4 end the walk and say why: the end, an end with names missing, or
        // a name too long for the buffer.
        if (result < 2 || result > 4) {
            *end = result;
            break;
        }
        found.push_back({result, buffer.data()});
    }
    TFileCloseArchiveEnumerator(enumerator);
    return found;
}

TEST_F(ArchiveFiles, EnumerationWalksTheNameListByFolder)
{
    Entry marker{"Sound\\Old.wav", {}, Storage::Plain, CompressionMethod::Zlib, true, false, false, true, true};
    std::vector<Entry> entries = {{"Sound\\A.wav", Text(10, 1)},
                                  {"Sound\\Music\\B.ogg", Text(10, 2)},
                                  {"Sound\\Music\\Loop\\C.ogg", Text(10, 3)},
                                  {"Readme.txt", Text(10, 4)},
                                  marker};
    ArchiveHandle archive = OpenBytes(BuildArchive(entries));
    using F = Found;
    struct Case {
        const char* folder;
        // The bits add up: 1 goes into subfolders, 2 asks for files, 4 for folders and 8 for
        // delete markers. 0x0B is 1 + 2 + 8, so it gives files and markers at every depth but no
        // folders.
        uint32_t flags;
        // Names are relative to the folder asked for. An archive stores no folders, so they are
        // taken from the file names: Music is reported when Music\B.ogg is met, just before that
        // file, and is not repeated for Music\Loop\C.ogg.
        std::vector<Found> expected;
    } cases[] = {
        {"Sound", 0x06, {F{2, "A.wav"}, F{3, "Music"}}},
        {"Sound\\", 0x02, {F{2, "A.wav"}}},
        {"Sound/", 0x07,
         {F{2, "A.wav"}, F{3, "Music"}, F{2, "Music\\B.ogg"}, F{3, "Music\\Loop"}, F{2, "Music\\Loop\\C.ogg"}}},
        {"Sound", 0x0B,
         {F{2, "A.wav"}, F{2, "Music\\B.ogg"}, F{2, "Music\\Loop\\C.ogg"}, F{4, "Old.wav"}}},
        {"Sound", 0x0C, {F{3, "Music"}, F{4, "Old.wav"}}},  // folders and markers: no files
        {"", 0x06, {F{2, "Readme.txt"}, F{3, "Sound"}}},
        {"", 0x05, {F{3, "Sound"}, F{3, "Sound\\Music"}, F{3, "Sound\\Music\\Loop"}}},
        {"sound", 0x07, {}},  // exact bytes
        {"Sound\\Music\\Loop", 0x07, {F{2, "C.ogg"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(c.flags));
        int end = -1;
        EXPECT_EQ(Enumerate(archive, c.folder, c.flags, &end), c.expected);
        EXPECT_EQ(end, TFileEnumerateResult::End);
    }

    int end = -1;
    // A.wav needs 5 characters and a terminator. A size of 5 ends the walk with an error rather
    // than a cut name, and 6 is just enough.
    std::vector<Found> found = Enumerate(archive, "Sound", 0x02, &end, 5);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(end, TFileEnumerateResult::NameTooLong) << "4 characters and the terminator do not hold A.wav";
    EXPECT_EQ(Enumerate(archive, "Sound", 0x02, &end, 6), (std::vector<Found>{F{2, "A.wav"}}));

    Zorvak::Enumerator* enumerator = nullptr;
    // Recursive alone asks for no kind of entry, which is refused as a bad parameter instead of
    // giving an empty walk.
    EXPECT_FALSE(TFileOpenArchiveEnumerator(archive, "", TFileEnumerateFlags::Recursive, &enumerator));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LastErrorMessage(), "TFileOpenArchiveEnumerator- TFILE_ERROR_INVALID_PARAMETER");

    ArchiveHandle view = nullptr;
    // A view shows the folder Sound as if it were the root, so the folder and the names below are
    // relative to it.
    ASSERT_TRUE(TFileOpenArchiveView(archive, "Sound", 2000, &view));
    EXPECT_EQ(Enumerate(view, "Music", 0x06, &end), (std::vector<Found>{F{2, "B.ogg"}, F{3, "Loop"}}));
    TFileCloseArchive(view);
    // The name list is loaded for enumerators and counted by use. A count above 0 here would mean
    // that one of them kept its hold, and the list would stay in memory.
    EXPECT_EQ(archive->nameListUseCount, 0) << "every enumerator gave the name list back";
    EXPECT_TRUE(archive->names.empty());
    TFileCloseArchive(archive);
}

TEST_F(ArchiveFiles, NamesMissingFromTheListEndWithIncomplete)
{
    // The last flag of B.txt keeps it out of the name list. The file is in the archive, but
    // enumeration has no name for it.
    std::vector<Entry> entries = {{"A.txt", Text(10, 1)}, {"B.txt", Text(10, 2), Storage::Plain,
                                                            CompressionMethod::Zlib, true, false, false, false}};
    ArchiveHandle archive = OpenBytes(BuildArchive(entries));
    int end = -1;
    TestSupport::StderrCapture capture;
    EXPECT_EQ(Enumerate(archive, "", 0x02, &end), (std::vector<Found>{{2, "A.txt"}}));
    // A separate ending, so that a caller can tell a full listing from one that had to leave
    // entries out.
    EXPECT_EQ(end, TFileEnumerateResult::EndIncomplete);
    EXPECT_NE(capture.Text().find("Archive \"memory.zvk\" has an incomplete name list!\n"), std::string::npos);
    TFileCloseArchive(archive);

    // With no name list there is nothing to report, yet the walk must not claim that the archive
    // is empty.
    archive = OpenBytes(BuildArchive(entries, {.nameList = false}));
    EXPECT_TRUE(Enumerate(archive, "", 0x06, &end).empty());
    EXPECT_EQ(end, TFileEnumerateResult::EndIncomplete);
    TFileCloseArchive(archive);
}

TEST_F(ArchiveFiles, AFolderArchiveEnumeratesTheDisk)
{
    TestSupport::ScratchFolder folder("Enumerate");
    TestSupport::MakeFolders(folder / "A");
    TestSupport::MakeFolders(folder / "A\\Deep");
    TestSupport::MakeFolders(folder / "A\\C");
    TestSupport::WriteBytes(folder / "A\\Deep\\x.txt", Bytes{});
    TestSupport::WriteBytes(folder / "A\\y.txt", Bytes{});
    TestSupport::WriteBytes(folder / "z.txt", Bytes{});
    ArchiveHandle archive = nullptr;
    // Opening a path that is a folder gives an archive whose files are the ones on disk.
    ASSERT_TRUE(TFileOpenArchive(folder.Path().c_str(), 1000, 0, &archive));
    int end = -1;
    std::vector<Found> found = Enumerate(archive, "", 0x07, &end);
    EXPECT_EQ(end, TFileEnumerateResult::End);
    // Files before folders; the folders waiting are kept in byte order once
    // a listing has added some.
    EXPECT_EQ(found, (std::vector<Found>{{2, "z.txt"}, {3, "A"}, {2, "A\\y.txt"}, {3, "A\\C"}, {3, "A\\Deep"},
                                         {2, "A\\Deep\\x.txt"}}));
    EXPECT_EQ(Enumerate(archive, "A", 0x02, &end), (std::vector<Found>{{2, "y.txt"}}));
    Zorvak::Enumerator* enumerator = nullptr;
    // A folder archive can see on disk that the folder is missing, so the open itself fails. An
    // archive file, as in the test of names above, gives an empty walk for a folder it does not
    // know.
    EXPECT_FALSE(TFileOpenArchiveEnumerator(archive, "Missing", 0x02, &enumerator));
    TFileCloseArchive(archive);
}

TEST_F(ArchiveFiles, AFolderArchiveNeverReachesOutsideItsFolder)
{
    TestSupport::ScratchFolder outer("FolderEscape");
    TestSupport::MakeFolders(outer / "inside\\sub");
    TestSupport::WriteBytes(outer / "secret.txt", Text(40, 1));
    TestSupport::WriteBytes(outer / "inside\\sub\\kept.txt", Text(30, 2));
    ArchiveHandle archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive((outer / "inside").c_str(), 1000, 0, &archive));
    // A name that stays inside must still be found, or the refusals below would prove nothing.
    EXPECT_EQ(TFileLocateFile(archive, "sub\\kept.txt", 0, nullptr), TFileLocateResult::FolderFile);
    // These climb with dots and either slash, climb from a real subfolder, and give rooted paths.
    // substr(3) cuts off the drive and its backslash, so C:\T\secret.txt turns into \T\secret.txt,
    // a path from the root of the current drive.
    const std::string forms[] = {"..\\secret.txt", "../secret.txt", "sub\\..\\..\\secret.txt",
                                 "\\" + (outer / "secret.txt").substr(3), outer / "secret.txt"};
    for (const std::string& name : forms) {
        SCOPED_TRACE(name);
        // A null search reaches the open folder archive too, so both ways in must refuse the name.
        for (ArchiveHandle searched : {archive, ArchiveHandle(nullptr)}) {
            EXPECT_EQ(TFileLocateFile(searched, name.c_str(), 0, nullptr), TFileLocateResult::NotFound);
            IOUnit* file = nullptr;
            TFileSetLastError(0);
            EXPECT_EQ(TFileOpenFileEx(searched, name.c_str(), 0, &file), 0);
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
            uint8_t* data = nullptr;
            EXPECT_FALSE(TFileLoadFile(name.c_str(), searched, &data, nullptr));
        }
    }
    for (const char* folder : {"..", "sub\\..\\..", "\\"}) {
        SCOPED_TRACE(folder);
        Zorvak::Enumerator* enumerator = nullptr;
        TFileSetLastError(0);
        EXPECT_FALSE(TFileOpenArchiveEnumerator(archive, folder, 0x03, &enumerator));
        EXPECT_EQ(enumerator, nullptr);
        EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
    }
    // A view of a folder archive is a folder archive of its own: each form
    // of a folder beside or above this one is refused, whatever Windows
    // would make of its trailing dots and spaces.
    ArchiveHandle sub = nullptr;
    ASSERT_TRUE(TFileOpenArchiveView(archive, "sub", 1000, &sub));
    EXPECT_EQ(TFileLocateFile(sub, "kept.txt", 0, nullptr), TFileLocateResult::FolderFile);
    // The form sub\..\..\inside ends in the archive's own folder again and is refused all the
    // same: what counts is that the path leaves the folder on its way.
    const std::string folders[] = {"..", "../", "..\\", "sub\\..\\..", ".\\..", "...", ".. ", ". .\\x",
                                   "sub\\..\\..\\inside", "\\", outer.Path()};
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        for (ArchiveHandle parent : {archive, sub}) {
            // Starts as a valid handle, so the null below shows that a refused call clears it.
            ArchiveHandle view = archive;
            TFileSetLastError(0);
            EXPECT_FALSE(TFileOpenArchiveView(parent, folder.c_str(), 1000, &view));
            EXPECT_EQ(view, nullptr);
            EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
        }
    }
    TFileCloseArchive(sub);
    TFileCloseArchive(archive);
}

TEST_F(ArchiveFiles, LongNamesOpenWithoutAPrefixAndMustFitWithOne)
{
    // Another writer may store names of any length; the format bounds none.
    const std::string deep = "Data\\" + std::string(300, 'n') + ".txt";
    Entry entries[] = {{deep, Text(500, 3)}, {"Data\\short.txt", Text(20, 4)}};
    ArchiveHandle archive = OpenBytes(BuildArchive({entries[0], entries[1]}));
    ASSERT_NE(archive, nullptr);
    int end = -1;
    // The long name has 5 + 300 + 4 = 309 characters, so the walk is given a buffer of 1024.
    std::vector<Found> found = Enumerate(archive, "", 0x03, &end, 1024);
    EXPECT_EQ(found, (std::vector<Found>{{2, deep}, {2, "Data\\short.txt"}}));
    Bytes data;
    EXPECT_TRUE(ReadWhole(archive, deep.c_str(), &data));
    EXPECT_EQ(data, entries[0].data);
    EXPECT_EQ(TFileLocateFile(nullptr, deep.c_str(), 0, nullptr), TFileLocateResult::ArchiveFile);

    // Behind a view's prefix the joined name must fit: cut, it would name
    // another file.
    ArchiveHandle view = nullptr;
    ASSERT_TRUE(TFileOpenArchiveView(archive, "Data", 2000, &view));
    EXPECT_EQ(TFileLocateFile(view, "short.txt", 0, nullptr), TFileLocateResult::ArchiveFile);
    // Cutting 5 characters removes "Data\", which the view puts back in front. The joined 309
    // characters do not fit, so the file is not found through the view, although the archive
    // itself finds it.
    EXPECT_EQ(TFileLocateFile(view, deep.substr(5).c_str(), 0, nullptr), TFileLocateResult::NotFound);
    TFileCloseArchive(view);
    TFileCloseArchive(archive);
}

// ---- Lookups in tables that probes would walk far ---------------------------------------

// A record with a table built by hand; the tables count as loaded.
ArchiveRecord* TableRecord(std::vector<Zorvak::HashEntry> entries)
{
    // Made without a unit to read from, so the fields a lookup needs are all set here. The caller
    // owns the record and must register and close it.
    ArchiveRecord* record = ArchiveRecord::Create(1000, 0, "table");
    record->hashEntries = std::move(entries);
    record->header.hashCount = uint32_t(record->hashEntries.size());
    // 64 empty blocks, to match the block indexes from 0 to 63 that the test below draws. A larger
    // index would point past them.
    record->blocks.assign(64, ArchiveFileRecord{});
    record->tablesLoaded = true;
    return record;
}

TEST_F(ArchiveFiles, TheIndexOfALongRunAnswersAsTheProbeDoes)
{
    // Names whose entries crowd a table of 1024 slots: each has several
    // entries of mixed locales and platforms, around the wrap too, between
    // deleted and foreign slots, and only a few free slots.
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i)
        names.push_back("Data\\name" + std::to_string(i) + ".bin");
    // A fixed seed, so a failing round fails the same way again.
    uint32_t seed = 12345;
    // Gives a number from 0 to bound - 1. The shift drops the lowest bits, which repeat after
    // short cycles in a generator of this kind. bound must not be 0.
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    constexpr uint32_t Count = 1024;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<Zorvak::HashEntry> entries(Count);
        for (uint32_t slot = 0; slot < Count; ++slot) {
            Zorvak::HashEntry& e = entries[slot];
            // One draw from 0 to 99 decides the slot. From slot 300 on, 0 to 9 is deleted, 10 to
            // 19 foreign and the rest live, which leaves a run of at least 724 slots without a
            // free one. In round 3 the earlier slots are free for 0 to 14 and foreign for 15 to
            // 19.
            uint32_t kind = next(100);
            const std::string& name = names[next(uint32_t(names.size()))];
            e = {HashFileName(1, name.c_str()), HashFileName(2, name.c_str()), uint16_t(next(3)), uint8_t(next(2)), 0,
                 next(64)};
            // Free slots only near the start (none at all in rounds 0, 4,
            // 8...), so that a long run stays.
            if (slot < 300 && kind < uint32_t(round % 4) * 5)
                e.blockIndex = Zorvak::FreeSlot;
            else if (kind < 10)
                e.blockIndex = Zorvak::DeletedSlot;
            else if (kind < 20)
                e.checkA ^= 0x5A5A;  // someone else's entry
        }
        ArchiveRecord* record = TableRecord(entries);
        RegisterArchive(record);
        // Asks for 12 names with and without fallback, in 3 locales and on 2 platforms: 144
        // answers in a fixed order. Two lists can thus be compared entry by entry, and a
        // difference means that index and probe disagree.
        auto answers = [&](bool useIndex) {
            if (useIndex)
                record->hashIndex.Build(record->hashEntries);
            else
                record->hashIndex.Clear();
            std::vector<int32_t> found;
            for (const std::string& name : names)
                for (bool fallback : {false, true})
                    for (uint16_t locale : {0, 1, 2})
                        for (uint8_t platform : {0, 1}) {
                            // The wanted locale and platform are fields of the record, not
                            // arguments, so they must be set before the lookup.
                            record->currentLocale = locale;
                            record->currentPlatform = platform;
                            found.push_back(FindHashEntry(record, name.c_str(), fallback, nullptr));
                        }
            return found;
        };
        // The plain probe is the reference: its answers are taken with the index cleared, then the
        // same questions go to the index.
        std::vector<int32_t> probed = answers(false);
        std::vector<int32_t> indexed = answers(true);
        // Checked apart from the answers: with an inactive index the second list would come from
        // probing again, and the comparison would prove nothing.
        ASSERT_TRUE(record->hashIndex.Active()) << "long runs are indexed";
        EXPECT_EQ(indexed, probed);
        // Slots written while the index stands keep it exact.
        for (int change = 0; change < 200; ++change) {
            uint32_t slot = next(Count);
            Zorvak::HashEntry e = record->hashEntries[slot];
            uint32_t kind = next(3);
            const std::string& name = names[next(uint32_t(names.size()))];
            if (kind == 0)
                e.blockIndex = Zorvak::FreeSlot;
            else if (kind == 1)
                e.blockIndex = Zorvak::DeletedSlot;
            else
                e = {HashFileName(1, name.c_str()), HashFileName(2, name.c_str()), uint16_t(next(3)), uint8_t(next(2)),
                     0, next(64)};
            // Changes go through SetHashSlot because it updates the index along with the slot.
            // Writing to hashEntries directly would leave the index with stale answers.
            SetHashSlot(record, slot, e);
        }
        std::vector<int32_t> changed;
        // The changes add free slots and may break up the runs, so the index may no longer stand.
        // There is nothing to compare in that case.
        if (record->hashIndex.Active()) {
            record->currentLocale = 0;
            for (const std::string& name : names)
                changed.push_back(FindHashEntry(record, name.c_str(), true, nullptr));
            // The answers from the index are already stored, so it can be cleared and the same
            // table probed for the second opinion.
            record->hashIndex.Clear();
            for (size_t i = 0; i < names.size(); ++i)
                EXPECT_EQ(changed[i], FindHashEntry(record, names[i].c_str(), true, nullptr)) << names[i];
        }
        TFileCloseArchive(record);
    }
}

TEST_F(ArchiveFiles, AFullTableOfForeignLocalesIsIndexedAndStillFindsNothing)
{
    // 65536 slots, every one live, none of the wanted locale: each probe
    // would walk the whole table.
    constexpr uint32_t Count = 65536;
    std::vector<Entry> entries;
    // Two slots are left for the name list and the attributes: 65534 + 2 = 65536, so the table has
    // no free slot that would stop a probe.
    for (uint32_t i = 0; i < Count - 2; ++i) {
        Entry entry{"File" + std::to_string(i) + ".txt", Text(8, i)};
        entry.locale = 0x409;
        entries.push_back(std::move(entry));
    }
    ArchiveHandle archive = OpenBytes(BuildArchive(entries, {.hashCount = Count}));
    ASSERT_NE(archive, nullptr);
    // The entry is there but in locale 0x409, while the archive still asks for its starting
    // locale. This lookup is also what makes the index, as the next check shows.
    EXPECT_EQ(TFileLocateFile(archive, "File7.txt", 0, nullptr), TFileLocateResult::NotFound);
    EXPECT_TRUE(archive->hashIndex.Active());
    uint32_t free = 0;
    for (const Zorvak::HashEntry& e : archive->hashEntries)
        free += e.blockIndex == Zorvak::FreeSlot;
    EXPECT_EQ(free, 0u) << "with the name list and the attributes every slot is taken";
    // With the wanted locale changed, the same index must find the entry, so it cannot hold
    // answers made for one locale.
    archive->currentLocale = 0x409;
    EXPECT_EQ(TFileLocateFile(archive, "File7.txt", 0, nullptr), TFileLocateResult::ArchiveFile);
    Bytes data;
    // The number in the name is also the seed of the text, so the content proves that the right
    // one of 65534 entries was read.
    EXPECT_TRUE(ReadWhole(archive, "File65000.txt", &data));
    EXPECT_EQ(data, Text(8, 65000));
    TFileCloseArchive(archive);
}

// ---- Archives made by python3 and dd ----------------------------------------------------

std::string Sha1Hex(const Bytes& data)
{
    SHA1State state;
    SHA1::Init(&state);
    SHA1::Update(&state, data.data(), uint32_t(data.size()));
    uint8_t digest[20];
    SHA1::Final(&state, digest);
    char text[41];
    // Each pass writes two digits and a terminator, which the next pass overwrites. The last one
    // lands in text[40], so the array needs 41 characters.
    for (int i = 0; i < 20; ++i)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// sha1sum's line for a payload file.
std::string ToolSha1(const std::string& file)
{
    std::string text = TestSupport::ReadData("read\\sha1.txt");
    // The two spaces in front and the line break behind make the whole file name match, so a name
    // that is part of a longer one is not taken for it.
    size_t at = text.find("  " + file + "\n");
    // The digest is the 40 digits before the spaces. A missing line gives an empty string, which
    // cannot equal a real digest, so the test fails and does not pass by accident.
    return at == std::string::npos || at < 40 ? "" : text.substr(at - 40, 40);
}

TEST_F(ArchiveFiles, SectorsCompressedByPythonReadBackIdentical)
{
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    ArchiveHandle archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(TestSupport::DataPath("read\\py.zvk").c_str(), 1000, 0, &archive));
    // The five text files hold the same payload in different stored forms, so one digest serves
    // them all.
    std::string text = ToolSha1("py-text.bin");
    ASSERT_EQ(text.size(), 40u);
    for (const char* name : {"Text\\zlib.txt", "Text\\bz2.txt", "Text\\lzma.txt", "Text\\cipher.txt",
                             "Text\\single.txt"}) {
        SCOPED_TRACE(name);
        Bytes data;
        EXPECT_TRUE(ReadWhole(archive, name, &data, 0x100000)) << "74 sectors in one request";
        EXPECT_EQ(Sha1Hex(data), text);
        // Requests of 3000 bytes start inside sectors and cross their edges, while the read above
        // takes the file in one go.
        EXPECT_TRUE(ReadWhole(archive, name, &data, 3000));
        EXPECT_EQ(Sha1Hex(data), text);
    }
    Bytes data;
    EXPECT_TRUE(ReadWhole(archive, "Noise.bin", &data));
    EXPECT_EQ(Sha1Hex(data), ToolSha1("py-noise.bin"));
    int end = -1;
    // Noise.bin is the one file at the top. The five files under Text are missing from this count
    // because the walk does not go into subfolders.
    EXPECT_EQ(Enumerate(archive, "", 0x02, &end).size(), 1u);
    EXPECT_EQ(Enumerate(archive, "Text", 0x02, &end).size(), 5u);
    EXPECT_EQ(end, TFileEnumerateResult::End);
    TFileCloseArchive(archive);
}

TEST_F(ArchiveFiles, HostileArchivesGiveCleanErrors)
{
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    TestSupport::StderrCapture quiet;
    // The result of the open is dropped on purpose: the handle stays null when it fails, and the
    // callers check that.
    auto open = [](const char* file) {
        ArchiveHandle archive = nullptr;
        TFileOpenArchive(TestSupport::DataPath(std::string("read\\") + file).c_str(), 1000, 0, &archive);
        return archive;
    };
    Bytes data;
    ArchiveHandle archive = open("hostile-offset0.zvk");
    ASSERT_NE(archive, nullptr);
    // The header is found 512 bytes into the file, and positions inside the archive have to be
    // worked out from there for Raw.bin to read back.
    EXPECT_EQ(archive->headerPosition, 512u);
    EXPECT_TRUE(ReadWhole(archive, "Raw.bin", &data));
    TFileCloseArchive(archive);

    for (const char* file : {"hostile-counts.zvk", "hostile-truncated.zvk"}) {
        archive = open(file);
        ASSERT_NE(archive, nullptr) << file;
        // The archive opens in spite of its damaged tables, and a lookup in it answers that the
        // file is not there.
        EXPECT_EQ(TFileLocateFile(archive, "Plain.txt", 0, nullptr), 0) << file;
        TFileCloseArchive(archive);
    }

    archive = open("hostile-blockindex.zvk");
    ASSERT_NE(archive, nullptr);
    IOUnit* unit = nullptr;
    EXPECT_EQ(TFileOpenFileEx(archive, "Plain.txt", 0, &unit), 0);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_INVALID);
    // A bad entry costs its own file and no other; the same holds for the bad sector below.
    EXPECT_TRUE(ReadWhole(archive, "Raw.bin", &data));
    TFileCloseArchive(archive);

    archive = open("hostile-sector.zvk");
    ASSERT_NE(archive, nullptr);
    EXPECT_FALSE(ReadWhole(archive, "Raw.bin", &data)) << "sector 0 claims more than a sector";
    EXPECT_TRUE(ReadWhole(archive, "Plain.txt", &data));
    TFileCloseArchive(archive);
}

TEST_F(ArchiveFiles, AnEntryPast4GiBReadsAtItsFullPosition)
{
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    ArchiveHandle archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(TestSupport::DataPath("read\\sparse-5g.zvk").c_str(), 1000, 0, &archive));
    IOUnit* unit = nullptr;
    ASSERT_EQ(TFileOpenFileEx(archive, "Far.bin", 0, &unit), 1);
    // 4 GiB and 4096 bytes. Cut to 32 bits it would be 0x1000, a valid position near the start of
    // the file, so the digest below would then be taken from other bytes.
    EXPECT_EQ(TFileGetFilePosition(unit), 0x100001000ull);
    TFileCloseFile(unit);
    Bytes data;
    EXPECT_TRUE(ReadWhole(archive, "Far.bin", &data));
    EXPECT_EQ(Sha1Hex(data), ToolSha1("py-far.bin"));
    TFileCloseArchive(archive);
}

// ---- Threads ------------------------------------------------------------------------------

// Searches over every open archive while other threads open and close
// archives and enumerate: a search takes its own reference on each archive
// it looks into, so a handle closed meanwhile never frees a record under it.
TEST_F(ArchiveFiles, SearchesRaceOpensAndCloses)
{
    Entry shared{"Shared\\File.txt", Text(6000, 21), Storage::Sectored};
    const Bytes bytes = BuildArchive({shared, {"Other.txt", Text(50, 22)}});
    // Opened at the lowest priority used here and kept open, so the name can be found at every
    // moment, while the archives that come and go are searched before it.
    ArchiveHandle keeper = OpenBytes(bytes, 1);  // always holds the name
    std::atomic<bool> stop{false};
    // The threads count their failures, and the main thread checks the sum once they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 3; ++t)
        searchers.emplace_back([&] {
            while (!stop.load()) {
                Bytes data;
                if (!ReadWhole(nullptr, shared.name.c_str(), &data) || data != shared.data)
                    ++wrong;
            }
        });
    std::thread churn([&] {
        for (int i = 0; i < 300; ++i) {
            // Priorities from 1000 to 1002 put new archives at changing places in the search
            // order.
            ArchiveHandle archive = OpenBytes(bytes, 1000 + i % 3);
            int end = -1;
            if (i % 2)
                Enumerate(archive, "", 0x07, &end);
            TFileCloseArchive(archive);
        }
    });
    for (int i = 0; i < 300; ++i) {
        ArchiveHandle archive = OpenBytes(bytes, 2000);
        TFileCloseArchive(archive);
    }
    // The searchers are stopped after both opening loops have ended, so that they search during
    // the whole of the churn.
    churn.join();
    stop.store(true);
    for (std::thread& searcher : searchers)
        searcher.join();
    EXPECT_EQ(wrong.load(), 0);
    TFileCloseArchive(keeper);
}

// ---- Mutations ---------------------------------------------------------------------------

// Everything a caller can do with an archive, none of which may crash,
// hang or read outside its buffers, whatever the bytes.
void ExerciseArchive(const Bytes& bytes, const std::vector<Entry>& entries)
{
    // The results of the calls are ignored throughout: a damaged archive may fail or succeed in
    // any of them, and the test is that they return.
    ArchiveHandle archive = OpenBytes(bytes);
    if (!archive)
        return;
    int end = -1;
    // 0x0F sets the four enumeration bits, so the walk goes through subfolders, files, folders and
    // delete markers.
    Enumerate(archive, "", 0x0F, &end);
    for (const Entry& entry : entries) {
        Bytes data;
        // 1500 does not divide the sector size, so damaged sectors are also read from the middle
        // and across their edges.
        ReadWhole(archive, entry.name.c_str(), &data, 1500);
        uint8_t* loaded = nullptr;
        if (TFileLoadFile(entry.name.c_str(), archive, &loaded, nullptr))
            TFileUnloadFile(loaded);
    }
    ArchiveHandle view = nullptr;
    if (TFileOpenArchiveView(archive, "Data", 1, &view)) {
        Enumerate(view, "", 0x07, &end);
        TFileCloseArchive(view);
    }
    TFileCloseArchive(archive);
}

TEST_F(ArchiveFiles, MutatedArchivesNeverCrashHangOrOverread)
{
    std::vector<Entry> entries = {
        {"Data\\Plain.txt", Text(200, 1)},
        {"Data\\Zlib.txt", Text(5000, 2), Storage::Sectored},
        {"Data\\Cipher.txt", Text(4200, 3), Storage::Sectored, CompressionMethod::Zlib, true, true, true},
        {"Data\\Single.txt", Text(900, 4), Storage::SingleUnit},
        {"Old.txt", {}, Storage::Plain, CompressionMethod::Zlib, true, false, false, true, true},
    };
    Layout layout;
    // A small hash table and the extended block table, so that the single-byte changes below reach
    // both without making the archive large.
    const Bytes good = BuildArchive(entries, {.hashCount = 16, .extendedTable = true}, &layout);
    // The first loop exercises a whole archive for each byte, so the size sets the running time.
    ASSERT_LT(good.size(), 8000u);
    TestSupport::StderrCapture quiet;
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    // Every byte flipped in turn (a different bit each time), and in the
    // headers and tables, where it matters most, every bit.
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes bytes = good;
        // The shift leaves the top three bits, 0 to 7, which choose the bit to flip.
        bytes[i] ^= uint8_t(1u << (next() >> 29));
        ExerciseArchive(bytes, entries);
    }
    // The first 44 bytes get each of their bits flipped in turn, 352 archives in all.
    for (size_t i = 0; i < 44; ++i)
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bytes = good;
            bytes[i] ^= uint8_t(1u << bit);
            ExerciseArchive(bytes, entries);
        }
    // Every field of every block entry, and every hash entry's block index,
    // deciphered, set to values at the edges and enciphered again.
    for (uint32_t block = 0; block < layout.blockCount; ++block)
        for (int field = 0; field < 4; ++field)
            for (uint32_t value : {0u, 1u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x01000000u, 4095u, 4097u, next()}) {
                // A fresh copy for each value, so that one change at a time is tested.
                Bytes bytes = good;
                if (field == 3)
                    value |= next() & 0x8F0FFF00u;  // mostly flags
                // The helper deciphers and enciphers around the change, so the chosen value
                // reaches the code that reads the table. A change to the enciphered bytes would
                // give it a value nobody chose.
                PatchBlockEntry(bytes, layout, block, field, value);
                ExerciseArchive(bytes, entries);
            }
    for (const Entry& entry : entries)
        for (uint32_t index : {layout.blockCount, layout.blockCount - 1, 0xFFFFFFFDu, 0xFFFFFFFEu, next()}) {
            Bytes bytes = good;
            // Valid blocks under the wrong name are tried as well: with blockCount - 1, a name
            // leads to the data of another entry.
            PatchHashEntry(bytes, layout, entry.name.c_str(), index);
            ExerciseArchive(bytes, entries);
        }
    // Random bytes written over random places.
    for (int round = 0; round < 2000; ++round) {
        // Up to four bytes change at once, so damage in different places can act together, which
        // the single changes above do not reach.
        Bytes bytes = good;
        for (int k = 0; k < 4; ++k)
            bytes[next() % bytes.size()] = uint8_t(next() >> 24);
        ExerciseArchive(bytes, entries);
    }
    // Cut at every length, and extended.
    for (size_t length = 0; length < good.size(); length += 7)
        ExerciseArchive(Bytes(good.begin(), good.begin() + length), entries);
    for (size_t extra : {1u, 511u, 4096u, 70000u}) {
        Bytes bytes = good;
        // The bytes of the archive stay as they were; only what follows them changes, from a
        // single byte to many sectors.
        bytes.resize(bytes.size() + extra, 0xEE);
        ExerciseArchive(bytes, entries);
    }
    // The list of archives must be empty after all the runs: a handle or reference kept on some
    // error path would leave its record here.
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
}

}  // namespace
}  // namespace Vardmoor

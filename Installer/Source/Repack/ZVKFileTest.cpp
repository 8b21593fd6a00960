/*
 * Runs the archive wrappers against real archives written into scratch folders, and compares
 * severities, returned data and, where a text matters, the message. The library's own calls
 * prepare what a wrapper cannot, such as a deleted entry with its marker, and the wrappers then
 * read the result. Archives opened directly through the library are closed by hand at the end of
 * their test, while a ZVKArchive closes itself. Tests that compare messages first install a small
 * text table, so the expected strings do not depend on a language.
 */
#include "Repack/ZVKFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Repack/RepackTestSupport.h"
#include "SymbolTable.h"
#include "System/Hash/Hash.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;
using InstallerTest::WriteArchive;
using RepackTest::AllocationWatch;
using TestSupport::ScratchFolder;

namespace {
// Only one key has a text, so the support sentence shrinks to "!" and other keys show as their
// name in angle brackets: "{Error%dOpening%s}" with code 2 reads "<Error2Opening...>". It must
// live as long as messages are being made.
struct Keys {
    ScopedTable table{InstallerLocalization, {{"ContactTechSupport", "!"}}};
};
}  // namespace

TEST(ZVKArchive, OpensOnceAndClosesWhatever)
{
    Keys keys;
    ScratchFolder folder("ZVKArchive");
    ASSERT_TRUE(WriteArchive(folder / "a.zvk", {{"f", "x"}}));
    ASSERT_TRUE(WriteArchive(folder / "b.zvk", {{"g", "y"}}));
    ZVKArchive archive;
    // A closed wrapper has a null handle, which is named "<any>".
    EXPECT_EQ(archive.GetName(), "<any>");
    ASSERT_EQ(archive.Open(folder / "a.zvk", 7000).severity, InstallResult::SUCCESS);
    EXPECT_EQ(archive.GetName(), folder / "a.zvk");
    // The refusal names both paths, and the checks after it prove that the first archive stays
    // open under its own name.
    InstallResult second = archive.Open(folder / "b.zvk", 7000);
    EXPECT_EQ(second.message, "<File" + folder / "b.zvk" + "AlreadyOpenedAs" + folder / "a.zvk" +
                                  "> ! (ZVKArchive::Open)");
    EXPECT_EQ(archive.GetName(), folder / "a.zvk");
    EXPECT_EQ(archive.Close().severity, InstallResult::SUCCESS);
    EXPECT_FALSE(archive.IsOpen());
    // The second Close finds nothing open and still succeeds.
    EXPECT_EQ(archive.Close().severity, InstallResult::SUCCESS);
    // The 2 is the last-error code for a path that does not exist. After this failure the wrapper
    // must still count as closed.
    EXPECT_EQ(archive.Open(folder / "none.zvk", 1).message,
              "<Error2Opening" + folder / "none.zvk" + "> ! (ZVKArchive::Open)");
    EXPECT_FALSE(archive.IsOpen());
}

TEST(ZVKFile, OpensReadsAndReportsByName)
{
    Keys keys;
    ScratchFolder folder("ZVKFile");
    std::string data(10000, 'd');
    ArchiveHandle archive =
        InstallerTest::MakeArchive(folder / "files.zvk", {{"Data\\file.bin", data}, {"Data\\empty.bin", ""}});
    ASSERT_NE(archive, nullptr);

    ZVKFile file;
    EXPECT_FALSE(file.IsOpen());
    // The entry was stored with a backslash and is asked for with a slash, so either separator has
    // to find it.
    ASSERT_EQ(file.OpenFromArchive("Data/file.bin", archive).severity, InstallResult::SUCCESS);
    EXPECT_EQ(file.GetArchive(), archive);
    EXPECT_EQ(file.GetStoredCRC(), Hash::CRC32(data.data(), uint32_t(data.size()), 0));
    uint32_t size = 0;
    EXPECT_EQ(file.GetFileSize(&size).severity, InstallResult::SUCCESS);
    EXPECT_EQ(size, 10000u);
    std::string piece(4, '\0');
    // Offset 9996 plus 4 is exactly the size of 10000, the last range that may be read.
    EXPECT_EQ(file.Read(9996, 4, piece.data()).severity, InstallResult::SUCCESS);
    EXPECT_EQ(piece, "dddd");
    // A read past the end: the file, the archive and the archive's disk (its root).
    InstallResult r = file.Read(9998, 4, piece.data());
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    // The first three characters of the scratch path are its drive root, such as "C:\", which the
    // message gives as the disk.
    std::string expectedEnd = "in" + folder / "files.zvk" + "onDisk" + folder.Path().substr(0, 3) + "> ! (ZVKFile::Read)";
    // Only the tail is compared, because the head holds an error code this test does not fix. The
    // min keeps substr in range when the message is shorter than the expected tail, so that case
    // fails the comparison instead of throwing.
    EXPECT_EQ(r.message.substr(r.message.size() - std::min(r.message.size(), expectedEnd.size())), expectedEnd);
    EXPECT_EQ(file.OpenByName("Data\\empty.bin").severity, InstallResult::ERROR);  // open already
    EXPECT_EQ(file.Close().severity, InstallResult::SUCCESS);

    // By name alone, over every open archive.
    ASSERT_EQ(file.OpenByName("DATA\\FILE.BIN").severity, InstallResult::SUCCESS);
    // Needed before the next open, which would otherwise be refused because the wrapper is in use.
    file.Close();
    EXPECT_EQ(file.OpenByName("Data\\missing.bin").message,
              "<Error2OpeningData\\missing.binInArchive<any>> ! (ZVKFile::OpenFromArchive)");

    // Starts with two bytes, so an empty result proves the vector was cleared and not just left
    // alone.
    std::vector<uint8_t> bytes = {1, 2};
    EXPECT_EQ(ReadZVKFileIntoBuffer("Data\\empty.bin", archive, bytes).severity, InstallResult::SUCCESS);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(ReadZVKFileIntoBufferByName("Data\\file.bin", bytes).severity, InstallResult::SUCCESS);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
    // The vector still holds the 10000 bytes of the read before, so this shows that a failure
    // empties it too.
    EXPECT_EQ(ReadZVKFileIntoBuffer("Data\\missing.bin", archive, bytes).severity, InstallResult::ERROR);
    EXPECT_TRUE(bytes.empty());
    TFileCloseArchive(archive);
}

// The archive's word on a file's size decides nothing past the caller's
// bound, and the block comes from the fallible allocator: an ERROR naming
// the file either way, where the block used to end the program.
TEST(ZVKFile, AWholeReadIsBoundedAndNeverEndsTheProgram)
{
    Keys keys;
    ScratchFolder folder("ZVKFileBounded");
    const std::string data(10000, 'z');
    ASSERT_TRUE(WriteArchive(folder / "a.zvk", {{"Data\\Big.bin", data}}));
    ArchiveHandle archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive((folder / "a.zvk").c_str(), 1000, 0, &archive));
    // The file has 10000 bytes. The bound is the caller's limit, the ceiling the largest block the
    // allocator will give, and an empty message stands for success.
    struct Case {
        const char* name;
        uint32_t bound;
        uint64_t ceiling;  // 0: every block can be had
        const char* message;
    } cases[] = {
        {"at its bound", 10000, 0, ""},
        {"one byte past it", 9999, 0, "The file \"Data\\Big.bin\" is larger than 9999 bytes. ! (ReadZVKFileIntoBuffer)"},
        {"no room for its block", 10000, 9999,
         "There is not enough memory for 10000 bytes of \"Data\\Big.bin\". ! (ReadZVKFileIntoBuffer)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = {1};
        InstallResult r;
        {
            // The inner scope ends the watch before the expectations below build strings of their
            // own, so the ceiling applies to the read alone.
            AllocationWatch watch(c.ceiling);
            r = ReadZVKFileIntoBuffer("Data\\Big.bin", archive, bytes, c.bound);
        }
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.severity, *c.message ? InstallResult::ERROR : InstallResult::SUCCESS);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), *c.message ? "" : data);
    }
    TFileCloseArchive(archive);
}

TEST(ZVKEnumerator, NamesUnderAFolder)
{
    // No text table is installed, as only severities and names are compared here.
    ScratchFolder folder("ZVKEnumerator");
    std::string path = folder / "tree.zvk";
    ASSERT_TRUE(WriteArchive(path, {{"InstallCD\\Unpack\\a.txt", "a"},
                                    {"InstallCD\\Unpack\\German\\b.txt", "b"},
                                    {"InstallCD\\Unpack\\gone.txt", "g"},
                                    {"Other\\c.txt", "c"}}));
    {
        ArchiveHandle writable = nullptr;
        // The entry is deleted and a marker made under the same name, then the archive is closed
        // so that the reopening below reads the finished state.
        ASSERT_TRUE(TFileOpenArchive(path.c_str(), 1000, TFileOpenFlags::ReadWrite, &writable));
        ASSERT_EQ(TFileDeleteFile(writable, "InstallCD\\Unpack\\gone.txt", 0), 1);
        ASSERT_TRUE(TFileCreateDeleteMarker(writable, "InstallCD\\Unpack\\gone.txt"));
        ASSERT_TRUE(TFileCloseArchive(writable));
    }
    ArchiveHandle archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 1000, 0, &archive));
    auto names = [&](uint32_t flags, const char* pattern) {
        ZVKEnumerator enumerator;
        std::vector<std::string> found;
        EXPECT_EQ(enumerator.Open(archive, pattern, flags).severity, InstallResult::SUCCESS);
        // Success with an empty name is the end of the listing, so the name has to be tested
        // before it is stored.
        for (;;) {
            std::string name;
            bool marker = false;
            EXPECT_EQ(enumerator.Enumerate(&name, &marker).severity, InstallResult::SUCCESS);
            if (name.empty())
                break;
            found.push_back(name + (marker ? " (marker)" : ""));
        }
        // Sorting makes the comparison independent of the archive's order. Capitals sort before
        // small letters, so "German\b.txt" comes ahead of "a.txt".
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(names(3, "InstallCD\\Unpack\\"), (std::vector<std::string>{"German\\b.txt", "a.txt"}));
    EXPECT_EQ(names(2, "InstallCD\\Unpack\\"), (std::vector<std::string>{"a.txt"}));
    // Without the 1 the German folder is left out, and "gone.txt" appears only because the 8 asks
    // for markers; the two listings above do not show it.
    EXPECT_EQ(names(2 | 8, "InstallCD\\Unpack\\"), (std::vector<std::string>{"a.txt", "gone.txt (marker)"}));
    EXPECT_TRUE(names(3, "Nowhere\\").empty());

    ZVKEnumerator refused;
    EXPECT_EQ(refused.Open(archive, "", 0).severity, InstallResult::ERROR);  // neither files nor folders
    // The failed Open left the enumerator closed, so the same object can be opened now.
    EXPECT_EQ(refused.Open(archive, "", 2).severity, InstallResult::SUCCESS);
    EXPECT_EQ(refused.Open(archive, "", 2).severity, InstallResult::ERROR);  // open already
    TFileCloseArchive(archive);
}

/*
 * These tests drive InstallerFile, ReadFileIntoBuffer and LineWriter against real files in a
 * scratch folder, checking each result's severity, often its exact message, and the bytes left on
 * disk. Most open or create a file, act on it through the object, then read the path back
 * independently. Many steps lean on state left by earlier ones, such as a still open file or a
 * write offset, so their order matters. Where messages are compared, a Keys object must be alive
 * first, because it swaps the localization table for one that shows the keys.
 */
#include "Repack/InstallerFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstallerStrings.h"
#include "Repack/RepackTestSupport.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;
using RepackTest::AllocationWatch;
using TestSupport::ScratchFolder;

namespace {
// A file another handle holds open for reading without sharing writes: it
// opens for reading only. (Under Wine a read-only attribute does not stop a
// root user from writing.)
struct ReadOnlyHolder {
    // Sharing reads but not writes makes a later open that asks for write access fail, while a
    // read-only open still succeeds. The holder must therefore be made after the test has written
    // the file's contents.
    explicit ReadOnlyHolder(const std::string& path)
        : handle(CreateFileW(TestSupport::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             0, nullptr)) {}
    ~ReadOnlyHolder() { CloseHandle(handle); }
    HANDLE handle;
};

// Messages with their keys visible.
struct Keys {
    // With this table ContactTechSupport becomes "!", and other messages appear as their key with
    // the arguments in place, between angle brackets. Expected texts can then be spelled out
    // without any translated wording.
    ScopedTable table{InstallerLocalization, {{"ContactTechSupport", "!"}}};
};
}  // namespace

TEST(InstallerFile, OpensReadsAndRefusesASecondOpen)
{
    Keys keys;
    ScratchFolder folder("InstallerFileOpen");
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "a.txt", "hello"));
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "b.txt", "other"));
    // The path goes in with forward slashes, so the later path check proves that Open converts
    // them and does not just echo its argument.
    std::string forward = ReplaceChar(folder / "a.txt", '\\', '/');
    InstallerFile file;
    EXPECT_EQ(file.GetPathText(), "<unknown>");
    ASSERT_EQ(file.Open(forward).severity, InstallResult::SUCCESS);
    EXPECT_EQ(file.GetPathText(), folder / "a.txt");  // stored with backslashes
    // A second Open is refused while a file is held. The message names both the new path and the
    // one already open, and the first file stays usable for the reads below.
    InstallResult second = file.Open(folder / "b.txt");
    EXPECT_EQ(second.message, "<File" + folder / "b.txt" + "AlreadyOpenedAs" + folder / "a.txt" +
                                  "> ! (InstallerFile::Open)");
    uint32_t size = 0;
    EXPECT_EQ(file.GetFileSize(&size).severity, InstallResult::SUCCESS);
    EXPECT_EQ(size, 5u);
    char buffer[3];
    // The arguments are offset, count and destination: three bytes from offset 1 of "hello" are
    // "ell".
    EXPECT_EQ(file.Read(1, 3, buffer).severity, InstallResult::SUCCESS);
    EXPECT_EQ(std::string(buffer, 3), "ell");
    // Offset 4 of a five-byte file leaves one byte, so asking for three is an ERROR and not a
    // short read.
    InstallResult pastEnd = file.Read(4, 3, buffer);
    EXPECT_EQ(pastEnd.severity, InstallResult::ERROR);
    // The message ends with the first three characters of the folder's path, the drive part such
    // as "C:\", so the check is built from the folder in use.
    EXPECT_NE(pastEnd.message.find("onDisk" + folder.Path().substr(0, 3) + "> ! (InstallerFile::Read)"),
              std::string::npos)
        << pastEnd.message;
    // Succeeds on an open file, though the same call on a closed one is an error in the table
    // below.
    EXPECT_EQ(file.SetTypeAndCreator(1, 2).severity, InstallResult::SUCCESS);
    EXPECT_EQ(file.OpenRF(folder / "b.txt").severity, InstallResult::ERROR);
    EXPECT_EQ(file.Close().severity, InstallResult::SUCCESS);
    EXPECT_EQ(file.Close().severity, InstallResult::SUCCESS);  // harmless twice

    struct Closed {
        InstallResult result;
        const char* method;
    };
    // A braced list is evaluated in order, so these calls run one after another on the closed
    // file. Their results are kept and compared in the loop, where only the method name differs.
    const Closed closed[] = {
        {file.Read(0, 1, buffer), "Read"},
        {file.GetFileSize(&size), "GetFileSize"},
        {file.Overwrite(0, 1, "x"), "Overwrite"},
        {file.Resize(4), "Resize"},
        {file.SetTypeAndCreator(1, 2), "SetTypeAndCreator"},
        {file.SetFinderFlags(0), "SetFinderFlags"},
    };
    for (const Closed& c : closed)
        EXPECT_EQ(c.result.message, std::string("<CouldntOpenFile> ! (InstallerFile::") + c.method + ")");
    // The refusal does not depend on the file's state: OpenRF also failed above while a file was
    // open.
    EXPECT_EQ(file.OpenRF("x").message,
              "Resource forks are not supported on this platform. ! (InstallerFile::OpenRF)");
    // A failed Open names the path it was given and leaves the object closed, as the last check
    // confirms.
    EXPECT_EQ(file.Open(folder / "missing.txt").message,
              "<CouldntOpenFile" + folder / "missing.txt" + "> ! (InstallerFile::Open)");
    EXPECT_FALSE(file.IsOpen());
}

TEST(InstallerFile, FilesThatCannotBeWrittenOpenForReadingOnly)
{
    Keys keys;
    ScratchFolder folder("InstallerFileReadOnly");
    std::string path = folder / "ro.txt";
    ASSERT_TRUE(TestSupport::WriteBytes(path, "kept"));
    ReadOnlyHolder holder(path);
    ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);
    InstallerFile file;
    ASSERT_EQ(file.Open(path).severity, InstallResult::SUCCESS);
    char buffer[4];
    EXPECT_EQ(file.Read(0, 4, buffer).severity, InstallResult::SUCCESS);
    // Open reported SUCCESS although write access was not to be had, so the loss shows up only
    // here, at the first write. Callers can't take a successful Open as proof that they may write.
    EXPECT_EQ(file.Overwrite(0, 1, "x").message, "<ErrorWriting" + path + "> ! (InstallerFile::Overwrite)");
    file.Close();
    EXPECT_EQ(TestSupport::ReadBytes(path), "kept");
}

TEST(InstallerFile, CreateEmptiesAndResizes)
{
    ScratchFolder folder("InstallerFileCreate");
    std::string path = folder / "new.bin";
    ASSERT_TRUE(TestSupport::WriteBytes(path, "previous contents"));
    {
        // The inner scope destroys the object without a Close, so the destructor has to let go of
        // the file before its contents are read back.
        InstallerFile file;
        ASSERT_EQ(file.Create(path).severity, InstallResult::SUCCESS);
    }
    EXPECT_EQ(TestSupport::ReadBytes(path), "");  // created and let go: an empty file
    InstallerFile file;
    ASSERT_EQ(file.Create(path).severity, InstallResult::SUCCESS);
    // Three bytes written and then a resize to six leave "abc" followed by three zero bytes, which
    // is checked once the file has been closed.
    EXPECT_EQ(file.Overwrite(0, 3, "abc").severity, InstallResult::SUCCESS);
    EXPECT_EQ(file.Resize(6).severity, InstallResult::SUCCESS);
    // Creating again over the open file closes it first.
    std::string other = folder / "other.bin";
    ASSERT_EQ(file.Create(other).severity, InstallResult::SUCCESS);
    EXPECT_EQ(file.GetPathText(), other);
    // The explicit length is needed: without it the string would end at the first zero byte and
    // compare as "abc".
    EXPECT_EQ(TestSupport::ReadBytes(path), std::string("abc\0\0\0", 6));
    // Create-new (the conflict manager's placeholders) refuses an existing file.
    InstallerFile placeholder;
    // The refused call must also leave the existing file alone, so its six bytes are counted
    // afterwards.
    EXPECT_EQ(placeholder.Create(path, 0x800).severity, InstallResult::ERROR);
    EXPECT_EQ(TestSupport::ReadBytes(path).size(), 6u);
    EXPECT_EQ(placeholder.Create(folder / "fresh.bin", 0x800).severity, InstallResult::SUCCESS);
    // The parent folders do not exist and Create does not make them, so this is an ERROR.
    EXPECT_EQ(file.Create(folder / "no\\such\\folder\\x").severity, InstallResult::ERROR);
}

TEST(InstallerFile, ReadFileIntoBuffer)
{
    ScratchFolder folder("InstallerFileWhole");
    // The vector starts with a byte in it, so an empty result proves that the read cleared it.
    std::vector<uint8_t> bytes = {9};
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "empty", ""));
    EXPECT_EQ(ReadFileIntoBuffer(folder / "empty", bytes).severity, InstallResult::SUCCESS);
    EXPECT_TRUE(bytes.empty());
    // 70000 is more than 16 bits can hold, so a length cut to 16 bits would show up as a mismatch.
    std::string data(70000, 'q');
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "data", data));
    EXPECT_EQ(ReadFileIntoBuffer(folder / "data", bytes).severity, InstallResult::SUCCESS);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
    // The vector still holds the 70000 bytes of the read before. A failure must drop them, or a
    // caller could take old contents for the new file's.
    EXPECT_EQ(ReadFileIntoBuffer(folder / "missing", bytes).severity, InstallResult::ERROR);
    EXPECT_TRUE(bytes.empty());
}

// A whole read holds at most its bound, in a block from the fallible
// allocator: past the bound (the default one, a sparse file made on the
// Linux side), or where the address space has no room for the block, it is
// an ERROR naming the file and holds nothing, where the block used to end
// the program.
TEST(InstallerFile, AWholeReadIsBoundedAndNeverEndsTheProgram)
{
    Keys keys;
    ScratchFolder folder("InstallerFileBounded");
    const std::string small = folder / "small.bin", large = folder / "large.bin";
    const std::string data(1000, 'q');
    ASSERT_TRUE(TestSupport::WriteBytes(small, data));
    // The file is one byte longer than the default bound, 268435457 bytes. The echo runs only if
    // truncate succeeded, so comparing the output also checks the command.
    ASSERT_EQ(TestSupport::RunLinux("truncate -s " + std::to_string(MaxWholeFileBytes + 1ull) + " " +
                                    TestSupport::Quoted(large) + " && echo made"),
              "made\n");
    struct Case {
        const char* name;
        std::string path;
        uint32_t bound;
        uint64_t ceiling;  // 0: every block can be had
        std::string message;
    };
    // The bound is inclusive: 1000 bytes pass a bound of 1000 and fail one of 999. The last case
    // keeps the bound wide enough but sets the allocation ceiling to 999, so the refusal comes
    // from the block and not from the bound.
    const Case cases[] = {
        {"at its bound", small, 1000, 0, ""},
        {"one byte past it", small, 999, 0, "The file \"" + small + "\" is larger than 999 bytes. ! (ReadFileIntoBuffer)"},
        {"one byte past the default bound", large, MaxWholeFileBytes, 0,
         "The file \"" + large + "\" is larger than 268435456 bytes. ! (ReadFileIntoBuffer)"},
        {"no room for its block", small, 1000, 999,
         "There is not enough memory for 1000 bytes of \"" + small + "\". ! (ReadFileIntoBuffer)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = {1};
        InstallResult r;
        {
            // The watch lives just for the read, so the strings built by the checks below are
            // allocated after it has gone.
            AllocationWatch watch(c.ceiling);
            r = ReadFileIntoBuffer(c.path, bytes, c.bound);
        }
        if (c.message.empty()) {
            EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
        } else {
            EXPECT_EQ(r.severity, InstallResult::ERROR);
            EXPECT_EQ(r.message, c.message);
            EXPECT_TRUE(bytes.empty());
        }
    }
}

// A sparse file of 4 GiB, made on the Linux side, is reached through Z:.
TEST(InstallerFile, FilesOf4GiBOrMore)
{
    Keys keys;
    ScratchFolder folder("InstallerFileHuge");
    std::string path = folder / "huge.bin";
    ASSERT_EQ(TestSupport::RunLinux("truncate -s 4G " + TestSupport::Quoted(path) + " && echo made"), "made\n");
    InstallerFile file;
    ASSERT_EQ(file.Open(path).severity, InstallResult::SUCCESS);
    uint32_t size = 0;
    // 4 GiB is 4294967296, one more than 32 bits can hold. The size is therefore reported as
    // 0xFFFFFFFF with a WARNING, and a caller that looks at the number alone would take it for a
    // real length.
    InstallResult r = file.GetFileSize(&size);
    EXPECT_EQ(r.severity, InstallResult::WARNING);
    EXPECT_EQ(r.message, "<File" + path + "IsOver4GB> ! (InstallerFile::GetFileSize)");
    EXPECT_EQ(size, 0xFFFFFFFFu);
    file.Close();
    std::vector<uint8_t> bytes = {1};
    // For a whole read the same condition is an ERROR. The message still names GetFileSize, which
    // shows where the refusal began.
    r = ReadFileIntoBuffer(path, bytes);
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_EQ(r.message, "<File" + path + "IsOver4GB> ! (InstallerFile::GetFileSize)");
    EXPECT_TRUE(bytes.empty());
}

TEST(LineWriter, BuffersUntilMoreThan4095Bytes)
{
    ScratchFolder folder("LineWriter");
    std::string path = folder / "lines.txt";
    LineWriter writer;
    ASSERT_EQ(writer.Create(path).severity, InstallResult::SUCCESS);
    // The line end is written as CR LF, so "abc" takes five bytes in the buffer.
    writer.WriteLine("abc");
    EXPECT_EQ(writer.GetBuffer().size(), 5u);
    writer.Write(std::string(4090, 'x'));  // 4095 in all
    // At 4095 bytes nothing has been flushed, and the file is still as empty as Create left it.
    EXPECT_EQ(TestSupport::ReadBytes(path), "");
    EXPECT_EQ(writer.Write("y").severity, InstallResult::SUCCESS);  // 4096: everything goes
    EXPECT_TRUE(writer.GetBuffer().empty());
    EXPECT_EQ(writer.GetWriteOffset(), 4096u);
    EXPECT_EQ(TestSupport::ReadBytes(path), "abc\r\n" + std::string(4090, 'x') + "y");
    // "tail" and its line end add six bytes, which Close flushes: 4096 + 6 = 4102.
    writer.WriteLine("tail");
    EXPECT_EQ(writer.Close().severity, InstallResult::SUCCESS);
    EXPECT_EQ(TestSupport::ReadBytes(path).size(), 4102u);

    // Appending starts at the end; without a file, text stays in memory.
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "hundred.txt", std::string(100, 'h')));
    LineWriter append;
    // This line is written before there is a file. It waits in the buffer through OpenForAppend,
    // so the offset is still 100 after opening, and it reaches the file ahead of "added".
    append.WriteLine("kept in memory");
    ASSERT_EQ(append.OpenForAppend(folder / "hundred.txt").severity, InstallResult::SUCCESS);
    EXPECT_EQ(append.GetWriteOffset(), 100u);
    append.WriteLine("added");
    append.Close();
    EXPECT_EQ(TestSupport::ReadBytes(folder / "hundred.txt"),
              std::string(100, 'h') + "kept in memory\r\nadded\r\n");
}

TEST(LineWriter, AFailedFlushStillMovesOn)
{
    Keys keys;
    ScratchFolder folder("LineWriterFails");
    std::string path = folder / "ro.txt";
    ASSERT_TRUE(TestSupport::WriteBytes(path, "r"));
    ReadOnlyHolder holder(path);
    LineWriter writer;
    ASSERT_EQ(writer.OpenForAppend(path).severity, InstallResult::SUCCESS);  // opened read-only
    writer.WriteLine("lost");
    // Close flushes "lost" and its line end, six bytes, and passes on the write error. The offset
    // still moves from 1 to 7, the buffer is emptied and the file is closed, so the text is gone
    // and a later flush won't retry it.
    InstallResult r = writer.Close();
    EXPECT_EQ(r.message, "<ErrorWriting" + path + "> ! (InstallerFile::Overwrite)");
    EXPECT_TRUE(writer.GetBuffer().empty());
    EXPECT_EQ(writer.GetWriteOffset(), 7u);
    EXPECT_FALSE(writer.IsOpen());
}

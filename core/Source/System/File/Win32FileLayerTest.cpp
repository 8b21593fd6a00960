// The Win32 layer on real files in the Wine prefix, checked from the Linux
// side where it matters. Cases that root under Wine cannot produce are
// answered by the test layer as the platform would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/File/FileLocal.h"
#include "System/Time/Time.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::Quoted;
using TestSupport::RunLinux;
using TestSupport::TrimLineEnds;

namespace {

// Fixture for the tests below: googletest builds a fresh one per test, so each test works in its
// own scratch folder. P joins a name to that folder and leaves any '/' in the name as it is, which
// lets tests pass mixed separators to the layer.
struct Win32Layer : testing::Test {
    TestSupport::ScratchFolder folder{"win32"};
    std::string P(const std::string& name) const { return folder / name; }
    // Several tests expect a code of 0 after calls that succeed, so a code or chain entry left
    // over from an earlier test would fail them.
    void SetUp() override
    {
        Debug::SetErrorCode(0);
        Debug::ClearErrorChain();
    }
};

// A Copy request on the top of the stack (no entry point sends one).
bool CopyFile(const std::string& from, const std::string& to, bool overwrite)
{
    // The request starts zeroed, so the fields not set here are 0. Both paths are borrowed from
    // the caller's strings, which outlive the call.
    FileRequest request = {};
    request.operation = FileOp::Copy;
    request.path = from.c_str();
    request.secondPath = to.c_str();
    request.overwrite = overwrite;
    // This points into the request itself, so the request must stay where it is until Serve
    // returns.
    request.info = &request.infoRecord;
    return FileLocal::Serve(&request);
}

TEST_F(Win32Layer, OpenMissingFailsWithCodeAndChainText)
{
    std::string path = folder.Path() + "no/such.txt";
    // A made-up address that is not dereferenced: it tells an output left alone from one set to
    // null, which a null start value could not.
    FileHandle* file = reinterpret_cast<FileHandle*>(0x1);
    EXPECT_FALSE(File::Open(path.c_str(), 0x1005, &file));
    EXPECT_EQ(file, reinterpret_cast<FileHandle*>(0x1));  // untouched
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::OpenCreateClose);
    ASSERT_NE(Debug::GetErrorChain(), nullptr);
    // The path went in with '/' before such.txt and comes out with '\', so the message holds the
    // converted path and not the caller's text.
    EXPECT_STREQ(Debug::GetErrorChain()->message, ("Win32 Open - " + folder.Path() + "no\\such.txt").c_str());
}

// One file goes through the dispositions in turn, and its size tells them apart: 100 bytes after
// the refused create, 102 after the append, 0 after the truncation. The order matters, since each
// step starts from the size the last one left.
TEST_F(Win32Layer, OpenDispositions)
{
    std::string path = P("d.txt");
    TestSupport::WriteBytes(path, std::string(100, 'a'));
    FileHandle* file = nullptr;
    // Create new on an existing file fails and leaves it alone.
    EXPECT_FALSE(File::Open(path.c_str(), 0xC02, &file));
    EXPECT_EQ(TrimLineEnds(RunLinux("stat -c %s " + Quoted(path))), "100");
    // Append: the position is at the end.
    ASSERT_TRUE(File::Open(path.c_str(), 0x203, &file));
    int64_t position = -1;
    EXPECT_TRUE(File::GetPosition(file, &position));
    EXPECT_EQ(position, 100);
    // No seek comes first: the two bytes must land at offset 100, where the open left the
    // position.
    EXPECT_TRUE(File::WriteByValue(file, "zz", 2));
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(TrimLineEnds(RunLinux("stat -c %s " + Quoted(path))), "102");
    // Truncate.
    ASSERT_TRUE(File::Open(path.c_str(), 0x402, &file));
    // The cached size is already 0 right after the open, with no query in between, so the record
    // is filled after the truncation.
    EXPECT_EQ(File::GetCachedFileInfo(file)->size, 0);
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(TrimLineEnds(RunLinux("stat -c %s " + Quoted(path))), "0");
    // Without a disposition flag a missing file is made.
    ASSERT_TRUE(File::Open(P("new.txt").c_str(), 0x3, &file));
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(File::GetFileKind(P("new.txt").c_str()), FileKind::Regular);
}

TEST_F(Win32Layer, OpenRecordCarriesPathAndInfo)
{
    TestSupport::WriteBytes(P("r.txt"), "12345");
    // Path() ends in a separator, so the name can be appended directly. Turning every '\' into '/'
    // gives the open something to convert.
    std::string forward = folder.Path() + "r.txt";
    for (char& c : forward)
        if (c == '\\')
            c = '/';
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(forward.c_str(), 0x1005, &file));
    EXPECT_STREQ(file->path, P("r.txt").c_str());  // separators turned to '\'
    EXPECT_EQ(file->openFlags, 0x1005u);
    EXPECT_EQ(file->upperLink, nullptr);
    const FileInfo* info = File::GetCachedFileInfo(file);
    // The cached info is the record inside the handle, and its name is the handle's own path
    // pointer, not a copy. Neither may be used longer than the handle itself.
    EXPECT_EQ(info, &file->info);
    EXPECT_EQ(info->name, file->path);
    EXPECT_EQ(info->size, 5);
    EXPECT_EQ(info->kind, FileKind::Regular);
    EXPECT_EQ(info->normal, 1u);
    EXPECT_TRUE(File::Close(file));

    // The times and attributes come from the open file as the path gives them.
    RunLinux("chmod a-w " + Quoted(P("r.txt")));
    // One file with a time set beforehand and one that Linux has just made read-only, which Wine
    // shows as the ReadOnly attribute when no write bit is left.
    const struct {
        std::string path;
        bool readOnly;
    } files[] = {{TestSupport::DataPath("dated.txt"), false}, {P("r.txt"), true}};
    for (const auto& f : files) {
        FileInfo byPath = {};
        ASSERT_TRUE(File::GetFileInfo(f.path.c_str(), &byPath));
        ASSERT_TRUE(File::Open(f.path.c_str(), 0x1005, &file));
        info = File::GetCachedFileInfo(file);
        EXPECT_EQ(info->lastWriteTime, byPath.lastWriteTime) << f.path;
        EXPECT_EQ(info->creationTime, byPath.creationTime) << f.path;
        EXPECT_EQ(info->attributes, byPath.attributes) << f.path;
        // Comparing the two queries alone would miss an error they share, so the read-only bit is
        // also held against the known state of the file.
        EXPECT_EQ((info->attributes & FileAttribute::ReadOnly) != 0, f.readOnly) << f.path;
        EXPECT_EQ(info->normal, byPath.normal) << f.path;
        EXPECT_TRUE(File::Close(file));
    }
    RunLinux("chmod u+w " + Quoted(P("r.txt")));
}

// What the kept placeholders of an install are bounded by: the Wine
// server's descriptors, one for every file open in the prefix.
TEST_F(Win32Layer, TheServerTellsHowManyMoreFilesItCanOpen)
{
    // The first number of the row, the soft limit, counts: 20000 and not 524288. "unlimited" and
    // values beyond 32 bits, such as 99999999999, become 0xFFFFFFFF. A row without a number, a
    // missing row and empty text all give 0.
    const struct {
        const char* text;
        uint32_t limit;
    } cases[] = {
        {"Max processes             63704                63704                processes\n"
         "Max open files            20000                524288               files\n",
         20000},
        {"Max open files            unlimited            unlimited            files\n", 0xFFFFFFFF},
        {"Max open files            99999999999          99999999999          files\n", 0xFFFFFFFF},
        {"Max open files            soft                 hard                 files\n", 0},
        {"Max processes             63704                63704                processes\n", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(File::ParseOpenFileLimit(c.text), c.limit) << c.text;

    // Each file held open takes one; parallel tests open and close theirs
    // meanwhile, so only most of them must show.
    const uint32_t before = File::GetFreeFileDescriptors();
    // The test is about to hold 512 files open at once, so it stops here unless there is ample
    // room for them.
    ASSERT_GT(before, 1024u);
    std::vector<FileHandle*> open;
    for (int i = 0; i < 512; ++i) {
        FileHandle* file = nullptr;
        ASSERT_TRUE(File::Open(P("held" + std::to_string(i)).c_str(), 0x407, &file));
        open.push_back(file);
    }
    // Taken while all 512 handles are still open; after the closing loop the difference would be
    // gone.
    const uint32_t during = File::GetFreeFileDescriptors();
    for (FileHandle* file : open)
        EXPECT_TRUE(File::Close(file));
    // Half of the 512 must show. From 20000 free, anything up to 19743 passes, where 19488 would
    // be exact. Adding on the left avoids before - during, which would wrap to a huge unsigned
    // number if during were the larger.
    EXPECT_LT(during + 256, before);
}

TEST_F(Win32Layer, PositionalWritesMatchLinuxFileOnBothRoutes)
{
    std::string expected = TestSupport::ReadData("pattern.bin");
    ASSERT_EQ(expected.size(), 300000u);
    for (bool seek : {false, true}) {
        // The switch is not part of the fixture and stays set after the test, hence the call with
        // false once both routes have run.
        FileLocal::UseSeekPositionalIO(seek);
        std::string path = P(seek ? "seek.bin" : "overlapped.bin");
        FileHandle* file = nullptr;
        ASSERT_TRUE(File::Open(path.c_str(), 0x403, &file));
        // Back to front, in uneven pieces.
        const uint32_t pieces[] = {0, 1, 4097, 70000, 150001, 299999, 300000};
        // Seven boundaries make six pieces of 1, 4096, 65903, 80001, 149998 and 1 bytes. The first
        // write puts one byte at offset 299999 of an empty file and the rest fill the gap, so a
        // write that used the current position instead of the given offset would spoil the result.
        for (int i = 5; i >= 0; --i) {
            uint32_t count = pieces[i + 1] - pieces[i];
            // The count goes in as the bytes asked for and comes back as the bytes moved, so it is
            // set anew for each call.
            EXPECT_TRUE(File::WriteAt(file, &expected[pieces[i]], &count, pieces[i]));
            EXPECT_EQ(count, pieces[i + 1] - pieces[i]);
        }
        // Reading back at offsets, also across the end.
        std::string back(1000, '\0');
        uint32_t count = 1000;
        // Asking for 1000 bytes at 299500 in a file of 300000 succeeds with 500: a short read at
        // the end shows in the count, not in the result.
        EXPECT_TRUE(File::ReadAt(file, &back[0], &count, 299500));
        EXPECT_EQ(count, 500u);
        EXPECT_EQ(back.substr(0, 500), expected.substr(299500));
        count = 10;
        EXPECT_TRUE(File::ReadAt(file, &back[0], &count, 300000));  // at the end: nothing, no failure
        EXPECT_EQ(count, 0u);
        // For a read at an offset on the end, Windows reports end of file as an error. The layer
        // has to turn that into success with a count of 0 and leave no code behind.
        EXPECT_EQ(Debug::GetErrorCode(), 0u);
        // Only 5 of the 10 bytes exist from 299995 on. The exact form treats as a failure what
        // ReadAt reports as a short count.
        EXPECT_FALSE(File::ReadAtExact(file, &back[0], 10, 299995));
        EXPECT_TRUE(File::Close(file));
        // cmp prints nothing for equal files, so the word can come only from the echo behind it.
        EXPECT_EQ(TrimLineEnds(RunLinux("cmp " + Quoted(path) + " " + Quoted(TestSupport::DataPath("pattern.bin")) + " && echo same")),
                  "same");
    }
    FileLocal::UseSeekPositionalIO(false);
}

// An archive's one handle serves every thread that reads it; writes through
// it move its position as well.
TEST_F(Win32Layer, ThreadsSharingAHandleReadAtTheirOwnPositionsOnBothRoutes)
{
    std::string expected = TestSupport::ReadData("pattern.bin");
    const uint32_t size = uint32_t(expected.size());
    for (bool seek : {false, true}) {
        FileLocal::UseSeekPositionalIO(seek);
        std::string path = P(seek ? "shared-seek.bin" : "shared.bin");
        TestSupport::WriteBytes(path, expected);
        FileHandle* file = nullptr;
        ASSERT_TRUE(File::Open(path.c_str(), 0x1007, &file));
        std::atomic<int> wrong{0};
        auto reader = [&](uint32_t seed) {
            std::string buffer(70000, '\0');
            for (int i = 0; i < 1000; ++i) {
                // Unsigned arithmetic wraps by definition, and each seed gives a fixed series, so
                // a reader asks for the same ranges in every run even though the threads
                // interleave differently.
                seed = seed * 1103515245u + 12345u;
                // The position lies inside the file and the count runs from 1 to 65536, which the
                // buffer of 70000 can hold.
                uint32_t position = (seed >> 4) % size, count = 1 + (seed >> 12) % 65536;
                // A range may cross the end. With a size of 300000, a count of 5000 at position
                // 299000 must come back as 1000.
                uint32_t wanted = std::min(count, size - position);
                if (!File::ReadAt(file, &buffer[0], &count, position) || count != wanted ||
                    buffer.compare(0, count, expected, position, count) != 0)
                    ++wrong;
            }
        };
        // The bytes that are there already.
        auto writer = [&] {
            // Writing the bytes the file already holds keeps the expected contents the same
            // however the threads interleave; only the handle's position is disturbed. The modulus
            // keeps position + 4096 below the size, so the file does not grow and the readers'
            // wanted counts stay right.
            for (uint32_t i = 0; i < 1000; ++i) {
                uint32_t position = i * 4099 % (size - 4096), count = 4096;
                if (!File::WriteAt(file, &expected[position], &count, position) || count != 4096)
                    ++wrong;
            }
        };
        std::vector<std::thread> threads;
        for (uint32_t seed = 1; seed <= 4; ++seed)
            threads.emplace_back(reader, seed);
        threads.emplace_back(writer);
        // Every thread has to be done before the handle closes and before the counter is judged.
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(wrong.load(), 0) << (seek ? "seek route" : "handle route");
        EXPECT_TRUE(File::Close(file));
    }
    FileLocal::UseSeekPositionalIO(false);
}

// A write through the handle makes the next query read the size again; one
// that lands while another thread's query runs must not fail that query.
TEST_F(Win32Layer, InfoQueriesSucceedWhileAnotherThreadWrites)
{
    std::string path = P("queried.bin");
    TestSupport::WriteBytes(path, std::string(8192, 'q'));
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), 0x1007, &file));
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        char byte = 'w';
        while (!done.load()) {
            uint32_t count = 1;
            // Offsets wrap at 8192, so write number 8192 goes to offset 0 again. Without that the
            // file would grow and the size check in the query loop would fail.
            if (!File::WriteAt(file, &byte, &count, writes.load() % 8192)) {
                // The main loop waits for 20000 writes. This flag ends it when the writer gives up
                // before that, as the count would then stand still.
                writeFailed.store(true);
                return;
            }
            ++writes;
        }
    });
    int failed = 0;
    // The loop queries as often as it can while the writer works, and stops at the first failed
    // query or wrong size.
    while (writes.load() < 20000 && !writeFailed.load() && failed == 0) {
        FileInfo info;
        if (!File::GetOpenFileInfo(file, &info) || info.size != 8192)
            ++failed;
    }
    // The writer runs until it sees this flag. It is joined before the handle closes, because it
    // uses the handle up to its last pass.
    done.store(true);
    writer.join();
    EXPECT_FALSE(writeFailed.load());
    EXPECT_EQ(failed, 0) << "after " << writes.load() << " writes";
    EXPECT_TRUE(File::Close(file));
}

TEST_F(Win32Layer, SequentialWriteAndReadMoveThePosition)
{
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(P("s.txt").c_str(), 0x403, &file));
    EXPECT_EQ(File::GetCachedFileInfo(file)->size, 0);
    uint32_t count = 6;
    EXPECT_TRUE(File::Write(file, "abcdef", &count));
    EXPECT_EQ(count, 6u);
    FileInfo info;
    // The size was 0 at the open and is 6 here, so the query must not answer from what was stored
    // then.
    EXPECT_TRUE(File::GetOpenFileInfo(file, &info));
    EXPECT_EQ(info.size, 6);
    // Zero bytes succeed without touching the file.
    count = 0;
    // A null buffer is accepted only because the count is 0; a null buffer with a count of 3 fails
    // in ReadAndWriteFailuresReportCountsAndCodes.
    EXPECT_TRUE(File::Write(file, nullptr, &count));
    EXPECT_TRUE(File::ReadAt(file, nullptr, &count, 0));
    EXPECT_TRUE(File::Read(file, nullptr, &count));
    // Reads go on from where the last one stopped, and at the end read 0.
    ASSERT_TRUE(File::SetPosition(file, 1));
    char back[8] = {};
    // From position 1 of "abcdef", asking for 2 gives "bc" and moves to 3. Asking for 8 gives the
    // remaining "def", and the next read finds nothing and still succeeds.
    const struct {
        uint32_t asked, read;
        const char* bytes;
    } reads[] = {{2, 2, "bc"}, {8, 3, "def"}, {8, 0, ""}};
    for (const auto& r : reads) {
        count = r.asked;
        EXPECT_TRUE(File::Read(file, back, &count));
        EXPECT_EQ(std::string(back, count), r.bytes);
    }
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(RunLinux("cat " + Quoted(P("s.txt"))), "abcdef");
}

// The count after a failure depends on the direction: a failed write leaves the caller's number,
// while a failed read sets it to 0, so no caller takes unread buffer contents for data.
TEST_F(Win32Layer, ReadAndWriteFailuresReportCountsAndCodes)
{
    TestSupport::WriteBytes(P("ro.txt"), "data");
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(P("ro.txt").c_str(), 0x1001, &file));
    uint32_t count = 3;
    EXPECT_FALSE(File::WriteAt(file, "xyz", &count, 0));  // opened for reading only
    EXPECT_EQ(count, 3u);  // left as it was
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::Write);
    EXPECT_STREQ(Debug::GetErrorChain()->message, ("Win32 Write - " + P("ro.txt")).c_str());
    count = 3;
    EXPECT_FALSE(File::ReadAt(file, nullptr, &count, 0));
    EXPECT_EQ(count, 0u);  // cleared by the entry point on failure
    count = 3;
    EXPECT_FALSE(File::Read(file, nullptr, &count));
    EXPECT_EQ(count, 0u);
    // The count is 0 here after the failed read, and the call still fails. A negative position is
    // therefore refused before the rule that zero bytes succeed can apply.
    EXPECT_FALSE(File::ReadAt(file, &count, &count, -1));  // no negative positions
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::InvalidArgument);
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(RunLinux("cat " + Quoted(P("ro.txt"))), "data");

    // A record built by hand with no file behind it. Flush, seek and write must each refuse the
    // invalid handle. It did not come from Open, so it is not passed to Close.
    FileHandle closed = {};
    closed.handle = INVALID_HANDLE_VALUE;
    count = 1;
    EXPECT_FALSE(File::Flush(&closed));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(File::SetPosition(&closed, 0));
    EXPECT_FALSE(File::Write(&closed, "x", &count));
}

TEST_F(Win32Layer, SetSizeKeepsThePosition)
{
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(P("z.bin").c_str(), 0x403, &file));
    EXPECT_TRUE(File::WriteByValue(file, "0123456789", 10));
    EXPECT_TRUE(File::SetPosition(file, 4));
    // Windows sets the end of a file at the file pointer, so changing the size moves the pointer.
    // The layer has to put it back, here to 4.
    EXPECT_TRUE(File::SetSize(file, 3000000));  // grows
    int64_t position = 0;
    EXPECT_TRUE(File::GetPosition(file, &position));
    EXPECT_EQ(position, 4);
    EXPECT_EQ(File::GetCachedFileInfo(file)->size, 3000000);
    EXPECT_TRUE(File::Flush(file));
    EXPECT_EQ(TrimLineEnds(RunLinux("stat -c %s " + Quoted(P("z.bin")))), "3000000");
    // The new size is counted from the current position: 4 - 2 = 2, which keeps "01". The position
    // then lies beyond the end until the next seek.
    EXPECT_TRUE(File::SetSize(file, -2, FileOrigin::Current));  // shrinks to 2
    // One before the new end of 2 gives 1, which shows that the end is taken from the shrunken
    // file.
    EXPECT_TRUE(File::SetPosition(file, -1, FileOrigin::End));
    EXPECT_TRUE(File::GetPosition(file, &position));
    EXPECT_EQ(position, 1);
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(RunLinux("cat " + Quoted(P("z.bin"))), "01");
}

TEST_F(Win32Layer, ReopenKeepsWhatWasWritten)
{
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(P("re.txt").c_str(), 0x402, &file));
    EXPECT_TRUE(File::WriteByValue(file, "abc", 3));
    FileRequest request = {};
    request.operation = FileOp::Reopen;
    request.file = file;
    request.flags = FileOpen::Read;
    // The flags of the request are added to those of the handle: 0x402 with Read becomes 0x403.
    // OpenDispositions shows that opening with 0x402 empties a file, so a reopen must not apply
    // that part again, or "abc" would be lost.
    ASSERT_TRUE(FileLocal::Serve(&request));
    EXPECT_EQ(file->openFlags, 0x403u);
    char back[3];
    EXPECT_TRUE(File::ReadAtExact(file, back, 3, 0));
    EXPECT_EQ(std::string(back, 3), "abc");
    EXPECT_TRUE(File::Close(file));

    // A failed reopen leaves a record that fails every transfer and still closes.
    ASSERT_TRUE(File::Open(P("gone.txt").c_str(), 0x403, &file));
    HANDLE handle = file->handle;
    // The record's path is pointed at a name in a folder that does not exist, which makes the
    // reopen fail. The original pointer is kept and put back before Close, since the substitute
    // belongs to a local string.
    char* savedPath = file->path;
    std::string missing = P("missing\\x.txt");
    file->path = &missing[0];
    request.file = file;
    EXPECT_FALSE(FileLocal::Serve(&request));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::OpenCreateClose);
    EXPECT_STREQ(Debug::GetErrorChain()->message, "Win32 Close");
    // The old handle is not kept when the new open fails. The invalid value marks the record, so
    // later transfers are refused with InvalidArgument.
    EXPECT_EQ(file->handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(File::WriteByValue(file, "x", 1));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::InvalidArgument);
    (void)handle;
    file->path = savedPath;
    EXPECT_TRUE(File::Close(file));
}

TEST_F(Win32Layer, PathQueries)
{
    TestSupport::WriteBytes(P("q.txt"), "1234567");
    EXPECT_EQ(File::GetFileKind(P("q.txt").c_str()), FileKind::Regular);
    EXPECT_EQ(File::GetFileKind(folder.Path().c_str()), FileKind::Directory);
    EXPECT_EQ(File::GetFileKind(P("none").c_str()), FileKind::Missing);
    // Asking for the kind of a missing path is an answer, not an error, and leaves the code at 0.
    // GetFileInfo on the same path fails and sets one.
    EXPECT_EQ(Debug::GetErrorCode(), 0u);

    FileInfo info = {};
    EXPECT_FALSE(File::GetFileInfo(P("none").c_str(), &info));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::InvalidArgument);
    ASSERT_TRUE(File::GetFileInfo(P("q.txt").c_str(), &info));
    // A query by path has no handle whose path it could point to, so the name stays null, unlike
    // the info of an open file.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.size, 7);
    EXPECT_EQ(info.attributes & FileAttribute::Normal, FileAttribute::Normal);
    ASSERT_TRUE(File::GetFileInfo(folder.Path().c_str(), &info));
    EXPECT_EQ(info.kind, FileKind::Directory);
    EXPECT_TRUE(info.attributes & FileAttribute::Directory);
    EXPECT_FALSE(info.attributes & FileAttribute::ReparsePoint);
    // A link to a folder (a Unix symlink is a reparse point to Wine).
    ASSERT_EQ(RunLinux("mkdir " + Quoted(P("target")) + " && ln -s " + Quoted(P("target")) + " " +
                       Quoted(P("link")) + " && echo ok"),
              "ok\n");
    ASSERT_TRUE(File::GetFileInfo(P("link").c_str(), &info));
    EXPECT_EQ(info.kind, FileKind::Directory);
    // The kind says Directory for a link just as for a real folder. Code that walks a tree must
    // look at this bit if it is not to follow links.
    EXPECT_TRUE(info.attributes & FileAttribute::ReparsePoint);

    EXPECT_FALSE(File::IsReadOnly(P("q.txt").c_str()));
    // False covers a missing file too, so this answer alone does not show that a file exists and
    // can be written.
    EXPECT_FALSE(File::IsReadOnly(P("none").c_str()));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::InvalidArgument);
    EXPECT_GT(File::GetFreeSpace(P("q.txt").c_str()), 0u);
    EXPECT_EQ(File::GetFreeSpace(""), 0u);
}

TEST_F(Win32Layer, LastWriteTimeMatchesLinux)
{
    // A time that Linux set is read through the layer...
    FileInfo info = {};
    ASSERT_TRUE(File::GetFileInfo(TestSupport::DataPath("dated.txt").c_str(), &info));
    // Layer times count nanoseconds from the start of 2000, Unix times seconds from 1970; this is
    // the distance between the two. For dated.txt, 1234567890 - 946684800 = 287883090 seconds, and
    // a billion times that still fits in 64 bits.
    constexpr int64_t UnixSecondsAt2000 = 946684800;
    EXPECT_EQ(info.lastWriteTime, (1234567890 - UnixSecondsAt2000) * 1000000000LL);

    // ...and a time the layer sets is what Linux sees.
    TestSupport::WriteBytes(P("t.txt"), "t");
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(P("t.txt").c_str(), 0x1003, &file));
    FileRequest request = {};
    request.operation = FileOp::SetFileInfo;
    request.path = file->path;
    request.file = file;
    request.info = &request.infoRecord;
    // The mask names the fields of the record to apply. The rest of it is zero and must not reach
    // the file, or the creation time would be overwritten as well.
    request.setMask = FileSetMask::LastWriteTime | FileSetMask::Attributes;
    request.infoRecord.lastWriteTime = (1500000000 - UnixSecondsAt2000) * 1000000000LL;
    request.infoRecord.attributes = FileAttribute::ReadOnly;
    EXPECT_TRUE(FileLocal::Serve(&request));
    // Bits are cleared from the mask as they are served, so 0 means that both the time and the
    // attributes were applied.
    EXPECT_EQ(request.setMask, 0u);
    // The handle's cached record follows the change, so a later look at it does not show the old
    // time.
    EXPECT_EQ(file->info.lastWriteTime, request.infoRecord.lastWriteTime);
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(TrimLineEnds(RunLinux("stat -c %Y " + Quoted(P("t.txt")))), "1500000000");
    EXPECT_TRUE(File::IsReadOnly(P("t.txt").c_str()));
    EXPECT_TRUE(File::SetNormalAttributes(P("t.txt").c_str()));
    EXPECT_FALSE(File::IsReadOnly(P("t.txt").c_str()));

    // A bit the layer does not know fails, without a code.
    request = {};
    request.operation = FileOp::SetFileInfo;
    request.path = "x";
    request.setMask = 0x1;
    // Cleared just before the call, so that the 0 found afterwards belongs to this failure.
    Debug::SetErrorCode(0);
    EXPECT_FALSE(FileLocal::Serve(&request));
    EXPECT_EQ(Debug::GetErrorCode(), 0u);
}

TEST_F(Win32Layer, AbsolutePathsAndRoots)
{
    struct Case {
        const char* path;
        bool absolute;
        uint32_t root;
    };
    // The two answers are independent: "C:\" has a root of 3 but does not count as absolute, and
    // "C:x" has a root of 2. For network paths the root includes the separator after the share, 2
    // + 6 + 1 + 5 + 1 = 15, even where the text ends without it. The length can therefore be one
    // more than the string has, so it must not be used as an index unchecked.
    const Case cases[] = {
        {"C:\\x", true, 3},   {"C:/x", true, 3},  {"//s", true, 4},     {"\\\\s", true, 4},
        {"C:\\", false, 3},   {"C:x", false, 2},  {"/x", false, 0},     {"x", false, 0},
        {"", false, 0},       {"//server/share/dir", true, 15},        {"//server", true, 9},
        {"\\\\server\\share", true, 15},
    };
    for (const Case& c : cases) {
        // A path that is not absolute sets InvalidArgument, which would carry over into the next
        // case.
        Debug::SetErrorCode(0);
        EXPECT_EQ(File::IsAbsolutePath(c.path), c.absolute) << c.path;
        EXPECT_EQ(Debug::GetErrorCode(), c.absolute ? 0u : ErrorCode::InvalidArgument) << c.path;
        EXPECT_EQ(File::GetRootLength(c.path), c.root) << c.path;
    }
    EXPECT_EQ(File::GetRootLength(nullptr), 0u);
}

TEST_F(Win32Layer, WorkingDirectoryAndAbsolutePaths)
{
    // The working directory belongs to the whole process, so it is saved here and put back once
    // the relative paths are resolved.
    char saved[File::PathBufferSize];
    ASSERT_TRUE(File::GetWorkingDirectory(saved));
    ASSERT_TRUE(File::MakeDirectory(P("wd").c_str(), false));
    ASSERT_TRUE(File::SetWorkingDirectory(P("wd").c_str()));
    char now[File::PathBufferSize];
    ASSERT_TRUE(File::GetWorkingDirectory(now));
    EXPECT_EQ(std::string(now), P("wd"));

    char absolute[File::PathBufferSize];
    // The folder "sub" is never made: the path is worked out from the text and the working
    // directory. The result uses '/' throughout and keeps a trailing separator.
    ASSERT_TRUE(File::MakeAbsolutePath("sub/", absolute));
    std::string expected = P("wd\\sub/");
    for (char& c : expected)
        if (c == '\\')
            c = '/';
    EXPECT_EQ(std::string(absolute), expected);
    ASSERT_TRUE(File::MakeAbsolutePath("sub\\x", absolute));
    EXPECT_EQ(std::string(absolute), expected + "x");
    EXPECT_TRUE(File::SetWorkingDirectory(saved));
    EXPECT_FALSE(File::SetWorkingDirectory(nullptr));
}

TEST_F(Win32Layer, MakeDirectory)
{
    // Recursive over an existing tree, then further down.
    EXPECT_TRUE(File::MakeDirectory(P("a/b/c").c_str(), true));
    EXPECT_TRUE(File::MakeDirectory(P("a/b/c/").c_str(), true));
    EXPECT_EQ(TrimLineEnds(RunLinux("test -d " + Quoted(P("a\\b\\c")) + " && echo dir")), "dir");
    EXPECT_TRUE(File::MakeDirectoryWith(P("a\\b\\d").c_str(), false));
    // An empty path leaves nothing to make, which counts as success.
    EXPECT_TRUE(File::MakeDirectory("", true));

    // Non-recursive over an existing directory (a drive root too): success, no code.
    Debug::SetErrorCode(0);
    // Windows reports creating an existing folder as an error. The layer has to look at what holds
    // the name and succeed if it is a folder.
    EXPECT_TRUE(File::MakeDirectory(P("a").c_str(), false));
    EXPECT_TRUE(File::MakeDirectory("C:\\", false));
    EXPECT_EQ(Debug::GetErrorCode(), 0u);

    // A file holding the name: false either way, the file untouched.
    TestSupport::WriteBytes(P("file"), "keep");
    // This failure sets no code, so a caller has to go by the result; a code of 0 does not mean
    // that the folder exists.
    EXPECT_FALSE(File::MakeDirectory(P("file").c_str(), false));
    EXPECT_EQ(Debug::GetErrorCode(), 0u);
    EXPECT_EQ(RunLinux("test -f " + Quoted(P("file")) + " && cat " + Quoted(P("file"))), "keep");
    // Here a file stands where a parent folder is needed, and the recursive form does set a code.
    EXPECT_FALSE(File::MakeDirectory(P("file/under").c_str(), true));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(File::MakeDirectory(nullptr, false));

    // Open access still makes the folder.
    FileRequest request = {};
    request.operation = FileOp::MakeDirectory;
    std::string open = P("open");
    request.path = open.c_str();
    request.openAccess = 1;
    EXPECT_TRUE(FileLocal::Serve(&request));
    EXPECT_TRUE(File::IsDirectory(open.c_str()));

    // A prefix of 260 characters or more.
    std::string deep = folder.Path() + std::string(250, 'd') + "\\e";
    EXPECT_FALSE(File::MakeDirectory(deep.c_str(), true));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::InvalidArgument);
}

TEST_F(Win32Layer, DeleteMoveAndEnumerate)
{
    TestSupport::WriteBytes(P("one"), "1");
    TestSupport::WriteBytes(P("two"), "2");
    ASSERT_TRUE(File::MakeDirectory(P("sub").c_str(), false));
    // A move never replaces.
    EXPECT_FALSE(File::Move(P("one").c_str(), P("two").c_str()));
    EXPECT_EQ(RunLinux("cat " + Quoted(P("two"))), "2");
    EXPECT_TRUE(File::Move(P("one").c_str(), P("sub/one").c_str()));
    EXPECT_EQ(RunLinux("cat " + Quoted(P("sub\\one"))), "1");
    // A replacement does, in one step; never over a folder.
    EXPECT_TRUE(File::Replace(P("sub/one").c_str(), P("two").c_str()));
    EXPECT_EQ(RunLinux("cat " + Quoted(P("two"))), "1");
    EXPECT_FALSE(TestSupport::Exists(P("sub\\one")));
    TestSupport::WriteBytes(P("three"), "3");
    EXPECT_FALSE(File::Replace(P("three").c_str(), P("sub").c_str()));
    // This move can succeed only if the refused replacement left "three" in place. It also fills
    // "sub" for the check that a folder with contents is not deleted.
    EXPECT_TRUE(File::Move(P("three").c_str(), P("sub/one").c_str()));

    struct Listing {
        std::string text;
    } listing;
    // A lambda without captures converts to a plain function pointer, so the state travels through
    // userArgument, which Enumerate hands on in each entry.
    auto callback = [](FileEntry* entry) {
        auto* l = static_cast<Listing*>(entry->userArgument);
        l->text += std::string(entry->name) + (entry->isDirectory ? "/" : "") + ";";
        return true;
    };
    std::string root = folder.Path().substr(0, folder.Path().size() - 1);
    EXPECT_TRUE(File::Enumerate(root.c_str(), &listing, callback, false));
    // The entries are searched for one by one because a directory listing has no promised order.
    EXPECT_NE(listing.text.find("two;"), std::string::npos);
    EXPECT_NE(listing.text.find("sub/;"), std::string::npos);
    EXPECT_EQ(listing.text.find(".;"), std::string::npos);
    EXPECT_EQ(listing.text.find("one"), std::string::npos);  // not descended

    // A callback that stops the search.
    auto stop = [](FileEntry*) { return false; };
    // A callback that returns false makes the whole call return false, so that result does not by
    // itself mean the folder could not be read.
    EXPECT_FALSE(File::Enumerate(root.c_str(), nullptr, stop, false));

    EXPECT_FALSE(File::DeleteDirectory(P("sub").c_str()));  // not empty
    EXPECT_TRUE(File::Delete(P("sub/one").c_str()));
    EXPECT_FALSE(File::Delete(P("sub/one").c_str()));
    EXPECT_TRUE(File::DeleteDirectory(P("sub").c_str()));
    // With -A hidden names are listed too, so this also shows that the moves and the replacement
    // left no helper file behind.
    EXPECT_EQ(TrimLineEnds(RunLinux("ls -A " + Quoted(folder.Path()))), "two");
}

TEST_F(Win32Layer, EnumerateMissingDirectoryWritesToStderr)
{
    std::string missing = P("missing");
    TestSupport::StderrCapture capture;
    EXPECT_FALSE(File::Enumerate(missing.c_str(), nullptr, [](FileEntry*) { return true; }, false));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::InvalidArgument);
    EXPECT_EQ(capture.Text(), "failed to open " + missing + "\n");
}

TEST_F(Win32Layer, NonAsciiNamesReachTheDisk)
{
    // The names are spelled as UTF-8 bytes, so they do not depend on how the compiler reads the
    // source. A hex escape runs on through every following hex digit; 'r' and '.' end these, while
    // a letter from a to f would be swallowed.
    std::string dir = P("Z\xC3\xBCrich");             // Zürich
    std::string file = dir + "\\\xE3\x83\x95.txt";  // フ.txt
    ASSERT_TRUE(File::MakeDirectory(dir.c_str(), false));
    FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), 0x402, &handle));
    EXPECT_TRUE(File::WriteByValue(handle, "ok", 2));
    EXPECT_TRUE(File::Close(handle));
    // The Linux path is put together from the raw bytes, so the file is found only if the name on
    // disk is UTF-8 as well.
    EXPECT_EQ(RunLinux("cat " + Quoted(folder.Path()) + "/Z\xC3\xBCrich/\xE3\x83\x95.txt"), "ok");
    std::string name;
    auto callback = [](FileEntry* entry) {
        *static_cast<std::string*>(entry->userArgument) = entry->name;
        return true;
    };
    EXPECT_TRUE(File::Enumerate(dir.c_str(), &name, callback, false));
    EXPECT_EQ(name, "\xE3\x83\x95.txt");
}

TEST_F(Win32Layer, ReservedOperationIsUnsupported)
{
    FileRequest request = {};
    request.operation = FileOp::Reserved;
    EXPECT_FALSE(FileLocal::Serve(&request));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::NotSupported);
}

// ---- Copy ----------------------------------------------------------------------

TEST_F(Win32Layer, CopyMovesTenMebibyteChunks)
{
    std::string source = TestSupport::DataPath("big.bin");
    std::string target = P("big.copy");
    // The hook must be in place before the copy starts, since it records the requests that pass
    // through the layers.
    TestSupport::FileHook hook;
    ASSERT_TRUE(CopyFile(source, target, false));
    auto reads = hook.Of(FileOp::ReadAt);
    auto writes = hook.Of(FileOp::WriteAt);
    ASSERT_EQ(reads.size(), 3u);
    ASSERT_EQ(writes.size(), 3u);
    // Two chunks of 10485760 bytes and a last one of 5242880 make 26214400. Exactly three reads
    // are expected, so the copy stops when the size is reached and does not probe for the end with
    // a fourth.
    const uint32_t sizes[] = {0xA00000, 0xA00000, 0x500000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i].count, sizes[i]);
        EXPECT_EQ(reads[i].offset, int64_t(i) * 0xA00000);
        EXPECT_EQ(writes[i].offset, int64_t(i) * 0xA00000);
    }
    // The source opened through the top for shared reading.
    ASSERT_GE(hook.Of(FileOp::Open).size(), 2u);
    std::string md5 = TrimLineEnds(TestSupport::ReadData("big.md5"));
    EXPECT_EQ(TrimLineEnds(RunLinux("md5sum < " + Quoted(target) + " | cut -d' ' -f1")), md5);
}

TEST_F(Win32Layer, CopyOntoExistingFile)
{
    std::string source = P("src.txt"), target = P("dst.txt");
    TestSupport::WriteBytes(source, "new contents");
    TestSupport::WriteBytes(target, "old");
    RunLinux("cp " + Quoted(target) + " " + Quoted(P("dst.orig")));
    EXPECT_FALSE(CopyFile(source, target, false));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::OpenCreateClose);
    EXPECT_EQ(TrimLineEnds(RunLinux("cmp " + Quoted(target) + " " + Quoted(P("dst.orig")) + " && echo same")), "same");
    EXPECT_TRUE(CopyFile(source, target, true));
    EXPECT_EQ(RunLinux("cat " + Quoted(target)), "new contents");
    // Empty source: an empty destination.
    TestSupport::WriteBytes(P("empty"), "");
    EXPECT_TRUE(CopyFile(P("empty"), P("empty.copy"), false));
    EXPECT_EQ(TrimLineEnds(RunLinux("stat -c %s " + Quoted(P("empty.copy")))), "0");
    // Missing source.
    EXPECT_FALSE(CopyFile(P("nothing"), P("x"), true));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::CopySource);
    // Overwriting was allowed, yet no destination appears: the source has to be opened before the
    // destination is created.
    EXPECT_EQ(File::GetFileKind(P("x").c_str()), FileKind::Missing);
}

TEST_F(Win32Layer, FailedCopyLeavesNoDestination)
{
    std::string source = TestSupport::DataPath("big.bin");
    // The Nth transfer fails, as a full disc or a shrinking source would
    // make it; a source that yields nothing before its end is the last case.
    struct Fault {
        uint32_t operation;
        int nth;
        bool emptyRead;
    };
    const Fault faults[] = {{FileOp::WriteAt, 1, false}, {FileOp::WriteAt, 3, false},
                            {FileOp::ReadAt, 2, false},  {FileOp::ReadAt, 2, true}};
    for (const Fault& fault : faults) {
        std::string target = P("partial.bin");
        // Declared before the hook, which refers to it, so it outlives the hook; a new one for
        // each fault starts the count again.
        int seen = 0;
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
            // The counter moves only for the faulted operation, because && stops before ++seen for
            // any other. Returning false passes the request on to the layers below.
            if (request->operation != fault.operation || ++seen != fault.nth)
                return false;
            if (fault.emptyRead) {
                // Success with 0 bytes before the expected end. The copy must treat this as a
                // failure; accepting it would leave a short file or a loop that makes no progress.
                request->count = 0;
                *result = true;
            } else {
                Debug::SetErrorCode(fault.operation == FileOp::ReadAt ? ErrorCode::Read : ErrorCode::Write);
                *result = false;
            }
            return true;
        });
        EXPECT_FALSE(CopyFile(source, target, false)) << fault.nth;
        // Every fault uses the same target without overwriting, so a partial file left here would
        // also make the next copy fail at its open, before its fault is reached.
        EXPECT_EQ(File::GetFileKind(target.c_str()), FileKind::Missing) << fault.nth;
        // Each chunk is read before it is written, so a failure at write 3 comes after 3 reads and
        // one at write 1 after a single read. Both read faults strike at the second read. A higher
        // number would mean that the copy went on or tried again.
        EXPECT_EQ(hook.Of(FileOp::ReadAt).size(), size_t(fault.operation == FileOp::ReadAt ? 2 : fault.nth));
        // Both files were closed: the source can be opened for writing again.
        FileHandle* file = nullptr;
        EXPECT_TRUE(File::Open(source.c_str(), 0x1001, &file));
        EXPECT_TRUE(File::Close(file));
    }
}

TEST_F(Win32Layer, CopyIntoDeniedFolderClosesTheSource)
{
    // Root under Wine reads a read-only folder as writable; a layer above
    // answers as Windows would for a denied folder.
    std::string denied = P("denied");
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
        // Only opens whose path begins with the denied folder are answered here. The source lies
        // outside it and is opened by the real layer.
        if (request->operation == FileOp::Open && denied == std::string(request->path).substr(0, denied.size())) {
            // A hook that answers a request in place of the layer also has to leave the code and
            // the chain entry, because the copy passes them on to its caller.
            Debug::SetErrorCode(ErrorCode::OpenCreateClose);
            Debug::SetError(("Win32 Open - " + std::string(request->path)).c_str(), 4, 1);
            *result = false;
            return true;
        }
        return false;
    });
    TestSupport::WriteBytes(P("src"), "abc");
    EXPECT_FALSE(CopyFile(P("src"), denied + "\\x", true));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::OpenCreateClose);
    // The source was opened and closed again: it can be deleted.
    EXPECT_TRUE(File::Delete(P("src").c_str()));
}

}  // namespace

// The streaming layer over real servers: opens, reads planned chunk by
// chunk, the ".part" file as the Linux side sees it, and what a bad answer
// or a damaged ".part" leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "System/File/Streaming/StreamingTestSupport.h"
#include "System/Time/Time.h"

using namespace Vardmoor;
using namespace Vardmoor::StreamTest;

namespace {

// The test's own copy of the storage's chunk size. The ".part" header carries the same number, and
// a header with another value gets its table thrown away (the "size4k" case below).
constexpr uint32_t Chunk = 16384;
// 83154 bytes: five full chunks and a last one of 1234 bytes, so chunk 5 covers 81920-83153 and a
// stored table has six entries.
const int64_t SourceSize = 5 * 16384 + 1234;

std::string Plain() { return Base("lighttpd") + "/plain/"; }

// Records are looked up by normalized path, so the path goes through NormalizePath first; a raw
// path with other separators need not match the key. The callers allow for a null result.
StorageRecord* RecordOf(const std::string& path)
{
    char key[StreamingLimits::PathSize];
    Streaming::NormalizePath(path.c_str(), key);
    return Storage::GetRecord(nullptr, key, nullptr, 0, "", 0);
}

// A snapshot of the chunk states, in chunk order. Without a record the vector is empty, which
// fails a comparison with six states instead of crashing; code that indexes the result relies on
// the record being there.
std::vector<uint32_t> States(const std::string& path)
{
    std::vector<uint32_t> states;
    if (StorageRecord* record = RecordOf(path)) {
        // The storage thread changes entries too, so the copy is made under the storage lock; the
        // lock ends before the caller compares anything.
        LockHolder hold(Storage::GetLock());
        for (const ChunkEntry& chunk : record->chunks)
            states.push_back(chunk.state);
    }
    return states;
}

// Requests lighttpd logged for the plain source since the mark.
std::vector<std::string> Ranges(const ServerLog& log)
{
    std::vector<std::string> ranges;
    // The range is the last field of a log line, so everything after the last space is taken, such
    // as "bytes=0-32767".
    for (const std::string& line : log.NewLines())
        ranges.push_back(line.substr(line.rfind(' ') + 1));
    return ranges;
}

// Owns one open of a path and closes it at the end of the scope. The tests use inner scopes with
// it to decide when the handle goes away, for example before a ".part" is copied or inspected.
struct Opened {
    FileHandle* file = nullptr;
    // The result of the open is not reported here: a failed open leaves the pointer null, and the
    // tests check that pointer.
    explicit Opened(const std::string& path, uint32_t flags = FileOpen::Read) { File::Open(path.c_str(), flags, &file); }
    ~Opened()
    {
        if (file)
            File::Close(file);
    }
    // Returns what ReadAt returns and cuts the buffer to the count it reports. A failed read can
    // so be told by false and by an empty buffer, which several tests check separately.
    bool Read(int64_t offset, uint32_t length, Bytes* out)
    {
        out->assign(length, 0);
        // The count goes in as the wanted length and comes back as the length delivered.
        uint32_t count = length;
        bool ok = File::ReadAt(file, out->data(), &count, offset);
        out->resize(count);
        return ok;
    }
};

// Two files take the ordinary path: one the manifest does not know, and one whose disk copy
// already has the listed size of 5 bytes. Neither gets a streaming extension, and the complete one
// gets no ".part".
TEST(StreamingLayer, UnlistedAndCompleteFilesOpenPlain)
{
    ListedFolder folder("plainopen");
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "local.txt", "hello"));
    ASSERT_TRUE(folder.List("done.bin", 5, "t", 0, Plain()));
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "done.bin", "12345"));
    for (const char* name : {"local.txt", "done.bin"}) {
        Opened file(folder / name);
        ASSERT_NE(file.file, nullptr) << name;
        EXPECT_EQ(GetExtension(file.file), nullptr) << name;
        Bytes out;
        ASSERT_TRUE(file.Read(0, 5, &out));
        EXPECT_EQ(std::string(out.begin(), out.end()), name == std::string("done.bin") ? "12345" : "hello");
    }
    EXPECT_FALSE(TestSupport::Exists(folder / "done.bin.part"));
}

// The same bytes come from three source layouts, and the result must not depend on the layout.
// Each read is checked twice, against the source in memory and against what dd cuts from the
// original file.
TEST(StreamingLayer, ReadsEqualTheSourceAcrossChunksAndParts)
{
    struct Layout {
        const char* name;
        std::string prefix;
    } layouts[] = {{"plain", Plain()}, {"blocks", Base("lighttpd") + "/blkone/"}, {"parts", Base("lighttpd") + "/blk/"}};
    for (const Layout& layout : layouts) {
        ListedFolder folder(layout.name);
        ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, layout.prefix));
        Opened file(folder / "src.bin");
        ASSERT_NE(file.file, nullptr);
        ASSERT_NE(GetExtension(file.file), nullptr);
        // The size reported is the manifest's, although the ".part" behind the handle has a
        // header, a table and fewer chunks at this point.
        EXPECT_EQ(File::GetCachedFileInfo(file.file)->size, SourceSize);
        // Chunk borders, block borders (1000), part borders (40000), the end.
        const std::pair<int64_t, uint32_t> reads[] = {{16380, 10}, {39995, 10}, {999, 2}, {65530, 16500}, {SourceSize - 3, 3}};
        // For instance 16380 + 10 ends at 16389 and so crosses from chunk 0 to chunk 1, while
        // 65530 + 16500 ends at 82029 and touches chunks 3, 4 and 5.
        for (auto [offset, length] : reads) {
            Bytes out;
            ASSERT_TRUE(file.Read(offset, length, &out)) << layout.name << " " << offset;
            EXPECT_TRUE(out == Slice(Source(), size_t(offset), length)) << layout.name << " " << offset;
            // What dd of the original gives (cmp on the Linux side).
            ASSERT_TRUE(TestSupport::WriteBytes(folder / "got.bin", out));
            std::string cmp = TestSupport::RunLinux(
                "dd if=" + TestSupport::Quoted(TestSupport::DataPath("src.bin")) + " bs=1 skip=" + std::to_string(offset) +
                " count=" + std::to_string(length) + " status=none | cmp - " + TestSupport::Quoted(folder / "got.bin") +
                " && echo same");
            // cmp prints nothing for equal input, and "same" is echoed only if it succeeded; a
            // difference leaves its message in the output, which then shows in the failure.
            EXPECT_EQ(TestSupport::TrimLineEnds(cmp), "same") << layout.name << " " << offset;
        }
    }
}

// A read is widened to whole chunks, and neighbouring absent chunks are asked for together. Once
// stored, the same chunks are served without the server.
TEST(StreamingLayer, OneRequestPerRunAndNoneOnceStored)
{
    ListedFolder folder("runs");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Plain()));
    Opened file(folder / "src.bin");
    ServerLog log("access.log");
    Bytes out;
    // 10 bytes from 4 before the end of chunk 0: one run of two chunks.
    ASSERT_TRUE(file.Read(Chunk - 4, 10, &out));
    EXPECT_TRUE(out == Slice(Source(), Chunk - 4, 10));
    EXPECT_EQ(Ranges(log), (std::vector<std::string>{"bytes=0-32767"}));
    // A second mark in the log, so that the request counted above does not show up again.
    ServerLog again("access.log");
    ASSERT_TRUE(file.Read(0, 2 * Chunk, &out));
    EXPECT_TRUE(out == Slice(Source(), 0, 2 * Chunk));
    EXPECT_TRUE(again.NewLines().empty());
    // Past the end: nothing, and false.
    EXPECT_FALSE(file.Read(SourceSize + 5, 10, &out));
    EXPECT_TRUE(out.empty());
}

// A single read fetches at most one run of absent chunks. With absent, stored, absent in its range
// it stops after the first run and reports failure, but keeps what it got, so that a repeated read
// gets further.
TEST(StreamingLayer, AbsentStoredAbsentFetchesOneRunPerRead)
{
    ListedFolder folder("mixed");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Plain()));
    Opened file(folder / "src.bin");
    Bytes out;
    ASSERT_TRUE(file.Read(Chunk + 1, 10, &out));  // chunk 1 stored
    ServerLog log("access.log");
    // Chunk 0 is fetched, chunk 1 copied, chunk 2 is not fetched: false.
    EXPECT_FALSE(file.Read(0, 3 * Chunk, &out));
    EXPECT_EQ(Ranges(log), (std::vector<std::string>{"bytes=0-16383"}));
    // Now chunks 0 and 1 are stored and only chunk 2 is absent, which is a single run, so the same
    // read succeeds.
    ASSERT_TRUE(file.Read(0, 3 * Chunk, &out));
    EXPECT_TRUE(out == Slice(Source(), 0, 3 * Chunk));
}

// Unlike a read, Fetch goes on past stored chunks and asks for every absent run in its range, one
// request per run, so that later reads need none.
TEST(StreamingLayer, FetchDownloadsEachAbsentRunForTheReadsToCome)
{
    ListedFolder folder("fetch");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Plain()));
    Opened file(folder / "src.bin");
    Bytes out;
    ASSERT_TRUE(file.Read(Chunk + 1, 10, &out));  // chunk 1 stored
    StorageRecord* record = RecordOf(folder / "src.bin");
    ASSERT_NE(record, nullptr);
    ServerLog log("access.log");
    // Bytes 5 to 65540 touch chunks 0 to 4. Chunk 1 is stored and splits them into two runs: chunk
    // 0, then chunks 2 to 4, which is 32768-81919.
    record->Fetch(5, 4 * Chunk);
    // Past the end: only what the file holds.
    record->Fetch(SourceSize - 10, 1000);
    EXPECT_EQ(Ranges(log), (std::vector<std::string>{"bytes=0-16383", "bytes=32768-81919", "bytes=81920-83153"}));
    ServerLog again("access.log");
    // The whole file in one read: all six chunks must be there by now, as a read alone could not
    // fetch several separate runs.
    ASSERT_TRUE(file.Read(0, uint32_t(SourceSize), &out));
    EXPECT_TRUE(out == Source());
    // With nothing absent in the range, Fetch makes no request either.
    record->Fetch(0, uint32_t(SourceSize));
    EXPECT_TRUE(again.NewLines().empty());
}

// Two opens of one streamed path give the same handle, which is counted: closing it once must
// leave it usable for the other opener. Truncate on the second open must not reach the ".part",
// which the first still reads.
TEST(StreamingLayer, OpensShareOneHandle)
{
    ListedFolder folder("shared");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Plain()));
    FileHandle* first = nullptr;
    FileHandle* second = nullptr;
    ASSERT_TRUE(File::Open((folder / "src.bin").c_str(), FileOpen::Read, &first));
    ASSERT_TRUE(File::Open((folder / "src.bin").c_str(), FileOpen::Read | FileOpen::Truncate, &second));
    EXPECT_EQ(first, second);
    ASSERT_TRUE(File::Close(first));
    Bytes out(100);
    uint32_t count = 100;
    ASSERT_TRUE(File::ReadAt(second, out.data(), &count, 5));
    EXPECT_TRUE(out == Slice(Source(), 5, 100));
    ASSERT_TRUE(File::Close(second));
    // The truncating open did not empty the storage: reopened, chunk 0 is there.
    EXPECT_EQ(States(folder / "src.bin")[0], ChunkState::Stored);
    // Header, six entries and one slot: 52 + 120 + 16384 = 16556 bytes. The file grows by a slot
    // as a chunk arrives; it is not laid out at full size beforehand.
    EXPECT_EQ(TestSupport::LinuxFileSize(folder / "src.bin.part"), 52 + 20 * 6 + Chunk);
}

// A handle opened with write access still serves reads, but anything that would change the ".part"
// through it is refused, as its bytes are header, table and slots and not the file's own offsets.
TEST(StreamingLayer, WritesToAStreamedHandleAreRefused)
{
    ListedFolder folder("writes");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Plain()));
    Opened file(folder / "src.bin", FileOpen::Read | FileOpen::Write);
    Bytes out;
    ASSERT_TRUE(file.Read(0, 10, &out));
    // The read's chunk is written by the storage thread, so the handle is flushed before the hash
    // is taken; a late write would otherwise look like a change made by the refused calls.
    File::Flush(file.file);
    std::string before = folder.Linux("sha1sum <", "src.bin.part");
    uint32_t count = 4;
    EXPECT_FALSE(File::Write(file.file, "evil", &count));
    EXPECT_FALSE(File::WriteAt(file.file, "evil", &count, 0));
    EXPECT_FALSE(File::SetSize(file.file, 0));
    // A plain read of the handle would serve the ".part" bytes.
    FileRequest request = {};
    request.operation = FileOp::Read;
    request.file = file.file;
    EXPECT_FALSE(FileStack::GuardedRead(FileStack::FindStreamingLayer(), &request));
    EXPECT_EQ(folder.Linux("sha1sum <", "src.bin.part"), before);
}

// Pins the format on disk, little-endian: a 52-byte header (4 + 32 + 4 + 8 + 4), then 20 bytes per
// chunk (4 + 8 + 8), then the slots. Slots are handed out in order of arrival, not by chunk
// number.
TEST(StreamingLayer, PartFileLayoutAsLinuxSeesIt)
{
    ListedFolder folder("layout");
    // 16385 bytes: two chunks, the second one byte long.
    ASSERT_TRUE(folder.List("src.bin", Chunk + 1, "tag1", 0, Plain()));
    {
        Opened file(folder / "src.bin");
        Bytes out;
        // The one-byte last chunk takes the first slot, right behind the table at 52 + 40 = 92.
        // Its slot still has full length, so chunk 0 goes to 92 + 16384 = 16476.
        ASSERT_TRUE(file.Read(Chunk, 1, &out));  // chunk 1 arrives first
        ASSERT_TRUE(file.Read(0, 10, &out));
    }
    // Two full slots even though the file holds only 16385 bytes: 52 + 40 + 32768 = 32860.
    EXPECT_EQ(TestSupport::LinuxFileSize(folder / "src.bin.part"), 52 + 40 + 32768);
    // Header and entries, read by python's struct; slots compared with dd.
    std::string layout = TestSupport::RunLinux(
        "cd " + TestSupport::Quoted(folder.Path()) + " && python3 -c \"\n"
        "import struct\n"
        "b = open('src.bin.part', 'rb').read()\n"
        "v, tag, flags, size, chunk = struct.unpack('<I32sIqI', b[:52])\n"
        "print(v, tag.rstrip(b'\\\\0').decode(), flags, size, chunk)\n"
        "for i in range(2): print(*struct.unpack('<Iqq', b[52 + 20 * i:72 + 20 * i]))\n"
        "\" && dd if=src.bin.part bs=1 skip=92 count=1 status=none >slot0 && "
        "dd if=" + TestSupport::Quoted(TestSupport::DataPath("src.bin")) + " bs=1 skip=16384 count=1 status=none | cmp - slot0 && "
        "dd if=src.bin.part bs=1 skip=16476 count=16384 status=none >slot1 && "
        "dd if=" + TestSupport::Quoted(TestSupport::DataPath("src.bin")) + " bs=16384 count=1 status=none | cmp - slot1 && echo same");
    // Chunk 0 in the second slot, chunk 1 in the first.
    EXPECT_EQ(TestSupport::TrimLineEnds(layout), "2 tag1 0 16385 16384\n3 16476 0\n3 92 0\nsame");
}

// A ".part" made by one run, changed on the Linux side, then found by the
// first open of a later run (here: the same name in a fresh folder).
struct Reopened {
    // The ".part" is made in origin and copied to folder. Two folders are needed because records
    // go by path: the copy is met under a path that has no loaded record yet, so its table is read
    // from disk.
    ListedFolder origin;
    ListedFolder folder;
    explicit Reopened(const std::string& name) : origin((name + "-made").c_str()), folder(name.c_str()) {}
    // Chunks 2, 0 and 1 arrive, in that order.
    void Prepare()
    {
        // Fatal gtest assertions need a void function, so this cannot be part of the constructor.
        // A failure here leaves Prepare only and not the calling test.
        ASSERT_TRUE(origin.List("src.bin", SourceSize, "t", 0, Plain()));
        {
            // The inner scope closes the handle before the ".part" is copied, so that the copy
            // holds the finished slots and table.
            Opened file(origin / "src.bin");
            Bytes out;
            // Chunk 2 gets the first slot, then chunks 0 and 1 the second and third. A slot number
            // therefore never equals the chunk number, which makes a mix-up of the two visible.
            ASSERT_TRUE(file.Read(2 * Chunk, 10, &out));
            ASSERT_TRUE(file.Read(0, 2 * Chunk, &out));
        }
        TestSupport::RunLinux("cp " + TestSupport::Quoted(origin / "src.bin.part") + " " +
                              TestSupport::Quoted(folder / "src.bin.part"));
        // Listed only after the copy is in place; the first open then finds an existing ".part"
        // rather than starting a new one.
        ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Plain()));
    }
};

// Decides what a found ".part" is worth. Slots that lie whole inside the file are kept, and one
// that was cut off is dropped alone, but a header that does not fit the manifest or a table with
// an impossible position resets all chunks.
TEST(StreamingLayer, StoredChunksSurviveAndBadTablesReset)
{
    std::vector<uint32_t> three = {3, 3, 3, 0, 0, 0};
    std::vector<uint32_t> none(6, 0);
    // The changes aim at fixed offsets: the tag starts at 4, the chunk size at 48, and chunk n's
    // position at 56 + 20 * n. Octal 020 is 16, so "header" moves chunk 0 to byte 16, and "size4k"
    // writes 0x1000, which is 4096 instead of 16384.
    struct Case {
        const char* name;
        const char* change;  // shell over the copy, in its folder
        std::vector<uint32_t> states;
    } cases[] = {
        {"same", "true", three},
        {"longer", "truncate -s +5000 src.bin.part", three},
        // Cut into the last slot (chunk 1's): the first two slots stay.
        {"cut", "truncate -s -100 src.bin.part", {3, 0, 3, 0, 0, 0}},
        {"short", "truncate -s 100 src.bin.part", none},
        {"tag", "printf 'X' | dd of=src.bin.part bs=1 seek=4 conv=notrunc status=none", none},
        // Chunk 0's position pointing into the header.
        {"header", "printf '\\020\\000' | dd of=src.bin.part bs=1 seek=56 conv=notrunc status=none", none},
        // Chunk 1 given chunk 0's slot.
        {"dup", "dd if=src.bin.part of=src.bin.part bs=1 skip=56 seek=76 count=8 conv=notrunc status=none", none},
        {"size4k", "printf '\\000\\020' | dd of=src.bin.part bs=1 seek=48 conv=notrunc status=none", none},
    };
    for (const Case& c : cases) {
        Reopened r(c.name);
        r.Prepare();
        TestSupport::RunLinux("cd " + TestSupport::Quoted(r.folder.Path()) + " && " + c.change);
        // The mark is set before the open, so a request made while opening would count as well.
        ServerLog log("access.log");
        Opened file(r.folder / "src.bin");
        EXPECT_EQ(States(r.folder / "src.bin"), c.states) << c.name;
        int stored = int(std::count(c.states.begin(), c.states.end(), 3u));
        // Opening also brings the file to its proper length: the 5000 extra bytes of "longer" and
        // the partial slot of "cut" go away, and a reset leaves just 172 bytes of header and
        // table.
        EXPECT_EQ(TestSupport::LinuxFileSize(r.folder / "src.bin.part"), 52 + 120 + stored * int64_t(Chunk)) << c.name;
        // What is called stored reads right, without a request.
        for (size_t i = 0; i < c.states.size(); ++i) {
            // State 3 is Stored. Absent chunks are skipped, since reading them would fetch from
            // the server and spoil the check for no requests.
            if (c.states[i] != 3)
                continue;
            Bytes out;
            ASSERT_TRUE(file.Read(int64_t(i) * Chunk, Chunk, &out)) << c.name;
            EXPECT_TRUE(out == Slice(Source(), i * Chunk, Chunk)) << c.name << " " << i;
        }
        if (stored == 3) {
            // In one read: chunks 0 and 1 lie in slots back to back, chunk 2 before them.
            Bytes out;
            ASSERT_TRUE(file.Read(100, 3 * Chunk - 200, &out)) << c.name;
            EXPECT_TRUE(out == Slice(Source(), 100, 3 * Chunk - 200)) << c.name;
        }
        EXPECT_TRUE(log.NewLines().empty()) << c.name;
    }
}

// A file served from the disk ("file://"), as data.bin of its folder.
struct DiskSource {
    // The folder and the same content in memory, for tests that need more data than the common
    // source has and no web server. The file has to outlive the reads, so the struct is kept for
    // the whole test.
    TestSupport::ScratchFolder folder;
    Bytes bytes;
    DiskSource(const char* name, uint32_t chunks) : folder(name), bytes(size_t(chunks) * Chunk)
    {
        // The value depends on the byte's offset and, through i >> 14, on its chunk number, so the
        // content of a chunk depends on where in the file it belongs.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(((i * 2654435761u) >> 13) ^ (i >> 14));
        EXPECT_TRUE(TestSupport::WriteBytes(folder / "data.bin", bytes));
    }
    std::string Prefix() const { return "file://" + folder.Path(); }
};

// Bytes still on their way to the disk and, if asked for, the number of readers waiting for room.
// The tests poll it: zero bytes means the queued writes are finished and the entries can be
// compared.
uint64_t QueuedBytes(int* waiting = nullptr)
{
    uint64_t bytes = 0;
    int waiters = 0;
    Storage::GetQueueFigures(&bytes, &waiters);
    if (waiting)
        *waiting = waiters;
    return bytes;
}

// A chunk's entry may change while its batch is being flushed. The commit that follows must then
// leave that entry alone instead of marking it Stored, or Absent after a failed flush, from its
// older view.
TEST(StreamingLayer, ChunksChangedWhileACommitFlushesKeepWhatHappenedToThem)
{
    // 4 MiB in one request: one batch of slots, which the storage thread
    // flushes without the storage lock before it writes their entries.
    constexpr uint32_t Chunks = 256;
    // A chunk in the middle of the batch, so that its neighbours on both sides show whether the
    // commit handled just this one differently.
    constexpr uint32_t Changed = 100;
    DiskSource source("commit-source", Chunks);
    struct Case {
        const char* name;
        bool failFlush;  // and a later job brings the chunk again meanwhile
    } cases[] = {{"commit-absent", false}, {"commit-failed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListedFolder folder(c.name);
        ASSERT_TRUE(folder.List("data.bin", int64_t(Chunks) * Chunk, "t", 0, source.Prefix()));
        // On the heap, so that it can be closed by hand further down, before the ".part" is read
        // back and while the hook still exists.
        auto* file = new Opened(folder / "data.bin");
        ASSERT_NE(file->file, nullptr);
        StorageRecord* record = RecordOf(folder / "data.bin");
        ASSERT_NE(record, nullptr);
        // Makes the hook act on the first flush of this file only. It is swapped last in the
        // condition, so flushes of other files and other operations do not use it up.
        std::atomic<bool> flushed{false};
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
            if (request->operation != FileOp::Flush || request->file != file->file || flushed.exchange(true))
                return false;
            // The archive library finds the chunk bad.
            Storage::SetChunkRangeState(record, int64_t(Changed) * Chunk, 1, ChunkState::Absent);
            // Returning false lets the real flush go ahead; returning true below ends the request
            // with the hook's own result, here a failure.
            if (!c.failFlush)
                return false;
            // Plays a second download of the chunk that finishes during the flush: the buffer
            // comes from Storage, is filled with the right bytes and handed to QueueWrite, and is
            // not touched here afterwards.
            auto* again = static_cast<uint8_t*>(Storage::TakeRunBuffer(Chunk));
            memcpy(again, source.bytes.data() + size_t(Changed) * Chunk, Chunk);
            Storage::QueueWrite(record, record->below, file->file, again, int64_t(Changed) * Chunk, Chunk);
            *result = false;
            return true;
        });
        Bytes out;
        ASSERT_TRUE(file->Read(0, Chunks * Chunk, &out));
        EXPECT_TRUE(out == source.bytes);
        // The read returns once it has the data, before the batch is committed. Without this wait
        // the states below could be those from before the commit.
        ASSERT_TRUE(TestSupport::WaitUntil([] { return QueuedBytes() == 0; }));
        EXPECT_TRUE(flushed);
        // Absent: the chunk made absent, or the batch whose flush failed;
        // stored: the rest, or the chunk its later job wrote.
        std::vector<uint32_t> states(Chunks, c.failFlush ? ChunkState::Absent : ChunkState::Stored);
        // The changed chunk ends up opposite to its batch: Absent among 255 stored chunks, or
        // Stored among 255 absent ones.
        states[Changed] = c.failFlush ? ChunkState::Stored : ChunkState::Absent;
        EXPECT_EQ(States(folder / "data.bin"), states);
        // Closed here so that the file is read back only after the handle is gone.
        delete file;
        // The table on disk says the same, and a stored slot holds its chunk.
        std::string part = TestSupport::ReadBytes(folder / "data.bin.part");
        // 52 + 20 * 256 = 5172 bytes. Fatal, because the copies below read the table straight from
        // this buffer.
        ASSERT_GE(part.size(), 52u + 20 * Chunks);
        std::vector<uint32_t> onDisk;
        std::vector<uint32_t> badSlots;
        for (uint32_t i = 0; i < Chunks; ++i) {
            uint32_t state = 0;
            int64_t position = 0;
            // Entries are 20 bytes apart, so the 8-byte position is not aligned; memcpy reads it
            // without depending on alignment.
            memcpy(&state, part.data() + 52 + 20 * i, 4);
            memcpy(&position, part.data() + 56 + 20 * i, 8);
            onDisk.push_back(state);
            auto* want = reinterpret_cast<const char*>(source.bytes.data()) + size_t(i) * Chunk;
            // The sign is tested before the cast to unsigned, and the end of the slot before the
            // compare, so that a wrong position counts as a bad slot instead of reading outside
            // the buffer.
            if (state && (position < 0 || uint64_t(position) + Chunk > part.size() ||
                          part.compare(size_t(position), Chunk, want, Chunk) != 0))
                badSlots.push_back(i);
        }
        EXPECT_EQ(onDisk, states);
        EXPECT_TRUE(badSlots.empty());
    }
}

// Downloaded chunks wait in memory until the storage thread has written them. The bound on that
// queue makes a fast reader wait instead of letting memory grow with the file.
TEST(StreamingLayer, AReaderThatOutpacesTheDiskWaitsForRoomInTheWriteQueue)
{
    // A bound of four chunks; the storage thread's writes held until the
    // reader is seen waiting.
    constexpr uint32_t Chunks = 16;
    DiskSource source("bound-source", Chunks);
    ListedFolder folder("bound");
    ASSERT_TRUE(folder.List("data.bin", int64_t(Chunks) * Chunk, "t", 0, source.Prefix()));
    Opened file(folder / "data.bin");
    ASSERT_NE(file.file, nullptr);
    // Sets the limit back to 0 when the test ends, since it belongs to Storage as a whole and
    // would otherwise slow down later tests.
    struct Limit {
        Limit() { Storage::SetQueueLimit(4 * Chunk); }
        ~Limit() { Storage::SetQueueLimit(0); }
    } limit;
    // A manual-reset event: once set it stays set, so a single SetEvent lets the held write and
    // the later ones through.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
        if (request->operation == FileOp::WriteAt && request->file == file.file)
            WaitForSingleObject(release, INFINITE);
        // The write itself is not replaced, only delayed; false passes it on to the disk.
        return false;
    });
    std::atomic<bool> done{false};
    bool same = true;
    // A thread of its own, because the reader is going to block, and the test must go on to look
    // at the queue and release the writes.
    std::thread reader([&] {
        // Two chunks a read: a write job each.
        for (uint32_t i = 0; i < Chunks; i += 2) {
            Bytes out;
            // "&& same" stands last, so the read is still done after an earlier mismatch, and one
            // mismatch keeps the result false to the end.
            same = file.Read(int64_t(i) * Chunk, 2 * Chunk, &out) && out == Slice(source.bytes, i * Chunk, 2 * Chunk) && same;
        }
        done = true;
    });
    int waiting = 0;
    // "done" is part of the condition so that a reader which never has to wait ends the polling at
    // once; the checks below then fail without a long timeout.
    EXPECT_TRUE(TestSupport::WaitUntil([&] {
        QueuedBytes(&waiting);
        return waiting > 0 || done;
    }));
    // Two jobs fill the queue; the third read has its chunks and waits.
    EXPECT_EQ(QueuedBytes(&waiting), 4 * Chunk);
    // One waiter, with six of the sixteen chunks read: two jobs of two chunks are queued and the
    // third finds no room.
    EXPECT_EQ(waiting, 1);
    EXPECT_FALSE(done);
    // Must come before join: the reader can finish only once the writes go through, so joining
    // first would block forever.
    SetEvent(release);
    reader.join();
    CloseHandle(release);
    EXPECT_TRUE(same);
    EXPECT_TRUE(TestSupport::WaitUntil([] { return QueuedBytes() == 0; }));
    EXPECT_EQ(States(folder / "data.bin"), std::vector<uint32_t>(Chunks, ChunkState::Stored));
}

// Whatever goes wrong with an answer, the read fails with no bytes, the chunks stay Absent, and
// the ".part" keeps the exact content it had after the open. Nothing half received may be marked
// or written.
TEST(StreamingLayer, FailedFetchLeavesChunksAbsentAndPartUnchanged)
{
    for (const char* mode : {"drop", "short", "s404", "s500", "ignore", "stall"}) {
        // Only the stalled answer has to run into a timeout, so the timeouts are cut to a
        // hundredth for it and left alone for the others.
        Streaming::SetTimeoutDivisor(std::string(mode) == "stall" ? 100 : 1);
        ListedFolder folder(mode);
        ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Base("peer") + "/" + mode + "/plain/"));
        Opened file(folder / "src.bin");
        ASSERT_NE(file.file, nullptr);
        Bytes out;
        std::string before = folder.Linux("sha1sum <", "src.bin.part");
        Debug::ClearErrorChain();
        EXPECT_FALSE(file.Read(Chunk + 100, 100, &out)) << mode;
        // Put back right after the read, since the divisor is global and would also shorten the
        // timeouts of what follows.
        Streaming::SetTimeoutDivisor(1);
        EXPECT_TRUE(out.empty()) << mode;
        EXPECT_EQ(States(folder / "src.bin"), std::vector<uint32_t>(6, 0)) << mode;
        // Flushed first, so that a write wrongly queued by the failed read would have reached the
        // file and changed the hash.
        File::Flush(file.file);
        EXPECT_EQ(folder.Linux("sha1sum <", "src.bin.part"), before) << mode;
    }
    // A later good answer fills it.
    ListedFolder folder("flaky");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Base("peer") + "/flaky-5/plain/"));
    Opened file(folder / "src.bin");
    Bytes out;
    // The first answer from this source fails and the next is good. The failure must not stick to
    // the chunk: the same handle asks again and succeeds.
    EXPECT_FALSE(file.Read(0, 100, &out));
    ASSERT_TRUE(file.Read(0, 100, &out));
    EXPECT_TRUE(out == Slice(Source(), 0, 100));
}

// Path queries and listings show manifest entries as if they were on disk, merged with the real
// files.
TEST(StreamingLayer, PathQueriesAndEnumeration)
{
    ListedFolder folder("queries");
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "b-real.txt", "x"));
    ASSERT_TRUE(folder.Load("c-listed.bin;10;;\na-listed.bin;10;;\nfolder;0;;\n"));
    FileInfo info;
    // The entry of size 0 is a Directory to GetFileInfo but Regular to GetFileKind. The test holds
    // both answers fixed, so a change to either one shows up here.
    ASSERT_TRUE(File::GetFileInfo((folder / "folder").c_str(), &info));
    EXPECT_EQ(info.kind, FileKind::Directory);
    EXPECT_EQ(File::GetFileKind((folder / "folder").c_str()), FileKind::Regular);
    ASSERT_TRUE(File::GetFileInfo((folder / "a-listed.bin").c_str(), &info));
    EXPECT_EQ(info.size, 10);
    EXPECT_EQ(info.kind, FileKind::Regular);
    EXPECT_EQ(File::GetFileKind((folder / "missing").c_str()), FileKind::Missing);
    std::vector<std::string> names;
    // It captures nothing and gets the vector through userArgument. Directories are marked with a
    // trailing slash, so that name and kind are compared together.
    auto collect = [](FileEntry* entry) {
        static_cast<std::vector<std::string>*>(entry->userArgument)->push_back(std::string(entry->name) + (entry->isDirectory ? "/" : ""));
        return true;
    };
    ASSERT_TRUE(File::Enumerate(folder.Path().c_str(), &names, collect, false));
    // Names that start with "sources-" or a dot are not among those the test set up, so they are
    // dropped before the exact comparison.
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("sources-", 0) == 0 || n[0] == '.'; }), names.end());
    // The order is by name over both kinds: the manifest gives c before a, and the real file b
    // lands between them.
    EXPECT_EQ(names, (std::vector<std::string>{"a-listed.bin", "b-real.txt", "c-listed.bin", "folder/"}));
}

// GetPartPath turns the name of a streamed file into that of its ".part", so that an error names
// the file really being read; a path that is not streamed stays as it is.
TEST(StreamingLayer, FailingStreamedReadNamesThePartFile)
{
    ListedFolder folder("partname");
    ASSERT_TRUE(folder.List("game.zvk", 100, "t", 0, Plain()));
    {
        Opened file(folder / "game.zvk");
    }
    // The path is changed in place, so the buffer needs room for the added ".part".
    char path[260];
    String::Copy(path, (folder / "game.zvk").c_str(), sizeof path);
    Streaming::GetPartPath(path);
    EXPECT_EQ(std::string(path), folder / "game.zvk.part");
    String::Copy(path, (folder / "other.zvk").c_str(), sizeof path);
    Streaming::GetPartPath(path);
    EXPECT_EQ(std::string(path), folder / "other.zvk");
}

// A file counts as complete only if its entry carries flag 2 and it is on disk. Both files have
// their listed 5 bytes in the end, so the flag alone makes the difference.
TEST(StreamingLayer, CompleteWholeFileEntries)
{
    ListedFolder folder("complete");
    ASSERT_TRUE(folder.Load("whole.bin;5;t;2\nnotwhole.bin;5;t;0\n"));
    EXPECT_FALSE(Streaming::IsStreamedFileComplete((folder / "whole.bin").c_str()));
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "whole.bin", "12345"));
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "notwhole.bin", "12345"));
    EXPECT_TRUE(Streaming::IsStreamedFileComplete((folder / "whole.bin").c_str()));
    EXPECT_FALSE(Streaming::IsStreamedFileComplete((folder / "notwhole.bin").c_str()));
}

// The chunk the reader waits for is requested first. The rest follows in as few requests as there
// are gaps, over the same connection.
TEST(StreamingLayer, PrefetchedChunksGoInOneRequestOverOneConnection)
{
    // The peer's log: mode, path, range, connection.
    auto requests = [](const ServerLog& log) {
        std::vector<std::pair<std::string, std::string>> seen;
        for (const std::string& line : log.NewLines()) {
            std::istringstream fields(line);
            std::string mode, path, range, connection;
            fields >> mode >> path >> range >> connection;
            seen.push_back({range, connection});
        }
        return seen;
    };
    // Flag 2 with a read at 49157 fetches chunk 3, then 0-49151 and 65536-83153. Flag 1 with a
    // read at 65541 fetches chunk 4, then 0-65535, and leaves chunk 5 alone.
    struct Case {
        const char* name;
        uint32_t flags;
        int64_t offset;
        std::vector<std::string> ranges;  // the read's run first, then the prefetches
    } cases[] = {
        // The whole file wanted: what lies before and after the read, each in one request.
        {"whole", 2, 3 * Chunk + 5, {"49152-65535", "0-49151", "65536-83153"}},
        // From the ".part" file's length on: everything before the read in one request.
        {"fromlength", 1, 4 * Chunk + 5, {"65536-81919", "0-65535"}},
    };
    for (const Case& c : cases) {
        ListedFolder folder(c.name);
        ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", c.flags, Base("peer") + "/good/plain/"));
        ServerLog log("peer.log");
        Opened file(folder / "src.bin");
        Bytes out;
        ASSERT_TRUE(file.Read(c.offset, 10, &out)) << c.name;
        EXPECT_TRUE(out == Slice(Source(), size_t(c.offset), 10)) << c.name;
        std::vector<std::pair<std::string, std::string>> seen = requests(log);
        // Fatal, because the loop indexes the expected ranges by the number of requests seen.
        ASSERT_EQ(seen.size(), c.ranges.size()) << c.name;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, c.ranges[i]) << c.name;
            EXPECT_EQ(seen[i].second, seen[0].second) << c.name << ": the connection is kept alive";
        }
        // Each chunk of the runs is stored for itself, and reads back.
        ServerLog again("peer.log");
        // With flag 1 chunk 5 was not prefetched, so only the first 81920 bytes can be read back
        // without a new request.
        uint32_t fetched = uint32_t(c.flags == 2 ? SourceSize : 5 * Chunk);
        ASSERT_TRUE(file.Read(0, fetched, &out)) << c.name;
        EXPECT_TRUE(out == Slice(Source(), 0, fetched)) << c.name;
        EXPECT_TRUE(again.NewLines().empty()) << c.name;
    }
}

// Both ranges, 100-1099 and 2000-2999, lie in chunk 0. Whichever thread comes second must wait for
// the running download or find the chunk stored; in neither case may it ask again.
TEST(StreamingLayer, TwoReadersOfOneChunkMakeOneRequest)
{
    ListedFolder folder("readers");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Base("peer") + "/good/plain/"));
    Opened file(folder / "src.bin");
    ServerLog log("peer.log");
    Bytes a, b;
    bool okA = false, okB = false;
    // Each thread writes only its own buffer and flag, which are looked at after both joins, so
    // they need no lock.
    std::thread first([&] { okA = file.Read(100, 1000, &a); });
    std::thread second([&] { okB = file.Read(2000, 1000, &b); });
    first.join();
    second.join();
    EXPECT_TRUE(okA && okB);
    EXPECT_TRUE(a == Slice(Source(), 100, 1000));
    EXPECT_TRUE(b == Slice(Source(), 2000, 1000));
    EXPECT_EQ(log.NewLines().size(), 1u);
}

}  // namespace

namespace {

// Flag 4 lists a file without storage: it opens, but with no disk handle and no record. A read
// fails, since there is nowhere to put a chunk, and no ".part" may be created.
TEST(StreamingLayer, NoStorageEntriesOpenWithoutAFile)
{
    ListedFolder folder("nostorage");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 4, Plain()));
    Opened file(folder / "src.bin");
    ASSERT_NE(file.file, nullptr);
    EXPECT_EQ(file.file->handle, INVALID_HANDLE_VALUE);
    ASSERT_NE(GetExtension(file.file), nullptr);
    EXPECT_EQ(GetExtension(file.file)->record, nullptr);
    Bytes out;
    EXPECT_FALSE(file.Read(0, 10, &out));
    EXPECT_FALSE(TestSupport::Exists(folder / "src.bin.part"));
}

// Positions and lengths given to SetChunkRangeState may be anything. The range is cut to the
// file's chunks, touches a chunk if it overlaps it by a single byte, and the result tells whether
// something changed.
TEST(StreamingLayer, ChunkRangesStayInsideTheFile)
{
    ListedFolder folder("ranges");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Plain()));
    Opened file(folder / "src.bin");
    Bytes out;
    // Reads the whole file first, so the six chunks have real slots behind the states that are set
    // by hand below.
    ASSERT_TRUE(file.Read(0, uint32_t(SourceSize), &out));
    StorageRecord* record = GetExtension(file.file)->record;
    // Bytes 16383 and 16384 lie in chunks 0 and 1, so a length of 2 changes both. An offset of -5
    // becomes a huge unsigned position, which is past the end like 1 << 40 and changes nothing.
    struct Case {
        uint64_t position;
        uint32_t length;
        bool changes;
        std::vector<uint32_t> states;
    } cases[] = {
        {16383, 2, true, {0, 0, 3, 3, 3, 3}},
        {16384, 16384, true, {3, 0, 3, 3, 3, 3}},
        {5 * 16384, 0xFFFFFFFF, true, {3, 3, 3, 3, 3, 0}},  // clamped to the last chunk
        {uint64_t(1) << 40, 10, false, std::vector<uint32_t>(6, 3)},
        {uint64_t(-5), 10, false, std::vector<uint32_t>(6, 3)},  // a negative offset
        {100, 0, false, std::vector<uint32_t>(6, 3)},
    };
    for (const Case& c : cases) {
        {
            // Each case starts from six stored chunks. The lock covers just this loop and is
            // released before States below takes it itself.
            LockHolder hold(Storage::GetLock());
            for (ChunkEntry& chunk : record->chunks)
                chunk.state = ChunkState::Stored;
        }
        EXPECT_EQ(record->SetChunkRangeState(c.position, c.length, ChunkState::Absent), c.changes) << c.position;
        EXPECT_EQ(States(folder / "src.bin"), c.states) << c.position;
    }
}

TEST(StreamingLayer, HostilePartFilesLoadInBoundedTimeWithDistinctSlots)
{
    // Seeded: a ".part" of three stored chunks with its header and table
    // changed here and there, cut or grown anywhere, under its own size or
    // one of 2 GiB that its header may claim too.
    Reopened made("hostilepart");
    made.Prepare();
    const Bytes good = TestSupport::ReadByteVector(made.folder / "src.bin.part");
    // The fixed seed gives the same sequence in each run, so the round number in a failure is
    // enough to repeat it.
    std::mt19937 random(0x5EED);
    // 2 GiB, which is 131072 chunks and a table of 2621440 bytes, far more than the real file's
    // six entries.
    const int64_t Wild = int64_t(1) << 31;
    int kept = 0;
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE(round);
        Bytes part = good;
        int64_t size = random() % 4 ? SourceSize : Wild;
        // Half of the rounds with the large size also write it into the header at byte 40,
        // little-endian, so that the header agrees with the manifest while the slots behind it do
        // not.
        if (size == Wild && random() % 2)
            for (int i = 0; i < 8; ++i)
                part[40 + i] = uint8_t(uint64_t(Wild) >> (8 * i));
        // Up to three single bits within the 172 bytes of header and table. This happens before
        // the resize, while the buffer is sure to be that long.
        for (uint32_t flips = random() % 4; flips > 0; --flips)
            part[random() % 172] ^= uint8_t(1u << (random() % 8));
        if (random() % 3 == 0)
            part.resize(random() % (part.size() + 2 * Chunk));
        ListedFolder folder(("hostilepart" + std::to_string(round)).c_str());
        ASSERT_TRUE(TestSupport::WriteBytes(folder / "src.bin.part", part));
        ASSERT_TRUE(folder.List("src.bin", size, "t", 0, Plain()));
        // Rounded up to whole chunks: 83154 bytes give 6 entries and a table end of 172, and 2 GiB
        // gives 2621492.
        int64_t tableEnd = 52 + 20 * ((size + Chunk - 1) / Chunk);
        uint64_t started = Time::GetTickMilliseconds();
        {
            Opened file(folder / "src.bin");
            ASSERT_NE(file.file, nullptr);
            StorageRecord* record = GetExtension(file.file)->record;
            int64_t length = TestSupport::LinuxFileSize(folder / "src.bin.part");
            std::set<int64_t> slots;
            LockHolder hold(Storage::GetLock());
            for (const ChunkEntry& chunk : record->chunks) {
                // Only stored chunks promise a slot, so positions of absent ones are not looked
                // at. A stored slot must start on the slot grid behind the table, end inside the
                // file and belong to one chunk only.
                if (chunk.state != ChunkState::Stored)
                    continue;
                EXPECT_GE(chunk.position, tableEnd);
                EXPECT_EQ((chunk.position - tableEnd) % Chunk, 0);
                EXPECT_LE(chunk.position + Chunk, length);
                // insert reports false if the position is already in the set, which means that two
                // chunks claim the same slot.
                EXPECT_TRUE(slots.insert(chunk.position).second);
            }
            kept += !slots.empty();
        }
        // The work is bounded by the manifest's size, which is capped.
        EXPECT_LT(Time::GetTickMilliseconds() - started, 30000u);
    }
    // Without this the test would also pass if each damaged file were simply reset and no slot
    // ever checked.
    EXPECT_GT(kept, 0);  // not every change is a reset
}

// If a ".part" or a folder on the way to it is a link, the open fails with an error naming the
// link, rather than creating or changing a file somewhere else.
TEST(StreamingLayer, PartFilesNeverGoThroughALink)
{
    // Made on the Linux side: a folder link (a reparse point to Wine) and a
    // ".part" name that is a file link, both to a folder outside.
    ListedFolder folder("partlinks");
    TestSupport::ScratchFolder outside("partlinks-outside");
    ASSERT_EQ(TestSupport::RunLinux("cd " + TestSupport::Quoted(folder.Path()) + " && printf victim >" +
                                    TestSupport::Quoted(outside / "victim.part") + " && ln -s " +
                                    TestSupport::Quoted(outside.Path()) + " sub && ln -s " +
                                    TestSupport::Quoted(outside / "victim.part") + " file.bin.part && echo ok"),
              "ok\n");
    ASSERT_TRUE(folder.List("sub/x.bin", SourceSize, "t", 0, Plain()));
    ASSERT_TRUE(folder.List("file.bin", SourceSize, "t", 0, Plain()));
    for (const char* name : {"sub\\x.bin", "file.bin"}) {
        // Emptied before each open, so that the message searched for below comes from this open
        // and not from the one before.
        Debug::ClearErrorChain();
        Opened file(folder / name, FileOpen::Read | FileOpen::MustExist);
        EXPECT_EQ(file.file, nullptr) << name;  // nothing of its own on disk to fall back to
        std::vector<std::string> messages = ErrorMessages();
        bool named = false;
        // Compares only the start of the message, since what follows the colon depends on the
        // path.
        for (const std::string& m : messages)
            named = named || m.rfind("FileStack_Streaming::StreamingOpen - A link leads elsewhere: ", 0) == 0;
        EXPECT_TRUE(named) << name;
    }
    // The folder behind the links must hold just the one file with its old content: no new ".part"
    // through "sub", and no header written over "victim".
    EXPECT_EQ(TestSupport::RunLinux("cd " + TestSupport::Quoted(outside.Path()) + " && ls && cat victim.part"),
              "victim.part\nvictim");
}

TEST(StreamingLayer, FileSourceNamingAListedFileReadsTheDisk)
{
    // Through the top of the stack this read would wait on its own chunk.
    ListedFolder folder("selfsource");
    ASSERT_TRUE(folder.List("self.bin", 100, "t", 0, "file://" + folder.Path()));
    Opened file(folder / "self.bin");
    Bytes out;
    // Here the file is its own source and has no disk copy, so the read has to fail, and to return
    // at all.
    EXPECT_FALSE(file.Read(0, 10, &out));
    // The source is listed too (its disk copy shadowed by another size,
    // its own source failing): the disk copy is what is read.
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "disk.bin", Slice(Source(), 0, 200)));
    // Listed with 150 bytes while the disk copy has 200, so it does not count as complete, and its
    // own source answers with an error. Reading it through the streaming layer would therefore
    // fail.
    ASSERT_TRUE(folder.List("disk.bin", 150, "t", 0, Base("peer") + "/s404/"));
    ListedFolder other("selfsource2");
    ASSERT_TRUE(other.List("disk.bin", 150, "t", 0, "file://" + folder.Path()));
    Opened copy(other / "disk.bin");
    // Succeeds only if the bytes come from the 200-byte disk copy, of which the listed 150 are
    // used.
    ASSERT_TRUE(copy.Read(0, 150, &out));
    EXPECT_TRUE(out == Slice(Source(), 0, 150));
}

}  // namespace

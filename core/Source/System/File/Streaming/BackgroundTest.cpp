// The background download threads: idle while the queues are empty, a
// queued request fetched by one of them, and a request cancelled by a Flush
// before a thread takes it.
#include <gtest/gtest.h>

#include "System/File/Streaming/StreamingTestSupport.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

using namespace Vardmoor;
using namespace Vardmoor::StreamTest;

namespace {

constexpr uint32_t Chunk = 16384;
const int64_t SourceSize = 5 * 16384 + 1234;

DownloadRequest* Prefetch(FileHandle* file, uint32_t chunk)
{
    auto* segment = static_cast<ReadSegment*>(VM_ALLOC_ZERO(sizeof(ReadSegment), "test"));
    segment->start = int64_t(chunk) * Chunk;
    segment->fetchLength = Chunk;
    segment->kind = SegmentKind::Prefetch;
    return new DownloadRequest{file, 1, FileStack::FindStreamingLayer()->next, segment};
}

uint32_t StateOf(FileHandle* file, uint32_t chunk)
{
    LockHolder hold(Storage::GetLock());
    return GetExtension(file)->record->chunks[chunk].state;
}

TEST(StreamingBackground, ThreadsIdleWithEmptyQueues)
{
    long alive = 0, busy = 0;
    ASSERT_TRUE(TestSupport::WaitUntil([&] {
        Streaming::GetThreadMasks(&alive, &busy);
        return alive == 3;
    }));
    // Watched through a few rounds of their 100 ms waits: never busy.
    for (uint64_t start = Time::GetTickMilliseconds(); Time::GetTickMilliseconds() - start < 350;) {
        Streaming::GetThreadMasks(&alive, &busy);
        ASSERT_EQ(alive, 3);
        ASSERT_EQ(busy, 0);
        Thread::Sleep(1);
    }
    EXPECT_EQ(Streaming::FindIdleThread(), 0);
}

TEST(StreamingBackground, QueuedRequestIsFetchedAndCancelledOneIsNot)
{
    ListedFolder folder("background");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0, Base("peer") + "/good/plain/"));
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open((folder / "src.bin").c_str(), FileOpen::Read, &file));
    ServerLog log("peer.log");
    // Not woken: no thread takes it before the Flush cancels it.
    ASSERT_TRUE(Streaming::QueueRequest(2, Prefetch(file, 1), false));
    ASSERT_TRUE(File::Flush(file));
    // Woken: the thread that takes it fetches chunk 3.
    ASSERT_TRUE(Streaming::QueueRequest(0, Prefetch(file, 3), true));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return StateOf(file, 3) == ChunkState::Stored; }, 10000));
    EXPECT_TRUE(TestSupport::WaitUntil([&] {
        long alive = 0, busy = 0;
        Streaming::GetThreadMasks(&alive, &busy);
        return busy == 0;
    }));
    EXPECT_EQ(StateOf(file, 1), ChunkState::Absent);
    std::vector<std::string> lines = log.NewLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("good plain/src.bin 49152-65535 ", 0), 0u) << lines[0];
    Bytes out(100);
    uint32_t count = 100;
    ASSERT_TRUE(File::ReadAt(file, out.data(), &count, 3 * Chunk + 7));
    EXPECT_TRUE(out == Slice(Source(), 3 * Chunk + 7, 100));
    File::Close(file);
}

}  // namespace

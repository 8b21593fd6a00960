// What a crash can leave of a ".part" file: at every write of a short
// streaming session, the writes since the last flush may all be lost, all be
// there, only those to the header and table, or those and the newest slot,
// whole or cut in half; each such file must load with no chunk called stored
// whose slot holds other bytes. The session fetches one chunk damaged and,
// once it is called absent as the archive library does, fetches it again
// into the same slot.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "System/File/Streaming/StreamingTestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::StreamTest;

namespace {

constexpr uint32_t Chunk = 16384;
const int64_t SourceSize = 5 * 16384 + 1234;
const int64_t TableEnd = 52 + 20 * 6;
// In chunk 2: the first answer that holds it comes with every byte changed.
const int64_t Damaged = 2 * 16384 + 777;

struct Op {
    char kind;  // 'w' write, 's' size, 'f' flush
    int64_t offset;
    Bytes data;
};

void Apply(Bytes& file, const Op& op)
{
    if (op.kind == 's') {
        file.resize(size_t(op.offset));
    } else if (op.kind == 'w') {
        if (file.size() < op.offset + op.data.size())
            file.resize(size_t(op.offset + op.data.size()));
        std::copy(op.data.begin(), op.data.end(), file.begin() + op.offset);
    }
}

TEST(StreamingStorage, EveryCrashPointLoadsOnlyGoodChunks)
{
    ListedFolder folder("sweep");
    ASSERT_TRUE(folder.List("src.bin", SourceSize, "t", 0,
                            Base("peer") + "/invertonce-" + std::to_string(Damaged) + "/plain/"));
    std::string streamed = folder / "src.bin";
    std::vector<Op> ops;
    std::mutex mutex;
    {
        // Beneath the streaming layer: the ".part" file's own requests.
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
            if (!request->file || !request->file->path || !String::EqualNoCase(request->file->path, streamed.c_str()))
                return false;
            std::lock_guard<std::mutex> hold(mutex);
            auto* bytes = static_cast<const uint8_t*>(request->buffer);
            if (request->operation == FileOp::WriteAt)
                ops.push_back({'w', request->offset, Bytes(bytes, bytes + request->count)});
            else if (request->operation == FileOp::SetSize)
                ops.push_back({'s', request->offset, {}});
            else if (request->operation == FileOp::Flush)
                ops.push_back({'f', 0, {}});
            return false;
        });
        FileHandle* file = nullptr;
        ASSERT_TRUE(File::Open(streamed.c_str(), FileOpen::Read, &file));
        Bytes out(2 * Chunk);
        uint32_t count = Chunk;
        ASSERT_TRUE(File::ReadAt(file, out.data(), &count, 2 * Chunk));
        count = 2 * Chunk;
        ASSERT_TRUE(File::ReadAt(file, out.data(), &count, 0));
        ASSERT_TRUE(File::Flush(file));
        count = 1000;
        ASSERT_TRUE(File::ReadAt(file, out.data(), &count, 5 * Chunk));
        count = 10;
        ASSERT_TRUE(File::ReadAt(file, out.data(), &count, 4 * Chunk));
        ASSERT_TRUE(File::Flush(file));
        // Chunk 2's bytes proved bad: called absent, fetched again, rewritten.
        char key[StreamingLimits::PathSize];
        Streaming::NormalizePath(streamed.c_str(), key);
        StorageRecord* record = Storage::GetRecord(nullptr, key, nullptr, 0, "", 0);
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(Storage::SetChunkRangeState(record, Damaged, 1, ChunkState::Absent));
        count = Chunk;
        ASSERT_TRUE(File::ReadAt(file, out.data(), &count, 2 * Chunk));
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + Chunk) == Slice(Source(), 2 * Chunk, Chunk));
        count = 10;
        ASSERT_TRUE(File::ReadAt(file, out.data(), &count, 3 * Chunk));
        ASSERT_TRUE(File::Close(file));
    }
    ASSERT_GT(ops.size(), 8u);

    std::set<Bytes> seen;
    int candidates = 0;
    int storedSeen = 0;
    for (size_t crash = 0; crash <= ops.size(); ++crash) {
        size_t flushed = 0;  // ops before this index are on the disk
        for (size_t i = 0; i < crash; ++i)
            if (ops[i].kind == 'f')
                flushed = i + 1;
        Bytes durable;
        for (size_t i = 0; i < flushed; ++i)
            Apply(durable, ops[i]);
        Bytes all = durable;
        Bytes tableOnly = durable;
        Bytes tableAndLastSlot = durable;  // a later slot landed, an earlier one not
        size_t lastSlot = crash;
        for (size_t i = flushed; i < crash; ++i) {
            Apply(all, ops[i]);
            if (ops[i].kind == 'w' && ops[i].offset < TableEnd) {
                Apply(tableOnly, ops[i]);
                Apply(tableAndLastSlot, ops[i]);
            } else if (ops[i].kind == 'w') {
                lastSlot = i;
            }
        }
        Bytes tableAndHalfSlot = tableAndLastSlot;  // the newest slot's write cut short
        if (lastSlot < crash) {
            Apply(tableAndLastSlot, ops[lastSlot]);
            Op half = ops[lastSlot];
            half.data.resize(half.data.size() / 2);
            Apply(tableAndHalfSlot, half);
        }
        for (const Bytes* left : {&durable, &all, &tableOnly, &tableAndLastSlot, &tableAndHalfSlot}) {
            if (!seen.insert(*left).second)
                continue;
            ListedFolder again(("crash" + std::to_string(candidates++)).c_str());
            ASSERT_TRUE(TestSupport::WriteBytes(again / "src.bin.part", *left));
            ASSERT_TRUE(again.List("src.bin", SourceSize, "t", 0, Base("lighttpd") + "/plain/"));
            FileHandle* file = nullptr;
            ASSERT_TRUE(File::Open((again / "src.bin").c_str(), FileOpen::Read, &file));
            char key[StreamingLimits::PathSize];
            Streaming::NormalizePath((again / "src.bin").c_str(), key);
            StorageRecord* record = Storage::GetRecord(nullptr, key, nullptr, 0, "", 0);
            ASSERT_NE(record, nullptr);
            for (uint32_t i = 0; i < record->ChunkCount(); ++i) {
                if (record->chunks[i].state != ChunkState::Stored)
                    continue;
                ++storedSeen;
                Bytes slot = Slice(*left, size_t(record->chunks[i].position), Chunk);
                Bytes want = Slice(Source(), size_t(i) * Chunk, Chunk);
                slot.resize(want.size());
                // The damaged bytes were stored once, whole: they may be
                // what a crash left, but never half of them.
                Bytes first = want;
                if (i == Damaged / Chunk)
                    for (uint8_t& b : first)
                        b ^= 0xFF;
                EXPECT_TRUE(slot == want || slot == first) << "crash after " << crash << " ops, chunk " << i;
            }
            File::Close(file);
        }
    }
    // The sweep saw files that keep chunks, not only resets.
    EXPECT_GT(storedSeen, 4);
}

}  // namespace

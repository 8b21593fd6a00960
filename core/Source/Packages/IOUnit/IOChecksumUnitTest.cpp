// The checksum, verify and ARC4 units against python3's zlib and md5sum.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "Packages/IOUnit/IOUnitLocal.h"
#include "Packages/IOUnit/IOUnitTestSupport.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Thread/Thread.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace {

using IOUnitTest::RandomBytes;
using IOUnitTest::RecordingUnit;
using Bytes = std::vector<uint8_t>;

// Empty, one byte, one to each side of a 4096 block, and two long ones. Of these just 300007
// passes the 0x40000 bytes from which a write is summed on a worker.
const size_t Lengths[] = {0, 1, 4095, 4096, 4097, 100003, 300007};

// What TestData.sh computed for one file.
struct Sums {
    uint32_t crc = 0;
    uint32_t adler = 0;
    std::vector<uint32_t> blocks;  // Adler-32 from 0 of each 4096-byte block
    std::string md5;
};

// The data file holds the CRC-32 and the Adler-32 in hex, the block sums separated by blanks, and
// the MD5 as text, a line for each. With fewer than four lines the result keeps an empty md5,
// which the reading test checks for first.
Sums ReadSums(size_t length)
{
    auto lines = TestSupport::ReadDataLines("data" + std::to_string(length) + ".bin.sums");
    Sums sums;
    if (lines.size() < 4)
        return sums;
    sums.crc = uint32_t(std::stoul(lines[0], nullptr, 16));
    sums.adler = uint32_t(std::stoul(lines[1], nullptr, 16));
    std::istringstream blocks(lines[2]);
    for (std::string word; blocks >> word;)
        sums.blocks.push_back(uint32_t(std::stoul(word, nullptr, 16)));
    sums.md5 = lines[3];
    return sums;
}

std::string DataFile(size_t length) { return TestSupport::DataPath("data" + std::to_string(length) + ".bin"); }

// Callback results, gathered through the user value.
struct Seen {
    int crcCalls = 0;
    uint32_t crc = 0;
    int md5Calls = 0;
    std::string md5;
    uint32_t expectedCRC = 0;  // the CRC a reading callback accepts
};

// Accepts any CRC, so the transfer that completes the sum succeeds and the test compares the value
// afterwards.
bool StoreCRC(void* user, uint32_t crc)
{
    auto* seen = static_cast<Seen*>(user);
    ++seen->crcCalls;
    seen->crc = crc;
    return true;
}

// Stores the CRC before judging it, so a test can still see what was computed. Returning false
// makes Finish fail, and with it the Read that completed the sum.
bool CompareCRC(void* user, uint32_t crc)
{
    auto* seen = static_cast<Seen*>(user);
    ++seen->crcCalls;
    seen->crc = crc;
    return crc == seen->expectedCRC;
}

bool StoreMD5(void* user, const uint8_t* digest)
{
    auto* seen = static_cast<Seen*>(user);
    ++seen->md5Calls;
    // 32 digits and a terminator. Each snprintf writes two digits and a null that the next one
    // overwrites; the last null lands at index 32.
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    seen->md5 = hex;
    return true;
}

// MD5 beneath CRC, as the archive creates files; both told the same user value.
IOUnit* BothChecksums(IOUnit* inner, uint64_t total, Seen* seen, IOCRCChecksumUnit::Callback crcCallback)
{
    IOChecksumUnit* md5 = nullptr;
    IOChecksumUnit* crc = nullptr;
    // The inner Create runs first, as an argument, so the MD5 unit is already there when the CRC
    // unit is put on top. Both are also handed out through the last argument, because the user
    // value is set on each unit separately.
    IOUnit* unit = IOCRCChecksumUnit::Create(nullptr, IOMD5ChecksumUnit::Create(nullptr, inner, StoreMD5, total, &md5),
                                             crcCallback, total, &crc);
    if (unit) {
        // Must be set before the first transfer: the callbacks write through this pointer as soon
        // as a sum completes.
        md5->SetUserValue(seen);
        crc->SetUserValue(seen);
    }
    return unit;
}

// Reads [0, total) in pieces, in order; false at the first failed read.
bool ReadInPieces(IOUnit* unit, uint64_t total, uint32_t piece, Bytes* out)
{
    out->assign(size_t(total), 0);
    // The end is tested after the read, so a total of 0 still makes one empty read. That read
    // completes the sums, since Read calls Complete even when it fed nothing.
    for (uint64_t at = 0;; at += piece) {
        uint32_t length = uint32_t(std::min<uint64_t>(piece, total - at));
        if (!unit->Read(out->data() + at, at, length, nullptr))
            return false;
        if (at + length >= total)
            return true;
    }
}

TEST(IOChecksumUnit, ReadingAgreesWithZlibAndMd5sum)
{
    for (size_t length : Lengths) {
        Sums sums = ReadSums(length);
        ASSERT_FALSE(sums.md5.empty()) << "run TestData.sh";
        Seen seen;
        IOUnit* file = IOFileUnit::Create(nullptr, DataFile(length).c_str(), 0x1005);
        ASSERT_NE(file, nullptr);
        IOUnit* unit = BothChecksums(file, length, &seen, StoreCRC);
        Bytes data;
        ASSERT_TRUE(ReadInPieces(unit, length, 1000, &data));
        EXPECT_EQ(seen.crcCalls, 1) << length;
        EXPECT_EQ(seen.crc, sums.crc) << length;
        EXPECT_EQ(seen.md5Calls, 1) << length;
        EXPECT_EQ(seen.md5, sums.md5) << length;
        // Complete: further reads feed nothing and call nothing.
        if (length) {
            // Covers all the data again from position 0. The sums have already reached the total,
            // so the bytes are passed on without a second callback.
            ASSERT_TRUE(unit->Read(data.data(), 0, uint32_t(length), nullptr));
            EXPECT_EQ(seen.crcCalls, 1);
        }
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

TEST(IOChecksumUnit, WritingAgreesWithZlibAndMd5sum)
{
    // In small pieces, and whole: a piece of 256 KiB or more is summed on a
    // pool worker while the calling thread writes it, a smaller one on the
    // calling thread (a hand-off would cost more than the digest).
    for (size_t length : Lengths)
        for (uint32_t step : {4096u, 0u}) {
        // A step of 0 stands for the whole file in one piece.
        uint32_t pieceSize = step ? step : uint32_t(std::max<size_t>(length, 1));
        SCOPED_TRACE(std::to_string(length) + " bytes in pieces of " + std::to_string(pieceSize));
        Sums sums = ReadSums(length);
        Bytes data = TestSupport::ReadDataVector("data" + std::to_string(length) + ".bin");
        ASSERT_EQ(data.size(), length);
        Seen seen;
        IOUnit* memory = IOMemoryUnit::Create(nullptr);
        // Keeps the memory unit alive past the release of the chain, so the stored bytes can be
        // read back on their own.
        IOUnit::AddRef(memory);
        IOUnit* unit = BothChecksums(memory, length, &seen, StoreCRC);
        // Starts each run without workers left by an earlier one; otherwise the count checked
        // below would say nothing about this run.
        IOUnit::DestroyWorkerPool();
        for (uint64_t at = 0;; at += pieceSize) {
            uint32_t piece = uint32_t(std::min<uint64_t>(pieceSize, length - at));
            ASSERT_TRUE(unit->Write(data.data() + at, at, piece));
            if (at + piece >= length)
                break;
        }
        EXPECT_EQ(seen.crc, sums.crc);
        EXPECT_EQ(seen.md5, sums.md5);
        EXPECT_EQ(seen.crcCalls + seen.md5Calls, 2);
        // True just for 300007 bytes in one piece: 100003 is below 0x40000 (262144), and so are
        // the pieces of 4096. The CRC unit's inner write is the MD5 unit's Write, so in that run
        // both units ask for a worker.
        EXPECT_EQ(IOUnit::GetWorkerPool()->count > 0, pieceSize >= 0x40000) << "where the digests ran";
        EXPECT_TRUE(IOUnit::Release(unit));
        Bytes stored(length);
        uint32_t count = 0;
        ASSERT_TRUE(memory->Read(stored.data(), 0, uint32_t(length), &count));
        EXPECT_EQ(stored, data);
        IOUnit::Release(memory);
        }
}

TEST(IOChecksumUnit, AMismatchFailsTheCompletingReadAndEveryRetryOfIt)
{
    const size_t length = 100003;
    Sums sums = ReadSums(length);
    Seen seen;
    seen.expectedCRC = sums.crc ^ 1;  // a wrong stored CRC
    IOChecksumUnit* crc = nullptr;
    IOUnit* unit = IOCRCChecksumUnit::Create(nullptr, IOFileUnit::Create(nullptr, DataFile(length).c_str(), 0x1005),
                                             CompareCRC, length, &crc);
    crc->SetUserValue(&seen);
    Bytes buffer(4096);
    // The start of the last, short piece: 24 * 4096 = 98304, which leaves 1699 bytes.
    uint64_t last = length / 4096 * 4096;
    for (uint64_t at = 0; at < last; at += 4096)
        ASSERT_TRUE(unit->Read(buffer.data(), at, 4096, nullptr)) << at;
    uint32_t count = 0;
    // Asks for 4096 bytes and is cut to 1699. These bring the sum to the total, CompareCRC refuses
    // it, and the read fails although the inner read went well.
    EXPECT_FALSE(unit->Read(buffer.data(), last, 4096, &count));
    EXPECT_EQ(seen.crc, sums.crc);
    // The retry the archive reader makes reads the same bytes again.
    EXPECT_FALSE(unit->Read(buffer.data(), last, 4096, &count));
    // Starts elsewhere but also ends at the total, and that is what the stored failure is tied to.
    EXPECT_FALSE(unit->Read(buffer.data(), 0, uint32_t(length), nullptr));
    EXPECT_TRUE(unit->Read(buffer.data(), 4096, 4096, nullptr));  // not the end: nothing to fail
    // The retries fail from the remembered result; the callback is not asked again.
    EXPECT_EQ(seen.crcCalls, 1);
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOChecksumUnit, OnlyTransfersInOrderMoveTheChecksumOn)
{
    const size_t length = 4097;
    Sums sums = ReadSums(length);
    // The first 100 bytes twice, then the rest: still the right CRC.
    Seen seen;
    IOChecksumUnit* crc = nullptr;
    IOUnit* unit = IOCRCChecksumUnit::Create(nullptr, IOFileUnit::Create(nullptr, DataFile(length).c_str(), 0x1005),
                                             StoreCRC, length, &crc);
    crc->SetUserValue(&seen);
    Bytes buffer(length);
    ASSERT_TRUE(unit->Read(buffer.data(), 0, 100, nullptr));
    // Ends at 100, where the sum already stands, so it adds nothing.
    ASSERT_TRUE(unit->Read(buffer.data(), 0, 100, nullptr));
    // Reads 50 to 4097. Feed skips the first 50 bytes, already summed, and adds the other 3997,
    // which brings the position from 100 to 4097.
    ASSERT_TRUE(unit->Read(buffer.data(), 50, 4047, nullptr));  // overlaps what was fed
    EXPECT_EQ(seen.crcCalls, 1);
    EXPECT_EQ(seen.crc, sums.crc);
    EXPECT_TRUE(IOUnit::Release(unit));

    // The second half first, then the first: never complete, no mismatch.
    Seen never;
    never.expectedCRC = 1;
    unit = IOCRCChecksumUnit::Create(nullptr, IOFileUnit::Create(nullptr, DataFile(length).c_str(), 0x1005),
                                     CompareCRC, length, &crc);
    crc->SetUserValue(&never);
    // Starts beyond the sum's position of 0, so it is passed through without being summed. The
    // read from 0 then moves the sum to 2000, short of 4097, and the callback is never reached.
    ASSERT_TRUE(unit->Read(buffer.data(), 2000, 2097, nullptr));
    ASSERT_TRUE(unit->Read(buffer.data(), 0, 2000, nullptr));
    EXPECT_EQ(never.crcCalls, 0);
    // Dropping an unfinished sum is no error: Close succeeds for a total other than 0 without
    // completing it.
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOChecksumUnit, TransfersPastTheTotalAreRangeErrors)
{
    Seen seen;
    IOChecksumUnit* crc = nullptr;
    // The inner unit has 200 bytes against a total of 100, so the refusals below come from the
    // checksum unit and not from the end of the inner data.
    RecordingUnit* inner = RecordingUnit::Create(RandomBytes(200, 1));
    IOUnit* unit = IOCRCChecksumUnit::Create(nullptr, inner, StoreCRC, 100, &crc);
    crc->SetUserValue(&seen);
    uint8_t buffer[64];
    uint32_t count = 0;
    Debug::SetErrorCode(0);
    EXPECT_FALSE(unit->Read(buffer, 100, 1, &count));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::Range);
    ASSERT_NE(Debug::GetErrorChain(), nullptr);
    EXPECT_STREQ(Debug::GetErrorChain()->message, "IOChecksumUnit::Clamp - Range Error");
    // Crosses the total with no count to report a shorter length, so it fails without a message.
    EXPECT_FALSE(unit->Read(buffer, 90, 20, nullptr));
    ASSERT_TRUE(unit->Read(buffer, 90, 20, &count));  // cut at the total
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(inner->requests.back(), (IOUnitTest::Request{'r', 90, 10}));
    Debug::SetErrorCode(0);
    EXPECT_FALSE(unit->Write(buffer, 95, 10));  // straddles: no message
    EXPECT_EQ(Debug::GetErrorCode(), 0u);
    EXPECT_FALSE(unit->Write(buffer, 100, 1));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::Range);
    EXPECT_FALSE(unit->SetSize(101));
    EXPECT_TRUE(unit->SetSize(100));
    // The one read that went through covered 90 to 100, ahead of the sum's position of 0, so
    // reaching the total did not complete anything.
    EXPECT_EQ(seen.crcCalls, 0);
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOARC4Unit, RoundTrip)
{
    // A key schedule the caller builds.
    ARC4State key = {};
    const char secret[] = "vardmoor";
    for (int i = 0; i < 256; ++i)
        key.permutation[i] = uint8_t(i);
    // The usual ARC4 key setup: j wraps at 256, and the eight letters repeat without the string's
    // terminator.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + key.permutation[i] + uint8_t(secret[i % 8])) & 0xFF;
        std::swap(key.permutation[i], key.permutation[j]);
    }
    Bytes plain = RandomBytes(300, 2);
    IOUnit* memory = IOMemoryUnit::Create(nullptr);
    // Two references for two chains: releasing the writer gives up one and releasing the reader
    // the other, so the test does not release memory itself.
    IOUnit::AddRef(memory);
    IOUnit* writer = IOARC4Unit::Create(nullptr, key, 200, memory);
    // The refused write must not use up any key stream. Otherwise the writes after it would be
    // encrypted from a later place and differ from the single pass below.
    EXPECT_FALSE(writer->Write(plain.data(), 0, 201));  // more than the work buffer
    ASSERT_TRUE(writer->Write(plain.data(), 0, 200));
    ASSERT_TRUE(writer->Write(plain.data() + 200, 200, 100));
    EXPECT_EQ(plain, RandomBytes(300, 2));  // the caller's bytes are untouched
    IOUnit::Release(writer);

    Bytes stored(300), expected = plain;
    // Process advances the state it is given, so it works on a copy; the reader below needs the
    // key from its start.
    ARC4State stream = key;
    // One pass over all 300 bytes. The writer made two, of 200 and 100, so the match shows that
    // its second write continued the stream.
    ARC4::Process(&stream, expected.data(), 300);
    ASSERT_TRUE(memory->Read(stored.data(), 0, 300, nullptr));
    EXPECT_EQ(stored, expected);

    IOUnit* reader = IOARC4Unit::Create(nullptr, key, 0, memory);
    Bytes back(300);
    uint32_t count = 0;
    ASSERT_TRUE(reader->Read(back.data(), 0, 120, nullptr));
    // Asks for 500 bytes where 180 are left. The first read used 120 bytes of key stream, and this
    // one has to carry on from there.
    ASSERT_TRUE(reader->Read(back.data() + 120, 120, 500, &count));
    EXPECT_EQ(count, 180u);
    EXPECT_EQ(back, plain);
    IOUnit::Release(reader);
}

}  // namespace
}  // namespace Vardmoor

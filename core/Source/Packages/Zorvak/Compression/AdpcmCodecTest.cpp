/*
 * Checks the ADPCM decoder against samples computed by hand, first by calling the mono and stereo
 * stages directly and then through System_TComp::Decompress. A local helper runs a stage on a
 * guarded buffer and turns its little-endian bytes back into signed samples, channels taking
 * turns, for comparison with the expected list. The length argument goes in as the capacity and
 * comes back as the bytes produced, so it is set again before each call.
 */
#include <gtest/gtest.h>

#include "Packages/Zorvak/Compression/CompressionTestSupport.h"
#include "Packages/Zorvak/Compression/TComp.h"
#include "Packages/Zorvak/Compression/TCompLocal.h"

using namespace Vardmoor;
using namespace Vardmoor::CompressionTest;

namespace {

using Samples = std::vector<int>;

// Decodes into a buffer with guard bytes after the capacity.
Samples Decode(const Bytes& block, int channels, uint32_t capacity, uint32_t* length = nullptr) {
    Bytes buffer(capacity + 8, 0xCC);
    uint32_t produced = capacity;
    auto stage = channels == 1 ? TCompStage::DecompressAdpcmMono : TCompStage::DecompressAdpcmStereo;
    EXPECT_TRUE(stage(buffer.data(), &produced, block.data(), (uint32_t)block.size())) << "the decoder never fails";
    for (size_t i = capacity; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0xCC) << "written past the capacity";
    if (length) *length = produced;
    Samples samples;
    // The cast restores the sign: bytes 0x00 0x83 combine to 33536, which becomes -32000.
    for (uint32_t i = 0; i + 1 < produced; i += 2) samples.push_back((int16_t)(buffer[i] | buffer[i + 1] << 8));
    return samples;
}

}  // namespace

// Expected samples worked out by hand from the step table (step 494 at the
// starting index 44, 449 at 43, 1060 at 52, ...).
TEST(AdpcmCodec, DecodesSamplesAndCommands) {
    // The samples in a block's header are also the first ones expected. In the six-bit case step
    // 494 gives 494+494+247+123+61+30+15 = 1464, so 16 becomes 1480; the index then rises by 8 to
    // 52, and byte 0 adds 1060 to reach 2540.
    struct Case {
        const char* name;
        int channels;
        Bytes block;
        Samples expected;
    } cases[] = {
        {"sample byte 0 adds the step and lowers the index", 1, {0, 0, 16, 0, 0x00, 0x00}, {16, 510, 959}},
        {"shift 1 halves the base term; bit 6 subtracts", 1, {0, 0x21, 16, 0, 0x00, 0x01, 0x41}, {16, 263, 936, 263}},
        {"all six bits, then index + 8", 1, {0, 0, 16, 0, 0x3F, 0x00}, {16, 1480, 2540}},
        {"clamped at the top", 1, {0, 0, 0x00, 0x7D, 0x3F, 0x7F}, {32000, 32767, 29621}},
        {"clamped at the bottom", 1, {0, 0, 0x00, 0x83, 0x7F}, {-32000, -32768}},
        {"commands: repeat, up 8, down 8, skip", 1, {0, 0, 16, 0, 0x80, 0x81, 0x00, 0x82, 0x00, 0x85, 0x00},
         {16, 16, 979, 1387, 1758}},
        {"step index stops at 88", 1, {0, 0, 0, 0, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x00}, {0, 32767}},
        {"step index stops at 0", 1, {0, 0, 0, 0, 0x82, 0x82, 0x82, 0x82, 0x82, 0x82, 0x80, 0x00}, {0, 0, 7}},
        {"stereo: 0x81 keeps the turn with channel 0", 2, {0, 0, 100, 0, 200, 0, 0x81, 0x00, 0x00},
         {100, 200, 1160, 694}},
        {"stereo: another command uses up the turn", 2, {0, 0, 100, 0, 200, 0, 0x83, 0x00}, {100, 200, 694}},
        {"stereo: 0x80 repeats channel 0", 2, {0, 0, 100, 0, 200, 0, 0x80, 0x00}, {100, 200, 100, 694}},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.block, c.channels, 64), c.expected) << c.name;
}

TEST(AdpcmCodec, ShortCapacityOrInputShortensTheOutput) {
    const Bytes block = {0, 0, 16, 0, 0x00, 0x00};
    uint32_t length = 0;
    // Five bytes hold two whole samples; the third finds one byte left and is dropped, not split.
    EXPECT_EQ(Decode(block, 1, 5, &length), (Samples{16, 510}));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Decode(block, 1, 1, &length), Samples{});
    EXPECT_EQ(length, 0u);
    // Too short for the header: nothing, and still no failure.
    EXPECT_EQ(Decode({0, 0, 100, 0, 200}, 2, 64, &length), Samples{});
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Decode({0, 0, 100}, 1, 64, &length), Samples{});
    EXPECT_EQ(length, 0u);
}

TEST(AdpcmCodec, ThroughTheDispatcher) {
    // Four header bytes and six steps give seven samples, 14 bytes.
    Bytes block = {CompressionMethod::AdpcmMono, 0, 0, 16, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes output(14);
    uint32_t plain = 14;
    ASSERT_TRUE(System_TComp::Decompress((uint32_t)block.size(), block.data(), &plain, output.data()));
    EXPECT_EQ(plain, 14u);
    // The second sample, 16 plus step 494, read low byte first.
    EXPECT_EQ(output[2] | output[3] << 8, 510);

    // A short block is not an error here: the length tells the caller.
    plain = 14;
    // After the method byte four bytes remain, and a stereo header needs six.
    Bytes shortBlock = {CompressionMethod::AdpcmStereo, 0, 0, 16, 0};
    ASSERT_TRUE(System_TComp::Decompress((uint32_t)shortBlock.size(), shortBlock.data(), &plain, output.data()));
    EXPECT_EQ(plain, 0u);
}

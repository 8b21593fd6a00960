/*
 * Checks the Ogg decoder against reference WAVE files, at its sample limit, on streams it must
 * refuse and on randomly damaged input. Inputs come from the test data or are altered copies of
 * it, and the tests that use it first assert that it is there. Decoded images are taken apart by a
 * small WAVE reader written here, so the header is not judged by the code that wrote it. The
 * memory stream's callbacks are also called directly, without the decoder.
 */
#include "Repack/OggVorbis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "Repack/RepackTestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::RepackTest;

namespace {

uint32_t Read32(const uint8_t* p)
{
    // Each byte is widened before the shift, since shifting a promoted int by 24 could run into
    // its sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Read16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// The format and samples of a WAVE file, found by its chunks.
struct Wave {
    uint16_t channels = 0, bits = 0, blockAlign = 0;
    uint32_t rate = 0, byteRate = 0;
    const uint8_t* samples = nullptr;
    uint32_t sampleBytes = 0;
};

// Walks the chunks from offset 12 and does not assume a 44-byte header, so reference files may
// carry extra chunks. A file without the RIFF and WAVE marks gives a Wave of zeros with null
// samples. The samples pointer points into the given bytes, which must outlive the result.
Wave ParseWave(const Bytes& file)
{
    Wave w;
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) || std::memcmp(file.data() + 8, "WAVE", 4))
        return w;
    for (size_t at = 12; at + 8 <= file.size();) {
        uint32_t size = Read32(&file[at + 4]);
        const uint8_t* body = &file[at + 8];
        if (!std::memcmp(&file[at], "fmt ", 4)) {
            w.channels = Read16(body + 2);
            w.rate = Read32(body + 4);
            w.byteRate = Read32(body + 8);
            w.blockAlign = Read16(body + 12);
            w.bits = Read16(body + 14);
        } else if (!std::memcmp(&file[at], "data", 4)) {
            w.samples = body;
            // The chunk's stated size is cut to what the file really holds, so the comparison loop
            // stays inside the bytes.
            w.sampleBytes = uint32_t(std::min<size_t>(size, file.size() - at - 8));
        }
        // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return w;
}

InstallResult Decode(const Bytes& ogg, RepackBuffer& out)
{
    return InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), out);
}

}  // namespace

TEST(OggToWave, OggencFilesDecodeAsOggdecDecodesThem)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    // One buffer serves all four files, so each decoding must also replace what the one before it
    // left there.
    auto out = NewBuffer();
    int worst = 0;
    double worstRms = 0;
    for (const char* name : {"mono22050", "stereo44100", "short", "empty"}) {
        SCOPED_TRACE(name);
        InstallResult r = Decode(DataBytes(std::string(name) + ".ogg"), *out);
        ASSERT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
        Bytes image = Contents(*out);
        Bytes reference = DataBytes(std::string(name) + ".ref.wav");
        // The image's own header: 44 bytes, fields in place.
        ASSERT_GE(image.size(), 44u);
        Wave ours = ParseWave(image), theirs = ParseWave(reference);
        EXPECT_EQ(Read32(&image[4]), image.size() - 8);
        EXPECT_EQ(Read32(&image[16]), 16u);
        EXPECT_EQ(Read16(&image[20]), 1u);
        EXPECT_EQ(Read32(&image[40]), image.size() - 44);
        // The samples have to start right behind the 44-byte header, with no other chunk in
        // between.
        EXPECT_EQ(ours.samples, image.data() + 44);
        EXPECT_EQ(ours.channels, theirs.channels);
        EXPECT_EQ(ours.rate, theirs.rate);
        EXPECT_EQ(ours.byteRate, theirs.channels * theirs.rate * 2);
        EXPECT_EQ(ours.blockAlign, theirs.channels * 2);
        EXPECT_EQ(ours.bits, 16u);
        // An assertion and not an expectation, because the loop below indexes both sample blocks
        // by this one length.
        ASSERT_EQ(ours.sampleBytes, theirs.sampleBytes);
        // The integer decoder rounds unlike the floating-point one.
        uint32_t count = ours.sampleBytes / 2;
        double sum = 0;
        int largest = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // The 16-bit values are made signed before they are subtracted: 0xFFFF against 0x0001
            // is -1 - 1 = -2, not 65534.
            int d = int16_t(Read16(ours.samples + 2 * i)) - int16_t(Read16(theirs.samples + 2 * i));
            largest = std::max(largest, std::abs(d));
            sum += double(d) * d;
        }
        // The "empty" file may have no samples, and dividing by their count would then give no
        // number.
        double rms = count ? std::sqrt(sum / count) : 0;
        // Two bounds work together: no single sample may be off by more than 8, and the RMS must
        // stay below 1, so a small error spread over the whole file fails too.
        EXPECT_LE(largest, 8);
        EXPECT_LT(rms, 1.0);
        worst = std::max(worst, largest);
        worstRms = std::max(worstRms, rms);
    }
    RecordProperty("worst_sample_difference", worst);
    // Stored in thousandths because the value is passed as an int.
    RecordProperty("worst_rms_milli", int(worstRms * 1000));
    std::printf("worst sample difference %d LSB, worst RMS %.3f LSB\n", worst, worstRms);
}

TEST(OggToWave, ChainsOfTwoRatesAndBytesThatAreNotOggAreRefused)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    auto out = NewBuffer();
    InstallResult chained = Decode(DataBytes("chained_rates.ogg"), *out);
    EXPECT_EQ(chained.severity, InstallResult::ERROR);
    // Both rates are in the message, the refused block's first and then the highest one found.
    EXPECT_NE(chained.message.find("Couldn't decompress Ogg data: sample rate not constant, 22050:44100."),
              std::string::npos)
        << chained.message;
    // Unreadable bytes and no bytes at all must both fail when the stream is opened. The text ends
    // at the minus sign, so any negative code is accepted.
    for (const Bytes& bytes : {DataBytes("garbage.ogg"), Bytes()}) {
        InstallResult garbage = Decode(bytes, *out);
        EXPECT_EQ(garbage.severity, InstallResult::ERROR);
        EXPECT_NE(garbage.message.find("Couldn't decompress Ogg data: ov_open_callbacks=-"), std::string::npos)
            << garbage.message;
        EXPECT_NE(garbage.message.find("(InstallerDecompressOgg)"), std::string::npos);
    }
}

namespace {
// Ogg's page checksum: CRC-32, polynomial 0x04C11DB7, most significant bit
// first, no reflection, initial value and final value 0.
uint32_t PageCRC(const uint8_t* page, size_t length)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint32_t(page[i]) << 24;
        // Each round shifts out the top bit and, if it was set, applies the polynomial. The shift
        // binds tighter than the exclusive or, so the value is shifted first.
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The stream with its last page's position set to the value: what the
// stream claims to hold then differs from what it decodes to.
Bytes WithLastPosition(Bytes ogg, uint64_t position)
{
    size_t at = ogg.size();
    while (at-- > 0 && std::memcmp(&ogg[at], "OggS", 4) != 0) {
    }
    // A page is 27 fixed bytes, a table with one length byte for each segment, and the segments.
    // With two segments of 255 and 10 bytes that is 27 + 2 + 265 = 294.
    size_t length = 27 + ogg[at + 26];
    for (size_t i = 0; i < ogg[at + 26]; ++i)
        length += ogg[at + 27 + i];
    // The position is eight bytes at offset 6 of the page, low byte first.
    for (int i = 0; i < 8; ++i)
        ogg[at + 6 + i] = uint8_t(position >> (8 * i));
    // The checksum covers its own field as zeros, so the old value must be cleared before the new
    // one is computed. With a wrong checksum the decoder would drop the page and the changed
    // position would never be seen.
    std::memset(&ogg[at + 22], 0, 4);
    uint32_t crc = PageCRC(&ogg[at], length);
    for (int i = 0; i < 4; ++i)
        ogg[at + 22 + i] = uint8_t(crc >> (8 * i));
    return ogg;
}
}  // namespace

// A stream may decode to its limit of sample bytes and not one more: one
// that claims more is refused before it is decoded, one that claims less
// while it decodes, and neither sizes the output.
TEST(OggToWave, DecodedSamplesStopAtTheLimit)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    Bytes ogg = DataBytes("stereo44100.ogg");
    uint32_t total = ParseWave(DataBytes("stereo44100.ref.wav")).sampleBytes;
    // Makes sure that half the total lies above what the altered stream claims. A last position of
    // 64 in stereo stands for at most 64 * 2 * 2 = 256 bytes, so that case passes the check of
    // claims and has to be stopped while decoding.
    ASSERT_GT(total, 1000u);
    const std::string over = "Couldn't decompress Ogg data: over %u bytes of samples.";
    struct Case {
        const char* name;
        Bytes ogg;
        uint32_t limit;
        std::string detail;  // empty: decoded whole
    } cases[] = {
        {"at the limit", ogg, total, ""},
        {"one byte over", ogg, total - 1, FormatText(over.c_str(), total - 1)},
        {"claiming less", WithLastPosition(ogg, 64), total / 2, FormatText(over.c_str(), total / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = NewBuffer();
        InstallResult r = InstallerDecompressOgg(c.ogg.data(), uint32_t(c.ogg.size()), *out, c.limit);
        if (c.detail.empty()) {
            EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
            // A limit equal to the sample bytes is enough: the header's 44 bytes are not counted
            // against it.
            EXPECT_EQ(out->length, total + 44);
            continue;
        }
        EXPECT_EQ(r.severity, InstallResult::ERROR);
        EXPECT_NE(r.message.find(c.detail), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("(InstallerDecompressOgg)"), std::string::npos);
        // The buffer is new for each case, so a length of zero shows that the refusal came before
        // any output was sized.
        EXPECT_EQ(out->length, 0u);
    }
}

TEST(OggToWave, TheMemoryStreamReadsWholeItemsAndSeeksWithinItsBytes)
{
    uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    OggMemoryStream s{bytes, 10, 0};
    uint8_t got[10] = {};
    EXPECT_EQ(OggMemoryStream::Read(got, 1, 4, &s), 4u);
    EXPECT_EQ(OggMemoryStream::Tell(&s), 4);
    // Six bytes left: one item of four.
    EXPECT_EQ(OggMemoryStream::Read(got, 4, 3, &s), 1u);
    // The item read was bytes 4 to 7, so its last byte is 7. The two bytes left over are not
    // consumed.
    EXPECT_EQ(got[3], 7);
    EXPECT_EQ(OggMemoryStream::Tell(&s), 8);
    EXPECT_EQ(OggMemoryStream::Read(got, 1, 10, &s), 2u);
    EXPECT_EQ(OggMemoryStream::Read(got, 1, 10, &s), 0u);

    // The cases share one stream, and each starts from the position the case before it left; the
    // reads above leave it at 10. Adding or moving a row changes what the relative seeks after it
    // should give.
    struct Case {
        int64_t offset;
        int whence;
        int result;
        long position;
    } cases[] = {
        {10, 0, 0, 10},         // exactly the size
        {11, 0, -1, 10},        // one beyond: refused, position kept
        {3, 0, 0, 3},
        {-2, 1, 0, 1},          // back from the position, in 32-bit arithmetic
        {-2, 1, -1, 1},         // before the start wraps far past the end
        {0, 2, 0, 10},
        {-10, 2, 0, 0},
        {1, 2, -1, 0},
        {0x100000005ll, 0, 0, 5},  // only the low 32 bits
        {7, 9, 0, 5},           // another whence keeps the position
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OggMemoryStream::Seek(&s, c.offset, c.whence), c.result) << c.offset << "/" << c.whence;
        EXPECT_EQ(OggMemoryStream::Tell(&s), c.position) << c.offset << "/" << c.whence;
    }
    EXPECT_EQ(OggMemoryStream::Close(&s), 0);
}

TEST(OggToWave, ABoundedSeededMutationLoop)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    Bytes sources[] = {DataBytes("short.ogg"), DataBytes("mono22050.ogg"), DataBytes("chained_rates.ogg")};
    // The seed is fixed and the standard defines this generator's sequence, so a failing round
    // number leads to the same bytes again.
    std::mt19937 random(15);
    auto out = NewBuffer();
    int decoded = 0;
    // The same rounds on every machine, however loaded.
    for (int round = 0; round < 30000; ++round) {
        // Edits are made to a copy, so damage does not build up from round to round.
        Bytes ogg = sources[random() % 3];
        int edits = 1 + random() % 6;
        // Cutting the stream short can leave it empty, and the remainder by its size would then
        // divide by zero.
        for (int e = 0; e < edits && !ogg.empty(); ++e) {
            size_t at = random() % ogg.size();
            switch (random() % 4) {
            case 0:
                ogg[at] = uint8_t(random());
                break;
            case 1:
                ogg[at] ^= uint8_t(1u << (random() % 8));
                break;
            case 2:
                // Cuts the stream at a random point, possibly down to nothing.
                ogg.resize(at);
                break;
            default:
                // Removes 1 to 64 bytes from the middle, stopping at the stream's end.
                ogg.erase(ogg.begin() + at, ogg.begin() + std::min(ogg.size(), at + 1 + random() % 64));
            }
        }
        // The room is made for exactly the edited stream's length, after the last edit.
        GuardedBytes room(ogg.size());
        InstallResult r = InstallerDecompressOgg(room.Place(ogg), uint32_t(ogg.size()), *out);
        // Damaged input may decode or be refused, but no other severity is allowed. A success must
        // also agree with itself: the data size in the header plus 44 is the image's length.
        ASSERT_TRUE(r.severity == InstallResult::SUCCESS || r.severity == InstallResult::ERROR) << "round " << round;
        if (r.severity == InstallResult::SUCCESS) {
            ++decoded;
            ASSERT_EQ(Read32(out->data + 40) + 44, out->length);
        }
    }
    // If no round decoded, the loop would have tested only refusals and never the image check.
    EXPECT_GT(decoded, 0);
}

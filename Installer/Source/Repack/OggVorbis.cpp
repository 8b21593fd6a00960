/*
 * Decodes an Ogg Vorbis stream held in memory into a complete 16-bit WAVE image. The decoder
 * library pulls its input through the OggMemoryStream callbacks, and InstallerDecompressOgg
 * collects what it returns as a list of separate blocks. Only when the stream has ended are the
 * total size, rate and channel count known, so the header is written then and the blocks are
 * copied in behind it. The Decoding object owns the decoder and the blocks and frees them on every
 * return.
 */
#include "Repack/OggVorbis.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <ivorbisfile.h>

#include "Repack/RepackBuffer.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {

size_t OggMemoryStream::Read(void* destination, size_t itemSize, size_t itemCount, void* stream)
{
    OggMemoryStream* self = static_cast<OggMemoryStream*>(stream);
    // An item size of zero would divide by zero below.
    if (itemSize == 0)
        return 0;
    // Seek refuses targets past the size and Read takes no more than is left, so the position
    // stays within the size and this cannot wrap.
    size_t left = self->size - self->position;
    size_t items = std::min(itemCount, left / itemSize);
    size_t n = items * itemSize;
    std::memcpy(destination, self->data + self->position, n);
    self->position += uint32_t(n);
    return items;
}

int OggMemoryStream::Seek(void* stream, int64_t offset, int whence)
{
    OggMemoryStream* self = static_cast<OggMemoryStream*>(stream);
    // A negative offset becomes a large unsigned number that wraps when added: -2 is 0xFFFFFFFE,
    // so from position 3 the target is 1. From position 1 it is 0xFFFFFFFF, which the size check
    // refuses.
    uint32_t low = uint32_t(uint64_t(offset));
    uint32_t target = self->position;
    if (whence == 0)
        target = low;
    else if (whence == 1)
        target = self->position + low;
    else if (whence == 2)
        target = self->size + low;
    // A target equal to the size is allowed. The decoder finds the stream's length by seeking to
    // the end and asking for the position.
    if (target > self->size)
        return -1;
    self->position = target;
    return 0;
}

int OggMemoryStream::Close(void*)
{
    // The bytes belong to the caller, so there is nothing to release.
    return 0;
}

long OggMemoryStream::Tell(void* stream)
{
    return long(static_cast<OggMemoryStream*>(stream)->position);
}

namespace {

// What one ov_read gave, with the rate and channel count reported just before it. The block is
// freed by Decoding.
struct DecodedChunk {
    uint32_t rate;
    uint32_t channels;
    uint8_t* block;
    uint32_t count;
};

void Put16(uint8_t* p, uint32_t v)
{
    // Low byte first, as WAVE wants: 0x1234 is stored as 34 12. Higher bits of the value are
    // dropped, which Put32 relies on.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

InstallResult Failed(const char* detail, int a)
{
    return InstallResult::MakeError(FormatLocalized(detail, a));
}

InstallResult OverLimit(uint32_t limit)
{
    return InstallResult::MakeError(FormatLocalized(
        "Couldn't decompress Ogg data: over %u bytes of samples. {ContactTechSupport} (InstallerDecompressOgg)", limit));
}

InstallResult NoMemory(uint32_t bytes)
{
    return InstallResult::MakeError(FormatLocalized(
        "Couldn't decompress Ogg data: not enough memory for %u bytes. {ContactTechSupport} (InstallerDecompressOgg)",
        bytes));
}

// The sample bytes the links' last positions claim, counted up to just past
// the limit. Links of a channel count the decoding refuses count nothing.
uint64_t ClaimedSampleBytes(OggVorbis_File* file, uint32_t limit)
{
    // Without seeking the totals are not known. Zero lets the stream through to the decoding loop,
    // which enforces the limit itself.
    if (!ov_seekable(file))
        return 0;
    uint64_t claimed = 0;
    for (long link = 0; link < ov_streams(file) && claimed <= limit; ++link) {
        vorbis_info* info = ov_info(file, int(link));
        ogg_int64_t samples = ov_pcm_total(file, int(link));
        // A total is counted per channel, so 1000 samples of stereo claim 1000 * 2 * 2 = 4000
        // bytes. Capping the samples at the limit first keeps a huge claim from overflowing the
        // 64-bit sum. An error from ov_pcm_total is negative and adds nothing.
        if (info && (info->channels == 1 || info->channels == 2) && samples > 0)
            claimed += std::min<uint64_t>(uint64_t(samples), limit) * uint32_t(info->channels) * 2;
    }
    return claimed;
}

// The decoder and the decoded blocks, released on every path.
class Decoding {
public:
    ~Decoding()
    {
        // Set only after a successful open, because ov_clear is meant for a file that was opened.
        if (open)
            ov_clear(&file);
        for (DecodedChunk& chunk : chunks)
            VM_FREE(chunk.block);
    }

    OggVorbis_File file;
    bool open = false;
    std::vector<DecodedChunk> chunks;
};

}  // namespace

InstallResult InstallerDecompressOgg(const uint8_t* bytes, uint32_t length, RepackBuffer& output, uint32_t limit)
{
    // The image's sizes are 32-bit fields.
    limit = std::min(limit, 0xFFFFFFFFu - 44);
    // Declared before the Decoding object and so destroyed after it: ov_clear still calls the
    // Close callback with this stream's address.
    OggMemoryStream stream{bytes, length, 0};
    ov_callbacks callbacks{&OggMemoryStream::Read, &OggMemoryStream::Seek, &OggMemoryStream::Close,
                           &OggMemoryStream::Tell};
    Decoding decoding;
    int opened = ov_open_callbacks(&stream, &decoding.file, nullptr, 0, callbacks);
    if (opened != 0)
        return Failed("Couldn't decompress Ogg data: ov_open_callbacks=%d. {ContactTechSupport} "
                      "(InstallerDecompressOgg)",
                      opened);
    decoding.open = true;
    // A stream that says it is too long is not decoded to find out.
    if (ClaimedSampleBytes(&decoding.file, limit) > limit)
        return OverLimit(limit);

    uint32_t maxRate = 0, maxChannels = 0;
    uint32_t total = 0;
    char samples[8192];
    for (;;) {
        // Asked before the first read, so a stream without samples still gives the header a rate
        // and channel count. -1 means the link being decoded now.
        vorbis_info* info = ov_info(&decoding.file, -1);
        if (!info)
            return InstallResult::MakeError(FormatLocalized(
                "Couldn't decompress Ogg data: ov_info=NULL. {ContactTechSupport} (InstallerDecompressOgg)"));
        if (info->channels != 1 && info->channels != 2)
            return Failed("Couldn't decompress Ogg data: channels=%d. {ContactTechSupport} (InstallerDecompressOgg)",
                          info->channels);
        uint32_t rate = uint32_t(info->rate), channels = uint32_t(info->channels);
        maxRate = std::max(maxRate, rate);
        maxChannels = std::max(maxChannels, channels);
        int bitstream = 0;
        long n = ov_read(&decoding.file, samples, sizeof samples, &bitstream);
        // Any negative code ends the decoding, including the one for a gap in the data, so damaged
        // sound is refused and not installed with a piece left out.
        if (n < 0)
            return Failed("Couldn't decompress Ogg data: ov_read=%d. {ContactTechSupport} (InstallerDecompressOgg)",
                          int(n));
        if (n == 0)
            break;
        // The inner minimum keeps the subtraction from wrapping. With a limit of 1000 and 900
        // bytes held, a read of 100 fits and one of 101 is refused.
        if (uint32_t(n) > limit - std::min(limit, total))
            return OverLimit(limit);
        uint8_t* block = static_cast<uint8_t*>(VM_TRY_ALLOC(n, "Ogg samples"));
        if (!block)
            return NoMemory(uint32_t(n));
        std::memcpy(block, samples, size_t(n));
        decoding.chunks.push_back({rate, channels, block, uint32_t(n)});
        total += uint32_t(n);
    }

    // The output is first touched here, so a failure while decoding leaves it as the caller passed
    // it.
    output.Release();
    if (!output.Resize(total + 44))
        return NoMemory(total + 44);
    uint8_t* h = output.data;
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first eight bytes: total + 44 - 8.
    Put32(h + 4, total + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, maxChannels);
    Put32(h + 24, maxRate);
    // Bytes per second at two bytes a sample: 44100 Hz stereo gives 2 * 44100 * 2 = 176400.
    Put32(h + 28, maxChannels * maxRate * 2);
    Put16(h + 32, maxChannels * 2);
    Put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, total);
    uint32_t at = 44;
    for (const DecodedChunk& chunk : decoding.chunks) {
        // Comparing with the maximum finds a change in either direction. For 22050 followed by
        // 44100 the first block already differs, and the message reads 22050:44100. The header is
        // in the output by then, so a caller must go by the result.
        if (chunk.rate != maxRate)
            return InstallResult::MakeError(
                FormatLocalized("Couldn't decompress Ogg data: sample rate not constant, %d:%d. {ContactTechSupport} "
                                "(InstallerDecompressOgg)",
                                int(chunk.rate), int(maxRate)));
        if (chunk.channels != maxChannels)
            return InstallResult::MakeError(FormatLocalized(
                "Couldn't decompress Ogg data: channel count not constant, %d:%d. {ContactTechSupport} "
                "(InstallerDecompressOgg)",
                int(chunk.channels), int(maxChannels)));
        std::memcpy(h + at, chunk.block, chunk.count);
        at += chunk.count;
    }
    return InstallResult();
}

}  // namespace Vardmoor

// Ogg Vorbis held in memory decoded to the image of a RIFF/WAVE file of
// 16-bit PCM: what sound ships as, and what is installed.
#pragma once
#include <cstdint>

#include "InstallResult.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {

class RepackBuffer;

// The read position over the caller's bytes that the decoder reads through.
struct OggMemoryStream {
    const uint8_t* data;
    uint32_t size;
    uint32_t position;

    // Whole items only, at most what is left; returns the items copied (the
    // bytes, for the decoder's reads of size 1).
    static size_t Read(void* destination, size_t itemSize, size_t itemCount, void* stream);
    // The offset's low 32 bits in unsigned 32-bit arithmetic from the start
    // (0), the position (1) or the end (2); another whence keeps the
    // position. Past the size: -1, the position unchanged.
    static int Seek(void* stream, int64_t offset, int whence);
    static int Close(void* stream);
    static long Tell(void* stream);
};

// The most samples a stream may decode to: 128 MiB, about 12 minutes of
// 44.1 kHz stereo. Silence takes a few bytes a second, so a small stream can
// claim hours, and decoding holds the samples twice: the blocks as decoded,
// then the image.
constexpr uint32_t MaxOggSampleBytes = Memory::MaxClaimedBytes / 2;

// On success the output holds the WAVE image (44-byte header, then the
// samples as decoded) and its length is the image's. More than the limit of
// sample bytes is the ERROR "Couldn't decompress Ogg data: over <limit>
// bytes of samples.", before any sample is decoded when the stream's own
// positions claim that many; a block that cannot be had is "Couldn't
// decompress Ogg data: not enough memory for <n> bytes." On failure the
// output may hold part of an image and must not be written.
InstallResult InstallerDecompressOgg(const uint8_t* bytes, uint32_t length, RepackBuffer& output,
                                     uint32_t limit = MaxOggSampleBytes);

}  // namespace Vardmoor

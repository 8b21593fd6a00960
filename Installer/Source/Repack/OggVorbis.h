// Ogg Vorbis sound, shipped compressed, installed as a RIFF/WAVE image of
// 16-bit PCM samples.
#pragma once
#include <cstdint>

#include "InstallResult.h"
#include "Repack/RepackBuffer.h"

namespace Vardmoor {

// The WAVE image of the Ogg Vorbis stream in the bytes, into the output
// (its length the image's). On failure the output must not be written.
// Stand-in in Repack/OggVorbisStandIn.cpp until the decoder is built.
InstallResult InstallerDecompressOgg(const uint8_t* bytes, uint32_t length, RepackBuffer& output);

}  // namespace Vardmoor

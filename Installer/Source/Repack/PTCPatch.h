// PTC patches: one source file turned into one target file, in memory. A
// 24-byte header (header size 24, version 4, flags, the source's CRC-32,
// source size, target size, 8 unused bytes), then the body the flags name:
// 1 the target stored whole, 16 an Ogg Vorbis stream whose WAVE image is
// the target, 2 a BSDIFF40 difference against the source, 4 the same
// difference run-length packed.
//
// Nothing in a patch is trusted: every length is checked against the bytes
// that are really there before it sizes anything (a packed body's stream is
// walked once to see that it unpacks whole), and every read and write stays
// inside its buffer. What one patch makes the applier hold, its output and a
// packed body's unpacked difference together, is at most
// Memory::MaxClaimedBytes (256 MiB): a patch whose bytes back more fails
// with "(The patch needs <n> MiB to apply, more than 256 MiB.)". Blocks are
// sized only once what the body's own header says has been checked, and a
// block that cannot be had fails the patch with "(Not enough memory for
// <n> bytes.)".
#pragma once
#include <cstdint>
#include <string>

#include "InstallResult.h"

namespace Vardmoor {

class RepackBuffer;

// Applies the patch into the output. A source CRC of 0 makes the applier
// compute it; any other value is compared as given. Every ERROR reads
// "{ErrorApplyingPatch%s} " (the patch name) followed by the detail, the
// decoder's message for an Ogg Vorbis body.
InstallResult PTCApply(const std::string& patchName, const uint8_t* patch, uint32_t patchLength, RepackBuffer& output,
                       const uint8_t* source, uint32_t sourceLength, uint32_t sourceCRC);
// PTCApply with its arguments in the order the converters hold them.
InstallResult ApplyPatch(const std::string& patchName, const uint8_t* source, uint32_t sourceLength,
                         uint32_t sourceCRC, const uint8_t* patch, uint32_t patchLength, RepackBuffer& output);
// True below 24 bytes; else false exactly for flags 1 and 16.
bool PatchNeedsSource(const uint8_t* patch, uint32_t length);
// What PTCApply says of the header before anything else: its ERROR "(Invalid
// header: size S, version V.)" for a patch shorter than the header or whose
// header size is not 24 or version not 4 (bsdiff's own BSDIFF40 patch among
// them), else SUCCESS.
InstallResult CheckPTCHeader(const std::string& patchName, const uint8_t* patch, uint32_t patchLength);

// A flags-2 or flags-4 body into the output, sized to exactly outputSize
// bytes once the (unpacked) body's header has been checked. The ERROR of
// PTCApply: flunked, or not enough memory.
InstallResult PTCApply_BSDiff(const std::string& patchName, const uint8_t* patch, uint32_t patchLength,
                              RepackBuffer& output, uint32_t outputSize, const uint8_t* source, uint32_t sourceLength);
// The unpacked form of a flags-4 patch (flags byte 2) in a new block the
// caller frees with Memory::Free; *length becomes its length. Each count is
// cut to the room left. Null, with nothing allocated, when the claimed
// length is below 56 or above 256 MiB, a literal runs past the end, the
// stream ends before the block is full, or the block cannot be had.
uint8_t* UnpackPTCRLE(const uint8_t* packed, uint32_t* length);
bool ApplyBSDiffBody(const uint8_t* patch, uint32_t patchLength, uint8_t* output, uint32_t outputSize,
                     const uint8_t* source, uint32_t sourceLength);
// A little-endian word whose bit 31 is the sign and bits 0-30 the magnitude.
int64_t DecodeSignMagnitude64(const uint8_t* word);

}  // namespace Vardmoor

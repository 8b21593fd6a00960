#include "Repack/PTCPatch.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "InstallerStrings.h"
#include "Repack/OggVorbis.h"
#include "Repack/RepackBuffer.h"
#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {

namespace {
constexpr uint32_t HeaderSize = 24;
constexpr uint32_t BodyHeaderEnd = 56;  // header, magic, three length fields
constexpr uint32_t RunLengthStart = 28;
// What one patch may make the applier hold: its output and, for a packed
// body, the unpacked difference beside it. A run-length stream claims 128
// bytes a byte, and the 32-bit process also holds the patch and the source.
constexpr uint64_t MaxApplied = Memory::MaxClaimedBytes;

uint32_t Read32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Header {
    int16_t size;
    uint8_t version;
    uint8_t flags;
    uint32_t sourceCRC;
    uint32_t sourceSize;
    uint32_t targetSize;
};

// Bytes a short patch lacks read as 0.
Header ReadHeader(const uint8_t* patch, uint32_t length)
{
    uint8_t bytes[HeaderSize] = {};
    std::memcpy(bytes, patch, std::min(length, HeaderSize));
    return {int16_t(bytes[0] | bytes[1] << 8), bytes[2], bytes[3], Read32(bytes + 4), Read32(bytes + 8),
            Read32(bytes + 12)};
}

// The detail is formatted apart from the prefix: each is one template.
InstallResult Failed(const std::string& patchName, const std::string& detail)
{
    return InstallResult::MakeError(
        FormatLocalized("{ErrorApplyingPatch%s} ", ToBackslashes(patchName).c_str()) + detail);
}

InstallResult Flunked(const std::string& patchName)
{
    return Failed(patchName,
                  FormatLocalized("(PTCApply_BSDiff flunked.) {ContactTechSupport} (VardmoorUpdate::PTCApply)"));
}

InstallResult NoMemory(const std::string& patchName, uint32_t bytes)
{
    return Failed(patchName, FormatLocalized("(Not enough memory for %u bytes.) {ContactTechSupport} "
                                             "(VardmoorUpdate::PTCApply)",
                                             bytes));
}

InstallResult Truncated(const std::string& patchName, uint32_t length, uint32_t targetSize)
{
    uint32_t wanted = uint32_t(std::min<uint64_t>(uint64_t(HeaderSize) + targetSize, 0xFFFFFFFFu));
    return Failed(patchName,
                  FormatLocalized("(Patch data truncated: %u of %u bytes.) {ContactTechSupport} "
                                  "(VardmoorUpdate::PTCApply)",
                                  length, wanted));
}

// out[i] := diff[i] + source[i], modulo 256: the add step of a BSDIFF40
// run in one pass, sixteen bytes at a time.
void AddBytes(uint8_t* out, const uint8_t* diff, const uint8_t* source, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(diff + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i))));
    for (; i < n; ++i)
        out[i] = uint8_t(diff[i] + source[i]);
}

// Whether the run-length stream gives the whole unpacked length before it
// ends, its counts cut to the room left as the expansion cuts them and every
// literal wholly inside the stream. One pass over the control bytes, made
// before anything is sized after the claim.
bool StreamFills(const uint8_t* packed, uint32_t packedLength, uint32_t unpacked)
{
    uint32_t in = RunLengthStart, out = HeaderSize;
    while (out < unpacked) {
        if (in >= packedLength)
            return false;
        uint8_t c = packed[in++];
        uint32_t k = std::min<uint32_t>((c & 0x7F) + 1, unpacked - out);
        if (c & 0x80) {
            if (k > packedLength - in)
                return false;
            in += k;
        }
        out += k;
    }
    return true;
}

// What applying the patch makes the applier hold beside it: the target and,
// for a packed body, its unpacked length.
uint64_t BytesToHold(const uint8_t* patch, uint32_t length, uint8_t flags, uint32_t targetSize)
{
    return flags == 4 && length >= 32 ? uint64_t(Read32(patch + HeaderSize)) + targetSize : targetSize;
}

// Whether a body of the patch can produce a target of that size: a BSDIFF40
// body's output bytes all come from its diff and extra blocks, and a packed
// body must unpack whole. Checked before anything is sized after the
// header's claims.
bool BodyCanHold(const uint8_t* patch, uint32_t length, uint8_t flags, uint32_t targetSize)
{
    if (flags == 2)
        return length >= BodyHeaderEnd && targetSize <= length - BodyHeaderEnd;
    if (length < 32)
        return false;
    uint32_t unpacked = Read32(patch + HeaderSize);
    return unpacked >= BodyHeaderEnd && targetSize <= unpacked - BodyHeaderEnd && StreamFills(patch, length, unpacked);
}

// The rules of a BSDIFF40 body that its first 56 bytes tell: the applier
// sizes nothing for a body that breaks them.
bool BodyHeaderFits(const uint8_t* body, uint32_t length, uint32_t outputSize)
{
    if (length < BodyHeaderEnd || body[3] != 2 || std::memcmp(body + HeaderSize, "BSDIFF40", 8) != 0)
        return false;
    int64_t ctrl = DecodeSignMagnitude64(body + 32);
    int64_t diff = DecodeSignMagnitude64(body + 40);
    return ctrl >= 0 && diff >= 0 && DecodeSignMagnitude64(body + 48) == int64_t(outputSize) &&
           BodyHeaderEnd + ctrl + diff <= int64_t(length);
}

// Whether a packed patch claims an unpacked length a body fits in and the
// applier may hold, and its stream gives all of it.
bool RunLengthFits(const uint8_t* packed, uint32_t packedLength, uint32_t* unpacked)
{
    if (packedLength < 32)
        return false;
    *unpacked = Read32(packed + HeaderSize);
    return *unpacked >= BodyHeaderEnd && *unpacked <= MaxApplied && StreamFills(packed, packedLength, *unpacked);
}

// The unpacked block of a packed patch that RunLengthFits passed; null when
// the block cannot be had.
uint8_t* Expand(const uint8_t* packed, uint32_t n)
{
    uint8_t* block = static_cast<uint8_t*>(VM_TRY_ALLOC(n, "PTC unpacked"));
    if (!block)
        return nullptr;
    std::memcpy(block, packed, HeaderSize);
    uint32_t in = RunLengthStart, out = HeaderSize;
    while (out < n) {
        uint8_t c = packed[in++];
        uint32_t k = std::min<uint32_t>((c & 0x7F) + 1, n - out);
        if (c & 0x80) {
            std::memcpy(block + out, packed + in, k);
            in += k;
        } else {
            std::memset(block + out, 0, k);
        }
        out += k;
    }
    block[3] = 2;
    return block;
}
}  // namespace

int64_t DecodeSignMagnitude64(const uint8_t* word)
{
    uint32_t value = Read32(word);
    int64_t magnitude = value & 0x7FFFFFFF;
    return value & 0x80000000u ? -magnitude : magnitude;
}

bool PatchNeedsSource(const uint8_t* patch, uint32_t length)
{
    if (length < HeaderSize)
        return true;
    return patch[3] != 1 && patch[3] != 16;
}

InstallResult CheckPTCHeader(const std::string& patchName, const uint8_t* patch, uint32_t patchLength)
{
    Header header = ReadHeader(patch, patchLength);
    if (patchLength < HeaderSize || header.size != int16_t(HeaderSize) || header.version != 4)
        return Failed(patchName, FormatLocalized("(Invalid header: size %d, version %d.) {ContactTechSupport} "
                                                 "(VardmoorUpdate::PTCApply)",
                                                 int(header.size), int(header.version)));
    return InstallResult();
}

InstallResult PTCApply(const std::string& patchName, const uint8_t* patch, uint32_t patchLength, RepackBuffer& output,
                       const uint8_t* source, uint32_t sourceLength, uint32_t sourceCRC)
{
    InstallResult checked = CheckPTCHeader(patchName, patch, patchLength);
    if (checked.IsFailure())
        return checked;
    Header header = ReadHeader(patch, patchLength);

    if (header.flags == 1) {
        if (patchLength - HeaderSize < header.targetSize)
            return Truncated(patchName, patchLength, header.targetSize);
        output.Release();
        if (!output.Resize(header.targetSize))
            return NoMemory(patchName, header.targetSize);
        std::memcpy(output.data, patch + HeaderSize, header.targetSize);
        return InstallResult();
    }
    if (header.flags == 16) {
        InstallResult decoded = InstallerDecompressOgg(patch + HeaderSize, patchLength - HeaderSize, output);
        return decoded.IsFailure() ? Failed(patchName, decoded.message) : decoded;
    }

    if (sourceLength != header.sourceSize)
        return Failed(patchName, FormatLocalized("(Invalid source file size: expected %d, actual %d.) "
                                                 "{ContactTechSupport} (VardmoorUpdate::PTCApply)",
                                                 int(header.sourceSize), int(sourceLength)));
    uint32_t crc = sourceCRC != 0 ? sourceCRC : Hash::CRC32(source, sourceLength, 0);
    if (crc != header.sourceCRC)
        return Failed(patchName, FormatLocalized("(CRC mismatch: expected 0x%08x, actual 0x%08x.) "
                                                 "{ContactTechSupport} (VardmoorUpdate::PTCApply)",
                                                 header.sourceCRC, crc));
    if (patchLength == HeaderSize) {
        // A header alone produces nothing: only an empty target is complete.
        if (header.targetSize > 0)
            return Truncated(patchName, patchLength, header.targetSize);
        output.Release();
        return InstallResult();
    }
    if (header.flags != 2 && header.flags != 4)
        return Failed(patchName,
                      FormatLocalized("(Unknown flags: %d.) {ContactTechSupport} (VardmoorUpdate::PTCApply)",
                                      int(header.flags)));
    if (!BodyCanHold(patch, patchLength, header.flags, header.targetSize))
        return Flunked(patchName);
    uint64_t held = BytesToHold(patch, patchLength, header.flags, header.targetSize);
    if (held > MaxApplied)
        return Failed(patchName, FormatLocalized("(The patch needs %u MiB to apply, more than %u MiB.) "
                                                 "{ContactTechSupport} (VardmoorUpdate::PTCApply)",
                                                 unsigned((held + 0xFFFFF) >> 20), unsigned(MaxApplied >> 20)));
    return PTCApply_BSDiff(patchName, patch, patchLength, output, header.targetSize, source, sourceLength);
}

InstallResult ApplyPatch(const std::string& patchName, const uint8_t* source, uint32_t sourceLength,
                         uint32_t sourceCRC, const uint8_t* patch, uint32_t patchLength, RepackBuffer& output)
{
    return PTCApply(patchName, patch, patchLength, output, source, sourceLength, sourceCRC);
}

InstallResult PTCApply_BSDiff(const std::string& patchName, const uint8_t* patch, uint32_t patchLength,
                              RepackBuffer& output, uint32_t outputSize, const uint8_t* source, uint32_t sourceLength)
{
    // What an earlier patch made goes before this one's blocks are sized.
    output.Release();
    if (patchLength < 32)
        return Flunked(patchName);
    const uint8_t* body = patch;
    uint32_t length = patchLength;
    uint8_t* unpacked = nullptr;
    if (patch[3] == 4) {
        if (!RunLengthFits(patch, patchLength, &length))
            return Flunked(patchName);
        if (!(unpacked = Expand(patch, length)))
            return NoMemory(patchName, length);
        body = unpacked;
    }
    InstallResult r;
    if (!BodyHeaderFits(body, length, outputSize))
        r = Flunked(patchName);
    else if (!output.Resize(outputSize))
        r = NoMemory(patchName, outputSize);
    else if (!ApplyBSDiffBody(body, length, output.data, outputSize, source, sourceLength))
        r = Flunked(patchName);
    VM_FREE(unpacked);
    return r;
}

uint8_t* UnpackPTCRLE(const uint8_t* packed, uint32_t* length)
{
    uint32_t n = 0;
    if (!RunLengthFits(packed, *length, &n))
        return nullptr;
    uint8_t* block = Expand(packed, n);
    if (block)
        *length = n;
    return block;
}

bool ApplyBSDiffBody(const uint8_t* patch, uint32_t patchLength, uint8_t* output, uint32_t outputSize,
                     const uint8_t* source, uint32_t sourceLength)
{
    if (!BodyHeaderFits(patch, patchLength, outputSize))
        return false;
    int64_t ctrl = DecodeSignMagnitude64(patch + 32);
    int64_t diff = DecodeSignMagnitude64(patch + 40);
    int64_t size = outputSize;
    int64_t ctrlAt = BodyHeaderEnd, ctrlEnd = ctrlAt + ctrl;
    int64_t diffAt = ctrlEnd, diffEnd = diffAt + diff;
    int64_t extraAt = diffEnd, extraEnd = patchLength;
    int64_t newPos = 0, oldPos = 0;
    while (newPos < size) {
        if (ctrlEnd - ctrlAt < 12)
            return false;
        int64_t x = DecodeSignMagnitude64(patch + ctrlAt);
        int64_t y = DecodeSignMagnitude64(patch + ctrlAt + 4);
        int64_t z = DecodeSignMagnitude64(patch + ctrlAt + 8);
        ctrlAt += 12;
        if (x < 0 || newPos + x > size || x > diffEnd - diffAt)
            return false;
        // Only the part of the run that meets the source adds anything; the
        // rest is the diff bytes as they are.
        int64_t first = std::min<int64_t>(std::max<int64_t>(0, -oldPos), x);
        int64_t last = std::max<int64_t>(std::min<int64_t>(x, int64_t(sourceLength) - oldPos), first);
        std::memcpy(output + newPos, patch + diffAt, size_t(first));
        if (last > first)
            AddBytes(output + newPos + first, patch + diffAt + first, source + oldPos + first, size_t(last - first));
        std::memcpy(output + newPos + last, patch + diffAt + last, size_t(x - last));
        diffAt += x;
        if (y < 0 || newPos + x + y > size || y > extraEnd - extraAt)
            return false;
        std::memcpy(output + newPos + x, patch + extraAt, size_t(y));
        extraAt += y;
        newPos += x + y;
        oldPos += x + z;
    }
    return ctrlAt == ctrlEnd && diffAt == diffEnd && extraAt == extraEnd;
}

}  // namespace Vardmoor

// The dispatch: method bytes to codec stages, the stage chaining of
// decompression and the smallest-wins loop of compression.
#include "Packages/Zorvak/Compression/TComp.h"

#include <cstring>

#include "Packages/Zorvak/Compression/TCompLocal.h"
#include "System/Debug/Debug.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {
namespace {

using namespace TCompStage;

// Errors of this module are of the archive library's class.
constexpr uint32_t ArchiveErrorClass = 4;

// Small blocks (sectors) get their working storage from the call's frame.
constexpr uint32_t FrameBytes = 16384;

struct DecompressionMethod {
    uint8_t method;
    int stageCount;
    Decoder stages[2];  // in the order of decompression
};

const DecompressionMethod kDecompressionMethods[] = {
    {CompressionMethod::Huffman, 1, {DecompressHuffman, nullptr}},
    {CompressionMethod::Zlib, 1, {DecompressZlib, nullptr}},
    {CompressionMethod::PKWare, 1, {DecompressPKWare, nullptr}},
    {CompressionMethod::Bzip2, 1, {DecompressBzip2, nullptr}},
    {CompressionMethod::LZMA, 1, {DecompressLzma, nullptr}},
    {CompressionMethod::Sparse, 1, {DecompressSparse, nullptr}},
    {CompressionMethod::SparseZlib, 2, {DecompressZlib, DecompressSparse}},
    {CompressionMethod::SparseBzip2, 2, {DecompressBzip2, DecompressSparse}},
    {CompressionMethod::AdpcmMono, 1, {DecompressAdpcmMono, nullptr}},
    {CompressionMethod::HuffmanAdpcmMono, 2, {DecompressHuffman, DecompressAdpcmMono}},
    {CompressionMethod::PKWareAdpcmMono, 2, {DecompressPKWare, DecompressAdpcmMono}},
    {CompressionMethod::AdpcmStereo, 1, {DecompressAdpcmStereo, nullptr}},
    {CompressionMethod::HuffmanAdpcmStereo, 2, {DecompressHuffman, DecompressAdpcmStereo}},
    {CompressionMethod::PKWareAdpcmStereo, 2, {DecompressPKWare, DecompressAdpcmStereo}},
};

struct CompressionMethodEntry {
    uint8_t method;
    Encoder first;   // sparse, for the two-stage methods
    Encoder second;  // null for a single stage
};

const CompressionMethodEntry kCompressionMethods[] = {
    {CompressionMethod::Zlib, CompressZlib, nullptr},
    {CompressionMethod::PKWare, CompressPKWare, nullptr},
    {CompressionMethod::Bzip2, CompressBzip2, nullptr},
    {CompressionMethod::LZMA, CompressLzma, nullptr},
    {CompressionMethod::Sparse, CompressSparse, nullptr},
    {CompressionMethod::SparseZlib, CompressSparse, CompressZlib},
    {CompressionMethod::SparseBzip2, CompressSparse, CompressBzip2},
};

const DecompressionMethod* FindDecompression(uint8_t method) {
    for (const DecompressionMethod& entry : kDecompressionMethods)
        if (entry.method == method) return &entry;
    return nullptr;
}

const CompressionMethodEntry* FindCompression(uint8_t method) {
    for (const CompressionMethodEntry& entry : kCompressionMethods)
        if (entry.method == method) return &entry;
    return nullptr;
}

// How many plain bytes one stored byte of a stage can give at most; 0 where
// no useful bound exists (bzip2 and LZMA reach ratios in the millions).
// deflate and PKWARE DCL copy at most 258 and 518 bytes per match, and a
// match takes at least 2 bits in deflate, far more in DCL; sparse gives 130
// zeros per control byte; the adaptive Huffman code takes a bit per byte at
// best; ADPCM gives one 2-byte sample per byte.
uint64_t StageExpansion(Decoder stage) {
    if (stage == DecompressZlib || stage == DecompressPKWare) return 1032;
    if (stage == DecompressSparse) return 130;
    if (stage == DecompressHuffman) return 8;
    if (stage == DecompressAdpcmMono || stage == DecompressAdpcmStereo) return 2;
    return 0;
}
// Headers and the first samples of a stage, generously.
constexpr uint64_t ExpansionSlack = 64;

bool IsSingleStage(uint8_t method) {
    return method == CompressionMethod::Zlib || method == CompressionMethod::PKWare ||
           method == CompressionMethod::Bzip2 || method == CompressionMethod::LZMA ||
           method == CompressionMethod::Sparse;
}

bool Overlaps(const void* a, uint32_t aLength, const void* b, uint32_t bLength) {
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x < y + bLength && y < x + aLength;
}

// Up to three working buffers of one size, taken and given back by the
// compression loop; from the frame when they all fit in it.
class WorkBuffers {
public:
    WorkBuffers(int count, uint32_t size) : count_(count) {
        bool inFrame = (uint64_t)count * size <= FrameBytes;
        for (int i = 0; i < count_; i++) {
            buffers_[i] = inFrame ? frame_ + i * size : (uint8_t*)VM_ALLOC(size, "System_TComp::Compress");
            free_[i] = true;
        }
        heap_ = !inFrame;
    }
    ~WorkBuffers() {
        if (heap_)
            for (int i = 0; i < count_; i++) VM_FREE(buffers_[i]);
    }
    WorkBuffers(const WorkBuffers&) = delete;
    WorkBuffers& operator=(const WorkBuffers&) = delete;

    uint8_t* Take() {
        for (int i = 0; i < count_; i++)
            if (free_[i]) {
                free_[i] = false;
                return buffers_[i];
            }
        // The count is worked out from the list so that this cannot happen.
        Debug::FatalError("System_TComp::Compress - no free working buffer\n");
    }
    // Pointers that are not working buffers (the input, the output) are ignored.
    void Give(const uint8_t* buffer) {
        for (int i = 0; i < count_; i++)
            if (buffers_[i] == buffer) free_[i] = true;
    }

private:
    uint8_t frame_[FrameBytes];
    uint8_t* buffers_[3] = {};
    bool free_[3] = {};
    int count_;
    bool heap_ = false;
};

// Runs one pair's stages from the input into candidate + 1. Each stage gets
// a capacity of its input length - 1 and must produce less than that, so a
// kept block is always shorter than the plain bytes.
bool RunPair(const CompressionMethodEntry& entry, uint8_t parameter, const uint8_t* input, uint32_t length,
             uint8_t* candidate, WorkBuffers& work, uint32_t* produced) {
    if (!entry.second) {
        uint32_t m = length - 1;
        if (!entry.first(candidate + 1, &m, input, length, parameter) || m >= length - 1) return false;
        *produced = m;
        return true;
    }
    uint8_t* middle = work.Take();
    uint32_t m1 = length - 1;
    bool ok = entry.first(middle, &m1, input, length, parameter) && m1 < length - 1 && m1 >= 2;
    uint32_t m2 = m1 - 1;
    ok = ok && entry.second(candidate + 1, &m2, middle, m1, parameter) && m2 < m1 - 1;
    work.Give(middle);
    if (ok) *produced = m2;
    return ok;
}

}  // namespace

namespace System_TComp {

bool Decompress(uint32_t inputLength, const void* inputBytes, uint32_t* plainLength, void* outputBytes) {
    const uint8_t* input = (const uint8_t*)inputBytes;
    uint8_t* output = (uint8_t*)outputBytes;
    uint32_t capacity = *plainLength;
    if (inputLength == 0 || capacity < inputLength) return false;
    if (inputLength == capacity) {
        if (input != output) memmove(output, input, inputLength);
        return true;
    }

    const DecompressionMethod* method = FindDecompression(input[0]);
    if (!method) {
        Debug::SetError("System_TComp::Decompress - Unrecognized Compression Type", input[0], ArchiveErrorClass);
        return false;
    }

    // Every stage writes straight into the output. What a stage reads is put
    // aside first when it lies in the output: the stored bytes when they were
    // read into the output's tail (unless zlib decodes them in place), the
    // first stage's result for the second. Both are bytes that really exist,
    // so no buffer follows the expected length, which is only the archive's
    // word.
    uint8_t frame[FrameBytes];
    void* heap = nullptr;
    auto aside = [&](const uint8_t* bytes, uint32_t length) -> const uint8_t* {
        if (heap) VM_FREE(heap);
        heap = nullptr;
        uint8_t* copy = length <= FrameBytes ? frame : (uint8_t*)(heap = VM_ALLOC(length, "System_TComp::Decompress"));
        memcpy(copy, bytes, length);
        return copy;
    };
    const uint8_t* stageInput = input + 1;
    uint32_t stageLength = inputLength - 1;
    bool inPlace = method->stages[0] == DecompressZlib && InflatesInPlace(output, capacity, stageInput);
    if (!inPlace && Overlaps(input, inputLength, output, capacity)) stageInput = aside(stageInput, stageLength);

    bool ok = true;
    for (int k = 0; k < method->stageCount && ok; k++) {
        if (k > 0) stageInput = aside(output, stageLength);
        uint32_t produced = capacity;
        ok = method->stages[k](output, &produced, stageInput, stageLength);
        stageLength = produced;
    }
    if (ok) *plainLength = stageLength;
    if (heap) VM_FREE(heap);
    return ok;
}

uint64_t MaxPlainLength(uint8_t method, uint32_t length) {
    const DecompressionMethod* entry = FindDecompression(method);
    if (!entry) return 0;
    uint64_t bound = length ? length - 1 : 0;
    for (int k = 0; k < entry->stageCount; k++) {
        uint64_t ratio = StageExpansion(entry->stages[k]);
        if (ratio == 0) return UINT64_MAX;
        bound = bound * ratio + ExpansionSlack;
    }
    return bound;
}

uint64_t MaxExplodedLength(uint32_t length) { return uint64_t(length) * StageExpansion(DecompressPKWare) + ExpansionSlack; }

bool Compress(void* outputBytes, uint32_t* outputLength, bool* done, const void* inputBytes, uint32_t inputLength,
              uint32_t pairCount, const CompressionPair* pairs) {
    const uint8_t* input = (const uint8_t*)inputBytes;
    uint8_t* output = (uint8_t*)outputBytes;
    *done = false;
    if (pairCount == 0) {
        if (input != output) memmove(output, input, inputLength);
        *outputLength = inputLength;
        *done = true;
        return true;
    }

    bool overlap = Overlaps(input, inputLength, output, inputLength) || input == output;
    bool anyTwoStage = false;
    for (uint32_t i = 0; i < pairCount; i++)
        if (!IsSingleStage(pairs[i].method)) anyTwoStage = true;
    WorkBuffers work((anyTwoStage ? 1 : 0) + (pairCount > 1 ? 1 : 0) + (overlap ? 1 : 0), inputLength);

    const uint8_t* best = input;
    uint32_t bestLength = inputLength;
    for (uint32_t i = 0; i < pairCount; i++) {
        const CompressionMethodEntry* entry = FindCompression(pairs[i].method);
        if (!entry) {
            Debug::SetError("System_TComp::Compress - Unrecognized Compression Type", pairs[i].method,
                            ArchiveErrorClass);
            return false;
        }
        // Under 2 bytes no block can be smaller, and the capacity n - 1 would wrap.
        if (inputLength < 2) continue;

        uint8_t* candidate = overlap || best == output ? work.Take() : output;
        uint32_t produced = 0;
        if (RunPair(*entry, pairs[i].parameter, input, inputLength, candidate, work, &produced) &&
            produced + 1 <= bestLength) {
            candidate[0] = pairs[i].method;
            work.Give(best);
            best = candidate;
            bestLength = produced + 1;
        } else {
            work.Give(candidate);
        }
    }

    if (best != output) memmove(output, best, bestLength);
    *outputLength = bestLength;
    *done = true;
    return true;
}

bool Explode(void* output, uint32_t* outputLength, const void* input, uint32_t inputLength) {
    return DecompressPKWare((uint8_t*)output, outputLength, (const uint8_t*)input, inputLength);
}

}  // namespace System_TComp
}  // namespace Vardmoor

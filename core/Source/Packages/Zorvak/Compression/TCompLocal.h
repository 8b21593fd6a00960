// The codec stages behind the compression dispatch. Internal to the
// Compression folder (the dispatch and its tests).
//
// Every stage has one shape. outputLength is in: the capacity; out: the
// length produced. Decoding stages return false when the data cannot be
// decoded within the capacity. Encoding stages take the pair's parameter;
// one that cannot make the data smaller returns false and leaves the output
// length at the capacity or sets it to the input length, either of which the
// dispatcher rejects.
#pragma once
#include <cstdint>

namespace Vardmoor {
namespace TCompStage {

using Decoder = bool (*)(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);
using Encoder = bool (*)(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                         uint8_t parameter);

bool DecompressHuffman(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);
bool DecompressAdpcmMono(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);
bool DecompressAdpcmStereo(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);
bool DecompressSparse(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);
bool DecompressZlib(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);
bool DecompressBzip2(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);
bool DecompressLzma(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);
bool DecompressPKWare(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);

bool CompressSparse(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                    uint8_t parameter);
bool CompressZlib(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                  uint8_t parameter);
bool CompressBzip2(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                   uint8_t parameter);
bool CompressLzma(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                  uint8_t parameter);
bool CompressPKWare(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                    uint8_t parameter);

// The zlib decoder copes with its input lying ahead inside its own output
// (read into the output's tail): it never writes over input it has not
// read. True for such a placement; the dispatch then leaves the input
// where it is. Below this many bytes between the output written so far and
// the unread input, the input left is put aside (a small copy in practice:
// deflate data grow only near their end).
bool InflatesInPlace(const uint8_t* output, uint32_t capacity, const uint8_t* input);
constexpr uint32_t InPlaceMinimumGap = 0x10000;

// deflate's window bits for an input of this many bytes: the smallest
// window that holds the block, from 8 up to 15.
int ZlibWindowBits(uint32_t inputLength);
// The LZMA encoder's dictionary: the smallest power of two above the input
// length, at most 0x4000000 (1 for an empty input).
uint32_t LzmaDictionarySize(uint32_t inputLength);

// The Huffman codec's starting weights: one table per table number, one
// weight per symbol (bytes, then 256 end and 257 escape).
constexpr int HuffmanTableCount = 9;
constexpr int HuffmanSymbolCount = 258;
extern const uint8_t HuffmanWeights[HuffmanTableCount][HuffmanSymbolCount];

}  // namespace TCompStage

// The per-thread block zlib allocates from. Each zlib call resets it, so zlib
// calls on one thread must never nest; the arena enforces that.
struct ScratchArena {
    static constexpr uint32_t Size = 300000;
    uint8_t block[Size];
    uint8_t* next;  // next free byte of the block
    bool busy;      // a zlib call on this thread is using the arena

    // The calling thread's arena, made on first use and released with the
    // thread's other values when it ends.
    static ScratchArena* Current();
    // Starts a zlib call: resets the block. A nested start is fatal.
    void Begin();
    void End();
    // zlib's allocation callbacks (opaque is the arena).
    static void* Allocate(void* opaque, unsigned items, unsigned size);
    static void Free(void* opaque, void* pointer);
};

}  // namespace Vardmoor

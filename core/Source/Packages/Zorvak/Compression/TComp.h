// The archive library's compression dispatch: one entry point that turns a
// block of bytes (a sector, a single-unit file, a checksum table) into its
// compressed block form and back.
//
// A compressed block is one method byte followed by the data of the codec,
// or pair of codecs, that the byte names. A block that compression did not
// make smaller is kept as the plain bytes alone, with no method byte; it is
// told apart by its length, which then equals the plain length. The caller
// always knows the plain length, so blocks carry no length field.
//
// Both functions are re-entrant: working storage is per call, and the zlib
// codec's scratch arena is per thread.
#pragma once
#include <cstdint>

namespace Vardmoor {

// Method bytes. A two-stage byte is the OR of its two single bytes; it was
// compressed sparse first, then zlib or bzip2.
namespace CompressionMethod {
constexpr uint8_t Huffman = 0x01;        // decoded only
constexpr uint8_t Zlib = 0x02;
constexpr uint8_t PKWare = 0x08;         // decoded only; accepted in a list, never chosen
constexpr uint8_t Bzip2 = 0x10;
constexpr uint8_t LZMA = 0x12;
constexpr uint8_t Sparse = 0x20;
constexpr uint8_t SparseZlib = 0x22;
constexpr uint8_t SparseBzip2 = 0x30;
constexpr uint8_t AdpcmMono = 0x40;      // the ADPCM methods are decoded only
constexpr uint8_t HuffmanAdpcmMono = 0x41;
constexpr uint8_t PKWareAdpcmMono = 0x48;
constexpr uint8_t AdpcmStereo = 0x80;
constexpr uint8_t HuffmanAdpcmStereo = 0x81;
constexpr uint8_t PKWareAdpcmStereo = 0x88;
}  // namespace CompressionMethod

// One entry of an archive's compression list. The parameter matters for
// zlib only (0x02 and 0x22): 1 selects level 9, 2 level 1, anything else the
// default level.
struct CompressionPair {
    uint8_t method;
    uint8_t parameter;
};
static_assert(sizeof(CompressionPair) == 2, "a compression list is an array of byte pairs");

namespace System_TComp {

// Decodes a block of inputLength bytes. *plainLength is in: the expected
// plain length, which is also the output's capacity; out: the length
// produced, which the caller compares with what it expected. Input and
// output may overlap (in-place decoding of a block read into the tail of its
// sector is the common case).
// False, without a message, for an empty block, a block longer than the
// expected length, or a codec that fails (corrupt data, output that would
// exceed the capacity, data that ends early). False with "System_TComp::
// Decompress - Unrecognized Compression Type" on the thread's error chain
// (the method byte as code) for an unknown method byte. Nothing is written
// past the capacity. Working storage follows the bytes that exist, never
// the expected length: the input is put aside when it overlaps the output,
// and a two-stage block's intermediate result likewise.
bool Decompress(uint32_t inputLength, const void* input, uint32_t* plainLength, void* output);

// The most that a compressed block of length bytes starting with this method
// byte can decode to: a larger expected length cannot be genuine, and can
// be refused before anything is sized by it. UINT64_MAX where the method's
// codecs have no useful bound (bzip2, LZMA); 0 for an unknown method byte.
uint64_t MaxPlainLength(uint8_t method, uint32_t length);
// The same for PKWARE DCL data held without a method byte (Explode).
uint64_t MaxExplodedLength(uint32_t length);

// Compresses inputLength bytes with every pair of the list, in order, and
// keeps the smallest block (a tie goes to the later pair); the stored form
// when no pair makes the block smaller. The output must hold inputLength
// bytes and may overlap the input. On success *outputLength is the block's
// length (at most inputLength) and *done is true. An empty list gives the
// stored form. False, with "System_TComp::Compress - Unrecognized
// Compression Type" on the thread's error chain (the method as code), when
// the loop reaches a method that compression does not know; a pair that
// merely fails is skipped.
bool Compress(void* output, uint32_t* outputLength, bool* done, const void* input,
              uint32_t inputLength, uint32_t pairCount, const CompressionPair* pairs);

// PKWARE DCL explode, the decoder of method 0x08, for callers that hold
// imploded data without a method byte (sectors of files stored with the
// implode flag). *outputLength is in: the capacity; out: the bytes written.
// False when the data is corrupt, ends early, or would decode to more than
// the capacity; nothing is written past it.
bool Explode(void* output, uint32_t* outputLength, const void* input, uint32_t inputLength);

}  // namespace System_TComp
}  // namespace Vardmoor

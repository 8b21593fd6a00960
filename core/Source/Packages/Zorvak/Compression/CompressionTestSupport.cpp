/*
 * Makes repeatable test data, runs blocks through the dispatcher with checks on lengths and guard
 * bytes, and writes small bit streams by hand. The generators share one xorshift step and keep its
 * state in a local variable, so equal arguments give equal bytes.
 */
#include "Packages/Zorvak/Compression/CompressionTestSupport.h"

#include <gtest/gtest.h>

namespace Vardmoor {
namespace CompressionTest {
namespace {

// The state must not be zero, because zero maps to itself.
uint32_t Next(uint32_t* state) {
    // xorshift32: enough to vary test buffers, and the same on every run.
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

}  // namespace

// The percentage is drawn once per run, not per byte, so short buffers can stray far from it.
// maxRun must be at least 1, as it is a divisor.
Bytes ZeroHeavy(uint32_t length, uint32_t seed, int zeroPercent, int maxRun) {
    uint32_t state = seed * 2654435761u + 1;
    Bytes bytes;
    while (bytes.size() < length) {
        uint32_t run = 1 + Next(&state) % (uint32_t)maxRun;
        bool zero = (int)(Next(&state) % 100) < zeroPercent;
        for (uint32_t i = 0; i < run && bytes.size() < length; i++)
            bytes.push_back(zero ? 0 : (uint8_t)(1 + Next(&state) % 255));
    }
    return bytes;
}

Bytes Random(uint32_t length, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 7;
    Bytes bytes(length);
    for (uint8_t& b : bytes) b = (uint8_t)(Next(&state) >> 11);
    return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes CompressBlock(const Bytes& plain, const std::vector<CompressionPair>& pairs) {
    Bytes block(plain.size());
    // A length left untouched would fail the size check below for plain data under 57005 bytes.
    uint32_t length = 0xDEAD;
    bool done = false;
    EXPECT_TRUE(System_TComp::Compress(block.data(), &length, &done, plain.data(), (uint32_t)plain.size(),
                                       (uint32_t)pairs.size(), pairs.data()));
    EXPECT_TRUE(done);
    EXPECT_LE(length, plain.size());
    block.resize(length);
    return block;
}

bool DecompressBlock(const Bytes& block, uint32_t plainLength, Bytes* plain) {
    Bytes buffer(plainLength + 16, 0xCC);
    uint32_t length = plainLength;
    bool ok = System_TComp::Decompress((uint32_t)block.size(), block.data(), &length, buffer.data());
    for (size_t i = plainLength; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0xCC) << "written past the capacity";
    // On failure the caller's plain bytes stay as they were.
    if (ok) plain->assign(buffer.begin(), buffer.begin() + length);
    return ok;
}

// Fewer than 8 bits wait in buffer_ between calls, so a value may straddle bytes.
void BitWriter::Put(uint32_t value, int count) {
    for (int i = 0; i < count; i++) {
        buffer_ |= ((value >> i) & 1) << used_;
        if (++used_ == 8) {
            bytes_.push_back((uint8_t)buffer_);
            buffer_ = 0;
            used_ = 0;
        }
    }
}

Bytes BitWriter::Finish() {
    if (used_) bytes_.push_back((uint8_t)buffer_);
    buffer_ = 0;
    used_ = 0;
    return bytes_;
}

// Each literal takes 9 bits. Empty input with 6 dictionary bits gives the bytes 00 06 01 FF.
Bytes ImplodeLiterals(const Bytes& plain, int dictionaryBits) {
    BitWriter bits;
    bits.Put(0, 8);  // binary (uncoded) literals
    bits.Put((uint32_t)dictionaryBits, 8);
    for (uint8_t b : plain) {
        bits.Put(0, 1);  // a literal
        bits.Put(b, 8);
    }
    // The end code: a copy of length 519, whose length code is seven 0 bits
    // followed by the 8 extra bits 0xFF.
    bits.Put(1, 1);
    bits.Put(0, 7);
    bits.Put(0xFF, 8);
    return bits.Finish();
}

}  // namespace CompressionTest
}  // namespace Vardmoor

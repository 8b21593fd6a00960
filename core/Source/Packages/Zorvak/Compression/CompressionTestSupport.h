// Helpers shared by the tests of the compression dispatch and its codecs;
// the data TestData.sh made comes through TestSupport.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Packages/Zorvak/Compression/TComp.h"

namespace Vardmoor {
namespace CompressionTest {

using Bytes = std::vector<uint8_t>;

// Deterministic pseudo-random bytes; zeroPercent of them are zero, in runs
// of up to maxRun.
Bytes ZeroHeavy(uint32_t length, uint32_t seed, int zeroPercent, int maxRun);
Bytes Random(uint32_t length, uint32_t seed);
Bytes Concat(std::initializer_list<Bytes> parts);

// A block made by the dispatcher with the pairs; expects it done and no
// longer than the plain bytes.
Bytes CompressBlock(const Bytes& plain, const std::vector<CompressionPair>& pairs);
// Decompresses a block through the dispatcher with the plain length as the
// expected length; expects the guard bytes after it to survive.
bool DecompressBlock(const Bytes& block, uint32_t plainLength, Bytes* plain);

// Writes bits lowest first, bytes in order: the bit order of PKWARE DCL and
// of the Huffman codec.
class BitWriter {
public:
    void Put(uint32_t value, int count);  // low bit of value first
    Bytes Finish();                       // pads the last byte with zeros

private:
    Bytes bytes_;
    uint32_t buffer_ = 0;
    int used_ = 0;
};

// A PKWARE DCL stream of literals only (binary literals, the given
// dictionary bits 4 to 6), ended by the end code.
Bytes ImplodeLiterals(const Bytes& plain, int dictionaryBits);

}  // namespace CompressionTest
}  // namespace Vardmoor

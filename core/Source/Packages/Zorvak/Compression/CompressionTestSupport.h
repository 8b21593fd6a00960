// Helpers shared by the tests of the compression dispatch and its codecs.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Vardmoor {
namespace CompressionTest {

using Bytes = std::vector<uint8_t>;

// A file made by TestData.sh; empty when it is missing (the caller asserts).
Bytes ReadTestData(const std::string& name);
bool HaveTestData();

// Deterministic pseudo-random bytes; zeroPercent of them are zero, in runs
// of up to maxRun.
Bytes ZeroHeavy(uint32_t length, uint32_t seed, int zeroPercent, int maxRun);
Bytes Random(uint32_t length, uint32_t seed);
Bytes Concat(std::initializer_list<Bytes> parts);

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

// bzip2 for method 0x10 (and the outer stage of 0x30), through the library's
// buffer-to-buffer calls.
#include <bzlib.h>

#include "Packages/Zorvak/Compression/TCompLocal.h"

namespace Vardmoor {
namespace TCompStage {

bool CompressBzip2(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                   uint8_t parameter) {
    unsigned int length = *outputLength;
    // Block size 9, quiet, the library's default work factor.
    if (BZ2_bzBuffToBuffCompress((char*)output, &length, (char*)input, inputLength, 9, 0, 30) != BZ_OK) {
        // Too small an output among the errors: report no gain.
        *outputLength = inputLength;
        return false;
    }
    *outputLength = length;
    return true;
}

bool DecompressBzip2(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
    unsigned int length = *outputLength;
    if (BZ2_bzBuffToBuffDecompress((char*)output, &length, (char*)input, inputLength, 0, 0) != BZ_OK) return false;
    *outputLength = length;
    return true;
}

}  // namespace TCompStage
}  // namespace Vardmoor

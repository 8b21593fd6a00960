// PKWARE DCL explode for method 0x08 and for imploded sectors, through
// dynamite. dynamite pulls its input and pushes its output through
// callbacks: the writer refuses every byte past the capacity, and a reader
// asked for bytes past the end marks the stream truncated (dynamite itself
// would go on decoding zero bits).
#include <cstring>

extern "C" {
#include <libdynamite.h>
}

#include "Packages/Zorvak/Compression/TCompLocal.h"

namespace Vardmoor {
namespace TCompStage {
namespace {

struct ExplodeState {
    const uint8_t* input;
    uint32_t inputLength;
    uint32_t inputPosition;
    uint8_t* output;
    uint32_t capacity;
    uint32_t written;
    bool truncated;  // dynamite asked for more input than there is
    bool overflow;   // the data decodes to more than the capacity
};

size_t ReadInput(void* buffer, size_t size, void* cookie) {
    ExplodeState* state = (ExplodeState*)cookie;
    uint32_t left = state->inputLength - state->inputPosition;
    if (size > left) {
        state->truncated = true;
        size = left;
    }
    memcpy(buffer, state->input + state->inputPosition, size);
    state->inputPosition += (uint32_t)size;
    return size;
}

size_t WriteOutput(void* buffer, size_t size, void* cookie) {
    ExplodeState* state = (ExplodeState*)cookie;
    // Nothing decoded from bits past the end of the input is data.
    if (state->truncated) return 0;
    if (size > state->capacity - state->written) {
        state->overflow = true;
        return 0;
    }
    memcpy(state->output + state->written, buffer, size);
    state->written += (uint32_t)size;
    return size;
}

}  // namespace

bool DecompressPKWare(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
    ExplodeState state = {input, inputLength, 0, output, *outputLength, 0, false, false};
    DynamiteResult result = dynamite_explode(ReadInput, WriteOutput, &state);
    if (result != DYNAMITE_SUCCESS || state.truncated || state.overflow) return false;
    *outputLength = state.written;
    return true;
}

// No encoder: reported as no gain, so the method may sit in a list but is
// never chosen.
bool CompressPKWare(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                    uint8_t parameter) {
    *outputLength = inputLength;
    return false;
}

}  // namespace TCompStage
}  // namespace Vardmoor

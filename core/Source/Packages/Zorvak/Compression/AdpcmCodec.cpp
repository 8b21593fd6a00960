// The ADPCM decoder (methods 0x40 and 0x80, and the second stage of 0x41,
// 0x48, 0x81 and 0x88): 16-bit audio, one or two channels, one byte per
// step. The system writes no ADPCM, so there is no encoder.
//
// Block: a byte the decoder ignores, the shift, the first sample of each
// channel (signed 16-bit little-endian), then the step bytes with the
// channels taking turns.
#include "Packages/Zorvak/Compression/TCompLocal.h"

namespace Vardmoor {
namespace TCompStage {
namespace {

// The IMA ADPCM step sizes.
const int32_t kStep[] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};
constexpr int MaxStepIndex = 88;
static_assert(sizeof(kStep) / sizeof(kStep[0]) == MaxStepIndex + 1, "89 step sizes");
constexpr int StartStepIndex = 44;

// Step-index change by the low 5 bits of a sample byte.
const int8_t kIndexChange[32] = {
    -1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
    -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8,
};

int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

bool DecodeAdpcm(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength, int channels) {
    const uint32_t capacity = *outputLength;
    uint32_t written = 0;
    auto put = [&](int sample) {
        if (capacity - written < 2) return false;
        output[written++] = (uint8_t)(sample & 0xFF);
        output[written++] = (uint8_t)((sample >> 8) & 0xFF);
        return true;
    };

    // A block too short for its own header decodes to nothing; the caller's
    // length check then rejects it.
    uint32_t position = 2 + 2 * (uint32_t)channels;
    if (inputLength < position) {
        *outputLength = 0;
        return true;
    }
    const int shift = input[1] & 0x1F;
    int sample[2] = {0, 0};
    int stepIndex[2] = {StartStepIndex, StartStepIndex};
    for (int c = 0; c < channels; c++) {
        sample[c] = (int16_t)(input[2 + 2 * c] | input[3 + 2 * c] << 8);
        put(sample[c]);
    }

    int k = channels - 1;
    for (; position < inputLength; position++) {
        uint8_t b = input[position];
        if (channels == 2) k = 1 - k;
        if (b & 0x80) {
            bool full = false;
            switch (b & 0x7F) {
                case 0:
                    if (stepIndex[k] > 0) stepIndex[k]--;
                    full = !put(sample[k]);
                    break;
                case 1:  // a step-size command leaves the turn with this channel
                    stepIndex[k] = Clamp(stepIndex[k] + 8, 0, MaxStepIndex);
                    if (channels == 2) k = 1 - k;
                    break;
                case 2:
                    stepIndex[k] = Clamp(stepIndex[k] - 8, 0, MaxStepIndex);
                    if (channels == 2) k = 1 - k;
                    break;
                default:
                    break;
            }
            if (full) break;
            continue;
        }
        int step = kStep[stepIndex[k]];
        int delta = step >> shift;
        if (b & 0x01) delta += step;
        if (b & 0x02) delta += step >> 1;
        if (b & 0x04) delta += step >> 2;
        if (b & 0x08) delta += step >> 3;
        if (b & 0x10) delta += step >> 4;
        if (b & 0x20) delta += step >> 5;
        sample[k] = b & 0x40 ? Clamp(sample[k] - delta, -32768, 32767) : Clamp(sample[k] + delta, -32768, 32767);
        if (!put(sample[k])) break;
        stepIndex[k] = Clamp(stepIndex[k] + kIndexChange[b & 0x1F], 0, MaxStepIndex);
    }
    *outputLength = written;
    return true;
}

}  // namespace

bool DecompressAdpcmMono(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
    return DecodeAdpcm(output, outputLength, input, inputLength, 1);
}

bool DecompressAdpcmStereo(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
    return DecodeAdpcm(output, outputLength, input, inputLength, 2);
}

}  // namespace TCompStage
}  // namespace Vardmoor

// The sparse codec (method 0x20, and the inner stage of 0x22 and 0x30): a
// 4-byte big-endian plain length, then runs. A control byte with bit 7 set
// is followed by (c & 0x7F) + 1 literal bytes; one with bit 7 clear stands
// for (c & 0x7F) + 3 zero bytes. Runs are cut to the plain length, which
// lets the encoder end with one oversized run.
#include <cstring>

#include "Packages/Zorvak/Compression/TCompLocal.h"

namespace Vardmoor {
namespace TCompStage {
namespace {

constexpr uint32_t HeaderBytes = 4;
constexpr uint32_t MaxLiteral = 128;
constexpr uint32_t MaxZeros = 130;
constexpr uint32_t MinZeros = 3;

// Appends to the output, refusing any write that would not end strictly
// before the capacity.
class SparseWriter {
public:
    SparseWriter(uint8_t* output, uint32_t capacity) : output_(output), capacity_(capacity) {}
    bool Put(uint8_t control, const uint8_t* bytes = nullptr, uint32_t count = 0) {
        if (failed_ || (uint64_t)length_ + 1 + count >= capacity_) return failed_ = true, false;
        output_[length_++] = control;
        if (count) memcpy(output_ + length_, bytes, count);
        length_ += count;
        return true;
    }
    bool PutHeader(uint32_t plainLength) {
        if (capacity_ <= HeaderBytes) return failed_ = true, false;
        output_[0] = (uint8_t)(plainLength >> 24);
        output_[1] = (uint8_t)(plainLength >> 16);
        output_[2] = (uint8_t)(plainLength >> 8);
        output_[3] = (uint8_t)plainLength;
        length_ = HeaderBytes;
        return true;
    }
    bool Failed() const { return failed_; }
    uint32_t Length() const { return length_; }

private:
    uint8_t* output_;
    uint32_t capacity_;
    uint32_t length_ = 0;
    bool failed_ = false;
};

}  // namespace

bool DecompressSparse(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
    if (inputLength < HeaderBytes + 1) return false;
    uint32_t plain = (uint32_t)input[0] << 24 | (uint32_t)input[1] << 16 | (uint32_t)input[2] << 8 | input[3];
    if (plain > *outputLength) return false;

    uint32_t remaining = plain;
    uint8_t* out = output;
    uint32_t position = HeaderBytes;
    while (position < inputLength) {
        uint8_t control = input[position++];
        if (control & 0x80) {
            // Judged after the cut: the encoder's last literal run may claim
            // more bytes than the block holds.
            uint32_t run = (control & 0x7F) + 1;
            if (run > remaining) run = remaining;
            if (run > inputLength - position) return false;
            memcpy(out, input + position, run);
            position += run;
            out += run;
            remaining -= run;
        } else {
            uint32_t run = (control & 0x7F) + MinZeros;
            if (run > remaining) run = remaining;
            memset(out, 0, run);
            out += run;
            remaining -= run;
        }
    }
    // Runs that stop short of the plain length would leave output unwritten.
    if (remaining != 0) return false;
    *outputLength = plain;
    return true;
}

bool CompressSparse(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                    uint8_t parameter) {
    const uint32_t n = inputLength;
    SparseWriter writer(output, *outputLength);
    if (!writer.PutHeader(n)) return false;

    uint32_t cur = 0;
    while (cur + 3 < n && !writer.Failed()) {
        // The literal [cur, end) may hold runs of one or two zeros; a run of
        // three or more ends it.
        uint32_t end = cur, zeros = 0;
        for (uint32_t i = cur; i < n; i++) {
            if (input[i] == 0) {
                zeros++;
            } else {
                if (zeros >= MinZeros) break;
                end = i + 1;
                zeros = 0;
            }
        }

        uint32_t literal = end - cur;
        while (literal > MaxLiteral + 1) {
            writer.Put(0xFF, input + cur, MaxLiteral);
            cur += MaxLiteral;
            literal -= MaxLiteral;
        }
        // 129 cannot be one run, and a 1 + 128 split keeps the long run last.
        if (literal == MaxLiteral + 1) {
            writer.Put(0x80, input + cur, 1);
            cur += 1;
            literal -= 1;
        }
        if (literal >= 1) {
            writer.Put((uint8_t)(0x80 | (literal - 1)), input + cur, literal);
            cur += literal;
        }

        while (zeros > MaxZeros + MinZeros) {
            writer.Put(0x7F);
            cur += MaxZeros;
            zeros -= MaxZeros;
        }
        // 131 to 133 zeros: one short run first, so the rest fits in one.
        if (zeros > MaxZeros) {
            writer.Put(0x00);
            cur += MinZeros;
            zeros -= MinZeros;
        }
        if (zeros >= MinZeros) {
            writer.Put((uint8_t)(zeros - MinZeros));
            cur += zeros;
        }
        // One or two zeros left over start the next scan.
    }

    if (cur < n && !writer.Failed()) {
        bool allZero = true;
        for (uint32_t i = cur; i < n; i++)
            if (input[i]) allZero = false;
        // Either run is longer than the 1 to 3 bytes left; the decoder cuts it.
        if (allZero)
            writer.Put(0x7F);
        else
            writer.Put(0xFF, input + cur, n - cur);
    }

    if (writer.Failed()) return false;
    *outputLength = writer.Length();
    return true;
}

}  // namespace TCompStage
}  // namespace Vardmoor

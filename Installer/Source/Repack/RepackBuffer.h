// A growable byte buffer for whole inputs and outputs of a conversion: up to
// 4 MB in its own store, a heap block of exactly the length beyond.
#pragma once
#include <cstdint>

namespace Vardmoor {

class RepackBuffer {
public:
    static constexpr uint32_t InlineSize = 0x400000;

    RepackBuffer();
    ~RepackBuffer();
    RepackBuffer(const RepackBuffer&) = delete;
    RepackBuffer& operator=(const RepackBuffer&) = delete;

    // Sets the length, keeping the first min(old, new) bytes; nothing is
    // cleared. A length above the store moves the bytes to a heap block of
    // exactly that length; one within it moves them back.
    void Resize(uint32_t n);
    // Frees a heap block and returns to the store, with length 0.
    void Release();
    bool IsInline() const { return data == store_; }

    uint32_t length = 0;
    uint8_t* data;

private:
    uint8_t* store_;
};

}  // namespace Vardmoor

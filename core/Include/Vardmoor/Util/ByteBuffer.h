// A plain heap byte buffer from operator new[].
#pragma once
#include <cstdint>

namespace Vardmoor {

class ByteBuffer {
public:
    // No data for a size of 0.
    explicit ByteBuffer(uint32_t size = 0);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // 0 frees the data; the same size keeps the block; any other size moves
    // the first min(old, new) bytes to a new block.
    void Resize(uint32_t size);
    // Frees the data; the size becomes 0.
    void Release();

    uint8_t* Data() const { return data_; }
    uint32_t Size() const { return size_; }

private:
    uint32_t size_;
    uint8_t* data_;
};

}  // namespace Vardmoor

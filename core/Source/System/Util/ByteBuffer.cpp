/*
 * Owns a heap block of bytes, with size 0 paired with a null pointer, and supplies the fatal stop
 * for impossible block sizes.
 */
#include "Vardmoor/Util/ByteBuffer.h"

#include <cstring>

#include "System/Debug/Debug.h"
#include "Vardmoor/Util/InlineBuffer.h"

namespace Vardmoor {

ByteBuffer::ByteBuffer(uint32_t size) : size_(size), data_(size != 0 ? new uint8_t[size] : nullptr) {}

ByteBuffer::~ByteBuffer() { Release(); }

void ByteBuffer::Resize(uint32_t size) {
    if (size == size_) return;
    if (size == 0) {
        Release();
        return;
    }
    // Allocated before the old block is freed, so a throwing new leaves the buffer intact. Bytes
    // gained by growing are uninitialised.
    uint8_t* block = new uint8_t[size];
    if (data_ != nullptr) std::memcpy(block, data_, size < size_ ? size : size_);
    delete[] data_;
    data_ = block;
    size_ = size;
}

void ByteBuffer::Release() {
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
}

namespace InlineBufferDetail {
void FailImpossibleSize() { Debug::FatalError("malloc cannot allocate a block this big"); }
}  // namespace InlineBufferDetail

}  // namespace Vardmoor

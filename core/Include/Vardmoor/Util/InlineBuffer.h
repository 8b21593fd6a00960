// Growable arrays that keep up to InlineCount elements inside the owner and
// move to a heap block from operator new[] only when they outgrow it.
#pragma once
#include <cstdint>
#include <cstring>
#include <new>

namespace Vardmoor {

namespace InlineBufferDetail {
// The same end as an allocation of 2^32 bytes or more.
[[noreturn]] void FailImpossibleSize();
}  // namespace InlineBufferDetail

// T must be trivially copyable: elements are moved with memcpy.
template <typename T, uint32_t InlineCount>
class InlineBuffer {
public:
    InlineBuffer() : count_(0), data_(inline_) {}
    ~InlineBuffer() { Free(); }
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;

    // Up to InlineCount: the elements come back inline and a heap block is
    // freed. Above it and different from the count: a new heap block,
    // min(old, new) elements copied, the previous heap block freed. New
    // elements are not initialised. A size of 2^32 bytes or more is fatal.
    void Resize(uint32_t count) {
        uint32_t keep = count < count_ ? count : count_;
        if (count <= InlineCount) {
            if (data_ != inline_) {
                std::memcpy(inline_, data_, keep * sizeof(T));
                delete[] data_;
                data_ = inline_;
            }
        } else if (count != count_) {
            // In 64 bits: count x sizeof(T) must not wrap below the check.
            uint64_t bytes = (uint64_t)count * sizeof(T);
            if (bytes > 0xFFFFFFFFull) InlineBufferDetail::FailImpossibleSize();
            T* block = new T[count];
            std::memcpy(block, data_, keep * sizeof(T));
            if (data_ != inline_) delete[] data_;
            data_ = block;
        }
        count_ = count;
    }

    // Frees the heap block (if any); the buffer is then empty and inline.
    void Free() {
        if (data_ != inline_) delete[] data_;
        data_ = inline_;
        count_ = 0;
    }

    bool IsInline() const { return data_ == inline_; }
    uint32_t Count() const { return count_; }
    T* Data() { return data_; }
    const T* Data() const { return data_; }
    T& operator[](uint32_t index) { return data_[index]; }
    const T& operator[](uint32_t index) const { return data_[index]; }

private:
    uint32_t count_;
    T* data_;
    T inline_[InlineCount];
};

using InlineIntArray = InlineBuffer<int32_t, 8>;
using InlineByteBuffer = InlineBuffer<uint8_t, 0x4000>;

}  // namespace Vardmoor

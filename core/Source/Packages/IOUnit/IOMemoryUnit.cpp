// The memory unit: a growable byte array at the bottom of a chain.
#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOUnitLocal.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {

IOMemoryUnitInternal::~IOMemoryUnitInternal()
{
    if (bytes_)
        Memory::Free(bytes_, 0, "IOMemoryUnit", 12, "IOMemoryUnit");
}

// Grows the block to hold size bytes without changing size_; a size above MaxSize is refused.
bool IOMemoryUnitInternal::Reserve(uint32_t size)
{
    if (size > MaxSize)
        return false;
    if (size <= capacity_)
        return true;
    // Doubles the capacity, capped at MaxSize, but never takes less than asked: from 100, a size
    // of 120 gives 200 and a size of 500 gives 500.
    uint32_t capacity = std::max<uint32_t>(size, std::min<uint64_t>(MaxSize, uint64_t(capacity_) * 2));
    auto* grown = static_cast<uint8_t*>(Memory::Allocate(capacity, 0, "IOMemoryUnit", 25, "IOMemoryUnit"));
    if (bytes_) {
        memcpy(grown, bytes_, size_);
        Memory::Free(bytes_, 0, "IOMemoryUnit", 28, "IOMemoryUnit");
    }
    bytes_ = grown;
    capacity_ = capacity;
    return true;
}

// With a count, a read at or past the end succeeds with zero bytes, unlike in the file units.
// Without one, a short read fails and copies nothing.
bool IOMemoryUnitInternal::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    uint64_t available = position < size_ ? size_ - position : 0;
    if (length > available) {
        if (!count)
            return false;
        length = uint32_t(available);
    }
    if (length)
        memcpy(buffer, bytes_ + position, length);
    if (count)
        *count = length;
    return true;
}

bool IOMemoryUnitInternal::Write(const void* buffer, uint64_t position, uint32_t length)
{
    // Subtracting instead of adding keeps a huge position from wrapping round past the limit.
    if (position > MaxSize || length > MaxSize - position)
        return false;
    uint32_t end = uint32_t(position + length);
    if (end > size_) {
        if (!Reserve(end))
            return false;
        // A write past the end leaves a gap of zeros.
        if (position > size_)
            memset(bytes_ + size_, 0, size_t(position - size_));
        size_ = end;
    }
    if (length)
        memcpy(bytes_ + position, buffer, length);
    return true;
}

bool IOMemoryUnitInternal::GetSize(uint64_t* size)
{
    *size = size_;
    return true;
}

bool IOMemoryUnitInternal::SetSize(uint64_t size)
{
    if (size > MaxSize || !Reserve(uint32_t(size)))
        return false;
    // The block may hold old bytes from before a shrink, which keeps the capacity, so growth has
    // to clear them.
    if (size > size_)
        memset(bytes_ + size_, 0, size_t(size - size_));
    size_ = uint32_t(size);
    return true;
}

}  // namespace Vardmoor

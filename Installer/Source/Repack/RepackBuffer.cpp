#include "Repack/RepackBuffer.h"

#include <algorithm>
#include <cstring>


namespace Vardmoor {

RepackBuffer::RepackBuffer() : data(nullptr), store_(new uint8_t[InlineSize]) { data = store_; }

RepackBuffer::~RepackBuffer()
{
    Release();
    delete[] store_;
}

void RepackBuffer::Resize(uint32_t n)
{
    if (n <= InlineSize) {
        if (!IsInline()) {
            std::memcpy(store_, data, std::min(length, n));
            delete[] data;
            data = store_;
        }
    } else if (n != length) {
        uint8_t* block = new uint8_t[n];
        std::memcpy(block, data, std::min(length, n));
        if (!IsInline())
            delete[] data;
        data = block;
    }
    length = n;
}

void RepackBuffer::Release()
{
    if (!IsInline())
        delete[] data;
    data = store_;
    length = 0;
}

}  // namespace Vardmoor

#include "Repack/RepackBuffer.h"

#include <algorithm>
#include <cstring>

#include "System/Memory/Memory.h"

namespace Vardmoor {

RepackBuffer RepackBufferA;
RepackBuffer RepackBufferB;
RepackBuffer RepackBufferC;

bool RepackBuffer::Resize(uint32_t n)
{
    if (n <= InlineSize) {
        if (!IsInline()) {
            std::memcpy(store_, data, std::min(length, n));
            VM_FREE(data);
            data = store_;
        }
    } else if (n != length) {
        uint8_t* block = static_cast<uint8_t*>(VM_TRY_ALLOC(n, "RepackBuffer"));
        if (!block)
            return false;
        std::memcpy(block, data, std::min(length, n));
        if (!IsInline())
            VM_FREE(data);
        data = block;
    }
    length = n;
    return true;
}

void RepackBuffer::Release()
{
    if (!IsInline())
        VM_FREE(data);
    data = store_;
    length = 0;
}

}  // namespace Vardmoor

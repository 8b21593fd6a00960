/*
 * Keeps bytes in a buffer's built-in store or in a heap block, and recycles whole buffers through
 * a spare list. Taking one uses the spare given back last or makes a new one; giving one back
 * releases its heap block before it joins the list. The list and the count of buffers out are
 * globals without a lock, so these calls must stay on one thread.
 */
#include "Repack/RepackBuffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "System/Memory/Memory.h"

namespace Vardmoor {

RepackBuffer RepackBufferA;
RepackBuffer RepackBufferB;
RepackBuffer RepackBufferC;

namespace {
// What the work in flight uses at most, with room: more are deleted when
// given back.
constexpr size_t KeptBuffers = 40;
std::vector<RepackBuffer*> g_spare;
uint32_t g_out = 0;
}  // namespace

RepackBuffer* TakeRepackBuffer()
{
    ++g_out;
    if (g_spare.empty())
        return new RepackBuffer;
    RepackBuffer* buffer = g_spare.back();
    g_spare.pop_back();
    return buffer;
}

void GiveRepackBuffer(RepackBuffer* buffer)
{
    if (!buffer)
        return;
    --g_out;
    buffer->Release();
    if (g_spare.size() < KeptBuffers)
        g_spare.push_back(buffer);
    else
        delete buffer;
}

uint32_t CountRepackBuffersOut()
{
    return g_out;
}

void TrimRepackBuffers()
{
    for (RepackBuffer* buffer : g_spare)
        delete buffer;
    g_spare.clear();
}

bool RepackBuffer::Resize(uint32_t n)
{
    if (n <= InlineSize) {
        if (!IsInline()) {
            std::memcpy(store_, data, std::min(length, n));
            VM_FREE(data);
            data = store_;
        }
    } else if (n != length) {
        // The new block is filled before the old one is freed, so both exist for a moment: going
        // from 5 MB to 6 MB needs 11.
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

// zlib for method 0x02 (and the outer stage of 0x22), with its memory from
// the calling thread's scratch arena: sectors are compressed on several pool
// workers at once, and a deflate state for a 15-bit window fits in the
// arena, so the common case never touches the heap.
#include <zlib.h>

#include <cstring>
#include <type_traits>

#include "Packages/Zorvak/Compression/TCompLocal.h"
#include "System/Debug/Debug.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {
namespace {

TlsSlot arenaSlot;
// The slot's destructor is the plain operator delete of the thread module.
static_assert(std::is_trivially_destructible_v<ScratchArena>);

void* NewArena() {
    ScratchArena* arena = new ScratchArena;
    arena->next = arena->block;
    arena->busy = false;
    return arena;
}

// Holds the arena for one zlib call.
class ArenaUse {
public:
    ArenaUse() : arena_(ScratchArena::Current()) { arena_->Begin(); }
    ~ArenaUse() { arena_->End(); }
    ArenaUse(const ArenaUse&) = delete;
    ArenaUse& operator=(const ArenaUse&) = delete;
    ScratchArena* arena() const { return arena_; }

private:
    ScratchArena* arena_;
};

void PrepareStream(z_stream* stream, ScratchArena* arena, const uint8_t* input, uint32_t inputLength,
                   uint8_t* output, uint32_t capacity) {
    *stream = z_stream{};
    stream->zalloc = ScratchArena::Allocate;
    stream->zfree = ScratchArena::Free;
    stream->opaque = arena;
    stream->next_in = (Bytef*)input;
    stream->avail_in = inputLength;
    stream->next_out = output;
    stream->avail_out = capacity;
}

}  // namespace

ScratchArena* ScratchArena::Current() {
    ScratchArena* arena =
        (ScratchArena*)ThreadLocalStorage::GetOrCreate(&arenaSlot, NewArena, ThreadLocalStorage::DeleteValue);
    if (!arena) Debug::FatalError("ScratchArena: no thread-local slot left\n");
    return arena;
}

void ScratchArena::Begin() {
    // A reset under a running zlib call would hand its memory out twice.
    if (busy) Debug::FatalError("ScratchArena: zlib calls on one thread nested\n");
    busy = true;
    next = block;
}

void ScratchArena::End() { busy = false; }

void* ScratchArena::Allocate(void* opaque, unsigned items, unsigned size) {
    ScratchArena* arena = (ScratchArena*)opaque;
    uint64_t bytes = ((uint64_t)items * size + 3) & ~(uint64_t)3;
    if (bytes > 0xFFFFFFFFu) return Z_NULL;
    if (bytes <= (uint64_t)(arena->block + Size - arena->next)) {
        void* pointer = arena->next;
        arena->next += bytes;
        return pointer;
    }
    return Memory::SimpleAllocate((uint32_t)bytes);
}

void ScratchArena::Free(void* opaque, void* pointer) {
    ScratchArena* arena = (ScratchArena*)opaque;
    uint8_t* bytes = (uint8_t*)pointer;
    if (bytes >= arena->block && bytes < arena->block + Size) return;
    Memory::SimpleFree(pointer);
}

namespace TCompStage {

int ZlibWindowBits(uint32_t inputLength) {
    int bits = 8;
    while (bits < 15 && inputLength > (1u << bits)) bits++;
    return bits;
}

bool CompressZlib(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                  uint8_t parameter) {
    int level = parameter == 1 ? 9 : parameter == 2 ? 1 : Z_DEFAULT_COMPRESSION;
    ArenaUse use;
    z_stream stream;
    PrepareStream(&stream, use.arena(), input, inputLength, output, *outputLength);
    if (deflateInit2(&stream, level, Z_DEFLATED, ZlibWindowBits(inputLength), 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    bool ok = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    if (ok) *outputLength = (uint32_t)stream.total_out;
    deflateEnd(&stream);
    return ok;
}

bool DecompressZlib(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
    const uint32_t capacity = *outputLength;
    ArenaUse use;
    z_stream stream;
    PrepareStream(&stream, use.arena(), input, inputLength, output, capacity);
    if (inflateInit(&stream) != Z_OK) return false;
    int result;
    if (!InflatesInPlace(output, capacity, input)) {
        result = inflate(&stream, Z_FINISH);
    } else {
        // The input lies ahead in the output itself. Each call writes only up
        // to where the unread input starts; once the output has nearly caught
        // up, the little input left goes aside and the rest decodes freely.
        uint8_t* aside = nullptr;
        do {
            uint32_t left = capacity - (uint32_t)stream.total_out;
            if (!aside) {
                size_t gap = (size_t)(stream.next_in - stream.next_out);
                if (gap < InPlaceMinimumGap) {
                    aside = (uint8_t*)Memory::SimpleAllocate(stream.avail_in ? stream.avail_in : 1);
                    memcpy(aside, stream.next_in, stream.avail_in);
                    stream.next_in = aside;
                } else if (gap < left) {
                    left = (uint32_t)gap;
                }
            }
            stream.avail_out = left;
            result = inflate(&stream, Z_NO_FLUSH);
        } while (result == Z_OK);
        if (aside) Memory::SimpleFree(aside);
    }
    bool ok = result == Z_STREAM_END;
    if (ok) *outputLength = (uint32_t)stream.total_out;
    inflateEnd(&stream);
    return ok;
}

bool InflatesInPlace(const uint8_t* output, uint32_t capacity, const uint8_t* input) {
    return input >= output && input < output + capacity;
}

}  // namespace TCompStage
}  // namespace Vardmoor

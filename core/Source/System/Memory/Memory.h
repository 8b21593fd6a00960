// The one allocation interface. Every request travels down a stack of
// allocator layers (lock, fill patterns, size header, C runtime heap) and
// carries a flags word and a source tag. Allocation never fails softly: a
// failure writes its message to the standard error stream and ends the
// process, so callers never test for null. The one exception is a block
// whose size outside input decides (a file's length, a header's claim, a
// decoded stream): it comes from TryAllocate or TryReallocate, or for a
// standard container from TryResize, whose failure the caller turns into its
// step's error.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Vardmoor {

namespace MemoryFlags {
constexpr uint32_t ZeroFill = 0x1;    // new bytes set to 0x00
constexpr uint32_t DebugFill = 0x4;   // new bytes 0xDD (unless ZeroFill), freed bytes 0xBB
constexpr uint32_t GlobalNew = 0x80;  // tag of the global operator new family
}  // namespace MemoryFlags

enum class MemoryOperation : int { Allocate = 0, GetSize = 1, Free = 2, Reallocate = 3, Shutdown = 4 };

// The operation block one call passes down the stack.
struct MemoryRequest {
    MemoryOperation operation;
    uint64_t size;
    void* pointer;
    uint32_t flags;
    const char* file;
    int line;
    const char* name;
    int32_t oldSize;  // -1 when no layer can tell
};

struct MemoryLayer;
using MemoryHandler = bool (*)(MemoryLayer* layer, MemoryRequest* request);

// One layer. Pushed layers are heap copies of a static description; the
// identity names that description so a given layer can be recognised.
struct MemoryLayer {
    const void* identity;
    MemoryLayer* next;
    MemoryHandler handlers[5];  // indexed by MemoryOperation
};

namespace MemoryStack {
// Copies the description onto the top. Empty slots take the handlers of the
// layer beneath, so every handler of an operation still runs once.
void PushLayer(const MemoryLayer* description);
// Hands the request to the same slot of the layer beneath; false at the bottom.
bool PassDown(MemoryLayer* layer, MemoryRequest* request);
// The current top (null after shutdown).
MemoryLayer* Top();
}  // namespace MemoryStack

namespace Memory {
void* Allocate(uint32_t size, uint32_t flags, const char* file, int line, const char* name);
void* Reallocate(void* block, uint32_t size, uint32_t flags, const char* file, int line, const char* name);
void Free(void* block, uint32_t flags, const char* file, int line, const char* name);
uint32_t GetSize(const void* block);
void* SimpleAllocate(uint32_t size);
void SimpleFree(void* block);
// Allocate and Reallocate for blocks sized by outside input: null when the
// block cannot be had (a size within 16 bytes of 4 GiB included), with
// nothing allocated and, for TryReallocate, the block as it was. Every
// other failure stays fatal.
void* TryAllocate(uint32_t size, uint32_t flags, const char* file, int line, const char* name);
void* TryReallocate(void* block, uint32_t size, uint32_t flags, const char* file, int line, const char* name);

// While one lives, the global operator new of this thread takes its blocks
// through TryAllocate and throws std::bad_alloc where that fails: the one
// way to size a standard container's block fallibly. TryResize makes one
// around one call that allocates once.
class FallibleNewScope {
public:
    FallibleNewScope();
    ~FallibleNewScope();
    FallibleNewScope(const FallibleNewScope&) = delete;
    FallibleNewScope& operator=(const FallibleNewScope&) = delete;
};

// Resizes a container of plain bytes (std::vector<uint8_t>, std::string)
// through TryAllocate: false, the container as it was, when the block cannot
// be had. The exception stays inside: callers see a value, as everywhere.
template <class Bytes>
[[nodiscard]] bool TryResize(Bytes& bytes, size_t size)
{
    FallibleNewScope scope;
    try {
        bytes.resize(size);
    } catch (...) {  // std::bad_alloc, or std::length_error past max_size()
        return false;
    }
    return true;
}

// What the blocks one step sizes on the word of outside input (a header's
// lengths, a stream's decoded size) may take together. The process is not
// large-address aware: the whole run has 2 GiB of address space, in which
// two blocks above about 512 MiB rarely fit beside each other and the rest
// of a run.
constexpr uint32_t MaxClaimedBytes = 256u << 20;

// Bootstrap: builds the standard stack, then serves the request.
bool InitializeStack(MemoryLayer* layer, MemoryRequest* request);
void ShutdownStack();

void Move(void* target, const void* source, size_t count);
void Fill(void* target, size_t count, uint8_t value);
}  // namespace Memory

}  // namespace Vardmoor

// Tagged forms of the global operators.
void* operator new(size_t size, uint32_t flags, const char* file, int line, const char* name);
void* operator new[](size_t size, uint32_t flags, const char* file, int line, const char* name);
void operator delete(void* block, uint32_t flags, const char* file, int line, const char* name) noexcept;
void operator delete[](void* block, uint32_t flags, const char* file, int line, const char* name) noexcept;

// Allocation with this file and line as its tag.
#define VM_ALLOC(size, name) ::Vardmoor::Memory::Allocate((uint32_t)(size), 0, __FILE__, __LINE__, name)
#define VM_ALLOC_ZERO(size, name) ::Vardmoor::Memory::Allocate((uint32_t)(size), ::Vardmoor::MemoryFlags::ZeroFill, __FILE__, __LINE__, name)
#define VM_REALLOC(block, size, name) ::Vardmoor::Memory::Reallocate(block, (uint32_t)(size), 0, __FILE__, __LINE__, name)
#define VM_TRY_ALLOC(size, name) ::Vardmoor::Memory::TryAllocate((uint32_t)(size), 0, __FILE__, __LINE__, name)
#define VM_TRY_REALLOC(block, size, name) ::Vardmoor::Memory::TryReallocate(block, (uint32_t)(size), 0, __FILE__, __LINE__, name)
#define VM_FREE(block) ::Vardmoor::Memory::Free(block, 0, __FILE__, __LINE__, "")

/*
 * Serves allocation, reallocation, size and free requests, and the global new and delete built on
 * them, by passing one request record down a chain of layers. The public calls fill in the record
 * and hand it to the top layer; a layer may change its size or pointer on the way down and adjust
 * the result on the way up. The first request builds the chain. After shutdown the top is null:
 * frees are then ignored, while Allocate and Reallocate are fatal. A per-thread scope count
 * decides whether a failed plain operator new throws or ends the process.
 */
#include "System/Memory/Memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "System/Debug/Debug.h"
#include "System/Lock/Lock.h"
#include "System/Module/Using.h"

namespace Vardmoor {
namespace {

constexpr uint64_t FourGiB = uint64_t(1) << 32;
// The layers add a header of their own: a fallible request this close to
// 4 GiB would reach the heap layer's fatal test.
constexpr uint32_t MaxTrySize = 0xFFFFFFFFu - 16;
const char ThisFile[] = "Memory";

// Counted process-wide so that operator new reads its thread's flag only
// while some thread has a scope.
std::atomic<int> g_fallibleScopes{0};
thread_local int t_fallibleDepth = 0;

// Before the first request the stack is this static layer, whose every slot
// builds the standard stack and then serves the request.
MemoryLayer g_bootstrap = {&g_bootstrap, nullptr,
    {Memory::InitializeStack, Memory::InitializeStack, Memory::InitializeStack,
     Memory::InitializeStack, Memory::InitializeStack}};
// The constant initial value lets constructors of global objects allocate before any code here has
// run. Null means shut down, and nothing here rebuilds the stack from that state.
MemoryLayer* g_top = &g_bootstrap;

// The allocator lock: innermost lock of the system, built on first use.
CRITICAL_SECTION g_lock;
constinit OnceFlag g_lockOnce;
bool g_lockCreated;

void CreateLock(void*)
{
    InitializeCriticalSection(&g_lock);
    g_lockCreated = true;
}

bool Call(MemoryLayer* layer, MemoryRequest* request)
{
    MemoryHandler handler = layer->handlers[int(request->operation)];
    return handler && handler(layer, request);
}

// Lock layer
bool LockServe(MemoryLayer* layer, MemoryRequest* request)
{
    RunOnce(g_lockOnce, CreateLock, nullptr);
    // A critical section can be entered again by the thread that holds it. FillFree depends on
    // this: its GetSize call starts at the top of the stack while the lock is already held.
    EnterCriticalSection(&g_lock);
    bool ok = MemoryStack::PassDown(layer, request);
    LeaveCriticalSection(&g_lock);
    return ok;
}

// Deletes the lock without entering it, so no other thread may be inside a request at shutdown.
bool LockShutdown(MemoryLayer* layer, MemoryRequest* request)
{
    if (g_lockCreated) {
        DeleteCriticalSection(&g_lock);
        g_lockCreated = false;
        g_lockOnce.ready.store(0);
        g_lockOnce.counter = 0;
    }
    return MemoryStack::PassDown(layer, request);
}

// Fill layer
void FillRange(void* block, uint64_t from, uint64_t to, uint32_t flags)
{
    // Shrinking from 20 to 5 bytes arrives as from 20, to 5 and must fill nothing. Without this
    // test the unsigned difference below would wrap to a huge value and be fatal.
    if (to <= from)
        return;
    if (to - from >= FourGiB)
        Debug::FatalError("MemFill currently cannot handle a block this big");
    if (flags & MemoryFlags::ZeroFill)
        std::memset(static_cast<char*>(block) + from, 0x00, size_t(to - from));
    else if (flags & MemoryFlags::DebugFill)
        std::memset(static_cast<char*>(block) + from, 0xDD, size_t(to - from));
}

bool FillAllocate(MemoryLayer* layer, MemoryRequest* request)
{
    if (!MemoryStack::PassDown(layer, request))
        return false;
    // HeaderAllocate has by now stepped the pointer past its word and restored the size, so the
    // fill covers exactly the caller's bytes and leaves the stored size alone.
    FillRange(request->pointer, 0, request->size, request->flags);
    return true;
}

bool FillFree(MemoryLayer* layer, MemoryRequest* request)
{
    // The size must be read before the request goes down, because the header is released with the
    // block.
    if (request->pointer && (request->flags & MemoryFlags::DebugFill))
        std::memset(request->pointer, 0xBB, Memory::GetSize(request->pointer));
    return MemoryStack::PassDown(layer, request);
}

bool FillReallocate(MemoryLayer* layer, MemoryRequest* request)
{
    if (!MemoryStack::PassDown(layer, request))
        return false;
    // Growth from 10 to 20 bytes fills offsets 10 to 19. A null block reports an old size of 0, so
    // the whole fresh block is filled; with -1 the old extent is unknown and nothing is filled.
    if (request->oldSize >= 0)
        FillRange(request->pointer, uint64_t(request->oldSize), request->size, request->flags);
    return true;
}

// Size-header layer: a 32-bit word holding the requested size sits before
// every block.
bool HeaderAllocate(MemoryLayer* layer, MemoryRequest* request)
{
    // The sum is made in 64 bits: 0xFFFFFFFC + 4 stays 0x100000000, which the heap layer rejects.
    // In 32 bits it would wrap to 0 and yield a block far too small.
    uint64_t size = request->size;
    request->size = size + 4;
    bool ok = MemoryStack::PassDown(layer, request);
    request->size = size;
    if (!ok)
        return false;
    *static_cast<uint32_t*>(request->pointer) = uint32_t(size);
    request->pointer = static_cast<char*>(request->pointer) + 4;
    return true;
}

bool HeaderGetSize(MemoryLayer*, MemoryRequest* request)
{
    int32_t stored;
    std::memcpy(&stored, static_cast<char*>(request->pointer) - 4, 4);
    // A stored 0x80000000 is sign-extended to 0xFFFFFFFF80000000; GetSize keeps the low 32 bits,
    // so the caller still gets 0x80000000.
    request->size = uint64_t(int64_t(stored));
    return true;
}

bool HeaderFree(MemoryLayer* layer, MemoryRequest* request)
{
    void* block = request->pointer;
    char* base = static_cast<char*>(block) - 4;
    int32_t stored;
    std::memcpy(&stored, base, 4);
    request->pointer = base;
    bool ok = MemoryStack::PassDown(layer, request);
    request->pointer = block;
    // Set after the pass down because HeapFree writes -1 here. The value was read beforehand,
    // while the header still existed.
    request->oldSize = stored;
    return ok;
}

bool HeaderReallocate(MemoryLayer* layer, MemoryRequest* request)
{
    int32_t stored = 0;
    if (request->pointer) {
        char* base = static_cast<char*>(request->pointer) - 4;
        std::memcpy(&stored, base, 4);
        request->pointer = base;
    }
    // PassDown picks the slot from the request's operation, which is still Reallocate, so
    // HeaderAllocate reaches realloc here and then writes the new size. If that fails, the old
    // block keeps its header and contents.
    bool ok = HeaderAllocate(layer, request);
    request->oldSize = stored;
    return ok;
}

// Heap layer: the C runtime heap.
bool HeapAllocate(MemoryLayer*, MemoryRequest* request)
{
    // This is fatal for the Try forms too, which is why they test the size before sending a
    // request.
    if (request->size >= FourGiB)
        Debug::FatalError("malloc cannot allocate a block this big");
    request->pointer = std::malloc(size_t(request->size));
    return request->pointer != nullptr;
}

bool HeapGetSize(MemoryLayer*, MemoryRequest* request)
{
    // In the standard stack HeaderGetSize answers without passing down, so this value does not
    // reach a caller.
    request->size = ~uint64_t(0);
    return true;
}

bool HeapFree(MemoryLayer*, MemoryRequest* request)
{
    std::free(request->pointer);
    request->oldSize = -1;
    return request->pointer != nullptr;
}

bool HeapReallocate(MemoryLayer*, MemoryRequest* request)
{
    if (request->size >= FourGiB)
        Debug::FatalError("realloc cannot allocate a block this big");
    void* moved = std::realloc(request->pointer, size_t(request->size));
    request->oldSize = -1;
    if (!moved)
        return false;
    request->pointer = moved;
    return true;
}

bool HeapShutdown(MemoryLayer*, MemoryRequest*) { return true; }

const MemoryLayer LockLayer = {&LockLayer, nullptr,
    {LockServe, LockServe, LockServe, LockServe, LockShutdown}};
// A null slot means the layer takes no part in that operation; PushLayer fills it from beneath.
const MemoryLayer FillLayer = {&FillLayer, nullptr,
    {FillAllocate, nullptr, FillFree, FillReallocate, nullptr}};
const MemoryLayer HeaderLayer = {&HeaderLayer, nullptr,
    {HeaderAllocate, HeaderGetSize, HeaderFree, HeaderReallocate, nullptr}};
const MemoryLayer HeapLayer = {&HeapLayer, nullptr,
    {HeapAllocate, HeapGetSize, HeapFree, HeapReallocate, HeapShutdown}};

bool Serve(MemoryRequest* request)
{
    return g_top && Call(g_top, request);
}

MemoryRequest MakeRequest(MemoryOperation operation, uint64_t size, void* pointer, uint32_t flags,
                          const char* file, int line, const char* name)
{
    return MemoryRequest{operation, size, pointer, flags, file, line, name, -1};
}

}  // namespace

namespace MemoryStack {

MemoryLayer* Top() { return g_top; }

bool PassDown(MemoryLayer* layer, MemoryRequest* request)
{
    return layer->next && Call(layer->next, request);
}

void PushLayer(const MemoryLayer* description)
{
    // Taken straight from malloc, since operator new would lead back into the stack being changed.
    // A copy is needed because the link and the slots are rewritten, while the descriptions are
    // const.
    auto* layer = static_cast<MemoryLayer*>(std::malloc(sizeof(MemoryLayer)));
    if (!layer)
        Debug::FatalError("allocation failed");
    *layer = *description;
    layer->next = g_top;
    g_top = layer;
    // Working from the top down, each layer copies the slot beneath before that slot is
    // overwritten. For GetSize, pushing the fill layer gives it HeaderGetSize, the header layer
    // HeapGetSize and the heap layer null. A handler can therefore run with another layer's
    // record, and must pass down from the layer it was given.
    for (int slot = 0; slot < 5; ++slot) {
        if (layer->handlers[slot])
            continue;
        // Move this operation's handlers up one layer each.
        for (MemoryLayer* l = layer; l; l = l->next)
            l->handlers[slot] = l->next ? l->next->handlers[slot] : nullptr;
    }
}

}  // namespace MemoryStack

namespace Memory {

bool InitializeStack(MemoryLayer*, MemoryRequest* request)
{
    // Makes the heap layer the bottom of the chain; otherwise the bootstrap layer would lie
    // beneath it.
    g_top = nullptr;
    MemoryStack::PushLayer(&HeapLayer);
    MemoryStack::PushLayer(&HeaderLayer);
    MemoryStack::PushLayer(&FillLayer);
    MemoryStack::PushLayer(&LockLayer);
    return Call(g_top, request);
}

void ShutdownStack()
{
    if (!g_top)
        return;
    MemoryRequest request = MakeRequest(MemoryOperation::Shutdown, 0, nullptr, 0, ThisFile, 0, "");
    // The bootstrap layer would answer even a shutdown request by building the whole stack.
    if (g_top != &g_bootstrap)
        Call(g_top, &request);
    MemoryLayer* layer = g_top;
    // Cleared before the layers are released, so that a later request finds no stack instead of
    // freed memory.
    g_top = nullptr;
    while (layer && layer != &g_bootstrap) {
        MemoryLayer* next = layer->next;
        std::free(layer);
        layer = next;
    }
}

void* Allocate(uint32_t size, uint32_t flags, const char* file, int line, const char* name)
{
    MemoryRequest request = MakeRequest(MemoryOperation::Allocate, size, nullptr, flags, file, line, name);
    if (!Serve(&request))
        Debug::FatalError("allocation failed");
    return request.pointer;
}

void* Reallocate(void* block, uint32_t size, uint32_t flags, const char* file, int line, const char* name)
{
    MemoryRequest request = MakeRequest(MemoryOperation::Reallocate, size, block, flags, file, line, name);
    if (!Serve(&request))
        Debug::FatalError("reallocation failed");
    return request.pointer;
}

void Free(void* block, uint32_t flags, const char* file, int line, const char* name)
{
    // Objects destroyed after shutdown may still delete their blocks; those calls do nothing.
    if (!block || !g_top)
        return;
    MemoryRequest request = MakeRequest(MemoryOperation::Free, 0, block, flags, file, line, name);
    Serve(&request);
}

uint32_t GetSize(const void* block)
{
    MemoryRequest request = MakeRequest(MemoryOperation::GetSize, 0, const_cast<void*>(block), 0,
                                        ThisFile, __LINE__, "");
    if (!block || !Serve(&request))
        Debug::FatalError("get size failed");
    return uint32_t(request.size);
}

void* TryAllocate(uint32_t size, uint32_t flags, const char* file, int line, const char* name)
{
    MemoryRequest request = MakeRequest(MemoryOperation::Allocate, size, nullptr, flags, file, line, name);
    // The size test comes first and skips the request. The largest size let through, 0xFFFFFFEF,
    // becomes 0xFFFFFFF3 with the header, still below 4 GiB.
    return size <= MaxTrySize && Serve(&request) ? request.pointer : nullptr;
}

void* TryReallocate(void* block, uint32_t size, uint32_t flags, const char* file, int line, const char* name)
{
    MemoryRequest request = MakeRequest(MemoryOperation::Reallocate, size, block, flags, file, line, name);
    return size <= MaxTrySize && Serve(&request) ? request.pointer : nullptr;
}

FallibleNewScope::FallibleNewScope()
{
    // A depth, not a flag, so the end of an inner scope leaves an outer one in force.
    ++t_fallibleDepth;
    g_fallibleScopes.fetch_add(1);
}

FallibleNewScope::~FallibleNewScope()
{
    g_fallibleScopes.fetch_sub(1);
    --t_fallibleDepth;
}

void* SimpleAllocate(uint32_t size) { return Allocate(size, 0, ThisFile, 124, ""); }
void SimpleFree(void* block) { Free(block, 0, ThisFile, 162, ""); }

void Move(void* target, const void* source, size_t count) { std::memmove(target, source, count); }
void Fill(void* target, size_t count, uint8_t value) { std::memset(target, value, count); }

}  // namespace Memory

namespace {
bool IsNewFallible()
{
    // Relaxed order is enough: a thread sees its own increment, and a stale count from other
    // threads does no harm because the thread's own depth still decides.
    return g_fallibleScopes.load(std::memory_order_relaxed) != 0 && t_fallibleDepth > 0;
}

const char* const MemoryUses[] = {"Vardmoor::Debug"};
// Constructed before, and so released after, every other global object.
ModuleRegistration g_memoryModule __attribute__((init_priority(101))) (
    "Vardmoor::Memory", Memory::ShutdownStack, MemoryUses, 1);
}  // namespace

}  // namespace Vardmoor

using Vardmoor::Memory::Allocate;
using Vardmoor::Memory::Free;
using Vardmoor::MemoryFlags::GlobalNew;

namespace {
const char NewFile[] = "New";
}

void* operator new(size_t size)
{
    if (!Vardmoor::IsNewFallible())
        return Allocate(uint32_t(size), GlobalNew, NewFile, 137, "new");
    void* block = Vardmoor::Memory::TryAllocate(uint32_t(size), GlobalNew, NewFile, 137, "new");
    if (!block)
        throw std::bad_alloc();
    return block;
}
// Does not look at the scope, so a failure here is fatal even inside one. std::allocator uses the
// plain operator new, so container blocks still get the fallible path.
void* operator new[](size_t size) { return Allocate(uint32_t(size), GlobalNew, NewFile, 145, "new[]"); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return operator new[](size); }
void operator delete(void* block) noexcept { Free(block, GlobalNew, NewFile, 141, "delete"); }
void operator delete[](void* block) noexcept { Free(block, GlobalNew, NewFile, 149, "delete[]"); }
// The size is not needed, since the header in front of the block holds it.
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete[](block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete[](block); }

void* operator new(size_t size, uint32_t flags, const char* file, int line, const char* name)
{
    return Allocate(uint32_t(size), flags | GlobalNew, file, line, name);
}
void* operator new[](size_t size, uint32_t flags, const char* file, int line, const char* name)
{
    return Allocate(uint32_t(size), flags | GlobalNew, file, line, name);
}
// A new-expression calls this form by itself only when the constructor throws after the matching
// tagged new; an ordinary delete goes to the untagged operator.
void operator delete(void* block, uint32_t flags, const char* file, int line, const char* name) noexcept
{
    Free(block, flags | GlobalNew, file, line, name);
}
void operator delete[](void* block, uint32_t flags, const char* file, int line, const char* name) noexcept
{
    Free(block, flags | GlobalNew, file, line, name);
}

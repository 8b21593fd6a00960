// The stack itself: the null layer at the bottom, the bootstrap that builds
// the standard stack on the first request, pushing, the pass-down rule and
// the module shutdown.
#include "System/File/File.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "System/Debug/Debug.h"
#include "System/File/FileLocal.h"
#include "System/Lock/Lock.h"
#include "System/Module/Using.h"

namespace Vardmoor {

namespace {

bool NullFail(FileLayer*, FileRequest*) { return false; }
bool NullShutdown(FileLayer*, FileRequest*) { return true; }

constinit FileLayer g_bootstrap = {
    &g_bootstrap, nullptr,
    {
#define VM_BOOT FileStack::Initialize
        VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT,
        VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT,
        VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT, VM_BOOT,
#undef VM_BOOT
    }};

// Read by every thread that uses the stack; a new top is published with one
// release store after its copy is complete. Constant-initialised, because
// modules touch files during static initialisation.
constinit std::atomic<FileLayer*> g_top{&g_bootstrap};
constinit OnceFlag g_built;
constinit std::atomic<const FileLayer*> g_streaming{nullptr};

FileLayer* CopyDescription(const FileLayer* description, FileLayer* next)
{
    // Layer copies come straight from the C runtime heap: the stack outlives
    // the allocator's users and is torn down after them.
    auto* layer = static_cast<FileLayer*>(std::malloc(sizeof(FileLayer)));
    if (!layer)
        Debug::FatalError("file stack: out of memory for a layer\n");
    std::memcpy(layer, description, sizeof(FileLayer));
    layer->next = next;
    return layer;
}

void Build(void*)
{
    FileLayer* null = CopyDescription(&Filestack_Null, nullptr);
    FileLayer* win32 = CopyDescription(&Filestack_Win32, null);
    FileStack::FillMissingOps(win32);
    g_top.store(win32, std::memory_order_release);
}

// The built top; null after shutdown.
FileLayer* BuiltTop()
{
    FileLayer* top = g_top.load(std::memory_order_acquire);
    if (top == &g_bootstrap) {
        RunOnce(g_built, Build, nullptr);
        top = g_top.load(std::memory_order_acquire);
    }
    return top;
}

bool ValidCode(uint32_t code)
{
    return code >= FileOp::SetWorkingDirectory && code <= FileOp::Shutdown && code % 4 == 0;
}

}  // namespace

const FileLayer Filestack_Null = {
    &Filestack_Null, nullptr,
    {NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail,
     NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail,
     NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullFail, NullShutdown}};
static_assert(FileOp::Slot(FileOp::Shutdown) == FileOp::SlotCount - 1);

namespace FileLocal {
bool Dispatch(FileLayer* layer, FileRequest* request)
{
    if (!layer || !ValidCode(request->operation))
        return false;
    FileLayerOperation operation = layer->operations[FileOp::Slot(request->operation)];
    // A slot emptied by FillMissingOps at the bottom answers like the null layer.
    return operation ? operation(layer, request) : false;
}

bool Serve(FileRequest* request) { return Dispatch(BuiltTop(), request); }
}  // namespace FileLocal

namespace FileStack {

bool Initialize(FileLayer*, FileRequest* request)
{
    RunOnce(g_built, Build, nullptr);
    // A request that raced the shutdown finds no stack.
    FileLayer* top = g_top.load(std::memory_order_acquire);
    if (top == &g_bootstrap)
        return false;
    return FileLocal::Dispatch(top, request);
}

void FillMissingOps(FileLayer* top)
{
    // Every description of this system fills all its slots, so this moves
    // nothing in the stacks the system builds; it is kept for a layer that
    // leaves slots empty.
    for (int slot = 0; slot < FileOp::SlotCount; ++slot) {
        if (top->operations[slot])
            continue;
        for (FileLayer* layer = top; layer; layer = layer->next)
            layer->operations[slot] = layer->next ? layer->next->operations[slot] : nullptr;
    }
}

void PushLayer(const FileLayer* description)
{
    if (!description)
        return;
    FileLayer* top = BuiltTop();
    if (!top)
        return;
    FileLayer* layer = CopyDescription(description, top);
    FillMissingOps(layer);
    g_top.store(layer, std::memory_order_release);
}

FileLayer* Top() { return BuiltTop(); }

void SetStreamingDescription(const FileLayer* description)
{
    g_streaming.store(description, std::memory_order_release);
}

FileLayer* FindStreamingLayer()
{
    const FileLayer* streaming = g_streaming.load(std::memory_order_acquire);
    FileLayer* top = g_top.load(std::memory_order_acquire);
    if (!streaming || top == &g_bootstrap)
        return nullptr;
    for (FileLayer* layer = top; layer; layer = layer->next)
        if (layer->identity == streaming)
            return layer;
    return nullptr;
}

void Shutdown()
{
    FileLayer* top = g_top.load(std::memory_order_acquire);
    if (!top)
        return;
    if (top != &g_bootstrap) {
        FileRequest request = {};
        request.operation = FileOp::Shutdown;
        FileLocal::Dispatch(top, &request);
    }
    // Null before the copies go, so a late caller fails instead of reading
    // freed layers. An unbuilt stack is never built afterwards either.
    g_top.store(nullptr, std::memory_order_release);
    if (top == &g_bootstrap)
        return;
    while (top) {
        FileLayer* next = top->next;
        std::free(top);
        top = next;
    }
}

bool PassDown(FileLayer* layer, FileRequest* request)
{
    if (!layer || !layer->next)
        return false;
    return FileLocal::Dispatch(layer->next, request);
}

bool GuardedRead(FileLayer* layer, FileRequest* request)
{
    // A record whose upper-layer link is live belongs to the layer above;
    // a plain read beneath it would bypass that layer's own storage.
    FileHandle* file = request->file;
    if (file && file->upperLink && *static_cast<const uintptr_t*>(file->upperLink) != 0) {
        Debug::SetErrorCode(ErrorCode::NotSupported);
        return false;
    }
    return PassDown(layer, request);
}

}  // namespace FileStack

namespace {
const char* const FileUses[] = {"Vardmoor::Memory"};
// After the allocator, the debug module and the thread modules.
ModuleRegistration g_fileModule __attribute__((init_priority(110)))(
    "Vardmoor::File", FileStack::Shutdown, FileUses, 1);
}  // namespace

}  // namespace Vardmoor

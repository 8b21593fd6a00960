/*
 * Puts a test in front of the file system's layers: one layer, pushed once and left on the stack,
 * records requests for the current hook and lets its handler answer instead of the layers below.
 * With no hook alive, requests pass straight down. The hook is a single global pointer, set on
 * construction and cleared on destruction, so one is in force at a time.
 */
#include "TestSupport/TestSupport.h"

#include <mutex>

namespace Vardmoor {
namespace TestSupport {

namespace {

FileHook* g_hook = nullptr;
// Requests come from every thread of the program (a storage thread too).
std::mutex g_seenLock;

bool TestOperation(FileLayer* layer, FileRequest* request)
{
    FileHook* hook = g_hook;
    if (!hook)
        return FileStack::PassDown(layer, request);
    {
        std::lock_guard<std::mutex> hold(g_seenLock);
        hook->seen.push_back({request->operation, request->path ? request->path : "", request->count,
                              request->offset, request->secondPath ? request->secondPath : ""});
    }
    bool result = false;
    // A handler that returns true has answered, and the lower layers never see the request. It
    // runs outside the lock, so it may make file requests of its own.
    if (hook->handler && hook->handler(layer, request, &result))
        return result;
    return FileStack::PassDown(layer, request);
}

static_assert(FileOp::SlotCount == 29, "one TestOperation a slot");
#define VM_T TestOperation
const FileLayer TestDescription = {
    &TestDescription, nullptr,
    {VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T,
     VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T}};
#undef VM_T

}  // namespace

// Searches by identity before pushing, as a second copy on the stack would record each request
// twice.
FileLayer* FileTestLayer()
{
    for (FileLayer* layer = FileStack::Top(); layer; layer = layer->next)
        if (layer->identity == &TestDescription)
            return layer;
    FileStack::PushLayer(&TestDescription);
    return FileStack::Top();
}

FileHook::FileHook(Handler h) : handler(std::move(h))
{
    FileTestLayer();
    g_hook = this;
}

FileHook::~FileHook() { g_hook = nullptr; }

std::vector<SeenRequest> FileHook::Of(uint32_t operation) const
{
    std::vector<SeenRequest> out;
    for (const SeenRequest& s : seen)
        if (s.operation == operation)
            out.push_back(s);
    return out;
}

}  // namespace TestSupport
}  // namespace Vardmoor

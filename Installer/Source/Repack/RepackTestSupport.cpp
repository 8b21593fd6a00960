#include "Repack/RepackTestSupport.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "System/Memory/Memory.h"

namespace Vardmoor {
namespace RepackTest {

namespace {
constexpr size_t Page = 4096;

std::atomic<bool> g_watching{false};
std::atomic<uint64_t> g_largest{0};

bool WatchAllocate(MemoryLayer* layer, MemoryRequest* request)
{
    if (g_watching && request->size > g_largest)
        g_largest = request->size;
    return MemoryStack::PassDown(layer, request);
}

// Pushed once: layers are never taken off the stack.
void InstallWatch()
{
    static const MemoryLayer watch = {&watch, nullptr, {WatchAllocate, nullptr, nullptr, WatchAllocate, nullptr}};
    static bool pushed = (MemoryStack::PushLayer(&watch), true);
    (void)pushed;
}
}  // namespace

GuardedBytes::GuardedBytes(size_t capacity)
{
    usable_ = (capacity + Page - 1) / Page * Page;
    if (usable_ == 0)
        usable_ = Page;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, usable_ + Page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(base_ + usable_, Page, PAGE_NOACCESS, &old);
}

GuardedBytes::~GuardedBytes()
{
    VirtualFree(base_, 0, MEM_RELEASE);
}

uint8_t* GuardedBytes::Place(const uint8_t* bytes, size_t length)
{
    uint8_t* at = base_ + usable_ - length;
    if (length)
        std::memcpy(at, bytes, length);
    return at;
}

AllocationWatch::AllocationWatch()
{
    InstallWatch();
    g_largest = 0;
    g_watching = true;
}

AllocationWatch::~AllocationWatch()
{
    g_watching = false;
}

uint64_t AllocationWatch::Largest() const
{
    return g_largest;
}

}  // namespace RepackTest
}  // namespace Vardmoor

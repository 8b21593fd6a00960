/*
 * A vector-backed unit notes each read and write before it decides whether to fail it, a
 * pass-through unit logs its close and destruction, and a layer on the memory stack reports blocks
 * to the current AllocationWatch. The first watch pushes that layer and later ones reuse it. A
 * watch switches recording on and off through two globals, so one watch is live at a time and only
 * its own thread is recorded.
 */
#include "Packages/IOUnit/IOUnitTestSupport.h"

#include <windows.h>

#include <cstring>
#include <random>

#include "System/Memory/Memory.h"

namespace Vardmoor {
namespace IOUnitTest {

RecordingUnit* RecordingUnit::Create(std::vector<uint8_t> initial)
{
    return Construct<RecordingUnit>(nullptr, std::move(initial));
}

RecordingUnit::~RecordingUnit()
{
    if (destroyed)
        *destroyed = true;
}

bool RecordingUnit::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    requests.push_back({'r', position, length});
    // With a count, a read across the end is cut short and succeeds; without one it fails. On 10
    // bytes, a read of 8 at 6 yields 4 or false, and the request is recorded with the 8 that was
    // asked for.
    uint64_t available = position < bytes.size() ? bytes.size() - position : 0;
    if (length > available) {
        if (!count)
            return false;
        length = uint32_t(available);
    }
    if (length)
        memcpy(buffer, bytes.data() + position, length);
    if (count)
        *count = length;
    return true;
}

bool RecordingUnit::Write(const void* buffer, uint64_t position, uint32_t length)
{
    requests.push_back({'w', position, length});
    // A write made to fail is already recorded but leaves the bytes unchanged.
    if (failWrites > 0) {
        --failWrites;
        return false;
    }
    // A write past the end fills the gap with zeros: on 4 bytes, writing 2 at 10 makes the size 12
    // and bytes 4 to 9 zero.
    if (bytes.size() < position + length)
        bytes.resize(size_t(position + length));
    if (length)
        memcpy(bytes.data() + position, buffer, length);
    return true;
}

bool RecordingUnit::GetSize(uint64_t* size)
{
    if (failGetSize)
        return false;
    *size = bytes.size();
    return true;
}

bool RecordingUnit::SetSize(uint64_t size)
{
    bytes.resize(size_t(size));
    return true;
}

LoggingUnit* LoggingUnit::Create(IOUnitContainer* container, const char* name, std::vector<std::string>* log,
                                 IOUnit* inner, bool failClose)
{
    if (!inner)
        return nullptr;
    return Construct<LoggingUnit>(container, inner, name, log, failClose);
}

bool LoggingUnit::Close()
{
    log_->push_back(std::string("close ") + name_);
    return !failClose_;
}

LoggingUnit::~LoggingUnit() { log_->push_back(std::string("destroy ") + name_); }

namespace {
AllocationWatch* g_watch = nullptr;
DWORD g_watchThread = 0;

bool Watching() { return g_watch && GetCurrentThreadId() == g_watchThread; }

bool WatchAllocate(MemoryLayer* layer, MemoryRequest* request)
{
    // The layers below run first, so the pointer is read after they have answered and a failed
    // allocation is not recorded.
    if (!MemoryStack::PassDown(layer, request))
        return false;
    if (Watching()) {
        AllocationWatch* watch = g_watch;
        g_watch = nullptr;
        watch->allocated.push_back(request->pointer);
        g_watch = watch;
    }
    return true;
}

bool WatchFree(MemoryLayer* layer, MemoryRequest* request)
{
    if (Watching()) {
        // Stop watching while recording: the vectors allocate too.
        AllocationWatch* watch = g_watch;
        g_watch = nullptr;
        watch->freed.push_back(request->pointer);
        if (watch->log)
            watch->log->push_back("free");
        g_watch = watch;
    }
    return MemoryStack::PassDown(layer, request);
}

const MemoryLayer WatchDescription = {&WatchDescription, nullptr, {WatchAllocate, nullptr, WatchFree, nullptr, nullptr}};
}  // namespace

AllocationWatch::AllocationWatch()
{
    static bool pushed = false;
    if (!pushed) {
        MemoryStack::PushLayer(&WatchDescription);
        pushed = true;
    }
    // Reserved before g_watch is set, so these two allocations are not recorded and the first 4096
    // entries of each list need no growth.
    allocated.reserve(4096);
    freed.reserve(4096);
    g_watchThread = GetCurrentThreadId();
    g_watch = this;
}

AllocationWatch::~AllocationWatch() { g_watch = nullptr; }

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
{
    // The generator's sequence is fixed by its seed, so a failing test sees the same bytes on
    // every run.
    std::mt19937 random(seed);
    std::vector<uint8_t> out(count);
    for (uint8_t& b : out)
        b = uint8_t(random());
    return out;
}

}  // namespace IOUnitTest
}  // namespace Vardmoor

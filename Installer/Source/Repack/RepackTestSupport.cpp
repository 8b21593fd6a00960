/*
 * Supplies the fixtures that repack tests run on: guarded memory, an allocation watch, a target
 * that records its calls, a clean run state and repeatable test data. The watch works through one
 * layer pushed onto the memory stack and three atomics, which an AllocationWatch arms in its
 * constructor and disarms in its destructor. ScopedRun resets the global run state, conflict
 * manager and log on both sides of a test.
 */
#include "Repack/RepackTestSupport.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "App/InstallLog.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {
namespace RepackTest {

namespace {
constexpr size_t Page = 4096;

std::atomic<bool> g_watching{false};
std::atomic<uint64_t> g_largest{0};
std::atomic<uint64_t> g_ceiling{0};

bool WatchAllocate(MemoryLayer* layer, MemoryRequest* request)
{
    // The size is recorded before the ceiling is checked, so a refused request still counts
    // towards the largest.
    if (g_watching && request->size > g_largest)
        g_largest = request->size;
    // A ceiling of 0 means no limit, and a request of exactly the ceiling passes.
    if (g_watching && g_ceiling && request->size > g_ceiling)
        return false;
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
    // Rounds up to whole pages: 5000 gives 8192. A capacity of 0 stays 0 here and is raised to one
    // page below.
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
    // The length must not exceed the usable size. The result has no particular alignment, and for
    // length 0 it is the guard page's own address.
    uint8_t* at = base_ + usable_ - length;
    if (length)
        std::memcpy(at, bytes, length);
    return at;
}

AllocationWatch::AllocationWatch(uint64_t ceiling)
{
    InstallWatch();
    g_largest = 0;
    g_ceiling = ceiling;
    // Armed last, so that no request is measured against the previous watch's values.
    g_watching = true;
}

AllocationWatch::~AllocationWatch()
{
    g_watching = false;
    g_ceiling = 0;
}

uint64_t AllocationWatch::Largest() const
{
    return g_largest;
}

InstallResult RecordingTarget::Open(const std::string& name, const std::string& sourceName, uint32_t length,
                                    const std::string& options)
{
    // A planted failure returns before anything is recorded, so outputs holds successful opens
    // only.
    if (failOpen.severity != InstallResult::SUCCESS)
        return failOpen;
    Output output;
    output.name = name;
    output.sourceName = sourceName;
    output.options = options;
    output.length = length;
    outputs.push_back(output);
    ++outputsOpened;
    return InstallResult();
}

InstallResult RecordingTarget::Write(const void* bytes, uint32_t length)
{
    // Needs an earlier successful Open, since the last output is taken unchecked. The bytes are
    // kept even when failWrite reports a failure.
    Output& output = outputs.back();
    output.writes.push_back(length);
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    output.bytes.insert(output.bytes.end(), b, b + length);
    return failWrite;
}

InstallResult RecordingTarget::Close()
{
    outputs.back().closed = true;
    return InstallResult();
}

InstallResult RecordingTarget::Abort()
{
    outputs.back().aborted = true;
    outputs.back().bytes.clear();
    return InstallResult();
}

ScopedRun::ScopedRun(const char* name) : folder_(name)
{
    g_installerState.Reset();
    g_conflictManager.Reset();
    g_installLog.Clear();
    InstallerEngine::ClearCanceled();
    // folder_ is built before this body runs, so its path is ready here.
    g_installerState.destination = folder_.Path();
    g_installerState.targetPath = folder_.Path();
    g_installerState.pass = 1;
}

ScopedRun::~ScopedRun()
{
    g_installerState.Reset();
    g_conflictManager.Reset();
    g_installLog.Clear();
    InstallerEngine::ClearCanceled();
}

std::string Noise(size_t length)
{
    std::string noise(length, '\0');
    // The fixed, nonzero seed makes every call repeat the same sequence; a zero state would yield
    // only zeros.
    uint32_t state = 2463534242u;
    for (char& byte : noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state >> 24);
    }
    return noise;
}

int CountLogLines(const std::string& text)
{
    std::string entry = g_installLog.GetEntryText();
    int count = 0;
    for (size_t at = entry.find(text); at != std::string::npos; at = entry.find(text, at + 1))
        ++count;
    return count;
}

}  // namespace RepackTest
}  // namespace Vardmoor

// The fatal-error path, the debugger break and the callback formatter.
// Nothing here allocates: the allocator itself ends the process through
// FatalError.
#include "System/Debug/Debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "System/Lock/Lock.h"
#include "System/String/String.h"

namespace Vardmoor {
namespace Debug {

namespace {

void WriteHandle(const char* message, size_t left)
{
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;
    while (left > 0) {
        DWORD written = 0;
        DWORD chunk = left > 0x10000 ? 0x10000 : DWORD(left);
        if (!WriteFile(handle, message, chunk, &written, nullptr) || written == 0)
            return;
        message += written;
        left -= written;
    }
}

// Static, so that buffering never allocates: the allocator's own fatal
// message comes through here.
constexpr size_t BufferSize = 0x10000;
char g_buffer[BufferSize];
size_t g_buffered = 0;
std::atomic<bool> g_buffering{false};
Lock g_bufferLock;
constinit OnceFlag g_bufferReady;

// The static objects' destructors and the module shutdowns run after this
// handler, and nothing would flush what they write: from here on every line
// goes straight out.
void FlushAtExit()
{
    LockHolder hold(g_bufferLock);
    FlushStderr();
    g_buffering.store(false, std::memory_order_release);
}

void InitializeBuffer(void*)
{
    g_bufferLock.Initialize();
    atexit(FlushAtExit);
}

}  // namespace

void WriteStderr(const char* message)
{
    if (!message)
        return;
    size_t length = strlen(message);
    if (!g_buffering.load(std::memory_order_acquire)) {
        // Straight to the handle: the C runtime's stream may be locked or gone
        // by the time a fatal message is written.
        WriteHandle(message, length);
        return;
    }
    LockHolder hold(g_bufferLock);
    // Read again under the lock: the exit flush may have run meanwhile.
    bool buffering = g_buffering.load(std::memory_order_acquire);
    if (!buffering || g_buffered + length > BufferSize) {
        WriteHandle(g_buffer, g_buffered);
        g_buffered = 0;
    }
    if (!buffering || length > BufferSize) {
        WriteHandle(message, length);
        return;
    }
    memcpy(g_buffer + g_buffered, message, length);
    g_buffered += length;
}

void BufferStderr()
{
    RunOnce(g_bufferReady, InitializeBuffer, nullptr);
    g_buffering.store(true, std::memory_order_release);
}

void FlushStderr()
{
    if (!g_bufferReady.ready.load(std::memory_order_acquire))
        return;
    LockHolder hold(g_bufferLock);
    WriteHandle(g_buffer, g_buffered);
    g_buffered = 0;
}

void Break()
{
    // i686 mingw has no structured exception guard, and an uncaught
    // breakpoint ends the process: break only when a debugger will take it.
    if (IsDebuggerPresent())
        DebugBreak();
}

void FatalError(const char* message)
{
    // What was buffered comes first, and the message itself never waits.
    FlushStderr();
    if (message)
        WriteHandle(message, strlen(message));
    Break();
    abort();
}

void FormatToCallback(void (*function)(const char* text), const char* format, ...)
{
    char text[4096];
    text[0] = 0;
    if (format) {
        va_list arguments;
        va_start(arguments, format);
        String::FormatCore(sizeof text, text, format, arguments);
        va_end(arguments);
    }
    text[sizeof text - 1] = 0;
    function(text);
}

}  // namespace Debug
}  // namespace Vardmoor

// The fatal-error path, the debugger break and the callback formatter.
// Nothing here allocates: the allocator itself ends the process through
// FatalError.
#include "System/Debug/Debug.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "System/String/String.h"

namespace Vardmoor {
namespace Debug {

void WriteStderr(const char* message)
{
    if (!message)
        return;
    // Straight to the handle: the C runtime's stream may be locked or gone by
    // the time a fatal message is written.
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;
    size_t left = strlen(message);
    while (left > 0) {
        DWORD written = 0;
        DWORD chunk = left > 0x10000 ? 0x10000 : DWORD(left);
        if (!WriteFile(handle, message, chunk, &written, nullptr) || written == 0)
            return;
        message += written;
        left -= written;
    }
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
    WriteStderr(message);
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

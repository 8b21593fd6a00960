// The repair log.
#include "Packages/Repair/Repair.h"

#include <cstdarg>

#include "System/Lock/Lock.h"
#include "System/Log/Log.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Vardmoor {
namespace Repair {
namespace {

constexpr uint32_t FolderSize = 260;
constexpr const char* LogName = "Logs/Repair.log";

OnceFlag g_pathOnce;
char g_path[FolderSize + 16];

// Pool workers log repairs at the same time; the path is built once.
void BuildPath(void*)
{
    char folder[FolderSize];
    if (!System::GetProgramDirectory(folder, sizeof folder))
        return;  // no folder, no log
    String::Copy(g_path, folder, sizeof g_path);
    String::Append(g_path, LogName, sizeof g_path);
}

}  // namespace

void Log(const char* format, ...)
{
    RunOnce(g_pathOnce, BuildPath, nullptr);
    if (!g_path[0] || !::Vardmoor::Log::Lock(0))
        return;
    if (::Vardmoor::Log::IsEnabled(0)) {
        va_list arguments;
        va_start(arguments, format);
        ::Vardmoor::Log::WriteLocked(0, g_path, format, arguments);
        va_end(arguments);
    }
    ::Vardmoor::Log::Unlock();
}

}  // namespace Repair
}  // namespace Vardmoor

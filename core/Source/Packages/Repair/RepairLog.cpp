// The repair log.
//
// The program may run elevated in a folder users may write, so the log is
// never reached through a link there, and it starts anew once it passes
// LogLimit bytes: a hostile server or cache could otherwise fill the disk
// with it.
#include "Packages/Repair/Repair.h"

#include <io.h>

#include <cstdarg>
#include <cstring>

#include "System/File/File.h"
#include "System/Lock/Lock.h"
#include "System/Log/Log.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Vardmoor {
namespace Repair {
namespace {

constexpr uint32_t FolderSize = 260;
constexpr const char* LogName = "Logs/Repair.log";
constexpr int64_t LogLimit = int64_t(4) << 20;

OnceFlag g_pathOnce;
char g_folder[FolderSize];
char g_path[FolderSize + 16];

// Pool workers log repairs at the same time; the path is built once.
void BuildPath(void*)
{
    if (!System::GetProgramDirectory(g_folder, sizeof g_folder))
        return;  // no folder, no log
    String::Copy(g_path, g_folder, sizeof g_path);
    String::Append(g_path, LogName, sizeof g_path);
}

// Under the log lock: whether the core log holds the file open already,
// checked when it was opened.
bool IsOpen()
{
    for (int i = 0; i < ::Vardmoor::Log::SlotCount; ++i) {
        const LogFileSlot* slot = ::Vardmoor::Log::GetSlot(i);
        if (slot->name && strcmp(slot->name, g_path) == 0 && slot->stream && !slot->reopen)
            return true;
    }
    return false;
}

// Under the log lock: the log's open slot, or null when the file is reached
// through a link (or cannot be opened). A missing log is made here as a new
// name, since the core log's append would follow a dangling link; the core
// log's own open is checked again.
LogFileSlot* OpenChecked()
{
    bool open = IsOpen();
    FileHandle* checked = nullptr;
    if (!open) {
        // Checked through a handle of its own first, kept open while the core
        // log opens the file by its name and writes a header: a handle that
        // does not share deleting keeps the name from being given to a link
        // meanwhile.
        bool missing = File::GetFileKind(g_path) == FileKind::Missing;
        if (missing) {
            char folder[FolderSize + 16];
            String::Copy(folder, g_path, sizeof folder);
            *String::GetFilePart(folder) = 0;
            File::MakeDirectory(folder, true);
        }
        uint32_t flags = FileOpen::ShareRead | FileOpen::ShareWrite |
                         (missing ? FileOpen::Read | FileOpen::Write | FileOpen::CreateNew
                                  : FileOpen::Read | FileOpen::MustExist);
        if (!File::OpenWithoutLinks(g_folder, g_path, flags, &checked))
            return nullptr;
    }
    LogFileSlot* slot = ::Vardmoor::Log::OpenFile(0, g_path);
    if (checked)
        File::Close(checked);
    if (!slot || open)
        return slot;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(slot->stream)));
    if (!File::IsFileReachedWithoutLinks(g_folder, g_path, handle)) {
        ::Vardmoor::Log::CloseFile(slot);
        return nullptr;
    }
    return slot;
}

void WriteLine(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    ::Vardmoor::Log::WriteLocked(0, g_path, format, arguments);
    va_end(arguments);
}

// Past the limit the file is emptied through the open stream itself, so
// nothing is done by name.
void KeepWithinLimit(LogFileSlot* slot)
{
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(slot->stream)));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size) || size.QuadPart < LogLimit)
        return;
    fflush(slot->stream);
    LARGE_INTEGER start{};
    if (SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle))
        WriteLine("Repair log started anew: it had reached %lld bytes.\n", (long long)size.QuadPart);
}

}  // namespace

void Log(const char* format, ...)
{
    RunOnce(g_pathOnce, BuildPath, nullptr);
    if (!g_path[0] || !::Vardmoor::Log::Lock(0))
        return;
    if (::Vardmoor::Log::IsEnabled(0)) {
        if (LogFileSlot* slot = OpenChecked()) {
            KeepWithinLimit(slot);
            va_list arguments;
            va_start(arguments, format);
            ::Vardmoor::Log::WriteLocked(0, g_path, format, arguments);
            va_end(arguments);
        }
    }
    ::Vardmoor::Log::Unlock();
}

}  // namespace Repair
}  // namespace Vardmoor

// Whether an executable is running, from the tool-help snapshots.
#include "System/Process/Process.h"

#include <tlhelp32.h>

#include <cstring>

#include "System/File/File.h"
#include "System/Lock/Lock.h"
#include "System/String/String.h"

namespace Vardmoor {
namespace {

// Decides whether an .exe or .com path is the image of a live process. IsExecutableRunning walks a
// process snapshot, compares bare file names, and passes each match to CheckProcess, which
// compares full paths from the module list or, when that list cannot be read, tries to open the
// file for writing. The first verdict other than Undecided ends the walk; with none, Windows 9x
// gets a rename test and other systems report false. Names reach the comparisons as UTF-8,
// whichever walker supplied them.
constexpr size_t NameSize = 260;

using ProcessWalkW = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32W*);
using ModuleWalkW = BOOL(WINAPI*)(HANDLE, MODULEENTRY32W*);

// The wide walkers are missing on Windows 9x; the ANSI ones stand in.
struct ToolHelp {
    ProcessWalkW processFirst;
    ProcessWalkW processNext;
    ModuleWalkW moduleFirst;
    ModuleWalkW moduleNext;
};
OnceFlag g_toolHelpOnce;
// Filled once through GetToolHelp; a null member means the export was not found, and the walkers
// then take their ANSI branch.
ToolHelp g_toolHelp;

void LoadToolHelp(void*)
{
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return;
    g_toolHelp.processFirst = (ProcessWalkW)(void*)GetProcAddress(kernel, "Process32FirstW");
    g_toolHelp.processNext = (ProcessWalkW)(void*)GetProcAddress(kernel, "Process32NextW");
    g_toolHelp.moduleFirst = (ModuleWalkW)(void*)GetProcAddress(kernel, "Module32FirstW");
    g_toolHelp.moduleNext = (ModuleWalkW)(void*)GetProcAddress(kernel, "Module32NextW");
}

const ToolHelp& GetToolHelp()
{
    RunOnce(g_toolHelpOnce, LoadToolHelp, nullptr);
    return g_toolHelp;
}

// The converter returns 0 on success; name must have room for NameSize bytes.
bool WideToUTF8(const wchar_t* wide, char* name)
{
    return String::ConvertUTF16ToUTF8(name, int(NameSize), wide, -1) == 0;
}

// The next process of the snapshot: its id and executable name in UTF-8.
bool WalkProcess(HANDLE snapshot, bool first, uint32_t* id, char* name)
{
    const ToolHelp& help = GetToolHelp();
    ProcessWalkW walk = first ? help.processFirst : help.processNext;
    if (walk) {
        PROCESSENTRY32W entry = {};
        // The tool-help walkers reject an entry whose dwSize is not set beforehand.
        entry.dwSize = sizeof entry;
        if (!walk(snapshot, &entry))
            return false;
        *id = entry.th32ProcessID;
        // An unconvertible name becomes empty and still returns true, since false would end the
        // walk before the remaining processes.
        if (!WideToUTF8(entry.szExeFile, name))
            name[0] = 0;
        return true;
    }
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    if (!(first ? Process32First(snapshot, &entry) : Process32Next(snapshot, &entry)))
        return false;
    *id = entry.th32ProcessID;
    String::AnsiToUTF8(entry.szExeFile, name);
    return true;
}

// The next module of the snapshot: its full path in UTF-8.
bool WalkModule(HANDLE snapshot, bool first, char* path)
{
    const ToolHelp& help = GetToolHelp();
    ModuleWalkW walk = first ? help.moduleFirst : help.moduleNext;
    if (walk) {
        MODULEENTRY32W entry = {};
        entry.dwSize = sizeof entry;
        if (!walk(snapshot, &entry))
            return false;
        // An empty path has no executable extension, so CheckProcess steps on to the next module.
        if (!WideToUTF8(entry.szExePath, path))
            path[0] = 0;
        return true;
    }
    MODULEENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    if (!(first ? Module32First(snapshot, &entry) : Module32Next(snapshot, &entry)))
        return false;
    String::AnsiToUTF8(entry.szExePath, path);
    return true;
}

bool HasExecutableExtension(const char* path)
{
    const char* extension = String::GetExtension(path);
    return String::EqualNoCase(extension, "exe") || String::EqualNoCase(extension, "com");
}

// Undecided means this process is not the one and the search goes on; the other two are final for
// the whole search.
enum class Verdict { Undecided, Running, NotRunning };

// Looks at one process whose executable name matches.
Verdict CheckProcess(uint32_t id, const char* path)
{
    HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, id);
    char module[NameSize];
    if (modules == INVALID_HANDLE_VALUE || !WalkModule(modules, true, module)) {
        if (modules != INVALID_HANDLE_VALUE)
            CloseHandle(modules);
        // The process cannot be looked into: a file that opens for writing
        // is not the image of anything running.
        FileHandle* file = nullptr;
        // Success settles the matter for every process, hence NotRunning and not Undecided. A
        // failed open, whatever its cause, counts as Running.
        if (File::Open(path, FileOpen::Write | FileOpen::MustExist, &file)) {
            File::Close(file);
            return Verdict::NotRunning;
        }
        return Verdict::Running;
    }
    Verdict verdict = Verdict::Undecided;
    do {
        // In a do-while, continue jumps to the condition, so this fetches the next module. The
        // first module with an executable extension decides, and the break below stops there.
        if (!HasExecutableExtension(module))
            continue;
        // Drops the long-path prefix: "\\?\C:\a\b.exe" is compared as "C:\a\b.exe".
        const char* image = strncmp(module, "\\\\?\\", 4) == 0 ? module + 4 : module;
        if (String::EqualNoCase(image, path))
            verdict = Verdict::Running;
        break;
    } while (WalkModule(modules, false, module));
    CloseHandle(modules);
    return verdict;
}

bool IsWindows9x()
{
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExW(&version) && version.dwPlatformId < VER_PLATFORM_WIN32_NT;
}

}  // namespace

// The path should be absolute, because it is compared whole with module paths; only letter case
// and slash direction may differ.
bool IsExecutableRunning(const char* path)
{
    if (!path || !HasExecutableExtension(path))
        return false;
    char full[1024];
    // At most 1023 bytes fit beside the terminator; a longer path reports false.
    if (String::Length(path) >= sizeof full)
        return false;
    String::Copy(full, path, sizeof full);
    for (char* p = full; *p; ++p)
        if (*p == '/')
            *p = '\\';
    // Points into full, so it already has the backslashes.
    const char* file = String::GetFilePart(full);

    HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (processes != INVALID_HANDLE_VALUE) {
        Verdict verdict = Verdict::Undecided;
        uint32_t id = 0;
        char name[NameSize];
        for (bool more = WalkProcess(processes, true, &id, name); more && verdict == Verdict::Undecided;
             more = WalkProcess(processes, false, &id, name)) {
            if (String::EqualNoCase(name, file))
                verdict = CheckProcess(id, full);
        }
        CloseHandle(processes);
        if (verdict != Verdict::Undecided)
            return verdict == Verdict::Running;
    }
    // Windows 9x lists no paths: a file in use cannot be renamed onto itself.
    if (IsWindows9x()) {
        char ansi[1024];
        WideString wide(full);
        // A path that the ANSI code page conversion rejects cannot be tested, so it is reported as
        // running.
        if (!WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi, nullptr, nullptr))
            return true;
        return !MoveFileA(ansi, ansi);
    }
    return false;
}

}  // namespace Vardmoor

// The system calls of the file layer that Windows XP and older lack. The
// program must load where they are missing, so none is imported: each is
// looked up by name once per process, and its caller has a fallback.
#include <atomic>

#include "System/File/FileLocal.h"
#include "System/Lock/Lock.h"

namespace Vardmoor {

namespace {

struct Entry {
    const wchar_t* module;
    const char* name;
};
constexpr Entry Entries[] = {
    {L"kernel32.dll", "GetFinalPathNameByHandleW"},
    {L"kernel32.dll", "GetFileInformationByHandleEx"},
    {L"kernel32.dll", "SetFileInformationByHandle"},
    {L"ntdll.dll", "NtSetInformationFile"},
    {L"ntdll.dll", "NtQueryInformationFile"},
    {L"ntdll.dll", "NtQueryVolumeInformationFile"},
    {L"ntdll.dll", "NtCreateFile"},
    {L"ntdll.dll", "NtQueryDirectoryFile"},
};
constexpr int Count = int(FileLocal::OptionalCall::Count);
static_assert(sizeof Entries / sizeof Entries[0] == Count, "one entry a call");

constinit OnceFlag g_looked;
constinit std::atomic<void*> g_found[Count] = {};
constinit std::atomic<bool> g_forgone[Count] = {};

void LookUp(void*)
{
    for (int i = 0; i < Count; ++i)
        if (HMODULE module = GetModuleHandleW(Entries[i].module))
            g_found[i].store(reinterpret_cast<void*>(GetProcAddress(module, Entries[i].name)));
}

}  // namespace

namespace FileLocal {

void* FindOptionalCall(OptionalCall call)
{
    RunOnce(g_looked, LookUp, nullptr);
    int i = int(call);
    return g_forgone[i].load() ? nullptr : g_found[i].load();
}

void ForgoOptionalCall(OptionalCall call, bool forgo) { g_forgone[int(call)].store(forgo); }

}  // namespace FileLocal

}  // namespace Vardmoor

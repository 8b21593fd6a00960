// What Wine's server lets the prefix hold open, read from its own /proc
// entry by plain calls: a count for planning, not a file of the run.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "System/File/File.h"

namespace Vardmoor {
namespace File {

uint32_t ParseOpenFileLimit(const std::string& limits)
{
    // "Max open files            20000                20000                files"
    size_t line = limits.find("Max open files");
    if (line == std::string::npos)
        return 0;
    const char* soft = limits.c_str() + line + std::strlen("Max open files");
    while (*soft == ' ' || *soft == '\t')
        ++soft;
    if (std::strncmp(soft, "unlimited", 9) == 0)
        return 0xFFFFFFFF;
    char* end = nullptr;
    unsigned long long value = std::strtoull(soft, &end, 10);
    if (end == soft)
        return 0;
    return value > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(value);
}

uint32_t GetFreeFileDescriptors()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version"))
        return 0;
    HANDLE file = CreateFileW(L"\\\\?\\unix\\proc\\self\\limits", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    char text[4096];
    DWORD read = 0;
    bool ok = ReadFile(file, text, sizeof text - 1, &read, nullptr) != 0;
    CloseHandle(file);
    uint32_t limit = ok ? ParseOpenFileLimit(std::string(text, read)) : 0;
    if (limit == 0)
        return 0;
    // One entry for every descriptor the server holds, this listing's own
    // among them.
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW(L"\\\\?\\unix\\proc\\self\\fd\\*", &entry);
    if (listing == INVALID_HANDLE_VALUE)
        return 0;
    uint32_t held = 0;
    do {
        if (std::wcscmp(entry.cFileName, L".") != 0 && std::wcscmp(entry.cFileName, L"..") != 0)
            ++held;
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
    return held < limit ? limit - held : 0;
}

}  // namespace File
}  // namespace Vardmoor

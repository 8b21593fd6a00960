// A stand-in for the DirectX setup library "dsetup.dll" that installation
// media carry, for the tests and the sample: the three calls the installer
// makes, with the arguments and results it relies on, and nothing of
// DirectX itself. What each call answers comes from "dsetup-answers.txt"
// beside the library, one "key value" line each (numbers in C notation):
//   version N          the installed version reported (default 0x40009)
//   revision N         the installed revision reported (default 0x904)
//   version-result N   what the version call returns (default 1; 0 fails)
//   licence N          what showing the licence returns (default 6, yes)
//   setup N            what the setup returns (default 0)
// Every call appends a line to "dsetup-calls.txt" beside the library: its
// name, its arguments, this module's path and what it returned.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Answers {
    DWORD version = 0x40009;
    DWORD revision = 0x904;
    int versionResult = 1;
    int licence = 6;
    int setup = 0;
};

// This module's path and the folder it lies in (with its separator).
void GetModulePaths(wchar_t* module, wchar_t* folder)
{
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&GetModulePaths), &self);
    module[0] = L'\0';
    GetModuleFileNameW(self, module, MAX_PATH);
    module[MAX_PATH - 1] = L'\0';
    lstrcpynW(folder, module, MAX_PATH);
    wchar_t* slash = nullptr;
    for (wchar_t* c = folder; *c; ++c) {
        if (*c == L'\\' || *c == L'/')
            slash = c;
    }
    if (slash)
        slash[1] = L'\0';
    else
        folder[0] = L'\0';
}

Answers ReadAnswers(const wchar_t* folder)
{
    Answers answers;
    wchar_t path[MAX_PATH + 32];
    lstrcpyW(path, folder);
    lstrcatW(path, L"dsetup-answers.txt");
    FILE* file = _wfopen(path, L"rb");
    if (!file)
        return answers;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        char key[64] = "";
        char value[64] = "";
        if (std::sscanf(line, "%63s %63s", key, value) != 2)
            continue;
        const long number = std::strtol(value, nullptr, 0);
        if (std::strcmp(key, "version") == 0)
            answers.version = static_cast<DWORD>(std::strtoul(value, nullptr, 0));
        else if (std::strcmp(key, "revision") == 0)
            answers.revision = static_cast<DWORD>(std::strtoul(value, nullptr, 0));
        else if (std::strcmp(key, "version-result") == 0)
            answers.versionResult = static_cast<int>(number);
        else if (std::strcmp(key, "licence") == 0)
            answers.licence = static_cast<int>(number);
        else if (std::strcmp(key, "setup") == 0)
            answers.setup = static_cast<int>(number);
    }
    std::fclose(file);
    return answers;
}

// Appends the call's line, with this module's path, in UTF-8.
void LogCall(const wchar_t* folder, const wchar_t* module, const wchar_t* call)
{
    wchar_t path[MAX_PATH + 32];
    lstrcpyW(path, folder);
    lstrcatW(path, L"dsetup-calls.txt");
    wchar_t line[2 * MAX_PATH + 600];
    _snwprintf(line, sizeof line / sizeof line[0] - 1, L"%ls module=%ls\r\n", call, module);
    line[sizeof line / sizeof line[0] - 1] = L'\0';
    char bytes[sizeof line * 2];
    const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes, sizeof bytes, nullptr, nullptr);
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE || size <= 1) {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        return;
    }
    DWORD written = 0;
    WriteFile(file, bytes, static_cast<DWORD>(size - 1), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

// Exported by the .def files under their bare names, each build its own set.
extern "C" {

int WINAPI DirectXSetupGetVersion(DWORD* version, DWORD* revision)
{
    wchar_t module[MAX_PATH], folder[MAX_PATH];
    GetModulePaths(module, folder);
    const Answers answers = ReadAnswers(folder);
    // A failing call leaves its outputs as they were.
    if (answers.versionResult != 0) {
        if (version)
            *version = answers.version;
        if (revision)
            *revision = answers.revision;
    }
    wchar_t call[200];
    _snwprintf(call, 199, L"DirectXSetupGetVersion -> %d version=0x%lx revision=0x%lx", answers.versionResult,
               answers.versionResult ? answers.version : 0ul, answers.versionResult ? answers.revision : 0ul);
    call[199] = L'\0';
    LogCall(folder, module, call);
    return answers.versionResult;
}

int WINAPI DirectXSetupShowEULA(HWND owner)
{
    wchar_t module[MAX_PATH], folder[MAX_PATH];
    GetModulePaths(module, folder);
    const Answers answers = ReadAnswers(folder);
    wchar_t call[200];
    _snwprintf(call, 199, L"DirectXSetupShowEULA owner=0x%08lx -> %d",
               static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(owner)), answers.licence);
    call[199] = L'\0';
    LogCall(folder, module, call);
    return answers.licence;
}

int WINAPI DirectXSetupW(HWND owner, LPWSTR root, DWORD flags)
{
    wchar_t module[MAX_PATH], folder[MAX_PATH];
    GetModulePaths(module, folder);
    const Answers answers = ReadAnswers(folder);
    wchar_t call[MAX_PATH + 200];
    _snwprintf(call, MAX_PATH + 199, L"DirectXSetupW owner=0x%08lx root=%ls flags=0x%lx -> %d",
               static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(owner)), root ? root : L"(null)", flags,
               answers.setup);
    call[MAX_PATH + 199] = L'\0';
    LogCall(folder, module, call);
    return answers.setup;
}

}  // extern "C"

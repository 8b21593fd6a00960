// Tests of what happens at abort and at process exit run the test program
// itself again as a console child. The child learns its part from an
// environment variable and plays it from a static initialiser, so it never
// reaches the tests; the parent reads back its standard error text and its
// exit code.
#pragma once
#include <windows.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Vardmoor {
namespace ChildTest {

constexpr const char* Variable = "VARDMOOR_TEST_CHILD";

// True in the child started for this part.
inline bool IsChild(const char* part)
{
    const char* value = getenv(Variable);
    return value && strcmp(value, part) == 0;
}

struct Outcome {
    bool started = false;
    DWORD exitCode = 0;
    std::string errorText;
};

// Runs this program as the child for the part and waits for it to end.
inline Outcome Run(const char* part)
{
    Outcome outcome;
    wchar_t path[MAX_PATH];
    if (!GetModuleFileNameW(nullptr, path, MAX_PATH))
        return outcome;

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return outcome;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = nul;
    startup.hStdError = writeEnd;
    std::wstring commandLine = L"\"" + std::wstring(path) + L"\"";
    PROCESS_INFORMATION process{};
    SetEnvironmentVariableA(Variable, part);
    BOOL created = CreateProcessW(path, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
    SetEnvironmentVariableA(Variable, nullptr);
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (created) {
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
            outcome.errorText.append(buffer, got);
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &outcome.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        outcome.started = true;
    }
    CloseHandle(readEnd);
    return outcome;
}

}  // namespace ChildTest
}  // namespace Vardmoor

/* A program that writes the arguments it was given, as the shell's
   CommandLineToArgvW splits its command line, one a line in UTF-8, into the
   file VARDMOOR_ARGV_DUMP names (else argv.txt beside it), which appears
   whole: the replacement installer's stand-in, launched to show what it
   receives, and a program that leaves a mark when something runs it. */
#include <windows.h>
#include <shellapi.h>

int main(void)
{
    wchar_t path[MAX_PATH + 16];
    if (!GetEnvironmentVariableW(L"VARDMOOR_ARGV_DUMP", path, MAX_PATH)) {
        DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
        while (n > 0 && path[n - 1] != L'\\')
            --n;
        lstrcpyW(path + n, L"argv.txt");
    }
    wchar_t partial[MAX_PATH + 32];
    lstrcpyW(partial, path);
    lstrcatW(partial, L".part");
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    HANDLE file = CreateFileW(partial, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE || !arguments)
        return 1;
    for (int i = 1; i < count; ++i) {
        char line[4096];
        int n = WideCharToMultiByte(CP_UTF8, 0, arguments[i], -1, line, sizeof line - 1, NULL, NULL);
        if (n <= 0)
            continue;
        line[n - 1] = '\n';
        DWORD written = 0;
        WriteFile(file, line, (DWORD)n, &written, NULL);
    }
    CloseHandle(file);
    LocalFree(arguments);
    return MoveFileExW(partial, path, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

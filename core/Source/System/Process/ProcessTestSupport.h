// Shared by the tests of the log, process and repair modules: a scratch
// folder in the Wine prefix, plain Win32 file fixtures, the Linux side of
// the prefix, and the test program started again as a child.
#pragma once
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Vardmoor {
namespace HostTest {

inline std::wstring Wide(const std::string& text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(size_t(n - 1));
    return out;
}

inline std::string Narrow(const wchar_t* text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD done = 0;
    WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr);
    CloseHandle(h);
}

inline std::string ReadBytes(const std::string& path)
{
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "";
    std::string out;
    char buffer[65536];
    DWORD done = 0;
    while (ReadFile(h, buffer, sizeof buffer, &done, nullptr) && done)
        out.append(buffer, done);
    CloseHandle(h);
    return out;
}

inline bool Exists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

inline bool IsFolder(const std::string& path)
{
    DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

inline std::string ProgramPath()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return Narrow(path);
}

inline std::string TempPath()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::string path = Narrow(temp);
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    return path;
}

// Creates the folder and its missing parents.
inline void MakeFolders(const std::string& path)
{
    for (size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
        CreateDirectoryW(Wide(path.substr(0, at)).c_str(), nullptr);
    CreateDirectoryW(Wide(path).c_str(), nullptr);
}

// The Linux path of a Windows path (Wine's own mapping); empty outside Wine.
inline std::string UnixPath(const std::string& windowsPath)
{
    using ToUnix = char*(CDECL*)(LPCWSTR);
    static ToUnix toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix)
        return "";
    char* unix = toUnix(Wide(windowsPath).c_str());
    if (!unix)
        return "";
    std::string out = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

// Runs the shell script on the Linux side; what it printed (standard output
// and error), or "" when it could not be run. Wine hands back no handle for a
// Linux program, so the script announces its end by renaming its output.
inline std::string RunLinux(const std::string& script)
{
    static int counter = 0;
    char name[64];
    snprintf(name, sizeof name, "vardmoor_host_%lu_%d", GetCurrentProcessId(), ++counter);
    MakeFolders(TempPath());
    std::string base = TempPath() + name;
    std::string unixBase = UnixPath(base);
    if (unixBase.empty())
        return "";
    WriteBytes(base + ".sh", "(\n" + script + "\n) > '" + unixBase + ".tmp' 2>&1\nmv '" + unixBase + ".tmp' '" +
                                 unixBase + ".out'\n");
    std::wstring commandLine = L"Z:\\bin\\sh \"" + Wide(unixBase + ".sh") + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(L"Z:\\bin\\sh", &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return "";
    if (process.hProcess)
        CloseHandle(process.hProcess);
    if (process.hThread)
        CloseHandle(process.hThread);
    std::string out = base + ".out";
    for (int i = 0; i < 6000 && !Exists(out); ++i)
        Sleep(10);
    std::string text = ReadBytes(out);
    DeleteFileW(Wide(out).c_str());
    DeleteFileW(Wide(base + ".sh").c_str());
    return text;
}

// One folder under the system temporary folder for a test program and the
// children it starts: the first process names it in its environment, which
// the children inherit, so a death-test child finds the parent's files.
inline const std::string& ScratchRoot()
{
    static const std::string root = [] {
        wchar_t set[MAX_PATH];
        if (GetEnvironmentVariableW(L"VARDMOOR_HOSTTEST_ROOT", set, MAX_PATH))
            return Narrow(set);
        char unique[96];
        snprintf(unique, sizeof unique, "vardmoor_host_%lu_%lu\\", GetCurrentProcessId(), GetTickCount());
        std::string path = TempPath() + unique;
        SetEnvironmentVariableW(L"VARDMOOR_HOSTTEST_ROOT", Wide(path).c_str());
        MakeFolders(path);
        // Emptied by the folders' own destructors by then.
        static struct Remover {
            std::string path;
            ~Remover() { RemoveDirectoryW(Wide(path).c_str()); }
        } remover{path};
        return path;
    }();
    return root;
}

// A folder of the scratch root, with a final '\'. The process that made
// the root removes the folder with everything in it at destruction; a
// death-test child ends without destructors.
class ScratchFolder {
public:
    explicit ScratchFolder(const char* name) : path_(ScratchRoot() + name + "\\") { MakeFolders(path_); }
    ~ScratchFolder() { RunLinux("rm -rf '" + UnixPath(path_) + "'"); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// A file TestData.sh made (VARDMOOR_TESTDATA).
inline std::string DataPath(const std::string& name)
{
    const char* data = std::getenv("VARDMOOR_TESTDATA");
    std::string path = data ? data : "";
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    return path + name;
}

// Polls until the condition holds; false when it never did within the
// bound. The bound only keeps a broken run from hanging.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD bound = 30000)
{
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > bound)
            return false;
        Sleep(20);
    }
    return true;
}

}  // namespace HostTest
}  // namespace Vardmoor

/*
 * Gives the file tests a scratch folder, a shell on the Linux side of Wine, captured standard
 * error and a recording layer on the file stack. Paths are held as UTF-8 and widened just before
 * the Win32 calls. The test layer consults one process-wide hook pointer: while a Hook is live the
 * layer records requests and may answer them, and otherwise it passes them down. RunLinux writes
 * its script with WriteFixture, waits for an output file and reads that back with ReadFixture;
 * ScratchFolder relies on it to delete its tree.
 */
#include "System/File/FileTestSupport.h"

#include <windows.h>

#include <cstdlib>


namespace Vardmoor {
namespace FileTest {

namespace {

std::wstring Wide(const std::string& text)
{
    // A length of -1 converts up to and including the terminating NUL, so n counts it: "abc" gives
    // 4, and the resize below cuts the result back to 3.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(n - 1);
    return out;
}

std::string Narrow(const wchar_t* text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(n - 1);
    return out;
}

// Not owned. Hooks do not nest: a later Hook replaces an earlier one, and the end of either leaves
// none installed.
Hook* g_hook = nullptr;

// Unique across the test programs of every build tree, which share one Wine
// prefix (and so may share process ids).
std::string UniqueName(const char* kind)
{
    static LARGE_INTEGER start = [] {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return now;
    }();
    static int counter = 0;
    return std::string(kind) + "_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(start.QuadPart) + "_" + std::to_string(++counter);
}

bool TestOperation(FileLayer* layer, FileRequest* request)
{
    Hook* hook = g_hook;
    if (!hook)
        return FileStack::PassDown(layer, request);
    // Recorded before the handler runs, so count and offset are what the caller asked for, even if
    // the request is changed further on. A null path is recorded as empty.
    hook->seen.push_back({request->operation, request->path ? request->path : "", request->count,
                          request->offset});
    bool result = false;
    if (hook->handler && hook->handler(layer, request, &result))
        return result;
    return FileStack::PassDown(layer, request);
}

#define VM_T TestOperation
// The description's own address is its identity, which TestLayer searches for. One function can
// fill the slots because the request carries its operation.
const FileLayer TestDescription = {
    &TestDescription, nullptr,
    {VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T,
     VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T, VM_T}};
#undef VM_T

}  // namespace

FileLayer* TestLayer()
{
    for (FileLayer* layer = FileStack::Top(); layer; layer = layer->next)
        if (layer->identity == &TestDescription)
            return layer;
    FileStack::PushLayer(&TestDescription);
    return FileStack::Top();
}

Hook::Hook(Handler h) : handler(std::move(h))
{
    // The layer must be on the stack before the hook can see anything. It stays there after the
    // Hook ends and then passes requests through.
    TestLayer();
    g_hook = this;
}

Hook::~Hook() { g_hook = nullptr; }

std::vector<Seen> Hook::Of(uint32_t operation) const
{
    std::vector<Seen> out;
    for (const Seen& s : seen)
        if (s.operation == operation)
            out.push_back(s);
    return out;
}

ScratchFolder::ScratchFolder(const char* name)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = Narrow(temp);
    if (!path_.empty() && path_.back() != '\\')
        path_ += '\\';
    path_ += UniqueName(name) + "\\";
    // Something else in the shared prefix may have removed the temporary
    // folder itself; make it again.
    CreateDirectoryW(temp, nullptr);
    CreateDirectoryW(Wide(path_).c_str(), nullptr);
}

ScratchFolder::~ScratchFolder()
{
    // Made writable first: some tests leave read-only files behind.
    RunLinux("chmod -R u+w '" + UnixPath(path_) + "' && rm -rf '" + UnixPath(path_) + "'");
}

std::string UnixPath(const std::string& windowsPath)
{
    using ToUnix = char*(CDECL*)(LPCWSTR);
    // Looked up at run time because Wine's kernel32 alone exports it; elsewhere the pointer is
    // null and the result is empty.
    static ToUnix toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix)
        return "";
    char* unix = toUnix(Wide(windowsPath).c_str());
    if (!unix)
        return "";
    std::string out = unix;
    // Wine allocates the name on the process heap and leaves it to the caller to free.
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

std::string RunLinux(const std::string& script)
{
    // Wine starts a Linux program but hands back no process handle, so the
    // script announces its end by renaming its output into place.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    CreateDirectoryW(temp, nullptr);
    std::string base = Narrow(temp) + UniqueName("vardmoor_linux");
    std::string unixBase = UnixPath(base);
    if (unixBase.empty())
        return "";
    // The parentheses send the output of the whole script into one file. The mv comes after them,
    // so the .out name appears when the output is complete.
    WriteFixture(base + ".sh", "(\n" + script + "\n) > '" + unixBase + ".tmp' 2>&1\nmv '" + unixBase + ".tmp' '" +
                                   unixBase + ".out'\n");
    // CreateProcessW may write into its command line, so it gets a modifiable buffer.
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
    std::wstring out = Wide(base + ".out");
    // Waits 6000 times 10 ms, about a minute. After that the read below finds no file and returns
    // an empty string.
    for (int i = 0; i < 6000 && GetFileAttributesW(out.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(10);
    std::string text = ReadFixture(base + ".out");
    DeleteFileW(out.c_str());
    DeleteFileW(Wide(base + ".sh").c_str());
    return text;
}

std::string DataPath(const std::string& name)
{
    // With the variable unset the result is the bare name, relative to the working folder.
    const char* data = std::getenv("VARDMOOR_TESTDATA");
    std::string path = data ? data : "";
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    return path + name;
}

void WriteFixture(const std::string& path, const std::string& bytes)
{
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD done = 0;
    if (h == INVALID_HANDLE_VALUE)
        return;
    WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr);
    CloseHandle(h);
}

std::string ReadFixture(const std::string& path)
{
    // Write sharing is needed to read a file still open for writing, as StderrCapture's is while
    // Text runs.
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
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

StderrCapture::StderrCapture()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = Narrow(temp) + UniqueName("vardmoor_stderr") + ".txt";
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    file_ = CreateFileW(Wide(path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    // This changes what later GetStdHandle calls return; code that fetched the handle earlier
    // keeps writing to the old one.
    SetStdHandle(STD_ERROR_HANDLE, file_);
}

StderrCapture::~StderrCapture()
{
    // Restored before the close, so the standard error handle does not name a closed file.
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    if (file_ != INVALID_HANDLE_VALUE)
        CloseHandle(file_);
    DeleteFileW(Wide(path_).c_str());
}

std::string StderrCapture::Text() { return ReadFixture(path_); }

}  // namespace FileTest
}  // namespace Vardmoor

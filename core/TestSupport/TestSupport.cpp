/*
 * Gives tests their files, scratch folders, child processes and Linux commands, for Windows
 * programs running under Wine. Paths are UTF-8 text here and turn into UTF-16 at the system calls.
 * Linux commands go through RunLinux, which translates paths with UnixPath and brings output back
 * through files in the temporary folder; links, file sizes and the removal of folder trees rest on
 * it. Parent and child share two environment variables: one names the part the child plays, the
 * other the scratch root, which belongs to the process that made it.
 */
#include "TestSupport/TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace Vardmoor {
namespace TestSupport {

namespace {

constexpr const wchar_t* ScratchVariable = L"VARDMOOR_TEST_SCRATCH";
constexpr const char* ChildVariable = "VARDMOOR_TEST_CHILD";

// Removes the folder and everything in it; made writable first, as some
// tests leave read-only files behind.
void RemoveTree(const std::string& path)
{
    std::string unix = Quoted(path);
    // A path without a translation comes out as just the two quotes, and then no rm is run.
    if (unix != "''")
        RunLinux("chmod -R u+w " + unix + "; rm -rf " + unix);
}

}  // namespace

// The first call asks for the length, which counts the terminating null because -1 is passed; the
// second converts, and the null is cut off. "ab" gives n = 3 and a result of 2 characters. Text
// after an embedded null is lost.
std::wstring Wide(const std::string& text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return L"";
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(size_t(n - 1));
    return out;
}

std::string Narrow(const wchar_t* text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return "";
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

std::string TrimLineEnds(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Shares everything, so a file that another handle is still writing can be read, as
// StderrCapture::Text needs. A file that can't be opened and an empty one both give empty text.
std::string ReadBytes(const std::string& path)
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

Bytes ReadByteVector(const std::string& path)
{
    std::string bytes = ReadBytes(path);
    return Bytes(bytes.begin(), bytes.end());
}

namespace {
bool WriteWhole(const std::string& path, const void* bytes, size_t size)
{
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    // WriteFile takes a 32-bit count, so a larger size is refused instead of cut short.
    bool ok = size <= MAXDWORD && WriteFile(h, bytes, DWORD(size), &done, nullptr) && done == size;
    // CloseHandle stands first so that it also runs after a failed write.
    return CloseHandle(h) && ok;
}
}  // namespace

bool WriteBytes(const std::string& path, const std::string& bytes)
{
    return WriteWhole(path, bytes.data(), bytes.size());
}

bool WriteBytes(const std::string& path, const Bytes& bytes) { return WriteWhole(path, bytes.data(), bytes.size()); }

bool Exists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::string& path)
{
    DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void MakeFolders(const std::string& path)
{
    // Starts at index 3, past a root such as C:\, so C:\a\b makes C:\a here and C:\a\b below.
    // Results go unchecked, since the call simply fails for a folder that exists.
    for (size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
        CreateDirectoryW(Wide(path.substr(0, at)).c_str(), nullptr);
    CreateDirectoryW(Wide(path).c_str(), nullptr);
}

// Ends in a backslash, so callers can append a name directly. The folder is made anew on each call
// in case it has gone.
std::string TempPath()
{
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::string path = n && n <= MAX_PATH ? Narrow(temp) : "";
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    MakeFolders(path);
    return path;
}

std::string ProgramPath()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path that doesn't fit is cut and n equals the buffer's size, so that counts as failure.
    return n && n < MAX_PATH ? Narrow(path) : "";
}

// The process id separates programs running together, the counter separates calls within one, and
// the start value, taken once, covers a process id that is used again later.
std::string UniqueName(const char* kind)
{
    static const LONGLONG start = [] {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return now.QuadPart;
    }();
    static std::atomic<int> counter{0};
    return std::string(kind) + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(start) + "_" +
           std::to_string(++counter);
}

std::string UnixPath(const std::string& windowsPath)
{
    using ToUnix = char*(CDECL*)(LPCWSTR);
    // Wine's kernel32 exports this function and Windows' own does not. Without it the result is
    // empty, and RunLinux then runs nothing.
    static ToUnix toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix)
        return "";
    char* unix = toUnix(Wide(windowsPath).c_str());
    if (!unix)
        return "";
    std::string out = unix;
    // The caller owns the string and frees it from the process heap.
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

// Keeps spaces and dollar signs from the shell; the path itself must hold no single quote.
std::string Quoted(const std::string& windowsPath) { return "'" + UnixPath(windowsPath) + "'"; }

// Swaps the names a and b in the background, over and over, until StopTrading. Marker files left
// by an earlier run are removed first, and the call returns true once the first swap is done. An
// odd number of swaps gets one more at the end, so both names finish where they began.
bool StartTrading(const std::string& folder, const std::string& a, const std::string& b)
{
    // renameat2 with RENAME_EXCHANGE, which neither the shell nor Python's
    // os module offers.
    return WriteBytes(folder + "\\trade.py",
                      "import ctypes, os, sys, time\n"
                      "libc = ctypes.CDLL(None, use_errno=True)\n"
                      "a, b = sys.argv[1].encode(), sys.argv[2].encode()\n"
                      "def trade():\n"
                      "    return libc.syscall(316, ctypes.c_int(-100), a, ctypes.c_int(-100), b,\n"
                      "                        ctypes.c_uint(2)) == 0\n"
                      "n = 0\n"
                      "while not os.path.exists('stop'):\n"
                      "    n += trade()\n"
                      "    time.sleep(0.0001)\n"
                      "    if n == 1: open('begun', 'w').close()\n"
                      "if n % 2: trade()\n"
                      "open('ended', 'w').write(str(n))\n") &&
           RunLinux("cd " + Quoted(folder) + " && rm -f stop begun ended && (python3 trade.py '" + a + "' '" + b +
                    "' >trade.out 2>&1 &) && while [ ! -e begun ] && [ ! -e ended ]; do sleep 0.01; done && "
                    "ls begun") == "begun\n";
}

// Waits for the file the script writes after its last swap, so the names no longer move once this
// returns.
bool StopTrading(const std::string& folder)
{
    return RunLinux("cd " + Quoted(folder) +
                    " && touch stop && while [ ! -e ended ]; do sleep 0.01; done && echo ok") == "ok\n";
}

std::string RunLinux(const std::string& script)
{
    // Wine starts a Linux program but hands back no process handle, so the
    // script announces its end by renaming its output into place.
    std::string base = TempPath() + UniqueName("vardmoor_linux");
    std::string unixBase = UnixPath(base);
    if (unixBase.empty())
        return "";
    // The parentheses make a subshell, so an exit inside the script can't skip the mv. The rename
    // brings the output into place in one step, so the wait below never finds it half written.
    if (!WriteBytes(base + ".sh", "(\n" + script + "\n) > '" + unixBase + ".tmp' 2>&1\nmv '" + unixBase +
                                      ".tmp' '" + unixBase + ".out'\n"))
        return "";
    // Wine maps the Linux root to Z: by default, so this is the host's own shell.
    std::wstring commandLine = L"Z:\\bin\\sh \"" + Wide(unixBase + ".sh") + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(L"Z:\\bin\\sh", &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        DeleteFileW(Wide(base + ".sh").c_str());
        return "";
    }
    if (process.hProcess)
        CloseHandle(process.hProcess);
    if (process.hThread)
        CloseHandle(process.hThread);
    // The wait gives up after 60000 rounds of 10 ms, ten minutes, and the text is then empty.
    std::string out = base + ".out";
    // The script always ends by renaming, so the wait is for that; the bound only stops a
    // shell that never started from hanging the test.
    for (int i = 0; i < 60000 && !Exists(out); ++i)
        Sleep(10);
    std::string text = ReadBytes(out);
    DeleteFileW(Wide(out).c_str());
    DeleteFileW(Wide(base + ".sh").c_str());
    return text;
}

bool MakeLinuxLink(const std::string& target, const std::string& at)
{
    // The word is printed only if ln succeeded; error text lands in the same output and fails the
    // comparison.
    return RunLinux("ln -s " + Quoted(target) + " " + Quoted(at) + " && echo made") == "made\n";
}

long long LinuxFileSize(const std::string& path)
{
    // stat doesn't follow links, so for a link this is the size of the link itself.
    std::string out = RunLinux("stat -c %s " + Quoted(path));
    return out.empty() ? -1 : std::atoll(out.c_str());
}

bool HaveTestData() { return std::getenv("VARDMOOR_TESTDATA") != nullptr; }

std::string DataPath(const std::string& name)
{
    const char* data = std::getenv("VARDMOOR_TESTDATA");
    std::string path = data ? data : "";
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    return path + name;
}

// Checks the variable first, because DataPath would otherwise give a bare name that could match a
// file in the current folder.
std::string ReadData(const std::string& name) { return HaveTestData() ? ReadBytes(DataPath(name)) : ""; }

Bytes ReadDataVector(const std::string& name)
{
    std::string bytes = ReadData(name);
    return Bytes(bytes.begin(), bytes.end());
}

// Splits at \n only, so a file with Windows line ends keeps a \r on each line, which TrimLineEnds
// can take off.
std::vector<std::string> ReadDataLines(const std::string& name)
{
    std::istringstream in(ReadData(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

const std::string& ScratchRoot()
{
    // Settled once per process. A child started after this finds the variable in its inherited
    // environment, uses the same folder and sets up no Remover, so only the process that made the
    // folder removes it, as its static objects are destroyed.
    static const std::string root = [] {
        wchar_t set[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(ScratchVariable, set, MAX_PATH);
        if (n && n < MAX_PATH)
            return Narrow(set);
        std::string path = TempPath() + UniqueName("vardmoor_test") + "\\";
        SetEnvironmentVariableW(ScratchVariable, Wide(path).c_str());
        MakeFolders(path);
        // Empty by then unless a child left files behind.
        static struct Remover {
            std::string path;
            ~Remover()
            {
                // RemoveDirectoryW succeeds only on an empty folder; the slower removal through a
                // shell is kept for leftovers.
                if (!RemoveDirectoryW(Wide(path).c_str()))
                    RemoveTree(path);
            }
        } remover{path};
        return path;
    }();
    return root;
}

ScratchFolder::ScratchFolder(const char* name) : path_(ScratchRoot() + name + "\\")
{
    // Something else in the shared prefix may have removed the temporary
    // folder itself; MakeFolders makes it again.
    MakeFolders(path_);
}

// Takes away this folder alone; the root stays for the others.
ScratchFolder::~ScratchFolder() { RemoveTree(path_); }

bool IsChild(const char* part)
{
    const char* value = std::getenv(ChildVariable);
    return value && std::strcmp(value, part) == 0;
}

namespace {

// Runs the program with the command line and waits for it to end; its
// standard error (and standard output, when asked) come back as text.
ChildOutcome RunCaptured(const std::wstring& program, std::wstring commandLine, bool withOutput)
{
    ChildOutcome outcome;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return outcome;
    // The child needs only the write end, so the read end is kept from being inherited.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    // With output wanted, both streams share one pipe and their text arrives mixed, all of it in
    // errorText.
    startup.hStdOutput = withOutput ? writeEnd : nul;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    BOOL created = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
    // The parent's write end must go before the reading starts: the pipe ends only when its last
    // write end closes, and the loop below would otherwise never finish.
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (created) {
        char buffer[512];
        DWORD got = 0;
        // Emptied before the wait, since a child that fills the pipe blocks until someone reads.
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

}  // namespace

ChildOutcome RunChild(const char* part, const std::string& program)
{
    const std::wstring path = Wide(program.empty() ? ProgramPath() : program);
    if (path.empty())
        return ChildOutcome();
    // The child copies the environment as it starts. The variable belongs to the whole process, so
    // children should be started from one thread at a time.
    SetEnvironmentVariableA(ChildVariable, part);
    ChildOutcome outcome = RunCaptured(path, L"\"" + path + L"\"", false);
    SetEnvironmentVariableA(ChildVariable, nullptr);
    return outcome;
}

// Returns while the child is still running and captures nothing. The caller owns the handle and
// must close it; null means that nothing was started.
HANDLE StartChild(const char* part, const std::string& program)
{
    const std::wstring path = Wide(program.empty() ? ProgramPath() : program);
    if (path.empty())
        return nullptr;
    // CreateProcessW may write into the command line, so it gets a string of its own.
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    SetEnvironmentVariableA(ChildVariable, part);
    BOOL created = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startup, &process);
    SetEnvironmentVariableA(ChildVariable, nullptr);
    if (!created)
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

ChildOutcome RunProgram(const std::string& program, const std::string& arguments)
{
    std::wstring path = Wide(program);
    return RunCaptured(path, L"\"" + path + L"\" " + Wide(arguments), true);
}

// Swaps the standard error handle of the whole process, so it catches writers that call
// GetStdHandle while it lives. Captures that overlap must end in the reverse order of their start,
// as each puts back the handle it found.
StderrCapture::StderrCapture()
{
    path_ = TempPath() + UniqueName("vardmoor_stderr") + ".txt";
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    file_ = CreateFileW(Wide(path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, file_);
}

StderrCapture::~StderrCapture()
{
    // Put back before the file is closed, so the standard handle never names a closed one.
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    if (file_ != INVALID_HANDLE_VALUE)
        CloseHandle(file_);
    DeleteFileW(Wide(path_).c_str());
}

// Works in the middle of a capture too, since the file is shared for reading.
std::string StderrCapture::Text() { return ReadBytes(path_); }

}  // namespace TestSupport
}  // namespace Vardmoor

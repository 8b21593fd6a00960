// What every test program may use: plain Win32 file fixtures, the Linux side
// of the Wine prefix, the data a folder's TestData.sh made, scratch folders
// shared with the program's children, the test program started again as a
// child, and a test layer on the file stack. Linked into every test program
// as vardmoor_testsupport; the helpers of one folder stay in that folder.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "System/File/File.h"

namespace Vardmoor {
namespace TestSupport {

using Bytes = std::vector<uint8_t>;

// ---- Test bytes ----------------------------------------------------------------
// xorshift32: varied values, the same on every run. The state must not be 0.
inline uint32_t XorShift(uint32_t* state)
{
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

// ---- Text ----------------------------------------------------------------------
std::wstring Wide(const std::string& text);
std::string Narrow(const wchar_t* text);
// The text without its final line ends ("\n", "\r\n"): what a shell line printed.
std::string TrimLineEnds(std::string text);

// ---- Files, through the plain Win32 calls (not the code under test) -------------
// Whole-file reads; empty when the file cannot be opened.
std::string ReadBytes(const std::string& path);
Bytes ReadByteVector(const std::string& path);
// Creates or replaces the file; false when it could not be written whole.
bool WriteBytes(const std::string& path, const std::string& bytes);
bool WriteBytes(const std::string& path, const Bytes& bytes);
bool Exists(const std::string& path);
bool IsFolder(const std::string& path);
// Creates the folder and its missing parents.
void MakeFolders(const std::string& path);
// The system temporary folder with a final '\', made again when something
// else in the shared prefix removed it.
std::string TempPath();
// The running test program.
std::string ProgramPath();
// KIND_pid_start_counter: unique across the test programs of every build
// tree, which share one Wine prefix (and so may see the same process ids).
std::string UniqueName(const char* kind);

// ---- The Linux side of the prefix -------------------------------------------------
// The Linux path of a Windows path (Wine's own mapping); empty outside Wine.
std::string UnixPath(const std::string& windowsPath);
// UnixPath in single quotes, for a shell line.
std::string Quoted(const std::string& windowsPath);
// Runs the shell script on the Linux side; what it printed (standard output
// and error), or "" when it could not be run.
std::string RunLinux(const std::string& script);
// A symbolic link at the path to the target (both Windows paths), made on
// the Linux side, as a user could make one under Wine: a link to a folder
// reads as a reparse point, a link to a file as a plain file. True when made.
bool MakeLinuxLink(const std::string& target, const std::string& at);
// The size `stat -c %s` reports; -1 when it reports nothing.
long long LinuxFileSize(const std::string& path);
// Exchanges the paths a and b, relative to the folder (a Windows path), as
// another program could: atomically, from Linux, every 100 us from once it
// has begun (StartTrading returns then) until StopTrading, which leaves
// them as they were. True when begun, and when stopped.
bool StartTrading(const std::string& folder, const std::string& a, const std::string& b);
bool StopTrading(const std::string& folder);

// ---- The data TestData.sh made (VARDMOOR_TESTDATA) ----------------------------------
bool HaveTestData();
// The Windows path of a file of the data folder.
std::string DataPath(const std::string& name);
// A file of the data folder, whole; empty when it is missing (the caller asserts).
std::string ReadData(const std::string& name);
Bytes ReadDataVector(const std::string& name);
std::vector<std::string> ReadDataLines(const std::string& name);

// ---- Scratch folders ------------------------------------------------------------------
// One folder under the temporary folder for a test program and the children
// it starts: the first process names it in its environment, which children
// (death tests among them) inherit, so a child finds the parent's files.
// The process that made it removes it at exit.
const std::string& ScratchRoot();

// ScratchRoot() + name + '\', made at construction and removed with
// everything in it (read-only files too) at destruction. A death-test child
// ends without destructors; its parent's folder of the same name removes it.
class ScratchFolder {
public:
    explicit ScratchFolder(const char* name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return path_; }
    // Path() + name.
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// ---- Processes ---------------------------------------------------------------------------
// Polls until the condition holds; false when it never did within the bound.
// The bound only keeps a broken run from hanging.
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

// Tests of what happens at abort and at process exit run the test program
// itself again as a console child. The child learns its part from an
// environment variable and plays it from a static initialiser, so it never
// reaches the tests; the parent reads back its standard error text and its
// exit code.
// True in the child started for this part.
bool IsChild(const char* part);

struct ChildOutcome {
    bool started = false;
    DWORD exitCode = 0;
    std::string errorText;
};
// Runs this program (or a copy of it at the path given, which Wine's
// per-program settings can then tell apart) as the child for the part and
// waits for it to end.
ChildOutcome RunChild(const char* part, const std::string& program = "");
// Starts the child for the part without waiting for it: its process handle
// (the caller closes it), or null.
HANDLE StartChild(const char* part, const std::string& program = "");
// Runs a Windows program (one of Wine's own tools, say) with the arguments
// and waits for it to end; errorText then holds what it wrote to its
// standard output and error, in the order written.
ChildOutcome RunProgram(const std::string& program, const std::string& arguments);

// Captures what the code under test writes to the standard error handle.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string Text();

private:
    HANDLE saved_;
    HANDLE file_;
    std::string path_;
};

// ---- Peers a folder's TestData.sh started on 127.0.0.1 -------------------------------
// The port of a peer named in the data folder's ports.txt ("name port"
// lines); fails the test when it is missing.
uint16_t PeerPort(const char* name);
// Loopback requests must go direct: Wine's WinINet takes a proxy from the
// environment under the system's settings.
void DropProxyVariables();
// "GET path HTTP/1.0" to the port with plain Winsock calls: the whole answer,
// or "" when there was none within 10 s.
std::string LoopbackGet(uint16_t port, const std::string& path);

// ---- A test layer on the file stack ------------------------------------------------------
// What the test layer saw of one request.
struct SeenRequest {
    uint32_t operation;
    std::string path;
    uint32_t count;  // the count asked for
    int64_t offset;
    std::string secondPath;  // Move and Copy: the destination
};

// Installs itself as the test layer's hook for its lifetime. The handler
// may answer a request itself (return true and set *result); otherwise the
// request passes down. Every request is recorded while the hook is live.
class FileHook {
public:
    using Handler = std::function<bool(FileLayer* layer, FileRequest* request, bool* result)>;
    explicit FileHook(Handler handler = nullptr);
    ~FileHook();
    FileHook(const FileHook&) = delete;
    FileHook& operator=(const FileHook&) = delete;
    std::vector<SeenRequest> seen;
    // The requests of one operation, in order.
    std::vector<SeenRequest> Of(uint32_t operation) const;
    Handler handler;
};

// The test layer on top of the process's stack, pushed on first use.
FileLayer* FileTestLayer();

}  // namespace TestSupport
}  // namespace Vardmoor

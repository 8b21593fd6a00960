// Processes and the host: launching a program and hearing when it ends,
// telling whether an executable is running, a fresh folder under the
// temporary folder, the process's arguments in UTF-8, host-name resolution
// and a small pseudo-random generator. Paths and texts are UTF-8.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <cstdint>
#include <vector>

namespace Vardmoor {

using ProcessCallback = void (*)(void* userData);

// A launched process that is being watched for its end.
struct LaunchedProcess {
    HANDLE process;
    ProcessCallback callback;
    void* userData;
};

// Starts the program (path as the application name, no inherited handles)
// with a command line of the quoted path and the arguments. The argument
// text separates arguments with '\n' (a run of them is one separator, a
// leading run gives one empty argument, a trailing run ends the text); null
// for none. Arguments are quoted and escaped so that the child's parser gives
// them back as they were.
// With a callback: waits up to 10 s for the child to be idle for input (a
// console child never is) and then calls callback(userData) from a 250 ms
// thread timer once the child has ended, on this thread while it dispatches
// messages. False when the process cannot be created, or, with a callback,
// when the idle wait fails (the callback then never runs).
bool LaunchProcess(const char* path, const char* arguments, ProcessCallback callback, void* userData);
bool LaunchProgram(const char* path, ProcessCallback callback, void* userData);
// The UTF-8 command line LaunchProcess hands to the system.
void BuildCommandLine(const char* path, const char* arguments, std::vector<char>* commandLine);
// The processes still watched by this thread's timer.
int CountLaunchedProcesses();

// True when the file is the image of a running process. False for a null
// path and for an extension other than "exe" or "com" (any case).
bool IsExecutableRunning(const char* path);

// Creates a new folder "<name>_XXXXXXXX" (8 upper-case hexadecimal digits;
// null name: "Temp") in the folder "Vardmoor" of the system temporary folder,
// which is made with its parents when missing, and copies its path out. A
// name that already exists is never reused: the next of three attempts
// draws another. False when the temporary folder path is longer than 261
// wide characters, when the path does not fit in size bytes, or when three
// attempts fail.
bool CreateUniqueTempDirectory(const char* name, char* buffer, uint32_t size);

// The process's arguments as UTF-8 (each cut to 1023 bytes), argument 0
// being the program, split as the shell's CommandLineToArgvW splits them.
class Utf8CommandLine {
public:
    Utf8CommandLine();
    // The arguments of the given line instead (empty or null: the program's
    // path alone).
    explicit Utf8CommandLine(const wchar_t* line);
    int Count() const { return int(arguments_.size()); }
    const char* operator[](int index) const { return arguments_[size_t(index)]; }
    // Count() pointers, in order.
    const char** Arguments() { return arguments_.data(); }

private:
    std::vector<char> bytes_;
    std::vector<const char*> arguments_;
};

namespace Net {
// Resolves the host name (null: this host's own name) to at most *count
// IPv4 addresses, records zero except their address, sorted by value and then
// shuffled; *count receives their number. False when the name does not
// resolve or gives no address. Winsock must have been started.
bool ResolveHost(const char* host, sockaddr_in* addresses, uint32_t* count);
// Copies the first address of the shuffled list into the record's address
// field, leaving its other fields as they are.
bool ResolveHostFirst(const char* host, sockaddr_in* record);
}  // namespace Net

namespace Random {
// 32 pseudo-random bits; seeded from the millisecond tick count on first use.
uint32_t Next();
}  // namespace Random

}  // namespace Vardmoor

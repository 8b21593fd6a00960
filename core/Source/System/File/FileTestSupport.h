// Shared by the file stack's tests: a scratch folder in the Wine prefix,
// the Linux side of it, and one test layer on the stack that records
// requests and lets a test answer some of them as the platform would.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "System/File/File.h"

namespace Vardmoor {
namespace FileTest {

// A fresh folder under the system temporary folder, '\' separators and a
// final '\'; removed with everything in it at destruction.
class ScratchFolder {
public:
    explicit ScratchFolder(const char* name);
    ~ScratchFolder();
    const std::string& Path() const { return path_; }
    // Path() + name.
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// The Linux path of a Windows path (Wine's own mapping).
std::string UnixPath(const std::string& windowsPath);
// Runs the shell script on the Linux side and returns what it printed
// (standard output and error). Empty when it could not be run.
std::string RunLinux(const std::string& script);
// The folder of the data TestData.sh made (VARDMOOR_TESTDATA), with a final '\'.
std::string DataPath(const std::string& name);
// Writes the bytes to a file with the plain Win32 calls (a fixture, not the
// code under test).
void WriteFixture(const std::string& path, const std::string& bytes);
std::string ReadFixture(const std::string& path);

// What the test layer saw of one request.
struct Seen {
    uint32_t operation;
    std::string path;
    uint32_t count;  // the count asked for
    int64_t offset;
};

// Installs itself as the test layer's hook for its lifetime. The handler
// may answer a request itself (return true and set *result); otherwise the
// request passes down. Every request is recorded while the hook is live.
class Hook {
public:
    using Handler = std::function<bool(FileLayer* layer, FileRequest* request, bool* result)>;
    explicit Hook(Handler handler = nullptr);
    ~Hook();
    std::vector<Seen> seen;
    // The requests of one operation, in order.
    std::vector<Seen> Of(uint32_t operation) const;
    Handler handler;
};

// The test layer on top of the process's stack, pushed on first use.
FileLayer* TestLayer();

// Captures what the code under test writes to the standard error handle.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string Text();

private:
    void* saved_;
    void* file_;
    std::string path_;
};

}  // namespace FileTest
}  // namespace Vardmoor

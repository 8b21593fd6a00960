/*
 * Gives the streaming tests one prepared session and the helpers they check it with. A global test
 * environment starts streaming and the transport before the first test and asks the peer server to
 * quit after the last. Server addresses come from ports.txt, log lines are told apart by a byte
 * position taken beforehand, and listed files are registered while the working directory is
 * briefly their own folder. That directory belongs to the whole process, so listing must not
 * overlap with other threads that resolve relative paths.
 */
#include "System/File/Streaming/StreamingTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "System/Debug/Debug.h"
#include "System/Net/URL.h"

namespace Vardmoor {
namespace StreamTest {

namespace {

// A missing name fails the running test but still returns "0", so callers go on to build a URL
// with port 0.
std::string PortsValue(const char* name)
{
    std::istringstream lines(TestSupport::ReadData("ports.txt"));
    std::string key;
    std::string value;
    while (lines >> key >> value)
        if (key == name)
            return value;
    ADD_FAILURE() << "no " << name << " in ports.txt: run TestData.sh and set VARDMOOR_TESTDATA";
    return "0";
}

// A body into memory, for GET /quit.
class Fetch : public URL::DownloadCallback {
public:
    // Manual reset, so a download that completes before Wait is called still releases it.
    Fetch() { done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Fetch() override { CloseHandle(done_); }
    // The bytes are dropped; callers need only the completion.
    bool OnData(const void*, uint32_t) override { return true; }
    void OnComplete(URL::DownloadStatus) override { SetEvent(done_); }
    void Wait() { WaitForSingleObject(done_, 10000); }

private:
    HANDLE done_;
};

// Loopback requests must go direct, whatever the environment says, and the
// stack must hold the test layer beneath streaming before streaming starts.
class StreamEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        TestSupport::DropProxyVariables();
        for (const char* name : {"no_proxy", "NO_PROXY"}) {
            // An empty value removes the variable from the C runtime's copy of the environment;
            // the next call removes it from the Win32 one.
            _putenv((std::string(name) + "=").c_str());
            SetEnvironmentVariableA(name, nullptr);
        }
        TestSupport::FileTestLayer();
        ASSERT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr, 0));
        ASSERT_TRUE(Transport::Initialize(TestSupport::DataPath("www\\transport.txt").c_str()));
    }
    void TearDown() override
    {
        if (std::getenv("VARDMOOR_NET_KEEP_PEERS"))
            return;
        Fetch quit;
        if (DownloadURL((Base("peer") + "/quit").c_str(), &quit))
            quit.Wait();
    }
};

// Registered during static initialization, before main runs the tests; googletest owns and deletes
// the object.
const testing::Environment* const environment = testing::AddGlobalTestEnvironment(new StreamEnvironment);

}  // namespace

std::string Base(const char* server) { return "http://127.0.0.1:" + PortsValue(server); }

const Bytes& Source()
{
    static const Bytes bytes = TestSupport::ReadDataVector("src.bin");
    return bytes;
}

// Clamps to the data: offset 8 and length 5 of 10 bytes give 2 bytes, and an offset past the end
// gives none.
Bytes Slice(const Bytes& bytes, size_t offset, size_t length)
{
    if (offset > bytes.size())
        return {};
    return Bytes(bytes.begin() + offset, bytes.begin() + std::min(bytes.size(), offset + length));
}

namespace {
// lighttpd writes its log when told to (SIGHUP), in its own time: a marker
// request whose line has arrived shows that every earlier line is in.
std::string LogText(const std::string& name)
{
    if (name != "access.log")
        return TestSupport::ReadData(name);
    std::string marker = "/marker-" + TestSupport::UniqueName("m");
    Fetch fetch;
    if (DownloadURL((Base("lighttpd") + marker).c_str(), &fetch))
        fetch.Wait();
    std::string text;
    // Each try signals again and rereads the whole log. If the marker never shows up, the text
    // last read is returned.
    TestSupport::WaitUntil([&] {
        TestSupport::RunLinux("kill -HUP " + PortsValue("lighttpd_pid"));
        text = TestSupport::ReadData(name);
        return text.find(marker + " ") != std::string::npos;
    }, 10000);
    return text;
}
}  // namespace

// The mark is the log's length once earlier lines are in, so late writes of old requests are not
// counted as new.
ServerLog::ServerLog(const char* name) : name_(name), mark_(LogText(name).size()) {}

std::vector<std::string> ServerLog::NewLines() const
{
    std::string text = LogText(name_);
    std::vector<std::string> lines;
    std::istringstream in(text.size() > mark_ ? text.substr(mark_) : "");
    // Marker requests are this helper's own traffic and would otherwise make a quiet log look
    // busy.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find("/marker-") == std::string::npos)
            lines.push_back(line);
    return lines;
}

ListedFolder::ListedFolder(const char* name) : folder_(name) {}

bool ListedFolder::Load(const std::string& text)
{
    char saved[File::PathBufferSize];
    if (!File::GetWorkingDirectory(saved) || !File::SetWorkingDirectory(Path().c_str()))
        return false;
    // The parser takes a writable buffer, so it gets a copy.
    std::string copy = text;
    bool ok = FileManifest::ReadDirectFileFromBuffer(copy.data(), uint32_t(copy.size()));
    File::SetWorkingDirectory(saved);
    return ok;
}

bool ListedFolder::List(const std::string& name, int64_t size, const std::string& tag, uint32_t flags,
                        const std::string& urlPrefix)
{
    char saved[File::PathBufferSize];
    if (!File::GetWorkingDirectory(saved) || !File::SetWorkingDirectory(Path().c_str()))
        return false;
    std::string entry = name + ";" + std::to_string(size) + ";" + tag + ";" + std::to_string(flags) + "\n";
    std::string source = name + ";" + urlPrefix + "\n";
    bool ok = FileManifest::ReadDirectFileFromBuffer(entry.data(), uint32_t(entry.size()));
    // Source entries through a file of the folder, the way a manifest names them.
    std::string sourceFile = Path() + "sources-" + TestSupport::UniqueName("s") + ".txt";
    // The source is written and loaded only if the entry was accepted; the directory is restored
    // either way.
    ok = ok && TestSupport::WriteBytes(sourceFile, source) && SourceManifest::Initialize(sourceFile.c_str());
    File::SetWorkingDirectory(saved);
    return ok;
}

std::string ListedFolder::Linux(const std::string& command, const std::string& name) const
{
    return TestSupport::TrimLineEnds(TestSupport::RunLinux(command + " " + TestSupport::Quoted(*this / name)));
}

bool ReadRange(const std::string& path, int64_t offset, uint32_t length, Bytes* out)
{
    out->assign(length, 0);
    FileHandle* file = nullptr;
    if (!File::Open(path.c_str(), FileOpen::Read | FileOpen::ShareRead, &file))
        return false;
    uint32_t count = length;
    bool ok = File::ReadAt(file, out->data(), &count, offset);
    // Trimmed to the bytes really read, so a short read shows in the size and a failed one leaves
    // it empty.
    out->resize(ok ? count : 0);
    File::Close(file);
    return ok;
}

std::vector<std::string> ErrorMessages()
{
    std::vector<std::string> messages;
    for (ErrorChainEntry* e = Debug::GetErrorChain(); e; e = e->older)
        messages.push_back(e->message ? e->message : "");
    return messages;
}

// Matches a whole message, not a part of one, and leaves the chain uncleared, so older errors
// still count.
bool HasMessage(const std::string& text)
{
    for (const std::string& message : ErrorMessages())
        if (message == text)
            return true;
    return false;
}

}  // namespace StreamTest
}  // namespace Vardmoor

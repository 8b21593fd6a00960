#include "App/AppTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "System/Time/Time.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace AppTest {

namespace {

std::string Body(const std::string& answer)
{
    size_t head = answer.find("\r\n\r\n");
    // The 4 skips the blank line's "\r\n\r\n"; an answer without one gives an empty body.
    return head == std::string::npos ? "" : answer.substr(head + 4);
}

// Loopback requests go direct; the peers stop when the tests are done.
class PeersEnvironment : public testing::Environment {
public:
    void SetUp() override { TestSupport::DropProxyVariables(); }
    void TearDown() override
    {
        if (!TestSupport::HaveTestData() || std::getenv("VARDMOOR_NET_KEEP_PEERS"))
            return;
        TestSupport::LoopbackGet(TestSupport::PeerPort("http"), "/quit");
        TestSupport::LoopbackGet(TestSupport::PeerPort("launcher-control"), "/quit");
    }
};

// googletest owns and deletes the environment. The variable exists for its initializer, which
// registers it before the tests start.
const testing::Environment* const environment = testing::AddGlobalTestEnvironment(new PeersEnvironment);

}  // namespace

std::string WwwPath(const std::string& name)
{
    return TestSupport::DataPath("www\\" + name);
}

std::string ServedURL(const std::string& name)
{
    return "http://127.0.0.1:" + std::to_string(TestSupport::PeerPort("lighttpd")) + "/" + name;
}

std::string PeerURL(const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(TestSupport::PeerPort("http")) + path;
}

std::string LauncherControl(const std::string& request)
{
    return Body(TestSupport::LoopbackGet(TestSupport::PeerPort("launcher-control"), request));
}

std::vector<std::string> LauncherLog(const char* launcher)
{
    std::vector<std::string> lines;
    std::istringstream text(LauncherControl(std::string("/log/") + launcher));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

bool WaitForLauncherLine(const char* launcher, const std::string& line, DWORD bound)
{
    return TestSupport::WaitUntil(
        [&] {
            // Each poll fetches the log afresh, and only a whole line counts as a match.
            std::vector<std::string> lines = LauncherLog(launcher);
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        bound);
}

int CountLauncherConnections(const char* launcher)
{
    // An empty body counts as 0, since atoi finds no digits.
    return std::atoi(LauncherControl(std::string("/count/") + launcher).c_str());
}

void RemoveReplacements()
{
    char data[MAX_PATH] = "";
    ASSERT_TRUE(System::GetCommonAppDataPath(data, sizeof data));
    std::string folder = std::string(data) + "\\Vardmoor";
    if (TestSupport::Exists(folder))
        TestSupport::RunLinux("rm -rf " + TestSupport::Quoted(folder));
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_FALSE(TestSupport::Exists(folder));
}

}  // namespace AppTest
}  // namespace Vardmoor

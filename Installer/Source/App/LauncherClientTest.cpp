// The launcher link against the python3 launchers of LauncherPeers.py,
// which record every message of a connection as "ID ARG0 ARG1 FLAGS BODY".
#include "App/LauncherClient.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "App/AppTestSupport.h"
#include "App/InstallerEngine.h"
#include "System/Net/Socket.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

class LauncherClientTest : public ::testing::Test {
protected:
    // A client connected to the accepting launcher, as the engine links one.
    LauncherClient* Linked()
    {
        int before = AppTest::CountLauncherConnections("accepting");
        auto* client = new LauncherClient(TestSupport::PeerPort("accepting"));
        bool connected = client->Connect(LauncherClient::HelloValue, &g_installerEngine);
        InstallerEngine::SetLauncherClient(client, connected);
        EXPECT_TRUE(connected);
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return AppTest::CountLauncherConnections("accepting") > before; }));
        EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "8001 1001 0 1 -"));
        return client;
    }
    // The client goes, and with its channel the connection; a channel's end
    // stops every socket receive of the process until cleared.
    void TearDown() override
    {
        InstallerEngine::SetLauncherClient(nullptr, false);
        Socket::ClearStop();
    }
};

}  // namespace

TEST_F(LauncherClientTest, AHelloAnsweredWithAnythingButZeroIsNoLink)
{
    LauncherClient client(TestSupport::PeerPort("refusing-hello"));
    EXPECT_FALSE(client.Connect(LauncherClient::HelloValue, &g_installerEngine));
    EXPECT_TRUE(AppTest::WaitForLauncherLine("refusing-hello", "8001 1001 0 1 -"));
}

TEST_F(LauncherClientTest, TextsProgressAndCompletionAsTheLauncherReadsThem)
{
    Linked();
    ASSERT_TRUE(InstallerEngine::IsLinked());
    InstallerEngine::ReportStatus("abc");
    InstallerEngine::ReportProgress(37 * 10000, 1000000);
    EXPECT_TRUE(InstallerEngine::GetLauncherClient()->SendText("", LauncherTextKind::MessageList, true));
    EXPECT_TRUE(InstallerEngine::GetLauncherClient()->SendInstallComplete());
    // The body is the text and its NUL; the completion waited for its reply.
    for (const char* line : {"8004 0 0 0 61626300", "8003 370000 1000000 0 -", "8004 1 1 0 00", "8002 1 0 1 -"})
        EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", line)) << line;
}

TEST_F(LauncherClientTest, TextsGoInTheAnsiCodePage)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    EXPECT_EQ(ConvertUtf8ToAnsi("caf\xC3\xA9"), "caf\xE9");
    EXPECT_EQ(ConvertUtf8ToAnsi("\xE7\x81\xAB"), "?");
    EXPECT_EQ(ConvertUtf8ToAnsi(""), "");
    Linked();
    EXPECT_TRUE(InstallerEngine::GetLauncherClient()->SendText("\xC3\xA9\xE7\x81\xAB", LauncherTextKind::Status, false));
    EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "8004 0 0 0 e93f00"));
}

TEST_F(LauncherClientTest, RequestsTheInstallerDoesNotKnowAreAnsweredMinusOne)
{
    Linked();
    EXPECT_EQ(AppTest::LauncherControl("/send/accepting/8003/reply"), "sent");
    EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "7001 -1 0 2 -"));
    // Nothing to show without a progress window; the request is still handled.
    EXPECT_EQ(AppTest::LauncherControl("/send/accepting/8005/reply"), "sent");
    EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "7001 0 0 2 -"));
    CommChannel::CommMessage request;
    CommChannel::InitMessage(&request, nullptr);
    request.messageId = LauncherMessage::ToggleWindow;
    EXPECT_EQ(LauncherClient::OnRequest(&request, nullptr), -1) << "no context";
}

TEST_F(LauncherClientTest, TwoThreadsSendingAtOnceLeaveEveryFrameWhole)
{
    Linked();
    LauncherClient* client = InstallerEngine::GetLauncherClient();
    constexpr int Count = 150;
    std::thread texts([&] {
        for (int i = 0; i < Count; ++i)
            client->SendText("message list " + std::to_string(i), LauncherTextKind::MessageList, false);
    });
    for (int i = 0; i < Count; ++i)
        client->SendProgress(i, 1000000);
    texts.join();
    EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "8003 149 1000000 0 -"));
    std::string last = "message list 149";
    std::string hex;
    for (char c : last + '\0')
        hex += "0123456789abcdef"[(c >> 4) & 15], hex += "0123456789abcdef"[c & 15];
    EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "8004 1 0 0 " + hex));
    std::vector<std::string> lines = AppTest::LauncherLog("accepting");
    int progress = 0, listed = 0;
    for (const std::string& line : lines) {
        progress += line.rfind("8003 ", 0) == 0;
        listed += line.rfind("8004 1 0 0 6d657373616765206c69737420", 0) == 0;
        EXPECT_NE(line, "bad frame");
    }
    EXPECT_EQ(progress, Count);
    EXPECT_EQ(listed, Count);
}

TEST_F(LauncherClientTest, ALostLauncherFailsTheNextProgress)
{
    // Without the engine as its context: what closing the installer does is
    // the program's test (LauncherProgram), not this process's.
    LauncherClient client(TestSupport::PeerPort("accepting"));
    ASSERT_TRUE(client.Connect(LauncherClient::HelloValue, nullptr));
    EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "8001 1001 0 1 -"));
    EXPECT_TRUE(client.SendProgress(1, 1000000));
    EXPECT_EQ(AppTest::LauncherControl("/close/accepting"), "closed");
    // Its end is seen once this side has given the connection up.
    EXPECT_TRUE(AppTest::WaitForLauncherLine("accepting", "end"));
    EXPECT_FALSE(client.SendProgress(2, 1000000));
}

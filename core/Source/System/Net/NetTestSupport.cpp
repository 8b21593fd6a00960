#include "System/Net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "System/Net/Socket.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace NetTest {

uint16_t Port(const char* name)
{
    std::istringstream lines(TestSupport::ReadData("ports.txt"));
    std::string key;
    int port = 0;
    while (lines >> key >> port)
        if (key == name) return (uint16_t)port;
    ADD_FAILURE() << "no port for " << name << ": run TestData.sh and set VARDMOOR_TESTDATA";
    return 0;
}

std::string Base(const char* name) { return "http://127.0.0.1:" + std::to_string(Port(name)); }

bool MakePair(SOCKET* client, SOCKET* server)
{
    SOCKET listening = Socket::OpenListener(0);
    if (listening == INVALID_SOCKET) return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(Socket::GetLocalPort(listening));
    bool connected = Socket::Connect(client, &address, false);
    if (!connected && *client != INVALID_SOCKET) {
        SOCKET writable[2] = {*client, INVALID_SOCKET};
        connected = Socket::Select(nullptr, writable, 5000000);
    }
    *server = INVALID_SOCKET;
    for (int i = 0; connected && i < 50 && *server == INVALID_SOCKET; ++i) {
        if (Socket::IsReadable(listening)) *server = Socket::AcceptWithAddress(listening, nullptr);
    }
    Socket::Close(&listening, false);
    if (*server == INVALID_SOCKET) Socket::Close(client, false);
    return *server != INVALID_SOCKET;
}

namespace {

// Loopback requests must go direct: Wine's WinINet takes a proxy from the
// environment under the system's settings.
void DropProxyVariables()
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        std::string unset = std::string(name) + "=";
        _putenv(unset.c_str());
        SetEnvironmentVariableA(name, nullptr);
    }
}

// Tells the scripted peers (and lighttpd with them) that the tests are done.
void StopPeers()
{
    if (std::getenv("VARDMOOR_NET_KEEP_PEERS")) return;  // for runs by hand, one filter at a time
    std::istringstream lines(TestSupport::ReadData("ports.txt"));
    std::string key;
    int port = 0;
    while (lines >> key >> port) {
        if (key != "http") continue;
        Socket::ClearStop();
        SOCKET socket = Socket::ConnectWithTimeout(0, "127.0.0.1", (uint16_t)port, 2000000);
        if (socket == INVALID_SOCKET) return;
        const char request[] = "GET /quit HTTP/1.0\r\n\r\n";
        Socket::SendAll(request, sizeof(request) - 1, socket);
        char answer[256];
        recv(socket, answer, sizeof(answer), 0);
        Socket::Close(&socket, false);
    }
}

class NetEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        DropProxyVariables();
        Socket::Initialize();
    }
    void TearDown() override { StopPeers(); }
};

const testing::Environment* const environment = testing::AddGlobalTestEnvironment(new NetEnvironment);

}  // namespace
}  // namespace NetTest
}  // namespace Vardmoor

/*
 * Gives the network tests their common ground: ports and base addresses of the scripted peers, and
 * connected socket pairs built on the socket layer. A global gtest environment, registered during
 * static initialization, starts Winsock before the first test and asks the peers to quit after the
 * last.
 */
#include "System/Net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "System/Net/Socket.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace NetTest {

uint16_t Port(const char* name) { return TestSupport::PeerPort(name); }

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
    // False with an open socket means the connect is still pending, so wait up to 5 s for it to
    // become writable.
    if (!connected && *client != INVALID_SOCKET) {
        SOCKET writable[2] = {*client, INVALID_SOCKET};
        connected = Socket::Select(nullptr, writable, 5000000);
    }
    *server = INVALID_SOCKET;
    // IsReadable waits up to 500 ms a round, so 50 rounds allow about 25 s.
    for (int i = 0; connected && i < 50 && *server == INVALID_SOCKET; ++i) {
        if (Socket::IsReadable(listening)) *server = Socket::AcceptWithAddress(listening, nullptr);
    }
    Socket::Close(&listening, false);
    // The caller gets both ends or neither.
    if (*server == INVALID_SOCKET) Socket::Close(client, false);
    return *server != INVALID_SOCKET;
}

namespace {

// Tells the scripted peers (and lighttpd with them) that the tests are done.
void StopPeers()
{
    if (std::getenv("VARDMOOR_NET_KEEP_PEERS") || !TestSupport::HaveTestData()) return;  // by hand: one filter at a time
    TestSupport::LoopbackGet(Port("http"), "/quit");
}

class NetEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        TestSupport::DropProxyVariables();
        Socket::Initialize();
    }
    void TearDown() override { StopPeers(); }
};

const testing::Environment* const environment = testing::AddGlobalTestEnvironment(new NetEnvironment);

}  // namespace
}  // namespace NetTest
}  // namespace Vardmoor

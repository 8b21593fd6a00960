// What the network tests share: the peers TestData.sh started on 127.0.0.1.
#pragma once
#include <winsock2.h>

#include <cstdint>
#include <string>

namespace Vardmoor {
namespace NetTest {
// The port of a peer named in ports.txt; fails the test when it is missing.
uint16_t Port(const char* name);
// "http://127.0.0.1:PORT" of a peer.
std::string Base(const char* name);
// A connected pair of non-blocking loopback sockets made with the socket layer.
bool MakePair(SOCKET* client, SOCKET* server);
}  // namespace NetTest
}  // namespace Vardmoor

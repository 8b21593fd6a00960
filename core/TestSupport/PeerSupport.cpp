// The peers a folder's TestData.sh started on 127.0.0.1, reached with plain
// Winsock calls.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <sstream>

#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace TestSupport {

// Reads pairs of name and port up to the first match. An unreadable file gives no pairs, so it
// ends like an unknown name: a test failure and 0.
uint16_t PeerPort(const char* name)
{
    std::istringstream lines(ReadData("ports.txt"));
    std::string key;
    int port = 0;
    while (lines >> key >> port)
        if (key == name)
            return uint16_t(port);
    ADD_FAILURE() << "no port for " << name << ": run TestData.sh and set VARDMOOR_TESTDATA";
    return 0;
}

void DropProxyVariables()
{
    // Cleared through both the C runtime and Windows, since getenv reads the runtime's own copy of
    // the environment while other code asks the system.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        std::string unset = std::string(name) + "=";
        _putenv(unset.c_str());
        SetEnvironmentVariableA(name, nullptr);
    }
}

std::string LoopbackGet(uint16_t port, const std::string& path)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return "";
    std::string answer;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    DWORD timeout = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    if (s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        if (send(s, request.data(), int(request.size()), 0) == int(request.size())) {
            char buffer[4096];
            for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, size_t(n));
        }
    }
    if (s != INVALID_SOCKET)
        closesocket(s);
    WSACleanup();
    return answer;
}

}  // namespace TestSupport
}  // namespace Vardmoor

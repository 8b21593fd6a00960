// Host-name resolution to shuffled IPv4 addresses.
#include "System/Process/Process.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "System/Net/Socket.h"

namespace Vardmoor {

namespace Net {
namespace {
constexpr uint32_t FirstRoom = 64;
constexpr int HostNameSize = 256;
}  // namespace

bool ResolveHost(const char* host, sockaddr_in* addresses, uint32_t* count)
{
    // On entry *count is the capacity of addresses; it is overwritten with the number found on
    // success alone.
    if (!addresses || !count || *count == 0)
        return false;
    char ownName[HostNameSize];
    if (!host) {
        if (gethostname(ownName, sizeof ownName) != 0)
            return false;
        host = ownName;
    }
    hostent* entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list)
        return false;
    uint32_t n = 0;
    // Ends at the caller's capacity or at the null that closes the list, so addresses beyond the
    // capacity are dropped before the sort and the shuffle.
    while (n < *count && entry->h_addr_list[n]) {
        memset(&addresses[n], 0, sizeof addresses[n]);
        memcpy(&addresses[n].sin_addr, entry->h_addr_list[n], 4);
        ++n;
    }
    if (n == 0)
        return false;
    qsort(addresses, n, sizeof *addresses, Socket::CompareAddresses);
    // Spreads the clients of one host over its addresses.
    srand(GetTickCount());
    for (int i = 0; i < 5; ++i)
        rand();
    // Each slot takes a random one of the entries not yet placed: with n = 3, j = 0 draws a step
    // of 0 to 2 and j = 1 one of 0 or 1. The last entry has no choice left.
    for (uint32_t j = 0; j + 1 < n; ++j) {
        uint32_t step = uint32_t(rand()) % (n - j);
        if (step)
            std::swap(addresses[j], addresses[j + step]);
    }
    *count = n;
    return true;
}

bool ResolveHostFirst(const char* host, sockaddr_in* record)
{
    sockaddr_in found[FirstRoom];
    uint32_t count = FirstRoom;
    if (!record || !ResolveHost(host, found, &count))
        return false;
    // Success means at least one address, so found[0] is filled.
    record->sin_addr = found[0].sin_addr;
    return true;
}

}  // namespace Net
}  // namespace Vardmoor

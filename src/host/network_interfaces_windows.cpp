#include "host/network_interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

namespace {

// A list that grows between the two calls is asked for again.
constexpr int LIST_TRIES = 5;

} // namespace

std::vector<asio::ip::address_v4> ipv4_interface_addresses()
{
    std::vector<asio::ip::address_v4> addresses;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    for (int i = 0; i < LIST_TRIES && result == ERROR_BUFFER_OVERFLOW; ++i) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (result != NO_ERROR)
        return addresses;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET)
                continue;
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            const asio::ip::address_v4 found(ntohl(v4->sin_addr.s_addr));
            if (!found.is_loopback() && std::find(addresses.begin(), addresses.end(), found) == addresses.end())
                addresses.push_back(found);
        }
    }
    return addresses;
}

asio::ip::address_v4 multicast_bind_address(const asio::ip::address_v4&, const asio::ip::address_v4& local_address)
{
    return local_address;
}

void take_own_groups_only(asio::ip::udp::socket&)
{
}

asio::ip::address_v4 broadcast_bind_address(const asio::ip::address_v4& local_address)
{
    return local_address;
}

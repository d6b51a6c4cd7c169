#include "host/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

std::vector<asio::ip::address_v4> ipv4_interface_addresses()
{
    std::vector<asio::ip::address_v4> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0 ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const asio::ip::address_v4 found(ntohl(address->sin_addr.s_addr));
        if (std::find(addresses.begin(), addresses.end(), found) == addresses.end())
            addresses.push_back(found);
    }
    freeifaddrs(list);
    return addresses;
}

asio::ip::address_v4 multicast_bind_address(const asio::ip::address_v4& group, const asio::ip::address_v4&)
{
    return group;
}

#include "host/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

void take_own_groups_only(asio::ip::udp::socket& socket)
{
    const int all = 0;
    setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
}

asio::ip::address_v4 broadcast_bind_address(const asio::ip::address_v4& local_address)
{
    asio::ip::address_v4 broadcast = local_address;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return broadcast;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_BROADCAST) == 0 || entry->ifa_broadaddr == nullptr ||
            entry->ifa_broadaddr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (asio::ip::address_v4(ntohl(address->sin_addr.s_addr)) != local_address)
            continue;
        const auto* to_all = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
        broadcast = asio::ip::address_v4(ntohl(to_all->sin_addr.s_addr));
        break;
    }
    freeifaddrs(list);
    return broadcast;
}

/*
 * Linux helpers for interfaces and sockets, built on getifaddrs, setsockopt, /proc/net/udp and
 * recvmsg. The three interface lookups each read getifaddrs' list afresh and free it before
 * returning; when the list cannot be had they return their empty or fallback result. Addresses in
 * those entries are in network order and are converted with ntohl before they are compared with
 * asio addresses. receive_with_interface depends on tell_arrival_interface having enabled the
 * IP_PKTINFO control message it reads.
 */
#include "host/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

// Duplicates are dropped: an address listed under two entries appears once, in getifaddrs' order.
std::vector<asio::ip::address_v4> ipv4_interface_addresses()
{
    std::vector<asio::ip::address_v4> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry may have no address at all, so ifa_addr is checked before its family is read.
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

// The interface's address is unused, because the socket binds to the group whichever interface
// joined it.
asio::ip::address_v4 multicast_bind_address(const asio::ip::address_v4& group, const asio::ip::address_v4&)
{
    return group;
}

void take_own_groups_only(asio::ip::udp::socket& socket)
{
    const int all = 0;
    // IP_MULTICAST_ALL is 1 by default on Linux; setting it to 0 limits the socket to the groups
    // it joined itself.
    setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
}

asio::ip::address_v4 broadcast_bind_address(const asio::ip::address_v4& local_address)
{
    // Starts as the interface's own address, which is returned when getifaddrs fails or when no
    // matching entry has a broadcast address.
    asio::ip::address_v4 broadcast = local_address;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return broadcast;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // ifa_broadaddr holds a broadcast address only when IFF_BROADCAST is set, because it
        // shares storage with a point-to-point destination, so the flag is checked before it is
        // read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_BROADCAST) == 0 || entry->ifa_broadaddr == nullptr ||
            entry->ifa_broadaddr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (asio::ip::address_v4(ntohl(address->sin_addr.s_addr)) != local_address)
            continue;
        const auto* to_all = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
        broadcast = asio::ip::address_v4(ntohl(to_all->sin_addr.s_addr));
        // The first matching entry wins.
        break;
    }
    freeifaddrs(list);
    return broadcast;
}

OwnAddressBind bind_own_address(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& endpoint,
                                asio::error_code& error)
{
    // SO_REUSEADDR must be set before bind. If it cannot be set, bind is skipped and error keeps
    // the option's failure. Linux never reports shared; udp_sockets_sharing tells afterwards who
    // else holds the port.
    socket.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        socket.bind(endpoint, error);
    return error ? OwnAddressBind::failed : OwnAddressBind::bound;
}

std::vector<std::uint64_t> udp_sockets_sharing(asio::ip::udp::socket& socket)
{
    std::vector<std::uint64_t> others;
    struct stat status {};
    // This socket's inode, from fstat, identifies its own row in /proc/net/udp; if fstat fails the
    // result is empty.
    if (fstat(socket.native_handle(), &status) != 0)
        return others;
    // Each line: slot, local address:port, remote address:port, state,
    // queues, timer, retransmits, uid, timeout, inode, and more.
    std::ifstream table("/proc/net/udp");
    std::string line;
    // Skips the header line.
    std::getline(table, line);
    std::vector<std::pair<std::string, std::uint64_t>> sockets;
    std::string own_address;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string skipped;
        std::string local_address;
        std::uint64_t inode = 0;
        fields >> skipped >> local_address;
        // Seven fields lie between the local address and the inode.
        for (int i = 0; i < 7; ++i)
            fields >> skipped;
        // A line whose inode does not parse is skipped.
        if (!(fields >> inode))
            continue;
        // Other rows are kept until the whole table has been read, because this socket's row may
        // come after them. Only rows whose address:port text equals this socket's are then
        // returned, so a row bound to the wildcard on the same port does not match. If this
        // socket's row is absent, own_address stays empty and nothing matches.
        if (inode == status.st_ino)
            own_address = local_address;
        else
            sockets.emplace_back(local_address, inode);
    }
    for (const auto& [local_address, inode] : sockets)
        if (local_address == own_address)
            others.push_back(inode);
    return others;
}

asio::ip::address_v4 limited_broadcast_bind_address(const asio::ip::address_v4&)
{
    return asio::ip::address_v4::broadcast();
}

unsigned interface_index(const asio::ip::address_v4& local_address)
{
    unsigned index = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return index;
    // Stops at the first entry that has the address. if_nametoindex returns 0 for a name that has
    // vanished, and the search then goes on.
    for (const ifaddrs* entry = list; entry != nullptr && index == 0; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (asio::ip::address_v4(ntohl(address->sin_addr.s_addr)) == local_address)
            index = if_nametoindex(entry->ifa_name);
    }
    freeifaddrs(list);
    return index;
}

void tell_arrival_interface(asio::ip::udp::socket& socket)
{
    const int on = 1;
    // Makes recvmsg attach an in_pktinfo control message to each datagram.
    setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

std::size_t receive_with_interface(asio::ip::udp::socket& socket, std::uint8_t* data, std::size_t capacity,
                                   asio::ip::udp::endpoint& sender, unsigned& arrival, asio::error_code& error)
{
    sockaddr_in from{};
    iovec part{data, capacity};
    // Room for exactly one in_pktinfo control message, aligned for cmsghdr.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT makes only this call non-blocking. With nothing waiting, errno is EAGAIN, which
    // compares equal to asio's would_block.
    const ssize_t size = recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    if (size < 0) {
        error = asio::error_code(errno, asio::error::get_system_category());
        return 0;
    }
    // size is the number of bytes copied, not the datagram's length: a 1500-byte datagram read
    // into 1024 bytes returns 1024 with message_size.
    error = (message.msg_flags & MSG_TRUNC) != 0 ? asio::error::message_size : asio::error_code();
    sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    // Stays 0, the same "none" as interface_index, when no IP_PKTINFO message came, as happens
    // when tell_arrival_interface was never called.
    arrival = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            // ipi_ifindex uses the same numbering as if_nametoindex, so it can be compared with
            // interface_index.
            arrival = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    return static_cast<std::size_t>(size);
}

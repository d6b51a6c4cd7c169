/*
 * Lists this host's IPv4 interface addresses, binds UDP sockets to an address either alone or
 * shared with other programs, and finds the processes of other sockets bound to the same address
 * and port. Both list calls use the same pattern: call with a buffer, let the system write the
 * size it needs, and try again up to LIST_TRIES times. Several calls do nothing on this platform,
 * return the local address they were given, or return 0. receive_with_interface always fails with
 * operation_not_supported.
 */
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
    // The first pass tries 16 KiB. On ERROR_BUFFER_OVERFLOW, GetAdaptersAddresses writes the size
    // it needs into `size`, so the next pass resizes the buffer to that.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The loop stops at the first result that is not an overflow. If the list still overflows
    // after LIST_TRIES passes, result is not NO_ERROR and the empty list is returned.
    for (int i = 0; i < LIST_TRIES && result == ERROR_BUFFER_OVERFLOW; ++i) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (result != NO_ERROR)
        return addresses;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        // Adapters that are not up, and loopback adapters, give no addresses.
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET)
                continue;
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            // The address arrives in network byte order, and the integer constructor of address_v4
            // takes host order. An address found on two adapters is kept once, in the order it was
            // first seen.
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

OwnAddressBind bind_own_address(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& endpoint,
                                asio::error_code& error)
{
    const BOOL on = TRUE;
    // If setting SO_EXCLUSIVEADDRUSE or the exclusive bind fails, the code falls through to the
    // shared path.
    if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) == 0) {
        socket.bind(endpoint, error);
        if (!error)
            return OwnAddressBind::bound;
    }
    // Another program holds the address: shared with it, where it allows.
    asio::error_code ignored;
    // A freshly opened socket does not carry the exclusive option set above, so reuse_address can
    // be set on it. Any error from close is dropped; `error` reports open, set_option or bind.
    socket.close(ignored);
    socket.open(asio::ip::udp::v4(), error);
    if (!error)
        socket.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        socket.bind(endpoint, error);
    return error ? OwnAddressBind::failed : OwnAddressBind::shared;
}

std::vector<std::uint64_t> udp_sockets_sharing(asio::ip::udp::socket& socket)
{
    std::vector<std::uint64_t> others;
    asio::error_code failed;
    const asio::ip::udp::endpoint own = socket.local_endpoint(failed);
    // Sockets that are unbound or not bound to IPv4 give an empty list.
    if (failed || !own.address().is_v4())
        return others;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int i = 0; i < LIST_TRIES && result == ERROR_INSUFFICIENT_BUFFER; ++i) {
        buffer.resize(size);
        // On ERROR_INSUFFICIENT_BUFFER the call writes the needed size into `size`, so the next
        // pass resizes to it.
        result = GetExtendedUdpTable(buffer.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
    }
    if (result != NO_ERROR)
        return others;
    const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
    const MIB_UDPROW_OWNER_PID* rows = table->table;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        // dwLocalAddr is in network order. The port is in the low 16 bits, also in network order,
        // so it is cut to u_short before ntohs. For example, port 5000 (0x1388) is stored as
        // 0x8813 on a little-endian host, and ntohs turns it back into 5000.
        if (asio::ip::address_v4(ntohl(rows[i].dwLocalAddr)) == own.address().to_v4() &&
            ntohs(static_cast<u_short>(rows[i].dwLocalPort)) == own.port())
            others.push_back(rows[i].dwOwningPid);
    }
    // One of them is `socket` itself, listed under this process's id, or
    // under another where the system maps ids (Wine).
    auto own_row = std::find(others.begin(), others.end(), GetCurrentProcessId());
    // If no matching row carries this process's id, the first match is taken as the socket's own.
    // If nothing matched, nothing is erased. A process can appear more than once in the result.
    if (own_row == others.end())
        own_row = others.begin();
    if (own_row != others.end())
        others.erase(own_row);
    return others;
}

asio::ip::address_v4 limited_broadcast_bind_address(const asio::ip::address_v4& local_address)
{
    return local_address;
}

unsigned interface_index(const asio::ip::address_v4&)
{
    return 0;
}

void tell_arrival_interface(asio::ip::udp::socket&)
{
}

// arrival is set to 0, no bytes are read, and the error is set for every call.
std::size_t receive_with_interface(asio::ip::udp::socket&, std::uint8_t*, std::size_t, asio::ip::udp::endpoint&,
                                   unsigned& arrival, asio::error_code& error)
{
    arrival = 0;
    error = asio::error::operation_not_supported;
    return 0;
}

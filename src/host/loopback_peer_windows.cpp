#include "host/loopback_peer.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "host/tcp_listeners.h"
#include "host/user_security_windows.h"

// The owner is the process that holds the listening endpoint, from the
// system's tables of TCP listeners (one for IPv4, one for IPv6), and the
// user its token names. Every listener that could have taken the connection
// must be the user's, since the tables do not say which one the system
// chose.

namespace {

// A table that grows between the two calls is asked for again.
constexpr int TABLE_TRIES = 5;

// Wine's drive Z: is its host's root.
constexpr char HOST_TCP_TABLE[] = "Z:\\proc\\net\\tcp";
constexpr char HOST_TCP6_TABLE[] = "Z:\\proc\\net\\tcp6";
constexpr char HOST_PROCESS_STATUS[] = "Z:\\proc\\self\\status";

struct Listener {
    ListenerAddress address{};
    unsigned port = 0;
    DWORD process = 0;
};

// The table of listeners of one family with their processes, in `buffer`;
// NO_ERROR or the system's error.
DWORD listener_table(ULONG family, std::vector<unsigned char>& buffer)
{
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int i = 0; i < TABLE_TRIES && result == ERROR_INSUFFICIENT_BUFFER; ++i) {
        DWORD size = static_cast<DWORD>(buffer.size());
        result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == ERROR_INSUFFICIENT_BUFFER)
            buffer.assign(size, 0);
    }
    return result;
}

DWORD read_listeners(std::vector<Listener>& listeners)
{
    std::vector<unsigned char> buffer;
    DWORD result = listener_table(AF_INET, buffer);
    if (result != NO_ERROR)
        return result;
    const auto* v4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < v4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = v4->table[i];
        asio::ip::address_v4::bytes_type bytes{};
        std::memcpy(bytes.data(), &row.dwLocalAddr, bytes.size());  // in network order
        Listener listener;
        listener.address = listener_address(asio::ip::address_v4(bytes));
        listener.port = ntohs(static_cast<u_short>(row.dwLocalPort));
        listener.process = row.dwOwningPid;
        listeners.push_back(listener);
    }
    buffer.clear();
    result = listener_table(AF_INET6, buffer);
    // Without IPv6 there is no such table, and no listener in it.
    if (result == ERROR_NOT_SUPPORTED)
        return NO_ERROR;
    if (result != NO_ERROR)
        return result;
    const auto* v6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < v6->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = v6->table[i];
        Listener listener;
        std::memcpy(listener.address.data(), row.ucLocalAddr, listener.address.size());
        listener.port = ntohs(static_cast<u_short>(row.dwLocalPort));
        listener.process = row.dwOwningPid;
        listeners.push_back(listener);
    }
    return NO_ERROR;
}

bool windows_listeners_are_ours(const asio::ip::tcp::endpoint& listener, std::string& why)
{
    std::vector<Listener> listeners;
    const DWORD read = read_listeners(listeners);
    if (read != NO_ERROR) {
        why = "its owner cannot be told: the system's table of TCP listeners: error " + std::to_string(read);
        return false;
    }
    std::string mine;
    if (!process_user(0, mine)) {
        why = "its owner cannot be told: this process's user: error " + std::to_string(GetLastError());
        return false;
    }
    const ListenerAddress target = listener_address(listener.address());
    bool found = false;
    for (const Listener& row : listeners) {
        if (row.port != listener.port() || !listener_could_take(row.address, target))
            continue;
        // Process 0 (none) and the system's own cannot be read: refused.
        std::string theirs;
        if (row.process == 0 || !process_user(row.process, theirs)) {
            why = "its owner cannot be told (process " + std::to_string(row.process) + ")";
            return false;
        }
        if (!EqualSid(user_sid(mine), user_sid(theirs))) {
            why = "it belongs to another user (process " + std::to_string(row.process) + ")";
            return false;
        }
        found = true;
    }
    if (!found)
        why = "its owner cannot be told: no such listener in the system's tables";
    return found;
}

// Wine runs a Windows program as a process of its host, among the host's
// users, and its own tables name no process for any listener (0): there the
// host's tables tell the owners, and the host's user of this process is the
// one to compare with.
bool run_by_wine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// "Uid:\t1000\t1000\t1000\t1000": the real uid.
bool host_user(unsigned long& uid)
{
    std::ifstream status(HOST_PROCESS_STATUS);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            return static_cast<bool>(fields >> uid);
        }
    }
    return false;
}

} // namespace

bool loopback_listener_is_ours(const asio::ip::tcp::endpoint& listener, std::string& why)
{
    if (!run_by_wine())
        return windows_listeners_are_ours(listener, why);
    unsigned long uid = 0;
    if (!host_user(uid)) {
        why = std::string("its owner cannot be told: no user in ") + HOST_PROCESS_STATUS;
        return false;
    }
    return kernel_listeners_belong_to(listener, uid, HOST_TCP_TABLE, HOST_TCP6_TABLE, why);
}

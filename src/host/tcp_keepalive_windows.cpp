/*
 * Turns on keepalive for a connected TCP socket through SIO_KEEPALIVE_VALS: the first probe
 * follows 5 idle seconds, then one every 2 seconds, so with ten probes the peer is given up after
 * about 5 + 10 × 2 = 25 seconds.
 */
#include "host/tcp_keepalive.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace {

constexpr ULONG IDLE_MILLISECONDS = 5000;
// Windows sends ten probes (its own count) this far apart.
constexpr ULONG PROBE_INTERVAL_MILLISECONDS = 2000;

} // namespace

bool probe_quiet_peer(asio::ip::tcp::socket& socket)
{
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = IDLE_MILLISECONDS;
    settings.keepaliveinterval = PROBE_INTERVAL_MILLISECONDS;
    DWORD returned = 0;
    return WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
                    nullptr, nullptr) == 0;
}

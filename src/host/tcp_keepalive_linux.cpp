/*
 * Turns on keepalive for a connected TCP socket through Linux's per-socket options, stopping at
 * the first option refused: the first probe follows 5 idle seconds, then one every 2 seconds, and
 * after 5 unanswered probes the peer is given up, about 5 + 5 × 2 = 15 seconds of silence.
 */
#include "host/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr int IDLE_SECONDS = 5;
constexpr int PROBE_INTERVAL_SECONDS = 2;
constexpr int PROBES = 5;

bool set_option(int socket, int level, int name, int value)
{
    return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

} // namespace

bool probe_quiet_peer(asio::ip::tcp::socket& socket)
{
    const int handle = socket.native_handle();
    return set_option(handle, SOL_SOCKET, SO_KEEPALIVE, 1) && set_option(handle, IPPROTO_TCP, TCP_KEEPIDLE, IDLE_SECONDS) &&
           set_option(handle, IPPROTO_TCP, TCP_KEEPINTVL, PROBE_INTERVAL_SECONDS) &&
           set_option(handle, IPPROTO_TCP, TCP_KEEPCNT, PROBES);
}

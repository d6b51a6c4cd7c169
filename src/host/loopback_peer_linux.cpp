/*
 * Linux reads the kernel's listener tables in /proc and compares owners with this process's real
 * uid.
 */
#include "host/loopback_peer.h"

#include <unistd.h>

#include "host/tcp_listeners.h"

bool loopback_listener_is_ours(const asio::ip::tcp::endpoint& listener, std::string& why)
{
    return kernel_listeners_belong_to(listener, getuid(), "/proc/net/tcp", "/proc/net/tcp6", why);
}

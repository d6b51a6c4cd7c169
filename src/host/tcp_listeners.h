// What the loopback_peer_*.cpp files share: which listeners could take a
// connection, and the owners of the listeners in the Linux kernel's tables
// of TCP sockets, which the Windows build reads as well when Wine runs it.
#pragma once

#include <array>
#include <string>

#include <asio/ip/tcp.hpp>

// An address as IPv6 bytes, an IPv4 one as ::ffff:a.b.c.d.
using ListenerAddress = std::array<unsigned char, 16>;

ListenerAddress listener_address(const asio::ip::address& address);

// Whether a listener bound to `bound` may take connections to `target`: its
// exact address, or a wildcard that covers it (0.0.0.0 for IPv4; :: for
// either, as it takes IPv4 unless it was made for IPv6 only, which no table
// says).
bool listener_could_take(const ListenerAddress& bound, const ListenerAddress& target);

// As loopback_listener_is_ours, from the kernel's tables (the text of
// /proc/net/tcp and /proc/net/tcp6 at these paths; a missing tcp6 has no
// listener) for the user `uid`.
bool kernel_listeners_belong_to(const asio::ip::tcp::endpoint& listener, unsigned long uid,
                                const std::string& tcp_table, const std::string& tcp6_table, std::string& why);

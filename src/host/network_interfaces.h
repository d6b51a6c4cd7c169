// This computer's IPv4 interfaces, for receivers that join a multicast group
// on each of them, and where a socket that takes a group on one interface
// binds. One implementation file per platform.
#pragma once

#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

// The IPv4 address of every interface that is up, loopback left out; empty
// when the system lists none.
std::vector<asio::ip::address_v4> ipv4_interface_addresses();

// The address a socket that takes `group` on the interface with address
// `local_address` binds to. Linux gives a socket bound to an interface's own
// address no multicast, so it binds to the group; Windows refuses a group as
// a socket's address, and delivers a group joined on an interface to a
// socket bound to that interface's address.
asio::ip::address_v4 multicast_bind_address(const asio::ip::address_v4& group,
                                            const asio::ip::address_v4& local_address);

// The address a socket that takes broadcasts on the interface with address
// `local_address` binds to. Linux gives a socket bound to an interface's own
// address no broadcast, so it binds to the interface's broadcast address
// (the address itself where the interface has none); Windows delivers an
// interface's broadcasts to a socket bound to its address.
asio::ip::address_v4 broadcast_bind_address(const asio::ip::address_v4& local_address);

// The socket takes only the multicast groups it joined itself. Linux gives a
// socket bound to a group that group's datagrams from every membership on
// the computer, also another program's on another interface; Windows gives
// it only its own.
void take_own_groups_only(asio::ip::udp::socket& socket);

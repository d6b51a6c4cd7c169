// This computer's IPv4 interfaces, for receivers that join a multicast group
// on each of them, and where a socket that takes a group on one interface
// binds. One implementation file per platform.
#pragma once

#include <vector>

#include <asio/ip/address_v4.hpp>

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

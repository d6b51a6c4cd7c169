// This computer's IPv4 interfaces, for receivers that join a multicast group
// on each of them, and where a socket that takes a group on one interface
// binds. One implementation file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/error_code.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

// The IPv4 address of every interface that is up, loopback left out; empty
// when the system lists none. Listed again now and then: addresses come and
// go.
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

// Binding `socket` (open, IPv4) to one of this computer's own addresses on a
// port that other programs share (a show program, OLA): unicast to that
// address reaches it rather than any socket on the wildcard address.
// Linux: shared (SO_REUSEADDR), since a socket bound to an address without
// it keeps every other program from binding the port on the wildcard later;
// a program that binds the same address later takes its unicast
// (udp_sockets_sharing tells). Windows: exclusive (SO_EXCLUSIVEADDRUSE),
// which leaves the wildcard to others and the address to none, and shared
// where another program holds the address already.
enum class OwnAddressBind {
    bound,   // the unicast to the address comes to this socket
    shared,  // another program holds the address too: it may take some
    failed,  // `error` says why
};
OwnAddressBind bind_own_address(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& endpoint,
                                asio::error_code& error);

// The other sockets bound to the same address and port as `socket`, by a
// number the system knows each by (Linux: its inode; Windows: its process).
// Linux gives that address's unicast to the one bound last, so one not
// listed at the bind took it; on Windows an exclusive socket has none.
std::vector<std::uint64_t> udp_sockets_sharing(asio::ip::udp::socket& socket);

// The address a socket that takes limited broadcasts (to 255.255.255.255) on
// the interface with address `local_address` binds to. Linux gives them to
// no socket bound to an interface's address or broadcast address, so it binds
// to 255.255.255.255, where they come from every interface: it is told each
// datagram's arrival interface (receive_with_interface). Windows delivers
// them to the socket bound to the interface's address: `local_address`, no
// socket of its own.
asio::ip::address_v4 limited_broadcast_bind_address(const asio::ip::address_v4& local_address);

// The index of the interface that has the address; 0 when none has it.
unsigned interface_index(const asio::ip::address_v4& local_address);

// Makes `socket` give each datagram's arrival interface, for
// receive_with_interface.
void tell_arrival_interface(asio::ip::udp::socket& socket);

// One datagram waiting on the non-blocking `socket`: its size, sender and
// the index of the interface it came in on. `error` is would_block when none
// waits, message_size when it was longer than `capacity`.
std::size_t receive_with_interface(asio::ip::udp::socket& socket, std::uint8_t* data, std::size_t capacity,
                                   asio::ip::udp::endpoint& sender, unsigned& arrival, asio::error_code& error);

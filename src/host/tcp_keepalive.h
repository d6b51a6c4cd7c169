// Notice a peer that vanished without closing (a crash, a power cut, a
// cable pulled) on a connection that is quiet for long: the system probes it
// after a few idle seconds and gives up on it within about half a minute.
// One implementation file per platform.
#pragma once

#include <asio/ip/tcp.hpp>

// False when the system refused; the connection works on without.
bool probe_quiet_peer(asio::ip::tcp::socket& socket);

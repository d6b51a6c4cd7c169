// Who listens at the other end of a loopback TCP connection. Every local
// user may listen on a loopback port that is free, MAME's among them, so a
// connection there is trusted only once the listener is known to be the
// user's own. One implementation file per platform.
#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

// True when every listener on this computer that could have taken a
// connection to `listener` (a loopback address and port: its exact address,
// and the wildcard of either family that covers it) belongs to the user who
// runs this process, and there is at least one. False when one belongs to
// someone else or its owner cannot be told; `why` then says which, e.g. "it
// belongs to another user (uid 65534)".
bool loopback_listener_is_ours(const asio::ip::tcp::endpoint& listener, std::string& why);

// The server's side of the local endpoint, on its loop: a Unix socket on
// Linux, a named pipe on Windows, open to the user who started the server
// alone. One implementation file per platform; the client's side is in
// local_endpoint.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "host/byte_stream.h"

struct LocalListener;  // per platform
struct LocalListenerFree {
    void operator()(LocalListener* listener) const;
};
using LocalListenerHolder = std::unique_ptr<LocalListener, LocalListenerFree>;

enum class EndpointOpening {
    opened,
    in_use,   // another server holds it
    failed,   // `error` says why
};

// Opens the endpoint `name` (a socket path, a pipe name) for this user
// alone; replaces a socket left by a server that crashed, and refuses a path
// that holds anything else.
EndpointOpening open_local_listener(asio::io_context& loop, const std::string& name, LocalListenerHolder& listener,
                                    std::string& error);

// Claims the place of the panel's file beside the endpoint `name`, for as
// long as the server keeps its file there, whether it listens on the
// endpoint or reads standard input; `in_use` while another server keeps its
// own. Released by close_local_listener.
EndpointOpening claim_panel_file(asio::io_context& loop, const std::string& name, LocalListenerHolder& claim,
                                 std::string& error);

// What one wait for a client gave: a client, one of another user to be
// turned away (`rejected` says who; nothing of it may be read as a
// request), or an error. `out_of_descriptors` errors pass: the client waits
// in the queue until one is free.
struct Accepted {
    std::unique_ptr<ByteStream> client;
    std::string rejected;
    asio::error_code error;
    bool out_of_descriptors = false;
};

// Waits for the next client; `done` runs on the loop.
void accept_local_client(LocalListener& listener, std::function<void(Accepted accepted)> done);

// Out of descriptors: takes the oldest waiting client with the descriptor
// held back for this, gives it `line` and closes it. False when there was
// none to take.
bool turn_away_local_client(LocalListener& listener, std::string_view line);

// Stops listening and removes what it made (the socket file).
void close_local_listener(LocalListenerHolder& listener);

// Before the bind of a TCP listener: the port is this listener's alone. On
// Linux no two listeners share one anyway, and the port is taken again at
// once after a restart; Windows would let another program bind it too,
// unless told otherwise (SO_EXCLUSIVEADDRUSE).
void hold_tcp_port_alone(asio::ip::tcp::acceptor& acceptor, asio::error_code& error);

// Standard input and output as one stream for the loop.
std::unique_ptr<ByteStream> open_standard_streams(asio::io_context& loop);

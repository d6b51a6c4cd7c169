// The client's side of setoutputs-serve's local endpoint, for
// setoutputs-send: a Unix socket on Linux, a named pipe on Windows. One
// implementation file per platform; the server's side is local_listener.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// One connected client, or standard input and output: what is read and
// where replies go.
struct LocalConnection {
    std::intptr_t in = -1;
    std::intptr_t out = -1;
    // For a connection to a server: its process, to wait for its end (a
    // process handle on Windows, a pidfd on Linux), -1 where there is none;
    // on Linux its process id too, for a system that gives no pidfd.
    std::intptr_t server_process = -1;
    std::intptr_t server_id = -1;
};

// The endpoint when no --socket is given. `note` says how it was chosen when
// that is worth a line (no XDG_RUNTIME_DIR).
std::string default_endpoint_name(std::string& note);

enum class Connecting {
    connected,
    no_server,  // nothing listens there
    untrusted,  // someone else may have put it there, or another user serves it
};

// As a client: connects to the endpoint `name`, only where the server is
// this user's own. On Linux the socket's folder must be the user's and
// closed to others, and the server's credentials the user's; on Windows the
// pipe's server must run as this user. `error` says why not, naming the
// folder, socket or pipe. Nothing is sent.
Connecting connect_local_endpoint(const std::string& name, LocalConnection& connection, std::string& error);

// Standard input and output as a connection.
LocalConnection standard_streams();

// Up to `size` bytes: the count, 0 at the end, negative on an error.
long read_connection(const LocalConnection& connection, char* buffer, std::size_t size);

// All of `bytes`, or false.
bool write_connection(const LocalConnection& connection, std::string_view bytes);

void close_connection(LocalConnection& connection);

// Waits until the process that served `connection` has ended, at most
// `limit`: true once it has (its files are then free to be replaced).
bool wait_for_server_end(const LocalConnection& connection, std::chrono::milliseconds limit);

// The local endpoint of setoutputs-serve and its client: a Unix socket on
// Linux, a named pipe on Windows, open to the user who started the server
// alone. One implementation file per platform.
#pragma once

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
};

struct LocalEndpoint;  // per platform
struct LocalEndpointFree {
    void operator()(LocalEndpoint* endpoint) const;
};
using LocalEndpointHolder = std::unique_ptr<LocalEndpoint, LocalEndpointFree>;

enum class EndpointOpening {
    opened,
    in_use,   // another server holds it
    failed,   // `error` says why
};

// The endpoint when no --socket is given. `note` says how it was chosen when
// that is worth a line (no XDG_RUNTIME_DIR).
std::string default_endpoint_name(std::string& note);

// Opens the endpoint `name` (a socket path, a pipe name) for this user
// alone; replaces a socket file left by a server that crashed.
EndpointOpening open_local_endpoint(const std::string& name, LocalEndpointHolder& endpoint,
                                    std::string& error);

// Waits for the next client. False once the endpoint is woken for the end.
// A client of another user is turned away there, and `rejected` says who,
// with the connection left closed.
bool accept_local_connection(LocalEndpoint& endpoint, LocalConnection& connection, std::string& rejected);

// Makes a waiting accept_local_connection return false; any thread.
void wake_local_endpoint(LocalEndpoint& endpoint);

// Closes the endpoint and removes what it made (the socket file).
void close_local_endpoint(LocalEndpointHolder& endpoint);

// As a client: connects to the endpoint `name`.
bool connect_local_endpoint(const std::string& name, LocalConnection& connection, std::string& error);

// Standard input and output as a connection.
LocalConnection standard_streams();

// Up to `size` bytes: the count, 0 at the end, negative on an error.
long read_connection(const LocalConnection& connection, char* buffer, std::size_t size);

// All of `bytes`, or false.
bool write_connection(const LocalConnection& connection, std::string_view bytes);

// Makes a read that waits on the connection return; any thread.
void interrupt_connection(const LocalConnection& connection);

void close_connection(LocalConnection& connection);

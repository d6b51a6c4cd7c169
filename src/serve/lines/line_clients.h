// The line protocol's front end: clients on the local endpoint (a Unix socket
// or a named pipe) and standard input with --stdin. Each request line is
// handed to the hub and its reply written back; the replies to one read go
// out in one write, and a client that does not read its replies is not read
// either, so it holds up no one and holds only a few KiB. A client's `stop`
// is answered here and ends the server as SIGTERM does: the other front ends
// (the panel, MQTT) may not stop it.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include <asio/io_context.hpp>

#include "host/byte_stream.h"
#include "serve/core/hub.h"

// Clients served at once; the next one is told so and closed.
constexpr std::size_t MAX_LINE_CLIENTS = 64;

class LineSession;

class LineClients {
public:
    // `stop_asked` runs on the loop once a client's `stop` has been
    // answered (or its client has gone).
    LineClients(asio::io_context& loop, Hub& hub, std::function<void()> stop_asked)
        : loop_(loop), hub_(hub), stop_asked_(std::move(stop_asked))
    {
    }
    ~LineClients() { close_all(); }
    LineClients(const LineClients&) = delete;
    LineClients& operator=(const LineClients&) = delete;

    // Serves `stream` until its input ends; then `ended` runs (on the loop).
    void serve(std::unique_ptr<ByteStream> stream, std::function<void()> ended = nullptr);
    // Gives `stream` the line and closes it once the client has sent what it
    // had, or after a second.
    void turn_away(std::unique_ptr<ByteStream> stream, const std::string& line);
    bool full() const { return serving_ >= MAX_LINE_CLIENTS; }
    // Closes every client; nothing more is read.
    void close_all();

private:
    friend class LineSession;
    void finished(LineSession* session, bool serving);

    asio::io_context& loop_;
    Hub& hub_;
    std::function<void()> stop_asked_;
    std::list<std::shared_ptr<LineSession>> sessions_;
    std::size_t serving_ = 0;  // not counting those turned away
};

// What the server asks of each of its front ends, the same for every one.
// A front end is made and started by its own start function, which takes
// its options and has one shape for all:
//
//   bool start_NAME(asio::io_context& loop, Hub& hub, const NAMEOptions& options, HubLog log,
//                   FrontEndHolder& front_end, std::string& error);
//
// (false, with `error`, when it cannot start), and is then stopped and shown
// in `?` through this interface, without the server knowing which it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // At the server's end, on the loop: its last requests (what it drove
    // going off, or held, as its options say) reach the hub before this
    // returns, and its sockets and timers close. Later calls do nothing.
    virtual void stop() = 0;
    // The lines `?` gives for it, each ending in a line break.
    virtual std::string query_lines() const = 0;
    // False while it waits on a call that cannot be cut short (the system's
    // lookup of a host name): the process must then end without waiting
    // for it.
    virtual bool settled() const { return true; }
};

using FrontEndHolder = std::unique_ptr<FrontEnd>;

// Stops the front end, when there is one.
void stop_front_end(FrontEndHolder& front_end);

// The server's front ends, in the order `?` shows them and they stop.
using FrontEnds = std::vector<FrontEndHolder>;

void stop_front_ends(FrontEnds& front_ends);

// Their lines for `?`, one front end after the other.
std::string front_end_query_lines(const FrontEnds& front_ends);

// True when none of them holds up the process's end.
bool front_ends_settled(const FrontEnds& front_ends);

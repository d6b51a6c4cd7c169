// Log lines that a peer can cause at will (a bad message, a game started,
// a connection), a few in a while: past `per_while` lines in `a_while` they
// are counted, and their number is logged once the while is over or at
// finish(). A flood of them does not flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "serve/core/hub_log.h"

class LimitedLog {
public:
    // `counted` ends the count's line: "<prefix>N <counted>".
    LimitedLog(asio::io_context& loop, HubLog log, std::string prefix, std::string counted, int per_while = 5,
               std::chrono::seconds a_while = std::chrono::seconds(10));
    LimitedLog(const LimitedLog&) = delete;
    LimitedLog& operator=(const LimitedLog&) = delete;

    void line(const std::string& text);
    // Says the count of the lines not logged, if any.
    void finish();

private:
    HubLog log_;
    std::string prefix_;
    std::string counted_;
    int per_while_;
    std::chrono::seconds a_while_;
    std::chrono::steady_clock::time_point began_{};
    int logged_ = 0;
    std::uint64_t unlogged_ = 0;
    asio::steady_timer timer_;
    // The timer's handler runs only while the log is there.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

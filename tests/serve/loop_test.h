// Runs an Asio loop in the test's own thread until a condition holds.
#pragma once

#include <chrono>

#include <asio/io_context.hpp>

template <typename Condition>
bool run_loop_until(asio::io_context& loop, Condition done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop.restart();
        loop.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

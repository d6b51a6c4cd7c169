// The server's log on standard error, which never holds the server up: the
// lines go to a writer thread through a short queue, and when standard error
// does not take them (a parent that never reads the pipe), the lines that
// do not fit are dropped and counted, and the count is logged once the log
// flows again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class ServerLog {
public:
    explicit ServerLog(std::FILE* stream);
    // Waits for the writer only when finish() said it is done.
    ~ServerLog();
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // Any thread; never waits for the stream.
    void line(const std::string& text);

    // Writes what is queued, within `deadline`. False when the stream took
    // it not in time: the writer is then stuck in a write, and the process
    // must end without waiting for it.
    bool finish(std::chrono::milliseconds deadline);

    std::uint64_t dropped() const;

private:
    void run();

    std::FILE* stream_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::uint64_t dropped_ = 0;       // in all
    std::uint64_t unreported_ = 0;    // dropped and not yet said
    bool writing_ = false;
    bool finishing_ = false;
    bool finished_ = false;
    std::thread writer_;
};

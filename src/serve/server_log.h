// The server's log on standard error, which never holds the server up: the
// lines go to a writer thread through a short queue, and when standard error
// does not take them (a parent that never reads the pipe), the lines that
// do not fit are dropped and counted, and the count is logged once the log
// flows again. A server that has no standard error to show it (started
// without a console on Windows) logs to a file of the user's instead, which
// the writer keeps to a bounded size: past the limit the file becomes the
// one older file kept, and a new one is begun.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

struct ServerLogFile;  // server_log.cpp

class ServerLog {
public:
    explicit ServerLog(std::FILE* stream);
    // To the file at `file` (its folder made when missing), appended to; when
    // a line would take it past `limit` bytes it is renamed to the path of
    // older_log_file(file), replacing the one there, and a new file begun.
    ServerLog(const std::filesystem::path& file, std::uintmax_t limit);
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
    void write(const std::string& text);


    std::FILE* stream_ = nullptr;
    std::filesystem::path file_path_;
    std::uintmax_t file_limit_ = 0;
    // The file being written, opened and closed by run() on the writer's
    // thread; its lines are lost while it cannot be opened.
    ServerLogFile* file_ = nullptr;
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

// The one older log file kept beside `file`: serve.log's is serve.old.log.
std::filesystem::path older_log_file(const std::filesystem::path& file);

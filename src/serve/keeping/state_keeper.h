// The controllers' states kept across restarts (--initial last): read from
// the state file at the start, and written to it again at most once a second
// after a change and at the end, on a thread of its own, so that a slow disk
// never holds up the loop.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serve/core/hub.h"
#include "serve/core/hub_log.h"
#include "serve/keeping/state_file.h"

constexpr auto STATE_SAVE_INTERVAL = std::chrono::milliseconds(1000);

enum class KeptStates {
    read,     // the file's states
    none,     // no file yet, or a damaged one, set aside: start all off
    refused,  // a file that is not the user's alone, or one another program holds
              // open: start all off, and leave it be
};

// The states kept in the file at `path`, with what happened said in the log.
// A file that is damaged, cut short, of another version or unreadable is set
// aside as PATH.bad.
KeptStates read_kept_states(const std::string& path, const HubLog& log, std::vector<SavedState>& states);

class StateKeeper {
public:
    StateKeeper(asio::io_context& loop, Hub& hub, std::string path, HubLog log);
    ~StateKeeper();
    StateKeeper(const StateKeeper&) = delete;
    StateKeeper& operator=(const StateKeeper&) = delete;

    // At the end, on the loop: the states as they are now, written within
    // `deadline`. False when the disk did not take them in time: the writer
    // is stuck, and the process must end without waiting for it.
    bool finish(std::chrono::milliseconds deadline);

private:
    void changed();
    void hand_over();
    void run();

    Hub& hub_;
    std::string path_;
    HubLog log_;
    int change_notice_ = 0;
    asio::steady_timer timer_;
    bool armed_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point last_look_{};
    std::string last_text_;

    // Shared with the writer.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    bool has_pending_ = false;
    bool writing_ = false;
    bool quit_ = false;
    std::thread writer_;
};

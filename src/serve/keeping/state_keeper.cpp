#include "serve/keeping/state_keeper.h"

#include <algorithm>

#include "host/private_files.h"

KeptStates read_kept_states(const std::string& path, const HubLog& log, std::vector<SavedState>& states)
{
    states.clear();
    std::string text;
    std::string error;
    const PrivateRead read = read_own_file(path, MAX_STATE_FILE, text, error);
    if (read == PrivateRead::missing) {
        log("no state file yet at " + path + ": every controller starts all off");
        return KeptStates::none;
    }
    if (read == PrivateRead::refused) {
        log("the state file is refused: " + error + "; every controller starts all off, and no state is kept");
        return KeptStates::refused;
    }
    // Whole, for all we know: it is neither set aside nor written over.
    if (read == PrivateRead::held) {
        log("the state file is held open by another program: " + error +
            "; every controller starts all off, and no state is kept");
        return KeptStates::refused;
    }
    std::string why;
    if (read == PrivateRead::read && read_state_file_text(text, states, why)) {
        log("the controllers' states are restored from " + path);
        return KeptStates::read;
    }
    if (read == PrivateRead::failed)
        why = "unreadable: " + error;
    std::string aside_error;
    const bool aside = set_file_aside(path, aside_error);
    log("the state file " + path + " is not used (" + why + "); " +
        (aside ? "set aside as " + path + ".bad" : aside_error) + "; every controller starts all off");
    return KeptStates::none;
}

StateKeeper::StateKeeper(asio::io_context& loop, Hub& hub, std::string path, HubLog log)
    : hub_(hub), path_(std::move(path)), log_(std::move(log)), timer_(loop)
{
    writer_ = std::thread([this] { run(); });
    change_notice_ = hub_.on_change([this] { changed(); });
    last_text_ = state_file_text(hub_.states_to_keep());
}

StateKeeper::~StateKeeper()
{
    hub_.drop_change_notice(change_notice_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

// A look at the states at most once a second; the file is written when they
// differ from what it was last given.
void StateKeeper::changed()
{
    if (armed_ || finished_)
        return;
    armed_ = true;
    timer_.expires_at(std::max(std::chrono::steady_clock::now(), last_look_ + STATE_SAVE_INTERVAL));
    timer_.async_wait([this](const asio::error_code& error) {
        armed_ = false;
        if (!error && !finished_)
            hand_over();
    });
}

void StateKeeper::hand_over()
{
    last_look_ = std::chrono::steady_clock::now();
    std::string text = state_file_text(hub_.states_to_keep());
    if (text == last_text_)
        return;
    last_text_ = text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = std::move(text);
        has_pending_ = true;
    }
    changed_.notify_all();
}

bool StateKeeper::finish(std::chrono::milliseconds deadline)
{
    finished_ = true;
    timer_.cancel();
    hand_over();
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [this] { return !has_pending_ && !writing_; });
}

// A write that fails (a full disk; on Windows a reader that holds the file
// without letting it be replaced) is tried again a second later, unless a
// newer text came meanwhile or the end came.
void StateKeeper::run()
{
    bool failing = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return has_pending_ || quit_; });
        if (!has_pending_)
            return;
        const std::string text = std::move(pending_);
        has_pending_ = false;
        writing_ = true;
        lock.unlock();
        std::string error;
        const bool written = replace_file_durably(path_, text, error);
        if (!written && !failing)
            log_("the states cannot be kept: " + error + "; tried again every second");
        else if (written && failing)
            log_("the states are kept again in " + path_);
        failing = !written;
        lock.lock();
        if (!written && !has_pending_ && !quit_) {
            pending_ = text;
            has_pending_ = true;
            writing_ = false;
            changed_.notify_all();
            changed_.wait_for(lock, STATE_SAVE_INTERVAL, [this] { return quit_; });
            continue;
        }
        writing_ = false;
        changed_.notify_all();
    }
}

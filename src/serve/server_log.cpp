#include "serve/server_log.h"

namespace {

// Lines held while standard error is slow; past this they are dropped.
constexpr std::size_t LOG_QUEUE_LINES = 256;
constexpr std::size_t LOG_LINE_LENGTH = 2000;

} // namespace

ServerLog::ServerLog(std::FILE* stream) : stream_(stream)
{
    writer_ = std::thread([this] { run(); });
}

ServerLog::~ServerLog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void ServerLog::line(const std::string& text)
{
    std::string entry = "setoutputs-serve: " + text.substr(0, LOG_LINE_LENGTH) + "\n";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finishing_ || queue_.size() >= LOG_QUEUE_LINES) {
            ++dropped_;
            ++unreported_;
            return;
        }
        queue_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

std::uint64_t ServerLog::dropped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void ServerLog::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queue_.empty() || finishing_; });
        if (queue_.empty() && unreported_ > 0) {
            queue_.push_back("setoutputs-serve: " + std::to_string(unreported_) +
                             " log lines dropped: standard error did not take them in time\n");
            unreported_ = 0;
        }
        if (queue_.empty()) {
            finished_ = true;
            changed_.notify_all();
            return;
        }
        std::string text = std::move(queue_.front());
        queue_.pop_front();
        // Said as soon as the stream takes lines again.
        if (unreported_ > 0 && queue_.size() < LOG_QUEUE_LINES / 2) {
            text += "setoutputs-serve: " + std::to_string(unreported_) +
                    " log lines dropped: standard error did not take them in time\n";
            unreported_ = 0;
        }
        writing_ = true;
        lock.unlock();
        std::fwrite(text.data(), 1, text.size(), stream_);
        std::fflush(stream_);
        lock.lock();
        writing_ = false;
    }
}

bool ServerLog::finish(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    finishing_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, deadline, [this] { return finished_; });
}

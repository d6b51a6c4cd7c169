/*
 * Queues log lines from any thread and writes them on one writer thread, either to a stream or to
 * a size-bounded file. line() appends to a capped deque under the mutex and wakes the writer, and
 * run() pops one entry at a time and adds a count of dropped lines. finish() sets finishing_ and
 * waits, up to its deadline, for run() to empty the queue and set finished_.
 */
#include "serve/server_log.h"

#include <fstream>
#include <system_error>

namespace {

// Lines held while standard error is slow; past this they are dropped.
constexpr std::size_t LOG_QUEUE_LINES = 256;
// Longer texts are cut to this many bytes before the prefix and newline are added.
constexpr std::size_t LOG_LINE_LENGTH = 2000;

} // namespace

// Lives on the writer thread's stack in run(). size counts bytes from the size on opening plus
// each successful write.
struct ServerLogFile {
    std::ofstream out;
    std::uintmax_t size = 0;
};

namespace {

// Opens `path` for appending, its folder made first; `file.out` is closed
// when it cannot be opened.
void open_log_file(ServerLogFile& file, const std::filesystem::path& path, bool start_afresh);

} // namespace

ServerLog::ServerLog(std::FILE* stream) : stream_(stream)
{
    writer_ = std::thread([this] { run(); });
}

ServerLog::ServerLog(const std::filesystem::path& file, std::uintmax_t limit) : file_path_(file), file_limit_(limit)
{
    writer_ = std::thread([this] { run(); });
}

// Example: serve.log loses its extension to give serve, then gains .old and .log, giving
// serve.old.log.
std::filesystem::path older_log_file(const std::filesystem::path& file)
{
    std::filesystem::path older = file;
    older.replace_extension();
    older += ".old";
    older += file.extension();
    return older;
}

namespace {

void open_log_file(ServerLogFile& file, const std::filesystem::path& path, bool start_afresh)
{
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    file.out.open(path, std::ios::binary | (start_afresh ? std::ios::trunc : std::ios::app));
    // When the size cannot be read, the file counts as empty, so it cannot rotate until a line has
    // been written.
    const std::uintmax_t size = std::filesystem::file_size(path, ignored);
    file.size = ignored ? 0 : size;
}

} // namespace

void ServerLog::write(const std::string& text)
{
    if (stream_ != nullptr) {
        std::fwrite(text.data(), 1, text.size(), stream_);
        std::fflush(stream_);
        return;
    }
    if (file_ == nullptr)
        return;
    // The size > 0 test lets a line longer than the limit still go into an empty file. Example:
    // with limit 1000, size 990 and a 20-byte line, the total of 1010 rotates the file first.
    if (file_->out.is_open() && file_->size > 0 && file_->size + text.size() > file_limit_) {
        // The file becomes the older one. Where it cannot be renamed (a
        // program holds it open without letting others rename it), it is
        // begun afresh: the bound holds whatever happens.
        file_->out.close();
        std::error_code failed;
        std::filesystem::remove(older_log_file(file_path_), failed);
        std::filesystem::rename(file_path_, older_log_file(file_path_), failed);
        // failed holds the rename's result. When it is set, the current file is truncated instead
        // of appended to.
        open_log_file(*file_, file_path_, static_cast<bool>(failed));
    }
    if (!file_->out.is_open()) {
        // Tried again at each line: the folder may have been made since.
        file_->out.clear();
        open_log_file(*file_, file_path_, false);
        if (!file_->out.is_open())
            return;
    }
    file_->out.write(text.data(), static_cast<std::streamsize>(text.size()));
    file_->out.flush();
    // A failed write closes the file, so the next line goes through the reopen path above.
    if (file_->out)
        file_->size += text.size();
    else
        file_->out.close();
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
    ServerLogFile file;
    if (!file_path_.empty()) {
        open_log_file(file, file_path_, false);
        file_ = &file;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queue_.empty() || finishing_; });
        // A report line is queued on its own so the drop count is still written when no more lines
        // arrive.
        if (queue_.empty() && unreported_ > 0) {
            queue_.push_back("setoutputs-serve: " + std::to_string(unreported_) +
                             " log lines dropped: standard error did not take them in time\n");
            unreported_ = 0;
        }
        if (queue_.empty()) {
            // file_ points at this frame's local, so it is cleared before returning.
            file_ = nullptr;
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
        // Unlocking during the write means callers of line() never wait on a slow stream.
        lock.unlock();
        write(text);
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

#include "serve/core/controller_worker.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

// A report handed on and not yet taken, and the edges it shows.
struct WaitingReport {
    OutputMask mask = 0;
    OutputMask edges = 0;
};

struct ControllerWorker::Box {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool open_wanted = false;
    std::string path;
    std::vector<WaitingReport> waiting;  // oldest first
    bool close_wanted = false;
    // The end, and what it gives the controller.
    bool finishing = false;
    std::string finish_path;
    bool has_last = false;
    OutputMask last = 0;
    std::chrono::steady_clock::time_point give_up{};
    bool finished = false;
    ControllerWorker::Call busy_with = ControllerWorker::Call::none;
    std::chrono::steady_clock::time_point call_began{};  // of busy_with
    bool tell_taken = false;  // the loop waits to hear of the next report taken
    // The last report taken since the handle was opened (and no write has
    // failed since), and whether the loop has looked since.
    bool has_written = false;
    OutputMask written = 0;
    std::chrono::steady_clock::time_point written_at{};
    bool written_unseen = false;
};

namespace {

// Between the end's tries of a controller that refuses an open or a write.
constexpr auto FINISH_RETRY_PAUSE = std::chrono::milliseconds(100);

void run_worker(ControllerLink& link, const std::shared_ptr<ControllerWorker::Box>& box, const WorkerEventSink& sink);

} // namespace

ControllerWorker::ControllerWorker(ControllerLink& link, WorkerEventSink sink) : box_(std::make_shared<Box>())
{
    thread_ = std::thread([&link, box = box_, sink = std::move(sink)] { run_worker(link, box, sink); });
}

ControllerWorker::~ControllerWorker()
{
    quit();
    thread_.join();
}

void ControllerWorker::open(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(box_->mutex);
        box_->open_wanted = true;
        box_->path = path;
        box_->close_wanted = false;
    }
    box_->changed.notify_one();
}

void ControllerWorker::write(OutputMask mask, OutputMask edges)
{
    {
        std::lock_guard<std::mutex> lock(box_->mutex);
        if (box_->close_wanted || box_->finishing)
            return;
        std::vector<WaitingReport>& waiting = box_->waiting;
        const WaitingReport report{mask, edges};
        if (waiting.empty()) {
            waiting.push_back(report);
        } else if ((waiting.back().edges & (waiting.back().mask ^ mask)) == 0 ||
                   waiting.size() >= MAX_REPORTS_WAITING) {
            // Newest wins: the last report waiting shows no edge that this
            // one undoes (or the queue is full). Its edges still to show
            // are shown by this one.
            const OutputMask kept = waiting.back().edges & ~(waiting.back().mask ^ mask);
            waiting.back() = WaitingReport{mask, edges | kept};
            // Back to what the report before it shows: nothing new to show.
            if (waiting.size() >= 2 && waiting[waiting.size() - 2].mask == mask) {
                waiting[waiting.size() - 2].edges |= waiting.back().edges;
                waiting.pop_back();
            }
        } else {
            waiting.push_back(report);
        }
    }
    box_->changed.notify_one();
}

void ControllerWorker::close()
{
    {
        std::lock_guard<std::mutex> lock(box_->mutex);
        box_->close_wanted = true;
        box_->open_wanted = false;
    }
    box_->changed.notify_one();
}

void ControllerWorker::finish(const std::string& path, bool has_last, OutputMask last,
                              std::chrono::steady_clock::time_point give_up)
{
    {
        std::lock_guard<std::mutex> lock(box_->mutex);
        if (box_->finishing)
            return;
        box_->finishing = true;
        box_->finish_path = path;
        box_->has_last = has_last;
        box_->last = last;
        box_->give_up = give_up;
    }
    box_->changed.notify_one();
}

void ControllerWorker::hurry(std::chrono::steady_clock::time_point give_up)
{
    {
        std::lock_guard<std::mutex> lock(box_->mutex);
        box_->give_up = std::min(box_->give_up, give_up);
    }
    box_->changed.notify_one();
}

void ControllerWorker::quit()
{
    finish(std::string(), false, 0, std::chrono::steady_clock::now());
    hurry(std::chrono::steady_clock::now());
}

ControllerWorker::Call ControllerWorker::busy_with() const
{
    std::lock_guard<std::mutex> lock(box_->mutex);
    return box_->busy_with;
}

WorkerProgress ControllerWorker::progress()
{
    std::lock_guard<std::mutex> lock(box_->mutex);
    WorkerProgress progress;
    progress.has_written = box_->has_written;
    progress.written = box_->written;
    progress.written_at = box_->written_at;
    progress.new_write = box_->written_unseen;
    progress.writing = !box_->waiting.empty() || box_->busy_with == ControllerWorker::Call::write;
    box_->written_unseen = false;
    return progress;
}

bool ControllerWorker::wake_when_taken(std::chrono::steady_clock::duration stuck_after)
{
    std::lock_guard<std::mutex> lock(box_->mutex);
    if (box_->waiting.empty() || box_->close_wanted || box_->finishing ||
        (box_->busy_with != ControllerWorker::Call::none &&
         std::chrono::steady_clock::now() - box_->call_began >= stuck_after))
        return false;
    box_->tell_taken = true;
    return true;
}

bool ControllerWorker::finished() const
{
    std::lock_guard<std::mutex> lock(box_->mutex);
    return box_->finished;
}

namespace {

using Box = ControllerWorker::Box;
using Call = ControllerWorker::Call;

// One write, outside the lock; a handle whose write fails is closed.
bool write_report(ControllerLink& link, Box& box, ControllerHandle& handle, OutputMask mask,
                  std::unique_lock<std::mutex>& lock)
{
    box.busy_with = Call::write;
    box.call_began = std::chrono::steady_clock::now();
    lock.unlock();
    const bool written = link.write(handle, make_output_report(OutputCommand{mask, 0}));
    if (!written)
        link.close(handle);
    lock.lock();
    box.busy_with = Call::none;
    if (!written) {
        handle = nullptr;
        box.has_written = false;
        return false;
    }
    // The loop looks for it (progress): a write wakes no one.
    box.has_written = true;
    box.written = mask;
    box.written_at = std::chrono::steady_clock::now();
    box.written_unseen = true;
    return true;
}

ControllerHandle open_controller(ControllerLink& link, Box& box, const std::string& path, std::string& error,
                                 std::unique_lock<std::mutex>& lock)
{
    box.busy_with = Call::open;
    box.call_began = std::chrono::steady_clock::now();
    lock.unlock();
    ControllerHandle handle = link.open(path, error);
    lock.lock();
    box.busy_with = Call::none;
    if (handle != nullptr)
        box.has_written = false;
    return handle;
}

void close_controller(ControllerLink& link, Box& box, ControllerHandle& handle, std::unique_lock<std::mutex>& lock)
{
    box.busy_with = Call::close;
    box.call_began = std::chrono::steady_clock::now();
    lock.unlock();
    if (handle != nullptr)
        link.close(handle);
    lock.lock();
    box.busy_with = Call::none;
    handle = nullptr;
}

// The end: the last report given while there is time, then the close. A
// controller that refuses an open or a write is tried again after a pause:
// one that was failing when the end came may take it now.
void finish_worker(ControllerLink& link, Box& box, ControllerHandle& handle, std::unique_lock<std::mutex>& lock)
{
    box.open_wanted = false;
    box.waiting.clear();
    box.close_wanted = false;
    const auto taken = [&] { return handle != nullptr && box.has_written && box.written == box.last; };
    while (box.has_last && !taken() && std::chrono::steady_clock::now() < box.give_up) {
        bool failed = false;
        if (handle == nullptr) {
            if (box.finish_path.empty())
                break;
            const std::string path = box.finish_path;
            std::string error;
            handle = open_controller(link, box, path, error, lock);
            failed = handle == nullptr;
        } else {
            failed = !write_report(link, box, handle, box.last, lock);
        }
        if (failed) {
            const auto next = std::min(std::chrono::steady_clock::now() + FINISH_RETRY_PAUSE, box.give_up);
            box.changed.wait_until(lock, next);
        }
    }
    close_controller(link, box, handle, lock);
}

// One call at a time, outside the lock: first an open (when no handle is
// held), then the newest report, then a close; the end once asked for.
void run_worker(ControllerLink& link, const std::shared_ptr<Box>& box, const WorkerEventSink& sink)
{
    ControllerHandle handle = nullptr;
    std::unique_lock<std::mutex> lock(box->mutex);
    const auto tell = [&](const WorkerEvent& event) {
        lock.unlock();
        sink(event);
        lock.lock();
    };
    const auto tell_taken = [&](OutputMask mask) {
        if (!box->tell_taken)
            return;
        box->tell_taken = false;
        WorkerEvent event;
        event.kind = WorkerEvent::Kind::taken;
        event.mask = mask;
        tell(event);
    };
    for (;;) {
        box->changed.wait(lock, [&] {
            return box->open_wanted || !box->waiting.empty() || box->close_wanted || box->finishing;
        });
        if (box->finishing)
            break;
        WorkerEvent event;
        if (box->open_wanted && handle == nullptr) {
            box->open_wanted = false;
            const std::string path = box->path;
            handle = open_controller(link, *box, path, event.error, lock);
            event.kind = handle != nullptr ? WorkerEvent::Kind::opened : WorkerEvent::Kind::open_failed;
            tell(event);
        } else if (!box->waiting.empty() && handle != nullptr) {
            event.mask = box->waiting.front().mask;
            box->waiting.erase(box->waiting.begin());
            // Before the write: the loop may hand on the next report while
            // this one is written.
            tell_taken(event.mask);
            if (!write_report(link, *box, handle, event.mask, lock)) {
                event.kind = WorkerEvent::Kind::write_failed;
                tell(event);
            }
        } else if (box->close_wanted) {
            box->close_wanted = false;
            box->open_wanted = false;
            box->waiting.clear();
            close_controller(link, *box, handle, lock);
            event.kind = WorkerEvent::Kind::closed;
            tell(event);
        } else {
            // Asked to open while open, or to write while closed: nothing to do.
            box->open_wanted = false;
            box->waiting.clear();
            tell_taken(0);
        }
    }
    finish_worker(link, *box, handle, lock);
    WorkerEvent closed;
    closed.kind = WorkerEvent::Kind::closed;
    closed.ended = true;
    tell(closed);
    box->finished = true;
}

} // namespace

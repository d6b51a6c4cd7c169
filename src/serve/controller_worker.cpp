#include "serve/controller_worker.h"

#include <condition_variable>
#include <mutex>

struct ControllerWorker::Box {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool open_wanted = false;
    std::string path;
    bool report_waiting = false;
    OutputMask mask = 0;
    bool close_wanted = false;
    bool quit_wanted = false;
    bool finished = false;
    ControllerWorker::Call busy_with = ControllerWorker::Call::none;
    // The last report taken, and whether the loop has looked since.
    OutputMask written = 0;
    bool written_unseen = false;
};

namespace {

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

void ControllerWorker::write(OutputMask mask)
{
    {
        std::lock_guard<std::mutex> lock(box_->mutex);
        if (box_->close_wanted)
            return;
        box_->report_waiting = true;
        box_->mask = mask;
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

void ControllerWorker::quit()
{
    {
        std::lock_guard<std::mutex> lock(box_->mutex);
        box_->close_wanted = true;
        box_->open_wanted = false;
        box_->quit_wanted = true;
    }
    box_->changed.notify_one();
}

ControllerWorker::Call ControllerWorker::busy_with() const
{
    std::lock_guard<std::mutex> lock(box_->mutex);
    return box_->busy_with;
}

bool ControllerWorker::take_written(OutputMask& mask)
{
    std::lock_guard<std::mutex> lock(box_->mutex);
    const bool unseen = box_->written_unseen;
    box_->written_unseen = false;
    mask = box_->written;
    return unseen;
}

bool ControllerWorker::writing() const
{
    std::lock_guard<std::mutex> lock(box_->mutex);
    return box_->report_waiting || box_->busy_with == ControllerWorker::Call::write;
}

bool ControllerWorker::finished() const
{
    std::lock_guard<std::mutex> lock(box_->mutex);
    return box_->finished;
}

namespace {

// One call at a time, outside the lock: first an open (when no handle is
// held), then the newest report, then a close, then the end.
void run_worker(ControllerLink& link, const std::shared_ptr<ControllerWorker::Box>& box, const WorkerEventSink& sink)
{
    ControllerHandle handle = nullptr;
    std::unique_lock<std::mutex> lock(box->mutex);
    for (;;) {
        box->changed.wait(lock, [&] {
            return box->open_wanted || box->report_waiting || box->close_wanted || box->quit_wanted;
        });
        WorkerEvent event;
        if (box->open_wanted && handle == nullptr) {
            box->open_wanted = false;
            const std::string path = box->path;
            box->busy_with = ControllerWorker::Call::open;
            lock.unlock();
            std::string error;
            handle = link.open(path, error);
            event.kind = handle != nullptr ? WorkerEvent::Kind::opened : WorkerEvent::Kind::open_failed;
            event.error = error;
        } else if (box->report_waiting && handle != nullptr) {
            box->report_waiting = false;
            event.mask = box->mask;
            box->busy_with = ControllerWorker::Call::write;
            lock.unlock();
            const bool written = link.write(handle, make_output_report(OutputCommand{event.mask, 0}));
            if (!written) {
                event.kind = WorkerEvent::Kind::write_failed;
                link.close(handle);
                handle = nullptr;
            } else {
                // The loop looks for it (take_written): a write wakes no one.
                lock.lock();
                box->written = event.mask;
                box->written_unseen = true;
                box->busy_with = ControllerWorker::Call::none;
                continue;
            }
        } else if (box->close_wanted || box->quit_wanted) {
            box->close_wanted = false;
            box->open_wanted = false;
            box->report_waiting = false;
            const bool quitting = box->quit_wanted;
            box->busy_with = ControllerWorker::Call::close;
            lock.unlock();
            if (handle != nullptr) {
                link.close(handle);
                handle = nullptr;
            }
            event.kind = WorkerEvent::Kind::closed;
            sink(event);
            lock.lock();
            box->busy_with = ControllerWorker::Call::none;
            if (quitting)
                break;
            continue;
        } else {
            // Asked to open while open, or to write while closed: nothing to do.
            box->open_wanted = false;
            box->report_waiting = false;
            continue;
        }
        sink(event);
        lock.lock();
        box->busy_with = ControllerWorker::Call::none;
    }
    box->finished = true;
}

} // namespace

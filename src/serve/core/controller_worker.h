// One thread per controller for the calls no loop can wait on: open, write,
// close. The loop hands it work through a mailbox: the newest report
// replaces one not yet taken, so a slow controller skips states it had no
// time for and the last one always arrives; only a report that shows a
// timed signal's edge (a pulse's start, a blink's turn on) is not replaced
// by one that undoes that edge before it was taken: that one waits behind
// it, so that a pulse shorter than a slow write still reaches the
// controller. The worker tells the loop what happened through `sink`, from
// its own thread: the sink posts to the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/output_mask.h"
#include "serve/core/controller_link.h"

// What the worker tells the loop. A write that succeeds is not among them:
// the loop looks for those itself (progress), so that a write wakes no one.
struct WorkerEvent {
    // taken: a report was taken from the mailbox, when asked for (see
    // wake_when_taken).
    enum class Kind { opened, open_failed, write_failed, closed, taken };
    Kind kind = Kind::closed;
    OutputMask mask = 0;  // write_failed: the mask of that report
    std::string error;    // open_failed
    bool ended = false;   // closed: the worker's last word, at the end
};

using WorkerEventSink = std::function<void(const WorkerEvent& event)>;

// Reports waiting for a worker at most: past this the newest replaces the
// last, edge or not.
constexpr std::size_t MAX_REPORTS_WAITING = 8;

// One look at what the worker did: the last report the controller took
// since its handle was opened, whether that is new since the last look, and
// whether a report is still waiting or being written. Taken in one piece, so
// that a write that ends in between is never missed.
struct WorkerProgress {
    bool has_written = false;
    OutputMask written = 0;
    std::chrono::steady_clock::time_point written_at{};  // when the controller took it
    bool new_write = false;
    bool writing = false;
};

class ControllerWorker {
public:
    ControllerWorker(ControllerLink& link, WorkerEventSink sink);
    // Joins the thread: only once finished(), or when no call of it can
    // block any more.
    ~ControllerWorker();
    ControllerWorker(const ControllerWorker&) = delete;
    ControllerWorker& operator=(const ControllerWorker&) = delete;

    // Opens the controller at `path` (when it holds none).
    void open(const std::string& path);
    // Writes the mask's report when the worker is free, unless a newer one
    // comes first. `edges`: the signals whose change this report shows a
    // timed signal's edge; a newer report that undoes one of them waits
    // behind it instead of replacing it (up to MAX_REPORTS_WAITING). A
    // write that fails closes the handle.
    void write(OutputMask mask, OutputMask edges = 0);
    // Closes the handle once any report waiting is written (or at once when
    // none is); a report that comes after the close is dropped.
    void close();
    // The end: once the call under way returns, the controller is given
    // `last` unless it took that already since it was opened (with
    // `has_last`), opening it at `path` if it holds no handle (none when
    // `path` is empty), and tried again after short pauses, an open or a
    // write that fails, until `give_up`; then it is closed and the thread
    // ends, posting `closed`.
    void finish(const std::string& path, bool has_last, OutputMask last,
                std::chrono::steady_clock::time_point give_up);
    // During the end: gives up by `give_up` if that is sooner.
    void hurry(std::chrono::steady_clock::time_point give_up);
    // The end at once: closes, then ends the thread.
    void quit();
    // The thread has returned.
    bool finished() const;

    WorkerProgress progress();

    // Whether a report handed on is still waiting to be taken, unless the
    // call under way has lasted `stuck_after` already (a controller that
    // hangs). When one is, the worker tells the loop (`taken`) once it takes
    // the next report, or gives up the reports waiting.
    bool wake_when_taken(std::chrono::steady_clock::duration stuck_after);

    enum class Call { none, open, write, close };
    // The call the worker is in now.
    Call busy_with() const;

    // The mailbox the worker's thread shares with the loop.
    struct Box;

private:
    std::shared_ptr<Box> box_;
    std::thread thread_;
};

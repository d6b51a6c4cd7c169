// One thread per controller for the calls no loop can wait on: open, write,
// close. The loop hands it work through a mailbox of one: the newest report
// replaces one not yet taken, so a slow controller skips states it had no
// time for and the last one always arrives. The worker tells the loop what
// happened through `sink`, from its own thread: the sink posts to the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/output_mask.h"
#include "serve/controller_link.h"

// What the worker tells the loop. A write that succeeds is not among them:
// the loop looks for those itself (take_written), so that a write wakes no
// one.
struct WorkerEvent {
    enum class Kind { opened, open_failed, write_failed, closed };
    Kind kind = Kind::closed;
    OutputMask mask = 0;  // write_failed: the mask of that report
    std::string error;    // open_failed
};

using WorkerEventSink = std::function<void(const WorkerEvent& event)>;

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
    // comes first. A write that fails closes the handle.
    void write(OutputMask mask);
    // Closes the handle once any report waiting is written (or at once when
    // none is); a report that comes after the close is dropped.
    void close();
    // Closes, then ends the thread.
    void quit();
    // The thread has returned.
    bool finished() const;

    // The last report taken, in `mask`; true when one was taken since the
    // last call.
    bool take_written(OutputMask& mask);
    // A report is waiting or being written.
    bool writing() const;

    enum class Call { none, open, write, close };
    // The call the worker is in now.
    Call busy_with() const;

    // The mailbox the worker's thread shares with the loop.
    struct Box;

private:
    std::shared_ptr<Box> box_;
    std::thread thread_;
};

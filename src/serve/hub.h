// The heart of setoutputs-serve: the states it was given, the controllers it
// holds, and one worker per open controller with a mailbox of one report.
//
// Which state a controller gets: the newest request that addresses it. A
// STATE addresses every controller, present or not, and so replaces every
// earlier state; an @NAME STATE addresses the controllers whose serial number
// or path is NAME, and is kept for them while they are away. A controller
// that appears (or comes back) gets the newest state that addresses it; one
// that no state has addressed yet is left as it is.
//
// Each worker writes only the newest report of its mailbox, when it is free:
// a slow controller skips states it had no time for, the last one always
// arrives, and no controller waits for another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/output_mask.h"
#include "serve/controller_link.h"
#include "serve/request.h"

// What the hub tells a person: a line for each controller found, lost or
// refusing writes.
using HubLog = std::function<void(const std::string& line)>;

// The mapping file as it is now, read afresh for each state.
using MapLoader = std::function<void(OutputMap& map)>;

// A state as it was given and as it goes on the wire.
struct HeldState {
    std::string digits;
    OutputMask mask = 0;
    std::uint64_t sequence = 0;  // newer states have higher numbers
};

struct ControllerView {
    std::string path;
    std::string serial_number;
    bool open = false;
    bool has_state = false;
    std::string digits;  // the state it last received, when has_state
    OutputMask mask = 0; // and its mask
};

class Hub {
public:
    Hub(ControllerLink& link, MapLoader load_map, HubLog log);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // The reply to one request, without its final line break: "ok N", the
    // controller lines and "ok N" for ?, or the parser's "error: ...". Empty
    // for an empty line. Any thread.
    std::string answer(const Request& request);

    // Finds controllers that appeared, closes those that failed or went away,
    // and opens again those that came back. Returns the number of controllers
    // that appeared. Supervisor thread only.
    int rescan();

    // True when a controller failed a write since the last rescan, or one is
    // known that is not open: then a rescan should follow soon.
    bool wants_rescan() const;

    // True when a controller that was here is away.
    bool has_absent_controllers() const;

    // Called by a worker whose write failed (from its thread).
    void on_controller_failure(std::function<void()> notify);

    // Waits until every open controller has written its newest report, or
    // failed, or `timeout` passed. True when all were written.
    bool flush(std::chrono::milliseconds timeout);

    // Stops the workers (a write under way finishes or times out within
    // `timeout`), closes the controllers. With `final_state`, writes it to
    // every open controller first.
    void stop(std::chrono::milliseconds timeout, const HeldState* final_state = nullptr);

    std::vector<ControllerView> controllers() const;

    // A number that grows with every change a client could see: a state
    // handed on, a controller found or lost.
    std::uint64_t change_count() const;

    // Waits up to `timeout` for the change count to pass `seen`, and returns
    // it.
    std::uint64_t wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout);

private:
    struct Controller;
    void post(Controller& controller, const HeldState& state);
    void note_change();
    void start_worker(Controller& controller);
    void close_controller(Controller& controller);
    void retire(Controller& controller);
    void close_retired();
    const HeldState* state_for(const Controller& controller) const;
    HeldState make_state(const std::string& digits) const;

    ControllerLink& link_;
    MapLoader load_map_;
    HubLog log_;
    std::function<void()> notify_failure_;

    mutable std::mutex mutex_;
    std::uint64_t last_sequence_ = 0;
    std::uint64_t changes_ = 0;
    std::condition_variable changed_;
    bool has_common_ = false;
    HeldState common_;
    std::map<std::string, HeldState> named_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    // Gone while their worker was inside a write: closed once it returns.
    std::vector<std::unique_ptr<Controller>> retired_;
};

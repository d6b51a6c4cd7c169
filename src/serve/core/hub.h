// The heart of setoutputs-serve: the controllers it holds, owned by the
// server's loop, each handed what the one owner of the wanted signals
// (wanted_signals.h) says it should show. Every method runs on the loop's
// thread; the calls that block run on the scanner's thread and on one
// worker per controller, which post what happened back to the loop.
//
// Each controller is a small state machine: absent (known, not attached),
// opening, open, failing (an open or a write was refused: tried again after
// a pause that doubles up to a ceiling, or at once when the system reports a
// device), closing. Every transition goes through set_status, which logs it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/output_mask.h"
#include "serve/core/change_notice.h"
#include "serve/core/controller_link.h"
#include "serve/core/controller_names.h"
#include "serve/core/controller_worker.h"
#include "serve/core/hub_log.h"
#include "serve/core/request.h"
#include "serve/core/state_book.h"
#include "serve/core/wanted_signals.h"

enum class ControllerStatus { absent, opening, open, failing, closing };

const char* status_name(ControllerStatus status);

constexpr auto FIRST_RETRY_PAUSE = std::chrono::milliseconds(100);
constexpr auto LAST_RETRY_PAUSE = std::chrono::milliseconds(5000);
// The first requests wait this long at most for the controllers found at
// the start to open: one whose open hangs holds up no one.
constexpr auto FIRST_OPEN_WAIT = std::chrono::milliseconds(1000);
// At the end, a controller that is not open (failing, or still opening) is
// tried for this long at most: a front end's child that ends waits no longer
// for a controller that refuses it.
constexpr auto STOP_REOPEN_TIME = std::chrono::milliseconds(1500);
// A client held back by hold() waits this long at most.
constexpr auto HOLD_LIMIT = std::chrono::milliseconds(100);

struct ControllerView {
    std::string path;
    std::string serial_number;
    std::string name;   // see controller_names.h
    std::string token;  // the name as a topic level
    ControllerStatus status = ControllerStatus::absent;
    bool has_written = false;  // it took a report since it was found
    OutputMask written = 0;    // the last report it took
    OutputMask wanted = 0;     // what it should show
    std::optional<OutputMask> walk;  // shown instead while the panel's walk runs on it
    std::vector<PendingSignal> pending;  // its signals with a pulse or blink under way, or an interlock's wait
    OutputMask ruled = 0;      // its signals under an output rule
    OutputMask cut = 0;        // blinks whose time on max-on cut
    std::chrono::milliseconds next_try{0};  // failing: the time to the next try
    std::string error;         // failing: why
};

// 32 digits, one per output: signal 1 weighs 1, signal 2 weighs 2.
std::string output_digits(OutputMask mask);

// The signals with an edge to come, for ?: OUTPUT.SIGNAL:pulse|blink:on|off-in-Nms,...
std::string pending_text(const std::vector<PendingSignal>& pending);

class Hub {
public:
    Hub(asio::io_context& loop, ControllerLink& link, MapLoader load_map, HubLog log);

    // A controller that no request has addressed is written all off when it
    // is found (by default it keeps what it shows).
    void switch_off_unaddressed() { switch_off_unaddressed_ = true; }
    // The states a state file kept, taken as the first requests (see
    // kept_states.h). Before the first scan.
    void restore(const std::vector<SavedState>& states) { wanted_.restore(states); }
    // What a state file should keep now (see kept_states.h).
    std::vector<SavedState> states_to_keep() const;
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // The reply to one request, without its final line break: "ok N" (N the
    // open controllers it reached), the controller lines and "ok N" for ?, or
    // "error: ...". Empty for an empty line.
    std::string answer(const Request& request);

    // The rules every report must keep (see output_rules.h), from now on.
    void set_rules(OutputRules rules) { wanted_.set_rules(std::move(rules)); }
    const OutputRules& rules() const { return wanted_.rules(); }

    // Blinks, which never end, are refused: for a server that ends once its
    // pulses have.
    void refuse_blinks() { wanted_.refuse_blinks(); }
    // Calls `done` on the loop once no timer of a controller here has an
    // edge to come (at once when none has).
    void after_timers(std::function<void()> done) { wanted_.after_timers(std::move(done)); }

    // Back-pressure for a client that sends faster than the controllers
    // take its states: true while a controller open that `name` addresses
    // still has a report waiting for its worker (not one whose call has
    // hung for HOLD_LIMIT); `resume` is then called on the loop once none
    // has, or after HOLD_LIMIT at most. False, and no call, when none has.
    bool hold(const std::string& name, std::function<void()> resume);

    // Looks at the controllers again. `device_notice`: the system reported a
    // device, so failing controllers are tried at once.
    void rescan(bool device_notice);
    // Scans done since the start.
    int scans() const { return scans_; }

    // Calls `notice` on the loop after each change a client could see, with
    // what changed, until dropped with the number returned.
    int on_change(std::function<void(const ChangeNotice&)> notice);
    void drop_change_notice(int number);
    // Calls `done` on the loop once the first look at the controllers is
    // done and every controller found then is open or failing.
    void after_first_scan(std::function<void()> done);
    std::uint64_t change_count() const { return changes_; }
    // Tells the watchers of a change outside the hub that they show too.
    void note_outside_change() { note_change(ChangeNotice{ChangeKind::outside, std::string(), 0}); }
    // Lines for `?` from outside the hub, each ending in a line break, put
    // before the controllers.
    void add_query_lines(std::function<std::string()> lines) { query_lines_ = std::move(lines); }
    // Controllers found (opened after being away) since the start.
    std::uint64_t found_count() const { return found_; }

    std::vector<ControllerView> controllers() const;

    // The panel's walk: the controller `name` addresses (its name or path)
    // shows `step` instead of what the requests set, until it is given no
    // step; the requests are taken meanwhile as ever, so that it then shows
    // what they set, as if it had never been walked. False when no
    // controller is known by that name.
    bool show_walk(const std::string& name, std::optional<OutputMask> step);

    // True when a controller is known that is not attached.
    bool has_absent_controllers() const;

    struct StopOutcome {
        bool all_finished = true;   // every worker ended (a stalled one is named in the log)
        bool all_delivered = true;  // every controller attached took its last state
    };
    // The end: every controller attached is given what it should show (all
    // off with `off`), once more where it is failing, then closed, each
    // within `deadline`. `done` is called on the loop once every worker has
    // finished or the deadline passed, after the watchers' notice of the end.
    void stop(bool off, std::chrono::milliseconds deadline, std::function<void(const StopOutcome&)> done);
    // During the end: ends it within `deadline` from now, if it was given
    // longer.
    void hurry_stop(std::chrono::milliseconds deadline);

private:
    struct Controller;
    void hand_on_edges();
    void on_listing(const ControllerListing& listing, bool device_notice);
    void take_listing(const ControllerListing& listing, bool device_notice);
    void on_worker_event(Controller& controller, const WorkerEvent& event);
    void handle_worker_event(Controller& controller, const WorkerEvent& event);
    void set_status(Controller& controller, ControllerStatus status, const std::string& why = std::string());
    void start_open(Controller& controller);
    OutputMask hand_on(Controller& controller);
    void watch_writes();
    WorkerProgress take_progress(Controller& controller);
    bool took_last(Controller& controller);
    void wait_for_stop_deadline();
    void schedule_retry();
    void on_retry_time();
    void note_change(const ChangeNotice& notice);
    bool reports_waiting(const std::string& name);
    void release_holders(bool all);
    void watch_holders();
    void check_stopped();
    void check_settled();
    void settle_first_scan();
    static bool addresses(const std::string& name, const Controller& controller);
    std::shared_ptr<Controller> make_controller(const std::string& path);

    asio::io_context& loop_;
    ControllerLink& link_;
    HubLog log_;
    WantedSignals wanted_;
    const StateBook& book_;  // wanted_'s, read only
    ControllerNames names_;
    std::vector<std::shared_ptr<Controller>> controllers_;
    std::map<int, std::function<void(const ChangeNotice&)>> change_notices_;
    int last_notice_ = 0;
    std::vector<std::function<void()>> first_scan_waiters_;
    asio::steady_timer first_open_timer_;
    bool first_open_waited_ = false;
    std::function<std::string()> query_lines_;
    std::uint64_t changes_ = 0;
    std::uint64_t found_ = 0;
    asio::steady_timer retry_timer_;
    asio::steady_timer write_timer_;
    bool watching_writes_ = false;
    bool switch_off_unaddressed_ = false;
    // Clients held back (hold()), oldest first.
    struct Holder {
        std::string name;
        std::chrono::steady_clock::time_point until;
        std::function<void()> resume;
    };
    std::vector<Holder> holders_;
    asio::steady_timer hold_timer_;
    bool hold_timer_set_ = false;

    // The scanner: one thread that enumerates, one scan at a time.
    struct Scanner;
    std::shared_ptr<Scanner> scanner_;
    std::thread scanner_thread_;
    int scans_ = 0;
    bool library_failure_said_ = false;

    bool stopping_ = false;
    std::chrono::milliseconds stop_deadline_{0};
    std::chrono::milliseconds write_watch_interval_{0};
    asio::steady_timer stop_timer_;
    std::function<void(const StopOutcome&)> stopped_;
    // Handlers posted by other threads run only while the hub is there.
    std::shared_ptr<int> alive_;
};

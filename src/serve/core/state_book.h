// Which signals each controller should show, from every request so far, and
// the timers of the timed ones.
//
// The rule, for every kind of request: the newest request that sets a signal
// wins for that signal. A whole state sets all 64 signals of the controllers
// it addresses; a per-signal request sets only its own and keeps the rest,
// whoever set them. A request without a name addresses every controller,
// present or not; one with @NAME the controller whose name (see
// controller_names.h) or path is NAME, kept for it while it is away. A
// signal nothing was said about is off.
//
// A timed term (a pulse or a blink) sets its signals like any other, and
// its timer changes their values later, at its edges, as the same request:
// a newer request that sets a signal ends that signal's timer, and a name's
// newer request hides a timer of every controller's from that controller
// alone. Times are the loop's steady clock, given by the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/output_mask.h"
#include "serve/core/request.h"

constexpr int SIGNAL_COUNT = 64;

using SteadyTime = std::chrono::steady_clock::time_point;

// A signal whose timer has an edge to come, as a controller shows it.
struct PendingSignal {
    int output = 0;  // 1-32
    int signal = 0;  // 1 or 2
    TimerKind kind = TimerKind::pulse;
    bool interlock = false;   // held off by an interlock until next_in (kind says nothing then)
    bool next_value = false;  // the value at the next edge
    std::chrono::milliseconds next_in{0};
    std::chrono::milliseconds time_on{0};   // a blink: its time on
    std::chrono::milliseconds time_off{0};  // and its time off
};

class StateBook {
public:
    // Sets the `chosen` signals to `values` for `name` (every controller when
    // empty), and starts the request's timers at `now`. `may_be_kept`: see
    // kept_mask_for.
    void set(const std::string& name, OutputMask chosen, OutputMask values,
             const std::vector<SignalTimer>& timers = {}, SteadyTime now = {}, bool may_be_kept = true,
             RequestSource source = RequestSource::anyone);
    // Takes back what `source` set: of the `chosen` signals of `name` (every
    // controller's when empty), each whose newest request there is
    // `source`'s goes off, as that same request, its timer ended; one that a
    // newer request set, there or in another layer, keeps what that set.
    void withdraw(const std::string& name, OutputMask chosen, RequestSource source);

    // The names and paths of the controllers that are here. The timers of a
    // name that is none of them make no edges: they cost nothing while its
    // controller is away, and the next advance brings them to the time,
    // keeping their rhythm, once it is back. Until this is called every
    // name counts as here.
    void set_here(std::set<std::string> keys);
    // Makes every edge due by `now` (of the controllers here); true when any
    // was (the edges of several timers due at once are taken together).
    // However late, a timer takes a bounded number of steps.
    bool advance(SteadyTime now);
    // When the next edge is due; none without timers of controllers here.
    std::optional<SteadyTime> next_edge() const;

    // What the controller with this name and path should show.
    OutputMask mask_for(const std::string& controller_name, const std::string& path) const;
    // And what it will show once every timer it shows has ended: a pulse's
    // end, a blink off.
    OutputMask settled_mask_for(const std::string& controller_name, const std::string& path) const;
    // And what of that may be kept for the next start: a signal whose newest
    // request may not be kept counts as off.
    OutputMask kept_mask_for(const std::string& controller_name, const std::string& path) const;
    // Its signals in a timed term's first phase (a pulse under way, a blink
    // in its time on): a change of one of them is an edge the controller
    // must be shown, however briefly.
    OutputMask leading_for(const std::string& controller_name, const std::string& path) const;
    // Its signals that a blink drives.
    OutputMask blinking_for(const std::string& controller_name, const std::string& path) const;
    // Its signals with an edge to come, in the order of the outputs.
    std::vector<PendingSignal> pending_for(const std::string& controller_name, const std::string& path,
                                           SteadyTime now) const;

    // Whether any request has addressed that controller yet.
    bool addressed(const std::string& controller_name, const std::string& path) const;

    // How many names are kept, and whether this one is.
    std::size_t name_count() const { return named_.size(); }
    bool has_name(const std::string& name) const { return named_.count(name) != 0; }
    std::vector<std::string> names() const;
    std::size_t timer_count() const { return timers_; }

private:
    struct Timer {
        std::uint64_t request = 0;  // the request that started it
        OutputMask signals = 0;     // those it still drives
        SignalTimer term;
        SteadyTime next{};          // its next edge
        bool on = true;             // a blink: in its time on
    };
    // Each signal's value and the number of the request that set it (0:
    // never set), and the timers that drive some of them.
    struct Layer {
        OutputMask values = 0;
        OutputMask may_be_kept = 0;  // the signals whose request may be kept
        std::array<std::uint64_t, SIGNAL_COUNT> set_by{};
        std::array<RequestSource, SIGNAL_COUNT> source{};  // of that request
        bool any = false;
        bool here = true;  // its controller is here (the common layer always)
        std::vector<Timer> timers;
    };
    static void write(Layer& layer, OutputMask chosen, OutputMask values, std::uint64_t request, bool may_be_kept,
                      RequestSource source);
    void count_timers();
    static void end_timers(Layer& layer, OutputMask signals);
    static bool advance_layer(Layer& layer, SteadyTime now);
    // A blink's timer brought to `now`, its edges passed over.
    static void catch_up(Timer& timer, SteadyTime now);
    // The timer that drives the bit, if the request that set it has one.
    static const Timer* timer_of(const Layer& layer, int bit);
    // The layer that decides each signal for that controller.
    void deciding_layers(const std::string& controller_name, const std::string& path,
                         std::array<const Layer*, SIGNAL_COUNT>& deciding) const;

    std::uint64_t last_request_ = 0;
    Layer common_;
    std::map<std::string, Layer> named_;
    std::optional<std::set<std::string>> here_;  // none: every name
    std::size_t timers_ = 0;
};

// The one owner of what each controller should show. Every request that sets
// signals, from any front end, goes through take(); the states restored at
// the start through restore(); the timers' edges through the edge timer here.
// All of it lands in the book, on the loop, and the hub asks the book what
// each controller should show and hands that to its worker.
//
// The output rules (output_rule_step.h), which protect the hardware
// whatever drives it, are one more step in take(), at the edges and at their
// own due times, and in what each controller should show.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/output_mask.h"
#include "serve/core/kept_states.h"
#include "serve/core/output_rule_step.h"
#include "serve/core/output_rules.h"
#include "serve/core/request.h"
#include "serve/core/state_book.h"

// The mapping file as it is now, for each whole state (the server reads it
// again only once it may have changed).
using MapLoader = std::function<void(OutputMap& map)>;

// Names kept for controllers that are not here; past this a request with a
// new such name is refused.
constexpr std::size_t MAX_ABSENT_NAMES = 1024;

// The end waits this long at most for a member of an interlock that waits
// for a controller's write: a write that hangs does not hold the end.
constexpr auto LONGEST_END_WRITE_WAIT = std::chrono::milliseconds(1500);

class WantedSignals {
public:
    // `edges` is called on the loop after timers' edges changed the book.
    WantedSignals(asio::io_context& loop, MapLoader load_map, std::function<void()> edges);
    WantedSignals(const WantedSignals&) = delete;
    WantedSignals& operator=(const WantedSignals&) = delete;

    // The rules every report must keep from now on, in place of those before;
    // the controllers are handed what changed, as at the edges.
    void set_rules(OutputRules rules);
    const OutputRules& rules() const { return rules_; }

    // Blinks, which never end, are refused.
    void refuse_blinks() { refuse_blinks_ = true; }

    // Takes a state or a per-signal request into the book: empty when taken,
    // or the whole error reply. `named_here`: a controller here answers to
    // the request's name. `rules_changed`: the signals beyond the request's
    // that the rules changed for the controllers it addresses.
    std::string take(const Request& request, bool named_here, OutputMask* rules_changed = nullptr);

    // The states a state file kept, as the first requests (see
    // kept_states.h). Before the first look at the controllers.
    void restore(const std::vector<SavedState>& states);
    // What a state file should keep now (see kept_states.h).
    std::vector<SavedState> states_to_keep(const std::vector<KeepableController>& controllers) const;

    // The names and paths of the controllers here (see StateBook::set_here),
    // whose timers are brought to the time; `controllers` pairs them.
    void set_here(std::set<std::string> keys, const std::vector<RuledControllerKey>& controllers = {});
    // The controller with this name and path took a report with `mask` at
    // `time` (`settled`: nothing else is waiting for it): an interlock's
    // wait counts from there.
    void written(const std::string& controller_name, const std::string& path, OutputMask mask, bool settled,
                 SteadyTime time);
    // Calls `done` on the loop once no timer of a controller here has an
    // edge to come and no interlock holds a member back (at once when none
    // has).
    void after_timers(std::function<void()> done);
    // The end: no more edges.
    void stop();

    // What the controller with this name and path should show now, and once
    // its timers have ended (a pulse's end, a blink off): what the hub hands
    // its worker. A rule shapes these too.
    OutputMask mask_for(const std::string& controller_name, const std::string& path) const
    {
        return step_.active() ? step_.mask_for(book_, controller_name, path) : book_.mask_for(controller_name, path);
    }
    OutputMask settled_mask_for(const std::string& controller_name, const std::string& path) const
    {
        return step_.settled_mask_for(book_, controller_name, path);
    }
    // The panel's walk: the controller shows `walk` instead, under the same
    // rules, until it is given none; what it shows of a step.
    void show_walk(const std::string& controller_name, const std::string& path, std::optional<OutputMask> walk);
    OutputMask walk_mask_for(const std::string& controller_name, const std::string& path, OutputMask walk) const
    {
        return step_.active() ? step_.walk_mask_for(controller_name, path, walk) : walk;
    }
    // Its signals with an edge to come, and those an interlock holds back.
    std::vector<PendingSignal> pending_for(const std::string& controller_name, const std::string& path,
                                           SteadyTime now) const
    {
        return step_.pending_for(book_, controller_name, path, now);
    }
    // The rules' step, for what is shown of it.
    const OutputRuleStep& rule_step() const { return step_; }

    // The book as it is, for what the hub shows of it.
    const StateBook& book() const { return book_; }

private:
    void schedule_edges();
    void on_edge_time();

    asio::io_context& loop_;
    MapLoader load_map_;
    std::function<void()> edges_;
    StateBook book_;
    OutputRules rules_;
    OutputRuleStep step_;
    std::set<std::string> restored_names_;
    bool refuse_blinks_ = false;
    bool stopped_ = false;
    asio::steady_timer edge_timer_;
    std::optional<SteadyTime> edge_due_;  // what edge_timer_ waits for
    std::vector<std::function<void()>> timer_waiters_;
    SteadyTime waiters_since_{};  // when the first of them came
    // Handlers of the edge timer run only while this is there.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

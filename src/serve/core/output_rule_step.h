// The output rules (output_rules.h) applied to what the book says each
// controller should show: the step between the book and every report.
//
// An interlock lets at most one of its signals on. A request (or a timer's
// edge, which counts as its request) that switches one on switches the
// others off in the book, as part of it; when it switches on several, the
// one listed first wins. Where the rule has a wait, the newcomer is held off
// until every other member has been off for it, counted from the report the
// controller took (written()) that showed the last of them off: until such a
// report is known (a controller just found, or one still writing), its time
// to come is not known either.
//
// max-on switches a signal off once it has been on for the rule's time,
// however it came on. A plain on (a request, a pulse) is written off in the
// book; a blink's time on is only cut, and the blink goes on. A request that
// sets a signal on while it is on does not restart its time.
//
// The step keeps, for each controller here that a rule applies to, what it
// was last shown and since when; it is told the time by its caller.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/output_mask.h"
#include "serve/core/output_rules.h"
#include "serve/core/state_book.h"

// A controller here, as the rules know it: a rule with @CONTROLLER applies
// to the controller whose name or path that is.
struct RuledControllerKey {
    std::string name;
    std::string path;
};

class OutputRuleStep {
public:
    // The rules from `now` on, for the controllers here: where two members of
    // an interlock are on, the first listed wins and the others are written
    // off. A signal that stays under max-on keeps its time on (and a blink's
    // time on stays cut); one that comes under it counts from `now`. The
    // signals it wrote off.
    OutputMask set_rules(const OutputRules& rules, StateBook& book, SteadyTime now);
    // Whether there are rules at all: without, the step does nothing.
    bool active() const { return !rules_.empty(); }

    // The controllers here; those new to the step start from what the book
    // says now.
    void set_controllers(const std::vector<RuledControllerKey>& controllers, StateBook& book, SteadyTime now);

    // After a request `name` (every controller when empty) was set in the
    // book, switching `switched_on` on: the interlocks' other members written
    // off as part of it, and the controllers it addresses decided. The
    // signals written off or shown differently beyond the request's.
    OutputMask take(const std::string& name, OutputMask switched_on, StateBook& book, SteadyTime now);
    // The controller took a report with `mask` at `time`; `settled`: its
    // worker has no other report waiting or being written.
    void written(const std::string& name, const std::string& path, OutputMask mask, bool settled, SteadyTime time);
    // After timers' edges, or at the step's own due time: every controller
    // decided again. True when what any of them should show changed.
    bool decide_all(StateBook& book, SteadyTime now);
    // The panel's walk on that controller: `walk` shown instead of the book's
    // mask, under the same rules (though nothing of it is written off in the
    // book), until it is given none.
    void set_walk(const std::string& controller_name, const std::string& path, std::optional<OutputMask> walk,
                  StateBook& book, SteadyTime now);
    // What a walk's step shows of `walk` under the rules, as last decided.
    OutputMask walk_mask_for(const std::string& controller_name, const std::string& path, OutputMask walk) const;
    // When a wait ends or a signal is cut next; none without either.
    std::optional<SteadyTime> next_due() const;
    // Whether an interlock holds a member back on any controller here; and
    // one until a report the controller takes shows the others off.
    bool holds_back() const;
    bool awaits_write() const;
    // Whether an interlock holds a member back until a known time (not only
    // until a controller's write shows the others off).
    bool holds_back_until_a_time() const;

    // What the controller should show, as last decided (the book's mask,
    // first listed member of an interlock alone, for a controller not here).
    OutputMask mask_for(const StateBook& book, const std::string& controller_name, const std::string& path) const;
    // And once every timer has ended, as the end leaves it: a signal under
    // max-on off, of an interlock the member shown (one still waiting off).
    OutputMask settled_mask_for(const StateBook& book, const std::string& controller_name,
                                const std::string& path) const;
    // The signals it holds back, the interlock's waiting ones and those
    // max-on cut, for what is shown of them.
    OutputMask waiting_for(const std::string& controller_name) const;
    OutputMask cut_for(const std::string& controller_name) const;
    // The signals under a rule for that controller.
    OutputMask ruled_for(const std::string& controller_name, const std::string& path) const;
    // The book's pending signals, with each waiting member of an interlock.
    std::vector<PendingSignal> pending_for(const StateBook& book, const std::string& controller_name,
                                           const std::string& path, SteadyTime now) const;

    // What a restart may bring back of a state kept for `name`: nothing
    // under max-on, of an interlock its first listed member that was on.
    OutputMask restorable(const std::string& name, OutputMask mask) const;

private:
    struct RuleState {
        std::size_t rule = 0;  // in rules_
        OutputMask members = 0;
        // An interlock: the member held back, and when it may come (not
        // known until a report the controller took shows the others off).
        OutputMask waiting = 0;
        std::optional<SteadyTime> ready;
        // max-on: since when its signal is on.
        SteadyTime on_at{};
    };
    struct Controller {
        RuledControllerKey key;
        std::vector<RuleState> rules;
        OutputMask book = 0;     // the book's mask when last decided
        OutputMask allowed = 0;  // and as the interlocks let it, before max-on
        OutputMask shown = 0;    // what it should show
        OutputMask cut = 0;      // blinks' times on (and walks' steps) cut by max-on
        std::optional<OutputMask> walk;  // shown instead of the book's mask
        std::optional<SteadyTime> due;
        // The signals the controller took off, in a report after which
        // nothing else was waiting, and since when, by bit.
        OutputMask taken_off = 0;
        std::array<SteadyTime, 8 * sizeof(OutputMask)> off_since{};
    };

    bool applies(const OutputRule& rule, const std::string& name, const std::string& path) const;
    // What the controller is to show before the rules: the book's mask, or
    // the walk's step.
    static OutputMask source(const Controller& controller, const StateBook& book);
    OutputMask first_listed_only(OutputMask mask, const std::string& name, const std::string& path) const;
    void start(Controller& controller, const StateBook& book, SteadyTime now) const;
    // Decides what the controller shows at `now`; `requested`: the signals a
    // request switched on. The signals it wrote off into the book.
    OutputMask decide(Controller& controller, OutputMask requested, StateBook& book, SteadyTime now) const;
    OutputMask first_listed(const OutputRule& rule, OutputMask among) const;
    const Controller* controller_named(const std::string& controller_name) const;

    std::vector<OutputRule> rules_;
    std::vector<Controller> controllers_;
};

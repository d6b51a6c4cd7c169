#include "serve/core/output_rule_step.h"

#include <algorithm>
#include <bit>

namespace {

OutputMask rule_members(const OutputRule& rule)
{
    OutputMask members = 0;
    for (const RuleSignal& signal : rule.signals)
        members |= rule_signal_bit(signal);
    return members;
}

} // namespace

bool OutputRuleStep::applies(const OutputRule& rule, const std::string& name, const std::string& path) const
{
    return rule.controller.empty() || rule.controller == name || (!path.empty() && rule.controller == path);
}

OutputMask OutputRuleStep::first_listed(const OutputRule& rule, OutputMask among) const
{
    for (const RuleSignal& signal : rule.signals) {
        if ((among & rule_signal_bit(signal)) != 0)
            return rule_signal_bit(signal);
    }
    return 0;
}

OutputMask OutputRuleStep::source(const Controller& controller, const StateBook& book)
{
    return controller.walk ? *controller.walk : book.mask_for(controller.key.name, controller.key.path);
}

// Of each interlock, the first listed member on alone.
OutputMask OutputRuleStep::first_listed_only(OutputMask mask, const std::string& name, const std::string& path) const
{
    for (const OutputRule& rule : rules_) {
        if (rule.kind == OutputRuleKind::interlock && applies(rule, name, path)) {
            const OutputMask on = mask & rule_members(rule);
            mask &= ~(on & ~first_listed(rule, on));
        }
    }
    return mask;
}

const OutputRuleStep::Controller* OutputRuleStep::controller_named(const std::string& controller_name) const
{
    for (const Controller& controller : controllers_) {
        if (controller.key.name == controller_name)
            return &controller;
    }
    return nullptr;
}

// A controller the step has not decided for yet: what the book says now is
// what it shows, its signals on from now.
void OutputRuleStep::start(Controller& controller, const StateBook& book, SteadyTime now) const
{
    controller.rules.clear();
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const OutputRule& rule = rules_[i];
        if (!applies(rule, controller.key.name, controller.key.path))
            continue;
        RuleState state;
        state.rule = i;
        state.members = rule_members(rule);
        state.on_at = now;
        controller.rules.push_back(std::move(state));
    }
    controller.book = source(controller, book);
    controller.allowed = controller.book;
    controller.shown = controller.book;
    controller.cut = 0;
    controller.due.reset();
}

OutputMask OutputRuleStep::decide(Controller& controller, OutputMask requested, StateBook& book, SteadyTime now) const
{
    if (controller.rules.empty())
        return 0;
    const std::string& name = controller.key.name;
    // A walk's step is shown under the rules too, but it is not the book's:
    // nothing of it is written off there.
    const bool walking = controller.walk.has_value();
    OutputMask wrote = 0;
    OutputMask book_mask = source(controller, book);
    OutputMask mask = book_mask;
    // An interlock's newcomer wins, in the book: the others are written off
    // (ending their timers); of several, or where none is new, the first
    // listed.
    const OutputMask newly = (book_mask & ~controller.book) | (requested & book_mask);
    for (const RuleState& state : controller.rules) {
        const OutputRule& rule = rules_[state.rule];
        const OutputMask on = book_mask & state.members;
        if (rule.kind != OutputRuleKind::interlock || std::popcount(on) < 2)
            continue;
        const OutputMask others = on & ~first_listed(rule, (newly & on) != 0 ? newly & on : on);
        mask &= ~others;
        if (!walking) {
            book.set(name, others, 0, {}, now);
            book_mask &= ~others;
            wrote |= others;
        }
    }
    // A blink's time on that max-on cut stays cut until the blink goes off
    // or a request sets it on again.
    controller.cut &= mask & ~requested;
    mask &= ~controller.cut;
    std::optional<SteadyTime> due;
    const auto due_at = [&due](SteadyTime time) {
        if (!due || time < *due)
            due = time;
    };
    // An interlock's member on comes on once every other one has been off
    // for the wait, counted from the report the controller took that showed
    // them off; a member shown now may not have reached it yet.
    for (RuleState& state : controller.rules) {
        const OutputRule& rule = rules_[state.rule];
        if (rule.kind != OutputRuleKind::interlock)
            continue;
        state.waiting = 0;
        state.ready.reset();
        const OutputMask on = mask & state.members;
        if (on == 0 || (controller.shown & on) != 0 || rule.time.count() == 0)
            continue;
        const OutputMask others = state.members & ~on;
        bool known = (controller.taken_off & others) == others;
        SteadyTime ready = now;
        for (OutputMask rest = others; known && rest != 0; rest &= rest - 1)
            ready = std::max(ready, controller.off_since[static_cast<std::size_t>(std::countr_zero(rest))] + rule.time);
        if (!known || now < ready) {
            mask &= ~on;
            state.waiting = on;
            if (known) {
                state.ready = ready;
                due_at(ready);
            }
        }
    }
    // max-on, counted from when the signal came on here.
    const OutputMask allowed_before = controller.allowed;
    const OutputMask allowed = mask;
    OutputMask blinking = 0;
    bool blinking_known = false;
    for (RuleState& state : controller.rules) {
        const OutputRule& rule = rules_[state.rule];
        if (rule.kind != OutputRuleKind::max_on || (mask & state.members) == 0)
            continue;
        if ((allowed_before & state.members) == 0)
            state.on_at = now;
        if (now < state.on_at + rule.time) {
            due_at(state.on_at + rule.time);
            continue;
        }
        mask &= ~state.members;
        if (!blinking_known && !walking) {
            blinking = book.blinking_for(name, controller.key.path);
            blinking_known = true;
        }
        if (walking || (blinking & state.members) != 0) {
            controller.cut |= state.members;
        } else {
            book.set(name, state.members, 0, {}, now);
            book_mask &= ~state.members;
            wrote |= state.members;
        }
    }
    // A signal cut now comes on anew when it is let on again.
    controller.allowed = allowed & mask;
    // What it shows now may reach the controller.
    controller.taken_off &= ~mask;
    controller.book = book_mask;
    controller.shown = mask;
    controller.due = due;
    return wrote;
}

OutputMask OutputRuleStep::set_rules(const OutputRules& rules, StateBook& book, SteadyTime now)
{
    const std::vector<OutputRule> before = std::move(rules_);
    rules_ = rules.rules;
    OutputMask changed = 0;
    for (Controller& controller : controllers_) {
        // What it shows now is where the new rules begin.
        const OutputMask shown = controller.shown;
        const OutputMask cut = controller.cut;
        const bool had_rules = !controller.rules.empty();
        const std::vector<RuleState> states = std::move(controller.rules);
        start(controller, book, now);
        if (had_rules) {
            controller.allowed = shown;
            controller.shown = shown;
        }
        // A signal that stays under max-on keeps its time on, and a blink's
        // time on cut stays cut.
        for (RuleState& state : controller.rules) {
            if (rules_[state.rule].kind != OutputRuleKind::max_on)
                continue;
            for (const RuleState& old : states) {
                if (before[old.rule].kind == OutputRuleKind::max_on && old.members == state.members) {
                    state.on_at = old.on_at;
                    controller.cut |= cut & state.members;
                }
            }
        }
        changed |= decide(controller, 0, book, now);
        changed |= shown ^ controller.shown;
    }
    return changed;
}

void OutputRuleStep::set_controllers(const std::vector<RuledControllerKey>& controllers, StateBook& book,
                                     SteadyTime now)
{
    std::vector<Controller> kept;
    kept.reserve(controllers.size());
    for (const RuledControllerKey& key : controllers) {
        const auto known = std::find_if(controllers_.begin(), controllers_.end(), [&key](const Controller& known) {
            return known.key.name == key.name && known.key.path == key.path;
        });
        if (known != controllers_.end()) {
            kept.push_back(std::move(*known));
            continue;
        }
        // What a controller just found shows is not known: its signals come
        // on from now, as the rules let them. One under another name at a
        // path known (its serial number changed) took what it was written
        // there.
        Controller controller;
        controller.key = key;
        start(controller, book, now);
        controller.allowed = 0;
        controller.shown = 0;
        const auto same_path = std::find_if(controllers_.begin(), controllers_.end(), [&key](const Controller& known) {
            return !key.path.empty() && known.key.path == key.path;
        });
        if (same_path != controllers_.end()) {
            controller.taken_off = same_path->taken_off;
            controller.off_since = same_path->off_since;
        }
        kept.push_back(std::move(controller));
    }
    controllers_ = std::move(kept);
}

void OutputRuleStep::set_walk(const std::string& controller_name, const std::string& path,
                              std::optional<OutputMask> walk, StateBook& book, SteadyTime now)
{
    for (Controller& controller : controllers_) {
        if (controller.key.name == controller_name && controller.key.path == path) {
            controller.walk = walk;
            decide(controller, 0, book, now);
        }
    }
}

OutputMask OutputRuleStep::walk_mask_for(const std::string& controller_name, const std::string& path,
                                         OutputMask walk) const
{
    const Controller* controller = controller_named(controller_name);
    if (controller != nullptr && controller->key.path == path && controller->walk == walk &&
        !controller->rules.empty())
        return controller->shown;
    return first_listed_only(walk, controller_name, path);
}

OutputMask OutputRuleStep::take(const std::string& name, OutputMask switched_on, StateBook& book, SteadyTime now)
{
    OutputMask changed = 0;
    // The interlocks' other members off in the request's own layer (the
    // rule's controller's, for a request to every controller), as part of
    // it, so that they do not come back when it ends.
    for (const OutputRule& rule : rules_) {
        if (rule.kind != OutputRuleKind::interlock)
            continue;
        const OutputMask members = rule_members(rule);
        const OutputMask newcomers = switched_on & members;
        if (newcomers == 0)
            continue;
        const std::string* layer = &name;
        if (name.empty())
            layer = &rule.controller;
        else if (!rule.controller.empty() && rule.controller != name &&
                 std::none_of(controllers_.begin(), controllers_.end(), [&](const Controller& controller) {
                     return (controller.key.name == name || controller.key.path == name) &&
                            applies(rule, controller.key.name, controller.key.path);
                 }))
            continue;  // a controller the rule is not for
        const OutputMask others = members & ~first_listed(rule, newcomers);
        book.set(*layer, others, 0, {}, now);
        changed |= others;
    }
    for (Controller& controller : controllers_) {
        if (name.empty() || controller.key.name == name || controller.key.path == name) {
            const OutputMask shown = controller.shown;
            changed |= decide(controller, switched_on, book, now);
            changed |= shown ^ controller.shown;
        }
    }
    return changed;
}

void OutputRuleStep::written(const std::string& name, const std::string& path, OutputMask mask, bool settled,
                             SteadyTime time)
{
    for (Controller& controller : controllers_) {
        if (controller.key.name != name || controller.key.path != path)
            continue;
        controller.taken_off &= ~mask;
        // A report that others follow may be older than what it was shown
        // since: only the last one counts.
        if (!settled)
            continue;
        // What it shows under rules may not have been handed on yet;
        // without them it is the book's, as written.
        const OutputMask off = ~mask & (controller.rules.empty() ? ~OutputMask{0} : ~controller.shown);
        for (OutputMask newly = off & ~controller.taken_off; newly != 0; newly &= newly - 1)
            controller.off_since[static_cast<std::size_t>(std::countr_zero(newly))] = time;
        controller.taken_off = off;
    }
}

bool OutputRuleStep::decide_all(StateBook& book, SteadyTime now)
{
    bool changed = false;
    for (Controller& controller : controllers_) {
        const OutputMask shown = controller.shown;
        const OutputMask wrote = decide(controller, 0, book, now);
        changed = changed || wrote != 0 || shown != controller.shown;
    }
    return changed;
}

std::optional<SteadyTime> OutputRuleStep::next_due() const
{
    std::optional<SteadyTime> first;
    for (const Controller& controller : controllers_) {
        if (controller.due && (!first || *controller.due < *first))
            first = controller.due;
    }
    return first;
}

OutputMask OutputRuleStep::mask_for(const StateBook& book, const std::string& controller_name,
                                    const std::string& path) const
{
    const Controller* controller = active() ? controller_named(controller_name) : nullptr;
    if (controller != nullptr && controller->key.path == path && !controller->rules.empty() && !controller->walk)
        return controller->shown;
    const OutputMask mask = book.mask_for(controller_name, path);
    if (!active() || (controller != nullptr && !controller->walk))
        return mask;
    // Not here, or walked: of an interlock, the first listed member on.
    return first_listed_only(mask, controller_name, path);
}

bool OutputRuleStep::holds_back() const
{
    return std::any_of(controllers_.begin(), controllers_.end(), [](const Controller& controller) {
        return std::any_of(controller.rules.begin(), controller.rules.end(),
                           [](const RuleState& state) { return state.waiting != 0; });
    });
}

bool OutputRuleStep::holds_back_until_a_time() const
{
    return std::any_of(controllers_.begin(), controllers_.end(), [](const Controller& controller) {
        return std::any_of(controller.rules.begin(), controller.rules.end(),
                           [](const RuleState& state) { return state.waiting != 0 && state.ready; });
    });
}

bool OutputRuleStep::awaits_write() const
{
    return std::any_of(controllers_.begin(), controllers_.end(), [](const Controller& controller) {
        return std::any_of(controller.rules.begin(), controller.rules.end(),
                           [](const RuleState& state) { return state.waiting != 0 && !state.ready; });
    });
}

OutputMask OutputRuleStep::settled_mask_for(const StateBook& book, const std::string& controller_name,
                                            const std::string& path) const
{
    OutputMask mask = book.settled_mask_for(controller_name, path) & ~waiting_for(controller_name);
    for (const OutputRule& rule : rules_) {
        if (!applies(rule, controller_name, path))
            continue;
        const OutputMask on = mask & rule_members(rule);
        mask &= rule.kind == OutputRuleKind::max_on ? ~on : ~(on & ~first_listed(rule, on));
    }
    return mask;
}

OutputMask OutputRuleStep::waiting_for(const std::string& controller_name) const
{
    OutputMask waiting = 0;
    if (const Controller* controller = controller_named(controller_name)) {
        for (const RuleState& state : controller->rules)
            waiting |= state.waiting;
    }
    return waiting;
}

OutputMask OutputRuleStep::cut_for(const std::string& controller_name) const
{
    const Controller* controller = controller_named(controller_name);
    return controller != nullptr ? controller->cut : 0;
}

OutputMask OutputRuleStep::ruled_for(const std::string& controller_name, const std::string& path) const
{
    OutputMask ruled = 0;
    for (const OutputRule& rule : rules_) {
        if (applies(rule, controller_name, path))
            ruled |= rule_members(rule);
    }
    return ruled;
}

std::vector<PendingSignal> OutputRuleStep::pending_for(const StateBook& book, const std::string& controller_name,
                                                       const std::string& path, SteadyTime now) const
{
    std::vector<PendingSignal> pending = book.pending_for(controller_name, path, now);
    const Controller* controller = controller_named(controller_name);
    if (controller == nullptr)
        return pending;
    for (const RuleState& state : controller->rules) {
        if (state.waiting == 0)
            continue;
        for (const RuleSignal& signal : rules_[state.rule].signals) {
            if (rule_signal_bit(signal) != state.waiting)
                continue;
            // In place of its own timer's line, if it has one.
            pending.erase(std::remove_if(pending.begin(), pending.end(),
                                         [&signal](const PendingSignal& other) {
                                             return other.output == signal.output && other.signal == signal.signal;
                                         }),
                          pending.end());
            PendingSignal waiting;
            waiting.output = signal.output;
            waiting.signal = signal.signal;
            waiting.interlock = true;
            waiting.next_value = true;
            // Until the controller took the others off, the whole wait.
            waiting.next_in = state.ready ? std::max(std::chrono::milliseconds(0),
                                                     std::chrono::ceil<std::chrono::milliseconds>(*state.ready - now))
                                          : std::chrono::ceil<std::chrono::milliseconds>(rules_[state.rule].time);
            pending.push_back(waiting);
        }
    }
    std::stable_sort(pending.begin(), pending.end(), [](const PendingSignal& a, const PendingSignal& b) {
        return a.output != b.output ? a.output < b.output : a.signal < b.signal;
    });
    return pending;
}

OutputMask OutputRuleStep::restorable(const std::string& name, OutputMask mask) const
{
    for (const OutputRule& rule : rules_) {
        if (!applies(rule, name, std::string()))
            continue;
        const OutputMask on = mask & rule_members(rule);
        mask &= rule.kind == OutputRuleKind::max_on ? ~on : ~(on & ~first_listed(rule, on));
    }
    return mask;
}

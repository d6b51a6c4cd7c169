#include "serve/core/wanted_signals.h"

#include <algorithm>
#include <chrono>

#include <asio/post.hpp>

namespace {

constexpr OutputMask ALL_SIGNALS = ~OutputMask{0};

} // namespace

WantedSignals::WantedSignals(asio::io_context& loop, MapLoader load_map, std::function<void()> edges)
    : loop_(loop), load_map_(std::move(load_map)), edges_(std::move(edges)), edge_timer_(loop)
{
}

std::string WantedSignals::take(const Request& request, bool named_here, OutputMask* rules_changed)
{
    if (refuse_blinks_ && std::any_of(request.timers.begin(), request.timers.end(), [](const SignalTimer& timer) {
            return timer.kind == TimerKind::blink;
        }))
        return "error: a blink never ends, and this server ends once its pulses have: send blinks to a server "
               "on a socket";
    // Names for controllers that are not here are kept, up to a limit.
    if (!request.name.empty() && !book_.has_name(request.name) && book_.name_count() >= MAX_ABSENT_NAMES &&
        !named_here)
        return "error: " + std::to_string(MAX_ABSENT_NAMES) +
               " names are kept already for controllers that are not here; a state without a name forgets them";
    const auto now = std::chrono::steady_clock::now();
    OutputMask switched_on = 0;
    if (request.kind == RequestKind::state) {
        OutputMap map;
        reset_output_map(map);
        load_map_(map);
        switched_on = build_output_mask(request.digits, map);
        book_.set(request.name, ALL_SIGNALS, switched_on, {}, now, request.may_be_kept, request.source);
    } else if (request.withdraw) {
        book_.withdraw(request.name, request.chosen, request.source);
    } else {
        switched_on = request.chosen & request.values;
        book_.set(request.name, request.chosen, request.values, request.timers, now, request.may_be_kept,
                  request.source);
    }
    if (step_.active()) {
        const OutputMask changed = step_.take(request.name, switched_on, book_, now);
        if (rules_changed != nullptr)
            *rules_changed = changed;
    }
    schedule_edges();
    return std::string();
}

void WantedSignals::set_rules(OutputRules rules)
{
    rules_ = std::move(rules);
    const OutputMask changed = step_.set_rules(rules_, book_, std::chrono::steady_clock::now());
    schedule_edges();
    if (changed != 0 && !stopped_)
        edges_();
}

void WantedSignals::show_walk(const std::string& controller_name, const std::string& path,
                              std::optional<OutputMask> walk)
{
    step_.set_walk(controller_name, path, walk, book_, std::chrono::steady_clock::now());
    schedule_edges();
}

void WantedSignals::restore(const std::vector<SavedState>& states)
{
    // Nothing under max-on comes back, and of an interlock only the first
    // listed member that was on.
    std::vector<SavedState> allowed = states;
    for (SavedState& state : allowed)
        state.mask = step_.restorable(state.name, state.mask);
    const std::set<std::string> names = restore_kept_states(book_, allowed);
    restored_names_.insert(names.begin(), names.end());
}

std::vector<SavedState> WantedSignals::states_to_keep(const std::vector<KeepableController>& controllers) const
{
    return ::states_to_keep(book_, controllers, restored_names_);
}

void WantedSignals::set_here(std::set<std::string> keys, const std::vector<RuledControllerKey>& controllers)
{
    const auto now = std::chrono::steady_clock::now();
    book_.set_here(std::move(keys));
    book_.advance(now);
    step_.set_controllers(controllers, book_, now);
    if (step_.active())
        step_.decide_all(book_, now);
    schedule_edges();
}

void WantedSignals::written(const std::string& controller_name, const std::string& path, OutputMask mask,
                            bool settled, SteadyTime time)
{
    if (stopped_)
        return;
    // Kept without rules too, for rules that come later.
    step_.written(controller_name, path, mask, settled, time);
    if (step_.active() && step_.decide_all(book_, std::chrono::steady_clock::now()))
        edges_();
    schedule_edges();
}

// The timer waits for the book's next edge; it is set again only when that
// changes.
void WantedSignals::schedule_edges()
{
    std::optional<SteadyTime> next = stopped_ ? std::nullopt : book_.next_edge();
    // A member an interlock holds back is waited for; a cut is not: the end
    // leaves a signal under max-on off anyway. One that waits for a
    // controller's write is waited for a while only: the write may hang.
    bool held = step_.active() && !stopped_ && step_.holds_back_until_a_time();
    std::optional<SteadyTime> write_wait_end;
    if (!held && step_.active() && !stopped_ && !timer_waiters_.empty() && step_.awaits_write()) {
        write_wait_end = waiters_since_ + LONGEST_END_WRITE_WAIT;
        held = std::chrono::steady_clock::now() < *write_wait_end;
    }
    if (!next && !timer_waiters_.empty() && !held) {
        auto waiters = std::move(timer_waiters_);
        timer_waiters_.clear();
        for (auto& done : waiters)
            asio::post(loop_, std::move(done));
    }
    if (!stopped_ && step_.active()) {
        std::optional<SteadyTime> due = step_.next_due();
        if (held && write_wait_end && (!due || *write_wait_end < *due))
            due = write_wait_end;
        if (due && (!next || *due < *next))
            next = due;
    }
    if (next == edge_due_)
        return;
    edge_due_ = next;
    if (!next) {
        edge_timer_.cancel();
        return;
    }
    edge_timer_.expires_at(*next);
    edge_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (!error && alive.lock())
            on_edge_time();
    });
}

void WantedSignals::after_timers(std::function<void()> done)
{
    if (timer_waiters_.empty())
        waiters_since_ = std::chrono::steady_clock::now();
    timer_waiters_.push_back(std::move(done));
    schedule_edges();
}

// Every edge due now, for every controller, handed on at once.
void WantedSignals::on_edge_time()
{
    edge_due_.reset();
    if (stopped_)
        return;
    const auto now = std::chrono::steady_clock::now();
    bool changed = book_.advance(now);
    if (step_.active())
        changed = step_.decide_all(book_, now) || changed;
    if (changed)
        edges_();
    schedule_edges();
}

void WantedSignals::stop()
{
    stopped_ = true;
    edge_timer_.cancel();
}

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

std::string WantedSignals::take(const Request& request, bool named_here)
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
    if (request.kind == RequestKind::state) {
        OutputMap map;
        reset_output_map(map);
        load_map_(map);
        book_.set(request.name, ALL_SIGNALS, build_output_mask(request.digits, map), {}, now, request.may_be_kept,
                  request.source);
    } else if (request.withdraw) {
        book_.withdraw(request.name, request.chosen, request.source);
    } else {
        book_.set(request.name, request.chosen, request.values, request.timers, now, request.may_be_kept,
                  request.source);
    }
    schedule_edges();
    return std::string();
}

void WantedSignals::restore(const std::vector<SavedState>& states)
{
    const std::set<std::string> names = restore_kept_states(book_, states);
    restored_names_.insert(names.begin(), names.end());
}

std::vector<SavedState> WantedSignals::states_to_keep(const std::vector<KeepableController>& controllers) const
{
    return ::states_to_keep(book_, controllers, restored_names_);
}

void WantedSignals::set_here(std::set<std::string> keys)
{
    book_.set_here(std::move(keys));
    book_.advance(std::chrono::steady_clock::now());
    schedule_edges();
}

// The timer waits for the book's next edge; it is set again only when that
// changes.
void WantedSignals::schedule_edges()
{
    const std::optional<SteadyTime> next = stopped_ ? std::nullopt : book_.next_edge();
    if (!next && !timer_waiters_.empty()) {
        auto waiters = std::move(timer_waiters_);
        timer_waiters_.clear();
        for (auto& done : waiters)
            asio::post(loop_, std::move(done));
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
    timer_waiters_.push_back(std::move(done));
    schedule_edges();
}

// Every edge due now, for every controller, handed on at once.
void WantedSignals::on_edge_time()
{
    edge_due_.reset();
    if (stopped_)
        return;
    if (book_.advance(std::chrono::steady_clock::now()))
        edges_();
    schedule_edges();
}

void WantedSignals::stop()
{
    stopped_ = true;
    edge_timer_.cancel();
}

#include "serve/core/state_book.h"

#include <algorithm>

void StateBook::write(Layer& layer, OutputMask chosen, OutputMask values, std::uint64_t request, bool may_be_kept,
                      RequestSource source)
{
    layer.values = (layer.values & ~chosen) | (values & chosen);
    layer.may_be_kept = (layer.may_be_kept & ~chosen) | (may_be_kept ? chosen : 0);
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit) {
        if ((chosen >> bit) & 1U) {
            layer.set_by[static_cast<std::size_t>(bit)] = request;
            layer.source[static_cast<std::size_t>(bit)] = source;
        }
    }
    layer.any = layer.any || chosen != 0;
}

void StateBook::end_timers(Layer& layer, OutputMask signals)
{
    for (Timer& timer : layer.timers)
        timer.signals &= ~signals;
    layer.timers.erase(std::remove_if(layer.timers.begin(), layer.timers.end(),
                                      [](const Timer& timer) { return timer.signals == 0; }),
                       layer.timers.end());
}

void StateBook::set(const std::string& name, OutputMask chosen, OutputMask values,
                    const std::vector<SignalTimer>& timers, SteadyTime now, bool may_be_kept,
                    RequestSource source)
{
    const std::uint64_t request = ++last_request_;
    Layer& layer = name.empty() ? common_ : named_[name];
    layer.here = name.empty() || !here_ || here_->count(name) != 0;
    // The newest request wins: the timers of the signals it sets end, for
    // every controller when it addresses every one.
    end_timers(layer, chosen);
    if (name.empty()) {
        for (auto& [ignored, named] : named_)
            end_timers(named, chosen);
    }
    write(layer, chosen, values, request, may_be_kept, source);
    for (const SignalTimer& term : timers) {
        if ((term.signals & chosen) != 0)
            layer.timers.push_back(Timer{request, term.signals & chosen, term, now + term.first, true});
    }
    if (name.empty()) {
        // A name whose every signal is older than the common ones says
        // nothing any more.
        for (auto it = named_.begin(); it != named_.end();) {
            bool newer = false;
            for (int bit = 0; bit < SIGNAL_COUNT && !newer; ++bit) {
                const auto b = static_cast<std::size_t>(bit);
                newer = it->second.set_by[b] > common_.set_by[b];
            }
            it = newer ? std::next(it) : named_.erase(it);
        }
    }
    timers_ = common_.timers.size();
    for (const auto& [ignored, named] : named_)
        timers_ += named.timers.size();
}

void StateBook::withdraw(const std::string& name, OutputMask chosen, RequestSource source)
{
    const auto named = named_.find(name);
    if (!name.empty() && named == named_.end())
        return;
    Layer& layer = name.empty() ? common_ : named->second;
    OutputMask own = 0;
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit) {
        const auto b = static_cast<std::size_t>(bit);
        if (((chosen >> bit) & 1U) && layer.set_by[b] != 0 && layer.source[b] == source)
            own |= OutputMask{1} << bit;
    }
    end_timers(layer, own);
    layer.values &= ~own;
    count_timers();
}

void StateBook::count_timers()
{
    timers_ = common_.timers.size();
    for (const auto& [ignored, named] : named_)
        timers_ += named.timers.size();
}

bool StateBook::advance_layer(Layer& layer, SteadyTime now)
{
    bool any = false;
    for (Timer& timer : layer.timers) {
        if (timer.next > now)
            continue;
        any = true;
        if (timer.term.kind == TimerKind::pulse) {
            layer.values = (layer.values & ~timer.signals) | (timer.term.after & timer.signals);
            timer.signals = 0;
            continue;
        }
        catch_up(timer, now);
        layer.values = timer.on ? layer.values | timer.signals : layer.values & ~timer.signals;
    }
    if (any)
        end_timers(layer, 0);
    return any;
}

// Edges missed by a late loop, or while the controller was away, are passed
// over: the blink keeps its rhythm from its start. Whole periods at once, so
// that a blink of 10 ms away for a day takes no more steps than one on time.
void StateBook::catch_up(Timer& timer, SteadyTime now)
{
    if (timer.next > now)
        return;
    const auto period = timer.term.first + timer.term.second;
    if (period.count() > 0)
        timer.next += (now - timer.next) / period * period;
    while (timer.next <= now) {
        timer.on = !timer.on;
        timer.next += timer.on ? timer.term.first : timer.term.second;
    }
}

void StateBook::set_here(std::set<std::string> keys)
{
    here_ = std::move(keys);
    for (auto& [name, named] : named_)
        named.here = here_->count(name) != 0;
}

bool StateBook::advance(SteadyTime now)
{
    bool any = advance_layer(common_, now);
    for (auto& [ignored, named] : named_) {
        if (named.here)
            any = advance_layer(named, now) || any;
    }
    if (any) {
        timers_ = common_.timers.size();
        for (const auto& [ignored, named] : named_)
            timers_ += named.timers.size();
    }
    return any;
}

std::optional<SteadyTime> StateBook::next_edge() const
{
    std::optional<SteadyTime> first;
    const auto look = [&first](const Layer& layer) {
        for (const Timer& timer : layer.timers) {
            if (!first || timer.next < *first)
                first = timer.next;
        }
    };
    look(common_);
    for (const auto& [ignored, named] : named_) {
        if (named.here)
            look(named);
    }
    return first;
}

void StateBook::deciding_layers(const std::string& controller_name, const std::string& path,
                                std::array<const Layer*, SIGNAL_COUNT>& deciding) const
{
    const Layer* layers[3] = {&common_, nullptr, nullptr};
    std::size_t count = 1;
    for (const std::string* key : {&controller_name, &path}) {
        if (key == &path && path == controller_name)
            continue;
        if (key->empty())
            continue;
        const auto found = named_.find(*key);
        if (found != named_.end())
            layers[count++] = &found->second;
    }
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit) {
        const auto b = static_cast<std::size_t>(bit);
        const Layer* newest = layers[0];
        for (std::size_t i = 1; i < count; ++i) {
            if (layers[i]->set_by[b] > newest->set_by[b])
                newest = layers[i];
        }
        deciding[b] = newest;
    }
}

const StateBook::Timer* StateBook::timer_of(const Layer& layer, int bit)
{
    const OutputMask mask = OutputMask{1} << bit;
    for (const Timer& timer : layer.timers) {
        if ((timer.signals & mask) != 0)
            return &timer;
    }
    return nullptr;
}

OutputMask StateBook::mask_for(const std::string& controller_name, const std::string& path) const
{
    std::array<const Layer*, SIGNAL_COUNT> deciding{};
    deciding_layers(controller_name, path, deciding);
    OutputMask mask = 0;
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit)
        mask |= deciding[static_cast<std::size_t>(bit)]->values & (OutputMask{1} << bit);
    return mask;
}

OutputMask StateBook::settled_mask_for(const std::string& controller_name, const std::string& path) const
{
    std::array<const Layer*, SIGNAL_COUNT> deciding{};
    deciding_layers(controller_name, path, deciding);
    OutputMask mask = 0;
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit) {
        const Layer& layer = *deciding[static_cast<std::size_t>(bit)];
        const OutputMask signal = OutputMask{1} << bit;
        const Timer* timer = timer_of(layer, bit);
        if (timer == nullptr)
            mask |= layer.values & signal;
        else if (timer->term.kind == TimerKind::pulse)
            mask |= timer->term.after & signal;
    }
    return mask;
}

OutputMask StateBook::kept_mask_for(const std::string& controller_name, const std::string& path) const
{
    std::array<const Layer*, SIGNAL_COUNT> deciding{};
    deciding_layers(controller_name, path, deciding);
    OutputMask may_be_kept = 0;
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit)
        may_be_kept |= deciding[static_cast<std::size_t>(bit)]->may_be_kept & (OutputMask{1} << bit);
    return settled_mask_for(controller_name, path) & may_be_kept;
}

OutputMask StateBook::leading_for(const std::string& controller_name, const std::string& path) const
{
    if (timers_ == 0)
        return 0;
    std::array<const Layer*, SIGNAL_COUNT> deciding{};
    deciding_layers(controller_name, path, deciding);
    OutputMask leading = 0;
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit) {
        const Timer* timer = timer_of(*deciding[static_cast<std::size_t>(bit)], bit);
        if (timer != nullptr && (timer->term.kind == TimerKind::pulse || timer->on))
            leading |= OutputMask{1} << bit;
    }
    return leading;
}

OutputMask StateBook::blinking_for(const std::string& controller_name, const std::string& path) const
{
    if (timers_ == 0)
        return 0;
    std::array<const Layer*, SIGNAL_COUNT> deciding{};
    deciding_layers(controller_name, path, deciding);
    OutputMask blinking = 0;
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit) {
        const Timer* timer = timer_of(*deciding[static_cast<std::size_t>(bit)], bit);
        if (timer != nullptr && timer->term.kind == TimerKind::blink)
            blinking |= OutputMask{1} << bit;
    }
    return blinking;
}

std::vector<PendingSignal> StateBook::pending_for(const std::string& controller_name, const std::string& path,
                                                  SteadyTime now) const
{
    std::vector<PendingSignal> pending;
    if (timers_ == 0)
        return pending;
    std::array<const Layer*, SIGNAL_COUNT> deciding{};
    deciding_layers(controller_name, path, deciding);
    // In the order of the outputs, signal 1 before signal 2.
    for (int k = 0; k < MAX_CHANNELS; ++k) {
        for (const OutputMask signal_bit : {signal1_bit(k), signal2_bit(k)}) {
            int bit = 0;
            while ((signal_bit >> bit) != 1)
                ++bit;
            const Timer* found = timer_of(*deciding[static_cast<std::size_t>(bit)], bit);
            if (found == nullptr)
                continue;
            // As it is now, also where its controller is away.
            Timer caught_up = *found;
            if (caught_up.term.kind == TimerKind::pulse && caught_up.next <= now)
                continue;  // ended
            catch_up(caught_up, now);
            const Timer* timer = &caught_up;
            PendingSignal signal;
            signal.output = k + 1;
            signal.signal = signal_bit == signal1_bit(k) ? 1 : 2;
            signal.kind = timer->term.kind;
            signal.next_value =
                timer->term.kind == TimerKind::pulse ? (timer->term.after & signal_bit) != 0 : !timer->on;
            signal.next_in = std::max(std::chrono::milliseconds(0),
                                      std::chrono::ceil<std::chrono::milliseconds>(timer->next - now));
            if (timer->term.kind == TimerKind::blink) {
                signal.time_on = timer->term.first;
                signal.time_off = timer->term.second;
            }
            pending.push_back(signal);
        }
    }
    return pending;
}

bool StateBook::addressed(const std::string& controller_name, const std::string& path) const
{
    return common_.any || (!controller_name.empty() && named_.count(controller_name) != 0) ||
           (!path.empty() && named_.count(path) != 0);
}

std::vector<std::string> StateBook::names() const
{
    std::vector<std::string> names;
    for (const auto& [name, ignored] : named_)
        names.push_back(name);
    return names;
}

/*
 * Keeps output states as layers: one common layer and named layers keyed by string. Each layer
 * records, per signal, the request number that last set it. set() stamps the chosen bits with a
 * rising request number, and mask_for() takes each signal from whichever applicable layer stamped
 * it last.
 */
#include "serve/state_book.h"

void StateBook::write(Layer& layer, OutputMask chosen, OutputMask values, std::uint64_t request)
{
    layer.values = (layer.values & ~chosen) | (values & chosen);
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit) {
        if ((chosen >> bit) & 1U)
            layer.set_by[static_cast<std::size_t>(bit)] = request;
    }
    // any stays true once a nonzero chosen mask has been written.
    layer.any = layer.any || chosen != 0;
}

void StateBook::set(const std::string& name, OutputMask chosen, OutputMask values)
{
    const std::uint64_t request = ++last_request_;
    if (!name.empty()) {
        write(named_[name], chosen, values, request);
        return;
    }
    write(common_, chosen, values, request);
    // A name whose every signal is older than the common ones says nothing
    // any more.
    for (auto it = named_.begin(); it != named_.end();) {
        bool newer = false;
        for (int bit = 0; bit < SIGNAL_COUNT && !newer; ++bit) {
            const auto b = static_cast<std::size_t>(bit);
            newer = it->second.set_by[b] > common_.set_by[b];
        }
        // Example: common stamps signal 0 with 7, while name x set only signal 0, at 4. No stamp
        // of x is newer than common's, so x is erased.
        it = newer ? std::next(it) : named_.erase(it);
    }
}

OutputMask StateBook::mask_for(const std::string& controller_name, const std::string& path) const
{
    const Layer* layers[3] = {&common_, nullptr, nullptr};
    std::size_t count = 1;
    for (const std::string* key : {&controller_name, &path}) {
        // Skipping the path when it equals the controller name keeps one layer from being listed
        // twice.
        if (key == &path && path == controller_name)
            continue;
        if (key->empty())
            continue;
        const auto found = named_.find(*key);
        if (found != named_.end())
            layers[count++] = &found->second;
    }
    OutputMask mask = 0;
    for (int bit = 0; bit < SIGNAL_COUNT; ++bit) {
        const auto b = static_cast<std::size_t>(bit);
        const Layer* newest = layers[0];
        for (std::size_t i = 1; i < count; ++i) {
            // Strict > keeps the common layer on a tie, including signals no layer has set.
            if (layers[i]->set_by[b] > newest->set_by[b])
                newest = layers[i];
        }
        mask |= newest->values & (OutputMask{1} << bit);
    }
    return mask;
}

bool StateBook::addressed(const std::string& controller_name, const std::string& path) const
{
    return common_.any || (!controller_name.empty() && named_.count(controller_name) != 0) ||
           (!path.empty() && named_.count(path) != 0);
}

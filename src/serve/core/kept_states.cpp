#include "serve/core/kept_states.h"

namespace {

constexpr OutputMask ALL_SIGNALS = ~OutputMask{0};

} // namespace

std::set<std::string> restore_kept_states(StateBook& book, const std::vector<SavedState>& states)
{
    std::set<std::string> names;
    for (const SavedState& state : states) {
        if (!state.name.empty()) {
            book.set(state.name, ALL_SIGNALS, state.mask);
            names.insert(state.name);
        }
    }
    return names;
}

// Only names that stay with their controller are kept: a serial number, with
// what every controller was given folded in. A controller named by its path
// (it has no serial number, or another took it first) may find another unit
// at that path after a restart, so it is not kept; nor is a state sent to a
// path, nor one for every controller. A state all off is left out: every
// controller the file does not name starts all off.
std::vector<SavedState> states_to_keep(const StateBook& book, const std::vector<KeepableController>& controllers,
                                       const std::set<std::string>& restored_names)
{
    std::vector<SavedState> states;
    std::set<std::string> kept;
    const auto keep = [&](const std::string& name, const std::string& path) {
        if (!kept.insert(name).second)
            return;
        const OutputMask mask = book.kept_mask_for(name, path);
        if (mask != 0)
            states.push_back(SavedState{name, mask});
    };
    // One record per name, an attached one first: a controller back under
    // another path leaves a record of its old path, absent, with its name.
    for (const bool here : {true, false}) {
        for (const KeepableController& controller : controllers) {
            if (controller.here == here && !controller.serial_number.empty() &&
                controller.name == controller.serial_number && savable_name(controller.name))
                keep(controller.name, controller.path);
        }
    }
    // Names restored for controllers that have not come back yet.
    for (const std::string& name : restored_names)
        keep(name, "");
    return states;
}

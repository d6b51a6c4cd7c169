// What the state file keeps of the book (--initial last), and what a restart
// gives each controller: decided here alone, beside the book.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "serve/core/saved_state.h"
#include "serve/core/state_book.h"

// A controller as the keeping sees it.
struct KeepableController {
    std::string name;           // see controller_names.h
    std::string path;
    std::string serial_number;  // empty: it has none
    bool here = false;          // in the last look at the controllers
};

// The states a state file kept, set in the book as the first requests: each
// name's. A state for every controller (an older file's "all" line) is not
// set: it would light controllers the file never named. The names set.
std::set<std::string> restore_kept_states(StateBook& book, const std::vector<SavedState>& states);

// What a state file should keep now: each controller's settled state (a
// pulse as it ends, a blink off) by its serial number, where that is its
// name, with what a front end drove that may not be kept off; the names
// restored for controllers that have not come back yet; none all off.
std::vector<SavedState> states_to_keep(const StateBook& book, const std::vector<KeepableController>& controllers,
                                       const std::set<std::string>& restored_names);

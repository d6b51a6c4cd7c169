// A controller's state as the server keeps it for its next start: what the
// core restores and what it asks to keep, whatever file holds it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/output_mask.h"

struct SavedState {
    std::string name;  // empty: every controller
    OutputMask mask = 0;
};

constexpr std::size_t MAX_SAVED_NAME = 512;

// Whether a name can be kept: not empty, not too long, and without control
// characters.
bool savable_name(std::string_view name);

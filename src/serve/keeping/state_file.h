// The file in which setoutputs-serve keeps the controllers' states for its
// next start (--initial last). A text file, all or nothing:
//
//   setoutputs state 1
//   all 0000000000000003          the state of every controller (older servers)
//   controller 0000000000000001 VOC0
//   controller 0000000000000000 /dev/hidraw3
//   end 3 5e1c2b77a0f4d913
//
// Each state is the 64-bit mask in 16 hexadecimal digits, then the name its
// controller has in the server (see controller_names.h). The server writes
// no "all" line any more (it folds that state into each name's), and reads
// one but hands it to no controller. The last line
// counts the lines before it, bar the first, and gives the FNV-1a hash (64
// bits) of every byte before it: a file cut short or altered is told from a
// whole one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/output_mask.h"
#include "serve/core/saved_state.h"

constexpr std::size_t MAX_SAVED_STATES = 1024;
// Longer files are not read: no file of ours reaches this.
constexpr std::size_t MAX_STATE_FILE = 1024 * 1024;

// The file's text for these states (names that cannot be kept left out, and
// a name's or every controller's second state; past MAX_SAVED_STATES none).
std::string state_file_text(const std::vector<SavedState>& states);

// Reads the file's text; false, with `error` saying what is wrong with it,
// for anything that state_file_text would not have written.
bool read_state_file_text(std::string_view text, std::vector<SavedState>& states, std::string& error);

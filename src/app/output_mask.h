// The state string, the routing of input channels to outputs, and the 64-bit
// mask the controllers interpret.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "device/output_mask_bits.h"

constexpr int MAX_CHANNELS = 32;

// Entry i is the 0-based output that input channel i+1 drives; always 0..31.
using OutputMap = std::array<std::int32_t, MAX_CHANNELS>;

void reset_output_map(OutputMap& map);

// Bit of signal 1 / signal 2 of the 0-based output index k.
OutputMask signal1_bit(int k);
OutputMask signal2_bit(int k);

// One digit per input channel, channel 1 first; anything but a digit counts
// as 0 and characters past the 32nd are ignored.
OutputMask build_output_mask(std::string_view state, const OutputMap& map);

// The state string, the routing of input channels to outputs, and the 64-bit
// mask the controllers interpret.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

constexpr int MAX_CHANNELS = 32;

// Entry i is the 0-based output that input channel i+1 drives; always 0..31.
using OutputMap = std::array<std::int32_t, MAX_CHANNELS>;

// Two 32-bit words, outputs 1-16 in the low one and 17-32 in the high one.
// In each word the low 16 bits are signal 2 and the high 16 bits signal 1.
using OutputMask = std::uint64_t;

void reset_output_map(OutputMap& map);

// Bit of signal 1 / signal 2 of the 0-based output index k.
OutputMask signal1_bit(int k);
OutputMask signal2_bit(int k);

// One digit per input channel, channel 1 first; anything but a digit counts
// as 0 and characters past the 32nd are ignored.
OutputMask build_output_mask(std::string_view state, const OutputMap& map);

#include "app/output_mask.h"

void reset_output_map(OutputMap& map)
{
    for (int i = 0; i < MAX_CHANNELS; ++i)
        map[i] = i;
}

OutputMask signal2_bit(int k)
{
    return OutputMask{1} << (32 * (k / 16) + k % 16);
}

OutputMask signal1_bit(int k)
{
    return OutputMask{1} << (32 * (k / 16) + 16 + k % 16);
}

static int digit_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : 0;
}

OutputMask build_output_mask(std::string_view state, const OutputMap& map)
{
    OutputMask mask = 0;
    for (std::size_t p = 0; p < state.size() && p < MAX_CHANNELS; ++p) {
        int value = digit_value(state[p]);
        int k = map[p];
        // The map only ever holds 0..31; a bad entry must not shift past 63.
        if (k < 0 || k >= MAX_CHANNELS)
            continue;
        if (value & 1)
            mask |= signal1_bit(k);
        if (value & 2)
            mask |= signal2_bit(k);
    }
    return mask;
}

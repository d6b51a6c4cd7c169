// Any bytes as the state string, with a map taken from the input: only
// outputs that some processed channel drives have bits set.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/output_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OutputMap map;
    reset_output_map(map);
    std::size_t used = 0;
    if (size > 0 && (data[0] & 1) != 0) {
        // The first 32 bytes after the flag route the channels.
        for (int i = 0; i < MAX_CHANNELS && 1 + static_cast<std::size_t>(i) < size; ++i)
            map[i] = data[1 + i] % MAX_CHANNELS;
        used = size < 1 + MAX_CHANNELS ? size : 1 + MAX_CHANNELS;
    }
    const std::string_view state(reinterpret_cast<const char*>(data) + used, size - used);
    const OutputMask mask = build_output_mask(state, map);

    OutputMask driven = 0;
    for (std::size_t p = 0; p < state.size() && p < MAX_CHANNELS; ++p)
        driven |= signal1_bit(map[p]) | signal2_bit(map[p]);
    if ((mask & ~driven) != 0)
        std::abort();
    return 0;
}

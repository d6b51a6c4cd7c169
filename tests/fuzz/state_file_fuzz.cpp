// Any bytes as a state file: read whole or refused with a reason, never in
// part; and what is read is exactly what the writer writes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "serve/keeping/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<SavedState> states;
    std::string error;
    if (!read_state_file_text(text, states, error)) {
        if (!states.empty() || error.empty())
            std::abort();
        return 0;
    }
    if (states.size() > MAX_SAVED_STATES || state_file_text(states) != text)
        std::abort();
    return 0;
}

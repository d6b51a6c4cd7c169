#include "serve/core/saved_state.h"

bool savable_name(std::string_view name)
{
    if (name.empty() || name.size() > MAX_SAVED_NAME)
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

// Text from outside (a file, a client, the network) made fit for a log line
// or a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// At most `limit` bytes of `text`, each byte outside printable ASCII shown
// as `?`, with "..." where it was cut.
inline std::string text_excerpt(std::string_view text, std::size_t limit = 60)
{
    std::string excerpt;
    for (const char c : text.substr(0, limit))
        excerpt.push_back(c >= ' ' && c < 0x7f ? c : '?');
    if (text.size() > limit)
        excerpt.append("...");
    return excerpt;
}

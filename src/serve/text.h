// Small pieces of text the server's readers and front ends share.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/output_mask.h"

// Blanks within a line: what the line protocols and HTTP's headers trim.
constexpr std::string_view BLANKS = " \t";
// White space within a line of a file a person writes.
constexpr std::string_view LINE_SPACE = " \t\r\v\f";

// `text` without `space` at either end.
inline std::string_view trimmed(std::string_view text, std::string_view space = BLANKS)
{
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return std::string_view();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The mask as 16 hexadecimal digits, most significant first.
inline std::string hex_mask(OutputMask mask)
{
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mask));
    return text;
}

// The levels of a topic or an address: the parts between slashes, empty ones
// too.
inline std::vector<std::string_view> slash_levels(std::string_view text)
{
    std::vector<std::string_view> levels;
    for (;;) {
        const std::size_t slash = text.find('/');
        levels.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos)
            return levels;
        text.remove_prefix(slash + 1);
    }
}

// 1 to `last` (at most 99), in plain decimal digits; 0 when it is none.
inline int small_number(std::string_view text, int last)
{
    if (text.empty() || text.size() > 2 || text.front() == '0')
        return 0;
    int number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        number = number * 10 + (c - '0');
    }
    return number <= last ? number : 0;
}

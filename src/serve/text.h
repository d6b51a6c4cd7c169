// Small pieces of text the server's readers and front ends share.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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

// Wide text in a test's messages: each character below 0x80 as it is, any
// other as '?'. Explicit, so that no compiler sees a silent narrowing.
#pragma once

#include <string>
#include <string_view>

inline std::string message_text(std::wstring_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text)
        narrow.push_back(static_cast<unsigned long>(c) < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}

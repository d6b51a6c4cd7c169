#include "serve/request.h"

#include <cstdio>

#include "app/output_mask.h"

namespace {

// The first character that is not a digit, as a person can read it.
std::string describe_character(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    char text[16];
    if (byte >= 0x21 && byte < 0x7F)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "byte 0x%02X", unsigned{byte});
    return text;
}

// Digits only, at least one; the first MAX_CHANNELS count. Unlike the command
// line, a state with any other character is refused: on a connection that
// stays open, a typo must never switch outputs off.
bool read_state(std::string_view text, Request& request)
{
    if (text.empty()) {
        request.error = "error: no state: a state is one or more digits 0-9";
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            request.error = "error: not a state: " + describe_character(text[i]) + " at position " +
                            std::to_string(i + 1) + "; a state is digits 0-9 only";
            return false;
        }
    }
    request.digits = std::string(text.substr(0, MAX_CHANNELS));
    return true;
}

} // namespace

Request parse_request(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    Request request;
    if (line.empty())
        return request;
    request.kind = RequestKind::refused;
    if (line.size() > MAX_REQUEST_LENGTH) {
        request.error = "error: line longer than " + std::to_string(MAX_REQUEST_LENGTH) + " bytes";
        return request;
    }
    if (line == "?") {
        request.kind = RequestKind::query;
        return request;
    }
    if (line.front() == '@') {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            request.error = "error: no state after the name: @NAME STATE";
            return request;
        }
        if (space == 1) {
            request.error = "error: no name after @: @NAME STATE";
            return request;
        }
        if (read_state(line.substr(space + 1), request)) {
            request.kind = RequestKind::named_state;
            request.name = std::string(line.substr(1, space - 1));
        }
        return request;
    }
    if (line.front() >= '0' && line.front() <= '9') {
        if (read_state(line, request))
            request.kind = RequestKind::state;
        return request;
    }
    request.error = "error: unknown request " + describe_character(line.front()) +
                    ": send STATE, @NAME STATE or ?";
    return request;
}

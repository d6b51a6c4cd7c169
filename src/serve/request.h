// The line protocol of setoutputs-serve: one request per line, parsed in one
// place for every way in (socket or pipe, standard input, the HTTP API).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longer lines are refused whole.
constexpr std::size_t MAX_REQUEST_LENGTH = 1024;

enum class RequestKind {
    empty,        // an empty line: ignored, no reply
    state,        // STATE: for every controller
    named_state,  // @NAME STATE: for the controllers whose serial number or path is NAME
    query,        // ?: the controllers and their states
    refused,      // anything else; `error` says why
};

struct Request {
    RequestKind kind = RequestKind::empty;
    std::string name;    // for named_state
    std::string digits;  // for the states: the digits, at most MAX_CHANNELS of them
    std::string error;   // for refused: the whole reply line, "error: ..."
};

// One line without its LF; a CR before the LF is dropped here.
Request parse_request(std::string_view line);

// The line protocol of setoutputs-serve: one request per line, parsed in one
// place for every way in (socket or pipe, standard input, the HTTP API).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/output_mask.h"

// Longer lines are refused whole.
constexpr std::size_t MAX_REQUEST_LENGTH = 1024;

enum class RequestKind {
    empty,    // an empty line: ignored, no reply
    state,    // [@NAME] STATE: all 64 signals, the digits routed by the mapping file
    signals,  // [@NAME] OUTPUT.SIGNAL=V ... or OUTPUT=D ...: only the signals named
    query,    // ?: the controllers and their states
    stop,     // stop: the server ends, as on SIGTERM (taken from line clients only)
    refused,  // anything else; `error` says why
};

struct Request {
    RequestKind kind = RequestKind::empty;
    // For the states and signals: the controllers whose serial number or path
    // is `name`; every controller when empty.
    std::string name;
    std::string digits;    // for state: the digits, at most MAX_CHANNELS of them
    OutputMask chosen = 0; // for signals: the signals the request sets
    OutputMask values = 0; // and their values (only bits of `chosen`)
    std::string error;     // for refused: the whole reply line, "error: ..."
};

// One line without its line break. A CR that ended the line before its LF is
// the reader's to take off, once: here a CR is a byte like any other.
Request parse_request(std::string_view line);

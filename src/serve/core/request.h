// The line protocol of setoutputs-serve: one request per line, parsed in one
// place for every way in (socket or pipe, standard input, the HTTP API).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/output_mask.h"

// Longer lines are refused whole.
constexpr std::size_t MAX_REQUEST_LENGTH = 1024;

enum class RequestKind {
    empty,    // an empty line: ignored, no reply
    state,    // [@NAME] STATE: all 64 signals, the digits routed by the mapping file
    signals,  // [@NAME] OUTPUT.SIGNAL=V ... or OUTPUT=D ...: only the signals named;
              // a term may end in /DURATION (a pulse) or be =blink[/ON[,OFF]]
    query,    // ?: the controllers and their states
    stop,     // stop: the server ends, as on SIGTERM (taken from line clients only)
    refused,  // anything else; `error` says why
};

// A term's durations: whole milliseconds or seconds, within these bounds.
constexpr std::chrono::milliseconds SHORTEST_DURATION{10};
constexpr std::chrono::milliseconds LONGEST_DURATION = std::chrono::hours(24);
constexpr std::chrono::milliseconds DEFAULT_BLINK_HALF{500};

enum class TimerKind {
    pulse,  // the signals change once more when it ends
    blink,  // on and off by turns, starting on, until the signals are set again
};

// What a timed term asks of its signals after its first edge, which the
// request's own values make.
struct SignalTimer {
    OutputMask signals = 0;
    TimerKind kind = TimerKind::pulse;
    OutputMask after = 0;                 // pulse: the values once it ends (bits of `signals`)
    std::chrono::milliseconds first{0};   // pulse: how long it lasts; blink: time on
    std::chrono::milliseconds second{0};  // blink: time off
};

// The front ends that take back what they set, at their source's end.
enum class RequestSource : std::uint8_t { anyone, dmx, mame };

struct Request {
    RequestKind kind = RequestKind::empty;
    // For the states and signals: the controllers whose serial number or path
    // is `name`; every controller when empty.
    std::string name;
    std::string digits;    // for state: the digits, at most MAX_CHANNELS of them
    OutputMask chosen = 0; // for signals: the signals the request sets
    OutputMask values = 0; // and their values now (only bits of `chosen`)
    std::vector<SignalTimer> timers;  // for signals: the timed terms, in order
    // Whether the state file may keep what it sets on (--initial last):
    // false from a front end whose source has an end rule of its own (DMX,
    // MAME), which the next start could not follow.
    bool may_be_kept = true;
    // Who sent it, for `withdraw`.
    RequestSource source = RequestSource::anyone;
    // For signals: `chosen` are taken back rather than set: each goes off
    // where the newest request that set it is still `source`'s own, which
    // keeps its place, so that a newer request from anyone else still wins.
    bool withdraw = false;
    std::string error;     // for refused: the whole reply line, "error: ..."
};

// The bit of OUTPUT.SIGNAL (1-32, 1-2) in the mask.
inline OutputMask signal_bit(int output, int signal)
{
    return signal == 1 ? signal1_bit(output - 1) : signal2_bit(output - 1);
}

// A duration as a term takes it, NUMBER followed by ms or s, the whole of
// `text`, within the bounds above.
bool read_duration(std::string_view text, std::chrono::milliseconds& duration);

// One line without its line break. A CR that ended the line before its LF is
// the reader's to take off, once: here a CR is a byte like any other.
Request parse_request(std::string_view line);

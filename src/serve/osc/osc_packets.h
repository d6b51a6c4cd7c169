// Open Sound Control 1.0 as setoutputs-serve speaks it: the reader of a
// datagram (a message, or a bundle of messages and bundles), what its
// messages ask of the controllers, and the writer of the feedback messages.
//
//   /setoutputs/O/S            a number, T/F or a term's value: output O signal S
//   /setoutputs/O              a digit 0-3 (or a term's value): both signals of O
//   /setoutputs/CTRL/O/S       the same for one controller, CTRL its name as a
//   /setoutputs/CTRL/O         topic level (as on MQTT)
//   /setoutputs/state          a string of digits: a whole state
//   /setoutputs/CTRL/state
//   /setoutputs/refresh        the feedback of every signal again
//
// A bundle's messages are one request (per controller addressed); its time
// tag is not waited for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serve/core/request.h"

// Longer datagrams are dropped unread.
constexpr std::size_t MAX_OSC_DATAGRAM = 8192;
// Bundles within bundles, at most this deep.
constexpr int MAX_OSC_BUNDLE_DEPTH = 8;

enum class OscFault {
    none,
    too_long,        // over MAX_OSC_DATAGRAM
    not_osc,         // no message or bundle: an address, padding or size that is none
    cut_short,       // ends inside a string, an argument or a bundle's element
    trailing_bytes,  // bytes after a message's last argument
    unknown_type,    // a type tag OSC 1.0 does not define
    too_deep,        // bundles nested deeper than MAX_OSC_BUNDLE_DEPTH
};

const char* osc_fault_text(OscFault fault);

struct OscArgument {
    char type = 0;              // the type tag: i h f d s S T F N I b t c r m
    std::int64_t integer = 0;   // i, h (and the raw bits of t, c, r, m)
    double number = 0;          // f, d
    std::string text;           // s, S (and a blob's bytes)
};

struct OscMessage {
    std::string address;
    std::vector<OscArgument> arguments;
};

// The messages of one datagram, in order, bundles opened; false, with
// `fault`, when it is no OSC 1.0 packet within MAX_OSC_DATAGRAM bytes.
bool read_osc_packet(const std::uint8_t* data, std::size_t size, std::vector<OscMessage>& messages,
                     OscFault& fault);

// What one request of a datagram is for: every controller (an empty
// `controller`) or the one whose name's token is `controller`.
struct OscRequest {
    std::string controller;
    Request request;  // state or signals, without a name
};

struct OscCommand {
    bool refused = false;
    std::string error;                  // refused: why
    std::vector<OscRequest> requests;   // one per controller addressed
    bool refresh = false;               // /setoutputs/refresh was among them
};

// What the messages of one datagram ask, all of it or (refused) nothing.
OscCommand read_osc_command(const std::vector<OscMessage>& messages);

// The message ADDRESS ,i VALUE.
std::vector<std::uint8_t> osc_int_message(std::string_view address, std::int32_t value);

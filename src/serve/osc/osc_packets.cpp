#include "serve/osc/osc_packets.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "serve/text.h"
#include "serve/text_excerpt.h"

namespace {

// Big-endian, as OSC sends every number.
std::uint32_t read_u32(const std::uint8_t* at)
{
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

std::uint64_t read_u64(const std::uint8_t* at)
{
    return (std::uint64_t{read_u32(at)} << 32) | read_u32(at + 4);
}

// The bytes of one packet or bundle element, read from the front.
struct Bytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    bool take(std::size_t count, const std::uint8_t*& at)
    {
        if (count > size)
            return false;
        at = data;
        data += count;
        size -= count;
        return true;
    }
};

// An OSC-string: its bytes, a NUL, and NULs to a multiple of 4.
bool read_string(Bytes& bytes, std::string& text, OscFault& fault)
{
    std::size_t length = 0;
    while (length < bytes.size && bytes.data[length] != 0)
        ++length;
    if (length == bytes.size) {
        fault = OscFault::cut_short;
        return false;
    }
    const std::size_t padded = (length + 4) & ~std::size_t{3};
    if (padded > bytes.size) {
        fault = OscFault::cut_short;
        return false;
    }
    for (std::size_t i = length; i < padded; ++i) {
        if (bytes.data[i] != 0) {
            fault = OscFault::not_osc;
            return false;
        }
    }
    text.assign(reinterpret_cast<const char*>(bytes.data), length);
    const std::uint8_t* ignored = nullptr;
    bytes.take(padded, ignored);
    return true;
}

bool read_argument(Bytes& bytes, char type, OscArgument& argument, OscFault& fault)
{
    argument.type = type;
    const std::uint8_t* at = nullptr;
    switch (type) {
    case 'i':
    case 'c':
    case 'r':
    case 'm':
        if (!bytes.take(4, at))
            break;
        argument.integer = type == 'i' ? std::int64_t{static_cast<std::int32_t>(read_u32(at))} : read_u32(at);
        return true;
    case 'f':
        if (!bytes.take(4, at))
            break;
        argument.number = std::bit_cast<float>(read_u32(at));
        return true;
    case 'h':
    case 't':
        if (!bytes.take(8, at))
            break;
        argument.integer = static_cast<std::int64_t>(read_u64(at));
        return true;
    case 'd':
        if (!bytes.take(8, at))
            break;
        argument.number = std::bit_cast<double>(read_u64(at));
        return true;
    case 's':
    case 'S':
        return read_string(bytes, argument.text, fault);
    case 'b': {
        if (!bytes.take(4, at))
            break;
        const std::size_t length = read_u32(at);
        if (length > bytes.size || ((length + 3) & ~std::size_t{3}) > bytes.size)
            break;
        bytes.take((length + 3) & ~std::size_t{3}, at);
        argument.text.assign(reinterpret_cast<const char*>(at), length);
        return true;
    }
    case 'T':
    case 'F':
    case 'N':
    case 'I':
        return true;
    default:
        fault = OscFault::unknown_type;
        return false;
    }
    fault = OscFault::cut_short;
    return false;
}

bool read_message(Bytes bytes, std::vector<OscMessage>& messages, OscFault& fault)
{
    OscMessage message;
    if (bytes.data[0] != '/') {
        fault = OscFault::not_osc;
        return false;
    }
    if (!read_string(bytes, message.address, fault))
        return false;
    // OSC 1.0 lets a sender leave the type tags out; none of those this
    // server takes does, and without them the arguments cannot be read.
    std::string types;
    if (bytes.size == 0 || bytes.data[0] != ',') {
        fault = bytes.size == 0 ? OscFault::cut_short : OscFault::not_osc;
        return false;
    }
    if (!read_string(bytes, types, fault))
        return false;
    for (std::size_t i = 1; i < types.size(); ++i) {
        message.arguments.emplace_back();
        if (!read_argument(bytes, types[i], message.arguments.back(), fault))
            return false;
    }
    if (bytes.size != 0) {
        fault = OscFault::trailing_bytes;
        return false;
    }
    messages.push_back(std::move(message));
    return true;
}

constexpr char BUNDLE_TAG[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

bool is_bundle(const Bytes& bytes)
{
    return bytes.size >= 8 && std::equal(bytes.data, bytes.data + 8, BUNDLE_TAG);
}

bool read_element(Bytes bytes, int depth, std::vector<OscMessage>& messages, OscFault& fault)
{
    if (bytes.size % 4 != 0) {
        fault = OscFault::not_osc;
        return false;
    }
    if (!is_bundle(bytes))
        return read_message(bytes, messages, fault);
    if (depth == MAX_OSC_BUNDLE_DEPTH) {
        fault = OscFault::too_deep;
        return false;
    }
    const std::uint8_t* at = nullptr;
    // The tag and the time tag, which is not waited for.
    if (!bytes.take(16, at)) {
        fault = OscFault::cut_short;
        return false;
    }
    while (bytes.size != 0) {
        if (!bytes.take(4, at)) {
            fault = OscFault::cut_short;
            return false;
        }
        const std::size_t length = read_u32(at);
        if (length == 0 || length % 4 != 0) {
            fault = OscFault::not_osc;
            return false;
        }
        if (!bytes.take(length, at)) {
            fault = OscFault::cut_short;
            return false;
        }
        if (!read_element(Bytes{at, length}, depth + 1, messages, fault))
            return false;
    }
    return true;
}

std::string quoted(std::string_view text)
{
    std::string excerpt(1, '\'');
    excerpt.append(text_excerpt(text)).push_back('\'');
    return excerpt;
}

// A term's value as the line protocol writes it, from one argument: for one
// signal (`one_signal`) a number (on from 0.5) or T/F, for both signals an
// integer 0-3, for either a string the term's reader takes as its value.
bool term_value(const OscArgument& argument, bool one_signal, std::string& value, std::string& error)
{
    switch (argument.type) {
    case 'i':
    case 'h':
        if (argument.integer < 0 || argument.integer > (one_signal ? 1 : 3)) {
            error = one_signal ? "an integer other than 0 or 1" : "an integer other than 0 to 3";
            return false;
        }
        value = std::to_string(argument.integer);
        return true;
    case 'f':
    case 'd':
        if (!one_signal || std::isnan(argument.number)) {
            error = one_signal ? "a float that is no number" : "a float for both signals: send an integer 0 to 3";
            return false;
        }
        value = argument.number >= 0.5 ? '1' : '0';
        return true;
    case 'T':
    case 'F':
        if (!one_signal) {
            error = "T or F for both signals: send an integer 0 to 3";
            return false;
        }
        value = argument.type == 'T' ? '1' : '0';
        return true;
    case 's':
    case 'S':
        // One term: a space would start another.
        for (const char c : argument.text) {
            if (c <= ' ' || c >= 0x7f) {
                error = "a value with a space or a byte outside printable ASCII: " + quoted(argument.text);
                return false;
            }
        }
        value = argument.text;
        return true;
    default:
        error = std::string("an argument of type '") + argument.type + "'";
        return false;
    }
}

// Adds a request's signals to those of the same controllers in the bundle.
bool add_signals(Request& into, const Request& request, std::string& error)
{
    if (into.kind == RequestKind::state) {
        error = "a state and signals for the same controllers in one bundle";
        return false;
    }
    if ((into.chosen & request.chosen) != 0) {
        error = "a signal set twice in one bundle";
        return false;
    }
    into.kind = RequestKind::signals;
    into.chosen |= request.chosen;
    into.values |= request.values;
    into.timers.insert(into.timers.end(), request.timers.begin(), request.timers.end());
    return true;
}

struct Addressed {
    std::string controller;
    int output = 0;           // 0: the state
    int signal = 0;           // 0: both signals of the output
};

// What one message asks, added to the requests of `command`.
bool read_message_command(const OscMessage& message, OscCommand& command, std::string& error)
{
    constexpr std::string_view ROOT = "/setoutputs/";
    const std::string_view address = message.address;
    if (address.size() <= ROOT.size() || address.substr(0, ROOT.size()) != ROOT) {
        error = "an address outside /setoutputs/: " + quoted(address);
        return false;
    }
    const std::vector<std::string_view> levels = slash_levels(address.substr(ROOT.size()));
    if (levels.size() == 1 && levels[0] == "refresh") {
        // Buttons send their level with each press: it is not looked at.
        command.refresh = true;
        return true;
    }
    Addressed target;
    bool known = false;
    if (levels.size() == 1) {
        target.output = small_number(levels[0], 32);
        known = target.output != 0 || levels[0] == "state";
    } else if (levels.size() == 2 && small_number(levels[0], 32) != 0) {
        target.output = small_number(levels[0], 32);
        target.signal = small_number(levels[1], 2);
        known = target.signal != 0;
    } else if (levels.size() == 2 || levels.size() == 3) {
        target.controller = levels[0];
        target.output = small_number(levels[1], 32);
        if (levels.size() == 3)
            target.signal = small_number(levels[2], 2);
        known = !target.controller.empty() &&
                (levels.size() == 2 ? target.output != 0 || levels[1] == "state"
                                    : target.output != 0 && target.signal != 0);
    }
    if (!known) {
        error = "no such address: " + quoted(address);
        return false;
    }
    if (message.arguments.size() != 1) {
        error = quoted(address) + " takes one argument, not " + std::to_string(message.arguments.size());
        return false;
    }
    const OscArgument& argument = message.arguments.front();
    Request request;
    std::string why;
    if (target.output == 0) {
        // A whole state: digits only, as the line protocol takes it.
        const bool digits = (argument.type == 's' || argument.type == 'S') && !argument.text.empty() &&
                            argument.text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) {
            error = quoted(address) + " takes a string of digits 0-9";
            return false;
        }
        request = parse_request(argument.text);
    } else {
        std::string value;
        if (!term_value(argument, target.signal != 0, value, why)) {
            error = quoted(address) + ": " + why;
            return false;
        }
        std::string term = std::to_string(target.output);
        if (target.signal != 0)
            term.append(".").append(std::to_string(target.signal));
        request = parse_request(term.append("=").append(value));
    }
    if (request.kind == RequestKind::refused) {
        error = quoted(address) + ": " + request.error.substr(request.error.find(' ') + 1);
        return false;
    }
    if (request.kind != RequestKind::state && request.kind != RequestKind::signals) {
        error = quoted(address) + ": not a value";
        return false;
    }
    for (OscRequest& known_request : command.requests) {
        if (known_request.controller != target.controller)
            continue;
        if (request.kind == RequestKind::state || !add_signals(known_request.request, request, why)) {
            error = why.empty() ? "a state and other values for the same controllers in one bundle" : why;
            return false;
        }
        return true;
    }
    command.requests.push_back(OscRequest{target.controller, request});
    return true;
}

} // namespace

const char* osc_fault_text(OscFault fault)
{
    switch (fault) {
    case OscFault::none:
        return "no fault";
    case OscFault::too_long:
        return "longer than 8192 bytes";
    case OscFault::not_osc:
        return "not OSC";
    case OscFault::cut_short:
        return "cut short";
    case OscFault::trailing_bytes:
        return "bytes after a message's arguments";
    case OscFault::unknown_type:
        return "an unknown type tag";
    case OscFault::too_deep:
        return "bundles nested too deep";
    }
    return "not OSC";
}

bool read_osc_packet(const std::uint8_t* data, std::size_t size, std::vector<OscMessage>& messages,
                     OscFault& fault)
{
    messages.clear();
    fault = OscFault::none;
    if (size > MAX_OSC_DATAGRAM)
        fault = OscFault::too_long;
    else if (size == 0)
        fault = OscFault::not_osc;
    else
        read_element(Bytes{data, size}, 0, messages, fault);
    if (fault != OscFault::none)
        messages.clear();
    return fault == OscFault::none;
}

OscCommand read_osc_command(const std::vector<OscMessage>& messages)
{
    OscCommand command;
    for (const OscMessage& message : messages) {
        if (!read_message_command(message, command, command.error)) {
            command.refused = true;
            break;
        }
    }
    // A request for every controller beside one for a controller by name
    // would reach that controller in two reports.
    if (!command.refused && command.requests.size() > 1) {
        for (const OscRequest& request : command.requests) {
            if (request.controller.empty()) {
                command.refused = true;
                command.error = "a bundle for every controller and for one by name: send them apart";
            }
        }
    }
    if (command.refused) {
        command.requests.clear();
        command.refresh = false;
    }
    return command;
}

std::vector<std::uint8_t> osc_int_message(std::string_view address, std::int32_t value)
{
    std::vector<std::uint8_t> bytes(address.begin(), address.end());
    bytes.resize((bytes.size() + 4) & ~std::size_t{3}, 0);
    for (const char c : std::string_view(",i\0\0", 4))
        bytes.push_back(static_cast<std::uint8_t>(c));
    const auto bits = static_cast<std::uint32_t>(value);
    for (const int shift : {24, 16, 8, 0})
        bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    return bytes;
}

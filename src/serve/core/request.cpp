#include "serve/core/request.h"

#include <cstdio>

namespace {

// A byte as a person can read it.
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

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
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
        if (!is_digit(text[i])) {
            request.error = "error: not a state: " + describe_character(text[i]) + " at position " +
                            std::to_string(i + 1) + "; a state is digits 0-9 only";
            return false;
        }
    }
    request.digits = std::string(text.substr(0, MAX_CHANNELS));
    return true;
}

// A decimal number of one or two digits in [low, high], the whole of `text`.
bool read_small_number(std::string_view text, int low, int high, int& value)
{
    if (text.empty() || text.size() > 2 || !is_digit(text[0]) || (text.size() == 2 && !is_digit(text[1])))
        return false;
    value = text.size() == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
    return value >= low && value <= high;
}

} // namespace

bool read_duration(std::string_view text, std::chrono::milliseconds& duration)
{
    std::size_t unit = 0;
    while (unit < text.size() && is_digit(text[unit]))
        ++unit;
    const std::string_view suffix = text.substr(unit);
    // More digits than the longest duration has in ms can only be too long.
    if (unit == 0 || unit > 9 || (suffix != "ms" && suffix != "s"))
        return false;
    long long count = 0;
    for (std::size_t i = 0; i < unit; ++i)
        count = count * 10 + (text[i] - '0');
    duration = std::chrono::milliseconds(suffix == "s" ? count * 1000 : count);
    return duration >= SHORTEST_DURATION && duration <= LONGEST_DURATION;
}

namespace {

// What follows blink: nothing, /HALF or /ON,OFF.
bool read_blink(std::string_view text, SignalTimer& timer)
{
    timer.kind = TimerKind::blink;
    timer.first = DEFAULT_BLINK_HALF;
    timer.second = DEFAULT_BLINK_HALF;
    if (text.empty())
        return true;
    if (text.front() != '/')
        return false;
    text.remove_prefix(1);
    const std::size_t comma = text.find(',');
    if (!read_duration(text.substr(0, comma), timer.first))
        return false;
    timer.second = timer.first;
    return comma == std::string_view::npos || read_duration(text.substr(comma + 1), timer.second);
}

// One term, OUTPUT.SIGNAL=V or OUTPUT=D, either with /DURATION, or
// OUTPUT[.SIGNAL]=blink[/...], added to the request's signals.
bool read_term(std::string_view term, Request& request)
{
    std::string quoted(1, '\'');
    quoted.append(term.substr(0, 40)).append(term.size() > 40 ? "...'" : "'");
    const std::size_t equals = term.find('=');
    if (equals == std::string_view::npos) {
        request.error = "error: not a signal: " + quoted + "; write OUTPUT.SIGNAL=V or OUTPUT=D";
        return false;
    }
    const std::string_view target = term.substr(0, equals);
    std::string_view value_text = term.substr(equals + 1);
    const std::size_t dot = target.find('.');
    int output = 0;
    if (!read_small_number(target.substr(0, dot), 1, MAX_CHANNELS, output)) {
        request.error = "error: not an output: " + quoted + "; outputs are 1-32";
        return false;
    }
    const int k = output - 1;
    OutputMask chosen = signal1_bit(k) | signal2_bit(k);
    if (dot != std::string_view::npos) {
        int signal = 0;
        if (!read_small_number(target.substr(dot + 1), 1, 2, signal) || target.size() - dot - 1 != 1) {
            request.error = "error: not a signal: " + quoted + "; signals are 1 and 2";
            return false;
        }
        chosen = signal == 1 ? signal1_bit(k) : signal2_bit(k);
    }
    SignalTimer timer;
    timer.signals = chosen;
    bool timed = false;
    OutputMask values = 0;
    if (value_text.substr(0, 5) == "blink") {
        if (!read_blink(value_text.substr(5), timer)) {
            request.error = "error: not a blink: " + quoted +
                            "; write blink, blink/ON or blink/ON,OFF with durations from 10ms to 24h, "
                            "such as 250ms or 2s";
            return false;
        }
        timed = true;
        values = chosen;
    } else {
        const std::size_t slash = value_text.find('/');
        if (slash != std::string_view::npos) {
            if (!read_duration(value_text.substr(slash + 1), timer.first)) {
                request.error = "error: not a duration: " + quoted +
                                "; a duration is a whole number of ms or s from 10ms to 24h, such as 500ms or 2s";
                return false;
            }
            value_text = value_text.substr(0, slash);
            timed = true;
        }
        int value = 0;
        if (dot == std::string_view::npos) {
            if (!read_small_number(value_text, 0, 3, value) || value_text.size() != 1) {
                request.error = "error: not a value for both signals: " + quoted + "; OUTPUT=D takes D 0-3";
                return false;
            }
            values = ((value & 1) != 0 ? signal1_bit(k) : 0) | ((value & 2) != 0 ? signal2_bit(k) : 0);
            timer.after = 0;  // both off once it ends
        } else {
            if (!read_small_number(value_text, 0, 1, value) || value_text.size() != 1) {
                request.error =
                    "error: not a value for one signal: " + quoted + "; OUTPUT.SIGNAL=V takes V 0 or 1";
                return false;
            }
            values = value == 1 ? chosen : 0;
            timer.after = chosen & ~values;  // the other way once it ends
        }
    }
    if ((request.chosen & chosen) != 0) {
        request.error = "error: a signal set twice in one request: " + quoted;
        return false;
    }
    request.chosen |= chosen;
    request.values |= values;
    // A pulse's timer drives only the signals its end changes (17=1/1s:
    // 17.2 is off now and after).
    if (timer.kind == TimerKind::pulse)
        timer.signals &= values ^ timer.after;
    if (timed && timer.signals != 0)
        request.timers.push_back(timer);
    return true;
}

// Terms separated by single spaces, at least one.
bool read_signals(std::string_view text, Request& request)
{
    for (;;) {
        const std::size_t space = text.find(' ');
        if (!read_term(text.substr(0, space), request))
            return false;
        if (space == std::string_view::npos)
            return true;
        text.remove_prefix(space + 1);
    }
}

// What follows the name, or the whole line: a state, or signals when it
// holds an '='.
void read_change(std::string_view text, Request& request)
{
    if (text.find('=') != std::string_view::npos) {
        if (read_signals(text, request))
            request.kind = RequestKind::signals;
    } else if (read_state(text, request)) {
        request.kind = RequestKind::state;
    }
    if (request.kind == RequestKind::refused) {
        request.chosen = 0;
        request.values = 0;
        request.timers.clear();
        request.digits.clear();
    }
}

} // namespace

Request parse_request(std::string_view line)
{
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
    if (line == "stop") {
        request.kind = RequestKind::stop;
        return request;
    }
    if (line.front() == '@') {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            request.error = "error: nothing after the name: @NAME STATE or @NAME OUTPUT.SIGNAL=V";
            return request;
        }
        if (space == 1) {
            request.error = "error: no name after @: @NAME STATE or @NAME OUTPUT.SIGNAL=V";
            return request;
        }
        read_change(line.substr(space + 1), request);
        if (request.kind != RequestKind::refused)
            request.name = std::string(line.substr(1, space - 1));
        return request;
    }
    if (is_digit(line.front())) {
        read_change(line, request);
        return request;
    }
    request.error = "error: unknown request " + describe_character(line.front()) +
                    ": send STATE, OUTPUT.SIGNAL=V, @NAME before either, or ?";
    return request;
}

#include "serve/core/request.h"

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(Request, EveryFormAndEveryRefusal)
{
    struct Case {
        std::string line;
        RequestKind kind;
        const char* name;
        const char* digits;
        const char* error;  // the start of the reply for refusals
    };
    const std::string forty(40, '3');
    const Case cases[] = {
        {"", RequestKind::empty, "", "", ""},
        {"1020", RequestKind::state, "", "1020", ""},
        {"0", RequestKind::state, "", "0", ""},
        {forty, RequestKind::state, "", "33333333333333333333333333333333", ""},
        {"@VOC1 33", RequestKind::state, "VOC1", "33", ""},
        {"@/dev/hidraw0 1", RequestKind::state, "/dev/hidraw0", "1", ""},
        {"?", RequestKind::query, "", "", ""},
        {"stop", RequestKind::stop, "", "", ""},
        {"stop ", RequestKind::refused, "", "", "error: unknown request 's'"},
        {"@VOC1 stop", RequestKind::refused, "", "", "error: not a state: 's' at position 1"},
        {"stop\r", RequestKind::refused, "", "", "error: unknown request 's'"},
        {"STOP", RequestKind::refused, "", "", "error: unknown request 'S'"},
        // The reader takes off the one CR before the LF: any other is a byte
        // like any other.
        {"\r", RequestKind::refused, "", "", "error: unknown request byte 0x0D"},
        {"1020\r", RequestKind::refused, "", "", "error: not a state: byte 0x0D at position 5"},
        {"10a0", RequestKind::refused, "", "", "error: not a state: 'a' at position 3"},
        {"1 2", RequestKind::refused, "", "", "error: not a state: byte 0x20 at position 2"},
        {"-1", RequestKind::refused, "", "", "error: unknown request '-'"},
        {" 1", RequestKind::refused, "", "", "error: unknown request byte 0x20"},
        {"??", RequestKind::refused, "", "", "error: unknown request '?'"},
        {"@VOC1", RequestKind::refused, "", "", "error: nothing after the name"},
        {"@ 12", RequestKind::refused, "", "", "error: no name after @"},
        {"@VOC1 ", RequestKind::refused, "", "", "error: no state:"},
        {"@VOC1 1x", RequestKind::refused, "", "", "error: not a state: 'x' at position 2"},
        {std::string("1\0" "2", 3), RequestKind::refused, "", "", "error: not a state: byte 0x00 at position 2"},
        {std::string(MAX_REQUEST_LENGTH + 1, '1'), RequestKind::refused, "", "", "error: line longer than 1024 bytes"},
        {"17.1=1", RequestKind::signals, "", "", ""},
        {"@VOC1 1.2=0 32=3", RequestKind::signals, "VOC1", "", ""},
        {"33.1=1", RequestKind::refused, "", "", "error: not an output: '33.1=1'"},
        {"0.1=1", RequestKind::refused, "", "", "error: not an output: '0.1=1'"},
        {"17.3=1", RequestKind::refused, "", "", "error: not a signal: '17.3=1'"},
        {"17.1=2", RequestKind::refused, "", "", "error: not a value for one signal: '17.1=2'"},
        {"17=4", RequestKind::refused, "", "", "error: not a value for both signals: '17=4'"},
        {"17.1=", RequestKind::refused, "", "", "error: not a value for one signal"},
        {"17.1=1 17", RequestKind::refused, "", "", "error: not a signal: '17'"},
        {"17.1=1  2.1=1", RequestKind::refused, "", "", "error: not a signal: ''"},
        {"17.1=1 17=0", RequestKind::refused, "", "", "error: a signal set twice in one request: '17=0'"},
        {"17.1=01", RequestKind::refused, "", "", "error: not a value for one signal"},
        {"1.1=1 x", RequestKind::refused, "", "", "error: not a signal: 'x'"},
        {"+1.1=1", RequestKind::refused, "", "", "error: unknown request '+'"},
        {"1.1=1\r", RequestKind::refused, "", "", "error: not a value for one signal"},
    };
    for (const Case& c : cases) {
        const Request request = parse_request(c.line);
        EXPECT_EQ(request.kind, c.kind) << c.line;
        EXPECT_EQ(request.name, c.name) << c.line;
        EXPECT_EQ(request.digits, c.digits) << c.line;
        EXPECT_EQ(request.error.rfind(c.error, 0), 0u) << c.line << ": " << request.error;
        if (c.kind == RequestKind::refused) {
            EXPECT_EQ(request.chosen | request.values, 0u) << c.line;
        }
    }
    // A line of exactly the limit is a request like any other.
    EXPECT_EQ(parse_request(std::string(MAX_REQUEST_LENGTH, '1')).kind, RequestKind::state);
}

// The bits each term sets, as the mask's layout puts them.
TEST(Request, SignalsAndTheirValues)
{
    const Request one = parse_request("17.1=1 1.2=0 16=2");
    EXPECT_EQ(one.chosen, signal1_bit(16) | signal2_bit(0) | signal1_bit(15) | signal2_bit(15));
    EXPECT_EQ(one.values, signal1_bit(16) | signal2_bit(15));
    EXPECT_EQ(one.chosen, (OutputMask{1} << 48) | (OutputMask{1} << 0) | (OutputMask{1} << 31) | (OutputMask{1} << 15));
}

// Every timed form: the values now, and what each timer does later.
TEST(Request, TimedTermsAndTheirRefusals)
{
    using std::chrono::milliseconds;
    const OutputMask s1 = signal1_bit(16);  // 17.1
    const OutputMask s2 = signal2_bit(16);  // 17.2
    struct Case {
        const char* line;
        OutputMask values;  // now
        TimerKind kind;
        OutputMask after;   // a pulse's values once it ends
        long first;
        long second;
    };
    const Case cases[] = {
        {"17.1=1/500ms", s1, TimerKind::pulse, 0, 500, 0},
        {"17.1=0/2s", 0, TimerKind::pulse, s1, 2000, 0},
        {"17=3/1s", s1 | s2, TimerKind::pulse, 0, 1000, 0},
        {"17=2/10ms", s2, TimerKind::pulse, 0, 10, 0},
        {"17=0/86400s", 0, TimerKind::pulse, 0, 86400000, 0},  // no timer: nothing changes
        {"17.1=1/86400000ms", s1, TimerKind::pulse, 0, 86400000, 0},
        {"17.1=1/0500ms", s1, TimerKind::pulse, 0, 500, 0},
        {"17.1=blink", s1, TimerKind::blink, 0, 500, 500},
        {"17.1=blink/250ms", s1, TimerKind::blink, 0, 250, 250},
        {"17.1=blink/100ms,900ms", s1, TimerKind::blink, 0, 100, 900},
        {"17=blink/1s,10ms", s1 | s2, TimerKind::blink, 0, 1000, 10},
    };
    for (const Case& c : cases) {
        const Request request = parse_request(std::string("@VOC1 ") + c.line);
        ASSERT_EQ(request.kind, RequestKind::signals) << c.line << ": " << request.error;
        const OutputMask chosen = c.line[2] == '.' ? s1 : s1 | s2;
        EXPECT_EQ(request.chosen, chosen) << c.line;
        EXPECT_EQ(request.values, c.values) << c.line;
        // A pulse's timer drives the signals its end changes.
        const OutputMask driven = c.kind == TimerKind::pulse ? chosen & (c.values ^ c.after) : chosen;
        if (driven == 0) {
            EXPECT_TRUE(request.timers.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(request.timers.size(), 1u) << c.line;
        const SignalTimer& timer = request.timers[0];
        EXPECT_EQ(timer.signals, driven) << c.line;
        EXPECT_EQ(timer.kind, c.kind) << c.line;
        EXPECT_EQ(timer.after, c.after) << c.line;
        EXPECT_EQ(timer.first, milliseconds(c.first)) << c.line;
        EXPECT_EQ(timer.second, milliseconds(c.second)) << c.line;
    }

    // Timed and plain terms in one line: each timer in its order.
    const Request mixed = parse_request("1.1=1/500ms 2=1 3.2=blink");
    ASSERT_EQ(mixed.kind, RequestKind::signals);
    ASSERT_EQ(mixed.timers.size(), 2u);
    EXPECT_EQ(mixed.timers[0].signals, signal1_bit(0));
    EXPECT_EQ(mixed.timers[1].signals, signal2_bit(2));
    EXPECT_EQ(mixed.values, signal1_bit(0) | signal1_bit(1) | signal2_bit(2));

    const std::pair<const char*, const char*> refusals[] = {
        {"17.1=1/9ms", "error: not a duration: '17.1=1/9ms'"},
        {"17.1=1/86401s", "error: not a duration"},
        {"17.1=1/86400001ms", "error: not a duration"},
        {"17.1=1/9999999999s", "error: not a duration"},
        {"17.1=1/0s", "error: not a duration"},
        {"17.1=1/500", "error: not a duration"},
        {"17.1=1/ms", "error: not a duration"},
        {"17.1=1/1.5s", "error: not a duration"},
        {"17.1=1/500MS", "error: not a duration"},
        {"17.1=1/500ms/1s", "error: not a duration"},
        {"17.1=1/-5s", "error: not a duration"},
        {"17.1=1/", "error: not a duration"},
        {"17.1=2/1s", "error: not a value for one signal"},
        {"17=4/1s", "error: not a value for both signals"},
        {"17.1=/1s", "error: not a value for one signal"},
        {"17.1=blink/", "error: not a blink: '17.1=blink/'"},
        {"17.1=blinky", "error: not a blink"},
        {"17.1=blink/5ms", "error: not a blink"},
        {"17.1=blink/100ms,", "error: not a blink"},
        {"17.1=blink/100ms,900ms,1s", "error: not a blink"},
        {"17.1=blink/,900ms", "error: not a blink"},
        {"17.1=BLINK", "error: not a value for one signal"},
        {"17.1=blink 17=0/1s", "error: a signal set twice in one request: '17=0/1s'"},
        {"17.1=1/500ms 40.1=1", "error: not an output"},
    };
    for (const auto& [line, error] : refusals) {
        const Request request = parse_request(line);
        EXPECT_EQ(request.kind, RequestKind::refused) << line;
        EXPECT_EQ(request.error.rfind(error, 0), 0u) << line << ": " << request.error;
        EXPECT_TRUE(request.timers.empty()) << line;
        EXPECT_EQ(request.chosen | request.values, 0u) << line;
    }
}

} // namespace

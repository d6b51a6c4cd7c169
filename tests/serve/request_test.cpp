/*
 * Tests parse_request, which turns one line of the socket protocol into a Request holding a kind,
 * an optional @ target name, the state digits or the chosen and values signal masks, and error
 * text. Each table row fixes all of these for one line, accepted or refused. The second test pins
 * the bits that signal terms set.
 */
#include "serve/request.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Request, EveryFormAndEveryRefusal)
{
    struct Case {
        std::string line;
        RequestKind kind;
        const char* name;
        const char* digits;
        // For accepted rows this is empty, and an empty prefix always matches at position 0, so
        // the error text of accepted lines goes unchecked.
        const char* error;  // the start of the reply for refusals
    };
    // Forty digits are accepted, but the row expects only the first 32 kept.
    const std::string forty(40, '3');
    // Error positions are one-based: in "10a0" the 'a' is at position 3. Bytes that are not
    // printable are shown in hex, as with 0x0D, 0x20 and 0x00.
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
        // Each line is parsed as it stands: no CR, spaces or NUL bytes are stripped first.
        const Request request = parse_request(c.line);
        EXPECT_EQ(request.kind, c.kind) << c.line;
        EXPECT_EQ(request.name, c.name) << c.line;
        EXPECT_EQ(request.digits, c.digits) << c.line;
        EXPECT_EQ(request.error.rfind(c.error, 0), 0u) << c.line << ": " << request.error;
        if (c.kind == RequestKind::refused) {
            // A refused line must leave both masks zero, so a partly parsed signal list cannot
            // leak bits into a write.
            EXPECT_EQ(request.chosen | request.values, 0u) << c.line;
        }
    }
    // A line of exactly the limit is a request like any other.
    EXPECT_EQ(parse_request(std::string(MAX_REQUEST_LENGTH, '1')).kind, RequestKind::state);
}

// The bits each term sets, as the mask's layout puts them.
TEST(Request, SignalsAndTheirValues)
{
    // Output numbers are one-based: 17 and 1 become indices 16 and 0. The term 16=2 chooses both
    // signals of output 16, and its value sets only signal 2.
    const Request one = parse_request("17.1=1 1.2=0 16=2");
    EXPECT_EQ(one.chosen, signal1_bit(16) | signal2_bit(0) | signal1_bit(15) | signal2_bit(15));
    EXPECT_EQ(one.values, signal1_bit(16) | signal2_bit(15));
    // The same mask as raw shifts, bits 48, 0, 31 and 15, fixes the helpers to those positions in
    // the layout.
    EXPECT_EQ(one.chosen, (OutputMask{1} << 48) | (OutputMask{1} << 0) | (OutputMask{1} << 31) | (OutputMask{1} << 15));
}

} // namespace

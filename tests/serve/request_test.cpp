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
        const char* error;  // the start of the reply for refusals
    };
    const std::string forty(40, '3');
    const Case cases[] = {
        {"", RequestKind::empty, "", "", ""},
        {"\r", RequestKind::empty, "", "", ""},
        {"1020", RequestKind::state, "", "1020", ""},
        {"1020\r", RequestKind::state, "", "1020", ""},
        {"0", RequestKind::state, "", "0", ""},
        {forty, RequestKind::state, "", "33333333333333333333333333333333", ""},
        {"@VOC1 33", RequestKind::named_state, "VOC1", "33", ""},
        {"@/dev/hidraw0 1", RequestKind::named_state, "/dev/hidraw0", "1", ""},
        {"?", RequestKind::query, "", "", ""},
        {"10a0", RequestKind::refused, "", "", "error: not a state: 'a' at position 3"},
        {"1 2", RequestKind::refused, "", "", "error: not a state: byte 0x20 at position 2"},
        {"12\r\r", RequestKind::refused, "", "", "error: not a state: byte 0x0D at position 3"},
        {"-1", RequestKind::refused, "", "", "error: unknown request '-'"},
        {" 1", RequestKind::refused, "", "", "error: unknown request byte 0x20"},
        {"??", RequestKind::refused, "", "", "error: unknown request '?'"},
        {"@VOC1", RequestKind::refused, "", "", "error: no state after the name"},
        {"@ 12", RequestKind::refused, "", "", "error: no name after @"},
        {"@VOC1 ", RequestKind::refused, "", "", "error: no state:"},
        {"@VOC1 1x", RequestKind::refused, "", "", "error: not a state: 'x' at position 2"},
        {std::string("1\0" "2", 3), RequestKind::refused, "", "", "error: not a state: byte 0x00 at position 2"},
        {std::string(MAX_REQUEST_LENGTH + 1, '1'), RequestKind::refused, "", "", "error: line longer than 1024 bytes"},
    };
    for (const Case& c : cases) {
        const Request request = parse_request(c.line);
        EXPECT_EQ(request.kind, c.kind) << c.line;
        EXPECT_EQ(request.name, c.name) << c.line;
        EXPECT_EQ(request.digits, c.digits) << c.line;
        EXPECT_EQ(request.error.rfind(c.error, 0), 0u) << c.line << ": " << request.error;
    }
    // A line of exactly the limit is a request like any other.
    EXPECT_EQ(parse_request(std::string(MAX_REQUEST_LENGTH, '1')).kind, RequestKind::state);
}

} // namespace

#include "serve/address.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// [HOST:]PORT as --mame takes it, HOST[:PORT] as --mqtt does.
TEST(Address, HostAndPortWithEitherLeftOut)
{
    struct Case {
        const char* text;
        AddressDefault may_leave_out;
        bool good;
        const char* host;  // as read, or the default kept
        int port;
    };
    constexpr AddressDefault HOST = AddressDefault::host;
    constexpr AddressDefault PORT = AddressDefault::port;
    const Case cases[] = {
        {"8000", HOST, true, "default", 8000},
        {"cabinet:8001", HOST, true, "cabinet", 8001},
        {"[::1]:8000", HOST, true, "::1", 8000},
        {"[::1]", HOST, false, "", 0},
        {"localhost", PORT, true, "localhost", 1},
        {"broker:8883", PORT, true, "broker", 8883},
        {"[::1]", PORT, true, "::1", 1},
        {"[fe80::1]:1884", PORT, true, "fe80::1", 1884},
        {"::1:8000", HOST, false, "", 0},
        {"::1", PORT, false, "", 0},
        {":8000", HOST, false, "", 0},
        {"[]:8000", HOST, false, "", 0},
        {"[::1]x", PORT, false, "", 0},
        {"[::1", PORT, false, "", 0},
        {"host:", PORT, false, "", 0},
        {"", PORT, false, "", 0},
        {"", HOST, false, "", 0},
        {"0", HOST, false, "", 0},
        {"65536", HOST, false, "", 0},
        {"0008000", HOST, false, "", 0},
        {"80a", HOST, false, "", 0},
        {"+80", HOST, false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host = "default";
        int port = 1;
        EXPECT_EQ(read_host_and_port(c.text, c.may_leave_out, host, port), c.good) << c.text;
        EXPECT_EQ(host, c.good ? c.host : "default") << c.text;
        EXPECT_EQ(port, c.good ? c.port : 1) << c.text;
    }
}

} // namespace

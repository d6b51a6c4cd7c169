// Addresses on setoutputs-serve's command line: a port, and a host with a
// port, where an IPv6 address goes in brackets ([::1]:8000).
#pragma once

#include <string>
#include <string_view>

// A port number 1-65535 in decimal digits, and nothing else.
bool read_port(std::string_view text, int& port);

// Which half of HOST:PORT may be left out (and then keeps its value).
enum class AddressDefault { host, port };

// HOST:PORT, or PORT alone (AddressDefault::host) or HOST alone
// (AddressDefault::port); false, with `host` and `port` unchanged, when the
// text is no such thing.
bool read_host_and_port(std::string_view text, AddressDefault may_leave_out, std::string& host, int& port);

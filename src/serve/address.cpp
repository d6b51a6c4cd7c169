/*
 * Parses port numbers and host-and-port text. read_host_and_port splits at brackets for IPv6, at a
 * single colon, or takes a bare word as host or port, then checks the port with read_port; a
 * failure leaves host and port as they were.
 */
#include "serve/address.h"

bool read_port(std::string_view text, int& port)
{
    // Five digits at most keeps the sum from overflowing: 99999 is the largest, and the range
    // check then rejects it.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    int number = 0;
    for (const char digit : text)
        number = number * 10 + (digit - '0');
    if (number < 1 || number > 65535)
        return false;
    port = number;
    return true;
}

bool read_host_and_port(std::string_view text, AddressDefault may_leave_out, std::string& host, int& port)
{
    std::string_view host_text;
    std::string_view port_text;
    bool has_host = true;
    bool has_port = true;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host_text = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        has_port = !rest.empty();
        if (has_port && rest.front() != ':')
            return false;
        port_text = has_port ? rest.substr(1) : rest;
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        if (text.find(':', colon + 1) != std::string_view::npos)
            return false;  // an IPv6 address without its brackets
        host_text = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    } else if (may_leave_out == AddressDefault::host) {
        has_host = false;
        port_text = text;
    } else {
        has_port = false;
        host_text = text;
    }
    // A part may be missing only when it is the one may_leave_out names; for example "8080" with
    // AddressDefault::host keeps the host and takes port 8080.
    if ((!has_host && may_leave_out != AddressDefault::host) || (!has_port && may_leave_out != AddressDefault::port))
        return false;
    if (has_host && host_text.empty())
        return false;
    int number = port;
    if (has_port && !read_port(port_text, number))
        return false;
    if (has_host)
        host = host_text;
    port = number;
    return true;
}

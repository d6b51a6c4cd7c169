// Any bytes as an OSC datagram: the reader never reads past it, a datagram
// it refuses gives no message, and what the messages ask is all of it or
// nothing, each request a state or signals the line protocol could send.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "serve/osc/osc_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly `size` bytes, so that the sanitizer sees any read
    // past its end.
    const std::vector<std::uint8_t> datagram(data, data + size);
    std::vector<OscMessage> messages;
    OscFault fault = OscFault::none;
    const bool read = read_osc_packet(datagram.data(), datagram.size(), messages, fault);
    if (read != (fault == OscFault::none) || (!read && !messages.empty()) || (read && size > MAX_OSC_DATAGRAM))
        std::abort();
    const OscCommand command = read_osc_command(messages);
    if (command.refused != !command.error.empty() || (command.refused && !command.requests.empty()))
        std::abort();
    for (const OscRequest& request : command.requests) {
        const Request& r = request.request;
        if (r.kind != RequestKind::state && r.kind != RequestKind::signals)
            std::abort();
        if ((r.values & ~r.chosen) != 0 || (r.kind == RequestKind::state && r.digits.empty()) || !r.name.empty())
            std::abort();
    }
    return 0;
}

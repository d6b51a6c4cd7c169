#include "host/tcp_listeners.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

// The owner is read from the listener's row (state 0A): its uid column is
// the owner of the listening socket, the user who made it. The row of the
// peer's end of our own connection would name the connection more exactly,
// but until the listener's program accepts it that end has no socket of its
// own, and the kernel shows uid 0 for it (inode 0): a stranger's connection
// would pass for root's. Since the tables do not say which listener the
// kernel chose, every one that could have taken the connection must be the
// user's.

namespace {

constexpr std::string_view LISTEN_STATE = "0A";

struct Listener {
    ListenerAddress address{};
    unsigned port = 0;
    unsigned long uid = 0;
};

template <typename Number>
bool read_number(std::string_view text, int base, Number& number)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as the number its bytes
// make in the machine's order: copying the number back gives the bytes.
bool read_address(std::string_view text, ListenerAddress& address)
{
    const std::size_t words = text.size() / 8;
    if ((words != 1 && words != 4) || text.size() % 8 != 0)
        return false;
    ListenerAddress bytes{};
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        if (!read_number(text.substr(i * 8, 8), 16, word))
            return false;
        std::memcpy(bytes.data() + i * 4, &word, sizeof word);
    }
    if (words == 4) {
        address = bytes;
        return true;
    }
    address = {};
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address.data() + 12, bytes.data(), 4);
    return true;
}

// "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 12345 ...": a
// listener's address, port and uid; false for other states and the
// heading.
bool read_listener_row(const std::string& line, Listener& listener)
{
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        return false;
    const std::size_t colon = local.find(':');
    return state == LISTEN_STATE && colon != std::string::npos &&
           read_address(std::string_view(local).substr(0, colon), listener.address) &&
           read_number(std::string_view(local).substr(colon + 1), 16, listener.port) &&
           read_number(std::string_view(uid), 10, listener.uid);
}

} // namespace

ListenerAddress listener_address(const asio::ip::address& address)
{
    if (address.is_v4())
        return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

bool listener_could_take(const ListenerAddress& bound, const ListenerAddress& target)
{
    const ListenerAddress v4_any = listener_address(asio::ip::address_v4::any());
    const ListenerAddress v6_any = asio::ip::address_v6::any().to_bytes();
    const bool target_v4 = asio::ip::address_v6(target).is_v4_mapped();
    return bound == target || bound == v6_any || (target_v4 && bound == v4_any);
}

bool kernel_listeners_belong_to(const asio::ip::tcp::endpoint& listener, unsigned long uid,
                                const std::string& tcp_table, const std::string& tcp6_table, std::string& why)
{
    const ListenerAddress target = listener_address(listener.address());
    bool found = false;
    // Without IPv6 there is no tcp6 table, and no listener in it.
    const std::pair<const std::string*, bool> tables[] = {{&tcp_table, false}, {&tcp6_table, true}};
    for (const auto& [table, may_be_missing] : tables) {
        std::ifstream rows(*table);
        if (!rows) {
            if (may_be_missing)
                continue;
            why = "its owner cannot be told: " + *table + " cannot be read";
            return false;
        }
        std::string line;
        while (std::getline(rows, line)) {
            Listener row;
            if (!read_listener_row(line, row) || row.port != listener.port() ||
                !listener_could_take(row.address, target))
                continue;
            if (row.uid != uid) {
                why = "it belongs to another user (uid " + std::to_string(row.uid) + ")";
                return false;
            }
            found = true;
        }
        if (rows.bad()) {
            why = "its owner cannot be told: " + *table + " could not be read to its end";
            return false;
        }
    }
    if (!found)
        why = "its owner cannot be told: no such listener in " + tcp_table + " or " + tcp6_table;
    return found;
}

#include "host/loopback_peer.h"

#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// A listener of this process's own, on `bound` and a port the system
// chose; false when this computer has no such address (no IPv6).
bool listen_on(tcp::acceptor& acceptor, const std::string& bound)
{
    asio::error_code error;
    const auto address = make_address(bound);
    acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6(), error);
    if (!error && address.is_v6())
        acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error)
        acceptor.bind(tcp::endpoint(address, 0), error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    return !error;
}

struct OwnListener {
    const char* bound;
    const char* target;  // connections to this address reach it
};

TEST(LoopbackPeerTest, ListenersOfOurOwnAreOurs)
{
    const OwnListener cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "127.0.0.1"},
        {"0.0.0.0", "127.0.0.2"},
        {"::1", "::1"},
        {"::", "::1"},
        {"::", "127.0.0.1"},
        {"::", "::ffff:127.0.0.1"},
        {"127.0.0.1", "::ffff:127.0.0.1"},
    };
    for (const OwnListener& own : cases) {
        SCOPED_TRACE(std::string(own.bound) + " reached at " + own.target);
        asio::io_context loop;
        tcp::acceptor acceptor(loop);
        if (!listen_on(acceptor, own.bound)) {
            ASSERT_TRUE(make_address(own.bound).is_v6()) << "no IPv4 listener";
            continue;  // no IPv6 here
        }
        std::string why;
        EXPECT_TRUE(loopback_listener_is_ours(tcp::endpoint(make_address(own.target), acceptor.local_endpoint().port()), why))
            << why;
    }
}

// Where nobody listens the owner cannot be told: refused, and said so.
TEST(LoopbackPeerTest, NoListenerIsRefused)
{
    asio::io_context loop;
    // Bound but not listening: the port is known to have no listener.
    tcp::acceptor bound_only(loop, tcp::v4());
    bound_only.bind(tcp::endpoint(make_address("127.0.0.1"), 0));
    const unsigned short port = bound_only.local_endpoint().port();
    tcp::acceptor other_family(loop);
    ASSERT_TRUE(listen_on(other_family, "127.0.0.1"));

    for (const tcp::endpoint& target : {tcp::endpoint(make_address("127.0.0.1"), port),
                                        tcp::endpoint(make_address("::1"), other_family.local_endpoint().port())}) {
        SCOPED_TRACE(target.address().to_string());
        std::string why;
        EXPECT_FALSE(loopback_listener_is_ours(target, why));
        EXPECT_NE(why.find("its owner cannot be told"), std::string::npos) << why;
    }
}

} // namespace

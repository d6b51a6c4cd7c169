#include "host/loopback_peer.h"

#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using asio::ip::make_address;
using asio::ip::tcp;

constexpr uid_t STRANGER = 65534;  // nobody

struct StrangersListener {
    const char* bound;
    const char* target;
};

// Another user's listener, where our own connection would reach it: a
// socket's owner is changed as a file's is (root only), which the kernel's
// table shows as it shows a listener that user made.
TEST(LoopbackPeerLinuxTest, AnotherUsersListenerIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: giving a listener to another user needs root";
    const StrangersListener cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "127.0.0.1"},
        {"::", "::ffff:127.0.0.1"},
    };
    for (const StrangersListener& theirs : cases) {
        SCOPED_TRACE(std::string(theirs.bound) + " reached at " + theirs.target);
        asio::io_context loop;
        const auto bound = make_address(theirs.bound);
        tcp::acceptor acceptor(loop);
        asio::error_code error;
        acceptor.open(bound.is_v4() ? tcp::v4() : tcp::v6(), error);
        if (!error && bound.is_v6())
            acceptor.set_option(asio::ip::v6_only(false), error);
        if (!error)
            acceptor.bind(tcp::endpoint(bound, 0), error);
        if (error && bound.is_v6())
            continue;  // no IPv6 here
        acceptor.listen(asio::socket_base::max_listen_connections, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_EQ(fchown(acceptor.native_handle(), STRANGER, static_cast<gid_t>(-1)), 0);
        std::string why;
        EXPECT_FALSE(loopback_listener_is_ours(tcp::endpoint(make_address(theirs.target), acceptor.local_endpoint().port()), why));
        EXPECT_EQ(why, "it belongs to another user (uid 65534)");
    }
}

} // namespace

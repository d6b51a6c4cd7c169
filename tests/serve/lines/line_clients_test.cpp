#include "serve/lines/line_clients.h"

#include <algorithm>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "../fake_controller_link.h"

namespace {

// A client that sent `input` at once: one read gives all of it (up to the
// buffer), the next the end; writes are taken whole.
class SentAtOnce : public ByteStream {
public:
    SentAtOnce(asio::io_context& loop, std::string input, std::string& replies)
        : loop_(loop), input_(std::move(input)), replies_(replies)
    {
    }
    void read_some(asio::mutable_buffer buffer, ReadDone done) override
    {
        const std::size_t length = std::min(buffer.size(), input_.size() - given_);
        std::copy_n(input_.data() + given_, length, static_cast<char*>(buffer.data()));
        given_ += length;
        asio::post(loop_, [done = std::move(done), length] {
            done(length == 0 ? asio::error::eof : asio::error_code(), length);
        });
    }
    void write_all(asio::const_buffer bytes, WriteDone done) override
    {
        replies_.append(static_cast<const char*>(bytes.data()), bytes.size());
        asio::post(loop_, [done = std::move(done)] { done(asio::error_code()); });
    }
    void close() override {}

private:
    asio::io_context& loop_;
    std::string input_;
    std::size_t given_ = 0;
    std::string& replies_;
};

// Thousands of requests sent at once are taken a few at a time, each turn of
// the loop: a timer due meanwhile (a pulse's end) waits for no more than
// those, and every request is answered, in order.
TEST(LineClients, ARequestFloodIsTakenAFewAtATurn)
{
    asio::io_context loop;
    FakeControllerLink link;
    Hub hub(loop, link, [](OutputMap&) {}, [](const std::string&) {});
    LineClients clients(loop, hub, [] {});
    std::string input;
    for (int i = 0; i < 3000; ++i)
        input += i % 2 == 0 ? "1.1=1\n" : "1.1=0\n";
    std::string replies;
    bool ended = false;
    clients.serve(std::make_unique<SentAtOnce>(loop, input, replies), [&] { ended = true; });
    std::uint64_t most = 0;
    std::uint64_t before = hub.change_count();
    while (!ended && loop.run_one() > 0) {
        most = std::max(most, hub.change_count() - before);
        before = hub.change_count();
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(most, 32u);
    EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'), 3000);
    EXPECT_EQ(replies.substr(0, 10), "ok 0\nok 0\n");
}

} // namespace

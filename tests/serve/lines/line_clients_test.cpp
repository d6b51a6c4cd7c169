#include "serve/lines/line_clients.h"

#include <algorithm>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "../fake_controller_link.h"
#include "../hub_views.h"
#include "../loop_test.h"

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

// A client that sends faster than its controller takes reports is read no
// further while a report it sent still waits for a controller: slow
// controllers take every one of its states, in order, where they would
// otherwise take the first and the last. A controller whose write hangs holds
// the client back once, for a bounded time, and then no longer.
TEST(LineClients, AClientIsReadNoFasterThanItsControllersTakeItsStates)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::chrono::microseconds write_time;
        bool hangs;
        int controllers;
    };
    const Case cases[] = {
        {"a slow controller", 5ms, false, 1},
        {"two slow controllers", 5ms, false, 2},
        {"a controller whose write hangs", 0ms, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context loop;
        FakeControllerLink link;
        std::vector<std::string> paths;
        for (int i = 0; i < c.controllers; ++i) {
            paths.push_back("/dev/hidraw" + std::to_string(i));
            link.attach(paths.back(), L"SN" + std::to_wstring(i));
        }
        Hub hub(loop, link, [](OutputMap&) {}, [](const std::string&) {});
        LineClients clients(loop, hub, [] {});
        hub.rescan(false);
        ASSERT_TRUE(run_loop_until(loop, [&] { return all_open(hub, paths.size()); }, 2000ms));
        const auto set_links = [&](bool held) {
            for (const std::string& path : paths) {
                link.change(path, [&](FakeControllerLink::Device& device) {
                    device.write_time = c.write_time;
                    device.held = held;
                });
            }
        };
        set_links(c.hangs);
        // Each request adds a signal: 16 reports, each unlike the others.
        std::string input;
        std::vector<OutputReport> sent;
        OutputMask mask = 0;
        for (int output = 1; output <= 16; ++output) {
            input += std::to_string(output) + ".1=1\n";
            mask |= signal1_bit(output - 1);
            sent.push_back(make_output_report(OutputCommand{mask, 0}));
        }
        std::string replies;
        bool ended = false;
        clients.serve(std::make_unique<SentAtOnce>(loop, input, replies), [&] { ended = true; });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(run_loop_until(loop, [&] { return ended; }, 2000ms));
        EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'), 16);
        if (c.hangs) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 8 * HOLD_LIMIT);
        }
        set_links(false);
        for (const std::string& path : paths) {
            EXPECT_TRUE(run_loop_until(
                loop,
                [&] {
                    const auto reports = link.device(path).reports;
                    return !reports.empty() && reports.back() == sent.back();
                },
                2000ms));
            if (!c.hangs) {
                EXPECT_EQ(link.device(path).reports, sent) << path;
            }
        }
    }
}

} // namespace

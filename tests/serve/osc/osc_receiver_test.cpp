// The OSC front end's feedback on a loop with real UDP sockets, where the
// controllers come and go as the test says.
#include "serve/osc/osc_receiver.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "serve/osc/osc_packets.h"

#include "../fake_controller_link.h"
#include "../loop_test.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

class OscReceiverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        feedback_.open(udp::v4());
        feedback_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
        feedback_.non_blocking(true);
        udp::socket probe(loop_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        OscOptions options;
        options.port = probe.local_endpoint().port();
        port_ = udp::endpoint(asio::ip::address_v4::loopback(), options.port);
        probe.close();
        // One receiver named twice, as a command line may: it gets each
        // message once.
        options.feedback.push_back({"127.0.0.1", feedback_.local_endpoint().port()});
        options.feedback.push_back({"localhost", feedback_.local_endpoint().port()});
        std::string error;
        ASSERT_TRUE(start_osc_receiver(loop_, hub_, options, [](const std::string&) {}, receiver_, error)) << error;
    }
    void TearDown() override { stop_front_end(receiver_); }

    void scan_until(ControllerStatus status)
    {
        hub_.rescan(true);
        ASSERT_TRUE(run_loop_until(
            loop_, [&] { return !hub_.controllers().empty() && hub_.controllers().front().status == status; }, 2000ms));
    }
    // The feedback received within `time`, as "ADDRESS VALUE".
    std::vector<std::string> feedback_within(std::chrono::milliseconds time)
    {
        std::vector<std::string> received;
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            loop_.restart();
            loop_.run_for(2ms);
            std::uint8_t buffer[512];
            asio::error_code none;
            while (const std::size_t size = feedback_.receive(asio::buffer(buffer), 0, none)) {
                std::vector<OscMessage> messages;
                OscFault fault = OscFault::none;
                if (read_osc_packet(buffer, size, messages, fault) && messages.size() == 1 &&
                    messages[0].arguments.size() == 1)
                    received.push_back(messages[0].address + " " +
                                       std::to_string(messages[0].arguments[0].integer));
                else
                    received.push_back("not the message written");
            }
        }
        return received;
    }

    asio::io_context loop_{1};
    FakeControllerLink link_;
    Hub hub_{loop_, link_, [](OutputMap& map) { reset_output_map(map); }, [](const std::string&) {}};
    FrontEndHolder receiver_;
    udp::socket feedback_{loop_};
    udp::endpoint port_;
};

// All 64 once it took its first report, then only what changed, and all 64
// again once it came back.
TEST_F(OscReceiverTest, FeedsBackEverySignalAtFirstThenChangesAndAllWhenItComesBack)
{
    link_.attach("a", L"SN7");
    scan_until(ControllerStatus::open);
    EXPECT_TRUE(feedback_within(100ms).empty());  // it has taken nothing yet

    hub_.answer(parse_request("17.1=1"));
    std::vector<std::string> first = feedback_within(200ms);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.front(), "/setoutputs/SN7/1/1 0");
    EXPECT_EQ(std::count(first.begin(), first.end(), "/setoutputs/SN7/17/1 1"), 1);
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const std::string& m) { return m.back() == '1'; }), 1);

    hub_.answer(parse_request("17.1=0 3.2=1"));
    EXPECT_EQ(feedback_within(200ms), (std::vector<std::string>{"/setoutputs/SN7/3/2 1", "/setoutputs/SN7/17/1 0"}));
    hub_.answer(parse_request("3.2=1"));
    EXPECT_TRUE(feedback_within(100ms).empty());

    link_.detach("a");
    scan_until(ControllerStatus::absent);
    link_.attach("a", L"SN7");
    scan_until(ControllerStatus::open);
    const std::vector<std::string> again = feedback_within(200ms);
    ASSERT_EQ(again.size(), 64u);
    EXPECT_EQ(std::count(again.begin(), again.end(), "/setoutputs/SN7/3/2 1"), 1);
}

// A burst of refreshes is one dump now and one at the end of the burst's
// 100 ms, and a request between them is fed back before that second dump.
TEST_F(OscReceiverTest, ABurstOfRefreshesIsTwoDumpsAndARequestBetweenIsNotHeldUp)
{
    link_.attach("a", L"SN7");
    scan_until(ControllerStatus::open);
    hub_.answer(parse_request("0"));
    ASSERT_EQ(feedback_within(200ms).size(), 64u);

    udp::socket sender(loop_, udp::v4());
    const std::vector<std::uint8_t> refresh = osc_int_message("/setoutputs/refresh", 1);
    for (int n = 0; n < 100; ++n) {
        sender.send_to(asio::buffer(refresh), port_);
        if (n == 50)
            sender.send_to(asio::buffer(osc_int_message("/setoutputs/SN7/5/1", 1)), port_);
    }
    const std::vector<std::string> got = feedback_within(400ms);
    ASSERT_EQ(got.size(), 129u);
    EXPECT_EQ(got[64], "/setoutputs/SN7/5/1 1");
    EXPECT_EQ(std::count(got.begin(), got.end(), "/setoutputs/SN7/5/1 1"), 2);
    EXPECT_EQ(std::count(got.begin(), got.end(), "/setoutputs/SN7/5/1 0"), 1);
}

} // namespace

#include "serve/hub.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_controller_link.h"

namespace {

using namespace std::chrono_literals;

OutputReport report_of(const std::string& digits, const OutputMap* map = nullptr)
{
    OutputMap identity;
    reset_output_map(identity);
    return make_output_report(OutputCommand{build_output_mask(digits, map != nullptr ? *map : identity), 0});
}

class HubTest : public ::testing::Test {
protected:
    std::string send(const std::string& line) { return hub_.answer(parse_request(line)); }

    // Polls until `done` holds or a second passed.
    template <typename Condition>
    bool eventually(Condition done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    FakeControllerLink link_;
    OutputMap map_ = [] {
        OutputMap identity;
        reset_output_map(identity);
        return identity;
    }();
    std::vector<std::string> log_;
    std::mutex log_mutex_;
    Hub hub_{link_, [this](OutputMap& map) { map = map_; },
             [this](const std::string& line) {
                 std::lock_guard<std::mutex> lock(log_mutex_);
                 log_.push_back(line);
             }};
};

// A burst of states, one controller slow: each gets whole reports of states
// that were sent, in the order sent, and ends with the last one; the fast
// one is not held up by the slow one.
TEST_F(HubTest, BurstWithASlowControllerEndsWithTheLastState)
{
    link_.attach("fast", L"F");
    link_.attach("slow", L"S");
    link_.change("slow", [](FakeControllerLink::Device& device) { device.write_time = 2ms; });
    ASSERT_EQ(hub_.rescan(), 2);

    std::vector<std::string> states;
    for (int i = 0; i < 2000; ++i)
        states.push_back(std::to_string(i * 7919 % 100000));
    for (const std::string& state : states)
        ASSERT_EQ(send(state), "ok 2");
    ASSERT_TRUE(hub_.flush(5s));

    std::vector<OutputReport> sent;
    for (const std::string& state : states)
        sent.push_back(report_of(state));
    for (const char* path : {"fast", "slow"}) {
        const std::vector<OutputReport> got = link_.device(path).reports;
        ASSERT_FALSE(got.empty()) << path;
        EXPECT_EQ(got.back(), sent.back()) << path;
        // Each report one that was sent, none torn, none out of order.
        std::size_t position = 0;
        for (const OutputReport& report : got) {
            while (position < sent.size() && sent[position] != report)
                ++position;
            ASSERT_LT(position, sent.size()) << path << ": a report that was never sent, or out of order";
        }
    }
    EXPECT_LT(link_.device("slow").reports.size(), states.size()) << "the slow controller skipped no state";
}

TEST_F(HubTest, AStalledControllerHoldsUpNoOther)
{
    link_.attach("stalled", L"A");
    link_.attach("other", L"B");
    hub_.rescan();
    link_.change("stalled", [](FakeControllerLink::Device& device) { device.held = true; });
    for (const char* state : {"1", "2", "3"})
        send(state);
    EXPECT_TRUE(eventually([&] {
        const auto reports = link_.device("other").reports;
        return !reports.empty() && reports.back() == report_of("3");
    }));
    EXPECT_TRUE(link_.device("stalled").reports.empty());
    // Released, it catches up with the newest state at once.
    link_.change("stalled", [](FakeControllerLink::Device& device) { device.held = false; });
    ASSERT_TRUE(hub_.flush(1s));
    EXPECT_EQ(link_.device("stalled").reports.back(), report_of("3"));
    EXPECT_LE(link_.device("stalled").reports.size(), 2u);
}

TEST_F(HubTest, NamedStatesBySerialOrPathAndTheCommonState)
{
    link_.attach("/dev/hidraw0", L"VOC0");
    link_.attach("/dev/hidraw1", L"VOC1");
    hub_.rescan();
    EXPECT_EQ(send("@VOC1 3"), "ok 1");
    EXPECT_EQ(send("@/dev/hidraw0 1"), "ok 1");
    EXPECT_EQ(send("@VOC7 2"), "ok 0");  // absent: kept for when it comes
    ASSERT_TRUE(hub_.flush(1s));
    EXPECT_EQ(link_.device("/dev/hidraw1").reports, std::vector<OutputReport>{report_of("3")});
    EXPECT_EQ(link_.device("/dev/hidraw0").reports, std::vector<OutputReport>{report_of("1")});

    // The named controller appears and gets its state; the others keep theirs.
    link_.attach("/dev/hidraw7", L"VOC7");
    EXPECT_EQ(hub_.rescan(), 1);
    ASSERT_TRUE(hub_.flush(1s));
    EXPECT_EQ(link_.device("/dev/hidraw7").reports, std::vector<OutputReport>{report_of("2")});
    EXPECT_EQ(send("?"), "controller open /dev/hidraw0 state=1 serial=VOC0\n"
                         "controller open /dev/hidraw1 state=3 serial=VOC1\n"
                         "controller open /dev/hidraw7 state=2 serial=VOC7\n"
                         "ok 3");

    // A common state is newer than every named one: it replaces them all,
    // also for a controller that comes later.
    EXPECT_EQ(send("12"), "ok 3");
    link_.attach("/dev/hidraw9", L"VOC9");
    hub_.rescan();
    ASSERT_TRUE(hub_.flush(1s));
    for (const char* path : {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw7", "/dev/hidraw9"})
        EXPECT_EQ(link_.device(path).reports.back(), report_of("12")) << path;
}

TEST_F(HubTest, ControllerWithoutAStateIsLeftAsItIs)
{
    link_.attach("a", L"A");
    hub_.rescan();
    hub_.flush(1s);
    EXPECT_TRUE(link_.device("a").reports.empty());
    EXPECT_EQ(send("?"), "controller open a state=none serial=A\nok 1");
}

// Unplugged and plugged back, or failing a write and found again: the
// controller is closed, opened again and given the current state.
TEST_F(HubTest, ControllersComeBackWithTheCurrentState)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    hub_.rescan();
    send("1");
    link_.detach("a");
    hub_.rescan();
    EXPECT_EQ(link_.device("a").closes, 1);
    EXPECT_EQ(send("2"), "ok 1");
    EXPECT_EQ(send("?"), "controller lost a state=1 serial=A\ncontroller open b state=2 serial=B\nok 2");
    link_.attach("a", L"A");
    EXPECT_EQ(hub_.rescan(), 1);
    ASSERT_TRUE(hub_.flush(1s));
    EXPECT_EQ(link_.device("a").reports.back(), report_of("2"));

    // b fails a write: closed at the next look, and opened again.
    link_.change("b", [](FakeControllerLink::Device& device) { device.failing = true; });
    send("3");
    EXPECT_TRUE(eventually([&] { return hub_.wants_rescan(); }));
    link_.change("b", [](FakeControllerLink::Device& device) { device.failing = false; });
    hub_.rescan();
    EXPECT_EQ(link_.device("b").closes, 1);
    EXPECT_EQ(link_.device("b").opens, 2);
    ASSERT_TRUE(hub_.flush(1s));
    EXPECT_EQ(link_.device("b").reports.back(), report_of("3"));
    EXPECT_EQ(link_.device("a").reports.back(), report_of("3"));

    hub_.stop(1s);
    EXPECT_EQ(link_.open_handles(), 0);
}

// A controller that vanishes inside a write: the supervisor does not wait
// for that write; the handle is closed once it returns.
TEST_F(HubTest, ControllerGoneMidWriteHoldsUpNoRescan)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    hub_.rescan();
    link_.change("a", [](FakeControllerLink::Device& device) { device.held = true; });
    send("1");
    link_.detach("a");
    const auto start = std::chrono::steady_clock::now();
    hub_.rescan();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(send("?"), "controller lost a state=1 serial=A\ncontroller open b state=1 serial=B\nok 2");
    EXPECT_TRUE(hub_.wants_rescan());

    link_.change("a", [](FakeControllerLink::Device& device) { device.held = false; });
    link_.attach("a", L"A");
    EXPECT_TRUE(eventually([&] {
        hub_.rescan();
        return link_.device("a").closes == 1;
    }));
    EXPECT_EQ(link_.device("a").opens, 2);
    ASSERT_TRUE(hub_.flush(1s));
    EXPECT_EQ(link_.device("a").reports.back(), report_of("1"));
    hub_.stop(1s);
    EXPECT_EQ(link_.open_handles(), 0);
}

TEST_F(HubTest, MappingFileReadForEachState)
{
    link_.attach("a", L"A");
    hub_.rescan();
    send("1");
    ASSERT_TRUE(hub_.flush(1s));
    map_[0] = 16;  // channel 1 now drives output 17
    send("1");
    ASSERT_TRUE(hub_.flush(1s));
    const auto reports = link_.device("a").reports;
    EXPECT_EQ(reports.front(), report_of("1"));
    EXPECT_EQ(reports.back(), report_of("1", &map_));
    EXPECT_NE(reports.front(), reports.back());
}

TEST_F(HubTest, StopWritesTheFinalStateAndClosesEveryController)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    link_.change("b", [](FakeControllerLink::Device& device) { device.refuses_open = true; });
    hub_.rescan();
    send("33");
    HeldState off;
    hub_.stop(1s, &off);
    EXPECT_EQ(link_.device("a").reports.back(), report_of(""));
    EXPECT_EQ(link_.open_handles(), 0);
    std::lock_guard<std::mutex> lock(log_mutex_);
    EXPECT_EQ(log_, (std::vector<std::string>{"controller found: a (serial number A)",
                                              "controller refuses to be opened: b: refused by the stand-in"}));
}

} // namespace

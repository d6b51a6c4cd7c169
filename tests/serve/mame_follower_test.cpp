#include "serve/mame/mame_follower.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "serve/panel/panel_server.h"

#include "fake_controller_link.h"
#include "hub_views.h"
#include "loop_test.h"
#include "../temporary_folder.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Signal 1 and signal 2 of output `output` (1-based).
OutputMask s1(int output) { return signal1_bit(output - 1); }
OutputMask s2(int output) { return signal2_bit(output - 1); }

// The hub with two controllers (serial numbers SI0 and SI1), a fake MAME
// listening on a loopback port of the test's own, and the follower, all on
// one loop that the test runs between its steps.
class MameFollowerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link_.attach("c0", L"SI0");
        link_.attach("c1", L"SI1");
        const int before = hub_.scans();
        hub_.rescan(false);
        ASSERT_TRUE(run_until([&] { return hub_.scans() > before && all_open(hub_, 2); }));
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        options_.port = acceptor_.local_endpoint().port();
        options_.map_path = (folder_.path() / "MameOutputs.txt").native();
    }
    void TearDown() override { stop_front_end(follower_); }

    template <typename Condition>
    bool run_until(Condition done, std::chrono::milliseconds timeout = 3000ms)
    {
        return run_loop_until(loop_, done, timeout);
    }
    void write_map(const std::string& text) { std::ofstream(folder_.path() / "MameOutputs.txt", std::ios::binary) << text; }

    // Starts the follower and waits until MAME has it.
    void start_and_accept()
    {
        std::string error;
        ASSERT_TRUE(start_mame_follower(
            loop_, hub_, options_,
            [this](const std::string& line) {
                std::lock_guard<std::mutex> lock(log_mutex_);
                log_.push_back(line);
            },
            follower_, error));
        accept();
    }
    MameView follower_view() const
    {
        MameView shown;
        EXPECT_TRUE(mame_view(*follower_, shown));
        return shown;
    }
    void accept()
    {
        mame_ = std::make_unique<tcp::socket>(loop_);
        bool accepted = false;
        acceptor_.async_accept(*mame_, [&](const asio::error_code& error) { accepted = !error; });
        ASSERT_TRUE(run_until([&] { return accepted && follower_view().connected; }));
    }
    // MAME sends `bytes`, as one write.
    void mame_sends(const std::string& bytes) { asio::write(*mame_, asio::buffer(bytes)); }
    // Until controller `path` should show `mask` (and the hub wrote it).
    bool shows(const std::string& path, OutputMask mask)
    {
        return run_until([&] {
            for (const ControllerView& view : hub_.controllers()) {
                if (view.path == path)
                    return view.has_written && view.written == mask && view.wanted == mask;
            }
            return false;
        });
    }
    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> lock(log_mutex_);
        return log_;
    }
    int log_lines_with(const std::string& text)
    {
        int count = 0;
        for (const std::string& line : log())
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    FakeControllerLink link_;
    asio::io_context loop_;
    Hub hub_{loop_, link_, [](OutputMap& map) { reset_output_map(map); }, [](const std::string&) {}};
    TemporaryFolder folder_{"setoutputs-mame-"};
    tcp::acceptor acceptor_{loop_};
    std::unique_ptr<tcp::socket> mame_;
    MameOptions options_;
    FrontEndHolder follower_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

constexpr char MAP[] = "[*]\n"
                       "led0 1.1\n"
                       "led2 5\n"
                       "[pong]\n"
                       "led1 2\n"
                       "led0 3.2 @SI1   # replaces led0 of [*] in pong\n";

TEST_F(MameFollowerTest, OutputsDriveTheMappedSignalsAndGoOffWhenTheGameEnds)
{
    write_map(MAP);
    // Another client's signal on an output the map does not name.
    EXPECT_EQ(hub_.answer(parse_request("7.1=1")), "ok 2");
    start_and_accept();
    mame_sends("mame_start = pong\rled0 = 1\rled1 = -3\rled2 = 1\rhiscore = 9\r");
    EXPECT_TRUE(shows("c0", s1(7) | s1(2) | s2(2) | s1(5) | s2(5)));
    EXPECT_TRUE(shows("c1", s1(7) | s1(2) | s2(2) | s1(5) | s2(5) | s2(3)));
    mame_sends("pause = 1\rled2 = 0\r");
    EXPECT_TRUE(shows("c1", s1(7) | s1(2) | s2(2) | s2(3)));
    // What the game drives is kept off for the next start, the client's
    // signal as it is.
    const std::vector<SavedState> kept = hub_.states_to_keep();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].mask, s1(7));
    EXPECT_EQ(kept[1].mask, s1(7));

    const MameView view = follower_view();
    EXPECT_EQ(view.game, "pong");
    const std::string lines = mame_query_lines(view);
    EXPECT_NE(lines.find("mame connected 127.0.0.1:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("mame-output led0 value=1 drives=3.2@SI1\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("mame-output led1 value=-3 drives=2\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("mame-output hiscore value=9 not-in-map\n"), std::string::npos) << lines;
    // The panel's API tells the same.
    const std::string json = panel_snapshot(hub_, [](OutputMap& map) { reset_output_map(map); },
                                            [&](MameView& shown) { shown = view; return true; });
    EXPECT_NE(json.find("\"game\":\"pong\""), std::string::npos) << json;
    EXPECT_NE(json.find("{\"drives\":[\"3.2@SI1\"],\"name\":\"led0\",\"value\":1}"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"drives\":null,\"name\":\"hiscore\",\"value\":9}"), std::string::npos) << json;

    // Off at the game's end; the other client's signal stays.
    mame_sends("mame_stop = 1\r");
    EXPECT_TRUE(shows("c0", s1(7)));
    EXPECT_TRUE(shows("c1", s1(7)));
    EXPECT_EQ(log_lines_with("game started: pong"), 1);
    EXPECT_EQ(log_lines_with("game ended: pong"), 1);

    // A new game takes [*] alone; MAME's going switches it off too.
    mame_sends("mame_start = pongd\rled0 = 1\r");
    EXPECT_TRUE(shows("c1", s1(7) | s1(1)));
    mame_->close();
    EXPECT_TRUE(shows("c1", s1(7)));
    EXPECT_TRUE(run_until([&] { return !follower_view().connected; }));
}

// Whatever MAME's stream holds, the records that can be read are applied,
// the others skipped, and the connection goes on; a record cut off by the
// end of the connection is not applied.
TEST_F(MameFollowerTest, ShownInQueryAndStoppedAsAFrontEnd)
{
    write_map(MAP);
    start_and_accept();
    mame_sends("mame_start = pong\rled1 = 1\r");
    EXPECT_TRUE(shows("c1", s1(2) | s2(2)));
    EXPECT_EQ(follower_->query_lines(), mame_query_lines(follower_view()));
    EXPECT_TRUE(follower_->settled());
    DmxView not_dmx;
    EXPECT_FALSE(dmx_view(*follower_, not_dmx));
    FrontEnds front_ends;
    front_ends.push_back(std::move(follower_));
    stop_front_ends(front_ends);
    EXPECT_TRUE(shows("c1", 0));
}

TEST_F(MameFollowerTest, RecordsCutAnywhereOrGarbledAreSkippedAlone)
{
    write_map(MAP);
    start_and_accept();
    const std::string stream = "mame_start = pong\r\n"
                               "led9 = 1\n"                       // not in the map
                               "\x01\xff garbage\r"
                               + std::string(5000, 'x') + " = 1\r"  // overlong
                               "led1 = on\r"                      // no number
                               "led1 = 99999999999999999999\r"    // too large
                               "= 1\r\r\n\n"
                               "led1 = 1\r";
    for (const char byte : stream)
        mame_sends(std::string(1, byte));
    EXPECT_TRUE(shows("c0", s1(2) | s2(2)));
    // Killed in the middle of a record.
    mame_sends("led2 = 1");
    mame_->close();
    EXPECT_TRUE(run_until([&] { return !follower_view().connected; }));
    EXPECT_TRUE(shows("c0", 0));
    EXPECT_TRUE(shows("c1", 0));
    const auto reports = link_.device("c0").reports;
    EXPECT_EQ(std::count(reports.begin(), reports.end(),
                         make_output_report(OutputCommand{s1(2) | s2(2) | s1(5) | s2(5), 0})),
              0);
    // MAME again: it connects, and the next game is followed.
    accept();
    mame_sends("mame_start = pong\rled1 = 1\r");
    EXPECT_TRUE(shows("c0", s1(2) | s2(2)));
}

TEST_F(MameFollowerTest, TheServersStopSwitchesOffWhatTheMapDrove)
{
    write_map(MAP);
    EXPECT_EQ(hub_.answer(parse_request("@SI0 9=3")), "ok 1");
    start_and_accept();
    mame_sends("mame_start = pong\rled1 = 1\rled0 = 1\r");
    EXPECT_TRUE(shows("c1", s1(2) | s2(2) | s2(3)));
    stop_front_end(follower_);
    EXPECT_TRUE(shows("c0", s1(9) | s2(9)));
    EXPECT_TRUE(shows("c1", 0));
}

TEST_F(MameFollowerTest, TheMapIsReadAtEachGamesStartAndItsFaultsToldOncePerEdit)
{
    write_map("[pong]\nled1 2\nled3 33\n");
    start_and_accept();
    mame_sends("mame_start = pong\rled1 = 1\r");
    EXPECT_TRUE(shows("c0", s1(2) | s2(2)));
    mame_sends("mame_stop = 1\rmame_start = pong\rled1 = 1\r");
    EXPECT_TRUE(shows("c0", s1(2) | s2(2)));
    EXPECT_TRUE(run_until([&] { return log_lines_with("game started") == 2; }));
    EXPECT_EQ(log_lines_with("MAME map line 3: an output outside 1 to 32: led3 33"), 1);

    // Edited between games: the next game follows the new map.
    write_map("[pong]\nled1 4.1\n[*]\nled3 x\n");
    mame_sends("mame_stop = 1\rmame_start = pong\rled1 = 1\r");
    EXPECT_TRUE(shows("c0", s1(4)));
    EXPECT_TRUE(run_until([&] { return log_lines_with("MAME map line 4:") == 1; }));

    // Gone: nothing is driven, and that is told once.
    std::filesystem::remove(folder_.path() / "MameOutputs.txt");
    mame_sends("mame_stop = 1\rmame_start = pong\rled1 = 1\rmame_stop = 1\rmame_start = pong\rled1 = 1\r");
    EXPECT_TRUE(run_until([&] { return log_lines_with("game started") == 5; }));
    EXPECT_TRUE(shows("c0", 0));
    EXPECT_EQ(log_lines_with("there is no such file"), 1);
}

} // namespace

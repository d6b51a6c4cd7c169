// MAME's window messages followed on any system: the window's thread is
// replaced here by the test itself, which plays MAME through a fake channel
// and calls the client as the thread would; the follower, the map and the
// hub are the server's own.
#include "serve/mame/mame_window_client.h"

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/mame_window.h"
#include "serve/mame/mame_follower.h"

#include "fake_controller_link.h"
#include "hub_views.h"
#include "loop_test.h"
#include "../temporary_folder.h"

namespace {

MameWindowListener* current_listener = nullptr;

} // namespace

// In place of host/mame_window_*.cpp.
struct MameWindowThread {
    MameWindowChannel* channel = nullptr;
};

bool mame_window_messages_here()
{
    return true;
}

MameWindowChannel* closing_channel = nullptr;

void MameWindowThreadFree::operator()(MameWindowThread* thread) const
{
    if (current_listener != nullptr && closing_channel != nullptr)
        current_listener->closing(*closing_channel);
    current_listener = nullptr;
    delete thread;
}

MameWindowThreadHolder start_mame_window_thread(MameWindowListener& listener, std::string&)
{
    current_listener = &listener;
    return MameWindowThreadHolder(new MameWindowThread);
}

namespace {

using namespace std::chrono_literals;

OutputMask s1(int output) { return signal1_bit(output - 1); }
OutputMask s2(int output) { return signal2_bit(output - 1); }

// MAME's windows, each with its outputs' names by id, answering as MAME
// does: a name asked for comes back (as a sent message) before the request
// returns.
class FakeMame : public MameWindowChannel {
public:
    MameWindowId find_mame() override { return windows.count(found) != 0 ? found : 0; }
    bool window_exists(MameWindowId mame) override { return windows.count(mame) != 0; }
    bool register_client(MameWindowId mame) override
    {
        registrations.emplace_back(mame, true);
        return windows.count(mame) != 0;
    }
    void unregister_client(MameWindowId mame) override { registrations.emplace_back(mame, false); }
    bool ask_name(MameWindowId mame, std::uint32_t id) override
    {
        asked.push_back(id);
        const auto window = windows.find(mame);
        if (window == windows.end())
            return false;
        const auto name = window->second.find(id);
        if (name != window->second.end())
            current_listener->named(mame, id, name->second);
        return true;
    }

    std::map<MameWindowId, std::map<std::uint32_t, std::string>> windows;
    MameWindowId found = 0;  // what a look for MAME's window finds
    std::vector<std::pair<MameWindowId, bool>> registrations;  // true: registered
    std::vector<std::uint32_t> asked;
};

class MameWindowClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link_.attach("c0", L"SI0");
        link_.attach("c1", L"SI1");
        const int before = hub_.scans();
        hub_.rescan(false);
        ASSERT_TRUE(run_loop_until(loop_, [&] { return hub_.scans() > before && all_open(hub_, 2); }, 3000ms));
        std::ofstream(folder_.path() / "MameOutputs.txt", std::ios::binary) << "[*]\n"
                                                                              "led0 1.1\n"
                                                                              "[pong]\n"
                                                                              "led1 2\n"
                                                                              "led0 3.2 @SI1\n";
        options_.windows = true;
        options_.map_path = (folder_.path() / "MameOutputs.txt").native();
        closing_channel = &mame_;
    }
    void TearDown() override
    {
        stop_front_end(follower_);
        closing_channel = nullptr;
    }
    void start()
    {
        std::string error;
        ASSERT_TRUE(start_mame_follower(
            loop_, hub_, options_,
            [this](const std::string& line) {
                std::lock_guard<std::mutex> lock(log_mutex_);
                log_.push_back(line);
            },
            follower_, error));
        ASSERT_NE(current_listener, nullptr);
    }
    bool shows(const std::string& path, OutputMask mask)
    {
        return run_loop_until(loop_, [&] {
            for (const ControllerView& view : hub_.controllers()) {
                if (view.path == path)
                    return view.has_written && view.written == mask && view.wanted == mask;
            }
            return false;
        }, 3000ms);
    }
    std::string query_lines()
    {
        loop_.poll();
        return follower_->query_lines();
    }
    int log_lines_with(const std::string& text)
    {
        loop_.poll();
        std::lock_guard<std::mutex> lock(log_mutex_);
        int count = 0;
        for (const std::string& line : log_)
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    FakeControllerLink link_;
    asio::io_context loop_;
    Hub hub_{loop_, link_, [](OutputMap& map) { reset_output_map(map); }, [](const std::string&) {}};
    TemporaryFolder folder_{"setoutputs-mame-window-"};
    MameOptions options_;
    FrontEndHolder follower_;
    FakeMame mame_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

TEST_F(MameWindowClientTest, IdsAreNamedAtEachStartAndDriveTheMapUntilTheGameEnds)
{
    start();
    EXPECT_NE(query_lines().find("mame waiting windows game=none"), std::string::npos) << query_lines();
    mame_.windows[11] = {{0, "pong"}, {1, "led0"}, {2, "led1"}, {3, "hiscore"}, {4, "bad\nname"}};
    current_listener->started(mame_, 11);
    EXPECT_EQ(mame_.registrations, (std::vector<std::pair<MameWindowId, bool>>{{11, true}}));
    current_listener->updated(mame_, 1, -1);  // on, as MAME's lamps say it
    current_listener->updated(mame_, 2, 1);
    current_listener->updated(mame_, 3, 123456);
    current_listener->updated(mame_, 4, 0);
    current_listener->updated(mame_, 1, -1);
    // A name from another window than the game's is not taken.
    current_listener->named(99, 2, "led0");
    current_listener->updated(mame_, 2, 1);
    EXPECT_TRUE(shows("c0", s1(2) | s2(2)));
    EXPECT_TRUE(shows("c1", s1(2) | s2(2) | s2(3)));
    EXPECT_EQ(mame_.asked, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));  // each once
    const std::string lines = query_lines();
    EXPECT_NE(lines.find("mame connected windows game=pong\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("mame-output led0 value=-1 drives=3.2@SI1\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("mame-output hiscore value=123456 not-in-map\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("mame-output bad?name value=0 not-in-map\n"), std::string::npos) << lines;

    // The game's end: off, and nothing more from that window, which MAME
    // keeps until it exits.
    current_listener->stopped(mame_, 11);
    current_listener->updated(mame_, 2, 1);
    EXPECT_TRUE(shows("c0", 0));
    EXPECT_TRUE(shows("c1", 0));
    mame_.found = 11;
    current_listener->ticked(mame_);
    EXPECT_EQ(mame_.registrations.size(), 1u);
    EXPECT_EQ(log_lines_with("game ended: pong"), 1);

    // The next game, in a new window, numbers its outputs anew: the names
    // are asked again.
    mame_.windows[12] = {{0, "pongd"}, {1, "led1"}, {2, "led0"}};
    mame_.asked.clear();
    current_listener->started(mame_, 12);
    current_listener->updated(mame_, 2, 1);
    current_listener->updated(mame_, 1, 1);
    EXPECT_TRUE(shows("c0", s1(1)));
    EXPECT_TRUE(shows("c1", s1(1)));
    EXPECT_EQ(mame_.asked, (std::vector<std::uint32_t>{0, 2, 1}));
    EXPECT_NE(query_lines().find("mame-output led1 value=1 not-in-map\n"), std::string::npos) << query_lines();

    // MAME killed: its window gone without a stop ends the game at the
    // next look.
    mame_.windows.erase(12);
    mame_.windows.erase(11);
    current_listener->ticked(mame_);
    EXPECT_TRUE(shows("c0", 0));
    EXPECT_TRUE(shows("c1", 0));
    EXPECT_EQ(log_lines_with("game ended: pongd"), 1);
    EXPECT_NE(query_lines().find("mame waiting windows game=none"), std::string::npos) << query_lines();
}

// Started while MAME runs: its window is found and registered with; at the
// server's stop, what the game drove goes off and the registration is
// withdrawn.
TEST_F(MameWindowClientTest, AServerStartedLateFindsMameAndUnregistersAtItsStop)
{
    start();
    current_listener->ticked(mame_);  // no MAME: nothing asked of anyone
    EXPECT_TRUE(mame_.registrations.empty());
    EXPECT_TRUE(mame_.asked.empty());
    mame_.windows[20] = {{0, "pong"}, {1, "led1"}};
    mame_.found = 20;
    current_listener->ticked(mame_);
    current_listener->updated(mame_, 1, 1);
    EXPECT_TRUE(shows("c0", s1(2) | s2(2)));
    stop_front_end(follower_);
    EXPECT_TRUE(shows("c0", 0));
    EXPECT_EQ(mame_.registrations, (std::vector<std::pair<MameWindowId, bool>>{{20, true}, {20, false}}));
}

} // namespace

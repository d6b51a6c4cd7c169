#include "serve/keeping/state_keeper.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../temporary_folder.h"
#include "host/private_files.h"
#include "../fake_controller_link.h"
#include "../loop_test.h"

namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class StateKeeperTest : public ::testing::Test {
protected:
    std::string utf8(const std::filesystem::path& path)
    {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    }
    KeptStates read(std::vector<SavedState>& states)
    {
        return read_kept_states(utf8(file_), [this](const std::string& line) { log_.push_back(line); }, states);
    }

    TemporaryFolder folder_{"setoutputs-state-"};
    // A folder the keeper makes itself.
    std::filesystem::path file_ = folder_.path() / "state" / "setoutputs" / "state";
    std::vector<std::string> log_;
};

// No file: all off, said so. A damaged one is set aside, said so, and a
// whole one is read.
TEST_F(StateKeeperTest, MissingDamagedAndWholeFiles)
{
    std::vector<SavedState> states;
    EXPECT_EQ(read(states), KeptStates::none);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("no state file yet"), std::string::npos) << log_[0];

    std::filesystem::create_directories(file_.parent_path());
    std::filesystem::permissions(file_.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const std::string whole = state_file_text({{"", 3}, {"VOC0", 5}});
    write_text(file_, whole.substr(0, whole.size() - 5));
    EXPECT_EQ(read(states), KeptStates::none);
    EXPECT_TRUE(states.empty());
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(read_text(file_.string() + ".bad"), whole.substr(0, whole.size() - 5));
    EXPECT_NE(log_.back().find("is not used (cut short: no end line); set aside as"), std::string::npos) << log_.back();

    write_text(file_, whole);
    EXPECT_EQ(read(states), KeptStates::read);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].name, "VOC0");
    EXPECT_EQ(states[1].mask, 5u);
}

// The keeper writes the hub's states after a change, at most once a second,
// and at the end; the file it writes is read back whole.
TEST_F(StateKeeperTest, WritesAfterAChangeAndAtTheEnd)
{
    FakeControllerLink link;
    link.attach("/dev/hidraw0", L"VOC0");
    link.attach("/dev/hidraw1", L"VOC1");
    asio::io_context loop;
    std::vector<std::string> log;
    Hub hub(loop, link, [](OutputMap&) {}, [&log](const std::string& line) { log.push_back(line); });
    std::vector<std::string> said;  // by the keeper
    StateKeeper keeper(loop, hub, utf8(file_), [&said](const std::string& line) { said.push_back(line); });
    hub.rescan(true);
    ASSERT_TRUE(run_loop_until(loop, [&] { return hub.controllers().size() == 2 &&
                                                  hub.controllers()[0].status == ControllerStatus::open &&
                                                  hub.controllers()[1].status == ControllerStatus::open; },
                               2000ms));
    EXPECT_FALSE(std::filesystem::exists(file_));  // nothing said yet: nothing to keep

    const auto sent = std::chrono::steady_clock::now();
    std::error_code ignored;
    hub.answer(parse_request("@VOC0 1.1=1/300ms 2.1=1"));
    std::vector<SavedState> states;
    std::string error;
    ASSERT_TRUE(run_loop_until(loop, [&] { return std::filesystem::exists(file_, ignored); }, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1300ms);
    // The pulse as it will end.
    ASSERT_TRUE(read_state_file_text(read_text(file_), states, error)) << error;
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].name, "VOC0");
    EXPECT_EQ(states[0].mask, signal1_bit(1));

    // A second change within the second waits for it. (Its file is longer,
    // with VOC1's state; the file is not opened meanwhile, which on Windows
    // would keep the writer from replacing it for a moment.)
    const auto second = std::chrono::steady_clock::now();
    const auto first_size = std::filesystem::file_size(file_);
    hub.answer(parse_request("3=3"));
    ASSERT_TRUE(run_loop_until(loop, [&] { return std::filesystem::file_size(file_, ignored) > first_size; }, 3000ms));
    // (Read once the replacing is done.)
    std::string text;
    EXPECT_TRUE(run_loop_until(loop, [&] { return (text = read_text(file_)).find(" VOC1\n") != std::string::npos; },
                               1000ms)) << text;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - second, 1500ms);

    // The end writes what is there now at once: the state for every
    // controller in each one's.
    hub.answer(parse_request("4=1"));
    ASSERT_TRUE(keeper.finish(1000ms));
    ASSERT_TRUE(read_state_file_text(read_text(file_), states, error)) << error;
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].name, "VOC0");
    EXPECT_EQ(states[0].mask, signal1_bit(1) | signal1_bit(2) | signal2_bit(2) | signal1_bit(3));
    EXPECT_EQ(states[1].name, "VOC1");
    EXPECT_EQ(states[1].mask, signal1_bit(2) | signal2_bit(2) | signal1_bit(3));
    EXPECT_TRUE(said.empty()) << said.front();
}

// One process at a time holds the file; it is free again once that one
// lets go (a process that ends, however, lets go).
TEST_F(StateKeeperTest, TheFileIsClaimedByOneProcessAtATime)
{
    std::string error;
    {
        FileClaim first;
        EXPECT_EQ(first.claim(utf8(file_), error), ClaimOutcome::held) << error;
        FileClaim second;
        EXPECT_EQ(second.claim(utf8(file_), error), ClaimOutcome::taken);
        EXPECT_NE(error.find("state.lock"), std::string::npos) << error;
    }
    FileClaim third;
    EXPECT_EQ(third.claim(utf8(file_), error), ClaimOutcome::held) << error;
}

} // namespace

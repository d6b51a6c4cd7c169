// The state file on Windows while another program (a backup, a virus
// scanner) holds it open without sharing it: it is read and replaced once
// that program lets go, and never set aside as damaged while it holds on.
#include "host/private_files.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "../temporary_folder.h"
#include "serve/keeping/state_keeper.h"

namespace {

using namespace std::chrono_literals;

class HeldStateFileTest : public ::testing::Test {
protected:
    // The file (or `held`) open, shared with no one, for `time` from now, on
    // a thread.
    void hold_for(std::chrono::milliseconds time, const std::filesystem::path& held = {})
    {
        HANDLE file = CreateFileW((held.empty() ? file_ : held).wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        holder_ = std::thread([file, time] {
            std::this_thread::sleep_for(time);
            CloseHandle(file);
        });
    }
    void TearDown() override
    {
        if (holder_.joinable())
            holder_.join();
    }
    std::string path() const { return file_.string(); }

    TemporaryFolder folder_{"setoutputs-held-"};
    std::filesystem::path file_ = folder_.path() / "state";
    std::thread holder_;
};

TEST_F(HeldStateFileTest, ReadAndReplacedOnceLetGo)
{
    const std::string text = state_file_text({{"VOC0", 5}});
    std::string error;
    ASSERT_TRUE(replace_file_durably(path(), text, error)) << error;

    struct Case {
        const char* what;
        bool replace;
    };
    for (const Case& c : {Case{"read", false}, Case{"replaced", true}}) {
        hold_for(300ms);
        std::string read;
        if (c.replace) {
            EXPECT_TRUE(replace_file_durably(path(), text, error)) << c.what << ": " << error;
        } else {
            EXPECT_EQ(read_own_file(path(), MAX_STATE_FILE, read, error), PrivateRead::read) << c.what << ": " << error;
            EXPECT_EQ(read, text) << c.what;
        }
        holder_.join();
    }

    // Held longer than the reader waits: started all off, the file left as
    // it is.
    hold_for(2500ms);
    std::vector<SavedState> states;
    std::vector<std::string> said;
    EXPECT_EQ(read_kept_states(path(), [&said](const std::string& line) { said.push_back(line); }, states),
              KeptStates::refused);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("held open by another program"), std::string::npos) << said[0];
    holder_.join();
    EXPECT_FALSE(std::filesystem::exists(file_.string() + ".bad"));
    std::string read;
    EXPECT_EQ(read_own_file(path(), MAX_STATE_FILE, read, error), PrivateRead::read) << error;
    EXPECT_EQ(read, text);
}


// The lock that keeps a second server off the file, looked at by a scanner
// for a second as the server starts: it is claimed once let go, and the
// server is not taken for a second one.
TEST_F(HeldStateFileTest, ALockLookedAtForAMomentIsClaimedOnceLetGo)
{
    const std::filesystem::path lock = file_.string() + ".lock";
    std::string error;
    {
        FileClaim before;
        ASSERT_EQ(before.claim(path(), error), ClaimOutcome::held) << error;
    }
    hold_for(1000ms, lock);
    FileClaim claim;
    EXPECT_EQ(claim.claim(path(), error), ClaimOutcome::held) << error;
}

} // namespace

// A whole run with "OutputsMapping.txt" beside the executable. This test
// binary sits in a directory of its own, since it writes that file.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../device/fake_hidapi.h"
#include "app/run.h"
#include "host/platform.h"

namespace {

TEST(MappingRun, FileBesideTheExecutableRoutesChannels)
{
    NativeString executable;
    ASSERT_TRUE(executable_path(executable));
    const auto mapping_file = std::filesystem::path(executable).parent_path() / "OutputsMapping.txt";
    // Channels 1 and 2 both drive output 5; channel 3 drives output 17.
    std::ofstream(mapping_file, std::ios::binary) << "1 5\r\n2 5\r\n3 17";

    reset_fake_hidapi();
    fake_hidapi.controllers = 1;
    char program[] = "setoutputs";
    char state[] = "121";
    char* argv[] = {program, state, nullptr};
    EXPECT_EQ(run(2, argv), 0);
    std::filesystem::remove(mapping_file);

    // Output 5 gets signal 1 (bit 20) from channel 1 and signal 2 (bit 4)
    // from channel 2; output 17 gets signal 1 (bit 48) from channel 3.
    const std::vector<unsigned char> expected = {0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    ASSERT_EQ(fake_hidapi.writes.size(), 1u);
    EXPECT_EQ(fake_hidapi.writes[0], expected);
}

} // namespace

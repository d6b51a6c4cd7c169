/*
 * Checks that executable_path returns an absolute path to an existing regular file whose stem is
 * unit_tests, the binary running it.
 */
#include "host/platform.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace {

TEST(Platform, ExecutablePathIsThisTestBinary)
{
    NativeString path;
    ASSERT_TRUE(executable_path(path));
    const std::filesystem::path executable(path);
    EXPECT_TRUE(executable.is_absolute()) << executable;
    EXPECT_TRUE(std::filesystem::is_regular_file(executable)) << executable;
    EXPECT_EQ(executable.stem(), "unit_tests");
}

} // namespace

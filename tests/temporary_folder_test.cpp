#include "temporary_folder.h"

#include <fstream>

#include <gtest/gtest.h>

namespace {

// Two build trees run the same test at once: neither empties or removes the
// other's folder.
TEST(TemporaryFolder, SameTestTwiceGetsTwoFolders)
{
    TemporaryFolder first("setoutputs-folder-");
    std::ofstream(first.path() / "kept") << "x";
    {
        TemporaryFolder second("setoutputs-folder-");
        EXPECT_NE(second.path(), first.path());
        EXPECT_TRUE(std::filesystem::is_directory(second.path()));
    }
    EXPECT_TRUE(std::filesystem::exists(first.path() / "kept"));
}

} // namespace

// A folder of the running test's own under the system's temporary folder,
// removed with the object. Its name ends in random characters and it is
// made only where nothing of that name exists (as mkdtemp does, on every
// platform), so that test runs side by side, and other users, never share
// or predict one.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix)
    {
        const std::string base = prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
        std::random_device seed;
        std::mt19937_64 random(seed());
        constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            std::string name = base;
            for (int i = 0; i < 12; ++i)
                name.push_back(LETTERS[random() % (sizeof LETTERS - 1)]);
            const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
            std::error_code error;
            // False when the name is taken, by anything, even a dangling link.
            if (std::filesystem::create_directory(candidate, error)) {
                std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, error);
                path_ = candidate;
            }
        }
        if (path_.empty())
            ADD_FAILURE() << "no temporary folder could be made for " << base;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The log against a real pipe whose reader does not read: the server never
// waits for it, and says how many lines it dropped once the pipe flows.
// The log file of a server without a console against a real folder: bounded,
// one older file kept.
#include "serve/server_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ServerLog, NeverWaitsForAReaderThatDoesNotRead)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::FILE* stream = fdopen(ends[1], "w");
    ASSERT_NE(stream, nullptr);
    std::string received;
    {
        ServerLog log(stream);
        const auto start = std::chrono::steady_clock::now();
        // Far more than the pipe holds.
        for (int i = 0; i < 20000; ++i)
            log.line("controller found: stand-in/" + std::to_string(i) + " " + std::string(100, 'x'));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_GT(log.dropped(), 10000u);

        std::thread reader([&] {
            char buffer[65536];
            for (;;) {
                const ssize_t length = read(ends[0], buffer, sizeof buffer);
                if (length <= 0)
                    return;
                received.append(buffer, static_cast<std::size_t>(length));
            }
        });
        // Once the reader has emptied the queue, lines are taken again.
        std::this_thread::sleep_for(300ms);
        log.line("the last line");
        EXPECT_TRUE(log.finish(5s));
        // The writer is done: closing the pipe ends the reader.
        std::fclose(stream);
        reader.join();
    }
    close(ends[0]);
    EXPECT_NE(received.find("setoutputs-serve: controller found: stand-in/0 "), std::string::npos);
    EXPECT_NE(received.find(" log lines dropped: standard error did not take them in time\n"), std::string::npos);
    EXPECT_NE(received.find("setoutputs-serve: the last line\n"), std::string::npos);
}

std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each case writes `lines` lines of about 100 bytes into a log limited to
// `limit` bytes, with a file from an earlier run in place or not.
struct LogFileCase {
    const char* name;
    int lines;
    std::uintmax_t limit;
    bool earlier_file;
};

TEST(ServerLog, KeepsItsFileBoundedWithOneOlderFile)
{
    const LogFileCase cases[] = {
        {"fits, appended to an earlier run's file", 20, 64 * 1024, true},
        {"past the limit once", 300, 16 * 1024, false},
        {"past the limit many times, over an earlier run's file", 3000, 16 * 1024, true},
    };
    for (const LogFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // In the working folder: the test's own, in the build folder.
        char folder_template[] = "server-log-test.XXXXXX";
        ASSERT_NE(mkdtemp(folder_template), nullptr);
        const std::filesystem::path folder(folder_template);
        // The folder is made by the log itself.
        const std::filesystem::path file = folder / "setoutputs" / "serve.log";
        if (c.earlier_file) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << "setoutputs-serve: the earlier run\n";
        }
        {
            ServerLog log(file, c.limit);
            for (int i = 0; i < c.lines; ++i) {
                log.line("line " + std::to_string(i) + " " + std::string(90, 'x'));
                // Slowly enough that the queue never drops one.
                if (i % 100 == 99)
                    std::this_thread::sleep_for(10ms);
            }
            ASSERT_TRUE(log.finish(5s));
            EXPECT_EQ(log.dropped(), 0u);
        }
        const std::filesystem::path older = older_log_file(file);
        EXPECT_EQ(older.filename(), "serve.old.log");
        const std::string current = file_text(file);
        EXPECT_LE(current.size(), c.limit);
        EXPECT_NE(current.find("setoutputs-serve: line " + std::to_string(c.lines - 1) + " "), std::string::npos);
        const std::uintmax_t total = static_cast<std::uintmax_t>(c.lines) * 100;
        if (total + 40 <= c.limit) {
            EXPECT_FALSE(std::filesystem::exists(older));
            EXPECT_EQ(current.rfind("setoutputs-serve: the earlier run\n", 0), 0u);
        } else {
            // The older file ends where the current one begins.
            const std::string before = file_text(older);
            EXPECT_LE(before.size(), c.limit);
            EXPECT_GT(before.size(), c.limit / 2);
            const std::size_t first = std::stoul(current.substr(std::string("setoutputs-serve: line ").size()));
            EXPECT_NE(before.find("setoutputs-serve: line " + std::to_string(first - 1) + " "), std::string::npos);
        }
        std::filesystem::remove_all(folder);
    }
}

} // namespace

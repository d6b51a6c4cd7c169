// The log against a real pipe whose reader does not read: the server never
// waits for it, and says how many lines it dropped once the pipe flows.
#include "serve/server_log.h"

#include <chrono>
#include <cstdio>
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

} // namespace

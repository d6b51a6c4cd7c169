// The server's benchmark, run in the test VM by scripts/benchmark.sh: states
// handed one after the other, each timed from the request until its report
// has arrived at every controller (read at the gadget end, /dev/hidgN).
//
//   serve_bench server SOCKET STATES CONTROLLERS   through setoutputs-serve
//   serve_bench direct STATES CONTROLLERS          the yardstick: a program
//       that opened the controllers once (hidapi) and writes the same reports
//       in a loop, one controller after the other
//
// Prints "SERVE-BENCH <mode> <controllers> <states> <seconds> <median ms>
// <p99 ms> <lost>"; lost counts states that never arrived within a second.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <hidapi.h>

namespace {

using Clock = std::chrono::steady_clock;

// State i: a different digit string each time, with its 9 report bytes as
// the gadget receives them (the identity map; channels 1-8 carry i's bits).
std::string state_of(int i)
{
    std::string state;
    for (int channel = 0; channel < 8; ++channel)
        state.push_back(static_cast<char>('0' + ((i >> (2 * channel)) & 3)));
    return state;
}

std::vector<unsigned char> report_of(const std::string& state)
{
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < state.size(); ++k) {
        const int value = state[k] - '0';
        if (value & 1)
            mask |= std::uint64_t{1} << (32 * (k / 16) + 16 + k % 16);
        if (value & 2)
            mask |= std::uint64_t{1} << (32 * (k / 16) + k % 16);
    }
    std::vector<unsigned char> bytes(9, 0);
    for (int b = 0; b < 8; ++b)
        bytes[b] = static_cast<unsigned char>(mask >> (8 * b));
    return bytes;
}

// Waits until every gadget has delivered `wanted` (older reports are passed
// over); false after a second.
bool wait_arrival(std::vector<pollfd>& gadgets, const std::vector<unsigned char>& wanted)
{
    std::vector<bool> arrived(gadgets.size(), false);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        if (std::all_of(arrived.begin(), arrived.end(), [](bool a) { return a; }))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        for (pollfd& fd : gadgets)
            fd.revents = 0;
        if (poll(gadgets.data(), gadgets.size(), static_cast<int>(left)) <= 0)
            continue;
        for (std::size_t g = 0; g < gadgets.size(); ++g) {
            if ((gadgets[g].revents & POLLIN) == 0)
                continue;
            unsigned char report[64];
            const ssize_t length = read(gadgets[g].fd, report, sizeof report);
            if (length == 9 && std::memcmp(report, wanted.data(), 9) == 0)
                arrived[g] = true;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool server = argc == 5 && std::strcmp(argv[1], "server") == 0;
    const bool direct = argc == 4 && std::strcmp(argv[1], "direct") == 0;
    if (!server && !direct) {
        std::fprintf(stderr, "usage: serve_bench server SOCKET STATES CONTROLLERS | direct STATES CONTROLLERS\n");
        return 64;
    }
    const int states = std::atoi(argv[server ? 3 : 2]);
    const int controllers = std::atoi(argv[server ? 4 : 3]);

    std::vector<pollfd> gadgets;
    for (int g = 0; g < controllers; ++g) {
        const std::string node = "/dev/hidg" + std::to_string(g);
        gadgets.push_back(pollfd{open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), POLLIN, 0});
    }

    int sock = -1;
    std::vector<hid_device*> handles;
    if (server) {
        sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, argv[2], sizeof address.sun_path - 1);
        if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
    } else {
        hid_init();
        hid_device_info* list = hid_enumerate(0x0483, 0x5750);
        for (hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
            if (hid_device* handle = hid_open_path(entry->path))
                handles.push_back(handle);
        }
        hid_free_enumeration(list);
    }

    std::vector<double> latencies;
    int lost = 0;
    char replies[4096];
    const auto start = Clock::now();
    for (int i = 1; i <= states; ++i) {
        const std::string state = state_of(i);
        const std::vector<unsigned char> wanted = report_of(state);
        const auto sent = Clock::now();
        if (server) {
            const std::string line = state + "\n";
            if (send(sock, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
                return 1;
        } else {
            unsigned char report[10] = {0};
            std::memcpy(report + 1, wanted.data(), 9);
            report[9] = 0;
            for (hid_device* handle : handles)
                hid_write(handle, report, sizeof report);
        }
        if (wait_arrival(gadgets, wanted))
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        else
            ++lost;
        // The replies ("ok N") are read as they come, not waited for.
        if (server) {
            while (recv(sock, replies, sizeof replies, MSG_DONTWAIT) > 0) {
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    std::printf("SERVE-BENCH %s %d %d %.3f %.2f %.2f %d\n", server ? "server" : "direct", controllers, states, seconds,
                percentile(0.5), percentile(0.99), lost);
    for (hid_device* handle : handles)
        hid_close(handle);
    return 0;
}

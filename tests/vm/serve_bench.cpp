// The server's benchmark, run in the test VM by scripts/benchmark.sh. The
// reports are read where they arrive, at the gadget end (/dev/hidgN), by a
// thread of this program.
//
//   serve_bench server SOCKET STATES CONTROLLERS   through setoutputs-serve
//   serve_bench direct STATES CONTROLLERS          the yardstick: a program
//       that opened the controllers once (hidapi) and writes the same reports
//       in a loop, one controller after the other
//
// Two rounds: paced, each state handed on once the one before has reached
// every controller, timed from the request to its arrival at the last one;
// then a flood, every state handed on at once, counting the states that
// reach every controller until the last one has.
//
// Prints "SERVE-PACED <mode> <controllers> <states> <seconds> <median ms>
// <p99 ms> <lost>" (lost: never arrived within a second) and "SERVE-FLOOD
// <mode> <controllers> <states> <seconds> <states that reached every
// controller> <last arrived everywhere: 1 or 0>".
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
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

// What each gadget has received: every report, read as it comes.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::vector<unsigned char>>> reports;
    bool stop = false;
};

void read_gadgets(std::vector<pollfd> gadgets, Arrivals& arrivals)
{
    for (;;) {
        for (pollfd& fd : gadgets)
            fd.revents = 0;
        poll(gadgets.data(), gadgets.size(), 100);
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        if (arrivals.stop)
            return;
        for (std::size_t g = 0; g < gadgets.size(); ++g) {
            unsigned char report[64];
            while ((gadgets[g].revents & POLLIN) != 0 && read(gadgets[g].fd, report, sizeof report) == 9)
                arrivals.reports[g].emplace_back(report, report + 9);
        }
        arrivals.changed.notify_all();
    }
}

// True once every gadget's newest report is `wanted`, within a second.
bool wait_arrival(Arrivals& arrivals, const std::vector<unsigned char>& wanted)
{
    std::unique_lock<std::mutex> lock(arrivals.mutex);
    return arrivals.changed.wait_for(lock, std::chrono::seconds(1), [&] {
        for (const auto& received : arrivals.reports) {
            if (received.empty() || received.back() != wanted)
                return false;
        }
        return true;
    });
}

class Sender {
public:
    Sender(bool server, const char* socket_path) : server_(server)
    {
        if (server_) {
            sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
            if (connect(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                std::perror("connect");
            // The replies ("ok N") are read and dropped as they come.
            replies_ = std::thread([this] {
                char buffer[4096];
                while (recv(sock_, buffer, sizeof buffer, 0) > 0) {
                }
            });
        } else {
            hid_init();
            hid_device_info* list = hid_enumerate(0x0483, 0x5750);
            for (hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
                if (hid_device* handle = hid_open_path(entry->path))
                    handles_.push_back(handle);
            }
            hid_free_enumeration(list);
        }
    }
    ~Sender()
    {
        if (server_) {
            shutdown(sock_, SHUT_RDWR);
            replies_.join();
            close(sock_);
        }
        for (hid_device* handle : handles_)
            hid_close(handle);
    }
    void send_state(const std::string& state, const std::vector<unsigned char>& report_bytes)
    {
        if (server_) {
            const std::string line = state + "\n";
            if (send(sock_, line.data(), line.size(), MSG_NOSIGNAL) < 0)
                std::perror("send");
            return;
        }
        unsigned char report[10] = {0};
        std::memcpy(report + 1, report_bytes.data(), 9);
        for (hid_device* handle : handles_)
            hid_write(handle, report, sizeof report);
    }

private:
    bool server_;
    int sock_ = -1;
    std::thread replies_;
    std::vector<hid_device*> handles_;
};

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
    const char* mode = server ? "server" : "direct";

    std::vector<pollfd> gadgets;
    for (int g = 0; g < controllers; ++g) {
        const std::string node = "/dev/hidg" + std::to_string(g);
        gadgets.push_back(pollfd{open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), POLLIN, 0});
    }
    Arrivals arrivals;
    arrivals.reports.resize(gadgets.size());
    std::thread reader(read_gadgets, gadgets, std::ref(arrivals));
    Sender sender(server, server ? argv[2] : nullptr);

    // Paced.
    std::vector<double> latencies;
    int lost = 0;
    auto start = Clock::now();
    for (int i = 1; i <= states; ++i) {
        const std::string state = state_of(i);
        const std::vector<unsigned char> wanted = report_of(state);
        const auto sent = Clock::now();
        sender.send_state(state, wanted);
        if (wait_arrival(arrivals, wanted))
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        else
            ++lost;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    std::printf("SERVE-PACED %s %d %d %.3f %.2f %.2f %d\n", mode, controllers, states, seconds, percentile(0.5),
                percentile(0.99), lost);

    // Flood: states from a second range, so that none repeats a paced one.
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        for (auto& received : arrivals.reports)
            received.clear();
    }
    start = Clock::now();
    std::vector<unsigned char> last;
    for (int i = states + 1; i <= 2 * states; ++i) {
        const std::string state = state_of(i);
        last = report_of(state);
        sender.send_state(state, last);
    }
    const bool arrived = wait_arrival(arrivals, last);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t everywhere = static_cast<std::size_t>(states);
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        for (const auto& received : arrivals.reports)
            everywhere = std::min(everywhere, received.size());
        arrivals.stop = true;
    }
    reader.join();
    std::printf("SERVE-FLOOD %s %d %d %.3f %zu %d\n", mode, controllers, states, seconds, everywhere, arrived ? 1 : 0);
    return 0;
}

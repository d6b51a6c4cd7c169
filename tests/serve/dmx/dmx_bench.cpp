// The DMX front end's benchmark, on this computer: a show at 40 frames a
// second to setoutputs-serve's hub and DMX receiver in this process, over a
// real UDP socket on loopback, with CONTROLLERS controllers behind a link
// that takes each report in 1 ms (as a full-speed USB controller does) and
// notes when. Every frame changes every controller's signals (slots 1 to 16
// hold the frame's number in binary, every controller taking slots 1 to 64).
//
//   dmx_bench FRAMES CONTROLLERS
//
// Prints "DMX-SHOW <controllers> <frames> <median ms> <p99 ms> <max ms>
// <reports per controller per frame, at most> <frames never reported> <ms
// from the last frame to all off>": a frame is timed from its send until
// the first report that carries it has been taken by every controller.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "dmx_packet_builder.h"
#include "serve/dmx/dmx_receiver.h"
#include "serve/core/hub.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto WRITE_TIME = std::chrono::milliseconds(1);
constexpr auto FRAME_PAUSE = std::chrono::microseconds(25000);

struct Taken {
    Clock::time_point at;
    OutputMask mask;
};

class TimedLink : public ControllerLink {
public:
    explicit TimedLink(int controllers) : taken_(static_cast<std::size_t>(controllers)) {}
    ControllerListing list() override
    {
        ControllerListing listing;
        for (std::size_t i = 0; i < taken_.size(); ++i) {
            ControllerInfo info;
            info.path = "bench/" + std::to_string(i);
            info.serial_number = L"B" + std::to_wstring(i);
            listing.controllers.push_back(info);
        }
        return listing;
    }
    ControllerHandle open(const std::string& path, std::string&) override
    {
        return reinterpret_cast<ControllerHandle>(std::stoul(path.substr(6)) + 1);
    }
    bool write(ControllerHandle handle, const OutputReport& report) override
    {
        std::this_thread::sleep_for(WRITE_TIME);
        OutputMask mask = 0;
        for (int i = 0; i < 8; ++i)
            mask |= static_cast<OutputMask>(report[static_cast<std::size_t>(1 + i)]) << (8 * i);
        std::lock_guard<std::mutex> lock(mutex_);
        taken_[reinterpret_cast<std::uintptr_t>(handle) - 1].push_back({Clock::now(), mask});
        return true;
    }
    void close(ControllerHandle) override {}

    std::vector<std::vector<Taken>> taken()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<Taken>> taken_;
};

OutputMask mask_of_frame(int frame)
{
    OutputMask mask = 0;
    for (int slot = 0; slot < 16; ++slot) {
        if (((frame + 1) >> slot & 1) != 0)
            mask |= dmx_slot_signal(slot);
    }
    return mask;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: dmx_bench FRAMES CONTROLLERS\n", stderr);
        return 64;
    }
    const int frames = std::atoi(argv[1]);
    const int controllers = std::atoi(argv[2]);
    asio::io_context loop(1);
    TimedLink link(controllers);
    Hub hub(loop, link, [](OutputMap&) {}, [](const std::string&) {});
    DmxOptions options;
    options.sacn_universe = 1;
    options.listen = "127.0.0.1";
    FrontEndHolder receiver;
    std::string error;
    if (!start_dmx_receiver(loop, hub, options, [](const std::string&) {}, receiver, error)) {
        std::fprintf(stderr, "dmx_bench: %s\n", error.c_str());
        return 1;
    }
    std::promise<void> ready;
    hub.after_first_scan([&] { ready.set_value(); });
    hub.rescan(true);
    auto work = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    ready.get_future().wait();

    asio::ip::udp::socket out(loop);
    out.open(asio::ip::udp::v4());
    const asio::ip::udp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), SACN_PORT);
    std::vector<Clock::time_point> sent;
    SacnFrame frame;
    frame.slots.assign(64, 0);
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
        for (int slot = 0; slot < 16; ++slot)
            frame.slots[static_cast<std::size_t>(slot)] = ((i + 1) >> slot & 1) != 0 ? 255 : 0;
        frame.sequence = static_cast<std::uint8_t>(i);
        const std::vector<std::uint8_t> datagram = sacn_datagram(frame);
        sent.push_back(Clock::now());
        asio::error_code ignored;
        out.send_to(asio::buffer(datagram), server, 0, ignored);
        next += FRAME_PAUSE;
        std::this_thread::sleep_until(next);
    }
    const Clock::time_point last_sent = sent.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    std::promise<void> stopped;
    asio::post(loop, [&] {
        stop_front_end(receiver);
        hub.stop(false, std::chrono::milliseconds(1000), [&](const Hub::StopOutcome&) { stopped.set_value(); });
    });
    stopped.get_future().wait();
    work.reset();
    loop.stop();
    runner.join();

    std::map<OutputMask, int> frame_of;
    for (int i = 0; i < frames; ++i)
        frame_of[mask_of_frame(i)] = i;
    std::vector<Clock::time_point> arrived(static_cast<std::size_t>(frames));
    std::vector<int> reached(static_cast<std::size_t>(frames), 0);
    std::size_t most_reports = 0;
    double all_off_ms = -1;
    for (const std::vector<Taken>& taken : link.taken()) {
        most_reports = std::max(most_reports, taken.size());
        std::vector<bool> seen(static_cast<std::size_t>(frames), false);
        for (const Taken& report : taken) {
            const auto found = frame_of.find(report.mask);
            if (found != frame_of.end() && !seen[static_cast<std::size_t>(found->second)]) {
                const auto i = static_cast<std::size_t>(found->second);
                seen[i] = true;
                ++reached[i];
                arrived[i] = std::max(arrived[i], report.at);
            }
        }
        if (!taken.empty() && taken.back().mask == 0)
            all_off_ms = std::max(all_off_ms,
                                  std::chrono::duration<double, std::milli>(taken.back().at - last_sent).count());
    }
    std::vector<double> latencies;
    int lost = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        if (reached[i] != controllers) {
            ++lost;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(arrived[i] - sent[i]).count());
    }
    // The first report of each controller is the hub's first, before any
    // frame; the last is the let-go.
    const double reports_per_frame = static_cast<double>(most_reports) / frames;
    std::printf("DMX-SHOW %d %d %.2f %.2f %.2f %.3f %d %.0f\n", controllers, frames, percentile(latencies, 0.5),
                percentile(latencies, 0.99), percentile(latencies, 1.0), reports_per_frame, lost, all_off_ms);
    return 0;
}

#include "host/process_events.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <libudev.h>

void watch_stop_requests(std::function<void()> on_stop)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked here, so in every thread started later, and taken by one
    // thread that waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, on_stop = std::move(on_stop)] {
        int signal = 0;
        while (sigwait(&signals, &signal) == 0) {
            on_stop();
        }
    }).detach();
}

void stop_request_done()
{
}

int away_rescan_milliseconds()
{
    // udev announces every hidraw node that comes.
    return 0;
}

struct DeviceWatch {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    int wake[2] = {-1, -1};
    std::thread thread;
};

void DeviceWatchFree::operator()(DeviceWatch* watch) const
{
    delete watch;
}

bool start_device_watch(std::function<void()> changed, DeviceWatchHolder& watch)
{
    DeviceWatchHolder opened(new DeviceWatch);
    opened->context = udev_new();
    // From udevd once it has applied its rules (the hidraw node's
    // permissions among them); straight from the kernel where no udevd runs.
    const bool udevd_runs = access("/run/udev/control", F_OK) == 0;
    if (opened->context != nullptr)
        opened->monitor = udev_monitor_new_from_netlink(opened->context, udevd_runs ? "udev" : "kernel");
    if (opened->monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(opened->monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(opened->monitor) < 0 || pipe2(opened->wake, O_CLOEXEC) != 0) {
        if (opened->monitor != nullptr)
            udev_monitor_unref(opened->monitor);
        if (opened->context != nullptr)
            udev_unref(opened->context);
        return false;
    }
    DeviceWatch* state = opened.get();
    opened->thread = std::thread([state, changed = std::move(changed)] {
        pollfd fds[2] = {{udev_monitor_get_fd(state->monitor), POLLIN, 0}, {state->wake[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents != 0) {
                if (udev_device* device = udev_monitor_receive_device(state->monitor))
                    udev_device_unref(device);
                changed();
            }
        }
    });
    watch = std::move(opened);
    return true;
}

void stop_device_watch(DeviceWatchHolder& watch)
{
    if (!watch)
        return;
    const char byte = 0;
    if (write(watch->wake[1], &byte, 1) < 0) {
        // The thread then ends with the process.
    }
    if (watch->thread.joinable())
        watch->thread.join();
    close(watch->wake[0]);
    close(watch->wake[1]);
    udev_monitor_unref(watch->monitor);
    udev_unref(watch->context);
    watch.reset();
}

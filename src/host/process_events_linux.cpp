/*
 * Hands the loop requests to end and the coming and going of hidraw devices on Linux. An asio
 * signal set waits for SIGTERM, SIGINT and SIGHUP, and the loop watches the descriptor of a udev
 * monitor filtered to hidraw. Both waits renew themselves after each delivery and stop once a wait
 * ends with an error, as a cancelled one does. The holder's deleter stops the device notices and
 * cancels the signal wait before deleting the object that the handlers refer to.
 */
#include "host/process_events.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include <libudev.h>

struct ProcessEvents {
    explicit ProcessEvents(asio::io_context& loop) : signals(loop, SIGTERM, SIGINT, SIGHUP), monitor_fd(loop) {}
    asio::signal_set signals;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    asio::posix::stream_descriptor monitor_fd;  // the monitor's, released before it is freed
    std::function<void()> on_stop;
    std::function<void()> changed;
};

namespace {

void wait_for_signal(ProcessEvents& events)
{
    // The handler runs on the loop; a cancelled wait ends with an error and is not renewed, so no
    // stop request is delivered after the deleter's cancel.
    events.signals.async_wait([&events](const asio::error_code& error, int) {
        if (error)
            return;
        events.on_stop();
        wait_for_signal(events);
    });
}

void wait_for_device(ProcessEvents& events)
{
    events.monitor_fd.async_wait(asio::posix::stream_descriptor::wait_read, [&events](const asio::error_code& error) {
        if (error)
            return;
        // Every notice waiting, then one look at the controllers.
        while (udev_device* device = udev_monitor_receive_device(events.monitor))
            udev_device_unref(device);
        events.changed();
        wait_for_device(events);
    });
}

bool start_device_monitor(ProcessEvents& events)
{
    events.context = udev_new();
    // From udevd once it has applied its rules (the hidraw node's
    // permissions among them); straight from the kernel where no udevd runs.
    const bool udevd_runs = access("/run/udev/control", F_OK) == 0;
    // When udev_new fails the monitor stays null, and the check below reports that there are no
    // device notices.
    if (events.context != nullptr)
        events.monitor = udev_monitor_new_from_netlink(events.context, udevd_runs ? "udev" : "kernel");
    if (events.monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(events.monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(events.monitor) < 0) {
        // Whatever was made stays in events and is freed by stop_device_notices, which the deleter
        // calls.
        return false;
    }
    asio::error_code error;
    // Asio watches the monitor's own descriptor here; the monitor still owns it, hence release
    // before unref when stopping.
    events.monitor_fd.assign(udev_monitor_get_fd(events.monitor), error);
    if (error)
        return false;
    wait_for_device(events);
    return true;
}

} // namespace

void ProcessEventsFree::operator()(ProcessEvents* events) const
{
    stop_device_notices(*events);
    asio::error_code ignored;
    events->signals.cancel(ignored);
    delete events;
}

ProcessEventsHolder watch_process_events(asio::io_context& loop, std::function<void()> on_stop,
                                         std::function<void()> devices_changed, bool& device_notices)
{
    // Ignored so that writing to a closed pipe or socket fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    ProcessEventsHolder events(new ProcessEvents(loop));
    events->on_stop = std::move(on_stop);
    events->changed = std::move(devices_changed);
    wait_for_signal(*events);
    device_notices = start_device_monitor(*events);
    return events;
}

void stop_device_notices(ProcessEvents& events)
{
    if (events.monitor_fd.is_open()) {
        asio::error_code ignored;
        events.monitor_fd.cancel(ignored);
        // Release hands the descriptor back without closing it, since the monitor's unref closes
        // it.
        events.monitor_fd.release();
    }
    if (events.monitor != nullptr)
        udev_monitor_unref(events.monitor);
    if (events.context != nullptr)
        udev_unref(events.context);
    // Nulled so that a later call, as from the deleter after an explicit stop, frees nothing
    // twice.
    events.monitor = nullptr;
    events.context = nullptr;
}

void stop_request_done()
{
}

int away_rescan_milliseconds()
{
    // udev announces every hidraw node that comes.
    return 0;
}

void end_process_now(int status)
{
    std::fflush(stdout);
    // _Exit runs no atexit handlers or static destructors, so stdout is flushed by hand first.
    std::_Exit(status);
}

void keep_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        // An open descriptor, or one whose check fails other than with EBADF, is left as it is.
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // Another number means this one was taken meanwhile; that extra descriptor is not kept.
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}

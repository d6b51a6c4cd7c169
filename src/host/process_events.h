// What a resident program hears from the system: requests to end, and HID
// devices that come and go. One implementation file per platform.
#pragma once

#include <functional>
#include <memory>

// Calls `on_stop`, from a thread of its own, when the process is asked to
// end: SIGTERM, SIGINT or SIGHUP on Linux; Ctrl-C, Ctrl-Break, the console
// closing, logoff or shutdown on Windows. Call it first, before any other
// thread starts. Writing to a reader that went away is an error, not a
// signal, from then on.
void watch_stop_requests(std::function<void()> on_stop);

// Tells the system that the process has finished ending, where it waits for
// that (a console closing on Windows).
void stop_request_done();

struct DeviceWatch;  // per platform
struct DeviceWatchFree {
    void operator()(DeviceWatch* watch) const;
};
using DeviceWatchHolder = std::unique_ptr<DeviceWatch, DeviceWatchFree>;

// Calls `changed`, from a thread of its own, soon after a HID device appears
// or goes away. False when the system gives no such notice; the caller then
// looks for controllers every second.
bool start_device_watch(std::function<void()> changed, DeviceWatchHolder& watch);

void stop_device_watch(DeviceWatchHolder& watch);

// How often to look again while a controller the caller knows is away,
// where the system's notices may miss its return; 0 where they do not.
int away_rescan_milliseconds();

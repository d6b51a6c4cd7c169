// What a resident program hears from the system: requests to end, and HID
// devices that come and go, as handlers on the program's loop. One
// implementation file per platform.
#pragma once

#include <functional>
#include <memory>

#include <asio/io_context.hpp>

struct ProcessEvents;  // per platform
struct ProcessEventsFree {
    void operator()(ProcessEvents* events) const;
};
using ProcessEventsHolder = std::unique_ptr<ProcessEvents, ProcessEventsFree>;

// Before the program opens anything: standard input, output and error that
// the parent closed are opened on the null device, so that no descriptor the
// program opens takes their place (and is read as input, or written to as
// the log). Nothing to do on Windows, where they are handles.
void keep_standard_streams();

// From now on, calls `on_stop` on the loop when the process is asked to end
// (SIGTERM, SIGINT or SIGHUP on Linux; Ctrl-C, Ctrl-Break, the console
// closing, logoff or shutdown on Windows), and `devices_changed` on the loop
// soon after a HID device appears or goes away. `device_notices` is set to
// whether the system gives such notices; without them the caller looks for
// controllers every second. Writing to a reader that went away is an error,
// not a signal, from then on.
ProcessEventsHolder watch_process_events(asio::io_context& loop, std::function<void()> on_stop,
                                         std::function<void()> devices_changed, bool& device_notices);

// Stops the device notices; requests to end are still heard, and ignored.
void stop_device_notices(ProcessEvents& events);

// Tells the system that the process has finished ending, where it waits for
// that (a console closing on Windows).
void stop_request_done();

// How often to look again while a controller the caller knows is away,
// where the system's notices may miss its return; 0 where they do not.
int away_rescan_milliseconds();

// Ends the process at once with `status`, without waiting for threads that
// are stuck in a call to a device or a stream.
[[noreturn]] void end_process_now(int status);

#include "serve/core/controller_link.h"

#include "host/device_node.h"
#include "host/display.h"

ControllerListing HidControllerLink::list()
{
    std::lock_guard<std::mutex> lock(library_);
    return list_controllers();
}

// The system's open of the node, which is what may hang, comes first and
// without the lock; hidapi's open under the lock then finds the node open
// and returns at once. Two opens of hidapi at once are no choice: in
// hidapi 0.13 hid_open_path calls hid_init, which frees and replaces the
// global error text, so two of them may free it twice. A node that cannot
// be held is opened by hidapi all the same, whose words then say why.
// (The system may serialise opens of its own: Linux's hidraw takes one lock
// for the first open of every node.)
ControllerHandle HidControllerLink::open(const std::string& path, std::string& error)
{
    HeldDeviceNode node = hold_device_node(path);
    OpenAttempt attempt;
    ControllerHandle handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(library_);
        handle = open_controller_path(path, attempt);
    }
    release_device_node(node);
    if (handle == nullptr)
        error = attempt.error.empty() ? std::string("no reason given") : display_text(attempt.error);
    return handle;
}

bool HidControllerLink::write(ControllerHandle handle, const OutputReport& report)
{
    return write_output_report(handle, report);
}

void HidControllerLink::close(ControllerHandle handle)
{
    std::lock_guard<std::mutex> lock(library_);
    close_device(handle);
}

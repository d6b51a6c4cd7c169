// What the server needs of the controllers: find them, open one by path and
// keep it, write a report, close it. Each of these calls may block, so none
// is made on the server's loop: the scanner makes `list`, and each
// controller's worker makes `open`, `write` and `close` for its controller.
// `list`, `open` and `close` may come from several threads at once; `write`
// only ever from the worker that holds the handle. The real link is over
// hidapi (hid_controller_link.cpp); the tests put a fake one in its place.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "device/device_link.h"

class ControllerLink {
public:
    virtual ~ControllerLink() = default;
    virtual ControllerListing list() = 0;
    // nullptr when it cannot be opened; `error` then says why.
    virtual ControllerHandle open(const std::string& path, std::string& error) = 0;
    // True when the report was taken.
    virtual bool write(ControllerHandle handle, const OutputReport& report) = 0;
    virtual void close(ControllerHandle handle) = 0;
};

// The link over hidapi. The library's process-wide state (its error text,
// which hid_open_path frees and replaces through hid_init, and the link's
// open count) is kept by one call at a time: every call but a write takes
// the lock. An open takes it only once the system has opened the device
// node (host/device_node.h), outside the lock: a controller whose open hangs
// holds up no other's open.
class HidControllerLink : public ControllerLink {
public:
    ControllerListing list() override;
    ControllerHandle open(const std::string& path, std::string& error) override;
    bool write(ControllerHandle handle, const OutputReport& report) override;
    void close(ControllerHandle handle) override;

private:
    std::mutex library_;
};

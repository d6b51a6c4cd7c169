// What the server needs of the controllers: find them, open one by path and
// keep it, write a report, close it. The server's supervisor makes every
// call but `write`; each controller's worker makes only `write`, on its own
// handle. The real link is over hidapi (hid_controller_link.cpp); the tests
// put a fake one in its place.
#pragma once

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

// The link over hidapi.
class HidControllerLink : public ControllerLink {
public:
    ControllerListing list() override;
    ControllerHandle open(const std::string& path, std::string& error) override;
    bool write(ControllerHandle handle, const OutputReport& report) override;
    void close(ControllerHandle handle) override;
};

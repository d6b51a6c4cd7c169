#include "host/device_node.h"

#include <fcntl.h>
#include <unistd.h>

// hidraw's first open of a node powers the device up (hid_hw_power,
// hid_hw_open): where it hangs, it hangs here. A later open of a node held
// open only counts one more opener.
HeldDeviceNode hold_device_node(const std::string& path)
{
    HeldDeviceNode node;
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor >= 0) {
        node.held = true;
        node.handle = descriptor;
    }
    return node;
}

void release_device_node(HeldDeviceNode& node)
{
    if (node.held)
        ::close(static_cast<int>(node.handle));
    node.held = false;
}

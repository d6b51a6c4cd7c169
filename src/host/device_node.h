// The system's own open of a controller's device node (Linux: /dev/hidrawN;
// Windows: the HID interface's path), held by the server while hidapi
// opens the same node under its lock (serve/core/hid_controller_link.cpp).
//
// Why: the part of an open that may hang (the first open of a node, which
// powers the device up and starts its driver) is this one, and it needs no
// lock; hidapi's own open, which shares the library's process-wide error
// text with every other hidapi call, then finds the node open already and
// returns at once. The server and its stand-in for tests link their own
// version of these two functions.
#pragma once

#include <cstdint>
#include <string>

struct HeldDeviceNode {
    bool held = false;
    std::intptr_t handle = 0;  // a file descriptor or a HANDLE
};

// Opens the node at `path` (hidapi's path of the controller) for reading and
// writing, as hidapi does; not held when it cannot be.
HeldDeviceNode hold_device_node(const std::string& path);
void release_device_node(HeldDeviceNode& node);

// Keeps Windows from suspending the controllers: every recorded device
// instance of 0483:5750 gets its four USB power-saving values switched off.
#pragma once

#include <cstdio>

#include "host/registry.h"

constexpr char REGISTRY_WRITE_FAILED_MESSAGE[] = "Failed to open writable registry key.";

// Sets each nonzero power-saving value of every instance to 0, with the
// value's own type and size. Prints the message to `out`, without a line
// break, each time a value is nonzero and the key cannot be opened for
// writing.
void disable_usb_power_saving(Registry& registry, std::FILE* out);

// The step of the run: the Windows registry and standard output on Windows;
// nothing on hosts without the Windows registry.
void disable_usb_power_saving();

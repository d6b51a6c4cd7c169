#include "host/usb_power_saving.h"

// This host has no Windows registry; on Linux the udev rule shipped with the
// tool keeps the controllers from autosuspending.
void disable_usb_power_saving() {}

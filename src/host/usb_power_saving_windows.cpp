/*
 * Runs the power-saving fix-up on the real registry, messages to standard output.
 */
#include "host/usb_power_saving.h"

#include "host/windows_registry.h"

void disable_usb_power_saving()
{
    WindowsRegistry registry;
    disable_usb_power_saving(registry, stdout);
}

// Stands in for the run's power-saving step: records the call among the
// hidapi calls, so tests see when the step runs, and touches no registry.
#include "host/usb_power_saving.h"

#include "../device/fake_hidapi.h"

void disable_usb_power_saving()
{
    fake_hidapi.calls.push_back("disable_usb_power_saving");
}

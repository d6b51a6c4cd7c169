#!/usr/bin/env bash
# Refuses, loudly, when a real controller (USB 0483:5750) is attached to this
# computer: the tests that start the real executables here would switch its
# outputs. Those tests depend on this one and are not run when it fails; the
# end-to-end cases in the VM, with virtual controllers, still run.
#
# Usage: tests/no_real_controller.sh [SYSFS_ROOT]   (default /sys)
set -uo pipefail
sysfs=${1:-/sys}

found=()
for device in "$sysfs"/bus/usb/devices/*; do
    [ "$(cat "$device/idVendor" 2>/dev/null)" = 0483 ] && [ "$(cat "$device/idProduct" 2>/dev/null)" = 5750 ] \
        && found+=("USB device $(basename "$device")")
done
# HID devices are named BUS:VENDOR:PRODUCT.INSTANCE; uhid and Bluetooth ones
# have no USB device above them.
for device in "$sysfs"/bus/hid/devices/*:0483:5750.*; do
    [ -e "$device" ] && found+=("HID device $(basename "$device")")
done

if [ ${#found[@]} -gt 0 ]; then
    echo "REFUSED: a controller 0483:5750 is attached to this computer: ${found[*]}."
    echo "The tests that start setoutputs and setoutputs-check here would write to it and switch its outputs,"
    echo "so they are not run. Unplug the controller to run them; the VM cases use virtual controllers only."
    exit 1
fi
echo "ok: no controller 0483:5750 attached"

#!/usr/bin/env bash
# The guard of no_real_controller.sh on made-up sysfs trees: it refuses for a
# controller seen as a USB device or as a HID device alone, and lets other
# devices pass.
set -uo pipefail
guard=$(dirname "$0")/no_real_controller.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/case_report.sh"

# expect NAME STATUS: runs the guard on $work/sys.
expect() {
    local out status
    out=$("$guard" "$work/sys")
    status=$?
    if [ "$2" -eq 0 ]; then
        report "$1" "$([ "$status" -eq 0 ] || echo "refused: $out")"
    else
        report "$1" "$([ "$status" -ne 0 ] && grep -q '^REFUSED: ' <<< "$out" || echo "passed: $out")"
    fi
}

mkdir -p "$work/sys/bus/usb/devices/1-1" "$work/sys/bus/hid/devices/0003:046D:C52B.0001"
echo 046d > "$work/sys/bus/usb/devices/1-1/idVendor"
echo c52b > "$work/sys/bus/usb/devices/1-1/idProduct"
expect "other devices pass" 0
mkdir -p "$work/sys/bus/hid/devices/0006:0483:5750.0002"
expect "a controller as a HID device refuses" 1
rm -r "$work/sys/bus/hid/devices/0006:0483:5750.0002"
mkdir -p "$work/sys/bus/usb/devices/3-4"
echo 0483 > "$work/sys/bus/usb/devices/3-4/idVendor"
echo 5750 > "$work/sys/bus/usb/devices/3-4/idProduct"
expect "a controller as a USB device refuses" 1
report_summary "real controller guard"

# Sourced in the test VM: virtual 0483:5750 controllers as USB HID gadgets on
# dummy_hcd's ports, which the kernel enumerates like plugged-in devices.

GADGETS=/sys/kernel/config/usb_gadget

# A vendor-defined HID interface with a 9-byte output report and a 9-byte
# input report, no report IDs: the report-number byte 0 that setoutputs
# writes first is stripped by the host, and the 9 data bytes arrive.
REPORT_DESCRIPTOR='\006\000\377\011\001\241\001\025\000\046\377\000\165\010\225\011\011\001\221\002\225\011\011\001\201\002\300'

# make_controller INDEX: the gadget g<INDEX>, function node /dev/hidg<INDEX>
# (controllers must be made in index order).
make_controller() {
    g=$GADGETS/g$1
    mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409" "$g/functions/hid.usb0"
    echo 0x0483 > "$g/idVendor"
    echo 0x5750 > "$g/idProduct"
    echo "setoutputs tests" > "$g/strings/0x409/manufacturer"
    echo "Virtual output controller $1" > "$g/strings/0x409/product"
    echo "VOC$1" > "$g/strings/0x409/serialnumber"
    echo "HID" > "$g/configs/c.1/strings/0x409/configuration"
    echo 0 > "$g/functions/hid.usb0/protocol"
    echo 0 > "$g/functions/hid.usb0/subclass"
    echo 9 > "$g/functions/hid.usb0/report_length"
    printf "$REPORT_DESCRIPTOR" > "$g/functions/hid.usb0/report_desc"
    ln -s "$g/functions/hid.usb0" "$g/configs/c.1/"
}

hidraw_count() {
    ls /sys/class/hidraw 2>/dev/null | wc -l
}

# plug COUNT: controllers 0..COUNT-1 attached, the rest detached; waits until
# the host has a hidraw node for each.
plug() {
    i=0
    for g in "$GADGETS"/g*; do
        if [ "$i" -lt "$1" ]; then
            [ -n "$(cat "$g/UDC")" ] || echo "dummy_udc.$i" > "$g/UDC"
        else
            [ -z "$(cat "$g/UDC")" ] || echo "" > "$g/UDC"
        fi
        i=$((i + 1))
    done
    tries=0
    while [ "$(hidraw_count)" -ne "$1" ] && [ "$tries" -lt 200 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    for node in /sys/class/hidraw/*; do
        [ -e "$node" ] || continue
        [ -e "/dev/$(basename "$node")" ] || sleep 0.1
    done
}

# listen COUNT LOG: a virtual controller reading /dev/hidg0..COUNT-1 into LOG.
listen() {
    nodes=""
    i=0
    while [ "$i" -lt "$1" ]; do
        nodes="$nodes /dev/hidg$i"
        i=$((i + 1))
    done
    : > "$2"
    [ -n "$nodes" ] || return 0
    # shellcheck disable=SC2086
    /guest/virtual_controller $nodes >> "$2" &
    LISTENER=$!
}

# stop_listening LOG LINES: waits for LINES report lines (a short grace for
# any unexpected extra), then stops the listener.
stop_listening() {
    tries=0
    while [ "$(wc -l < "$1")" -lt "$2" ] && [ "$tries" -lt 100 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    sleep 0.2
    if [ -n "${LISTENER:-}" ]; then
        kill "$LISTENER" 2>/dev/null
        wait "$LISTENER" 2>/dev/null
        LISTENER=""
    fi
}

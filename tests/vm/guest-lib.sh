# Sourced in the test VM: virtual 0483:5750 controllers as USB HID gadgets on
# dummy_hcd's ports, which the kernel enumerates like plugged-in devices, and
# the cases' bookkeeping, for the Linux and the Windows build alike.

GADGETS=/sys/kernel/config/usb_gadget

# A vendor-defined HID interface with a 9-byte output report and a 9-byte
# input report, no report IDs: the report-number byte 0 that setoutputs
# writes first is stripped by the host, and the 9 data bytes arrive.
REPORT_DESCRIPTOR='\006\000\377\011\001\241\001\025\000\046\377\000\165\010\225\011\011\001\221\002\225\011\011\001\201\002\300'

# make_controller INDEX [VENDOR PRODUCT]: the gadget g<INDEX>, function node
# /dev/hidg<INDEX> (controllers must be made in index order); a controller
# unless another USB ID is given.
make_controller() {
    g=$GADGETS/g$1
    mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409" "$g/functions/hid.usb0"
    echo "${2:-0x0483}" > "$g/idVendor"
    echo "${3:-0x5750}" > "$g/idProduct"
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

# listen COUNT LOG [--times]: a virtual controller reading /dev/hidg0..COUNT-1
# into LOG (with --times, each report with the time it arrived).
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
    /guest/virtual_controller ${3:-} $nodes >> "$2" &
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

PASSED=0
FAILED=0

REPORT_1020="04 00 01 00 00 00 00 00 00"
ALL_ON="ff ff ff ff ff ff ff ff 00"
ALL_OFF="00 00 00 00 00 00 00 00 00"

# case_result NAME PROBLEMS: counts and prints the case.
case_result() {
    if [ -z "$2" ]; then
        PASSED=$((PASSED + 1))
        echo "E2E PASS $1"
    else
        FAILED=$((FAILED + 1))
        echo "E2E FAIL $1:$2"
    fi
}

# run_case NAME CONTROLLERS EXPECTED COMMAND...: EXPECTED holds the report
# lines, one per line ("" for none), in order of arrival; a line
# "hidgN: any" stands for a report of any bytes from that controller. The
# command must exit 0 and print nothing.
run_case() {
    name=$1 attached=$2 expected=$3
    shift 3
    plug "$attached"
    listen "$attached" /tmp/reports
    "$@" > /tmp/stdout 2> /tmp/stderr
    status=$?
    if [ -n "$expected" ]; then printf '%s\n' "$expected" > /tmp/expected; else : > /tmp/expected; fi
    stop_listening /tmp/reports "$(wc -l < /tmp/expected)"
    awk 'NR == FNR { wanted[FNR] = $0; next } wanted[FNR] ~ / any$/ { sub(/ .*/, " any") } { print }' \
        /tmp/expected /tmp/reports > /tmp/received
    mv /tmp/received /tmp/reports
    problems=""
    [ "$status" -eq 0 ] || problems="$problems exit status $status;"
    [ ! -s /tmp/stdout ] || problems="$problems printed '$(cat /tmp/stdout)';"
    [ ! -s /tmp/stderr ] || problems="$problems printed to stderr '$(cat /tmp/stderr)';"
    cmp -s /tmp/expected /tmp/reports || problems="$problems received [$(tr '\n' '|' < /tmp/reports)] expected [$(tr '\n' '|' < /tmp/expected)];"
    case_result "$name" "$problems"
}

# channel_state K: the state string that switches on both signals of the
# output of input channel K+1 (0-based K) and nothing else.
channel_state() {
    state=""
    j=0
    while [ "$j" -lt "$1" ]; do
        state="${state}0"
        j=$((j + 1))
    done
    echo "${state}3"
}

# channel_report K: the 9 bytes a controller receives for channel_state K
# with the identity map.
channel_report() {
    k=$1
    signal2=$((32 * (k / 16) + k % 16))
    mask=$(((1 << signal2) | (1 << (signal2 + 16))))
    j=0
    while [ "$j" -lt 8 ]; do
        printf '%02x ' $(((mask >> (8 * j)) & 255))
        j=$((j + 1))
    done
    printf '00\n'
}

# overlapping_runs NAME RUNS CONTROLLERS COMMAND...: RUNS processes of
# COMMAND started at once, run i with channel_state i. Each must exit 0
# silently, and each controller must receive exactly one intact report from
# each run, in any order.
overlapping_runs() {
    name=$1 runs=$2 attached=$3
    shift 3
    plug "$attached"
    listen "$attached" /tmp/reports
    i=0
    while [ "$i" -lt "$runs" ]; do
        ( "$@" "$(channel_state "$i")" > "/tmp/run.$i.out" 2>&1; echo $? > "/tmp/run.$i.status" ) &
        i=$((i + 1))
    done
    wait_for=$((runs * attached))
    i=0
    tries=0
    while [ "$i" -lt "$runs" ] && [ "$tries" -lt 1200 ]; do
        if [ -s "/tmp/run.$i.status" ]; then i=$((i + 1)); else sleep 0.1; tries=$((tries + 1)); fi
    done
    stop_listening /tmp/reports "$wait_for"
    problems=""
    i=0
    : > /tmp/expected-reports
    while [ "$i" -lt "$runs" ]; do
        [ "$(cat "/tmp/run.$i.status" 2>/dev/null)" = 0 ] \
            || problems="$problems run $i exit status '$(cat "/tmp/run.$i.status" 2>/dev/null)';"
        [ ! -s "/tmp/run.$i.out" ] || problems="$problems run $i printed '$(head -c 200 "/tmp/run.$i.out")';"
        channel_report "$i" >> /tmp/expected-reports
        rm -f "/tmp/run.$i.status" "/tmp/run.$i.out"
        i=$((i + 1))
    done
    sort /tmp/expected-reports > /tmp/expected-sorted
    node=0
    while [ "$node" -lt "$attached" ]; do
        sed -n "s/^hidg$node: //p" /tmp/reports | sort > /tmp/received-sorted
        cmp -s /tmp/expected-sorted /tmp/received-sorted \
            || problems="$problems hidg$node received [$(tr '\n' '|' < /tmp/received-sorted)];"
        node=$((node + 1))
    done
    case_result "$name" "$problems"
}

# The closing line the host waits for.
cases_done() {
    echo "E2E DONE: $PASSED passed, $FAILED failed"
}

HOST_ROOT=/host

# mount_host_root: the host's root, shared read-only over 9p (run-vm.sh with
# VM_SHARE_HOST_ROOT=1), at HOST_ROOT with the kernel's file systems and a
# /tmp of its own, ready for chroot.
mount_host_root() {
    mkdir -p "$HOST_ROOT"
    mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot "$HOST_ROOT"
    mount -t proc proc "$HOST_ROOT/proc"
    mount -t sysfs sysfs "$HOST_ROOT/sys"
    mount -t devtmpfs devtmpfs "$HOST_ROOT/dev"
    mount -t tmpfs tmpfs "$HOST_ROOT/tmp"
}

# in_host [NAME=VALUE...] COMMAND...: COMMAND in the chroot of the host's
# root, with a clean environment and those variables.
in_host() {
    chroot "$HOST_ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

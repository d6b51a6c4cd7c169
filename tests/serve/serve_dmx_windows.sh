#!/usr/bin/env bash
# setoutputs-serve.exe taking DMX under Wine, through Winsock: unicast sACN
# and Art-Net on 127.0.0.1 with --dmx-listen, then sACN by multicast with
# the group joined on every interface Windows lists, and Art-Net broadcasts
# (each taken once), from the tests' own sender
# (tests/serve/dmx/dmx_sender.py); `?` through setoutputs-send.exe
# shows the sources and counts the garbage dropped. The prefix's HID bus is
# off, so no controller is there: what reaches controllers is the Linux
# tests' part.
#
# Usage: tests/serve/serve_dmx_windows.sh SETOUTPUTS_SERVE_EXE SETOUTPUTS_SEND_EXE EMULATOR...
set -uo pipefail
serve=$1
send=$2
shift 2
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../case_report.sh"
pipe=setoutputs-dmx-test-$$-$RANDOM
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill -9 "$server" 2>/dev/null; rm -rf "$work"' EXIT

sender() { python3 "$here/dmx/dmx_sender.py" "$@"; }
view() { "${emulator[@]}" "$send" --socket "$pipe" '?' 2> /dev/null | tr -d '\r' | grep '^dmx'; }
# start OPTION...: the server under Wine, until its pipe answers (30 s).
start() {
    "${emulator[@]}" "$serve" --socket "$pipe" "$@" > /dev/null 2> "$work/server.err" &
    server=$!
    for _ in $(seq 60); do
        view > /dev/null && return 0
        sleep 0.5
    done
    return 1
}
stop() {
    "${emulator[@]}" "$send" --socket "$pipe" --stop > /dev/null 2>&1
    wait "$server"
    server=""
}
# wait_for_view PATTERN: until a line of `?` matches (10 s).
wait_for_view() {
    for _ in $(seq 40); do
        view | grep -q "$1" && return 0
        sleep 0.25
    done
    return 1
}

problems=""
start --sacn 1 --artnet 0:0:1 --dmx-listen 127.0.0.1 || problems="the server did not answer: $(tail -2 "$work/server.err");"
sender sacn 127.0.0.1 1 "255,0,255" --name "wine show" --frames 4
sender artnet 127.0.0.1 1 "0,255"
sender garbage 127.0.0.1 5568 200
wait_for_view '^dmx-source sacn from=127.0.0.1:[0-9]* name="wine show" priority=100' ||
    problems="$problems no sACN source in ?: $(view | tr '\n' '|');"
wait_for_view '^dmx-source artnet from=127.0.0.1:' || problems="$problems no Art-Net source in ?;"
wait_for_view '^dmx sacn=1 artnet=0:0:1 on=127.0.0.1 frames=5 dropped=[1-9]' ||
    problems="$problems frames or dropped datagrams not counted: $(view | head -1);"
grep -q WARNING "$work/server.err" && problems="$problems a warning on 127.0.0.1;"
stop
report "Winsock takes sACN and Art-Net unicast and drops garbage" "$problems"

problems=""
group_interface=$(ip -4 route get 239.255.0.9 2>/dev/null | sed -n 's/.* src \([0-9.]*\).*/\1/p')
if [ -z "$group_interface" ]; then
    echo "skipped: multicast under Wine: this machine has no route for 239.255.0.9"
else
    start --sacn 9 --artnet 0:0:9 || problems="the server did not answer: $(tail -2 "$work/server.err");"
    grep -q 'WARNING: DMX is taken from every network' "$work/server.err" || problems="$problems no warning;"
    grep -q 'another program' "$work/server.err" && problems="$problems $(grep 'another program' "$work/server.err");"
    for _ in 1 2 3 4; do
        sender sacn 239.255.0.9 9 "255" --name "multicast show" --interface "$group_interface"
        sleep 0.2
    done
    wait_for_view '^dmx-source sacn .* name="multicast show"' ||
        problems="$problems the multicast frame did not arrive: $(view | tr '\n' '|') $(grep DMX "$work/server.err" | tr '\n' '|');"
    # Art-Net broadcasts reach the socket on the wildcard and the one on the
    # interface's address both: each frame is taken once.
    frames=4
    broadcast=$(ip -4 -o addr show | sed -n "s|.* inet $group_interface/[0-9]* brd \([0-9.]*\) .*|\1|p" | head -1)
    if [ -n "$broadcast" ]; then
        sender artnet "$broadcast" 9 "255" --frames 3 --rate 20
        frames=$((frames + 3))
    fi
    sender artnet 255.255.255.255 9 "0,255" --frames 3 --rate 20 --interface "$group_interface"
    frames=$((frames + 3))
    # The senders are done: every datagram is in by the first look.
    wait_for_view "^dmx sacn=9 artnet=0:0:9 on=every-interface frames=$frames " &&
        view | grep -q "^dmx sacn=9 artnet=0:0:9 on=every-interface frames=$frames " ||
        problems="$problems not $frames frames taken: $(view | head -1);"
    stop
    report "Winsock joins the universe's group on every interface; a broadcast is taken once" "$problems"
fi
report_summary "DMX under Wine"

#!/usr/bin/env bash
# setoutputs-serve taking E1.31 (sACN) and Art-Net, built with the hidapi
# stand-in (controllers SI0 and SI1, each report written logged), with a
# DMX sender of the test's own (tests/serve/dmx/dmx_sender.py) on loopback:
# frames through the map, only changes written, signals no slot maps left
# alone, sources merged by priority and level, late frames, other universes
# and garbage dropped, a terminated or silent last source let go (or held),
# the map read again when edited, `?`'s view, unicast kept from other
# programs that bind the ports on the wildcard address, and nothing DMX drove
# kept across a restart with --initial last. Multicast through a LAN
# interface and the real OLA: tests/serve/serve_dmx_ola.sh.
#
# Usage: tests/serve/serve_dmx.sh SERVE_WITH_STAND_IN SETOUTPUTS_SEND
set -uo pipefail
serve=$1
send=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve_lib.sh"
export SETOUTPUTS_STAND_IN_CONTROLLERS=2
reports=$work/reports
map=$work/DmxOutputs.txt

now_ms() { echo $(($(date +%s%N) / 1000000)); }
sender() { python3 "$here/dmx/dmx_sender.py" "$@"; }
sacn() { sender sacn 127.0.0.1 1 "$@"; }
# repeat ARGUMENT...: a sender in the background repeating its frame four
# times a second for 10 s, as senders do, so that a source never falls silent
# (2.5 s) however slowly this script runs; $! is the sender itself, so that
# it can be ended.
repeat() { python3 "$here/dmx/dmx_sender.py" "$@" --frames 40 --rate 4 & }
wait_for_states() { python3 "$here/mame/reports.py" wait "$reports" "$@" >/dev/null; }
report_count() { grep -c '^stand-in/' "$reports" 2>/dev/null || echo 0; }
dropped_count() { "$send" --socket "$socket" '?' | sed -n 's/^dmx .* dropped=\([0-9]*\).*/\1/p'; }
# wait_for_dropped N: until `?` counts N datagrams dropped (3 s).
wait_for_dropped() {
    for _ in $(seq 60); do
        [ "$(dropped_count)" = "$1" ] && return 0
        sleep 0.05
    done
    return 1
}
# hold_port ADDRESS PORT: another program bound to the port with SO_REUSEADDR,
# as show programs and OLA bind it, until the end; its id in `holders`.
holders=()
trap '[ -n "$server" ] && kill -9 "$server" 2>/dev/null; [ ${#holders[@]} -gt 0 ] && kill "${holders[@]}" 2>/dev/null
      rm -rf "$work"' EXIT
hold_port() {
    local bound="$work/held-${#holders[@]}"
    python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
print("bound", flush=True)
time.sleep(60)' "$1" "$2" > "$bound" &
    holders+=($!)
    for _ in $(seq 100); do
        grep -q bound "$bound" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
# wait_for_log TEXT: until the server's log has the text (6 s).
wait_for_log() {
    for _ in $(seq 120); do
        grep -q "$1" "$work/server.err" && return 0
        sleep 0.05
    done
    return 1
}
stop_server() {
    kill -TERM "$server"
    wait "$server"
    server=""
}

printf '# controller  first  [slots]\n*  1\nSI1  65  16   # outputs 1 to 8\n' > "$map"
SETOUTPUTS_STAND_IN_LOG=$reports start_server --sacn 1 --artnet 0:0:1 --dmx-listen 127.0.0.1 --dmx-map "$map" ||
    { report "server starts" "it did not start: $(cat "$work/server.err")"; report_summary "DMX"; exit 1; }
"$send" --socket "$socket" '@SI1 32.2=1' >/dev/null

# 64 slots of SI0 (slot 1 on, 3 at 200 on, 4 at 127 off), then SI1's.
frame="255,0,200,127,60*0,255,255"
problems=""
repeat sacn 127.0.0.1 1 "$frame" --sequence 1
repeater=$!
wait_for_states 3000 0=1.1,2.1 1=1.1,1.2,32.2 || problems="the frame did not reach both controllers through the map"
report "a frame switches each controller's slots, on from 128" "$problems"

problems=""
before=$(report_count)
sleep 1  # four more frames, the same
[ "$(report_count)" = "$before" ] || problems="frames that change nothing wrote $(($(report_count) - before)) reports"
kill "$repeater"
wait "$repeater" 2>/dev/null
report "frames that change nothing write nothing" "$problems"

problems=""
sacn "$frame" --sequence 60
before=$(report_count)
sacn "128*128" --sequence 54  # 6 behind the last one
sleep 0.3
[ "$(report_count)" = "$before" ] || problems="a late frame was applied"
sacn "1*0,127*255" --sequence 61
wait_for_states 3000 0=1.2,2.1,2.2,3.1,3.2,4.1,4.2,5.1,5.2,6.1,6.2,7.1,7.2,8.1,8.2,9.1,9.2,10.1,10.2,11.1,11.2,12.1,12.2,13.1,13.2,14.1,14.2,15.1,15.2,16.1,16.2,17.1,17.2,18.1,18.2,19.1,19.2,20.1,20.2,21.1,21.2,22.1,22.2,23.1,23.2,24.1,24.2,25.1,25.2,26.1,26.2,27.1,27.2,28.1,28.2,29.1,29.2,30.1,30.2,31.1,31.2,32.1,32.2 \
    1=1.1,1.2,2.1,2.2,3.1,3.2,4.1,4.2,5.1,5.2,6.1,6.2,7.1,7.2,8.1,8.2,32.2 ||
    problems="$problems; a frame in sequence after it was not applied in one report per controller"
report "a late frame is dropped, the next one taken" "${problems#; }"

problems=""
repeat sacn 127.0.0.1 1 "255" --sequence 100
repeat_low=$!
repeat sacn 127.0.0.1 1 "0,255" --cid 2 --sequence 150
repeat_other=$!
wait_for_states 3000 0=1.1,1.2 1=32.2 || problems="two sources of equal priority did not merge by the highest level"
repeat sacn 127.0.0.1 1 "0,0,255" --cid 3 --priority 150 --sequence 50
repeat_high=$!
wait_for_states 3000 0=2.1 1=32.2 || problems="$problems; the higher priority did not win"
repeat artnet 127.0.0.1 1 "0,0,0,255" --sequence 100
repeat_artnet=$!
sleep 0.3
wait_for_states 100 0=2.1 || problems="$problems; Art-Net (priority 100) was merged with a priority 150 source"
kill "$repeat_high"
wait "$repeat_high" 2>/dev/null
sender sacn 127.0.0.1 1 "0" --cid 3 --priority 150 --sequence 120 --terminate
wait_for_states 3000 0=1.1,1.2,2.2 1=32.2 || problems="$problems; after the high source ended, sACN and Art-Net did not merge"
kill "$repeat_low" "$repeat_other" "$repeat_artnet" 2>/dev/null
wait "$repeat_low" "$repeat_other" "$repeat_artnet" 2>/dev/null
report "sources merge: highest priority wins, equal ones by level (Art-Net as 100)" "${problems#; }"

problems=""
# The sources stay heard meanwhile, with the frames they sent last.
repeat sacn 127.0.0.1 1 "255" --sequence 13
keep_a=$!
repeat sacn 127.0.0.1 1 "0,255" --cid 2 --sequence 201
keep_b=$!
repeat artnet 127.0.0.1 1 "0,0,0,255" --sequence 2
keep_c=$!
sleep 0.3
before=$(report_count)
before_dropped=$(dropped_count)
sender sacn 127.0.0.1 1 "64*255" --cid 4 --preview
sender sacn 127.0.0.1 1 "64*255" --cid 5 --start-code 221
wait_for_dropped $((before_dropped + 2)) ||
    problems="preview data and another start code were not counted: dropped=$(dropped_count), $before_dropped before"
sender sacn 127.0.0.1 2 "64*255"
sender artnet 127.0.0.1 2 "64*255"
sender garbage 127.0.0.1 5568 3000
sender garbage 127.0.0.1 6454 3000
sleep 0.5
[ "$(report_count)" = "$before" ] || problems="$problems; other universes, preview, start codes or garbage wrote a report"
"$send" --socket "$socket" '?' > "$work/view" || problems="$problems; ? was not answered after the flood"
dropped=$(grep -c 'DMX: dropped' "$work/server.err")
[ "$dropped" -le 6 ] || problems="$problems; $dropped log lines for dropped datagrams"
grep -q '^dmx sacn=1 artnet=0:0:1 on=127.0.0.1 .* dropped=[1-9]' "$work/view" ||
    problems="$problems; ? does not count the dropped datagrams: $(grep '^dmx ' "$work/view")"
grep -q '^dmx-source sacn from=127.0.0.1:[0-9]* name="test sender" priority=100' "$work/view" &&
    grep -q '^dmx-source artnet from=127.0.0.1:' "$work/view" &&
    grep -q '^dmx-slots SI1 65-80 levels=0,0,' "$work/view" &&
    grep -q '^dmx-slots SI0 1-64 levels=255,255,0,255,' "$work/view" ||
    problems="$problems; ? does not show the sources and slots: $(grep '^dmx' "$work/view" | cut -c1-100 | tr '\n' '|')"
kill $keep_a $keep_b $keep_c 2>/dev/null
wait $keep_a $keep_b $keep_c 2>/dev/null
report "other universes, preview, other start codes and garbage are dropped, counted, logged a few times" "${problems#; }"

problems=""
# Sequence numbers well ahead of the last ones the repeaters sent.
sacn "255" --sequence 100
sender sacn 127.0.0.1 1 "0,255" --cid 2 --sequence 40
sender artnet 127.0.0.1 1 "0,0,0,255" --sequence 100
last=$(now_ms)
wait_for_states 4000 0=- 1=32.2 || problems="silent sources were not let go"
waited=$(($(now_ms) - last))
[ "$waited" -ge 2400 ] && [ "$waited" -le 3300 ] || problems="$problems; all off ${waited} ms after the last frame, not 2.5 s"
grep -q 'DMX: source went silent: sACN "test sender"' "$work/server.err" &&
    grep -q 'DMX: source went silent: Art-Net from 127.0.0.1' "$work/server.err" ||
    problems="$problems; no log line per source that went"
report "silent sources go after 2.5 s ($waited ms): what DMX drove is off, other signals kept" "${problems#; }"

problems=""
printf '*  3   # moved\nSI1  65  16\nSI1 1\n' > "$map"
sleep 1.1
repeat sacn 127.0.0.1 1 "0,0,255" --sequence 50
repeat_map=$!
wait_for_states 3000 0=1.1 || problems="the edited map was not used"
grep -q 'DMX map line 3: a controller named twice: SI1 1 (ignored)' "$work/server.err" ||
    problems="$problems; the faulty line was not logged"
ended=$(grep -c 'DMX: source ended its stream' "$work/server.err")
kill "$repeat_map"
wait "$repeat_map" 2>/dev/null
sacn "0,0,255" --sequence 150 --terminate
wait_for_states 4000 0=- || problems="$problems; a terminated last source was not let go"
# Let go by its end (said in the log), not by its silence 2.5 s later.
[ "$(grep -c 'DMX: source ended its stream' "$work/server.err")" -eq $((ended + 1)) ] ||
    problems="$problems; the terminated source was not let go by its end: $(grep 'DMX: source' "$work/server.err" | tail -2 | tr '\n' '|')"
report "the map is read again when edited; a terminated last source goes at once" "${problems#; }"

problems=""
# A client sets, after DMX, a signal DMX drove: at the source's end it keeps
# what the client set, on both controllers (SI1's 1.1 from every
# controller's layer, older than DMX's own off for SI1's slots).
sacn "0,0,255" --sequence 200
wait_for_states 3000 0=1.1 1=32.2 || problems="the frame did not switch SI0's 1.1 on"
"$send" --socket "$socket" '1.1=1' >/dev/null
wait_for_states 3000 0=1.1 1=1.1,32.2 || problems="$problems; the client's 1.1=1 did not reach both controllers"
ended=$(grep -c 'DMX: source ended its stream' "$work/server.err")
sacn "0,0,255" --sequence 210 --terminate
for _ in $(seq 60); do
    [ "$(grep -c 'DMX: source ended its stream' "$work/server.err")" -gt "$ended" ] && break
    sleep 0.05
done
sleep 0.3
wait_for_states 100 0=1.1 1=1.1,32.2 ||
    problems="$problems; the source's end switched off what the client set since: $(python3 "$here/mame/reports.py" since "$reports" 0 0 | tail -c 80)"
report "a source's end leaves what a client set since on" "${problems#; }"
stop_server

problems=""
rm -f "$reports"
# Other programs on both ports on the wildcard address, as OLA and show
# programs bind them, one started before the server and one after it: the
# unicast to this computer still reaches the server.
hold_port 0.0.0.0 5568 || problems="a program could not bind 5568 before the server"
hold_port 0.0.0.0 6454 || problems="$problems; a program could not bind 6454 before the server"
# MAME followed beside DMX, on a port where nothing listens.
no_mame=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
SETOUTPUTS_STAND_IN_LOG=$reports start_server --sacn 7 --artnet 0:0:7 --dmx-loss hold --dmx-map "$map" \
    --mame "127.0.0.1:$no_mame" --mame-map "$work/MameOutputs.txt"
grep -q 'WARNING: DMX is taken from every network' "$work/server.err" ||
    problems="$problems; no warning when DMX is taken on every interface"
hold_port 0.0.0.0 5568 || problems="$problems; a program could not bind 5568 after the server"
hold_port 0.0.0.0 6454 || problems="$problems; a program could not bind 6454 after the server"
sender sacn 127.0.0.1 7 "0,0,255"
wait_for_states 3000 0=1.1 || problems="$problems; unicast sACN did not reach the server with other programs on the port"
sender artnet 127.0.0.1 7 "0,0,255,255"
wait_for_states 3000 0=1.1,1.2 || problems="$problems; unicast Art-Net did not reach the server with other programs on the port"
report "unicast reaches the server on every interface with other programs on the ports before and after it" \
    "${problems#; }"

# Each front end's lines, MAME's first.
front_ends=$("$send" --socket "$socket" '?' | sed -n 's/^\(mame\|dmx\) .*/\1/p' | uniq | tr '\n' ' ')
[ "$front_ends" = "mame dmx " ] && problems="" || problems="\`?\` shows the front ends as: $front_ends"
report "\`?\` shows MAME's follower, then the DMX receiver" "$problems"

problems=""
# A program that binds this computer's own address later takes its unicast
# from the server (Linux gives it to the socket bound last): said in the log.
hold_port 127.0.0.1 5568 || problems="a program could not bind 127.0.0.1:5568 after the server"
sleep 3
wait_for_states 100 0=1.1,1.2 || problems="$problems; --dmx-loss hold did not hold"
grep -q 'no source left: what DMX drove is held' "$work/server.err" || problems="$problems; the hold was not logged"
wait_for_log 'DMX: another program bound UDP port 5568 on 127.0.0.1 after this server' ||
    problems="$problems; the program that took 127.0.0.1:5568 was not logged: $(grep DMX "$work/server.err" | tail -3 | tr '\n' '|')"
grep -q 'another program .* 6454' "$work/server.err" && problems="$problems; a program on the wildcard was logged as taking 6454"
stop_server
kill "${holders[@]}" 2>/dev/null
wait "${holders[@]}" 2>/dev/null
report "--dmx-loss hold keeps the outputs; every interface is warned of; a later program on the address is logged" \
    "${problems#; }"

# --initial last keeps what clients set, never what DMX drove: a chase
# writes no state file, and a slot held on when the server is killed is off
# at the next start, with no source.
problems=""
kept=$work/kept/state
printf 'SI0  1  2\n' > "$map"
rm -f "$reports"
SETOUTPUTS_STAND_IN_LOG=$reports start_server --artnet 0:0:1 --dmx-listen 127.0.0.1 --dmx-map "$map" \
    --initial last --state-file "$kept"
"$send" --socket "$socket" '@SI1 32.2=1' >/dev/null
for _ in $(seq 60); do [ -e "$kept" ] && break; sleep 0.05; done
written=$(stat -c %i "$kept" 2>/dev/null)  # each write puts a new file in place
for i in $(seq 12); do
    sender artnet 127.0.0.1 1 "$((i % 2 * 255)),$((i % 3 / 2 * 255))" --sequence "$i"
    sleep 0.1
done
repeat artnet 127.0.0.1 1 "255" --sequence 20
repeat_kept=$!
wait_for_states 3000 0=1.1 1=32.2 || problems="the chase did not end with slot 1 on"
sleep 1.2
[ -n "$written" ] && [ "$(stat -c %i "$kept")" = "$written" ] || problems="$problems; the chase wrote the state file"
kill -9 "$server"
wait "$server" 2>/dev/null
kill "$repeat_kept"
wait "$repeat_kept" 2>/dev/null
rm -f "$reports"
SETOUTPUTS_STAND_IN_LOG=$reports start_server --artnet 0:0:1 --dmx-listen 127.0.0.1 --dmx-map "$map" \
    --initial last --state-file "$kept"
wait_for_states 3000 0=- 1=32.2 || problems="$problems; not back with SI0 off and SI1's 32.2 on"
stop_server
problems="$problems$(python3 "$here/mame/reports.py" match "$reports" 0 - ?-)"
report "--initial last keeps no DMX: a chase writes no state file; after kill -9 what DMX drove starts off" "${problems#; }"

# Virtual pinball's DOF through its ArtNet output controller as it comes:
# universe 0 to the limited broadcast, 255.255.255.255, taken by --artnet's
# default listening on every interface. The server and DOF's stream run in
# a network namespace of the test's own, with nothing but its loopback (the
# broadcast routed there), so that no broadcast leaves this computer.
problems=""
if ! unshare -rn true 2>/dev/null; then
    echo "skipped: DOF's broadcast: no network namespace of the test's own can be made here"
else
    printf '# DOF ArtNet universe 0\nSI0  1\nSI1  65  16\n' > "$map"
    # The server, started in the namespace (its process id the same).
    printf '#!/bin/sh\nexec unshare -rn sh -c %s "%s" "$@"\n' \
        "'ip link set lo up && ip route add default dev lo && exec \"\$0\" \"\$@\"'" "$serve" > "$work/in-namespace"
    chmod +x "$work/in-namespace"
    rm -f "$reports"
    plain_serve=$serve
    serve=$work/in-namespace
    SETOUTPUTS_STAND_IN_LOG=$reports start_server --artnet 0 --dmx-map "$map" || problems="it did not start: $(cat "$work/server.err")"
    serve=$plain_serve
    # 3 s at 50 frames a second, then SI0's 1.1 and 2.1 and SI1's 1.1 and 1.2.
    nsenter --preserve-credentials -U -n -t "$server" \
        python3 "$here/dmx/dmx_sender.py" dof 255.255.255.255 0 "255,0,200,127,60*0,255,128" --frames 150 --rate 50 ||
        problems="$problems; DOF's broadcast could not be sent"
    wait_for_states 3000 0=1.1,2.1 1=1.1,1.2 || problems="$problems; the last frame did not reach the controllers"
    [ "$(grep -c '^stand-in/0:' "$reports")" -ge 50 ] ||
        problems="$problems; only $(grep -c '^stand-in/0:' "$reports") reports to SI0 for 150 changing frames"
    "$send" --socket "$socket" '?' | grep -q '^dmx-source artnet from=' || problems="$problems; no Art-Net source in ?"
    stop_server
fi
report "DOF's ArtNet stream, broadcast to universe 0, drives the controllers through the map" "${problems#; }"

report_summary "DMX"

#!/usr/bin/env bash
# setoutputs-serve taking DMX from the real OLA (Debian's ola), built with
# the hidapi stand-in (controllers SI0 and SI1, each report written logged).
# OLA's clients always talk to 127.0.0.1:9010, and OLA sends E1.31 by
# multicast through a LAN interface only: olad runs in a network namespace of
# the test's own, "show", the server in another, "stage", joined by a veth
# pair (10.77.0.1 and 10.77.0.2), as a show computer and a receiver on one
# LAN, and by a second pair (10.78.0.1 and 10.78.0.2) for another LAN; the
# stage gets a second address (10.77.0.3) after the server started. olad refuses root: it runs as nobody, with every plugin but E1.31
# (revision 1.0) and Art-Net (always broadcasting) switched off.
#
# Where namespaces cannot be made (no root, no ip) the test is skipped,
# exit status 77, with its reason; a missing olad fails it.
#
# Usage: tests/serve/serve_dmx_ola.sh SERVE_WITH_STAND_IN SETOUTPUTS_SEND [native|sanitized]
# (sanitized under a sanitizer, whose checks make the server several times
# slower: its bound on a signal's cut is widened by as much)
set -uo pipefail
binary=$1
send=$2
slowdown=1
[ "${3:-native}" = sanitized ] && slowdown=3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve_lib.sh"
export SETOUTPUTS_STAND_IN_CONTROLLERS=2
reports=$work/reports
map=$work/DmxOutputs.txt
show=setoutputs-show-$$
stage=setoutputs-stage-$$
olad_pid=""
ola_config=""
trap '[ -n "$olad_pid" ] && kill -9 "$olad_pid" 2>/dev/null; [ -n "$server" ] && kill -9 "$server" 2>/dev/null
      sleep 0.1; ip netns del "$show" 2>/dev/null; ip netns del "$stage" 2>/dev/null
      [ -n "${KEEP_OLA_LOG:-}" ] && cp "$work/olad.err" "$KEEP_OLA_LOG"; rm -rf "$work" "$ola_config"' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
in_show() { ip netns exec "$show" "$@"; }
wait_for_states() { python3 "$here/mame/reports.py" wait "$reports" "$@" >/dev/null; }
states_are() { python3 "$here/mame/reports.py" match "$reports" "$@"; }

if ! command -v olad >/dev/null; then
    report "OLA is installed" "olad is not installed (Debian's ola)"
    report_summary "DMX with OLA"
    exit 1
fi
if ! ip netns add "$show" 2> "$work/netns.err" || ! ip netns add "$stage" 2>> "$work/netns.err"; then
    echo "skipped: DMX with OLA: a network namespace cannot be made here: $(head -1 "$work/netns.err")"
    exit 77
fi
ip -n "$show" link set lo up
ip -n "$stage" link set lo up
ip -n "$show" link add lan0 type veth peer name lan1 netns "$stage"
ip -n "$show" addr add 10.77.0.1/24 brd + dev lan0
ip -n "$stage" addr add 10.77.0.2/24 brd + dev lan1
ip -n "$show" link set lan0 up
ip -n "$stage" link set lan1 up
ip -n "$show" route add 224.0.0.0/4 dev lan0
# A second LAN between the two, on which the stage is not listened to.
ip -n "$show" link add lan2 type veth peer name lan3 netns "$stage"
ip -n "$show" addr add 10.78.0.1/24 brd + dev lan2
ip -n "$stage" addr add 10.78.0.2/24 brd + dev lan3
ip -n "$show" link set lan2 up
ip -n "$stage" link set lan3 up

# start_olad: olad as nobody in the show namespace, until its clients get
# an answer (10 s at most).
start_olad() {
    # Started straight, not through a function: $! is olad itself.
    ip netns exec "$show" setpriv --reuid=65534 --regid=65534 --clear-groups \
        olad -c "$ola_config" --no-http --no-register-with-dns-sd -l 3 2>> "$work/olad.err" &
    olad_pid=$!
    for _ in $(seq 200); do
        in_show ola_dev_info > "$work/devices" 2>/dev/null && grep -q '^Device' "$work/devices" && return 0
        sleep 0.05
    done
    return 1
}
stop_olad() {
    kill -TERM "$olad_pid"
    wait "$olad_pid"
    olad_pid=""
}

# OLA writes every plugin's configuration at its first start: then all but
# E1.31 and Art-Net are switched off.
ola_config=$(mktemp -d)
chown 65534:65534 "$ola_config"
start_olad || { report "olad starts" "it did not answer: $(tail -3 "$work/olad.err")"; report_summary "DMX with OLA"; exit 1; }
stop_olad
for file in "$ola_config"/ola-*.conf; do
    case $file in */ola-e131.conf|*/ola-artnet.conf) continue ;; esac
    grep -q '^enabled' "$file" && sed -i 's/^enabled = .*/enabled = false/' "$file"
done
sed -i 's/^revision = .*/revision = 1.0/; s/^ip = .*/ip = 10.77.0.1/' "$ola_config/ola-e131.conf"
sed -i 's/^always_broadcast = .*/always_broadcast = true/; s/^ip = .*/ip = 10.77.0.1/' "$ola_config/ola-artnet.conf"
start_olad || { report "olad starts" "it did not answer again: $(tail -3 "$work/olad.err")"; report_summary "DMX with OLA"; exit 1; }
e131=$(sed -n 's/^Device \([0-9]*\): E1.31.*/\1/p' "$work/devices" | head -1)
artnet=$(sed -n 's/^Device \([0-9]*\): Art[Nn]et.*/\1/p' "$work/devices" | head -1)
if [ -z "$e131" ] || [ -z "$artnet" ]; then
    report "OLA has E1.31 and Art-Net devices" "ola_dev_info: $(tr '\n' '|' < "$work/devices")"
    report_summary "DMX with OLA"
    exit 1
fi
in_show ola_patch -d "$e131" -p 0 -u 1 && in_show ola_patch -d "$artnet" -p 0 -u 2 ||
    { report "OLA patches its outputs" "ola_patch failed"; report_summary "DMX with OLA"; exit 1; }

# start_stage OPTION...: the server in the stage namespace.
start_stage() {
    rm -f "$reports"
    SETOUTPUTS_STAND_IN_LOG=$reports ip netns exec "$stage" "$binary" --socket "$socket" "$@" 2> "$work/server.err" &
    server=$!
    for _ in $(seq 200); do
        [ -S "$socket" ] && return 0
        sleep 0.05
    done
    return 1
}
stop_stage() {
    kill -TERM "$server"
    wait "$server"
    server=""
}

printf '*  1\nSI1  65  16\n' > "$map"
# SI1's 3.1 and 3.2 (slots 69 and 70) drive a motor's two directions, its
# 4.1 (slot 71) a coil.
printf 'interlock 3.1 3.2 wait 150ms @SI1\nmax-on 4.1 300ms @SI1\n' > "$work/rules.txt"
export SETOUTPUTS_STAND_IN_TIMES=1
start_stage --sacn 1 --artnet 0:0:2 --dmx-map "$map" --rules "$work/rules.txt"
# An address that comes after the server started, for it to follow.
ip -n "$stage" addr add 10.77.0.3/24 dev lan1

# A walk over SI0's first outputs at 40 frames a second, every frame a
# change, with SI1's slots 65 and 66 on throughout.
problems=""
python3 - > "$work/frames" <<'PY'
for k in range(12):
    levels = [0] * 66
    levels[k] = 255
    levels[64] = levels[65] = 200
    print(",".join(map(str, levels)))
PY
expected=()
for k in $(seq 0 11); do expected+=("$((k / 2 + 1)).$((k % 2 + 1))"); done
while read -r frame; do
    in_show ola_set_dmx -u 1 -d "$frame" || problems="ola_set_dmx failed;"
    sleep 0.025
done < "$work/frames"
last=$(now_ms)
wait_for_states 3000 0=6.2 1=1.1,1.2 || problems="$problems the last frame did not arrive;"
# On a busy machine the source may be let go (all off) before the look.
problems="$problems$(states_are 0 "${expected[@]}" "?-")$(states_are 1 1.1,1.2 "?-")"
report "OLA's E1.31 multicast across the LAN switches each frame's signals through the map" "$problems"

problems=""
wait_for_states 4000 0=- 1=- || problems="the silent source was not let go;"
waited=$(($(now_ms) - last))
# Never before 2.5 s; the upper bound leaves room for this script's own
# process starts on a busy machine (the benchmark measures it closely).
[ "$waited" -ge 2300 ] && [ "$waited" -le 6000 ] || problems="$problems let go after $waited ms;"
report "OLA sends no keep-alive: its source is let go after 2.5 s ($waited ms)" "$problems"

# A show on the rules' signals, one OLA stream at 40 frames a second: 40
# frames that switch 3.1 and 3.2 at random, both at once too, and hold 4.1
# at full; one frame with all three off, then 16 with all three at full
# (3.1, listed first, wins; 4.1 on again).
problems=""
python3 - << 'PY' | in_show ola_streaming_client -u 1 || problems="ola_streaming_client failed;"
import random, time
random.seed(38)
def frame(motor, coil):
    print(",".join(map(str, [0] * 68 + list(motor) + [coil])), flush=True)
    time.sleep(0.025)
for _ in range(40):
    frame(random.choice([(0, 0), (255, 0), (0, 255), (255, 255)]), 255)
frame((0, 0), 0)
for _ in range(16):
    frame((255, 255), 255)
PY
wait_for_states 3000 1=3.1 || problems="$problems SI1 ended with $(python3 "$here/mame/reports.py" since "$reports" 1 0 | awk '{ print $NF }'), not 3.1 alone;"
problems="$problems$(python3 "$here/mame/reports.py" interlock "$reports" 1 150 3.1 3.2)"
cuts=$(python3 "$here/mame/reports.py" edges "$reports" 1 4.1 | awk '{
    for (i = 1; i <= NF; i++) { split($i, edge, "@"); kind[i] = edge[1]; at[i] = edge[2] }
    if (NF != 4 || kind[1] != "on" || kind[2] != "off" || kind[3] != "on" || kind[4] != "off") { print "bad " $0; exit }
    printf "%d %d", at[2] - at[1] + 0.5, at[4] - at[3] + 0.5 }')
case $cuts in
bad*) problems="$problems 4.1 went ${cuts#bad }, not on, cut, on again, cut;" ;;
*) for held in $cuts; do
       [ "$held" -ge 295 ] && [ "$held" -le $((300 + 20 * slowdown)) ] || problems="$problems 4.1 cut after $held ms;"
   done ;;
esac
report "rules on OLA's show: SI1's 3.1 and 3.2 never both on, each after a rest of 150 ms; 4.1 held by the frames cut once ($cuts ms), on again when its level goes down and up" "$problems"

problems=""
in_show ola_set_dmx -u 2 -d 0,0,255,255 || problems="ola_set_dmx failed;"
wait_for_states 3000 0=2.1,2.2 || problems="$problems Art-Net did not arrive: $(grep -a DMX "$work/server.err" | tail -2 | tr '\n' '|');"
"$send" --socket "$socket" '?' | grep '^dmx' > "$work/view"
report "OLA's Art-Net broadcast switches the signals" "$problems$(grep -q '^dmx-source artnet from=10.77.0.1:' "$work/view" ||
    echo " ? shows no Art-Net source: $(tr '\n' '|' < "$work/view")")"

problems=""
in_show ola_set_dmx -u 1 -d 255 || problems="ola_set_dmx failed;"
wait_for_states 5000 0=1.1,2.1,2.2 || problems="$problems the frame did not arrive;"
before=$(grep -c '^stand-in/0:' "$reports")
stop_olad
# The E1.31 stream is let go by its end (the log line below says so), the
# Art-Net source's frame staying until its silence lets it go too.
wait_for_states 8000 0=- || problems="$problems not let go;"
after=$(python3 "$here/mame/reports.py" since "$reports" 0 "$before")
[ "$after" = "2.1,2.2 -" ] || problems="$problems after olad's end stand-in/0 wrote '$after', not '2.1,2.2 -';"
grep -q 'DMX: source ended its stream: sACN from 10.77.0.1' "$work/server.err" ||
    problems="$problems no log line for the terminated stream;"
report "olad's terminated E1.31 stream is let go at once, Art-Net's frame left" "$problems"

problems=""
# Unicast to the address that came later reaches the server, not a program
# bound to the port on the wildcard after it.
ip netns exec "$stage" python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5568))
time.sleep(30)' &
holder=$!
for _ in $(seq 100); do
    ip netns exec "$stage" ss -Hlunp 'sport = :5568' | grep -q python3 && break
    sleep 0.05
done
in_show python3 "$here/dmx/dmx_sender.py" sacn 10.77.0.3 1 "0,0,0,0,0,0,0,0,255" || problems="the sender failed;"
wait_for_states 3000 0=5.1 || problems="$problems unicast to the later address did not reach the server;"
kill "$holder"
wait "$holder" 2>/dev/null
report "an address that comes later is followed: its unicast reaches the server" "$problems"
stop_stage

problems=""
start_olad || problems="olad did not start again;"
in_show ola_patch -d "$e131" -p 0 -u 1 && in_show ola_patch -d "$artnet" -p 0 -u 2 ||
    problems="$problems ola_patch failed;"
start_stage --sacn 1 --artnet 0:0:2 --dmx-listen 10.77.0.2 --dmx-map "$map"
grep -q WARNING "$work/server.err" && grep -q 'network of 10.77.0.2' "$work/server.err" ||
    problems="$problems no warning for a LAN address;"
in_show ola_set_dmx -u 1 -d 0,0,0,0,0,0,255 || problems="$problems ola_set_dmx failed;"
wait_for_states 3000 0=4.1 || problems="$problems the frame did not arrive on the one interface;"
in_show ola_set_dmx -u 2 -d 0,0,255,255 || problems="$problems ola_set_dmx failed;"
wait_for_states 3000 0=2.1,2.2,4.1 || problems="$problems Art-Net's broadcast did not arrive on the one interface;"
# Art-Net to 255.255.255.255, as many senders broadcast: taken from the LAN
# of --dmx-listen, not from the other one (sent first). Slots 1 to 12 on
# cover every slot OLA's frames have on, so that the one state written is
# theirs while it is heard.
before=$(grep -c '^stand-in/0:' "$reports")
in_show python3 "$here/dmx/dmx_sender.py" artnet 255.255.255.255 2 "20*255" --interface 10.78.0.1 ||
    problems="$problems the sender failed on the other LAN;"
in_show python3 "$here/dmx/dmx_sender.py" artnet 255.255.255.255 2 "12*255" --interface 10.77.0.1 ||
    problems="$problems the sender failed;"
wait_for_states 3000 0=1.1,1.2,2.1,2.2,3.1,3.2,4.1,4.2,5.1,5.2,6.1,6.2 ||
    problems="$problems Art-Net to 255.255.255.255 was not taken on the one interface;"
after=$(python3 "$here/mame/reports.py" since "$reports" 0 "$before")
[ "$after" = "1.1,1.2,2.1,2.2,3.1,3.2,4.1,4.2,5.1,5.2,6.1,6.2" ] ||
    problems="$problems Art-Net to 255.255.255.255 was taken from another interface: stand-in/0 wrote '$after';"
stop_stage
stop_olad
report "--dmx-listen on the LAN address takes OLA's multicast and Art-Net broadcasts there (255.255.255.255 too)" "$problems"

report_summary "DMX with OLA"

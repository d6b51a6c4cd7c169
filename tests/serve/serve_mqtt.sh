#!/usr/bin/env bash
# setoutputs-serve on an MQTT broker, built with the hidapi stand-in
# (tests/panel/stand_in_hidapi.cpp) so that it holds two controllers, SI0
# and SI1. The test runs its own mosquitto on a free loopback port, with its
# config, log and password file in its temp folder and no persistence:
# Home Assistant's discovery, commands and the state topics, bad messages,
# two nodes on one broker, the end and the last will, the broker going away
# and coming back, logins with right and wrong passwords, and TLS.
#
# Usage: tests/serve/serve_mqtt.sh SERVE_WITH_STAND_IN SETOUTPUTS_SEND [native|sanitized]
# (sanitized under a sanitizer, whose checks make the server several times
# slower: its bounds on the server's own time are widened by as much)
#
# The lists of signals (5.2 7.1 ...) are split into words on purpose.
# shellcheck disable=SC2086
set -uo pipefail
serve=$1
send=$2
slowdown=1
[ "${3:-native}" = sanitized ] && slowdown=3
source "$(dirname "$0")/serve_lib.sh"
export SETOUTPUTS_STAND_IN_CONTROLLERS=2
PATH=$PATH:/usr/sbin

# The processes started here and still running are killed at the end,
# whatever happens.
trap '{ kill -9 $(jobs -rp); wait; } 2> /dev/null; rm -rf "$work"' EXIT

for tool in mosquitto mosquitto_pub mosquitto_sub mosquitto_passwd; do
    command -v "$tool" > /dev/null || { report "$tool is installed" "not found"; report_summary "setoutputs-serve on MQTT"; exit 1; }
done

# await SECONDS COMMAND...: true once COMMAND succeeds, tried every 50 ms.
await() {
    local tries=$(($1 * 20))
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# timed_ask SOCKET LINE: "MS LAST-REPLY-LINE", MS being the milliseconds from
# the connection to the end of the reply (the client's own start, which on a
# busy machine alone can take a second, not counted).
timed_ask() {
    timeout 20 python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.settimeout(15)
began = time.monotonic()
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
s.shutdown(socket.SHUT_WR)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
lines = data.decode().splitlines()
print(round((time.monotonic() - began) * 1000), lines[-1] if lines else "")' "$1" "$2"
}

# sleep_until TIME: until TIME, in nanoseconds since the epoch.
sleep_until() {
    local left=$((($1 - $(date +%s%N)) / 1000000))
    [ "$left" -le 0 ] || sleep "$((left / 1000)).$(printf %03d $((left % 1000)))"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

takes_connections() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }

# start_broker NAME PORT [CONFIG-LINE...]: mosquitto on 127.0.0.1:PORT with
# the config $work/NAME.conf and the log $work/NAME.log; waits until it
# takes connections. Its process is ${broker[NAME]}.
declare -A broker
start_broker() {
    local name=$1 port=$2
    shift 2
    printf '%s\n' "listener $port 127.0.0.1" "persistence false" "log_dest file $work/$name.log" \
        "connection_messages true" "user $(id -un)" "$@" > "$work/$name.conf"
    mosquitto -c "$work/$name.conf" 2>> "$work/$name.err" &
    broker[$name]=$!
    await 5 takes_connections "$port"
}

stop_broker() {
    kill -TERM "${broker[$1]}"
    wait "${broker[$1]}"
}

# start_node NAME [OPTION...]: a server on the broker at $port as node NAME,
# with the socket $work/NAME.sock, the log $work/NAME.err and the stand-in's
# reports in $work/NAME.reports. Its process is ${node[NAME]}.
declare -A node
start_node() {
    local name=$1
    shift
    SETOUTPUTS_STAND_IN_LOG=$work/$name.reports "$serve" --socket "$work/$name.sock" \
        --mqtt "127.0.0.1:$port" --mqtt-node "$name" "$@" 2> "$work/$name.err" &
    node[$name]=$!
}

logged() { grep -qF -- "$2" "$work/$1.err"; }
# connected NAME: the node has joined and its status is retained online,
# so that its subscriptions, made before, are in place.
connected() { await 5 logged "$1" "MQTT: connected to the broker" && await 3 is_retained "setoutputs/$1/status" online; }
count_lines() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }
lines_at_least() { [ "$(count_lines "$1")" -ge "$2" ]; }
reports() { count_lines "$work/$1.reports"; }
has_reports() { [ "$(reports "$1")" -ge "$2" ]; }

# The test's own clients (their config files looked for in the temp folder
# only); `login` holds their user and password where the broker asks.
login=()
sub() { XDG_CONFIG_HOME=$work mosquitto_sub -h 127.0.0.1 -p "$port" "${login[@]}" "$@" 2> /dev/null; }
pub() { XDG_CONFIG_HOME=$work mosquitto_pub -h 127.0.0.1 -p "$port" "${login[@]}" -q 1 "$@"; }
# retained TOPIC: the payload the broker keeps for it (empty: none).
retained() { sub -t "$1" -C 1 -W 1 --retained-only -F '%p'; }
is_retained() { [ "$(retained "$1")" = "$2" ]; }
# retained_count N SUBSCRIPTION...: true once the broker keeps N messages
# for those topics (what a server publishes after its status may still be
# on its way, most of all in a sanitizer's slow build).
retained_count() {
    local count=$1
    shift
    [ "$(sub "$@" --retained-only -W 1 -F '%t' | wc -l)" -ge "$count" ]
}
# discovery_problems COUNT NODE...: once the broker retains COUNT discovery
# configurations, what check_discovery finds wrong in them.
discovery_problems() {
    local count=$1
    shift
    await 10 retained_count "$count" -t 'homeassistant/switch/+/config' ||
        echo " not all $count configurations retained in 10 s;"
    sub -t 'homeassistant/switch/+/config' -C "$count" -W 5 -F '%r %t %p' > "$work/configs"
    check_discovery "$count" "$@" < "$work/configs"
}

# mask_of OUTPUT.SIGNAL...: the controllers' 64-bit mask with those signals
# on, 16 hex digits: outputs 1-16 in the low word, 17-32 in the high one,
# signal 2 in the low 16 bits of each word and signal 1 in the high ones.
mask_of() {
    local mask=0 signal k
    for signal in "$@"; do
        k=$((${signal%.*} - 1))
        mask=$((mask | 1 << (32 * (k / 16) + k % 16 + (${signal#*.} == 1 ? 16 : 0))))
    done
    printf '%016x' "$mask"
}

# report_of MASK: the report the stand-in logs for it: report number 0, the
# mask least significant byte first, and the trailing byte 0.
report_of() {
    local bytes="00" i
    for i in 14 12 10 8 6 4 2 0; do
        bytes="$bytes ${1:$i:2}"
    done
    echo "$bytes 00"
}

# check_discovery COUNT NODE...: the configs read on standard input (lines
# "RETAINED TOPIC PAYLOAD"), each a switch for one signal of SI0 or SI1 of
# a node, in Home Assistant's terms; COUNT of them, no unique_id twice, no
# device identifier shared by two controllers. Prints the problems.
check_discovery() {
    python3 -c '
import json, re, sys
count, nodes = int(sys.argv[1]), sys.argv[2:]
problems, seen, uids, devices = [], set(), {}, {}
pattern = re.compile(r"homeassistant/switch/(%s)_(SI[01])_([1-9][0-9]?)_([12])/config" % "|".join(nodes))
for line in sys.stdin:
    flag, topic, payload = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
    found = pattern.fullmatch(topic)
    if not found:
        problems.append("unexpected topic " + topic)
        continue
    node, ctrl, o, s = found.groups()
    if (node, ctrl, o, s) in seen:
        problems.append("twice: " + topic)
    seen.add((node, ctrl, o, s))
    if flag != "1":
        problems.append("not retained: " + topic)
    try:
        c = json.loads(payload)
    except ValueError:
        problems.append("not JSON: " + topic)
        continue
    base, signal = "setoutputs/" + node, "setoutputs/%s/%s/%s/%s" % (node, ctrl, o, s)
    wanted = {"command_topic": signal + "/set", "state_topic": signal, "payload_on": "ON", "payload_off": "OFF",
              "availability_mode": "all", "qos": 1, "json_attributes_topic": signal + "/attributes"}
    for key in ("state_on", "state_off", "payload_available", "payload_not_available"):
        if key in c:
            wanted[key] = {"state_on": "ON", "state_off": "OFF", "payload_available": "online",
                           "payload_not_available": "offline"}[key]
    for key, value in wanted.items():
        if c.get(key) != value:
            problems.append("%s: %s is %r" % (topic, key, c.get(key)))
    if not re.search(r"\boutput %s\b.*\bsignal %s\b" % (o, s), str(c.get("name")), re.I):
        problems.append("%s: name %r" % (topic, c.get("name")))
    uid = str(c.get("unique_id"))
    if node not in uid or ctrl not in uid or not re.search(r"(^|\D)%s\D+%s$" % (o, s), uid):
        problems.append("%s: unique_id %r" % (topic, uid))
    uids.setdefault(uid, []).append(topic)
    topics = sorted(a.get("topic", "") for a in c.get("availability", []) if isinstance(a, dict))
    if topics != sorted([base + "/status", "%s/%s/available" % (base, ctrl)]):
        problems.append("%s: availability %r" % (topic, c.get("availability")))
    device = c.get("device") if isinstance(c.get("device"), dict) else {}
    ids = device.get("identifiers", [])
    ids = [ids] if isinstance(ids, str) else ids
    if not any(node in i and ctrl in i for i in ids):
        problems.append("%s: device identifiers %r" % (topic, ids))
    for i in ids:
        devices.setdefault(i, set()).add((node, ctrl))
    for key in ("name", "manufacturer", "model", "sw_version"):
        if not isinstance(device.get(key), str) or not device.get(key):
            problems.append("%s: device %s %r" % (topic, key, device.get(key)))
if len(seen) != count:
    problems.append("%d configs, not %d" % (len(seen), count))
problems += ["unique_id %s on %d" % (u, len(t)) for u, t in uids.items() if len(t) > 1]
problems += ["device identifier %s on %s" % (i, sorted(d)) for i, d in devices.items() if len(d) > 1]
print("; ".join(problems[:6]) + (" (and %d more)" % (len(problems) - 6) if len(problems) > 6 else ""))
' "$@"
}

port=$(free_port)
start_broker main "$port" "allow_anonymous true" || { report "mosquitto starts" "$(cat "$work/main.err")"; report_summary "setoutputs-serve on MQTT"; exit 1; }

# Discovery: a retained config for each signal of each controller, sent
# again when Home Assistant says it is back; the server and each controller
# available.
problems=""
base=setoutputs/alpha
start_node alpha
connected alpha || problems="$problems not connected: $(tr '\n' '|' < "$work/alpha.err");"
# The configurations follow the status: all of them retained before they
# are read (a slow build may still be sending them).
problems="$problems$(discovery_problems 128 alpha)"
got=$(sub -t "$base/status" -t "$base/+/available" -C 3 -W 3 -F '%r %t %p' | sort | tr '\n' '|')
[ "$got" = "1 $base/SI0/available online|1 $base/SI1/available online|1 $base/status online|" ] ||
    problems="$problems status and availability: '$got';"
sub -t 'homeassistant/switch/+/config' -C 256 -W 5 -F '%r %t' > "$work/again" &
watcher=$!
await 5 lines_at_least "$work/again" 128 || problems="$problems retained configs not seen again;"
pub -t homeassistant/status -m online
wait "$watcher"
fresh=$(grep -c '^0 ' "$work/again")
[ "$fresh" = 128 ] || problems="$problems $fresh configs sent again after homeassistant/status online, not 128;"
report "discovery: 128 retained switches in Home Assistant's terms, again when it comes back; status and availability online" "$problems"

# Commands: a signal's command writes that report alone and shows on the
# state topics; commands from several publishers at once all land; request
# lines for one controller and for every one; a state from a socket client
# on the state topics within 500 ms.
problems=""
on0="5.2"
on1=""
pub -t "$base/SI0/5/2/set" -m ON
await 3 has_reports alpha 1 || problems="$problems nothing written;"
sleep 0.2
got=$(cat "$work/alpha.reports" 2> /dev/null)
[ "$got" = "stand-in/0: $(report_of "$(mask_of 5.2)")" ] || problems="$problems written: '$got';"
await 3 is_retained "$base/SI0/5/2" ON || problems="$problems $base/SI0/5/2 '$(retained "$base/SI0/5/2")';"
await 3 is_retained "$base/SI0/state" "$(mask_of $on0)" || problems="$problems $base/SI0/state '$(retained "$base/SI0/state")';"
report "a command on one signal: that report alone, the signal and the mask on their retained topics" "$problems"

# PULSE: on now, off by itself; the end written even though the publisher
# has long gone.
problems=""
before=$(reports alpha)
pub -t "$base/SI0/6/1/set" -m "PULSE 300ms"
await 3 has_reports alpha $((before + 2)) || problems="$problems not two reports;"
got=$(tail -n "+$((before + 1))" "$work/alpha.reports" | tr '\n' '|')
expected="stand-in/0: $(report_of "$(mask_of $on0 6.1)")|stand-in/0: $(report_of "$(mask_of $on0)")|"
[ "$got" = "$expected" ] || problems="$problems written: '$got';"
await 3 is_retained "$base/SI0/6/1" OFF || problems="$problems $base/SI0/6/1 '$(retained "$base/SI0/6/1")';"
report "PULSE 300ms on a signal's command: on, then off by itself" "$problems"

problems=""
publishers=""
for signal in 7.1 9.2 16.1 17.2 32.1; do
    pub -t "$base/SI0/${signal/./\/}/set" -m ON &
    publishers="$publishers $!"
    on0="$on0 $signal"
done
wait $publishers
await 3 is_retained "$base/SI0/state" "$(mask_of $on0)" || problems="$problems mask '$(retained "$base/SI0/state")';"
got=$(tail -n 1 "$work/alpha.reports")
[ "$got" = "stand-in/0: $(report_of "$(mask_of $on0)")" ] || problems="$problems last written: '$got';"
for signal in 7.1 9.2 16.1 17.2 32.1; do
    is_retained "$base/SI0/${signal/./\/}" ON || problems="$problems $signal not ON;"
done
report "five publishers at once on signals of one controller: all land" "$problems"

# Request lines: TOPIC|LINE|SIGNALS SI0 GAINS|SIGNALS SI1 GAINS
problems=""
while IFS='|' read -r topic line add0 add1; do
    on0="$on0 $add0"
    on1="$on1 $add1"
    before=$(reports alpha)
    pub -t "$base/$topic" -m "$line"
    await 3 is_retained "$base/SI0/state" "$(mask_of $on0)" || problems="$problems after $topic '$line': SI0 '$(retained "$base/SI0/state")';"
    await 3 is_retained "$base/SI1/state" "$(mask_of $on1)" || problems="$problems after $topic '$line': SI1 '$(retained "$base/SI1/state")';"
    written=$(tail -n "+$((before + 1))" "$work/alpha.reports" | cut -d : -f 1 | sort | tr '\n' ' ')
    expected=$([ -z "$add0" ] || echo -n "stand-in/0 "; [ -z "$add1" ] || echo -n "stand-in/1 ")
    [ "$written" = "$expected" ] || problems="$problems after $topic '$line': written to '$written';"
done << 'EOF'
SI1/state/set|12.1=1 3.2=1||12.1 3.2
set|@SI0 20.2=1|20.2|
set|31.1=1|31.1|31.1
EOF
report "request lines on a controller's state/set and on set: the controllers they name, no other" "$problems"

# A socket client's state: a watcher that has seen the retained state
# topics sees the new ones, each within 500 ms of the client's request.
problems=""
sub -t "$base/+/state" -t "$base/+/5/1" -C 8 -W 5 -F '%r %U %t %p' > "$work/timed" &
watcher=$!
await 3 lines_at_least "$work/timed" 4 || problems="$problems the retained topics not seen;"
sent=$(date +%s.%N)
"$send" --socket "$work/alpha.sock" 5.1=1 || problems="$problems setoutputs-send: $?;"
wait "$watcher"
on0="$on0 5.1"
on1="$on1 5.1"
got=$(grep '^0 ' "$work/timed" | awk -v sent="$sent" '{ printf "%s %s %d\n", $3, $4, ($2 - sent) * 1000 }' | sort)
expected="$base/SI0/5/1 ON|$base/SI0/state $(mask_of $on0)|$base/SI1/5/1 ON|$base/SI1/state $(mask_of $on1)|"
[ "$(echo "$got" | cut -d ' ' -f 1,2 | tr '\n' '|')" = "$expected" ] || problems="$problems published: $(echo "$got" | tr '\n' '|');"
slowest=$(echo "$got" | awk '$3 > max { max = $3 } END { print max + 0 }')
[ "$slowest" -le 500 ] || problems="$problems $slowest ms;"
report "a state sent on the socket: on the state topics within 500 ms (the slowest $slowest ms)" "$problems"

# Bad messages, each to a server of its own, so that no limit on a flood
# hides one: nothing written but the good command sent after it, the
# refusal logged once with the topic, why, and a short printable excerpt of
# the payload, and the socket still answered.
# NAME|TOPIC UNDER THE NODE'S BASE|PAYLOAD (printf %b)|IN THE LOG LINE (empty:
# a topic the server does not take, so nothing to log)
python3 -c 'import sys; sys.stdout.write("garbage!" * 131072)' > "$work/huge.payload"
bad=$(cat << 'EOF'
word|SI0/5/2/set|TOGGLE|not ON, OFF, PULSE
huge|SI0/5/2/set||1024
utf8|SI0/5/2/set|\xff\xfeON\xc3|not ON, OFF, PULSE
utf8-line|SI0/state/set|\xc3\x28 5.1=1|0xC3
output-33|SI0/33/1/set|ON|output
signal-3|SI0/5/3/set|ON|signal
stranger|SI9/5/2/set|ON|SI9
query|SI0/state/set|?|socket
other|SI0/state/set|@SI1 5.1=1|@NAME
two-lines|set|5.1=1\n6.1=1|one request line
unknown|SI0/5/2/get|ON|
EOF
)
while IFS='|' read -r name _; do
    start_node "bad-$name" --mqtt-discovery off
done <<< "$bad"
while IFS='|' read -r name topic payload _; do
    connected "bad-$name" || continue
    [ -f "$work/$name.payload" ] || printf '%b' "$payload" > "$work/$name.payload"
    pub -t "setoutputs/bad-$name/$topic" -f "$work/$name.payload"
    pub -t "setoutputs/bad-$name/SI1/1/1/set" -m ON
done <<< "$bad"
good="stand-in/1: $(report_of "$(mask_of 1.1)")"
problems=""
while IFS='|' read -r name topic payload said; do
    row=""
    log=$work/bad-$name.err
    await 3 has_reports "bad-$name" 1 || row="$row the good command after it not written;"
    got=$(cat "$work/bad-$name.reports" 2> /dev/null)
    [ "$got" = "$good" ] || row="$row written: '$(echo "$got" | tr '\n' '|')';"
    refusals=$(grep -c "refused" "$log")
    if [ -n "$said" ]; then
        [ "$refusals" = 1 ] || row="$row $refusals refusals logged;"
        grep "refused" "$log" | grep -qF -- "$said" || row="$row the refusal does not say '$said';"
        grep "refused" "$log" | grep -qF -- "$topic" || row="$row the refusal does not name the topic;"
    else
        [ "$refusals" = 0 ] || row="$row $refusals refusals logged;"
    fi
    LC_ALL=C grep -q '[^[:print:]]' "$log" && row="$row bytes that are not printable ASCII in the log;"
    kept=$(grep -o 'garbage!' "$log" | wc -l)
    [ "$kept" -le 12 ] || row="$row $((kept * 8)) bytes of the payload in the log;"
    [ "$(stat -c %s "$log")" -le 2000 ] || row="$row a log of $(stat -c %s "$log") bytes;"
    [ "$(socket=$work/bad-$name.sock ask "?" | tail -n 1)" = "ok 2" ] || row="$row the socket does not answer;"
    [ -z "$row" ] || problems="$problems $name on $topic:$row"
done <<< "$bad"
report "bad messages of $(echo "$bad" | wc -l) kinds: nothing written, each refusal logged once with a short excerpt, the socket answers" "$problems"

# A different bad message a moment after the first, on the same server:
# logged too, with its topic (only a flood may be cut short).
problems=""
pub -t setoutputs/bad-stranger/SI0/33/1/set -m ON
pub -t setoutputs/bad-stranger/SI1/2/1/set -m ON
await 3 has_reports bad-stranger 2 || problems="$problems the good command after it not written;"
[ "$(reports bad-stranger)" = 2 ] || problems="$problems $(reports bad-stranger) reports;"
refused_logged() { grep "refused" "$work/$1.err" | grep -qF -- "$2"; }
await 2 refused_logged bad-stranger SI0/33/1/set ||
    problems="$problems not logged; the log says: $(grep refused "$work/bad-stranger.err" | tr '\n' '|');"
report "a second, different bad message soon after the first: logged too" "$problems"

# A flood of bad messages: a few lines more in the log (the first ones, then
# their count once the while is over or at the end), nothing written.
problems=""
lines=$(count_lines "$work/bad-word.err")
yes TOGGLE | head -n 2000 | pub -l -t setoutputs/bad-word/SI0/5/2/set
pub -t setoutputs/bad-word/SI1/1/1/set -m OFF
await 3 has_reports bad-word 2 || problems="$problems the good command after it not written;"
got=$(tail -n 1 "$work/bad-word.reports")
[ "$got" = "stand-in/1: $(report_of "$(mask_of)")" ] || problems="$problems written: '$got';"
[ "$(reports bad-word)" = 2 ] || problems="$problems $(reports bad-word) reports;"
[ "$(count_lines "$work/bad-word.err")" -le $((lines + 5)) ] || problems="$problems the log grew from $lines to $(count_lines "$work/bad-word.err") lines;"
[ "$(socket=$work/bad-word.sock ask "?" | tail -n 1)" = "ok 2" ] || problems="$problems the socket does not answer;"
while IFS='|' read -r name _; do
    kill -TERM "${node[bad-$name]}"
    wait "${node[bad-$name]}"
done <<< "$bad"
grep -q "MQTT: [0-9]* more messages refused or dropped, not logged one by one" "$work/bad-word.err" ||
    problems="$problems the count of the unlogged ones never said;"
report "a flood of 2000 bad messages: a few lines in the log and their count, nothing written" "$problems"

# Two nodes on one broker, each with controllers SI0 and SI1: no
# unique_id or device identifier shared, and each takes only its own
# commands.
problems=""
start_node beta
connected beta || problems="$problems beta not connected: $(tr '\n' '|' < "$work/beta.err");"
problems="$problems$(discovery_problems 256 alpha beta)"
before_alpha=$(reports alpha)
before_beta=$(reports beta)
on0="$on0 14.1"
pub -t setoutputs/alpha/SI0/14/1/set -m ON
pub -t setoutputs/beta/SI1/14/2/set -m ON
await 3 has_reports alpha $((before_alpha + 1)) || problems="$problems nothing written by alpha;"
await 3 has_reports beta $((before_beta + 1)) || problems="$problems nothing written by beta;"
sleep 0.2
got=$(tail -n "+$((before_alpha + 1))" "$work/alpha.reports" | tr '\n' '|')
[ "$got" = "stand-in/0: $(report_of "$(mask_of $on0)")|" ] || problems="$problems alpha wrote '$got';"
got=$(tail -n "+$((before_beta + 1))" "$work/beta.reports" | tr '\n' '|')
[ "$got" = "stand-in/1: $(report_of "$(mask_of 14.2)")|" ] || problems="$problems beta wrote '$got';"
report "two nodes with the same serial numbers: no unique_id or device shared, each takes only its own commands" "$problems"

# The broker away for two seconds and back on the same port, retaining
# nothing: the socket works meanwhile; each server says it went and came
# back once, publishes everything again, and takes commands again.
problems=""
stop_broker main
went=$(date +%s%N)
[ "$(socket=$work/alpha.sock ask "?" | tail -n 1)" = "ok 2" ] || problems="$problems the socket does not answer;"
before=$(reports alpha)
"$send" --socket "$work/alpha.sock" 25.1=1 || problems="$problems setoutputs-send: $?;"
await 3 has_reports alpha $((before + 2)) || problems="$problems the socket's state not written;"
on0="$on0 25.1"
on1="$on1 25.1"
sleep_until $((went + 2000000000))
start_broker main "$port" "allow_anonymous true" || problems="$problems the broker does not start again;"
for name in alpha beta; do
    await 10 logged "$name" "MQTT: back on the broker" || problems="$problems $name not back;"
    for said in "is away" "back on the broker"; do
        count=$(grep -c "$said" "$work/$name.err")
        [ "$count" = 1 ] || problems="$problems $name logged '$said' $count times;"
    done
done
topics=(-t "$base/status" -t "$base/+/available" -t "$base/+/state" -t "$base/SI0/5/2" -t "$base/+/25/1")
await 10 retained_count 8 "${topics[@]}" || problems="$problems not all retained again in 10 s;"
got=$(sub "${topics[@]}" -C 8 -W 3 -F '%r %t %p' | sort | tr '\n' '|')
expected="1 $base/SI0/25/1 ON|1 $base/SI0/5/2 ON|1 $base/SI0/available online|1 $base/SI0/state $(mask_of $on0)|"
expected="${expected}1 $base/SI1/25/1 ON|1 $base/SI1/available online|1 $base/SI1/state $(mask_of $on1)|1 $base/status online|"
[ "$got" = "$expected" ] || problems="$problems retained after: '$got';"
await 10 retained_count 256 -t 'homeassistant/switch/+/config'
configs=$(sub -t 'homeassistant/switch/+/config' -C 256 -W 3 -F '%r' | grep -c 1)
[ "$configs" = 256 ] || problems="$problems $configs configs retained after;"
on1="$on1 26.2"
pub -t "$base/SI1/26/2/set" -m ON
await 3 is_retained "$base/SI1/state" "$(mask_of $on1)" || problems="$problems a command after: '$(retained "$base/SI1/state")';"
[ "$(tail -n 1 "$work/alpha.reports")" = "stand-in/1: $(report_of "$(mask_of $on1)")" ] || problems="$problems a command after not written;"
report "the broker away for 2 s: the socket works, the outage and the return logged once, everything published again" "$problems"

# The end: SIGTERM leaves the status retained offline; kill -9 leaves
# the last will, offline, retained.
problems=""
kill -TERM "${node[beta]}"
wait "${node[beta]}"
status=$?
[ "$status" = 0 ] || problems="$problems SIGTERM: exit status $status;"
await 3 is_retained setoutputs/beta/status offline || problems="$problems after SIGTERM: '$(retained setoutputs/beta/status)';"
{ kill -9 "${node[alpha]}" && wait "${node[alpha]}"; } 2> /dev/null
await 3 is_retained "$base/status" offline || problems="$problems after kill -9: '$(retained "$base/status")';"
report "SIGTERM leaves the status retained offline, kill -9 the last will offline" "$problems"

# A broker that asks for a login: the right password file lets the
# server in; a wrong one is logged once with the broker's reason and tried
# again on the doubling pause (1 s, 2 s, 4 s: at most 4 tries in 6 s), the
# socket still answers, and neither password shows in a log or in ps.
problems=""
right="right-$RANDOM$RANDOM-pw"
wrong="wrong-$RANDOM$RANDOM-pw"
reader="reader-$RANDOM-pw"
mosquitto_passwd -c -b "$work/passwd" server "$right" &&
    mosquitto_passwd -b "$work/passwd" reader "$reader" || problems="$problems mosquitto_passwd: $?;"
echo "$right" > "$work/right.pw"
echo "$wrong" > "$work/wrong.pw"
chmod 600 "$work/right.pw" "$work/wrong.pw"
port=$(free_port)
start_broker login "$port" "allow_anonymous false" "password_file $work/passwd" || problems="$problems the broker does not start;"
login=(-u reader -P "$reader")
began=$(date +%s%N)
start_node right --mqtt-discovery off --mqtt-user server --mqtt-password-file "$work/right.pw"
start_node wrong --mqtt-discovery off --mqtt-user server --mqtt-password-file "$work/wrong.pw"
connected right || problems="$problems the right password: $(tr '\n' '|' < "$work/right.err");"
await 3 is_retained setoutputs/right/status online || problems="$problems the right password: status '$(retained setoutputs/right/status)';"
pub -t setoutputs/right/SI0/3/1/set -m ON
await 3 has_reports right 1 || problems="$problems the right password: a command not written;"
listing=$(ps -eww -o args=)
[ "$(socket=$work/wrong.sock ask "?" | tail -n 1)" = "ok 2" ] || problems="$problems the wrong password: the socket does not answer;"
sleep_until $((began + 6000000000))
tries=$(grep -c "disconnected, not authorised" "$work/login.log")
[ "$tries" -ge 2 ] && [ "$tries" -le 4 ] || problems="$problems the wrong password: $tries tries in 6 s;"
got=$(grep "MQTT" "$work/wrong.err" | grep -v "joining")
[ "$(echo "$got" | wc -l)" = 1 ] && echo "$got" | grep -q "refused the connection.*not authori" ||
    problems="$problems the wrong password logged: '$(echo "$got" | tr '\n' '|')';"
grep -q "MQTT: connected" "$work/wrong.err" && problems="$problems the wrong password let in;"
for pw in "$right" "$wrong"; do
    [[ $listing == *"$pw"* ]] && problems="$problems a password in ps;"
    grep -qF -- "$pw" "$work/right.err" "$work/wrong.err" && problems="$problems a password in a log;"
done
report "logins: the right password in, a wrong one logged once with the broker's reason and tried $tries times in 6 s; no password in the logs or in ps" "$problems"

for name in right wrong; do
    kill -TERM "${node[$name]}"
    wait "${node[$name]}"
done

# TLS: a broker with a certificate from a certificate authority made here;
# --mqtt-cafile with that authority gets in, with another one it does not.
problems=""
login=()
make_authority() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.pem" -days 1 -subj "/CN=$1" \
        2> /dev/null
}
make_authority authority && make_authority stranger &&
    openssl req -newkey rsa:2048 -nodes -keyout "$work/broker.key" -out "$work/broker.csr" -subj /CN=127.0.0.1 \
        2> /dev/null &&
    openssl x509 -req -in "$work/broker.csr" -CA "$work/authority.pem" -CAkey "$work/authority.key" \
        -CAcreateserial -out "$work/broker.pem" -days 1 -extfile <(echo subjectAltName=IP:127.0.0.1) 2> /dev/null ||
    problems="$problems openssl: $?;"
port=$(free_port)
start_broker tls "$port" "allow_anonymous true" "certfile $work/broker.pem" "keyfile $work/broker.key" ||
    problems="$problems the broker does not start: $(cat "$work/tls.err");"
start_node trusting --mqtt-discovery off --mqtt-cafile "$work/authority.pem"
start_node doubting --mqtt-discovery off --mqtt-cafile "$work/stranger.pem"
await 5 logged trusting "MQTT: connected to the broker" || problems="$problems not in with the broker's authority: $(tr '\n' '|' < "$work/trusting.err");"
await 5 logged doubting "MQTT: the broker at" || problems="$problems nothing said with another authority;"
grep -q "MQTT: connected" "$work/doubting.err" && problems="$problems in with another authority;"
grep -q "MQTT: the broker at .* is away (A TLS error occurred.)" "$work/doubting.err" ||
    problems="$problems with another authority: $(grep MQTT "$work/doubting.err" | tr '\n' '|');"
got=$(XDG_CONFIG_HOME=$work mosquitto_sub -h 127.0.0.1 -p "$port" --cafile "$work/authority.pem" \
    -t setoutputs/trusting/status -C 1 -W 2 2> /dev/null)
[ "$got" = online ] || problems="$problems status over TLS: '$got';"
report "TLS: in with the broker's certificate authority, not with another" "$problems"
for name in trusting doubting; do
    kill -TERM "${node[$name]}"
    wait "${node[$name]}"
done
# Hostile publishers and unusual controllers, on a broker of their own:
# a flood of Home Assistant's "online" costs a few republications at most;
# a retained command is not taken; two controllers with one serial number
# are two devices, each commanded alone; with --off-at-exit the topics end
# with what the controllers were last given.
port=$(free_port)
start_broker hostile "$port" "allow_anonymous true" || report "mosquitto starts" "$(cat "$work/hostile.err")"

problems=""
start_node flooded
connected flooded || problems="$problems not connected;"
sub -t 'homeassistant/switch/+/config' -W 8 -F '%r' > "$work/republished" &
listener=$!
sleep 0.5
yes online | head -n 5000 | pub -q 0 -l -t homeassistant/status
got=$(timed_ask "$work/flooded.sock" "?")
answered=${got%% *}
[ "${got#* }" = "ok 2" ] || problems="$problems the socket does not answer: '$got';"
[ "${answered:-0}" -lt $((1000 * slowdown)) ] || problems="$problems the socket answered after $answered ms;"
wait "$listener"
fresh=$(grep -c '^0' "$work/republished")
[ "$fresh" -ge 128 ] && [ "$fresh" -le 384 ] || problems="$problems $fresh configurations sent again;"
rss=$(awk '/VmRSS/ { print $2 }' "/proc/${node[flooded]}/status")
[ "$rss" -lt 65536 ] || problems="$problems RSS $rss kB;"
began=$(date +%s%N)
kill -TERM "${node[flooded]}"
wait "${node[flooded]}"
ended=$((($(date +%s%N) - began) / 1000000))
[ "$ended" -lt 3000 ] || problems="$problems SIGTERM took $ended ms;"
report "5000 'online' from Home Assistant's topic: $fresh configurations again, the socket answered in $answered ms, RSS ${rss} kB, ended in $ended ms" "$problems"

problems=""
pub -r -t setoutputs/kept/SI0/6/2/set -m ON
pub -r -t setoutputs/kept/set -m 3
start_node kept
connected kept || problems="$problems not connected;"
await 3 logged kept "a retained command" || problems="$problems not logged: $(grep MQTT "$work/kept.err" | tr '\n' '|');"
sleep 0.3
[ "$(reports kept)" = 0 ] || problems="$problems written: $(tr '\n' '|' < "$work/kept.reports");"
pub -r -n -t setoutputs/kept/SI0/6/2/set
pub -r -n -t setoutputs/kept/set
kill -TERM "${node[kept]}"
wait "${node[kept]}"
report "retained commands kept by the broker are not taken, and said so" "$problems"

problems=""
SETOUTPUTS_STAND_IN_SAME_SERIAL=1 start_node twins
connected twins || problems="$problems not connected;"
await 3 is_retained setoutputs/twins/stand-in_1/available online || problems="$problems no stand-in_1;"
pub -t setoutputs/twins/stand-in_1/9/1/set -m ON
await 3 has_reports twins 1 || problems="$problems stand-in_1's command not written;"
pub -t setoutputs/twins/SI0/9/2/set -m ON
await 3 has_reports twins 2 || problems="$problems SI0's command not written;"
sleep 0.3
got=$(sort "$work/twins.reports" | tr '\n' '|')
expected="stand-in/0: $(report_of "$(mask_of 9.2)")|stand-in/1: $(report_of "$(mask_of 9.1)")|"
[ "$got" = "$expected" ] || problems="$problems written '$got', not '$expected';"
kill -TERM "${node[twins]}"
wait "${node[twins]}"
report "two controllers with one serial number: SI0 and, by its path, stand-in_1, each commanded alone" "$problems"

problems=""
start_node last --off-at-exit
connected last || problems="$problems not connected;"
"$send" --socket "$work/last.sock" 3.1=1 > /dev/null || problems="$problems setoutputs-send: $?;"
await 3 is_retained setoutputs/last/SI1/3/1 ON || problems="$problems 3.1 not shown on;"
kill -TERM "${node[last]}"
wait "${node[last]}"
for topic in SI0/3/1 SI1/3/1; do
    is_retained "setoutputs/last/$topic" OFF || problems="$problems $topic '$(retained "setoutputs/last/$topic")' at the end;"
done
is_retained setoutputs/last/SI1/state 0000000000000000 || problems="$problems the mask '$(retained setoutputs/last/SI1/state)' at the end;"
report "--off-at-exit: the topics end with all off, as the controllers were last given" "$problems"

# What the topics show is what the controllers took. A blink is shown once,
# ON with its rhythm in the switch's attributes, not edge by edge; a
# SIGTERM during a pulse and a blink ends them (all off at the controller)
# and the topics say OFF.
problems=""
ends=setoutputs/ends
start_node ends
connected ends || problems="$problems not connected;"
"$send" --socket "$work/ends.sock" 17.1=1/20s 18.2=blink/100ms > /dev/null || problems="$problems setoutputs-send: $?;"
await 3 is_retained "$ends/SI0/17/1" ON || problems="$problems 17.1 '$(retained "$ends/SI0/17/1")' during the pulse;"
await 3 is_retained "$ends/SI1/18/2" ON || problems="$problems 18.2 '$(retained "$ends/SI1/18/2")' blinking;"
await 3 is_retained "$ends/SI1/state" "$(mask_of 17.1 18.2)" || problems="$problems the mask '$(retained "$ends/SI1/state")' blinking;"
got=$(retained "$ends/SI1/18/2/attributes")
[ "$got" = '{"blink":true,"off_ms":100,"on_ms":100}' ] || problems="$problems 18.2's attributes '$got';"
got=$(retained "$ends/SI1/18/1/attributes")
[ "$got" = '{"blink":false}' ] || problems="$problems 18.1's attributes '$got';"
sub -t "$ends/SI1/18/2" -t "$ends/SI1/state" -t "$ends/SI1/18/2/attributes" -W 1 -F '%r %t %p' > "$work/blinking"
grep -q '^0 ' "$work/blinking" && problems="$problems published while blinking: $(grep -c '^0 ' "$work/blinking") messages;"
before=$(reports ends)
kill -TERM "${node[ends]}"
wait "${node[ends]}"
for topic in SI0/17/1 SI0/18/2 SI1/17/1 SI1/18/2; do
    is_retained "$ends/$topic" OFF || problems="$problems $topic '$(retained "$ends/$topic")' at the end;"
done
for ctrl in SI0 SI1; do
    is_retained "$ends/$ctrl/state" 0000000000000000 || problems="$problems $ctrl's mask '$(retained "$ends/$ctrl/state")' at the end;"
    got=$(tail -n "+$((before + 1))" "$work/ends.reports" | grep "stand-in/${ctrl#SI}" | tail -n 1)
    [ "$got" = "stand-in/${ctrl#SI}: $(report_of "$(mask_of)")" ] || problems="$problems $ctrl took '$got' last;"
done
is_retained "$ends/SI1/18/2/attributes" '{"blink":false}' || problems="$problems 18.2's attributes '$(retained "$ends/SI1/18/2/attributes")' at the end;"
is_retained "$ends/status" offline || problems="$problems status '$(retained "$ends/status")' at the end;"
report "a blink published once, ON with its rhythm in its attributes; SIGTERM during a pulse and a blink: the topics end with what the controllers took" "$problems"

# A server that died with 3.1 on leaves ON retained; the next one, with
# --initial keep, has confirmed nothing yet: its controllers' signals are
# None (unknown), a controller no longer here is offline, until a request
# writes.
problems=""
start_node ends
connected ends || problems="$problems not connected;"
"$send" --socket "$work/ends.sock" 3.1=1 > /dev/null || problems="$problems setoutputs-send: $?;"
await 3 is_retained "$ends/SI1/3/1" ON || problems="$problems 3.1 '$(retained "$ends/SI1/3/1")';"
{ kill -9 "${node[ends]}" && wait "${node[ends]}"; } 2> /dev/null
before=$(reports ends)
SETOUTPUTS_STAND_IN_CONTROLLERS=1 start_node ends --initial keep
connected ends || problems="$problems not connected again;"
await 3 is_retained "$ends/SI0/available" online || problems="$problems SI0 '$(retained "$ends/SI0/available")';"
await 3 is_retained "$ends/SI1/available" offline || problems="$problems SI1, away, '$(retained "$ends/SI1/available")';"
for topic in SI0/3/1 SI0/state SI1/3/1 SI1/state; do
    await 3 is_retained "$ends/$topic" None || problems="$problems $topic '$(retained "$ends/$topic")' after the restart;"
done
[ "$(reports ends)" = "$before" ] || problems="$problems written at the start;"
"$send" --socket "$work/ends.sock" 4.1=1 > /dev/null || problems="$problems setoutputs-send: $?;"
await 3 is_retained "$ends/SI0/state" "$(mask_of 4.1)" || problems="$problems the mask '$(retained "$ends/SI0/state")' once written;"
is_retained "$ends/SI0/3/1" OFF || problems="$problems 3.1 '$(retained "$ends/SI0/3/1")' once written;"
is_retained "$ends/SI0/4/1" ON || problems="$problems 4.1 '$(retained "$ends/SI0/4/1")' once written;"
kill -TERM "${node[ends]}"
wait "${node[ends]}"
report "after a server died with signals on, the next one with --initial keep shows them None until a request writes; a controller gone offline" "$problems"

# Rules on what MQTT switches, every report the controller took timed: an
# interlock whose newcomer switches the other off at once and comes on
# after the wait, never both on; a signal under max-on cut on time although
# switched on again meanwhile, and shown OFF.
problems=""
ruled=setoutputs/ruled
printf 'interlock 5.1 5.2 wait 300ms\nmax-on 7.1 600ms\n' > "$work/rules.txt"
SETOUTPUTS_STAND_IN_TIMES=1 start_node ruled --mqtt-discovery off --rules "$work/rules.txt"
connected ruled || problems="$problems not connected: $(tr '\n' '|' < "$work/ruled.err");"
edges() { python3 "$(dirname "$0")/mame/reports.py" edges "$work/ruled.reports" 0 "$1"; }
# gap FROM TO: the milliseconds between two edges "on@MS" (as whole ms).
gap() { awk -v from="${1#*@}" -v to="${2#*@}" 'BEGIN { printf "%d", to - from + 0.5 }'; }
pub -t "$ruled/SI0/5/1/set" -m ON
await 3 is_retained "$ruled/SI0/5/1" ON || problems="$problems 5.1 '$(retained "$ruled/SI0/5/1")';"
pub -t "$ruled/SI0/5/2/set" -m ON
await 3 is_retained "$ruled/SI0/5/2" ON || problems="$problems 5.2 '$(retained "$ruled/SI0/5/2")' after the wait;"
is_retained "$ruled/SI0/5/1" OFF || problems="$problems 5.1 '$(retained "$ruled/SI0/5/1")' once 5.2 came;"
pub -t "$ruled/SI0/7/1/set" -m ON
await 3 is_retained "$ruled/SI0/7/1" ON || problems="$problems 7.1 '$(retained "$ruled/SI0/7/1")';"
sleep 0.1
pub -t "$ruled/SI0/7/1/set" -m ON
await 3 is_retained "$ruled/SI0/7/1" OFF || problems="$problems 7.1 '$(retained "$ruled/SI0/7/1")' after its time;"
problems="$problems$(python3 "$(dirname "$0")/mame/reports.py" interlock "$work/ruled.reports" 0 300 5.1 5.2)"
read -r first_on first_off rest <<< "$(edges 5.1)"
read -r newcomer_on rest2 <<< "$(edges 5.2)"
if [ "${first_on%@*} ${first_off%@*} ${newcomer_on%@*} $rest $rest2" = "on off on  " ]; then
    waited=$(gap "$first_off" "$newcomer_on")
    [ "$waited" -ge 295 ] && [ "$waited" -le $((300 + 200 * slowdown)) ] || problems="$problems 5.2 on $waited ms after 5.1 went off;"
else
    problems="$problems 5.1 went '$(edges 5.1)', 5.2 '$(edges 5.2)';"
fi
read -r on off rest <<< "$(edges 7.1)"
if [ "${on%@*} ${off%@*} $rest" = "on off " ]; then
    held=$(gap "$on" "$off")
    [ "$held" -ge 595 ] && [ "$held" -le $((600 + 20 * slowdown)) ] || problems="$problems 7.1 cut after $held ms;"
else
    problems="$problems 7.1 went '$(edges 7.1)';"
fi
kill -TERM "${node[ruled]}"
wait "${node[ruled]}"
report "rules on MQTT's commands: 5.1 and 5.2 never both on, 5.2 on ${waited:-?} ms after 5.1 went off (wait 300 ms); 7.1 cut after ${held:-?} ms (max-on 600 ms), shown OFF" "$problems"
stop_broker hostile

report_summary "setoutputs-serve on MQTT"

#!/usr/bin/env bash
# setoutputs-serve taking OSC, built with the hidapi stand-in (controllers SI0
# and SI1, each report written logged with its time), against liblo's own
# tools: oscsend for every address and type, oscsendfile for bundles, oscdump
# for the feedback (the dump at the start, each change from the socket or a
# pulse's end within 50 ms of its report, the dump again on refresh). Bad
# datagrams of the test's own (tests/serve/osc/osc_tools.py), one at a time
# and as a flood with good ones between; ::1 from the test's own sender (the
# tools' liblo has no IPv6); the latency from a datagram to its report; and in
# network namespaces of the test's own, the loopback default against another
# computer and --osc-listen for it (the test is skipped, status 77, where no
# namespace can be made).
#
# Usage: tests/serve/serve_osc.sh SERVE_WITH_STAND_IN SETOUTPUTS_SEND [native|sanitized]
set -uo pipefail
serve=$1
send=$2
slowdown=1
[ "${3:-native}" = sanitized ] && slowdown=4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve_lib.sh"
export SETOUTPUTS_STAND_IN_CONTROLLERS=2 SETOUTPUTS_STAND_IN_TIMES=1
reports=$work/reports
feedback=$work/feedback
show=setoutputs-osc-show-$$
stage=setoutputs-osc-stage-$$
PATH=$PATH:/usr/sbin

# The processes started here and still running are killed at the end,
# whatever happens, and the namespaces go.
trap '{ kill -9 $(jobs -rp); wait; } 2> /dev/null; ip netns del "$show" 2> /dev/null; ip netns del "$stage" 2> /dev/null
      rm -rf "$work"' EXIT

for tool in oscsend oscdump oscsendfile; do
    command -v "$tool" > /dev/null || { report "$tool is installed" "not found"; report_summary "OSC"; exit 1; }
done

tools() { python3 "$here/osc/osc_tools.py" "$@"; }
free_udp_port() {
    python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# await SECONDS COMMAND...: true once COMMAND succeeds, tried every 20 ms.
await() {
    local tries=$(($1 * 50))
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.02
    done
    return 1
}
wait_for_states() { python3 "$here/mame/reports.py" wait "$reports" "$@" > /dev/null; }
report_count() { grep -c "^stand-in/$1:" "$reports" 2> /dev/null || echo 0; }
# written_since N COUNT: the states stand-in/N was written after its first COUNT.
written_since() { python3 "$here/mame/reports.py" since "$reports" "$1" "$2"; }
osc_line() { "$send" --socket "$socket" '?' | grep '^osc '; }
counts_are() { [ "$(osc_line)" = "osc port=$port taken=$1 dropped=$2" ]; }
# The feedback oscdump printed, as "ADDRESS VALUE" lines, from line FIRST on.
feedback_lines() { tail -n +"${1:-1}" "$feedback" | awk '{print $2, $4}'; }
feedback_count() { wc -l < "$feedback"; }
# below NUMBER LIMIT: NUMBER (a decimal) is under LIMIT.
below() { awk -v n="$1" -v limit="$2" 'BEGIN { exit !(n != "" && n + 0 < limit) }'; }
has_feedback() { feedback_lines "$1" | grep -qx "$2"; }
# Whether every address's values alternate in the feedback's lines FIRST to
# LAST: the same value twice in a row is a line too many.
alternates() {
    sed -n "$1,$2p" "$feedback" | awk '{ if (($2 in last) && last[$2] == $4) { print $2, $4; bad = 1 } last[$2] = $4 } END { exit bad }'
}
# feedback_delay ADDRESS VALUE N: milliseconds from stand-in/N's last write
# to oscdump's receipt of ADDRESS VALUE (its time tag, the wall clock; the
# writes' times are on the monotonic clock).
feedback_delay() {
    python3 - "$reports" "$feedback" "$1" "$2" "$3" << 'EOF'
import sys, time
reports, feedback, address, value, n = sys.argv[1:]
offset = time.time() - time.monotonic()
written = [float(line.rsplit("@", 1)[1]) for line in open(reports) if line.startswith("stand-in/%s:" % n)][-1]
got = [line.split() for line in open(feedback)]
seconds, fraction = [int(part, 16) for part in [g for g in got if g[1] == address and g[3] == value][-1][0].split(".")]
received = seconds - 2208988800 + fraction / 2**32
print(round((received - offset) * 1000 - written, 1))
EOF
}

port=$(free_udp_port)
feedback_port=$(free_udp_port)
oscdump -L "$feedback_port" > "$feedback" &
await 5 sh -c "ss -Hlun 'sport = :$feedback_port' | grep -q ." ||
    { report "oscdump listens" "it did not"; report_summary "OSC"; exit 1; }
problems=""
while read -r options; do
    # shellcheck disable=SC2086
    "$serve" --socket "$socket" $options > /dev/null 2>&1
    status=$?
    [ "$status" = 64 ] || problems="$problems; $options: exit status $status"
done << EOF
--osc-feedback 127.0.0.1:$feedback_port
--osc $port --osc-feedback cabinet.lan:$feedback_port
--osc $port --osc-feedback 127.0.0.1
--osc $port --osc-listen nowhere
--osc 0
EOF
"$serve" --socket "$socket" --osc "$feedback_port" 2> "$work/taken.err"
status=$?
[ "$status" = 2 ] && grep -q "OSC cannot listen on 127.0.0.1:$feedback_port" "$work/taken.err" ||
    problems="$problems; a port another program holds: exit status $status, $(cat "$work/taken.err")"
report "options that are none refused (64); a port another program holds refused at start" "${problems#; }"

SETOUTPUTS_STAND_IN_LOG=$reports start_server --initial off --osc "$port" --osc-feedback "127.0.0.1:$feedback_port" ||
    { report "server starts" "it did not start: $(cat "$work/server.err")"; report_summary "OSC"; exit 1; }

problems=""
await 5 sh -c "[ \$(wc -l < '$feedback') -ge 128 ]" || problems="$(feedback_count) feedback messages, not 128"
for n in 0 1; do
    count=$(feedback_lines | grep -c "^/setoutputs/SI$n/[0-9]*/[12] 0$")
    [ "$count" = 64 ] || problems="$problems; SI$n: $count of its 64 signals said off"
done
grep -q "OSC: taking /setoutputs/... on UDP port $port of 127.0.0.1 and ::1" "$work/server.err" ||
    problems="$problems; the log does not say where OSC is taken"
grep -q WARNING "$work/server.err" && problems="$problems; a warning on loopback: $(grep WARNING "$work/server.err")"
report "each controller's 64 signals are fed back once it took its first report" "${problems#; }"

# Every address and type, in turn; the states of SI0 and SI1 after each.
problems=""
while read -r address types values state0 state1; do
    [ "$values" = - ] && values=""
    # shellcheck disable=SC2086
    oscsend 127.0.0.1 "$port" "$address" "$types" $values
    wait_for_states 3000 0="$state0" 1="$state1" ||
        problems="$problems; $address $types $values: $(python3 "$here/mame/reports.py" since "$reports" 0 0 | awk '{print $NF}') and $(python3 "$here/mame/reports.py" since "$reports" 1 0 | awk '{print $NF}'), not $state0 and $state1"
done << 'EOF'
/setoutputs/17/1        i 1     17.1        17.1
/setoutputs/17/1        f 0.4   -           -
/setoutputs/17/2        T -     17.2        17.2
/setoutputs/17/2        F -     -           -
/setoutputs/1/1         h 1     1.1         1.1
/setoutputs/1/2         d 0.75  1.1,1.2     1.1,1.2
/setoutputs/1           i 0     -           -
/setoutputs/3           s 3     3.1,3.2     3.1,3.2
/setoutputs/SI1/3       i 1     3.1,3.2     3.1
/setoutputs/SI1/4/2     s 1     3.1,3.2     3.1,4.2
/setoutputs/SI0/4/1     S 1     3.1,3.2,4.1 3.1,4.2
/setoutputs/state       s 01    2.1         2.1
/setoutputs/SI1/state   s 2     2.1         1.2
/setoutputs/SI0/state   s 0     -           1.2
/setoutputs/SI0/6       s blink/100ms 6.1,6.2 1.2
/setoutputs/SI0/6       i 0     -           1.2
/setoutputs/state       s 0     -           -
EOF
report "every address and argument type switches what it names" "${problems#; }"

problems=""
first=$(($(feedback_count) + 1))
before0=$(report_count 0)
oscsend 127.0.0.1 "$port" /setoutputs/SI0/5/1 s 1/300ms
await 3 has_feedback "$first" "/setoutputs/SI0/5/1 1" || problems="$problems; no feedback of its start"
await 3 has_feedback "$first" "/setoutputs/SI0/5/1 0" || problems="$problems; no feedback of its end"
wait_for_states 3000 0=- && [ "$(written_since 0 "$before0")" = "5.1 -" ] ||
    problems="$problems; not a pulse: $(written_since 0 "$before0")"
delay=$(feedback_delay /setoutputs/SI0/5/1 0 0)
below "$delay" $((50 * slowdown)) || problems="$problems; its end's feedback came $delay ms after the report"
"$send" --socket "$socket" '@SI1 9.1=1' > /dev/null
await 3 has_feedback "$first" "/setoutputs/SI1/9/1 1" || problems="$problems; no feedback of a change from the socket"
wait_for_states 3000 1=9.1
delay=$(feedback_delay /setoutputs/SI1/9/1 1 1)
below "$delay" $((50 * slowdown)) || problems="$problems; the socket's change came back $delay ms after the report"
report "changes from the socket and a pulse's end are fed back within 50 ms of their reports" "${problems#; }"

problems=""
last=$(feedback_count)
wrong=$(alternates 1 "$last") || problems="the same value twice in a row: $wrong"
# The blink's edges are changes too: each fed back.
[ "$(feedback_lines 129 | grep -c '^/setoutputs/SI0/6/1 ')" -ge 2 ] || problems="$problems; the blink's edges were not fed back"
feedback_lines 129 | grep -q '^/setoutputs/SI1/25/2 ' && problems="$problems; a signal that did not change was fed back"
report "only changes are fed back, never the same value twice in a row" "${problems#; }"

problems=""
first=$(($(feedback_count) + 1))
oscsend 127.0.0.1 "$port" /setoutputs/refresh
await 5 sh -c "[ \$(wc -l < '$feedback') -ge $((first + 127)) ]" || problems="$(($(feedback_count) - first + 1)) messages, not 128"
has_feedback "$first" "/setoutputs/SI1/9/1 1" && has_feedback "$first" "/setoutputs/SI0/9/1 0" ||
    problems="$problems; not the signals' values: $(feedback_lines "$first" | grep /9/1)"
report "refresh sends the feedback of every signal again" "$problems"

problems=""
before0=$(report_count 0)
before1=$(report_count 1)
printf '00000000.00000001 /setoutputs/SI0/7/1 i 1\n00000000.00000001 /setoutputs/SI0/8 i 3\n00000000.00000001 /setoutputs/SI0/9/2 s 1/400ms\n' > "$work/bundle.txt"
oscsendfile 127.0.0.1 "$port" "$work/bundle.txt"
# The bundle in one report, then its pulse's end.
wait_for_states 3000 0=7.1,8.1,8.2 && [ "$(written_since 0 "$before0")" = "7.1,8.1,8.2,9.2 7.1,8.1,8.2" ] ||
    problems="written: $(written_since 0 "$before0")"
[ "$(report_count 1)" = "$before1" ] || problems="$problems; SI1 was written"
report "a bundle's messages take effect in one report" "$problems"

problems=""
while read -r kind; do
    before=$(osc_line)
    taken=$(echo "$before" | sed 's/.*taken=\([0-9]*\).*/\1/')
    dropped=$(echo "$before" | sed 's/.*dropped=//')
    tools send 127.0.0.1 "$port" "$kind"
    await 3 counts_are "$taken" $((dropped + 1)) || problems="$problems; $kind: $(osc_line), not dropped=$((dropped + 1))"
done < <(tools kinds)
wait_for_states 100 0=7.1,8.1,8.2 || problems="$problems; a bad datagram switched an output"
report "bad datagrams change nothing and are counted, one each" "${problems#; }"

problems=""
logged=$(grep -c 'OSC: dropped' "$work/server.err")
before=$(osc_line)
taken=$(echo "$before" | sed 's/.*taken=\([0-9]*\).*/\1/')
tools flood 127.0.0.1 "$port" 100 100
await 5 counts_are $((taken + 100)) "$(($(echo "$before" | sed 's/.*dropped=//') + 10000))" ||
    problems="not every datagram of the flood was taken or counted: $(osc_line)"
wait_for_states 3000 0=7.1,8.1,8.2 || problems="$problems; the last good datagram was not taken"
began=$(date +%s%N)
"$send" --socket "$socket" '?' > /dev/null
timed=$((($(date +%s%N) - began) / 1000000))
[ "$timed" -lt $((500 * slowdown)) ] || problems="$problems; ? took $timed ms after the flood"
kill -0 "$server" 2> /dev/null || problems="$problems; the server ended"
logged=$(($(grep -c 'OSC: dropped' "$work/server.err") - logged))
[ "$logged" -le 5 ] || problems="$problems; $logged log lines for the flood"
report "a flood of bad datagrams with good ones between: all taken or counted, a few log lines" "$problems"

problems=""
tools message ::1 "$port" /setoutputs/SI0/11/2 i 1
wait_for_states 3000 0=7.1,8.1,8.2,11.2 || problems="a message to [::1] was not taken"
report "OSC on ::1" "$problems"

problems=""
latency=$(tools latency 127.0.0.1 "$port" "$reports" 100) || problems="a datagram was lost"
median=${latency% *}
echo "latency from a datagram to its report: median ${median} ms, largest ${latency#* } ms"
below "$median" $((2 * slowdown)) || problems="$problems; median $median ms"
report "a datagram reaches its report within 2 ms (median)" "$problems"

kill -TERM "$server"
wait "$server"
server=""

# Another computer, in a network namespace of the test's own ("show"),
# joined to the server's ("stage") by a veth pair.
# Where none can be made, the test is skipped (status 77) once the cases
# before have passed.
if ! ip netns add "$show" 2> "$work/netns.err" || ! ip netns add "$stage" 2>> "$work/netns.err"; then
    report_summary "OSC" || exit 1
    echo "skipped: OSC from another computer: a network namespace cannot be made here: $(head -1 "$work/netns.err")"
    exit 77
fi
ip -n "$show" link add lan0 type veth peer name lan1 netns "$stage"
ip -n "$show" addr add 10.78.0.1/24 dev lan0
ip -n "$stage" addr add 10.78.0.2/24 dev lan1
for ns in "$show" "$stage"; do
    ip -n "$ns" link set lo up
done
ip -n "$show" link set lan0 up
ip -n "$stage" link set lan1 up
start_stage() {
    rm -f "$socket"
    SETOUTPUTS_STAND_IN_LOG=$reports ip netns exec "$stage" "$serve" --socket "$socket" --osc "$port" "$@" \
        2> "$work/server.err" &
    server=$!
    await 10 test -S "$socket"
}

problems=""
start_stage || problems="it did not start: $(cat "$work/server.err")"
before=$(report_count 0)
ip netns exec "$show" python3 "$here/osc/osc_tools.py" message 10.78.0.2 "$port" /setoutputs/SI0/30/1 i 1
ip netns exec "$stage" python3 "$here/osc/osc_tools.py" message 127.0.0.1 "$port" /setoutputs/SI0/31/1 i 1
wait_for_states 3000 0=31.1 || problems="$problems; loopback's message was not taken"
counts_are 1 0 || problems="$problems; $(osc_line)"
[ "$(report_count 0)" = $((before + 1)) ] || problems="$problems; the other computer's message was taken"
kill -TERM "$server"
wait "$server"
report "by default OSC is taken from this computer alone" "$problems"

problems=""
start_stage --osc-listen 10.78.0.2 || problems="it did not start: $(cat "$work/server.err")"
grep -q "WARNING: OSC is taken from the network of 10.78.0.2: anyone there can switch the outputs" "$work/server.err" ||
    problems="$problems; no warning: $(cat "$work/server.err")"
ip netns exec "$show" python3 "$here/osc/osc_tools.py" message 10.78.0.2 "$port" /setoutputs/SI0/30/1 i 1
wait_for_states 3000 0=30.1 || problems="$problems; the other computer's message was not taken"
kill -TERM "$server"
wait "$server"
server=""
report "--osc-listen takes OSC from another computer, with a warning" "$problems"

report_summary "OSC"

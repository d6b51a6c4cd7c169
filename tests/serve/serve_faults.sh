#!/usr/bin/env bash
# setoutputs-serve as a process under faults, built with a hidapi stand-in
# (tests/panel/stand_in_hidapi.cpp) so that it holds controllers: SIGTERM in
# a flood on standard input, a controller stalled at the end, out of file
# descriptors, more clients than it serves, a slow HTTP client at the end, a
# --socket path that is not a socket; and setoutputs-send's refusals.
#
# Usage: tests/serve/serve_faults.sh SERVE_WITH_STAND_IN SETOUTPUTS_SEND [measure-memory|skip-memory]
# (skip-memory under a sanitizer, whose own memory hides the server's)
set -uo pipefail
serve=$1
send=$2
memory=${3:-measure-memory}
source "$(dirname "$0")/serve_lib.sh"
export SETOUTPUTS_STAND_IN_CONTROLLERS=2

# stop_server: SIGTERM; sets STATUS and ELAPSED (milliseconds).
stop_server() {
    local start
    start=$(date +%s%N)
    kill -TERM "$server"
    wait "$server"
    STATUS=$?
    ELAPSED=$((($(date +%s%N) - start) / 1000000))
    server=""
}

# SIGTERM at any moment of a flood on standard input: status 0 within 3 s.
problems=""
for run in $(seq 20); do
    "$serve" --stdin < <(yes 1020) > /dev/null 2> "$work/flood.err" &
    flooded=$!
    # The moment counts from the server's first log line (it is under way,
    # its signals handled), not from its start, which a busy machine delays.
    for _ in $(seq 200); do
        [ -s "$work/flood.err" ] && break
        sleep 0.05
    done
    sleep "0.$((run % 5 + 1))"
    start=$(date +%s%N)
    kill -TERM "$flooded"
    wait "$flooded"
    status=$?
    elapsed=$((($(date +%s%N) - start) / 1000000))
    [ "$status" -eq 0 ] || problems="$problems run $run: exit status $status ($(tail -n 2 "$work/flood.err" | tr '\n' '|'));"
    [ "$elapsed" -lt 3000 ] || problems="$problems run $run: $elapsed ms;"
done
report "SIGTERM in a flood on standard input, 20 times: status 0 within 3 s" "$problems"

# A controller stuck in a write at the end: the server still ends in time,
# the other controller is closed, and only the stuck one is named.
problems=""
touch "$work/stall"
SETOUTPUTS_STAND_IN_STALL=$work/stall SETOUTPUTS_STAND_IN_LOG=$work/reports start_server
"$send" --socket "$socket" 3 > /dev/null || problems="$problems send: $?;"
sleep 0.2
stop_server
[ "$STATUS" -eq 0 ] || problems="$problems exit status $STATUS;"
[ "$ELAPSED" -lt 3000 ] || problems="$problems took $ELAPSED ms;"
grep -q "controller stalled: stand-in/0" "$work/server.err" || problems="$problems stand-in/0 not named;"
grep -q "controller stalled: stand-in/1" "$work/server.err" && problems="$problems stand-in/1 named as stalled;"
grep -q "controller closed: stand-in/1 (showing 3" "$work/server.err" || problems="$problems stand-in/1 not closed: $(tr '\n' '|' < "$work/server.err");"
rm -f "$work/stall"
report "SIGTERM with a controller stuck in a write: status 0 within 3 s, only it named" "$problems"

# hold COUNT: COUNT idle clients, until the file $work/release appears.
hold() {
    rm -f "$work/release" "$work/held"
    python3 -c '
import os, socket, sys, time
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    held.append(s)
open(sys.argv[3] + "/held", "w").close()
while not os.path.exists(sys.argv[3] + "/release"):
    time.sleep(0.05)' "$socket" "$1" "$work" &
    holder=$!
    for _ in $(seq 100); do
        [ -e "$work/held" ] && return 0
        sleep 0.05
    done
}

release() {
    touch "$work/release"
    wait "$holder"
}

# The end of --stdin input waits up to 10 s for the last state; SIGTERM
# then still ends it within 3 s.
problems=""
touch "$work/stall"
SETOUTPUTS_STAND_IN_STALL=$work/stall "$serve" --stdin < <(printf '1\n') > /dev/null 2> "$work/drain.err" &
draining=$!
sleep 1
start=$(date +%s%N)
kill -TERM "$draining"
wait "$draining"
status=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
rm -f "$work/stall"
# 1: the last state never reached stand-in/0.
[ "$status" -eq 1 ] || problems="$problems exit status $status;"
[ "$elapsed" -lt 3000 ] || problems="$problems took $elapsed ms;"
grep -q "controller stalled: stand-in/0" "$work/drain.err" || problems="$problems stand-in/0 not named;"
report "SIGTERM while the last state of --stdin waits: status 1 (not taken) within 3 s, the stalled one named" "$problems"

# --off-at-exit at the end of --stdin input, a state just before: every
# controller ends all off, whatever the server had seen of that state's
# writes, and the log says so.
problems=""
off="00 00 00 00 00 00 00 00 00 00"
for run in $(seq 5); do
    rm -f "$work/off.reports"
    (echo 0; sleep 0.5; echo 1111) | SETOUTPUTS_STAND_IN_LOG=$work/off.reports "$serve" --stdin --off-at-exit \
        > /dev/null 2> "$work/off.err"
    status=$?
    [ "$status" -eq 0 ] || problems="$problems run $run: exit status $status;"
    for controller in 0 1; do
        last=$(grep "^stand-in/$controller:" "$work/off.reports" | tail -n 1)
        [ "$last" = "stand-in/$controller: $off" ] || problems="$problems run $run: stand-in/$controller ended '$last';"
        grep -q "controller closed: stand-in/$controller (showing $(printf '0%.0s' $(seq 32)))" "$work/off.err" \
            || problems="$problems run $run: stand-in/$controller closed as: $(grep "closed: stand-in/$controller" "$work/off.err");"
    done
done
report "--off-at-exit right after a state, 5 runs: every controller ends all off" "$problems"

# A controller whose open hangs at the start: requests are answered within
# a second or so all the same, the other controller is opened and written
# meanwhile, and the hung one takes the state once it opens.
problems=""
touch "$work/hang"
SETOUTPUTS_STAND_IN_OPEN_HANG=$work/hang SETOUTPUTS_STAND_IN_LOG=$work/hang.reports start_server
start=$(date +%s%N)
got=$("$send" --socket "$socket" 1111)
status=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
[ "$status" -eq 0 ] || problems="$problems setoutputs-send: exit status $status ($got);"
[ "$elapsed" -lt 3000 ] || problems="$problems answered after $elapsed ms;"
for _ in $(seq 100); do
    grep -q "^stand-in/1: 00 00 00 0f 00 00 00 00 00 00$" "$work/hang.reports" 2>/dev/null && break
    sleep 0.05
done
grep -q "^stand-in/1: 00 00 00 0f 00 00 00 00 00 00$" "$work/hang.reports" 2>/dev/null \
    || problems="$problems the other controller not written while the open hangs: '$(cat "$work/hang.reports" 2>/dev/null)';"
rm -f "$work/hang"
for _ in $(seq 100); do
    grep -q "^stand-in/0: 00 00 00 0f 00 00 00 00 00 00$" "$work/hang.reports" 2>/dev/null && break
    sleep 0.05
done
grep -q "^stand-in/0: 00 00 00 0f 00 00 00 00 00 00$" "$work/hang.reports" 2>/dev/null \
    || problems="$problems not written once open: '$(cat "$work/hang.reports" 2>/dev/null)';"
stop_server
[ "$STATUS" -eq 0 ] || problems="$problems exit status $STATUS;"
report "a controller whose open hangs at the start: answered in $elapsed ms, the other written meanwhile, it once it opens" "$problems"

# The end of --stdin input waits for the pulses under way to run out: each
# lasts its time, and the exit status says as before; a blink, which never
# ends, is refused and changes nothing.
problems=""
got=$(printf '17.1=1/400ms\n17.2=blink\n' | SETOUTPUTS_STAND_IN_TIMES=1 SETOUTPUTS_STAND_IN_LOG=$work/pulse.reports \
    timeout 10 "$serve" --stdin 2> "$work/pulse.err")
status=$?
[ "$status" -eq 0 ] || problems="$problems exit status $status;"
[ "$(echo "$got" | head -n 1)" = "ok 2" ] || problems="$problems the pulse: '$got';"
echo "$got" | sed -n 2p | grep -q "^error: a blink never ends" || problems="$problems the blink: '$got';"
[ "$(echo "$got" | wc -l)" -eq 2 ] || problems="$problems replies: '$got';"
reports=$(grep "^stand-in/0:" "$work/pulse.reports" 2>/dev/null)
lasted=$(echo "$reports" | awk '/^stand-in\/0: 00 00 00 00 00 00 00 01 00 00 @/ { on = substr($NF, 2) }
    /^stand-in\/0: 00 00 00 00 00 00 00 00 00 00 @/ && on != "" { printf "%d", substr($NF, 2) - on; exit }')
[ "$(echo "$reports" | wc -l)" -eq 2 ] && [ -n "$lasted" ] && [ "$lasted" -ge 390 ] \
    || problems="$problems stand-in/0 took: $(echo "$reports" | tr '\n' '|');"
report "--stdin: a pulse lasts its time (${lasted:-?} ms of 400) before the end, a blink is refused" "$problems"

# Blinks for controllers that are not here cost no time: 1024 names, each
# with 32 fast blinks, and the server is idle.
problems=""
start_server
awk 'BEGIN { for (n = 0; n < 1024; n++) { line = "@absent" n; for (k = 1; k <= 32; k++) line = line " " k "=blink/10ms"
    print line } }' > "$work/blinks"
mapfile -t blinks < "$work/blinks"
got=$(ask "${blinks[@]}" | grep -c '^ok 0$')
[ "$got" = 1024 ] || problems="$problems replies: '$got';"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server/stat"; }
before=$(cpu_ticks)
sleep 2
used=$(($(cpu_ticks) - before))
hz=$(getconf CLK_TCK)
[ "$used" -lt $((hz / 5)) ] || problems="$problems $used ticks of $((2 * hz)) in 2 s;"
stop_server
[ "$STATUS" -eq 0 ] || problems="$problems exit status $STATUS;"
report "1024 absent names blinking: the server used $used of $((2 * hz)) ticks in 2 s" "$problems"

# Standard input a FIFO whose writer has come and gone: read to its end.
problems=""
mkfifo "$work/fifo"
("$serve" --stdin < "$work/fifo" > "$work/fifo.out" 2> /dev/null; echo "$?" > "$work/fifo.status") &
printf '1\n?\n' > "$work/fifo"
for _ in $(seq 100); do [ -s "$work/fifo.status" ] && break; sleep 0.05; done
[ "$(cat "$work/fifo.status" 2>/dev/null)" = 0 ] || problems="$problems no end: status '$(cat "$work/fifo.status" 2>/dev/null)';"
[ "$(head -n 1 "$work/fifo.out")" = "ok 2" ] || problems="$problems replies: $(tr '\n' '|' < "$work/fifo.out");"
report "--stdin from a FIFO whose writer is gone: its lines answered, then the end" "$problems"

# Clients that send ? without reading the replies (each a line per
# controller): the server holds a bounded amount for each, and answers
# others meanwhile.
problems=""
SETOUTPUTS_STAND_IN_CONTROLLERS=32 start_server
send_without_reading 16 $'?\n' &
greedy=$!
sleep 2.5
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$server/status")
[ "$memory" = skip-memory ] || [ "$rss" -lt 30000 ] || problems="$problems RSS $rss kB;"
[ "$(ask "?" | tail -n 1)" = "ok 32" ] || problems="$problems no answer meanwhile;"
kill "$greedy" 2>/dev/null
wait "$greedy" 2>/dev/null
if [ "$memory" = skip-memory ]; then
    report "clients that never read their replies: others answered meanwhile (memory not measured under a sanitizer)" "$problems"
else
    report "clients that never read their replies: the server's memory stays small ($rss kB)" "$problems"
fi

# The socket is removed at the end only while it is the server's own.
problems=""
rm -f "$socket"
echo "not the server's" > "$socket"
stop_server
[ "$(cat "$socket" 2>/dev/null)" = "not the server's" ] || problems="$problems the file put in its place was removed;"
rm -f "$socket"
[ "$STATUS" -eq 0 ] || problems="$problems exit status $STATUS;"
report "at the end only the server's own socket is removed" "$problems"

# Out of file descriptors: a new client is told so and closed; once clients
# go, new ones are served again; the server never stops.
problems=""
(ulimit -n 40 && exec "$serve" --socket "$socket" 2> "$work/server.err") &
server=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
hold 50
got=$(ask "?" | tail -n 1)
[ "$got" = "error: the server is out of file descriptors; try again later" ] || problems="$problems while full: '$got';"
kill -0 "$server" 2>/dev/null || problems="$problems the server ended;"
release
sleep 0.3
got=$(ask "?" | tail -n 1)
[ "$got" = "ok 2" ] || problems="$problems after: '$got';"
grep -q "out of file descriptors" "$work/server.err" || problems="$problems not logged;"
stop_server
[ "$STATUS" -eq 0 ] || problems="$problems exit status $STATUS;"
report "out of file descriptors: a new client is told, later ones served" "$problems"

# More clients than it serves at once: the next is told, and closed.
problems=""
start_server
hold 64
got=$(ask "?" | tail -n 1)
[ "$got" = "error: too many clients (64); try again later" ] || problems="$problems the 65th got '$got';"
release
sleep 0.3
got=$(ask "17.1=1" "?" | tail -n 1)
[ "$got" = "ok 2" ] || problems="$problems after: '$got';"
report "past 64 clients the next is told so" "$problems"

# A slow HTTP client does not hold up the end.
problems=""
stop_server
port=$((20000 + RANDOM % 30000))
start_server --http "$port"
python3 -c '
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
for c in b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n":
    try:
        s.send(bytes([c]))
    except OSError:
        break
    time.sleep(0.5)' "$port" 2>/dev/null &
slow=$!
sleep 1
stop_server
kill "$slow" 2>/dev/null
wait "$slow" 2>/dev/null
[ "$STATUS" -eq 0 ] || problems="$problems exit status $STATUS;"
[ "$ELAPSED" -lt 3000 ] || problems="$problems took $ELAPSED ms;"
report "SIGTERM with a slow HTTP client: status 0 within 3 s" "$problems"

# Standard streams the parent closed: --stdin sees the end of its input at
# once, and the replies still reach standard output without standard error.
problems=""
timeout 5 "$serve" --stdin <&- > /dev/null 2>&1
status=$?
[ "$status" -eq 0 ] || problems="$problems input closed: exit status $status;"
got=$(printf '?\n' | timeout 5 "$serve" --stdin 2>&-)
status=$?
[ "$status" -eq 0 ] && [ "$(echo "$got" | tail -n 1)" = "ok 2" ] || problems="$problems error closed: status $status, '$got';"
report "closed standard streams: --stdin ends at once, replies still answered" "$problems"

# --socket naming something that is not a socket: refused, and kept.
problems=""
echo "keep me" > "$work/file"
"$serve" --socket "$work/file" 2> "$work/file.err"
status=$?
[ "$status" -eq 2 ] || problems="$problems exit status $status;"
[ "$(cat "$work/file")" = "keep me" ] || problems="$problems the file changed;"
grep -q "exists and is not a socket" "$work/file.err" || problems="$problems said: $(cat "$work/file.err");"
report "--socket on a regular file: refused, the file kept" "$problems"

# setoutputs-send: an empty name is refused; --lines ends whatever the lines.
problems=""
start_server
"$send" --socket "$socket" --to "" 33 2> "$work/send.err"
status=$?
[ "$status" -eq 2 ] || problems="$problems --to '': exit status $status;"
got=$(printf '\r\r\n5\r\r\n\r\n' | timeout 5 "$send" --socket "$socket" --lines)
status=$?
[ "$status" -eq 2 ] || problems="$problems --lines: exit status $status;"
expected="error: unknown request byte 0x0D: send STATE, OUTPUT.SIGNAL=V, @NAME before either, or ?
error: not a state: byte 0x0D at position 2; a state is digits 0-9 only"
[ "$got" = "$expected" ] || problems="$problems --lines said: '$got';"
"$send" --socket "$socket" 17.1=1 3=2 || problems="$problems signals: exit status $?;"
stop_server
report "setoutputs-send: an empty name refused; CR taken off once; --lines ends" "$problems"

# Faulty output rules at the start: no start (status 2), each faulty line
# told as FILE line N: why, the first 20 of them and then their count,
# nothing written to a controller (with --initial off, which writes all off
# at a start); named with --rules, beside the executable, or named and not
# there. Each case: NAME|EXECUTABLE|--rules FILE|the lines said, separated
# by ^.
problems=""
printf 'max-on 7.1 2s\ninterlock 5.1   # one\nmax-on 7.1 1s\n' > "$work/bad-rules.txt"
printf 'x\n%.0s' $(seq 25) > "$work/many-bad-rules.txt"
mkdir "$work/beside"
cp "$serve" "$work/beside/"
printf '\nmax-on 9 2s\n' > "$work/beside/OutputRules.txt"
while IFS='|' read -r name executable named said; do
    rm -f "$work/rules-reports"
    options=()
    [ -z "$named" ] || options=(--rules "$named")
    SETOUTPUTS_STAND_IN_LOG=$work/rules-reports timeout 10 "$executable" --socket "$socket" --initial off \
        "${options[@]}" 2> "$work/rules.err"
    status=$?
    row=""
    [ "$status" -eq 2 ] || row="$row exit status $status;"
    while IFS= read -r line; do
        grep -qxF "setoutputs-serve: $line" "$work/rules.err" || row="$row no '$line';"
    done < <(tr '^' '\n' <<< "$said")
    [ ! -s "$work/rules-reports" ] || row="$row written: $(head -n 2 "$work/rules-reports" | tr '\n' '|');"
    [ ! -e "$socket" ] || row="$row the socket is there;"
    told=$(grep -c ' line [0-9]*: ' "$work/rules.err")
    [ "$told" -le 20 ] || row="$row $told faulty lines told;"
    [ -z "$row" ] || problems="$problems $name:$row $(tr '\n' '|' < "$work/rules.err");"
done <<EOF_CASES
--rules, two faulty lines|$serve|$work/bad-rules.txt|$work/bad-rules.txt line 2: an interlock needs two signals or more: interlock 5.1   # one^$work/bad-rules.txt line 3: a signal is under one max-on at most, for each controller: max-on 7.1 1s
beside the executable|$work/beside/$(basename "$serve")||$work/beside/OutputRules.txt line 2: a signal is OUTPUT.SIGNAL with an output 1 to 32 and a signal 1 or 2: max-on 9 2s
--rules, 25 faulty lines|$serve|$work/many-bad-rules.txt|$work/many-bad-rules.txt line 20: not a rule: write interlock SIGNAL SIGNAL... [wait DURATION] or max-on SIGNAL DURATION: x^$work/many-bad-rules.txt ... and 5 more faulty lines
--rules, not there|$serve|$work/no-rules.txt|there is no rules file $work/no-rules.txt: this server does not start
EOF_CASES
rm -rf "$work/beside"
report "faulty output rules at the start: status 2, each faulty line told, nothing written" "$problems"

# The rules file changed while the server runs, read again within 2 s: a
# faulty version (written by rename) is logged with its lines, and the rules
# in force stay, whole; a good one (written in place, or keeping the time and
# size) takes their place; a file that goes leaves them as they are.
problems=""
rules=$work/rules.txt
printf 'interlock 5.1 5.2 wait 500ms\nmax-on 7.1 2s\n' > "$rules"
rm -f "$work/stall"
SETOUTPUTS_STAND_IN_STALL=$work/stall SETOUTPUTS_STAND_IN_LOG=$work/ruled.reports SETOUTPUTS_STAND_IN_TIMES=1 \
    start_server --rules "$rules"
first='rules interlock 5.1,5.2 wait 500ms; max-on 7.1 2s'
[ "$(ask "?" | tail -n 2)" = "$first"$'\nok 2' ] || problems="$problems at the start: $(ask "?" | tr '\n' '|');"

# took_count PATTERN: how many reports the stand-ins took that match.
took_count() { grep -c "$1" "$work/ruled.reports"; }
# Under those rules, what each stand-in took: never 5.1 and 5.2 on together;
# 5.1 on 500 ms after the first report (what a controller just found shows
# is not known), 5.2 on 500 ms after the report that switched 5.1 off, and
# 7.1 off 2 s after the report that switched it on, each within 20 ms;
# meanwhile `?` shows 5.2 waiting. Then stand-in/0 hangs in the write that
# switches 5.2 off: it takes 5.1 500 ms after that write went through.
ruled_problems=""
ask "7.1=1 5.1=1" > /dev/null
for _ in $(seq 40); do
    [ "$(took_count '^stand-in/[01]: 00 00 00 50 ')" -ge 2 ] && break
    sleep 0.05
done
ask "5.2=1" > /dev/null
ask "?" | grep -q " pending=5.2:interlock:on-in-" || ruled_problems="$ruled_problems no 5.2 waiting in ?: $(ask "?" | tr '\n' '|');"
for _ in $(seq 100); do
    # Each has taken 5.2 alone, once 7.1 was cut.
    [ "$(took_count '^stand-in/[01]: 00 10 00 00 00 ')" -ge 2 ] && break
    sleep 0.05
done
touch "$work/stall"
ask "5.1=1" > /dev/null
sleep 0.7  # the wait passes while stand-in/0 hangs
rm -f "$work/stall"
for _ in $(seq 40); do
    [ "$(took_count '^stand-in/0: 00 00 00 10 00 ')" -ge 1 ] && break
    sleep 0.05
done
ruled_problems="$ruled_problems$(python3 - "$work/ruled.reports" <<'EOF_RULED'
import sys
S5_1, S5_2, S7_1 = 1 << 20, 1 << 4, 1 << 22
problems = []
reports = {}
for line in open(sys.argv[1]):
    head, rest = line.split(": ", 1)
    fields, stamp = rest.rsplit(" @", 1)
    data = bytes(int(byte, 16) for byte in fields.split())
    reports.setdefault(head, []).append((int.from_bytes(data[1:9], "little"), float(stamp)))
def first(taken, after, holds):
    return next(((mask, time) for mask, time in taken if time >= after and holds(mask)), (None, None))
for controller in ("stand-in/0", "stand-in/1"):
    taken = reports.get(controller, [])
    if any(mask & S5_1 and mask & S5_2 for mask, _ in taken):
        problems.append(f"{controller} took 5.1 and 5.2 on together")
    _, found = first(taken, 0, lambda mask: True)
    _, on = first(taken, 0, lambda mask: mask & S7_1)
    _, cut = first(taken, on or 0, lambda mask: not mask & S7_1)
    _, was = first(taken, 0, lambda mask: mask & S5_1)
    _, off = first(taken, was or 0, lambda mask: not mask & S5_1)
    _, other = first(taken, off or 0, lambda mask: mask & S5_2)
    _, other_off = first(taken, other or 0, lambda mask: not mask & S5_2)
    _, back = first(taken, other_off or 0, lambda mask: mask & S5_1)
    if None in (found, on, cut, was, off, other, other_off, back):
        problems.append(f"{controller}: not every change came: {taken}")
        continue
    if abs(cut - on - 2000) > 20:
        problems.append(f"{controller}: 7.1 cut {cut - on:.1f} ms after it came on")
    for what, since, then in (("5.1 on", found, was), ("5.2 on", off, other), ("5.1 on again", other_off, back)):
        if abs(then - since - 500) > 20:
            problems.append(f"{controller}: {what} {then - since:.1f} ms after the others went off")
print(" ".join(problems))
EOF_RULED
)"
report "under output rules, what the controllers took: an interlock's wait, a cut on time, never both on" "$ruled_problems"
# logged_within_2s TEXT: whether the log says TEXT within 2 s (and a little).
logged_within_2s() {
    for _ in $(seq 50); do
        grep -qF "$1" "$work/server.err" && return 0
        sleep 0.05
    done
    return 1
}
# Its faulty lines 2 and 4 to 23: the first 20 told, then their count.
{ printf 'max-on 7.1 2s\nmax-on 8.1 10\ninterlock 5.2 6.1\n'; printf 'x\n%.0s' $(seq 20); } > "$work/rules.new"
mv "$work/rules.new" "$rules"
logged_within_2s "the rules file $rules has faulty lines; the rules in force stay: ${first#rules }" ||
    problems="$problems a faulty version not logged: $(tr '\n' '|' < "$work/server.err");"
grep -qxF "setoutputs-serve: $rules line 2: a duration is a whole number of ms or s from 10ms to 24h, such as 500ms or 2s: max-on 8.1 10" "$work/server.err" ||
    problems="$problems its line 2 not told;"
grep -qF "$rules line 22: " "$work/server.err" && grep -qxF "setoutputs-serve: $rules ... and 1 more faulty line" "$work/server.err" &&
    ! grep -qF "$rules line 23: " "$work/server.err" || problems="$problems not its first 20 faulty lines and a count;"
[ "$(ask "?" | grep '^rules ')" = "$first" ] || problems="$problems after a faulty version: $(ask "?" | grep '^rules ');"
printf 'max-on 3.1 1s @VOC1\n' > "$rules"
logged_within_2s "output rules from $rules read again: max-on 3.1 1s @VOC1" ||
    problems="$problems a good version not taken: $(tr '\n' '|' < "$work/server.err");"
[ "$(ask "?" | grep '^rules ')" = "rules max-on 3.1 1s @VOC1" ] || problems="$problems after a good version: $(ask "?" | grep '^rules ');"
# An edit that keeps the file's size and, to the nanosecond, its time, made
# once the server has had a second look after the last change.
sleep 1.1
touch -r "$rules" "$work/stamp"
printf 'max-on 3.1 2s @VOC1\n' > "$rules"
touch -m -r "$work/stamp" "$rules"
logged_within_2s "output rules from $rules read again: max-on 3.1 2s @VOC1" ||
    problems="$problems an edit that keeps the time and size not taken;"
rm "$rules"
logged_within_2s "the rules file $rules is gone; the rules in force stay: max-on 3.1 2s @VOC1" ||
    problems="$problems the file's going not logged;"
[ "$(ask "?" | grep '^rules ')" = "rules max-on 3.1 2s @VOC1" ] || problems="$problems after the file went: $(ask "?" | grep '^rules ');"
stop_server
[ "$STATUS" -eq 0 ] || problems="$problems exit status $STATUS;"
report "the rules file read again: a faulty version logged and the rules in force kept, a good one taken, also one that keeps the time and size" "$problems"

report_summary "setoutputs-serve under faults"

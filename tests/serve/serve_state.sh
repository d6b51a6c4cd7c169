#!/usr/bin/env bash
# setoutputs-serve's state at the start, as a process with the hidapi
# stand-in's two controllers (SI0, SI1): --initial off writes them all off;
# --initial last brings back each controller's state after SIGTERM and after
# kill -9 at random moments (the file always whole, at most about a second
# lost), by serial number only (a controller named by its path or not named
# starts all off), refuses a second server on the file, sets a damaged file
# aside, and leaves a file others may write, a link, a file of another
# user's (when the test runs as root) and a file in a folder others may
# write alone; and the usage errors. Then what a state means while the
# mapping file beside the server is edited: each edit applies to the very
# next state.
#
# Usage: tests/serve/serve_state.sh SERVE_WITH_STAND_IN SETOUTPUTS_SEND [native|sanitized]
# (a sanitizer's server takes longer to start: the bound on being back is 3 s
# there, 1 s otherwise)
set -uo pipefail
serve=$1
send=$2
back_within=1000
[ "${3:-native}" = sanitized ] && back_within=3000
source "$(dirname "$0")/serve_lib.sh"
export SETOUTPUTS_STAND_IN_CONTROLLERS=2
export SETOUTPUTS_STAND_IN_LOG=$work/reports
# The state file's default place, in the test's own folder.
export XDG_STATE_HOME=$work/state
state=$XDG_STATE_HOME/setoutputs/state

# report_of OUTPUT.SIGNAL...: the line the stand-in logs for a report with
# those signals on (the mask least significant byte first).
report_of() {
    python3 - "$@" << 'PY'
import sys
mask = 0
for term in sys.argv[1:]:
    output, signal = (int(x) for x in term.split("."))
    k = output - 1
    mask |= 1 << (32 * (k // 16) + k % 16 + (16 if signal == 1 else 0))
print(" ".join(["00"] + ["%02x" % ((mask >> (8 * b)) & 0xff) for b in range(8)] + ["00"]))
PY
}
first_report() { sed -n "s|^stand-in/$1: ||p" "$work/reports" | head -n 1; }
last_report() { sed -n "s|^stand-in/$1: ||p" "$work/reports" | tail -n 1; }
# until_first N REPORT: controller N's first report is REPORT, within 3 s.
until_first() {
    for _ in $(seq 60); do
        [ "$(first_report "$1")" = "$2" ] && return 0
        sleep 0.05
    done
    return 1
}
stop_server() {
    kill -TERM "$server"
    wait "$server"
    STATUS=$?
    server=""
}

# Usage errors.
problems=""
for arguments in "--state-file $work/x" "--initial" "--initial later" "--initial off --state-file $work/x"; do
    # shellcheck disable=SC2086
    "$serve" --socket "$socket" $arguments 2> /dev/null; status=$?
    [ "$status" -eq 64 ] || problems="$problems '$arguments': exit status $status;"
done
report "--initial and --state-file: usage errors" "$problems"

# off: every controller written all off before any request.
problems=""
: > "$work/reports"
start_server --initial off || problems="no socket;"
off=$(report_of)
until_first 0 "$off" && until_first 1 "$off" || problems="$problems reports: $(tr '\n' '|' < "$work/reports");"
stop_server
[ -e "$state" ] && problems="$problems a state file kept;"
report "--initial off: both controllers all off at the start, no state file" "$problems"

# last, after SIGTERM: a pulse as it ends, a blink off, the rest as it was.
problems=""
: > "$work/reports"
start_server --initial last || problems="no socket;"
until_first 0 "$off" && until_first 1 "$off" || problems="$problems not off at first;"
grep -q "no state file yet at $state: every controller starts all off" "$work/server.err" || problems="$problems not said: $(cat "$work/server.err");"
got=$(ask "@SI0 1.1=1 2.1=1/10s 3.1=blink" "@SI1 5=3" "7.2=1")
[ "$got" = $'ok 1\nok 1\nok 2' ] || problems="$problems replies '$got';"
# A second server given the same file (here a --stdin one) does not start.
timeout 10 "$serve" --stdin --initial last < /dev/null 2> "$work/second.err"; status=$?
[ "$status" -eq 1 ] || problems="$problems a second server on the file: exit status $status;"
grep -qF "another setoutputs-serve keeps its states in $state: this one does not start" "$work/second.err" \
    || problems="$problems a second server on the file said: $(cat "$work/second.err");"
sleep 0.2
stop_server
[ "$STATUS" -eq 0 ] || problems="$problems exit status $STATUS;"
[ "$(stat -c %a "$state")" = 600 ] || problems="$problems mode $(stat -c %a "$state");"
: > "$work/reports"
started=$(date +%s%N)
start_server --initial last || problems="$problems no socket at the restart;"
until_first 0 "$(report_of 1.1 7.2)" && until_first 1 "$(report_of 5.1 5.2 7.2)" \
    || problems="$problems reports after the restart: $(tr '\n' '|' < "$work/reports");"
took=$((($(date +%s%N) - started) / 1000000))
[ "$took" -lt "$back_within" ] || problems="$problems back after $took ms;"
grep -q "the controllers' states are restored from $state" "$work/server.err" || problems="$problems not said: $(cat "$work/server.err");"
report "--initial last after SIGTERM: each controller back as it was within $back_within ms ($took ms), the pulse ended, the blink off; a second server on the file refused" "$problems"
stop_server

# last, after kill -9 at random moments of a stream of states: the file is
# whole each time; the state it keeps was sent no more than a second (and
# the time to write it) before the kill; and each start brings it back
# within 1 s.
problems=""
expected=$(report_of 1.1 7.2)
slowest=0
for run in $(seq 12); do
    : > "$work/reports"
    started=$(date +%s%N)
    start_server --initial last || { problems="$problems run $run: no socket;"; break; }
    until_first 0 "$expected" || problems="$problems run $run: first report '$(first_report 0)', not '$expected';"
    took=$((($(date +%s%N) - started) / 1000000))
    [ "$took" -gt "$slowest" ] && slowest=$took
    # State i of run r is the number 1000 r + i in base 4, one digit per
    # output (signal 1 weighs 1, signal 2 weighs 2), 40 a second; the kill
    # after 0.3 to 2.5 s.
    python3 - "$socket" "$server" "$run" > "$work/sent" << 'PY' || problems="$problems run $run: the stream failed;"
import os, random, signal, socket, sys, time
path, server, run = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(run)
s = socket.socket(socket.AF_UNIX)
s.connect(path)
reader = s.makefile("r")
until = time.monotonic() + random.uniform(0.3, 2.5)
i = 0
while time.monotonic() < until:
    i += 1
    n = 1000 * run + i
    digits = "".join(str((n >> (2 * (6 - d))) & 3) for d in range(7))
    s.sendall(("@SI0 " + digits + "\n").encode())
    reader.readline()
    print(n, time.monotonic(), flush=True)
    time.sleep(0.025)
os.kill(server, signal.SIGKILL)
print("killed", time.monotonic(), flush=True)
PY
    wait "$server" 2> /dev/null
    server=""
    checked=$(python3 - "$state" "$work/sent" "$run" << 'PY'
import sys
text = open(sys.argv[1], "rb").read()
lines = text.split(b"\n")
h = 0xcbf29ce484222325
for c in text[: text.rfind(b"\nend ") + 1]:
    h = ((h ^ c) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
end = lines[-2].split() if len(lines) > 2 else []
if lines[0] != b"setoutputs state 1" or lines[-1] != b"" or len(end) != 3 or end[0] != b"end" or int(end[2], 16) != h:
    print("not whole: %r" % text[:300]); sys.exit()
masks = {}
for line in lines[1:-2]:
    kind, mask, *name = line.split(b" ", 2)
    masks[name[0] if name else b""] = int(mask, 16)
mask = masks.get(b"SI0", 0)
n = 0
for k in range(7):
    one = (mask >> (32 * (k // 16) + k % 16 + 16)) & 1
    two = (mask >> (32 * (k // 16) + k % 16)) & 1
    n = n * 4 + one + 2 * two
sent, killed = [], None
for line in open(sys.argv[2]):
    word, when = line.split()
    if word == "killed":
        killed = float(when)
    else:
        sent.append((int(word), float(when)))
# The first state sent after the one kept must have been sent within the
# last 1.3 s before the kill.
numbers = [number for number, _ in sent]
later = [when for number, when in sent if number > n] if n in numbers else [when for _, when in sent]
if later and later[0] < killed - 1.3:
    print("kept state %d: the next was sent %.2f s before the kill" % (n, killed - later[0])); sys.exit()
print("ok " + " ".join(["00"] + ["%02x" % ((mask >> (8 * b)) & 0xff) for b in range(8)] + ["00"]))
PY
)
    case "$checked" in
    ok*) expected=${checked#ok } ;;
    *) problems="$problems run $run: $checked;" ;;
    esac
done
: > "$work/reports"
started=$(date +%s%N)
start_server --initial last || problems="$problems no socket at the last start;"
until_first 0 "$expected" || problems="$problems the last start: first report '$(first_report 0)', not '$expected';"
took=$((($(date +%s%N) - started) / 1000000))
[ "$took" -gt "$slowest" ] && slowest=$took
[ "$slowest" -lt "$back_within" ] || problems="$problems back after $slowest ms;"
ls "$XDG_STATE_HOME/setoutputs" | grep -q '\.bad$' && problems="$problems a file set aside;"
report "--initial last after kill -9 at 12 random moments of a stream: the file whole, at most a second lost, back within $back_within ms (at most $slowest ms)" "$problems"
stop_server

# last under rules: the state kept with 7.1 on (under max-on) and, on SI0,
# both members of an interlock that came in force only later. Back at the
# restart: never 7.1, and of the interlock only the member listed first
# among those that were on (6.1 on SI0, though 5.2 comes first in the mask
# and by output; 5.2 on SI1, the only one on there); nothing else written.
problems=""
ruled=$work/ruled/state
printf 'max-on 7.1 3600s\n' > "$work/rules.txt"
start_server --initial last --state-file "$ruled" --rules "$work/rules.txt" || problems="no socket;"
got=$(ask "@SI0 5.2=1 6.1=1 7.1=1 8.1=1" "@SI1 5.2=1 7.1=1")
[ "$got" = $'ok 1\nok 1' ] || problems="$problems replies '$got';"
stop_server
printf 'interlock 6.1 5.2\nmax-on 7.1 3600s\n' > "$work/rules.txt"
: > "$work/reports"
start_server --initial last --state-file "$ruled" --rules "$work/rules.txt" || problems="$problems no socket at the restart;"
until_first 0 "$(report_of 6.1 8.1)" && until_first 1 "$(report_of 5.2)" ||
    problems="$problems reports after the restart: $(tr '\n' '|' < "$work/reports");"
ask "?" > /dev/null
stop_server
problems="$problems$(python3 "$(dirname "$0")/mame/reports.py" match "$work/reports" 0 6.1,8.1)"
problems="$problems$(python3 "$(dirname "$0")/mame/reports.py" match "$work/reports" 1 5.2)"
report "--initial last under rules: no signal under max-on back, of an interlock only the first listed member that was on" "$problems"

# A damaged file: said, set aside as .bad, every controller all off, and the
# server goes on and keeps the states again.
problems=""
printf 'setoutputs state 1\nall 00000000000000ff\n' > "$state"
: > "$work/reports"
start_server --initial last || problems="no socket;"
until_first 0 "$off" && until_first 1 "$off" || problems="$problems reports: $(tr '\n' '|' < "$work/reports");"
grep -q "the state file $state is not used (cut short: no end line); set aside as $state.bad; every controller starts all off" \
    "$work/server.err" || problems="$problems not said: $(cat "$work/server.err");"
[ "$(head -c 18 "$state.bad")" = "setoutputs state 1" ] || problems="$problems not set aside;"
[ "$(ask "@SI1 2=2")" = "ok 1" ] || problems="$problems no answer;"
for _ in $(seq 40); do grep -q "controller .* SI1" "$state" 2> /dev/null && break; sleep 0.05; done
grep -q "^controller 0000000000000002 SI1$" "$state" || problems="$problems not kept again: $(cat "$state" 2>&1);"
stop_server
report "--initial last with a damaged file: set aside, all off, states kept again" "$problems"

# A file others may write, a link, another user's file, and a file in a
# folder others may write: refused, left as they are, nothing kept; the
# server runs all the same.
problems=""
rm -f "$state" "$state.bad"
printf 'theirs\n' > "$work/theirs"
chmod 666 "$work/theirs"
kinds="writable link open-folder"
[ "$(id -u)" -eq 0 ] && kinds="$kinds stranger"
for kind in $kinds; do
    case $kind in
    writable) cp "$work/theirs" "$state"; chmod 666 "$state" ;;
    link) ln -sf "$work/theirs" "$state" ;;
    open-folder) cp "$work/theirs" "$state"; chmod 600 "$state"; chmod 777 "$(dirname "$state")" ;;
    stranger) cp "$work/theirs" "$state"; chmod 600 "$state"; chown 65534 "$state" ;;
    esac
    start_server --initial last || problems="$problems $kind: no socket;"
    [ "$(ask "3=1")" = "ok 2" ] || problems="$problems $kind: no answer;"
    sleep 1.2
    stop_server
    grep -q "the state file is refused: .*; every controller starts all off, and no state is kept" "$work/server.err" \
        || problems="$problems $kind: not said: $(cat "$work/server.err");"
    [ "$(cat "$state")" = theirs ] || problems="$problems $kind: replaced;"
    [ -e "$state.bad" ] && problems="$problems $kind: set aside;"
    chmod 700 "$(dirname "$state")"
    rm -f "$state"
done
report "--initial last with a file that is not the user's alone ($kinds): refused and left alone" "$problems"

# Two units of serial number SI0 (the second named by its path) and one
# without a serial number; a plain state, then the second unit's: after a
# restart with SI9 plugged in too, only the first unit gets its state back,
# and the others are written all off and nothing else.
problems=""
several=$work/several/state
: > "$work/reports"
SETOUTPUTS_STAND_IN_CONTROLLERS=3 SETOUTPUTS_STAND_IN_SERIALS=SI0,SI0, start_server --initial last \
    --state-file "$several" || problems="no socket;"
got=$(ask "33" "@stand-in/1 0")
[ "$got" = $'ok 3\nok 1' ] || problems="$problems replies '$got';"
stop_server
: > "$work/reports"
SETOUTPUTS_STAND_IN_CONTROLLERS=4 SETOUTPUTS_STAND_IN_SERIALS=SI0,SI0,,SI9 start_server --initial last \
    --state-file "$several" || problems="$problems no socket at the restart;"
until_first 0 "$(report_of 1.1 1.2 2.1 2.2)" && until_first 1 "$off" && until_first 2 "$off" && until_first 3 "$off" \
    || problems="$problems reports after the restart: $(tr '\n' '|' < "$work/reports");"
stop_server
for n in 1 2 3; do
    written=$(sed -n "s|^stand-in/$n: ||p" "$work/reports" | sort -u)
    [ "$written" = "$off" ] || problems="$problems stand-in/$n was written: $(echo "$written" | tr '\n' '|');"
done
report "--initial last: a controller the file does not name, or named by its path, starts all off, also after a plain state" "$problems"

# The mapping file beside the server, edited while it runs: the next state
# after each edit uses the edited file, whichever way the edit was made. A
# copy of the server in a folder of the test's own, so that the file beside
# it is the test's; the reports for "1" with channel 1 on output 1 (no file),
# 5 and 9 (the digit on channels 5 and 9, unmapped) are the yardsticks.
problems=""
mapped=$work/mapped
mkdir -p "$mapped" "$work/elsewhere"
cp "$serve" "$mapped/serve"
mapping=$mapped/OutputsMapping.txt
last_report() { sed -n "s|^stand-in/0: ||p" "$work/reports" | tail -n 1; }
# state_gives CASE STATE REPORT: STATE answered, then REPORT the newest
# report of stand-in/0 within 3 s.
state_gives() {
    local got
    got=$(ask "$2")
    [ "$got" = "ok 2" ] || { problems="$problems $1: replied '$got';"; return; }
    for _ in $(seq 150); do
        [ "$(last_report)" = "$3" ] && return
        sleep 0.02
    done
    problems="$problems $1: report $(last_report), not $3;"
}
# written_again FILE: standard input written over FILE, whose time of the
# last change is then set back to what it was, to the nanosecond: nothing
# but the content tells this edit.
written_again() {
    touch -r "$1" "$work/stamp"
    cat > "$1"
    touch -m -r "$work/stamp" "$1"
}
: > "$work/reports"
serve=$mapped/serve start_server || problems="no socket;"
# new_report STATE: the report that STATE, a change, brought stand-in/0.
new_report() {
    local before
    before=$(grep -c "^stand-in/0: " "$work/reports")
    [ "$(ask "$1")" = "ok 2" ] || return
    for _ in $(seq 150); do
        [ "$(grep -c "^stand-in/0: " "$work/reports")" -gt "$before" ] && break
        sleep 0.02
    done
    last_report
}
on_5=$(new_report 00001)
on_9=$(new_report 000000001)
on_1=$(new_report 1)
if [ -z "$on_1" ] || [ -z "$on_5" ] || [ -z "$on_9" ] || [ "$on_1" = "$on_5" ] || [ "$on_5" = "$on_9" ]; then
    problems="$problems yardsticks '$on_1' '$on_5' '$on_9';"
fi
printf '1 5\n' > "$mapping"
state_gives "the file appears" 1 "$on_5"
printf '1 9\n' | written_again "$mapping"
state_gives "edited in place within the same second, same size" 1 "$on_9"
for round in 1 2 3 4 5; do
    printf '1 5\n' | written_again "$mapping"
    state_gives "edit $round a" 1 "$on_5"
    printf '1 9\n' | written_again "$mapping"
    state_gives "edit $round b" 1 "$on_9"
done
printf '1 5\n' > "$mapped/OutputsMapping.new"
mv "$mapped/OutputsMapping.new" "$mapping"
state_gives "replaced by a rename" 1 "$on_5"
rm "$mapping"
state_gives "the file vanishes" 1 "$on_1"
printf '1 9\n' > "$work/elsewhere/map.txt"
ln -s "$work/elsewhere/map.txt" "$mapping"
state_gives "a link to a file elsewhere appears" 1 "$on_9"
printf '1 5\n' | written_again "$work/elsewhere/map.txt"
state_gives "the file the link leads to is edited" 1 "$on_5"
printf '1 9\n' > "$work/elsewhere/nine.txt"
ln -s "$work/elsewhere/map.txt" "$work/elsewhere/link2"
ln -sfn "$work/elsewhere/link2" "$mapping"
state_gives "a link to a link" 1 "$on_5"
ln -sfn "$work/elsewhere/nine.txt" "$work/elsewhere/link2"
state_gives "the second link of the chain leads elsewhere" 1 "$on_9"
ln -sfn "$work/elsewhere/none.txt" "$mapping"
state_gives "the link leads nowhere" 1 "$on_1"
printf '1 5\n' > "$work/elsewhere/none.txt"
state_gives "the file the link names appears" 1 "$on_5"
stop_server
report "the mapping file beside the server: each edit applies to the very next state (in place within the same second, replaced by a rename, appearing, vanishing, through a link, a chain of links, a link that leads nowhere)" "$problems"

report_summary "setoutputs-serve's state at the start"

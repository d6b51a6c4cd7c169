#!/usr/bin/env bash
# setoutputs-serve.exe --mame windows under Wine, built with the hidapi
# stand-in (tests/panel/stand_in_hidapi.cpp: controllers SI0 and SI1, each
# report logged with its time), following MAME's window messages as the
# tests' own MAME plays them (tests/serve/mame/mame_window_player.cpp): a
# server started after MAME, the map with a game's section over [*], names
# and values in `?` through setoutputs-send.exe, the time from MAME's post to
# the report, a game's end, the next game numbering its outputs anew, MAME
# killed, no MAME at all, and MAME's start heard by a waiting server. One
# server and two MAMEs for all of it.
#
# Usage: tests/serve/serve_mame_windows.sh SERVE_WITH_STAND_IN_EXE SETOUTPUTS_SEND_EXE PLAYER_EXE EMULATOR...
set -uo pipefail
serve=$1
send=$2
player=$3
shift 3
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../case_report.sh"
pipe=setoutputs-mame-test-$$-$RANDOM
work=$(mktemp -d)
reports=$work/reports
server=""
mame=""
trap '[ -n "$mame" ] && kill -9 "$mame" 2>/dev/null; [ -n "$server" ] && kill -9 "$server" 2>/dev/null
      rm -rf "$work"' EXIT

cat > "$work/MameOutputs.txt" <<'MAP'
[*]
led0 1.1
led2 5
[pong]
led1 2
led0 3.2 @SI1
MAP

mame_lines() { "${emulator[@]}" "$send" --socket "$pipe" '?' 2> /dev/null | tr -d '\r' | grep '^mame'; }
# wait_for_view PATTERN: until a line of `?` matches (15 s).
wait_for_view() {
    for _ in $(seq 60); do
        mame_lines | grep -q "$1" && return 0
        sleep 0.25
    done
    return 1
}
# wait_for_states N=STATE...: until the last state of each stand-in/N is its
# STATE (tests/serve/mame/reports.py, 10 s).
wait_for_states() { python3 "$here/mame/reports.py" wait "$reports" 10000 "$@" > /dev/null; }
last_states() { echo "0=$(python3 "$here/mame/reports.py" since "$reports" 0 0 | tr ' ' '\n' | tail -1)" \
    "1=$(python3 "$here/mame/reports.py" since "$reports" 1 0 | tr ' ' '\n' | tail -1)"; }

# start_mame: the tests' MAME, taking commands from `play`.
start_mame() {
    rm -f "$work/mame.in" "$work/mame.out"
    mkfifo "$work/mame.in"
    : > "$work/mame.out"
    "${emulator[@]}" "$player" < "$work/mame.in" > "$work/mame.out" 2> /dev/null &
    mame=$!
    exec 7> "$work/mame.in"
    wait_for_mame_line '^ready'
}
# wait_for_mame_line PATTERN [COUNT]: until COUNT (1) lines of MAME's match
# (15 s).
wait_for_mame_line() {
    for _ in $(seq 1500); do
        [ "$(tr -d '\r' < "$work/mame.out" | grep -c "$1")" -ge "${2:-1}" ] && return 0
        sleep 0.01
    done
    return 1
}
# play COMMAND: MAME does it; ANSWER is its answer.
play() {
    local verb=${1%% *} before
    case $verb in
        start) verb=started ;; stop) verb=stopped ;; exit) verb=exited ;; toggle) verb=toggled ;;
    esac
    before=$(tr -d '\r' < "$work/mame.out" | grep -c "^$verb")
    echo "$1" >&7
    wait_for_mame_line "^$verb" $((before + 1)) || { ANSWER=""; return 1; }
    ANSWER=$(tr -d '\r' < "$work/mame.out" | grep "^$verb" | tail -1)
}
registrations() { tr -d '\r' < "$work/mame.out" | grep -c '^registered'; }

# The server's process: CPU time in clock ticks.
server_pid() {
    local pid
    for pid in $(pgrep -f -- "$pipe"); do
        tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q 'serve_stand_in.exe' && echo "$pid" && return
    done
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# --- MAME first, then the server ---
start_mame || report "the tests' MAME runs" "no answer: $(cat "$work/mame.out")"
play "start pong"
[ "$ANSWER" = started ] || report "the tests' MAME makes its window" "answered '$ANSWER'"
play "set led0 -1"
play "set led1 1"
play "set hiscore 77"
SETOUTPUTS_STAND_IN_CONTROLLERS=2 SETOUTPUTS_STAND_IN_LOG=$reports SETOUTPUTS_STAND_IN_TIMES=1 \
    "${emulator[@]}" "$serve" --socket "$pipe" --mame windows --mame-map "$work/MameOutputs.txt" \
    > /dev/null 2> "$work/server.err" &
server=$!

problems=""
wait_for_view '^mame connected windows game=pong$' || problems="not following: $(mame_lines | tr '\n' '|') $(tail -3 "$work/server.err");"
wait_for_states 0=2.1,2.2 1=2.1,2.2,3.2 || problems="$problems states: $(last_states);"
lines=$(mame_lines)
for line in 'mame-output led0 value=-1 drives=3.2@SI1' 'mame-output led1 value=1 drives=2' \
            'mame-output hiscore value=77 not-in-map'; do
    grep -qxF "$line" <<< "$lines" || problems="$problems no '$line' in ?: $(tr '\n' '|' <<< "$lines");"
done
[ "$(registrations)" -eq 1 ] || problems="$problems $(registrations) registrations;"
report "a server started after MAME registers, names the outputs and follows the game's section of the map" "$problems"

# --- From MAME's post to the report ---
problems=""
play "toggle led2 30 40"
tr ' ' '\n' <<< "${ANSWER#toggled }" | awk '{ print $1, NR % 2 }' > "$work/posts"
wait_for_states 0=2.1,2.2 1=2.1,2.2,3.2 || problems="not off after the last post: $(last_states);"
latency=$(python3 - "$reports" "$work/posts" <<'PY'
import statistics, sys
reports = []
for line in open(sys.argv[1]):
    fields = line.split()
    if len(fields) == 12:
        mask = int.from_bytes(bytes(int(b, 16) for b in fields[2:10]), "little")
        reports.append((float(fields[11][1:]), fields[0], mask >> 20 & 1))  # output 5, signal 1
times = []
for post in open(sys.argv[2]):
    posted, value = float(post.split()[0]), int(post.split()[1])
    arrived = {}
    for at, controller, on in reports:
        if at >= posted and on == value and controller not in arrived:
            arrived[controller] = at
    if len(arrived) == 2:
        times.append(max(arrived.values()) - posted)
print("%.2f %.2f %d" % (statistics.median(times), max(times), len(times)) if times else "none")
PY
)
echo "from MAME's post to the report at both controllers: median, worst (ms), posts: $latency"
read -r median _ counted <<< "$latency"
[ "${counted:-0}" -eq 30 ] || problems="$problems reports for ${counted:-0} of 30 posts;"
python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < 5 else 1)' "${median:-99}" 2>/dev/null ||
    problems="$problems median ${median:-none} ms;"
report "MAME's post reaches the controllers within 5 ms (median)" "$problems"

# --- The game's end; the server waits quietly by the window MAME keeps ---
problems=""
play "stop"
wait_for_states 0=- 1=- || problems="not off: $(last_states);"
wait_for_view '^mame waiting windows game=none$' || problems="$problems ?: $(mame_lines | tr '\n' '|');"
pid=$(server_pid)
if [ -z "$pid" ]; then
    problems="$problems the server's process not found;"
else
    before=$(cpu_ticks "$pid")
    sleep 1  # the time measured: two of the server's looks for MAME's window
    used=$(($(cpu_ticks "$pid") - before))
    [ "$used" -le 3 ] || problems="$problems $used clock ticks in 1 s;"
fi
[ "$(registrations)" -eq 1 ] || problems="$problems registered again with the window that stopped;"
report "the game's end switches off what it drove; the window MAME keeps is not registered with again" "$problems"

# --- The next game numbers its outputs in another order ---
problems=""
play "start pongd"
play "set led2 1"
play "set led0 1"
wait_for_states 0=1.1,5.1,5.2 1=1.1,5.1,5.2 || problems="states: $(last_states);"
wait_for_view '^mame-output led0 value=1 drives=1.1$' || problems="$problems ?: $(mame_lines | tr '\n' '|');"
mame_lines | grep -qx 'mame connected windows game=pongd' || problems="$problems not pongd;"
report "the next game's outputs are named afresh and take [*]" "$problems"

# --- MAME killed ---
problems=""
start_ms=$(($(date +%s%N) / 1000000))
echo kill >&7  # no answer: MAME is gone
wait "$mame" 2> /dev/null
mame=""
exec 7>&-
wait_for_states 0=- 1=- || problems="not off: $(last_states);"
waited=$(($(date +%s%N) / 1000000 - start_ms))
[ "$waited" -le 1500 ] || problems="$problems off after $waited ms;"
wait_for_view '^mame waiting windows game=none$' || problems="$problems ?: $(mame_lines | tr '\n' '|');"
report "MAME killed without a stop: its game ends within a second" "$problems"

# --- No MAME at all ---
problems=""
if [ -n "$pid" ]; then
    before=$(cpu_ticks "$pid")
    sleep 2  # the time measured: two seconds without MAME
    used=$(($(cpu_ticks "$pid") - before))
    [ "$used" -le 5 ] || problems="$problems $used clock ticks in 2 s;"
fi
said=$(grep -c "MAME" "$work/server.err")
[ "$said" -le 12 ] || problems="$problems $said log lines about MAME;"
report "no MAME: the server waits quietly, with no CPU" "$problems"

# --- A new MAME's start is heard; the server's end unregisters ---
problems=""
start_mame || problems="the second MAME did not answer;"
play "start pong"
play "clients 1"
[ "$ANSWER" = "clients 1" ] || problems="$problems MAME has '$ANSWER';"
play "set led1 -1"
wait_for_states 0=2.1,2.2 1=2.1,2.2 || problems="$problems states: $(last_states);"
"${emulator[@]}" "$send" --socket "$pipe" --stop > /dev/null 2>&1
wait "$server"
server=""
wait_for_mame_line '^unregistered' || problems="$problems not unregistered;"
wait_for_states 0=- 1=- || problems="$problems not off at the server's end: $(last_states);"
play "exit"
wait "$mame" 2> /dev/null
mame=""
exec 7>&-
report "a waiting server hears MAME's start; at its end it unregisters" "$problems"

grep -q "MAME is not followed" "$work/server.err" && echo "server log: $(cat "$work/server.err")"
report_summary "MAME's window messages under Wine"

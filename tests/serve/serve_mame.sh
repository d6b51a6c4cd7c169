#!/usr/bin/env bash
# setoutputs-serve following MAME's -output network, built with the hidapi
# stand-in (tests/panel/stand_in_hidapi.cpp: controllers SI0 and SI1, each
# report written logged), with a map file of the test's own. Real MAME runs
# the ROM-less pong and pongd with tests/serve/mame/set_outputs.lua setting
# outputs; a fake MAME (tests/serve/mame/fake_mame.py) sends what MAME does
# not send at will: records cut anywhere, other line ends, garbage, a
# connection lost mid-record, no listener at all, games under an edited map.
#
# Real MAME listens on port 8000 of every interface while it runs: when
# another program holds that port, the real-MAME cases are skipped (neither
# passed nor failed). A missing mame fails them.
#
# Usage: tests/serve/serve_mame.sh SERVE_WITH_STAND_IN SETOUTPUTS_SEND
set -uo pipefail
serve=$1
send=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve_lib.sh"
export SETOUTPUTS_STAND_IN_CONTROLLERS=2
reports=$work/reports
mame=""  # the MAME process under way
fake=""  # the fake MAME's process
stranger=""  # a fake MAME of another user
trap '[ -n "$mame" ] && kill -9 "$mame" 2>/dev/null; [ -n "$fake" ] && kill -9 "$fake" 2>/dev/null
      [ -n "$stranger" ] && kill -9 "$stranger" 2>/dev/null
      [ -n "$server" ] && kill -9 "$server" 2>/dev/null; rm -rf "$work"' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# start_following ADDRESS MAP: a new server following MAME at ADDRESS with
# the map file MAP, its reports logged afresh.
start_following() {
    rm -f "$reports"
    SETOUTPUTS_STAND_IN_LOG=$reports start_server --mame "$1" --mame-map "$2"
}

stop_server() {
    kill -TERM "$server"
    wait "$server"
    server=""
}

# The server's lines about MAME in its answer to `?`.
mame_lines() { "$send" --socket "$socket" '?' | grep '^mame'; }

# wait_for_view PATTERN SECONDS: until a line of `?` matches PATTERN; sets
# WAITED (milliseconds).
wait_for_view() {
    local start
    start=$(now_ms)
    until mame_lines | grep -q "$1"; do
        WAITED=$(($(now_ms) - start))
        [ "$WAITED" -lt $(($2 * 1000)) ] || return 1
        sleep 0.02
    done
    WAITED=$(($(now_ms) - start))
}

# states_are N EXPECTED...: nothing when the states written to stand-in/N
# are EXPECTED (tests/serve/mame/reports.py match), else the problem.
states_are() { python3 "$here/mame/reports.py" match "$reports" "$@"; }

# wait_for_states TIMEOUT_MS N=STATE...: until the last state of each
# stand-in/N is its STATE; prints the time it saw them (date +%s%N).
wait_for_states() { python3 "$here/mame/reports.py" wait "$reports" "$@"; }

# --- Real MAME ---

mame_program=$(command -v mame || { [ -x /usr/games/mame ] && echo /usr/games/mame; })
mame_runs=0

# port_8000_holder [PID]: what listens on TCP port 8000: "none", "ours"
# (the process PID) or "other".
port_8000_holder() {
    local tables=() inode
    for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] && tables+=("$table")
    done
    local inodes
    inodes=$(awk '$2 ~ /:1F40$/ && $4 == "0A" { print $10 }' "${tables[@]}")
    if [ -z "$inodes" ]; then
        echo none
        return
    fi
    for inode in $inodes; do
        if [ -n "${1:-}" ] && [ -n "$(find "/proc/$1/fd" -lname "socket:\[$inode\]" 2>/dev/null)" ]; then
            echo ours
            return
        fi
    done
    echo other
}

# real_mame_usable CASE: true when MAME can run here; else the case fails
# (no mame) or is skipped (port 8000 taken). Clears PORT_TAKEN.
real_mame_usable() {
    PORT_TAKEN=""
    if [ -z "$mame_program" ]; then
        report "$1" "mame is not installed (looked in PATH and /usr/games)"
        return 1
    fi
    if [ "$(port_8000_holder)" != none ]; then
        echo "skipped: port 8000 is in use by another program: $1"
        return 1
    fi
}

# report_real CASE PROBLEMS: as report, unless another program took port
# 8000 meanwhile (PORT_TAKEN): then the case (named without what it
# measured, in brackets) is skipped.
report_real() {
    if [ -n "$PORT_TAKEN" ]; then
        echo "skipped: port 8000 is in use by another program: ${1%% (*}"
    else
        report "$1" "$2"
    fi
}

# run_mame GAME SECONDS PLAN_LINE...: MAME in the background running GAME
# for SECONDS emulated seconds, its outputs set by set_outputs.lua from the
# plan once $mame_dir/go exists; waits up to 10 s for its listener. Sets
# mame (MAME's process), mame_dir and LISTENED (milliseconds from its start
# to its listener). MAME that does not listen is ended, with the reason in
# MAME_FAILED; PORT_TAKEN is set when another program listens instead.
# MAME reads no ini file (-noreadconfig), and all it writes (cfg, snapshot,
# shader cache) lands in mame_dir. A shell of its own waits for it, so that
# the crash with which this MAME sometimes exits after an -autoboot_script
# (once it has sent mame_stop) is told in mame_dir/out, not here.
run_mame() {
    local game=$1 seconds=$2 start
    shift 2
    mame_runs=$((mame_runs + 1))
    mame_dir=$work/mame-$mame_runs-$game
    mkdir -p "$mame_dir/home" "$mame_dir/roms"
    printf '%s\n' "$@" > "$mame_dir/plan"
    start=$(now_ms)
    (
        cd "$mame_dir" || exit 1
        ulimit -c 0
        env HOME="$mame_dir/home" XDG_CONFIG_HOME="$mame_dir/home/config" \
            XDG_CACHE_HOME="$mame_dir/home/cache" XDG_DATA_HOME="$mame_dir/home/data" \
            MESA_SHADER_CACHE_DISABLE=true MESA_GLSL_CACHE_DISABLE=true \
            SERVE_MAME_PLAN="$mame_dir/plan" SERVE_MAME_GO="$mame_dir/go" \
            "$mame_program" "$game" -noreadconfig -noplugins -rompath "$mame_dir/roms" \
            -inipath "$mame_dir" -homepath "$mame_dir" -cfg_directory "$mame_dir/cfg" \
            -nvram_directory "$mame_dir/nvram" -snapshot_directory "$mame_dir/snap" \
            -state_directory "$mame_dir/sta" -video none -sound none -skip_gameinfo \
            -output network -seconds_to_run "$seconds" -autoboot_script "$here/mame/set_outputs.lua" &
        echo $! > "$mame_dir/pid"
        wait $!
        echo "exit status $?"
    ) > "$mame_dir/out" 2>&1 &
    mame_shell=$!
    for _ in $(seq 500); do
        [ -s "$mame_dir/pid" ] && break
        sleep 0.01
    done
    mame=$(cat "$mame_dir/pid" 2>/dev/null)
    local holder
    while holder=$(port_8000_holder "$mame") && [ "$holder" != ours ]; do
        LISTENED=$(($(now_ms) - start))
        if [ "$holder" = other ] || [ "$LISTENED" -ge 10000 ] || ! kill -0 "$mame" 2>/dev/null; then
            [ "$holder" = other ] && PORT_TAKEN=1
            kill -9 "$mame" 2>/dev/null
            end_mame
            MAME_FAILED="MAME did not listen: $(tail -n 3 "$mame_dir/out" | tr '\n' '|')"
            return 1
        fi
        sleep 0.01
    done
    LISTENED=$(($(now_ms) - start))
}

# end_mame: waits for MAME to end (ending it after 20 s); sets ENDED (date
# +%s%N then).
end_mame() {
    for _ in $(seq 2000); do
        kill -0 "$mame" 2>/dev/null || break
        sleep 0.01
    done
    ENDED=$(date +%s%N)
    kill -0 "$mame" 2>/dev/null && kill -9 "$mame"
    wait "$mame_shell"
    mame=""
}

# end_mame_then_off N=STATE...: waits for MAME to end and for the states
# it leaves; sets OFF, the milliseconds from MAME's end to them (negative
# when they came first), empty when they never came.
end_mame_then_off() {
    wait_for_states 25000 "$@" > "$work/off_seen" &
    local watcher=$!
    end_mame
    OFF=""
    wait "$watcher" && OFF=$((($(cat "$work/off_seen") - ENDED) / 1000000))
}

# The map of the real-MAME cases: pong's own lines for lamp1 (one of them
# for SI1 only) and neg; pongd's for lamp0; every game's for the rest.
cat > "$work/map" <<'EOF'
# lamps of every game
[*]
lamp0 1.1
lamp1 8.1
[pong]
lamp1 2.2
lamp1 3 @SI1   # both signals, on SI1 only
neg 4.1
[pongd]
lamp0 7.1
EOF

# pong sets lamp0, lamp1, a negative value, a name the map does not have
# and lamp0 off, 10 frames apart, while another client holds 1.2 and 5.1:
# the reports follow in order and leave those two alone, `?` shows what MAME
# sent, and the game's end switches off what the map drove.
case_name="real MAME pong: outputs applied in order through the map, others' signals kept, all off at the end"
if real_mame_usable "$case_name"; then
    problems=""
    connected=""
    OFF=""
    start_following 127.0.0.1:8000 "$work/map"
    "$send" --socket "$socket" 5.1=1 1.2=1 > /dev/null || problems="$problems the other client was refused;"
    if ! run_mame pong 3 "0 lamp0 1" "10 lamp1 1" "20 neg -2" "30 other 5" "40 lamp0 0"; then
        problems="$problems $MAME_FAILED;"
    elif ! wait_for_view "^mame connected 127.0.0.1:8000 game=pong$" 3; then
        problems="$problems no connection: $(mame_lines | tr '\n' '|');"
        end_mame
    else
        connected=$WAITED
        touch "$mame_dir/go"
        if wait_for_states 3000 0=1.2,2.2,4.1,5.1 1=1.2,2.2,3.1,3.2,4.1,5.1 > /dev/null; then
            expected="mame connected 127.0.0.1:8000 game=pong
mame-output lamp0 value=0 drives=1.1
mame-output lamp1 value=1 drives=2.2,3@SI1
mame-output neg value=-2 drives=4.1
mame-output other value=5 not-in-map"
            got=$(mame_lines)
            [ "$got" = "$expected" ] || problems="$problems during the game ? said: $(echo "$got" | tr '\n' '|');"
        else
            problems="$problems the game's last state never came;"
        fi
        end_mame_then_off 0=1.2,5.1 1=1.2,5.1
        if [ -z "$OFF" ]; then
            problems="$problems not all off after the game;"
        elif [ "$OFF" -gt 100 ]; then
            problems="$problems all off only $OFF ms after MAME ended;"
        fi
    fi
    problems="$problems$(states_are 0 1.2,5.1 1.1,1.2,5.1 1.1,1.2,2.2,5.1 1.1,1.2,2.2,4.1,5.1 1.2,2.2,4.1,5.1 1.2,5.1)"
    problems="$problems$(states_are 1 1.2,5.1 1.1,1.2,5.1 '?1.1,1.2,2.2,5.1' 1.1,1.2,2.2,3.1,3.2,5.1 \
        1.1,1.2,2.2,3.1,3.2,4.1,5.1 1.2,2.2,3.1,3.2,4.1,5.1 '?1.2,3.1,3.2,5.1' 1.2,5.1)"
    grep -q "game ended: pong" "$work/server.err" || problems="$problems mame_stop not seen: $(tr '\n' '|' < "$work/server.err");"
    wait_for_view "^mame waiting 127.0.0.1:8000 game=none$" 3 || problems="$problems after MAME: $(mame_lines | tr '\n' '|');"
    stop_server
    if [ -n "$OFF" ] && [ "$OFF" -lt 0 ]; then
        off_text="all off $((-OFF)) ms before MAME's process ended"
    else
        off_text="all off ${OFF:-?} ms after MAME's process ended"
    fi
    report_real "$case_name (MAME listened ${LISTENED:-?} ms after its start, the server ${connected:-?} ms later; $off_text)" "$problems"
fi

# pong, then pongd, with the server running throughout: each game's own
# section and [*] for the rest, all off between the games, the server
# connected within a second of each MAME's listener.
case_name="real MAME pong then pongd: each game's own section, all off between games, reconnected in time"
if real_mame_usable "$case_name"; then
    problems=""
    lags=""
    start_following 127.0.0.1:8000 "$work/map"
    for game in pong pongd; do
        if [ "$(port_8000_holder)" != none ]; then
            PORT_TAKEN=1
            break
        fi
        case $game in
        pong) in_game=("0=1.1,2.2" "1=1.1,2.2,3.1,3.2") ;;
        pongd) in_game=("0=7.1,8.1" "1=7.1,8.1") ;;
        esac
        if ! run_mame "$game" 2 "0 lamp0 1" "5 lamp1 1"; then
            problems="$problems $game: $MAME_FAILED;"
            continue
        fi
        if wait_for_view "^mame connected 127.0.0.1:8000 game=$game$" 3; then
            lags="$lags $game $WAITED ms,"
            [ "$WAITED" -le 1000 ] || problems="$problems $game: connected $WAITED ms after MAME listened;"
            touch "$mame_dir/go"
            wait_for_states 3000 "${in_game[@]}" > /dev/null || problems="$problems $game: its state never came;"
        else
            problems="$problems $game: no connection: $(mame_lines | tr '\n' '|');"
        fi
        end_mame_then_off 0=- 1=-
        [ -n "$OFF" ] && [ "$OFF" -le 100 ] || problems="$problems $game: not all off within 100 ms of its end (${OFF:-never});"
    done
    problems="$problems$(states_are 0 1.1 1.1,2.2 - 7.1 7.1,8.1 -)"
    problems="$problems$(states_are 1 1.1 '?1.1,2.2' 1.1,2.2,3.1,3.2 '?3.1,3.2' - 7.1 7.1,8.1 -)"
    stop_server
    report_real "$case_name (the server connected after MAME listened:${lags%,})" "$problems"
fi

# --- A fake MAME ---

# start_fake [PORT]: fake_mame.py on a loopback port of its own (or PORT),
# bound but not yet listening; sets fake, fake_in (its commands) and
# fake_port.
start_fake() {
    rm -f "$work/fake_port"
    exec {fake_in}> >(exec python3 "$here/mame/fake_mame.py" "$work/fake_port" "$@" 2> "$work/fake.err")
    fake=$!
    for _ in $(seq 200); do
        [ -s "$work/fake_port" ] && break
        sleep 0.02
    done
    fake_port=$(cat "$work/fake_port")
}

# to_fake COMMAND...: each a command line for the fake.
to_fake() { printf '%s\n' "$@" >&"$fake_in"; }

end_fake() {
    exec {fake_in}>&-
    kill -9 "$fake" 2>/dev/null
    wait "$fake" 2>/dev/null
    fake=""
}

# Records cut anywhere, every line end, and what MAME never sends: skipped,
# and the connection goes on; killed with half a record sent, what the map
# drove goes off and the half record is never applied.
cat > "$work/fake_map" <<'EOF'
[fake]
a 1.1
b 2.2
c 3
EOF
problems=""
start_fake
start_following "127.0.0.1:$fake_port" "$work/fake_map"
to_fake listen accept
wait_for_view "^mame connected" 3 || problems="$problems no connection;"
printf -v spaces '%1100s' ''
printf -v long_name '%1500s' ''
# Each record waits for the last one's report, as the controller's worker
# writes only the newest of the states that come at once.
for step in 'trickle mame_start = fake\r\na = 1\r\n|1.1' 'send b = 1\n|1.1,2.2' 'send c = 1\r|1.1,2.2,3.1,3.2'; do
    to_fake "${step%|*}"
    wait_for_states 3000 "0=${step#*|}" > /dev/null || problems="$problems not applied: ${step%|*};"
done
# Each of these would change what the controllers show, were it applied.
garbage=('a = zero' 'a = 0x' 'a = 0.0' 'c = 0'"$spaces" "${long_name// /x} = 0" 'a b = 0' '= 0' 'a\x00 = 0'
         '\x01\xff\x7f' 'a = 99999999999999999999' 'a == 0' 'zz = 0')
for record in "${garbage[@]}"; do
    to_fake "send $record\\r"
done
to_fake 'send b = 0\r\n'
wait_for_states 3000 0=1.1,3.1,3.2 > /dev/null || problems="$problems the record after the garbage was not applied;"
expected="mame connected 127.0.0.1:$fake_port game=fake
mame-output a value=1 drives=1.1
mame-output b value=0 drives=2.2
mame-output c value=1 drives=3
mame-output zz value=0 not-in-map"
got=$(mame_lines)
[ "$got" = "$expected" ] || problems="$problems after the garbage ? said: $(echo "$got" | tr '\n' '|');"
to_fake 'send a = 0\r' 'send b = 1'
wait_for_states 3000 0=3.1,3.2 > /dev/null || problems="$problems a = 0 not applied;"
sleep 0.1
kill -9 "$fake"
wait_for_states 3000 0=- 1=- > /dev/null || problems="$problems not all off after the fake was killed;"
wait_for_view "^mame waiting" 3 || problems="$problems not waiting after the fake was killed;"
sleep 0.2
for n in 0 1; do
    problems="$problems$(states_are "$n" 1.1 1.1,2.2 1.1,2.2,3.1,3.2 1.1,3.1,3.2 3.1,3.2 -)"
done
end_fake
stop_server
report "records cut byte by byte, CR, LF, CR LF, garbage, overlong, no number, unknown name; killed mid-record: off, the half record never applied" "$problems"

# Nothing on the port: one log line, next to no processor time; the fake's
# listener is found within a second.
problems=""
start_fake
start_following "127.0.0.1:$fake_port" "$work/fake_map"
cpu_time() {
    local fields
    read -r -a fields <<< "$(sed 's/^.*) //' "/proc/$server/stat")"
    echo $((fields[11] + fields[12]))  # utime and stime, in clock ticks
}
sleep 0.5
before=$(cpu_time)
sleep 3
used=$(($(cpu_time) - before))
ticks=$(getconf CLK_TCK)
[ $((used * 1000 / ticks)) -le 30 ] || problems="$problems $((used * 1000 / ticks)) ms of processor time in 3 s;"
lines=$(grep -c "waiting for MAME" "$work/server.err")
[ "$lines" -eq 1 ] || problems="$problems $lines lines about waiting: $(tr '\n' '|' < "$work/server.err");"
to_fake listen
wait_for_view "^mame connected 127.0.0.1:$fake_port game=none$" 3 || problems="$problems no connection;"
[ "${WAITED:-9999}" -le 1000 ] || problems="$problems connected $WAITED ms after the listener came;"
end_fake
stop_server
report "nothing on the port for 3 s: one log line, $((used * 1000 / ticks)) ms of processor time; connected $WAITED ms after the listener came" "$problems"

# The map read afresh at each game's start: a faulty line logged once with
# its number, not again for the same file; an edit followed from the next
# game on.
problems=""
printf '# the first map\n[*]\nm 5.1\nbad 33\n' > "$work/edited_map"
start_fake
start_following "127.0.0.1:$fake_port" "$work/edited_map"
to_fake listen accept
wait_for_view "^mame connected" 3 || problems="$problems no connection;"
for game in 1 2 3; do
    driven=5.1
    if [ "$game" = 3 ]; then
        printf '# the second map\n[*]\nm 6.2\n\nbad 33\n' > "$work/edited_map"
        driven=6.2
    fi
    to_fake 'send mame_start = fake\rm = 1\r'
    wait_for_states 3000 "0=$driven" > /dev/null || problems="$problems game $game: $driven not driven;"
    to_fake 'send mame_stop = 1\r'
    wait_for_states 3000 0=- > /dev/null || problems="$problems game $game: not off at mame_stop;"
done
problems="$problems$(states_are 0 5.1 - 5.1 - 6.2 -)"
faults=$(grep "MAME map line" "$work/server.err")
expected="setoutputs-serve: MAME map line 4: an output outside 1 to 32: bad 33 (ignored)
setoutputs-serve: MAME map line 5: an output outside 1 to 32: bad 33 (ignored)"
[ "$faults" = "$expected" ] || problems="$problems the faults logged: $(echo "$faults" | tr '\n' '|');"
end_fake
stop_server
report "the map read at each game's start: an edit followed, a faulty line logged once per edit with its number" "$problems"

# Another user's listener on MAME's port, there before MAME: any local user
# may listen on a loopback port. It is refused before a byte is read
# (nothing it sends is written), said once however often it is tried again
# at the usual pace, and MAME of our own on the same port is then followed.
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv > /dev/null; then
    echo "skipped: another user's listener on MAME's port (it needs root and setpriv to act as user 65534)"
else
    problems=""
    # The script is given as text: user 65534 may not be allowed into the
    # source tree, nor into the test's folder (its port comes on standard
    # output).
    rm -f "$work/stranger_port"
    exec {stranger_in}> >(exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
        env PATH=/usr/bin:/bin python3 -c "$(cat "$here/mame/fake_mame.py")" - \
        > "$work/stranger_port" 2> "$work/stranger.err")
    stranger=$!
    for _ in $(seq 200); do
        grep -q '^[0-9]*$' "$work/stranger_port" 2> /dev/null && [ "$(wc -l < "$work/stranger_port")" -eq 1 ] && break
        sleep 0.02
    done
    port=$(cat "$work/stranger_port")
    printf '%s\n' listen 'greet mame_start = fake\ra = 1\rb = 1\r' >&"$stranger_in"
    start_following "127.0.0.1:$port" "$work/fake_map"
    refusal="MAME: refused the listener on 127.0.0.1:$port: it belongs to another user (uid 65534)"
    for _ in $(seq 150); do
        grep -qF "$refusal" "$work/server.err" && break
        sleep 0.02
    done
    # Tried again at the usual pace (twice a second) meanwhile.
    sleep 2
    tries=$(grep -c '^accepted$' "$work/stranger.err")
    [ "$tries" -ge 2 ] || problems="$problems the stranger was connected to $tries times in 2 s;"
    refusals=$(grep -cF "$refusal" "$work/server.err")
    [ "$refusals" -eq 1 ] || problems="$problems $refusals refusals logged: $(tr '\n' '|' < "$work/server.err");"
    mame_lines | grep -q "^mame waiting 127.0.0.1:$port game=none$" || problems="$problems ? said: $(mame_lines | tr '\n' '|');"
    problems="$problems$(states_are 0)$(states_are 1)"
    exec {stranger_in}>&-
    kill -9 "$stranger" 2>/dev/null
    wait "$stranger" 2>/dev/null
    stranger=""
    start_fake "$port"
    [ "$fake_port" = "$port" ] || problems="$problems our fake took port $fake_port, not $port: $(cat "$work/fake.err");"
    to_fake listen accept
    wait_for_view "^mame connected 127.0.0.1:$port game=none$" 3 || problems="$problems ours not followed;"
    to_fake 'send mame_start = fake\ra = 1\r'
    wait_for_states 3000 0=1.1 1=1.1 > /dev/null || problems="$problems ours not obeyed;"
    problems="$problems$(states_are 0 1.1)$(states_are 1 1.1)"
    end_fake
    stop_server
    report "another user's listener on MAME's port: refused, nothing it sent written, said once in $tries tries; then MAME of our own followed" "$problems"
fi

# MAME's window messages are Windows' own: asked for here, the server
# refuses to start.
got=$("$serve" --socket "$work/windows.sock" --mame windows 2>&1)
status=$?
report "--mame windows is refused at the start on Linux" \
    "$([ "$status" -eq 64 ] && grep -q "window messages exist on Windows only" <<< "$got" && [ ! -e "$work/windows.sock" ] ||
       echo "exit status $status: $got")"

report_summary "setoutputs-serve following MAME"

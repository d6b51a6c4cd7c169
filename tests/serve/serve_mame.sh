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
trap '[ -n "$mame" ] && kill -9 "$mame" 2>/dev/null; [ -n "$fake" ] && kill -9 "$fake" 2>/dev/null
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

# wait_for_states TIMEOUT_MS SINCE_NS N=STATE...: until the last state of
# each stand-in/N is its STATE; prints the milliseconds since SINCE_NS.
wait_for_states() { python3 "$here/mame/reports.py" wait "$reports" "$@"; }

# --- Real MAME ---

mame_program=$(command -v mame || { [ -x /usr/games/mame ] && echo /usr/games/mame; })

port_8000_listening() {
    local tables=()
    for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] && tables+=("$table")
    done
    awk '$2 ~ /:1F40$/ && $4 == "0A" { found = 1 } END { exit !found }' "${tables[@]}"
}

# real_mame_usable: true when MAME can run here; else says why, and fails
# the case (no mame) or skips it (port 8000 taken).
real_mame_usable() {
    if [ -z "$mame_program" ]; then
        report "$1" "mame is not installed (looked in PATH and /usr/games)"
        return 1
    fi
    if port_8000_listening; then
        echo "skipped: port 8000 is in use by another program: $1"
        return 1
    fi
}

# run_mame GAME SECONDS PLAN_LINE...: MAME in the background running GAME
# for SECONDS emulated seconds, its outputs set by set_outputs.lua from the
# plan once $mame_dir/go exists; waits up to 10 s for its listener. Sets
# mame, mame_dir and LISTENED (milliseconds from its start to its listener);
# MAME that does not listen is ended.
# MAME reads no ini file (-noreadconfig), and everything it writes (cfg,
# snapshot, nvram, a shader cache) lands in the test's folder.
run_mame() {
    local game=$1 seconds=$2 start
    shift 2
    mame_dir=$work/mame-$game
    mkdir -p "$mame_dir/home" "$mame_dir/roms"
    printf '%s\n' "$@" > "$mame_dir/plan"
    start=$(now_ms)
    (
        cd "$mame_dir" || exit 1
        ulimit -c 0
        exec env HOME="$mame_dir/home" XDG_CONFIG_HOME="$mame_dir/home/config" \
            XDG_CACHE_HOME="$mame_dir/home/cache" XDG_DATA_HOME="$mame_dir/home/data" \
            MESA_SHADER_CACHE_DISABLE=true MESA_GLSL_CACHE_DISABLE=true \
            SERVE_MAME_PLAN="$mame_dir/plan" SERVE_MAME_GO="$mame_dir/go" \
            "$mame_program" "$game" -noreadconfig -noplugins -rompath "$mame_dir/roms" \
            -inipath "$mame_dir" -homepath "$mame_dir" -cfg_directory "$mame_dir/cfg" \
            -nvram_directory "$mame_dir/nvram" -snapshot_directory "$mame_dir/snap" \
            -state_directory "$mame_dir/sta" -video none -sound none -skip_gameinfo \
            -output network -seconds_to_run "$seconds" -autoboot_script "$here/mame/set_outputs.lua"
    ) > "$mame_dir/out" 2>&1 &
    mame=$!
    until port_8000_listening; do
        LISTENED=$(($(now_ms) - start))
        if [ "$LISTENED" -ge 10000 ] || ! kill -0 "$mame" 2>/dev/null; then
            kill -9 "$mame" 2>/dev/null
            end_mame
            return 1
        fi
        sleep 0.01
    done
    LISTENED=$(($(now_ms) - start))
}

# end_mame: waits for MAME to end (its exit status is not looked at: this
# MAME crashes now and then while exiting after an -autoboot_script, after
# it has said mame_stop). Sets ENDED (time.time_ns() then).
end_mame() {
    wait "$mame"
    ENDED=$(date +%s%N)
    mame=""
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

# pong sets lamp0, lamp1, a negative value, lamp0 off and a name the map
# does not have, 10 frames apart, while another client holds 1.2 and 5.1:
# the reports follow in order and leave those two alone, `?` shows what MAME
# sent, and the end of the game switches off what the map drove.
case_name="real MAME pong: outputs applied in order through the map, others' signals kept, all off at the end"
if real_mame_usable "$case_name"; then
    problems=""
    start_following 127.0.0.1:8000 "$work/map"
    "$send" --socket "$socket" 5.1=1 1.2=1 > /dev/null || problems="$problems the other client was refused;"
    if ! run_mame pong 3 "0 lamp0 1" "10 lamp1 1" "20 neg -2" "30 other 5" "40 lamp0 0"; then
        problems="$problems MAME did not listen: $(tail -n 3 "$mame_dir/out" | tr '\n' '|');"
    elif ! wait_for_view "^mame connected 127.0.0.1:8000 game=pong$" 3; then
        problems="$problems no connection: $(mame_lines | tr '\n' '|');"
    else
        connected=$WAITED
        touch "$mame_dir/go"
        if wait_for_states 3000 "$(date +%s%N)" 0=1.2,2.2,4.1,5.1 1=1.2,2.2,3.1,3.2,4.1,5.1 > /dev/null; then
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
    fi
    [ -n "$mame" ] && end_mame
    off=$(wait_for_states 2000 "$ENDED" 0=1.2,5.1 1=1.2,5.1) || problems="$problems not all off after the game;"
    [ -n "$off" ] && [ "$off" -gt 100 ] && problems="$problems off $off ms after MAME ended;"
    problems="$problems$(states_are 0 1.2,5.1 1.1,1.2,5.1 1.1,1.2,2.2,5.1 1.1,1.2,2.2,4.1,5.1 1.2,2.2,4.1,5.1 1.2,5.1)"
    problems="$problems$(states_are 1 1.2,5.1 1.1,1.2,5.1 '?1.1,1.2,2.2,5.1' 1.1,1.2,2.2,3.1,3.2,5.1 \
        1.1,1.2,2.2,3.1,3.2,4.1,5.1 1.2,2.2,3.1,3.2,4.1,5.1 '?1.2,3.1,3.2,5.1' 1.2,5.1)"
    grep -q "game ended: pong" "$work/server.err" || problems="$problems no mame_stop seen: $(tr '\n' '|' < "$work/server.err");"
    wait_for_view "^mame waiting 127.0.0.1:8000 game=none$" 3 || problems="$problems after MAME: $(mame_lines | tr '\n' '|');"
    stop_server
    report "$case_name (MAME listened ${LISTENED:-?} ms after its start, the server connected ${connected:-?} ms later, all off ${off:-?} ms after MAME ended)" "$problems"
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
        port_8000_listening && { problems="$problems port 8000 taken before $game;"; break; }
        case $game in
        pong) last_state="0=1.1,2.2 1=1.1,2.2,3.1,3.2" ;;
        pongd) last_state="0=7.1,8.1 1=7.1,8.1" ;;
        esac
        if ! run_mame "$game" 2 "0 lamp0 1" "5 lamp1 1"; then
            problems="$problems $game: MAME did not listen: $(tail -n 3 "$mame_dir/out" | tr '\n' '|');"
        elif ! wait_for_view "^mame connected 127.0.0.1:8000 game=$game$" 3; then
            problems="$problems $game: no connection: $(mame_lines | tr '\n' '|');"
        else
            lags="$lags $game ${WAITED} ms"
            [ "$WAITED" -le 1000 ] || problems="$problems $game: connected $WAITED ms after MAME listened;"
            touch "$mame_dir/go"
            # shellcheck disable=SC2086  # one argument per controller
            wait_for_states 3000 "$(date +%s%N)" $last_state > /dev/null ||
                problems="$problems $game: its state never came;"
        fi
        [ -n "$mame" ] && end_mame
        wait_for_states 2000 "$ENDED" 0=- 1=- > /dev/null || problems="$problems $game: not all off after it;"
    done
    problems="$problems$(states_are 0 1.1 1.1,2.2 - 7.1 7.1,8.1 -)"
    problems="$problems$(states_are 1 1.1 '?1.1,2.2' 1.1,2.2,3.1,3.2 '?3.1,3.2' - 7.1 7.1,8.1 -)"
    stop_server
    report "$case_name (connected after:$lags)" "$problems"
fi

# --- A fake MAME ---

# start_fake: fake_mame.py on a loopback port of its own, bound but not yet
# listening; sets fake, fake_in (its commands) and fake_port.
start_fake() {
    rm -f "$work/fake_port"
    exec {fake_in}> >(exec python3 "$here/mame/fake_mame.py" "$work/fake_port" 2> "$work/fake.err")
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
to_fake 'trickle mame_start = fake\r\na = 1\r\n' 'send b = 1\n' 'send c = 1\r'
wait_for_states 3000 "$(date +%s%N)" 0=1.1,2.2,3.1,3.2 > /dev/null || problems="$problems byte by byte, LF, CR;"
# Each of these would change what the controllers show, were it applied.
garbage=('a = zero' 'a = 0x' 'a = 0.0' 'c = 0'"$spaces" "${long_name// /x} = 0" 'a b = 0' '= 0' 'a\x00 = 0'
         '\x01\xff\x7f' 'a = 99999999999999999999' 'a == 0' 'zz = 0')
for record in "${garbage[@]}"; do
    to_fake "send $record\\r"
done
to_fake 'send b = 0\r\n'
wait_for_states 3000 "$(date +%s%N)" 0=1.1,3.1,3.2 > /dev/null || problems="$problems the record after the garbage was not applied;"
view=$(mame_lines)
[[ $view == *"mame connected 127.0.0.1:$fake_port game=fake"* && $view == *"mame-output zz value=0 not-in-map"* ]] ||
    problems="$problems after the garbage ? said: $(echo "$view" | tr '\n' '|');"
to_fake 'send a = 0\r' 'send b = 1'
wait_for_states 3000 "$(date +%s%N)" 0=3.1,3.2 > /dev/null || problems="$problems a = 0 not applied;"
sleep 0.1
kill -9 "$fake"
wait_for_states 3000 "$(date +%s%N)" 0=- 1=- > /dev/null || problems="$problems not all off after the fake was killed;"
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
    if [ "$game" = 3 ]; then
        printf '# the second map\n[*]\nm 6.2\n\nbad 33\n' > "$work/edited_map"
    fi
    to_fake 'send mame_start = fake\rm = 1\r'
    wait_for_states 3000 "$(date +%s%N)" 0=$([ "$game" = 3 ] && echo 6.2 || echo 5.1) > /dev/null ||
        problems="$problems game $game: not driven;"
    to_fake 'send mame_stop = 1\r'
    wait_for_states 3000 "$(date +%s%N)" 0=- > /dev/null || problems="$problems game $game: not off at mame_stop;"
done
problems="$problems$(states_are 0 5.1 - 5.1 - 6.2 -)"
faults=$(grep "MAME map line" "$work/server.err")
expected="setoutputs-serve: MAME map line 4: an output outside 1 to 32: bad 33 (ignored)
setoutputs-serve: MAME map line 5: an output outside 1 to 32: bad 33 (ignored)"
[ "$faults" = "$expected" ] || problems="$problems the faults logged: $(echo "$faults" | tr '\n' '|');"
end_fake
stop_server
report "the map read at each game's start: an edit followed, a faulty line logged once per edit with its number" "$problems"

report_summary "setoutputs-serve following MAME"

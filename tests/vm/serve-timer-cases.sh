# Sourced in the test VM after serve-cases.sh: pulses and blinks that the
# server times, and the state after a restart (--initial last), against the
# virtual controllers, each report's arrival timed (virtual_controller
# --times: "hidgN: BYTES @MS").

TIMED=/tmp/timed-reports
OFF="00 00 00 00 00 00 00 00 00"

# listen_timed COUNT: one timed reader of /dev/hidg0..COUNT-1 into $TIMED.
listen_timed() {
    listen "$1" "$TIMED" --times
    TIMED_LISTENER=$LISTENER
}
stop_timed() {
    kill "$TIMED_LISTENER" 2> /dev/null
    wait "$TIMED_LISTENER" 2> /dev/null
}
# timed N: controller N's reports, "BYTES@MS" each.
timed() {
    sed -n "s/^hidg$1: \(.*\) @\(.*\)$/\1@\2/p" "$TIMED"
}
stop_server() {
    kill -TERM "$SERVER"
    wait "$SERVER"
}

# A pulse on two controllers: on at once, off 500 ms later, how late.
problems=""
plug 2
listen_timed 2
printf 'interlock 9.1 9.2 wait 300ms\nmax-on 10.1 400ms\n' > /tmp/serve/rules.txt
start_server --rules /tmp/serve/rules.txt
"$SEND" --socket "$SOCKET" 17.1=1/500ms > /dev/null || problems="$problems setoutputs-send: $?;"
sleep 1
lateness=""
for node in 0 1; do
    got=$(timed "$node" | awk -F@ -v on="00 00 00 00 00 00 01 00 00" -v off="$OFF" '
        NR == 1 && $1 == on { start = $2 }
        NR == 2 && $1 == off && start { printf "%d", $2 - start - 500; ok = 1 }
        END { if (NR != 2 || !ok) printf "bad" }')
    case "$got" in
    bad) problems="$problems hidg$node: $(timed "$node" | tr '\n' '|');" ;;
    *) lateness="$lateness $got"
       # The on edge is timed as the controller took it, which a busy host's
       # emulated USB can delay: the end then looks early by as much.
       [ "$got" -ge -120 ] && [ "$got" -le 100 ] || problems="$problems hidg$node off $got ms late;" ;;
    esac
done
echo "E2E NOTE serve: a pulse of 500 ms, its end late by (ms):$lateness"
case_result "serve: a pulse's two edges on both controllers, its end on time (late by$lateness ms)" "$problems"

# Two signals blinking from one line, 100 ms on and 200 ms off: every report
# has both or neither; each within 120 ms of where the rhythm from the first
# puts it (the emulated guest, even idle, is late by up to 90 ms now and
# then; it never drifts); a plain request ends the blink.
problems=""
: > "$TIMED"
"$SEND" --socket "$SOCKET" 17.1=blink/100ms,200ms 18.2=blink/100ms,200ms > /dev/null
sleep 1.5
"$SEND" --socket "$SOCKET" 17.1=0 18.2=0 > /dev/null
sleep 0.1
ended=$(wc -l < "$TIMED")
sleep 0.8
[ "$(wc -l < "$TIMED")" -eq "$ended" ] || problems="$problems reports after the plain request: $(tail -n 3 "$TIMED" | tr '\n' '|');"
latest=""
for node in 0 1; do
    got=$(timed "$node" | awk -F@ -v on="00 00 00 00 02 00 01 00 00" -v off_report="$OFF" '
        $1 != on && $1 != off_report { bad = bad " half: " $1 }
        NR > 1 && $1 == previous { bad = bad " twice: " $1 }
        { at[NR] = $2; value[NR] = $1 }
        $1 == on { ons++ }
        { previous = $1 }
        END {
            # An on is due 300 ms per cycle after the first, an off 100 ms
            # after that; a report the emulated USB held up may skip edges,
            # but never leaves the rhythm. The last is the plain request.
            for (k = 2; k < NR; k++) {
                off = (at[k] - at[1] - (value[k] == on ? 0 : 100)) % 300
                if (off < 0) off += 300
                if (off > 150) off = 300 - off
                if (off > worst) worst = off
                if (off > 120) bad = bad " report " k " " int(off) " ms off"
            }
            if (ons < 4) bad = bad " on " ons " times"
            if (previous != off_report) bad = bad " ended on"
            printf "%d%s", worst, bad
        }')
    latest="$latest ${got%% *}"
    case "$got" in *" "*) problems="$problems hidg$node:${got#* };" ;; esac
done
echo "E2E NOTE serve: two blinking signals, the farthest from the rhythm (ms):$latest"
case_result "serve: two signals blinking from one line stay in step, on time; a plain request ends them" "$problems"

# A client gone mid-pulse: the pulse ends all the same.
problems=""
: > "$TIMED"
(echo 5.1=1/600ms; sleep 5) | "$SEND" --socket "$SOCKET" --lines > /dev/null &
client=$!
sleep 0.2
kill "$client" 2> /dev/null
wait "$client" 2> /dev/null
sleep 0.8
got=$(timed 0 | awk -F@ -v on="00 00 10 00 00 00 00 00 00" -v off="$OFF" '
    NR == 1 && $1 == on { start = $2 }
    NR == 2 && $1 == off && start { gap = $2 - start; if (gap >= 580 && gap <= 700) ok = 1 }
    END { if (NR != 2 || !ok) print "bad" }')
[ -z "$got" ] || problems="$problems hidg0: $(timed 0 | tr '\n' '|');"
case_result "serve: a pulse ends on time after its client is gone" "$problems"

# The rules at the controllers: 9.1 on, then 9.2 with 10.1: 9.1 off in that
# report, 9.2 on once 9.1 has been off 300 ms, 10.1 cut 400 ms after it came
# on; how late each. Both are measured from the report that switched 9.1
# off, which the emulated USB of a busy host may hold up by 100 ms and more,
# so that what follows seems early by as much.
problems=""
: > "$TIMED"
"$SEND" --socket "$SOCKET" 9.1=1 > /dev/null
tries=0
while { [ -z "$(timed 0)" ] || [ -z "$(timed 1)" ]; } && [ "$tries" -lt 30 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
"$SEND" --socket "$SOCKET" 9.2=1 10.1=1 > /dev/null
sleep 0.8
lateness=""
for node in 0 1; do
    got=$(timed "$node" | awk -F@ '
        { value[NR] = $1; at[NR] = $2 }
        END {
            if (NR != 4 || value[1] != "00 00 00 01 00 00 00 00 00" || value[2] != "00 00 00 02 00 00 00 00 00" ||
                value[3] != "00 01 00 02 00 00 00 00 00" || value[4] != "00 01 00 00 00 00 00 00 00")
                print "bad"
            else
                printf "%d %d", at[3] - at[2] - 300, at[4] - at[2] - 400
        }')
    case "$got" in
    bad) problems="$problems hidg$node: $(timed "$node" | tr '\n' '|');" ;;
    *) lateness="$lateness $got;"
       set -- $got
       [ "$1" -ge -120 ] && [ "$1" -le 150 ] && [ "$2" -ge -120 ] && [ "$2" -le 150 ] ||
           problems="$problems hidg$node: $(timed "$node" | tr '\n' '|');" ;;
    esac
done
"$SEND" --socket "$SOCKET" 9.2=0 > /dev/null
echo "E2E NOTE serve: an interlock's wait of 300 ms and a max-on of 400 ms, late by (ms):$lateness"
case_result "serve: rules at the controllers: an interlock's newcomer after its wait, a max-on cut (late by$lateness ms)" "$problems"

# A blink of 250 ms while another client floods another signal: the blink
# keeps its rhythm. Each edge a controller gets lies within 120 ms of where
# the rhythm from the first puts it; a controller whose write the emulated
# USB holds up meanwhile skips the edges it missed and gets the newest state,
# as it should (counted, and at most a second without an edge). (That a
# flood is taken a few requests at a time is shown exactly by a unit test.)
problems=""
: > "$TIMED"
awk 'BEGIN { for (i = 0; i < 3000; i++) print "1.1=" i % 2 }' > /tmp/flood
began=$(uptime_ms)
"$SEND" --socket "$SOCKET" 20.1=blink/250ms > /dev/null
"$SEND" --socket "$SOCKET" --lines < /tmp/flood > /dev/null
flooded=$(($(uptime_ms) - began))
while [ $(($(uptime_ms) - began)) -lt 2500 ]; do sleep 0.1; done
"$SEND" --socket "$SOCKET" 20.1=0 > /dev/null
sleep 0.3
for node in 0 1; do
    # The blink's edges, but for the last, which the plain request made.
    got=$(timed "$node" | awk -F@ '
        {
            split($1, b, " ")
            blink = b[7] == "08"
            if (NR > 1 && blink != was)
                edge[++edges] = $2
            was = blink
        }
        END {
            for (e = 2; e < edges; e++) {
                off = (edge[e] - edge[1]) % 250
                if (off > 125) off = 250 - off
                if (off > worst) worst = off
                if (off > 120) bad = bad " edge " e " " int(off) "ms off"
                gap = edge[e] - edge[e - 1]
                skipped += int((gap + 125) / 250) - 1
                if (gap > 1000) bad = bad " " int(gap) "ms without an edge"
            }
            if (edges < 5) print "only " edges " edges"
            else if (bad != "") print "off the rhythm:" bad
            else print "within " int(worst) " ms of the rhythm, " skipped " edges skipped"
        }')
    case "$got" in within*) echo "E2E NOTE serve: blink under a flood of $flooded ms, hidg$node: $got"; got="" ;; esac
    [ -z "$got" ] || problems="$problems hidg$node: $got;"
done
case_result "serve: a blink keeps its rhythm while another client floods another signal" "$problems"

# Unplugged during a pulse: back after its end, the controller shows the end.
problems=""
"$SEND" --socket "$SOCKET" 0 > /dev/null
"$SEND" --socket "$SOCKET" 5.2=1/1s > /dev/null
sleep 0.2
stop_timed
plug 1
listen_timed 1
sleep 1.3
[ "$(timed 0 | tail -n 1 | cut -d@ -f1)" = "$OFF" ] || problems="$problems hidg0: $(timed 0 | tr '\n' '|');"
stop_timed
plug 2
listen_timed 2
tries=0
while [ -z "$(timed 1)" ] && [ "$tries" -lt 30 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
[ "$(timed 1 | head -n 1 | cut -d@ -f1)" = "$OFF" ] || problems="$problems hidg1 back with '$(timed 1 | tr '\n' '|')';"
case_result "serve: a controller unplugged during a pulse comes back with its end" "$problems"
stop_server

# --initial last: after SIGTERM, after kill -9 at random moments of a stream
# of states, and after a damaged file.
STATE_FILE=/tmp/serve/state
rm -f "$STATE_FILE" "$STATE_FILE.bad"
# first_in N REPORT: controller N's first report is REPORT within 1 s of
# START (uptime_ms).
first_in() {
    while [ -z "$(timed "$1")" ] && [ $(($(uptime_ms) - START)) -lt 1500 ]; do
        sleep 0.02
    done
    first=$(timed "$1" | head -n 1)
    [ "${first%@*}" = "$2" ] && [ $(($(uptime_ms) - START)) -le 1000 ]
}
# restored_in N: the server said it restored the states, and controller N's
# first report arrived within 1 s of START; that report in FIRST.
restored_in() {
    while ! grep -q "states are restored from $STATE_FILE" /tmp/serve.err && [ $(($(uptime_ms) - START)) -lt 2000 ]; do
        sleep 0.02
    done
    while [ -z "$(timed "$1")" ] && [ $(($(uptime_ms) - START)) -lt 1500 ]; do
        sleep 0.02
    done
    FIRST=$(timed "$1" | head -n 1)
    grep -q "states are restored from $STATE_FILE" /tmp/serve.err && [ -n "$FIRST" ] &&
        [ $(($(uptime_ms) - START)) -le 1000 ]
}
problems=""
start_server --initial last --state-file "$STATE_FILE"
"$SEND" --socket "$SOCKET" --to VOC0 1.1=1 2.1=1/10s > /dev/null
"$SEND" --socket "$SOCKET" --to VOC1 3.2=1 4.1=blink > /dev/null
stop_server
listen_timed 2
START=$(uptime_ms)
start_server --initial last --state-file "$STATE_FILE"
restored_in 0 && [ "${FIRST%@*}" = "00 00 01 00 00 00 00 00 00" ] \
    || problems="$problems hidg0: '$FIRST' $(head -c 300 /tmp/serve.err);"
first_in 1 "04 00 00 00 00 00 00 00 00" || problems="$problems hidg1: $(timed 1 | head -n 2 | tr '\n' '|');"
case_result "serve --initial last after SIGTERM: each controller back within 1 s, the pulse ended, the blink off" "$problems"

problems=""
previous="00 00 01 00 00 00 00 00 00"
run=1
while [ "$run" -le 5 ]; do
    i=0
    until=$(($(uptime_ms) + 300 + RANDOM % 1700))
    while [ "$(uptime_ms)" -lt "$until" ]; do
        "$SEND" --socket "$SOCKET" --to VOC0 "$(channel_state $((i % 32)))" > /dev/null
        i=$((i + 1))
    done
    kill -9 "$SERVER"
    wait "$SERVER" 2> /dev/null
    stop_timed
    listen_timed 2
    START=$(uptime_ms)
    start_server --initial last --state-file "$STATE_FILE"
    restored_in 0 || problems="$problems run $run: not restored within 1 s: '$FIRST' $(head -c 300 /tmp/serve.err);"
    # One of the states sent (by this run, or the state the run before
    # brought back, when the kill came before this run's first writing).
    kept=""
    [ "${FIRST%@*}" = "$previous" ] && kept=previous
    previous=${FIRST%@*}
    k=0
    while [ "$k" -lt 32 ] && [ -z "$kept" ]; do
        [ "${FIRST%@*}" = "$(channel_report "$k")" ] && kept=$k
        k=$((k + 1))
    done
    [ -n "$kept" ] || problems="$problems run $run: back with '$FIRST', no state sent;"
    [ ! -e "$STATE_FILE.bad" ] || problems="$problems run $run: set aside;"
    run=$((run + 1))
done
case_result "serve --initial last after kill -9 at 5 random moments of a stream: the file whole, back within 1 s" "$problems"
stop_server

problems=""
echo "setoutputs state 1" > "$STATE_FILE"
stop_timed
listen_timed 2
START=$(uptime_ms)
start_server --initial last --state-file "$STATE_FILE"
first_in 0 "$OFF" && first_in 1 "$OFF" || problems="$problems reports: $(tr '\n' '|' < "$TIMED");"
grep -q "set aside as $STATE_FILE.bad" /tmp/serve.err || problems="$problems not said: $(head -c 300 /tmp/serve.err);"
[ -e "$STATE_FILE.bad" ] || problems="$problems not set aside;"
case_result "serve --initial last with a damaged file: set aside, every controller all off" "$problems"
stop_server
stop_timed

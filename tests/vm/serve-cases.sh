# Sourced in the test VM by e2e-cases.sh: setoutputs-serve over its real
# socket against the same virtual controllers, with setoutputs-send as the
# client. The guest runs no udevd: the server hears of controllers straight
# from the kernel.

SERVE=/opt/setoutputs/setoutputs-serve
SEND=/opt/setoutputs/setoutputs-send
cp /guest/setoutputs-serve "$SERVE"
cp /guest/setoutputs-send "$SEND"
chmod +x "$SERVE" "$SEND"
mkdir -p /tmp/serve
chmod 700 /tmp/serve
SOCKET=/tmp/serve/setoutputs.sock

# listen_each COUNT: one virtual controller process per controller, so that
# one can be stopped alone; reports go to /tmp/serve-reports.
listen_each() {
    : > /tmp/serve-reports
    LISTENERS=""
    i=0
    while [ "$i" -lt "$1" ]; do
        /guest/virtual_controller "/dev/hidg$i" >> /tmp/serve-reports &
        LISTENERS="$LISTENERS $!"
        i=$((i + 1))
    done
}

stop_listeners() {
    # shellcheck disable=SC2086
    kill $LISTENERS 2>/dev/null
    # shellcheck disable=SC2086
    wait $LISTENERS 2>/dev/null
    LISTENERS=""
}

# last_report N: the last report controller N received.
last_report() {
    sed -n "s/^hidg$1: //p" /tmp/serve-reports | tail -n 1
}

# wait_for_report N REPORT [TENTHS]: true once controller N's last report is
# REPORT, within TENTHS tenths of a second (default 50).
wait_for_report() {
    tries=0
    while [ "$(last_report "$1")" != "$2" ]; do
        [ "$tries" -lt "${3:-50}" ] || return 1
        sleep 0.1
        tries=$((tries + 1))
    done
}

start_server() {
    "$SERVE" --socket "$SOCKET" "$@" 2> /tmp/serve.err &
    SERVER=$!
    tries=0
    while [ ! -S "$SOCKET" ] && [ "$tries" -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
}

plug 2
listen_each 2
start_server
problems=""
reply=$("$SEND" --socket "$SOCKET" --list)
[ "$(echo "$reply" | grep -c '^controller open /dev/hidraw[0-9] state=none serial=VOC[01]$')" -eq 2 ] \
    || problems="$problems listed '$reply';"
"$SEND" --socket "$SOCKET" 1020 || problems="$problems setoutputs-send exit status $?;"
wait_for_report 0 "$REPORT_1020" && wait_for_report 1 "$REPORT_1020" \
    || problems="$problems received [$(tr '\n' '|' < /tmp/serve-reports)];"
case_result "serve: two controllers get a state" "$problems"

# 10 000 states on one connection; the last must be on every controller.
problems=""
: > /tmp/serve-reports
i=0
awk 'BEGIN { for (i = 0; i < 9999; i++) printf "%d\n", i; print "33000000000000000000000000000003" }' > /tmp/burst
"$SEND" --socket "$SOCKET" --lines < /tmp/burst > /tmp/burst.replies || problems="$problems exit status $?;"
[ "$(grep -c '^ok 2$' /tmp/burst.replies)" -eq 10000 ] || problems="$problems replies: $(sort /tmp/burst.replies | uniq -c | head -3);"
BURST_LAST="03 00 03 00 00 80 00 80 00"
wait_for_report 0 "$BURST_LAST" && wait_for_report 1 "$BURST_LAST" \
    || problems="$problems last reports '$(last_report 0)' '$(last_report 1)';"
received=$(wc -l < /tmp/serve-reports)
sed 's/^hidg[01]: //' /tmp/serve-reports | grep -vqE '^([0-9a-f]{2} ){8}00$' && problems="$problems a torn report;"
case_result "serve: a burst of 10 000 states ends with the last on every controller ($received reports)" "$problems"

# Unplugged (its gadget unbound), a state sent meanwhile, plugged back: the
# controller gets the current state within a second of the kernel's notice.
problems=""
stop_listeners
plug 1
listen_each 1
reply=$("$SEND" --socket "$SOCKET" --lines <<'LINES'
1
?
LINES
)
echo "$reply" | grep -Eq '^controller (absent|closing) /dev/hidraw[0-9] state=33000000000000000000000000000003 serial=VOC1$' \
    || problems="$problems the unplugged controller is not listed as absent: '$reply';"
echo "$reply" | grep -q '^ok 1$' || problems="$problems '$reply';"
wait_for_report 0 "00 00 01 00 00 00 00 00 00" || problems="$problems controller 0 got '$(last_report 0)';"
stop_listeners
plug 2
listen_each 2
wait_for_report 1 "00 00 01 00 00 00 00 00 00" 20 \
    || problems="$problems controller 1 got '$(last_report 1)' within 2 s of its return;"
case_result "serve: a replugged controller gets the current state" "$problems"

# Controller 1 stops taking reports (its reader stopped, its queue fills):
# controller 0 goes on getting every state at once; controller 1's writes
# time out, and once it takes reports again it gets the last state.
problems=""
set -- $LISTENERS
kill -STOP "$2"
start=$(date +%s)
i=1
while [ "$i" -le 30 ]; do
    "$SEND" --socket "$SOCKET" "$(channel_state $((i % 32)))"
    wait_for_report 0 "$(channel_report $((i % 32)))" 10 || problems="$problems state $i reached controller 0 late;"
    i=$((i + 1))
done
elapsed=$(($(date +%s) - start))
# Each state reached controller 0 within its second above; the whole, which
# the emulated guest's own process starts dominate on a busy host, only
# catches something far off.
[ "$elapsed" -le 40 ] || problems="$problems 30 states took $elapsed s;"
# Long enough for the kernel to give up a write (5 s): the server closes the
# controller and opens it again.
sleep 6
grep -q 'controller failing: /dev/hidraw[0-9]: refuses writes' /tmp/serve.err || problems="$problems no write timed out;"
[ "$(grep -c 'controller failing: ' /tmp/serve.err)" -eq 1 ] || problems="$problems failing said more than once;"
kill -CONT "$2"
wait_for_report 1 "$(channel_report 30)" 150 || problems="$problems controller 1 ended on '$(last_report 1)';"
case_result "serve: a controller that stops taking reports does not delay the other" "$problems"

problems=""
: > /tmp/serve-reports
long=$(head -c 2000 /dev/zero | tr '\0' '3')
printf 'x1\n%s\n1 2\n12a\n@VOC0\n' "$long" | "$SEND" --socket "$SOCKET" --lines > /tmp/garbage.replies
[ "$(grep -c '^error: ' /tmp/garbage.replies)" -eq 5 ] || problems="$problems replies: $(tr '\n' '|' < /tmp/garbage.replies);"
sleep 0.5
[ ! -s /tmp/serve-reports ] || problems="$problems written: $(tr '\n' '|' < /tmp/serve-reports);"
case_result "serve: garbage and overlong lines refused, nothing written" "$problems"

# One signal of every controller, the others kept; several terms, one report.
problems=""
: > /tmp/serve-reports
"$SEND" --socket "$SOCKET" 0 || problems="$problems exit status $?;"
"$SEND" --socket "$SOCKET" 17.1=1 1=3 || problems="$problems exit status $?;"
SIGNALS_REPORT="01 00 01 00 00 00 01 00 00"
wait_for_report 0 "$SIGNALS_REPORT" && wait_for_report 1 "$SIGNALS_REPORT" \
    || problems="$problems last reports '$(last_report 0)' '$(last_report 1)';"
"$SEND" --socket "$SOCKET" --to VOC1 1.2=0 || problems="$problems exit status $?;"
wait_for_report 1 "00 00 01 00 00 00 01 00 00" || problems="$problems VOC1 ended on '$(last_report 1)';"
sleep 0.3
[ "$(last_report 0)" = "$SIGNALS_REPORT" ] || problems="$problems VOC0 changed to '$(last_report 0)';"
case_result "serve: per-signal requests change only their signals" "$problems"

problems=""
"$SERVE" --socket "$SOCKET" 2> /tmp/second.err
status=$?
[ "$status" -eq 1 ] || problems="$problems exit status $status;"
grep -q "another setoutputs-serve listens" /tmp/second.err || problems="$problems said '$(cat /tmp/second.err)';"
"$SEND" --socket "$SOCKET" --list > /dev/null || problems="$problems the first server no longer answers;"
case_result "serve: a second server refuses to start" "$problems"

problems=""
su -s /bin/sh -c "$SEND --socket $SOCKET 3" user 2> /tmp/user.err
status=$?
[ "$status" -eq 2 ] || problems="$problems exit status $status;"
grep -q "is not your own" /tmp/user.err || problems="$problems said '$(cat /tmp/user.err)';"
case_result "serve: another user's setoutputs-send refuses a socket that is not theirs" "$problems"

problems=""
: > /tmp/serve-reports
kill -TERM "$SERVER"
wait "$SERVER"
status=$?
[ "$status" -eq 0 ] || problems="$problems exit status $status;"
[ ! -e "$SOCKET" ] || problems="$problems the socket is still there;"
sleep 0.3
[ ! -s /tmp/serve-reports ] || problems="$problems written at the end: $(tr '\n' '|' < /tmp/serve-reports);"
grep -q "controller found: /dev/hidraw" /tmp/serve.err || problems="$problems no log of controllers: $(head -c 300 /tmp/serve.err);"
case_result "serve: SIGTERM removes the socket, outputs keep their state" "$problems"

# uptime_ms: milliseconds since the guest started (busybox's date has no %N),
# read without starting a program, so that it costs next to nothing on a
# busy machine.
uptime_ms() {
    read -r up _ < /proc/uptime
    echo $((${up%.*} * 1000 + 10 * (1${up#*.} - 100)))
}

# write_waits SERIAL DIGITS: from the server's listing, whose state= is the
# last state each controller took: "taken" when the controller with that
# serial number shows DIGITS, "waiting" when it does not while every other
# one does, and "neither" otherwise.
write_waits() {
    "$SEND" --socket "$SOCKET" --list | awk -v serial="serial=$1" -v digits="state=$2" '
        $1 == "controller" {
            mine = 0
            shown = ""
            for (f = 2; f <= NF; f++) {
                if ($f == serial) mine = 1
                if ($f ~ /^state=/) shown = $f
            }
            if (mine) {
                listed = 1
                taken = shown == digits
            } else if (shown != digits) {
                others_behind = 1
            }
        }
        END {
            if (taken) print "taken"
            else if (listed && !others_behind) print "waiting"
            else print "neither"
        }'
}

# stall_controller N: stops controller N's reader and sends distinct states,
# one at a time, until a write to it waits (the gadget's queue full): the
# server shows N behind the last state for 500 ms while every other
# controller has taken it. The kernel gives such a write up 5 s after it
# began, so the caller acts at once; STALL_BEGAN is when the first state N
# did not take was sent (the write began no earlier). A stall seen more than
# 2 s after that is let go (the reader resumed until N has taken the last
# state) and brought about again, up to 3 times. False if no write waited.
stall_controller() {
    stalled_reader=$(echo $LISTENERS | cut -d' ' -f$(($1 + 1)))
    attempt=1
    sent=0
    while [ "$attempt" -le 3 ]; do
        kill -STOP "$stalled_reader"
        STALL_BEGAN=""
        stalled=""
        i=1
        while [ "$i" -le 30 ] && [ -z "$stalled" ]; do
            sent=$((sent + 1))
            state=$(channel_state $((sent % 32)))
            digits=$state
            while [ "${#digits}" -lt 32 ]; do
                digits="${digits}0"
            done
            sent_at=$(uptime_ms)
            [ -n "$STALL_BEGAN" ] || STALL_BEGAN=$sent_at
            "$SEND" --socket "$SOCKET" "$state" > /dev/null
            behind_since=""
            while :; do
                seen=$(write_waits "VOC$1" "$digits")
                now=$(uptime_ms)
                if [ "$seen" = taken ]; then
                    STALL_BEGAN=""
                    break
                elif [ "$seen" != waiting ]; then
                    behind_since=""
                elif [ -z "$behind_since" ]; then
                    behind_since=$now
                elif [ $((now - behind_since)) -ge 500 ]; then
                    stalled=yes
                    break
                fi
                [ $((now - sent_at)) -lt 3000 ] || break
                sleep 0.05
            done
            i=$((i + 1))
        done
        [ -n "$stalled" ] || return 1
        [ $(($(uptime_ms) - STALL_BEGAN)) -ge 2000 ] || return 0
        kill -CONT "$stalled_reader"
        STALL_BEGAN=""
        tries=0
        while [ "$(write_waits "VOC$1" "$digits")" != taken ] && [ "$tries" -lt 100 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        attempt=$((attempt + 1))
    done
    return 1
}

# A controller stuck in a write when SIGTERM comes: the server is done
# within 3 s with status 0 and names only the stuck one. The kernel lets no
# hidraw node close while a write to another hangs, and the process itself
# ends only once that write times out (5 s after it began).
problems=""
start_server
stall_controller 1 || problems="$problems no write to controller 1 waited: $("$SEND" --socket "$SOCKET" --list | tr '\n' '|');"
start=$(uptime_ms)
waiting=$((start - ${STALL_BEGAN:-$start}))
kill -TERM "$SERVER"
while ! grep -q '^setoutputs-serve: stopped$' /tmp/serve.err && [ $(($(uptime_ms) - start)) -lt 8000 ]; do
    sleep 0.05
done
done_after=$(($(uptime_ms) - start))
wait "$SERVER"
status=$?
elapsed=$(($(uptime_ms) - start))
echo "E2E NOTE serve: SIGTERM with a write stuck for at most $waiting ms: done after $done_after ms, process gone after $elapsed ms"
[ "$status" -eq 0 ] || problems="$problems exit status $status;"
[ "$done_after" -lt 3000 ] || problems="$problems done after $done_after ms;"
[ "$elapsed" -lt 6000 ] || problems="$problems gone after $elapsed ms;"
[ "$(grep -c 'controller stalled: /dev/hidraw' /tmp/serve.err)" -eq 1 ] || problems="$problems stalled: $(grep 'stalled' /tmp/serve.err | tr '\n' '|');"
grep -Eq 'controller (closed|closing): /dev/hidraw' /tmp/serve.err || problems="$problems the other: $(tr '\n' '|' < /tmp/serve.err);"
set -- $LISTENERS
kill -CONT "$2"
case_result "serve: SIGTERM with a controller stuck in a write: done within 3 s, naming only it" "$problems"
stop_listeners

# Unplugged while its write is stuck: the other controller goes on, the
# server answers, and ends cleanly.
plug 2
listen_each 2
problems=""
start_server
stall_controller 1 || problems="$problems no write to controller 1 waited: $("$SEND" --socket "$SOCKET" --list | tr '\n' '|');"
plug 1
"$SEND" --socket "$SOCKET" 3 > /dev/null || problems="$problems exit status $?;"
wait_for_report 0 "01 00 01 00 00 00 00 00 00" || problems="$problems controller 0 got '$(last_report 0)';"
reply=$("$SEND" --socket "$SOCKET" --list)
echo "$reply" | grep -Eq '^controller (absent|closing) ' || problems="$problems listed '$reply';"
kill -TERM "$SERVER"
wait "$SERVER"
status=$?
[ "$status" -eq 0 ] || problems="$problems exit status $status;"
case_result "serve: a controller unplugged while its write is stuck holds up nothing" "$problems"
kill -CONT $LISTENERS 2>/dev/null
stop_listeners

# --stdin, as a front end's child: at the end of its input it writes the last
# state to every controller, then exits 0.
plug 2
listen 2 /tmp/reports
printf '1\n2\n1020\n' | "$SERVE" --stdin > /tmp/stdin.replies 2> /tmp/stdin.err
status=$?
stop_listening /tmp/reports 2
problems=""
[ "$status" -eq 0 ] || problems="$problems exit status $status;"
[ "$(tr '\n' '|' < /tmp/stdin.replies)" = "ok 2|ok 2|ok 2|" ] || problems="$problems replies [$(tr '\n' '|' < /tmp/stdin.replies)];"
for node in 0 1; do
    [ "$(sed -n "s/^hidg$node: //p" /tmp/reports | tail -n 1)" = "$REPORT_1020" ] \
        || problems="$problems hidg$node ended on '$(sed -n "s/^hidg$node: //p" /tmp/reports | tail -n 1)';"
done
case_result "serve --stdin: the last state on every controller before it exits" "$problems"

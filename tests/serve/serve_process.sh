#!/usr/bin/env bash
# setoutputs-serve and setoutputs-send as processes, over a real socket, with
# no controller attached: the protocol's replies and refusals, one server
# per socket, a socket left by a crash, a folder others may enter, a clean
# end on SIGTERM and SIGINT, and --stdin.
#
# Usage: tests/serve/serve_process.sh SETOUTPUTS_SERVE SETOUTPUTS_SEND
set -uo pipefail
serve=$1
send=$2
source "$(dirname "$0")/serve_lib.sh"

start_server || { report "server starts" "no socket after 5 s: $(cat "$work/server.err")"; report_summary "setoutputs-serve as a process"; exit 1; }
mode=$(stat -c %a "$socket")
report "socket of mode 600" "$([ "$mode" = 600 ] || echo "mode $mode")"

long=$(head -c 2000 /dev/zero | tr '\0' '1')
expected="ok 0
ok 0
error: not a state: 'a' at position 3; a state is digits 0-9 only
error: unknown request byte 0x20: send STATE, OUTPUT.SIGNAL=V, @NAME before either, or ?
error: line longer than 1024 bytes
rules none
ok 0
ok 0"
got=$(ask 1020 "" "@VOC1 3" 10a0 " 1" "$long" "?" "3333")
report "replies: one per request, refusals say why" "$([ "$got" = "$expected" ] || echo "got: $got")"

# A client that sends half a line and leaves, and one that never reads:
# neither holds up the next.
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"12")' "$socket"
send_without_reading 1 $'1\n' &
greedy=$!
sleep 0.5
got=$(ask "?")
report "a client that does not read holds up no other" "$([ "$got" = $'rules none\nok 0' ] || echo "got: '$got'")"
kill "$greedy" 2>/dev/null

"$send" --socket "$socket" 1020; status=$?
report "setoutputs-send: done" "$([ "$status" -eq 0 ] || echo "exit status $status")"
"$send" --socket "$socket" 10x0 2> "$work/send.err"; status=$?
report "setoutputs-send: refused" "$([ "$status" -eq 2 ] && grep -q "refused: error: not a state" "$work/send.err" || echo "exit status $status: $(cat "$work/send.err")")"
"$send" --socket "$work/none.sock" 1 2> /dev/null; status=$?
report "setoutputs-send: no server" "$([ "$status" -eq 1 ] || echo "exit status $status")"

"$serve" --socket "$socket" 2> "$work/second.err"; status=$?
problems=""
[ "$status" -eq 1 ] || problems="exit status $status;"
grep -q "another setoutputs-serve listens on $socket" "$work/second.err" || problems="$problems said: $(cat "$work/second.err");"
[ "$(ask "?")" = $'rules none\nok 0' ] || problems="$problems the first server no longer answers;"
report "a second server refuses and leaves the first alone" "$problems"

kill -TERM "$server"
wait "$server"; status=$?
server=""
report "SIGTERM: exit status 0, socket removed" "$([ "$status" -eq 0 ] && [ ! -e "$socket" ] || echo "exit status $status, socket there: $([ -e "$socket" ] && echo yes)")"

# A socket file left by a server that crashed is replaced.
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$socket"
start_server
report "a stale socket is replaced" "$([ "$(ask "?")" = $'rules none\nok 0' ] || echo "no answer: $(cat "$work/server.err")")"
kill -INT "$server"
wait "$server"; status=$?
server=""
report "SIGINT: exit status 0" "$([ "$status" -eq 0 ] || echo "exit status $status")"

# A client's stop: answered, nothing after it taken, then the end SIGTERM
# makes.
start_server
got=$(ask "?" "stop" "1020" "?"); status=0
wait "$server" || status=$?
server=""
problems=""
[ "$got" = $'rules none\nok 0\nok stopping' ] || problems="got: $(echo "$got" | tr '\n' '|');"
[ "$status" -eq 0 ] || problems="$problems exit status $status;"
[ -e "$socket" ] && problems="$problems socket left;"
grep -q "a client asked to stop: stopping" "$work/server.err" || problems="$problems not logged: $(cat "$work/server.err");"
report "stop: answered 'ok stopping', nothing after it taken, exit status 0, socket removed" "$problems"

# setoutputs-send --stop returns once the server has ended (gone, or a
# zombie not yet reaped by this shell), and says 1 when no server runs.
start_server
"$send" --socket "$socket" --stop 2> "$work/send.err"; status=$?
state=$(sed 's/.*) //' "/proc/$server/stat" 2> /dev/null | cut -c1)
problems=""
[ "$status" -eq 0 ] || problems="exit status $status: $(cat "$work/send.err");"
[ -z "$state" ] || [ "$state" = Z ] || problems="$problems the server was still running (state '$state') when --stop returned;"
wait "$server"; status=$?
server=""
[ "$status" -eq 0 ] || problems="$problems the server's exit status $status;"
"$send" --socket "$socket" --stop 2> /dev/null; status=$?
[ "$status" -eq 1 ] || problems="$problems --stop without a server: exit status $status;"
report "setoutputs-send --stop: returns once the server has ended; 1 without a server" "$problems"

mkdir -m 755 "$work/open"
"$serve" --socket "$work/open/s.sock" 2> "$work/open.err"; status=$?
report "a folder others may enter is refused" \
    "$([ "$status" -eq 2 ] && grep -q "may be entered by other users" "$work/open.err" && [ ! -e "$work/open/s.sock" ] || echo "exit status $status: $(cat "$work/open.err")")"

got=$(printf '12\r\n?\nx\n' | "$serve" --stdin 2> /dev/null); status=$?
expected=$(printf 'ok 0\nrules none\nok 0\nerror: unknown request %s: send STATE, OUTPUT.SIGNAL=V, @NAME before either, or ?' "'x'")
report "--stdin: answers, exit status 0 at the end of input" "$([ "$status" -eq 0 ] && [ "$got" = "$expected" ] || echo "exit status $status, got: $got")"

report_summary "setoutputs-serve as a process"

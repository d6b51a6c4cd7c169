#!/usr/bin/env bash
# Nobody but the user who started setoutputs-serve gets in, and nobody may
# use it without bounds: the panel's secret and its file, setoutputs-send's
# checks of the other end and its time limit, another user on the socket,
# the panel and a planted socket, and the limits of what one client may
# make the server hold. Built with the hidapi stand-in, whose writes are
# logged: "nothing changes" is checked on what reached the controller.
#
# The cases of another user run the server or a client as user 65534
# (nobody) through setpriv, which needs root; without root they are
# skipped, and said so.
#
# Usage: tests/serve/serve_guarded.sh SERVE_WITH_STAND_IN SETOUTPUTS_SEND [measure-memory|skip-memory]
set -uo pipefail
serve=$1
send=$2
memory=${3:-measure-memory}
source "$(dirname "$0")/serve_lib.sh"
export SETOUTPUTS_STAND_IN_CONTROLLERS=1
export SETOUTPUTS_STAND_IN_LOG=$work/reports
port=$((20000 + RANDOM % 30000))
helpers=()
# Folders another user must reach lie outside $work, which is closed.
shared=$(mktemp -d)
chmod 711 "$shared"
stop_helpers() {
    for p in "${helpers[@]}"; do kill -9 "$p" 2> /dev/null; wait "$p" 2> /dev/null; done
    helpers=()
}
trap '[ -n "$server" ] && kill -9 "$server" 2>/dev/null; stop_helpers; rm -rf "$work" "$shared"' EXIT

reports() { [ -f "$SETOUTPUTS_STAND_IN_LOG" ] && wc -l < "$SETOUTPUTS_STAND_IN_LOG" || echo 0; }

# http METHOD TARGET [HEADER=VALUE...]: the status of one request to the
# panel (a POST carries a state, as JSON, from the panel's own origin).
http() {
    python3 - "$port" "$@" <<'EOF'
import http.client, json, sys
port, method, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
headers = dict(h.split("=", 1) for h in sys.argv[4:])
body = None
if method == "POST":
    headers.setdefault("Origin", "http://127.0.0.1:%d" % port)
    headers["Content-Type"] = "application/json"
    body = json.dumps({"request": "3"})
c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
c.request(method, target, body=body, headers=headers)
print(c.getresponse().status)
EOF
}

# listen_mutely PATH [USER]: a socket at PATH that accepts and never
# answers, writing what it receives to PATH.got; as USER (a uid) when given,
# the socket still made by us. In the background; its pid in $!.
listen_mutely() {
    python3 - "$1" "${2:-}" <<'EOF' &
import os, socket, sys
path, user = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
got = open(path + ".got", "ab", buffering=0)
if user:
    os.setgid(int(user)); os.setgroups([]); os.setuid(int(user))
s.listen(8)  # the credentials a client sees are taken here
while True:
    c, _ = s.accept()
    got.write(b"<connected>")
    while True:
        data = c.recv(4096)
        if not data:
            break
        got.write(data)
EOF
    helpers+=($!)
    for _ in $(seq 100); do [ -S "$1" ] && return 0; sleep 0.05; done
}

# The panel's address, with a secret, in a file of the user's alone; every
# request needs the secret; a new one at each start; the file goes at the end.
problems=""
start_server --http "$port" || problems="no socket: $(cat "$work/server.err");"
panel=$socket.panel
for _ in $(seq 100); do [ -s "$panel" ] && break; sleep 0.05; done
address=$(cat "$panel" 2> /dev/null)
[[ "$address" =~ ^http://127\.0\.0\.1:$port/\?token=([0-9a-f]{64})$ ]] || problems="$problems file holds '$address';"
secret=${BASH_REMATCH[1]:-none}
[ "$(stat -c %a "$panel")" = 600 ] || problems="$problems file mode $(stat -c %a "$panel");"
printed=$("$send" --socket "$socket" --panel) || problems="$problems --panel: exit status $?;"
[ "$printed" = "$address" ] || problems="$problems --panel printed '$printed';"
for request in "GET /" "GET /api/controllers" "GET /api/events" "POST /api/request"; do
    # shellcheck disable=SC2086
    got=$(http $request)
    [ "$got" = 401 ] || problems="$problems $request without the secret: $got;"
done
[ "$(http POST /api/request "X-Setoutputs-Token=${secret}0")" = 403 ] || problems="$problems a longer secret let in;"
[ "$(reports)" -eq 0 ] || problems="$problems written without the secret;"
[ "$(http POST /api/request "X-Setoutputs-Token=$secret")" = 200 ] || problems="$problems the header refused;"
[ "$(http GET "/api/controllers?token=$secret")" = 200 ] || problems="$problems the query refused;"
kill -TERM "$server"; wait "$server"; server=""
[ -e "$panel" ] && problems="$problems the file stays after the end;"
start_server --http "$port"
for _ in $(seq 100); do [ -s "$panel" ] && break; sleep 0.05; done
[ "$(cat "$panel")" != "$address" ] || problems="$problems the same secret again;"
[ "$(http GET /api/controllers "X-Setoutputs-Token=$secret")" = 403 ] || problems="$problems the old secret let in;"
kill -TERM "$server"; wait "$server"; server=""
"$send" --socket "$socket" --panel > /dev/null 2> "$work/panel.err"; status=$?
[ "$status" -eq 1 ] && grep -q "no panel" "$work/panel.err" || problems="$problems --panel without a server: $status $(cat "$work/panel.err");"
report "the panel: a new secret at each start, in a file of mode 600; nothing without it" "$problems"

# A loopback port that another program holds: the server does not start
# (the user would otherwise open that program's page, secret and all).
problems=""
held_port=$((port + 2))  # one no connection of the cases before left waiting
for held in 127.0.0.1 ::1; do
    python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); open(sys.argv[3], "w").close(); time.sleep(30)' \
        "$held" "$held_port" "$work/holding" &
    helpers+=($!)
    for _ in $(seq 100); do [ -e "$work/holding" ] && break; sleep 0.05; done
    if [ ! -e "$work/holding" ]; then
        echo "skipped: $held is not an address of this machine"
        stop_helpers
        continue
    fi
    rm -f "$work/holding"
    timeout 10 "$serve" --socket "$socket" --http "$held_port" 2> "$work/held.err"; status=$?
    [ "$status" -eq 2 ] && grep -q "another program holds it" "$work/held.err" ||
        problems="$problems $held held: status $status, said $(tr '\n' '|' < "$work/held.err");"
    [ -e "$panel" ] && problems="$problems $held held: the panel's file written;"
    stop_helpers
done
report "a panel port held by another program on either loopback address: no start, no file" "$problems"

# A server on standard input keeps its panel's address beside the default
# socket, unless a server on that socket keeps its own there: neither
# replaces or removes the other's.
problems=""
mkdir -m 700 "$work/runtime"
runtime_panel=$work/runtime/setoutputs.sock.panel
stdin_port=$((port + 3))
{ sleep 1.5; echo 1; } | XDG_RUNTIME_DIR=$work/runtime "$serve" --stdin --http "$stdin_port" > /dev/null 2> "$work/stdin.err" &
alone=$!
for _ in $(seq 100); do [ -s "$runtime_panel" ] && break; sleep 0.05; done
got=$(XDG_RUNTIME_DIR=$work/runtime "$send" --panel 2> /dev/null)
[[ "$got" == "http://127.0.0.1:$stdin_port/?token="* ]] || problems="$problems alone: --panel said '$got';"
wait "$alone"
[ -e "$runtime_panel" ] && problems="$problems alone: the file stays;"
XDG_RUNTIME_DIR=$work/runtime "$serve" --http "$port" 2> "$work/first.err" &
server=$!
for _ in $(seq 100); do [ -s "$runtime_panel" ] && break; sleep 0.05; done
first=$(cat "$runtime_panel")
{ sleep 1; echo 1; } | XDG_RUNTIME_DIR=$work/runtime "$serve" --stdin --http "$stdin_port" > /dev/null 2> "$work/stdin.err"
grep -q "another setoutputs-serve keeps its panel.s file beside $work/runtime/setoutputs.sock" "$work/stdin.err" ||
    problems="$problems beside another: said $(tr '\n' '|' < "$work/stdin.err");"
[ "$(XDG_RUNTIME_DIR=$work/runtime "$send" --panel 2>&1)" = "$first" ] || problems="$problems the first server's address lost;"
kill -TERM "$server"; wait "$server"; server=""
XDG_RUNTIME_DIR=$work/runtime "$serve" --stdin --http "$stdin_port" < <(sleep 3; echo 1) > /dev/null 2> "$work/stdin.err" &
first_stdin=$!
for _ in $(seq 100); do [ -s "$runtime_panel" ] && break; sleep 0.05; done
first=$(cat "$runtime_panel")
XDG_RUNTIME_DIR=$work/runtime "$serve" --http "$port" 2> "$work/second.err" &
server=$!
for _ in $(seq 100); do [ -S "$work/runtime/setoutputs.sock" ] && break; sleep 0.05; done
XDG_RUNTIME_DIR=$work/runtime "$send" --list > /dev/null 2>&1 || problems="$problems after --stdin, no socket server: $(tr '\n' '|' < "$work/second.err");"
grep -q "keeps its panel's file beside" "$work/second.err" || problems="$problems after --stdin: said $(tr '\n' '|' < "$work/second.err");"
[ "$(cat "$runtime_panel")" = "$first" ] || problems="$problems after --stdin: its file replaced;"
kill -TERM "$server"; wait "$server"; server=""
wait "$first_stdin"
report "--stdin keeps its panel's address beside the default socket; a server on the socket starts beside it, neither replaces the other's file" "$problems"

# A server that takes the connection and never answers: setoutputs-send
# gives up after --timeout (5 s unless told), exit status 1; a quiet input
# with no request under way is not cut short.
problems=""
mkdir -m 700 "$work/mute"
listen_mutely "$work/mute/s.sock"
elapsed() { echo $((($(date +%s%N) - $1) / 1000000)); }
start=$(date +%s%N)
"$send" --socket "$work/mute/s.sock" --timeout 0.5 1 2> "$work/mute.err"; status=$?
took=$(elapsed "$start")
[ "$status" -eq 1 ] && grep -q "no reply from $work/mute/s.sock within 0.5 s" "$work/mute.err" ||
    problems="$problems --timeout 0.5: status $status, said $(cat "$work/mute.err");"
[ "$took" -ge 450 ] && [ "$took" -lt 2000 ] || problems="$problems --timeout 0.5 took $took ms;"
start=$(date +%s%N)
"$send" --socket "$work/mute/s.sock" --lines --timeout 0.5 < <(echo 1; sleep 6) 2> /dev/null; status=$?
took=$(elapsed "$start")
[ "$status" -eq 1 ] && [ "$took" -lt 2000 ] || problems="$problems --lines: status $status after $took ms;"
start=$(date +%s%N)
"$send" --socket "$work/mute/s.sock" 1 2> /dev/null; status=$?
took=$(elapsed "$start")
[ "$status" -eq 1 ] && [ "$took" -ge 4900 ] && [ "$took" -lt 7000 ] || problems="$problems default: status $status after $took ms;"
start_server
got=$({ sleep 1; echo '?'; } | "$send" --socket "$socket" --lines --timeout 0.3); status=$?
[ "$status" -eq 0 ] && [ "$(echo "$got" | tail -n 1)" = "ok 1" ] || problems="$problems a quiet input: status $status, got '$got';"
kill -TERM "$server"; wait "$server"; server=""
for bad in 0 0.0001 -1 nan x 1e9; do
    "$send" --socket "$socket" --timeout "$bad" 1 2> /dev/null
    [ $? -eq 64 ] || problems="$problems --timeout $bad taken;"
done
stop_helpers
report "setoutputs-send: no reply within --timeout is exit status 1" "$problems"

# setoutputs-send --panel reads the file only when it is the user's alone
# (not one others may read, nor a link, nor a long one); --open hands the
# browser (here a stand-in xdg-open) a page of the user's that leads to the
# address, never the address itself, and does not wait on a browser that
# stays open.
problems=""
# A folder whose name a file: address must escape.
plain_socket=$socket
mkdir -m 700 "$work/o p%#en"
socket="$work/o p%#en/s.sock"
panel=$socket.panel
start_server --http "$port"
for _ in $(seq 100); do [ -s "$panel" ] && break; sleep 0.05; done
address=$(cat "$panel")
secret=${address#*token=}
mkdir -p "$work/bin"
cat > "$work/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$*" > "$work/opened"
echo \$\$ > "$work/opener"
echo "the browser's own output"
echo "and its complaints" >&2
[ -n "\${XDG_OPEN_SLEEP:-}" ] && exec sleep "\$XDG_OPEN_SLEEP"
exit "\${XDG_OPEN_STATUS:-0}"
EOF
chmod 755 "$work/bin/xdg-open"
got=$(PATH="$work/bin:$PATH" "$send" --socket "$socket" --panel --open); status=$?
[ "$status" -eq 0 ] && [ "$got" = "$address" ] || problems="$problems --open: status $status, printed '$got';"
[ "$(cat "$work/opened")" = "file://${work// /%20}/o%20p%25%23en/s.sock.panel.html" ] ||
    problems="$problems the browser got '$(cat "$work/opened")';"
grep -q "$secret" "$work/opened" && problems="$problems the secret on a command line;"
[ "$(stat -c %a "$socket.panel.html")" = 600 ] && grep -qF "url=$address\"" "$socket.panel.html" ||
    problems="$problems the page: $(stat -c %a "$socket.panel.html") $(cat "$socket.panel.html");"
start=$(date +%s%N)
got=$(XDG_OPEN_SLEEP=30 PATH="$work/bin:$PATH" "$send" --socket "$socket" --panel --open 2>&1); status=$?
took=$(elapsed "$start")
[ "$got" = "$address" ] || problems="$problems with a browser that stays, said '$got';"
kill "$(cat "$work/opener")" 2> /dev/null
[ "$status" -eq 0 ] && [ "$took" -lt 4000 ] || problems="$problems a browser that stays: status $status after $took ms;"
XDG_OPEN_STATUS=3 PATH="$work/bin:$PATH" "$send" --socket "$socket" --panel --open > /dev/null 2>&1; status=$?
[ "$status" -eq 1 ] || problems="$problems a failed open: status $status;"
chmod 644 "$panel"
"$send" --socket "$socket" --panel > /dev/null 2>&1; status=$?
[ "$status" -eq 2 ] || problems="$problems a file others may read: status $status;"
chmod 600 "$panel"
mv "$panel" "$panel.real"
ln -s "$panel.real" "$panel"
"$send" --socket "$socket" --panel > /dev/null 2>&1; status=$?
[ "$status" -eq 2 ] || problems="$problems a link: status $status;"
rm "$panel"
head -c 5000 /dev/zero | tr '\0' 'x' > "$panel"
chmod 600 "$panel"
"$send" --socket "$socket" --panel > /dev/null 2> "$work/long.err"; status=$?
[ "$status" -eq 1 ] && grep -q "longer than 4096 bytes" "$work/long.err" || problems="$problems a long file: status $status;"
mv "$panel.real" "$panel"
kill -TERM "$server"; wait "$server"; server=""
socket=$plain_socket
panel=$socket.panel
report "--panel reads only a file of the user's alone; --open gives the browser a page of the user's, not the secret" "$problems"

# A socket in a folder that others may enter, or another user's: nothing is
# sent, nor even connected; exit status 2 naming the folder.
problems=""
mkdir -m 755 "$work/open"
listen_mutely "$work/open/s.sock"
"$send" --socket "$work/open/s.sock" 1 2> "$work/open.err"; status=$?
[ "$status" -eq 2 ] && grep -q "folder $work/open is not your own or may be entered" "$work/open.err" ||
    problems="$problems status $status, said $(cat "$work/open.err");"
"$send" --socket "$work/open/s.sock" --panel 2> /dev/null; status=$?
[ "$status" -eq 2 ] || problems="$problems --panel: status $status;"
[ -s "$work/open/s.sock.got" ] && problems="$problems the planted socket got '$(cat "$work/open/s.sock.got")';"
stop_helpers
report "setoutputs-send: a socket in a folder others may enter gets nothing, exit status 2" "$problems"

# Bounded use: 100 000 requests for controllers that are not there keep
# 1 024 names, the rest refused; 50 MB posted to the panel are refused
# unread; the server stays small, and the controller that is there still
# takes its state.
problems=""
export SETOUTPUTS_STAND_IN_LOG=$work/limit-reports
start_server --http "$port"
for _ in $(seq 100); do [ -s "$panel" ] && break; sleep 0.05; done
secret=$(sed 's/.*token=//' "$panel")
python3 -c 'for i in range(100000): print("@absent-%d 1" % i)' | "$send" --socket "$socket" --lines > "$work/names" 2>&1
kept=$(grep -c "^ok 0$" "$work/names")
refused=$(grep -c "^error: 1024 names are kept already" "$work/names")
[ "$kept" -eq 1024 ] && [ "$refused" -eq 98976 ] || problems="$problems $kept kept, $refused refused;"
got=$(python3 - "$port" "$secret" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(("POST /api/request HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nOrigin: http://127.0.0.1:%s\r\n"
           "X-Setoutputs-Token: %s\r\nContent-Type: application/json\r\nContent-Length: 50000000\r\n\r\n"
           % (sys.argv[1], sys.argv[1], sys.argv[2])).encode())
sent = 0
try:
    chunk = b"{" * 65536
    while sent < 50000000:
        sent += s.send(chunk)
except OSError:
    pass
answer = s.recv(100).decode(errors="replace")
print(answer.split("\r\n")[0], "after", sent // 1000000, "MB")
EOF
)
[[ "$got" =~ ^"HTTP/1.1 413 ".*after\ ([0-9]+)\ MB$ ]] && [ "${BASH_REMATCH[1]}" -lt 10 ] || problems="$problems the 50 MB post: '$got';"
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$server/status")
[ "$memory" = skip-memory ] || [ "$rss" -lt 30000 ] || problems="$problems RSS $rss kB;"
[ "$(ask 1)" = "ok 1" ] || problems="$problems the controller no longer served;"
kill -TERM "$server"; wait "$server"; server=""
if [ "$memory" = skip-memory ]; then
    report "bounded: 1 024 names kept, 50 MB refused unread (memory not measured under a sanitizer)" "$problems"
else
    report "bounded: 1 024 names kept, 50 MB refused unread, the server's memory stays small ($rss kB)" "$problems"
fi

# setoutputs-send --stop waits for the end itself, not for the reply: with a
# controller stuck in a write, the server ends only at its deadline (2 s),
# and --stop returns after that; with a shorter --timeout it says the server
# did not end, while it still runs.
milliseconds() { echo $(($(date +%s%N) / 1000000)); }
problems=""
touch "$work/stall"
SETOUTPUTS_STAND_IN_STALL=$work/stall start_server
"$send" --socket "$socket" 3 > /dev/null || problems="send: $?;"
sleep 0.2
started=$(milliseconds)
"$send" --socket "$socket" --stop 2> "$work/stop.err"; status=$?
elapsed=$(($(milliseconds) - started))
state=$(sed 's/.*) //' "/proc/$server/stat" 2> /dev/null | cut -c1)
[ "$status" -eq 0 ] || problems="$problems exit status $status: $(cat "$work/stop.err");"
[ -z "$state" ] || [ "$state" = Z ] || problems="$problems the server still ran (state '$state') after $elapsed ms;"
[ "$elapsed" -ge 1500 ] && [ "$elapsed" -lt 6000 ] || problems="$problems returned after $elapsed ms;"
wait "$server"
server=""
SETOUTPUTS_STAND_IN_STALL=$work/stall start_server
"$send" --socket "$socket" 3 > /dev/null || problems="$problems send: $?;"
sleep 0.2
"$send" --socket "$socket" --stop --timeout 0.5 2> "$work/stop.err"; status=$?
state=$(sed 's/.*) //' "/proc/$server/stat" 2> /dev/null | cut -c1)
[ "$status" -eq 1 ] && grep -q "did not end within 0.5 s" "$work/stop.err" ||
    problems="$problems --timeout 0.5: exit status $status: $(cat "$work/stop.err");"
[ -n "$state" ] && [ "$state" != Z ] || problems="$problems the server had ended before 0.5 s;"
wait "$server"
server=""
rm -f "$work/stall"
report "setoutputs-send --stop returns once the server has ended ($elapsed ms, a controller stuck in a write), or says it did not within --timeout" "$problems"

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv > /dev/null; then
    echo "skipped: the cases of another user (they need root and setpriv to act as user 65534)"
    report_summary "setoutputs-serve guarded"
    exit
fi
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all env PATH=/usr/bin:/bin "$@"; }
# Programs they may run: the build folder may be closed to them.
install -m 755 "$serve" "$shared/serve"
install -m 755 "$send" "$shared/send"

# A socket in a folder of ours, served by another user (as a socket made
# before its maker became someone else): nothing is sent.
problems=""
mkdir -m 700 "$work/mine"
listen_mutely "$work/mine/s.sock" 65534
"$send" --socket "$work/mine/s.sock" 1 2> "$work/mine.err"; status=$?
[ "$status" -eq 2 ] && grep -q "the server on $work/mine/s.sock runs as user 65534" "$work/mine.err" ||
    problems="$problems status $status, said $(cat "$work/mine.err");"
sleep 0.2
[ "$(cat "$work/mine/s.sock.got" 2> /dev/null)" = "<connected>" ] || problems="$problems it got '$(cat "$work/mine/s.sock.got")';"
stop_helpers
report "setoutputs-send: a server of another user in our own folder gets nothing, exit status 2" "$problems"

# A client of another user on our server (its folder opened after the
# start): "error: refused", nothing written; the panel without the secret
# refused; the panel's file unreadable.
problems=""
mkdir -m 700 "$shared/ours"
socket=$shared/ours/s.sock
export SETOUTPUTS_STAND_IN_LOG=$work/ours-reports
start_server --http "$port"
chmod 711 "$shared/ours"
chmod 666 "$socket"
got=$(echo 3 | as_nobody python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1])
s.sendall(sys.stdin.buffer.read()); s.shutdown(socket.SHUT_WR)
print(s.recv(100).decode().strip())' "$socket" 2>&1)
[ "$got" = "error: refused" ] || problems="$problems the socket answered '$got';"
as_nobody "$shared/send" --socket "$socket" 3 2> "$work/nobody.err"; status=$?
[ "$status" -eq 2 ] || problems="$problems their setoutputs-send: status $status, $(cat "$work/nobody.err");"
as_nobody cat "$socket.panel" > /dev/null 2>&1 && problems="$problems they read the panel's file;"
[ "$(as_nobody bash -c "$(declare -f http); port=$port; http POST /api/request")" = 401 ] || problems="$problems their POST not refused;"
sleep 0.2
[ "$(reports)" -eq 0 ] || problems="$problems written: $(cat "$SETOUTPUTS_STAND_IN_LOG");"
grep -q "refused a client of user 65534" "$work/server.err" || problems="$problems not logged;"
kill -TERM "$server"; wait "$server"; server=""
report "another user: refused on the socket and the panel, the panel's file unreadable" "$problems"

# Our server run by another user (root, too, is refused as a client there):
# the socket answers "error: refused"; setoutputs-send refuses the folder.
problems=""
mkdir -m 700 "$shared/theirs"
chown 65534:65534 "$shared/theirs"
socket=$shared/theirs/s.sock
# Started without a subshell between, so that $! is the server itself.
SETOUTPUTS_STAND_IN_LOG=$shared/theirs/reports setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
    "$shared/serve" --socket "$socket" 2> "$work/theirs.err" &
server=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ "$(ask 3)" = "error: refused" ] || problems="$problems root was answered: $(cat "$work/theirs.err");"
"$send" --socket "$socket" 3 2> "$work/root.err"; status=$?
[ "$status" -eq 2 ] && grep -q "folder $shared/theirs is not your own" "$work/root.err" || problems="$problems status $status;"
[ -s "$shared/theirs/reports" ] && problems="$problems written: $(cat "$shared/theirs/reports");"
kill -TERM "$server"; wait "$server"; server=""
report "root is refused by another user's server, and refuses to send to it" "$problems"

report_summary "setoutputs-serve guarded"

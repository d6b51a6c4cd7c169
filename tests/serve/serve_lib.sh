# Sourced by the server's process tests: a private folder with the socket,
# the server in the background, and a client that sends lines and reads
# every reply. The caller sets `serve` first.

work=$(mktemp -d)
chmod 700 "$work"
socket=$work/s.sock
server=""
trap '[ -n "$server" ] && kill -9 "$server" 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../case_report.sh"

# start_server [OPTION...]: in the background, until its socket appears
# (10 s at most).
start_server() {
    "$serve" --socket "$socket" "$@" 2> "$work/server.err" &
    server=$!
    for _ in $(seq 200); do
        [ -S "$socket" ] && return 0
        sleep 0.05
    done
    return 1
}

# ask LINES...: the replies to these lines, sent at once on one connection.
ask() {
    printf '%s\n' "$@" | timeout 10 python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(sys.stdin.buffer.read())
s.shutdown(socket.SHUT_WR)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())' "$socket"
}

# send_without_reading CLIENTS LINE: CLIENTS connections that each send LINE
# over and over until the socket takes no more, never read a reply, and
# stay open until killed (run it in the background: it becomes the
# background process, so killing $! ends it).
send_without_reading() {
    exec python3 -c '
import socket, sys, time
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
    s.setblocking(False)
    try:
        while True:
            s.send(sys.argv[3].encode() * 1000)
    except BlockingIOError:
        pass
    held.append(s)
time.sleep(60)' "$socket" "$1" "$2"
}

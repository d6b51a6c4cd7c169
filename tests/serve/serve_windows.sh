#!/usr/bin/env bash
# setoutputs-serve.exe and setoutputs-send.exe under Wine, over a real named
# pipe: the client accepts its own user's server, the panel's address with
# its secret is kept among the user's application data, and the panel lets
# nothing in without it; the mapping file beside the server is read again
# after each change; MAME's outputs, MQTT and OSC are taken.
#
# Usage: tests/serve/serve_windows.sh SETOUTPUTS_SERVE_EXE SETOUTPUTS_SEND_EXE EMULATOR...
set -uo pipefail
serve=$1
send=$2
shift 2
emulator=("$@")
source "$(dirname "$0")/../case_report.sh"
pipe=setoutputs-test-$$-$RANDOM
port=$((20000 + RANDOM % 30000))
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill -9 "$server" 2>/dev/null; rm -rf "$work"' EXIT

send_exe() { "${emulator[@]}" "$send" --socket "$pipe" "$@" 2> "$work/send.err" | tr -d '\r'; }
status_of() { python3 -c '
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
c.request("GET", sys.argv[2])
print(c.getresponse().status)' "$port" "$1"; }

# A copy of the server in the test's folder, so that the mapping file beside
# it is the test's own.
mkdir "$work/mapped"
cp "$serve" "$work/mapped/"
"${emulator[@]}" "$work/mapped/$(basename "$serve")" --socket "$pipe" --http "$port" > /dev/null 2> "$work/server.err" &
server=$!
problems=""
for _ in $(seq 60); do
    send_exe --list > /dev/null
    status=$?
    [ "$status" -ne 1 ] && break
    sleep 0.5
done
[ "$status" -eq 0 ] || problems="--list: exit status $status, $(cat "$work/send.err");"
address=$(send_exe --panel)
[[ "$address" =~ ^http://127\.0\.0\.1:$port/\?token=([0-9a-f]{64})$ ]] || problems="$problems --panel printed '$address' ($(cat "$work/send.err"));"
secret=${BASH_REMATCH[1]:-none}
grep -q 'AppData.Local.setoutputs.'"$pipe"'.panel' "$work/server.err" || problems="$problems the file's place not said: $(cat "$work/server.err");"
[ "$(status_of /api/controllers)" = 401 ] || problems="$problems let in without the secret;"
[ "$(status_of "/api/controllers?token=${secret}0")" = 403 ] || problems="$problems a wrong secret not refused;"
[ "$(status_of "/api/controllers?token=$secret")" = 200 ] || problems="$problems the secret refused;"
report "Windows: the client takes its own server; the panel's secret in a file of the user's; nothing without it" "$problems"

# The mapping file, watched through the folder's change notification: the
# panel's routes of channels 1 and 2 follow each edit (Wine signals the
# notification a moment after the edit, so each is waited for; that the very
# next state takes an edit is shown on Linux).
problems=""
mapping=$work/mapped/OutputsMapping.txt
routes() { python3 -c '
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
c.request("GET", "/api/controllers?token=" + sys.argv[2])
print(" ".join(str(r) for r in json.loads(c.getresponse().read())["routes"][:2]))' "$port" "$secret" 2> /dev/null; }
until_routes() {
    for _ in $(seq 50); do
        [ "$(routes)" = "$2" ] && return
        sleep 0.1
    done
    problems="$problems $1: routes '$(routes)', not '$2';"
}
until_routes "no file" "1 2"
printf '1 5\r\n' > "$mapping"
until_routes "the file appears" "5 2"
touch -r "$mapping" "$work/stamp"
printf '1 9\r\n' > "$mapping"
touch -m -r "$work/stamp" "$mapping"
until_routes "edited in place, its time of change set back" "9 2"
printf '2 7\r\n' > "$work/mapped/OutputsMapping.new"
mv "$work/mapped/OutputsMapping.new" "$mapping"
until_routes "replaced by a rename" "1 7"
rm "$mapping"
until_routes "the file vanishes" "1 2"
report "Windows: the mapping file beside setoutputs-serve.exe read again after each change" "$problems"
kill -9 "$server"
wait "$server" 2> /dev/null
server=""
# Killed, the server left its file in the test prefix: removed.
file=$(sed -n 's/.*with its secret, is in //p' "$work/server.err" | tr -d '\r')
[ -n "$file" ] && "${emulator[@]}" cmd /c del "$file" > /dev/null 2>&1

# MAME's outputs on Windows: the same follower on the same loop, against a
# fake MAME on a loopback port (Wine's sockets are the host's), with a map
# given by its Windows path.
mame_port=$((port + 1))
printf '[pong]\r\nled1 2\r\nled9 40\r\n' > "$work/map.txt"
python3 -c '
import os, socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); s.settimeout(60)
c, _ = s.accept()
c.sendall(b"mame_start = pong\rled1 = 1\rlamp3 = 7\r")
while not os.path.exists(sys.argv[2]):
    time.sleep(0.05)
c.close()' "$mame_port" "$work/mame.end" &
mame=$!
"${emulator[@]}" "$serve" --socket "$pipe" --mame "$mame_port" --mame-map "Z:${work//\//\\}\\map.txt" \
    > /dev/null 2> "$work/server.err" &
server=$!
problems=""
for _ in $(seq 60); do
    send_exe '?' > "$work/query"
    grep -q 'lamp3' "$work/query" && break
    sleep 0.5
done
for line in 'mame connected 127.0.0.1:'"$mame_port"' game=pong' 'mame-output led1 value=1 drives=2' \
    'mame-output lamp3 value=7 not-in-map'; do
    grep -qF "$line" "$work/query" || problems="$problems no '$line' in: $(tr '\n' '|' < "$work/query");"
done
grep -q 'MAME map line 3: an output outside 1 to 32' "$work/server.err" || problems="$problems the map's fault not logged;"
touch "$work/mame.end"
wait "$mame"
for _ in $(seq 40); do
    send_exe '?' > "$work/query"
    grep -q 'mame waiting' "$work/query" && break
    sleep 0.25
done
grep -q "mame waiting 127.0.0.1:$mame_port game=none" "$work/query" || problems="$problems not waiting after MAME left: $(tr '\n' '|' < "$work/query");"
grep -q 'game ended: pong' "$work/server.err" || problems="$problems the game's end not logged;"
report "Windows: setoutputs-serve.exe --mame follows a fake MAME through a map given by its Windows path" "$problems"
kill -9 "$server"
wait "$server" 2> /dev/null
server=""

# MQTT on Windows: a broker of the test's own on a loopback port; the server
# says it is online, and a build without TLS refuses --mqtt-cafile at start.
mqtt_port=$((port + 2))
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
broker=$!
osc_port=$((port + 3))
"${emulator[@]}" "$serve" --socket "$pipe" --mqtt "127.0.0.1:$mqtt_port" --mqtt-node windows-node \
    --osc "$osc_port" > /dev/null 2> "$work/server.err" &
server=$!
problems=""
status=""
for _ in $(seq 60); do
    status=$(timeout 2 mosquitto_sub -p "$mqtt_port" -t setoutputs/windows-node/status -C 1 -W 1 2> /dev/null)
    [ "$status" = online ] && break
    sleep 0.5
done
[ "$status" = online ] || problems="$problems status '$status', not online: $(tr '\n' '|' < "$work/server.err");"
"${emulator[@]}" "$serve" --socket "$pipe-tls" --mqtt "127.0.0.1:$mqtt_port" --mqtt-cafile ca.pem \
    > /dev/null 2> "$work/tls.err"
tls_status=$?
[ "$tls_status" -eq 2 ] || problems="$problems --mqtt-cafile: exit status $tls_status;"
grep -q 'no TLS for MQTT' "$work/tls.err" || problems="$problems --mqtt-cafile: $(tr '\n' '|' < "$work/tls.err");"
report "Windows: setoutputs-serve.exe --mqtt joins a broker; --mqtt-cafile refused where there is no TLS" "$problems"

# OSC on Windows, on the same server: a bad datagram counted, a good one
# taken (by no controller: Wine has none).
problems=""
osc_tools=$(dirname "$0")/osc/osc_tools.py
python3 "$osc_tools" send 127.0.0.1 "$osc_port" cut-short
python3 "$osc_tools" message 127.0.0.1 "$osc_port" /setoutputs/17/1 i 1
for _ in $(seq 40); do
    send_exe '?' > "$work/query"
    grep -q "^osc port=$osc_port taken=1 dropped=1$" "$work/query" && break
    sleep 0.25
done
grep -q "^osc port=$osc_port taken=1 dropped=1$" "$work/query" ||
    problems="not counted: $(grep '^osc' "$work/query"), $(grep OSC "$work/server.err" | tr '\n' '|')"
report "Windows: setoutputs-serve.exe --osc takes OSC and counts what it drops" "$problems"
kill -9 "$server" "$broker"
wait "$server" "$broker" 2> /dev/null
server=""

report_summary "setoutputs-serve.exe under Wine"

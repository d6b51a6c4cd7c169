#!/usr/bin/env bash
# setoutputs-serve.exe and setoutputs-send.exe under Wine, over a real named
# pipe: the client accepts its own user's server, the panel's address with
# its secret is kept among the user's application data, and the panel lets
# nothing in without it.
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

"${emulator[@]}" "$serve" --socket "$pipe" --http "$port" > /dev/null 2> "$work/server.err" &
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
kill -9 "$server"
wait "$server" 2> /dev/null
server=""
# Killed, the server left its file in the test prefix: removed.
file=$(sed -n 's/.*with its secret, is in //p' "$work/server.err" | tr -d '\r')
[ -n "$file" ] && "${emulator[@]}" cmd /c del "$file" > /dev/null 2>&1
report_summary "setoutputs-serve.exe under Wine"

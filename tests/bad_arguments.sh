#!/usr/bin/env bash
# Starts the real executable with hostile arguments, one run each: every run
# must exit 0 and print nothing. (With no controller attached the tool only
# counts, whatever the argument; what the argument turns into is the unit
# tests' and the VM tests' part.)
#
# Usage: tests/bad_arguments.sh SETOUTPUTS [EMULATOR...]
set -uo pipefail
executable=$1
shift
launch=("$@" "$executable")

# The longest single argument the system takes: 128 KiB on Linux, a 32767
# character command line on Windows.
if [ $# -gt 0 ]; then longest=30000; else longest=131071; fi

high_bytes=""
for ((byte = 0x80; byte <= 0xff; byte++)); do
    high_bytes+=$(printf "\\x$(printf %x "$byte")")
done
low_bytes=""
for ((byte = 1; byte < 0x20; byte++)); do
    low_bytes+=$(printf "\\x$(printf %x "$byte")")
done
long=$(head -c "$longest" /dev/zero | tr '\0' '3')
many=()
for ((i = 0; i < 1000; i++)); do many+=("$i"); done

source "$(dirname "$0")/case_report.sh"
check() {
    local name=$1
    shift
    local out err status problems=""
    out=$(mktemp)
    err=$(mktemp)
    "${launch[@]}" "$@" > "$out" 2> "$err"
    status=$?
    if [ "$status" -ne 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
        problems="exit status $status, printed $(wc -c < "$out") + $(wc -c < "$err") bytes: $(head -c 200 "$out" "$err")"
    fi
    report "$name" "$problems"
    rm -f "$out" "$err"
}

check "bytes 0x80 to 0xFF" "$high_bytes"
check "control bytes 0x01 to 0x1F" "$low_bytes"
check "the longest argument the system takes" "$long"
check "letters, signs, spaces" "abc -+ 1.5e3 %s%n%x"
check "empty argument" ""
check "a thousand arguments" "${many[@]}"
check "no argument"
report_summary "bad arguments"

#!/usr/bin/env bash
# setoutputs-check started as a process, with no controller attached: its
# exit statuses and where its words go.
#
# Usage: tests/check/check_process.sh SETOUTPUTS_CHECK VERSION [EMULATOR...]
set -uo pipefail
executable=$1
version=$2
shift 2
launch=("$@" "$executable")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/../case_report.sh"

# check NAME STATUS STDOUT_PATTERN STDERR_PATTERN ARGUMENT...: an empty
# pattern means nothing may be printed there.
check() {
    local name=$1 expected=$2 out_pattern=$3 err_pattern=$4 status problems=""
    shift 4
    "${launch[@]}" "$@" > "$work/out.raw" 2> "$work/err.raw"
    status=$?
    # Windows ends lines with CR LF.
    tr -d '\r' < "$work/out.raw" > "$work/out"
    tr -d '\r' < "$work/err.raw" > "$work/err"
    [ "$status" -eq "$expected" ] || problems="$problems exit status $status, expected $expected;"
    for stream in out err; do
        local pattern
        if [ "$stream" = out ]; then pattern=$out_pattern; else pattern=$err_pattern; fi
        if [ -z "$pattern" ]; then
            [ ! -s "$work/$stream" ] || problems="$problems printed on std$stream: $(head -c 200 "$work/$stream");"
        else
            grep -q -- "$pattern" "$work/$stream" || problems="$problems no '$pattern' on std$stream;"
        fi
    done
    report "$name" "$problems"
}

# Under Wine 8 on this computer hidapi's hid_init fails (its cfgmgr32 lacks
# functions that hidapi looks up), and the check says so.
if [ $# -gt 0 ]; then
    no_controller=(2 "the HID library failed to look for them (hid_init failed: ")
else
    no_controller=(1 "in the order setoutputs writes them: 0")
fi
check "no controller" "${no_controller[@]}" ""
check "a state" "${no_controller[0]}" "report: 00 04 00 01 00 00 00 00 00 00" "" 1020
check "--help" 0 "^Usage: setoutputs-check \[--mame-map FILE\] \[--dmx-map FILE\] \[--rules FILE\] \[STATE\]" "" --help
check "--version" 0 "^setoutputs-check $version\$" "" --version
check "unknown option" 64 "" "^Usage: setoutputs-check" --bogus
report_summary "setoutputs-check as a process"

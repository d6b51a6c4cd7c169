#!/usr/bin/env bash
# A DLL planted beside a Windows executable is never loaded. For each of the
# DLLs hidapi loads at run time by bare name (hid.dll, cfgmgr32.dll), a DLL
# that leaves a marker file when loaded is put beside a copy of the
# executable under that name, and the executable is run under Wine told to
# prefer a native copy of the DLL, as Windows would. Each EXECUTABLE must run
# with exit status EXPECTED_STATUS, print nothing on standard error, and nothing
# on standard output where QUIET is "quiet", and leave no marker. UNRESTRICTED, the tool built
# without the restriction, must leave one: so the test can fail.
#
# Usage: tests/host/planted_dll.sh WORK_DIR MARKER_DLL UNRESTRICTED EXECUTABLE:EXPECTED_STATUS:QUIET...
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run.sh
work=$1
marker_dll=$2
unrestricted=$3
shift 3

source "$here/../case_report.sh"

# run_planted EXECUTABLE DLL: runs a copy of EXECUTABLE with the marker DLL
# beside it as DLL; sets status, folder.
run_planted() {
    folder="$work/$(basename "$1" .exe)-$2"
    rm -rf "$folder"
    mkdir -p "$folder"
    cp "$1" "$folder/"
    cp "$marker_dll" "$folder/$2"
    (cd "$folder" && WINEDLLOVERRIDES="${2%.dll}=n,b;mscoree,mshtml=" "$wine_run" "./$(basename "$1")" \
        > "$folder/stdout" 2> "$folder/stderr")
    status=$?
}

for dll in hid.dll cfgmgr32.dll; do
    run_planted "$unrestricted" "$dll"
    problems=""
    [ -e "$folder/$dll.loaded" ] || problems=" no marker, so the test cannot see a planted DLL being loaded;"
    report "without the restriction, the planted $dll is loaded" "$problems"

    for tool in "$@"; do
        IFS=: read -r executable expected quiet <<< "$tool"
        run_planted "$executable" "$dll"
        problems=""
        [ ! -e "$folder/$dll.loaded" ] || problems="$problems the planted $dll was loaded;"
        [ "$status" -eq "$expected" ] || problems="$problems exit status $status, expected $expected;"
        if [ "$quiet" = quiet ] && [ -s "$folder/stdout" ] || [ -s "$folder/stderr" ]; then
            problems="$problems printed '$(head -c 200 "$folder/stdout" "$folder/stderr")';"
        fi
        report "$(basename "$executable") beside a planted $dll" "$problems"
    done
done
report_summary "planted DLLs"

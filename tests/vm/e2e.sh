#!/usr/bin/env bash
# An end-to-end test: boots the test VM once and runs one file of cases
# (e2e-cases.sh for the Linux build, wine-cases.sh for the Windows build)
# against virtual controllers. Fails unless every case ran and passed.
#
# Usage: tests/vm/e2e.sh CASES UDC_COUNT SETOUTPUTS VIRTUAL_CONTROLLER [FILE...]
# (environment and FILEs as for run-vm.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cases=$1
udc_count=$2
setoutputs=$3
virtual_controller=$4
shift 4
console=$("$here/run-vm.sh" "$setoutputs" "$virtual_controller" "$cases" "$udc_count" "$@")
# The console may put terminal control bytes before a line.
results=$(grep -o 'E2E .*' <<< "$console" || true)
echo "$results"
summary=$(grep -E '^E2E DONE: ' <<< "$results" || true)
if [ -z "$summary" ]; then
    echo "The VM did not finish the cases. Its console:"
    echo "$console"
    exit 1
fi
! grep -q '^E2E FAIL' <<< "$results"

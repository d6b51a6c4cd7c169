#!/usr/bin/env bash
# The end-to-end test: boots the test VM once and runs the real setoutputs
# against virtual controllers (tests/vm/e2e-cases.sh). Fails unless every
# case ran and passed.
#
# Usage: tests/vm/e2e.sh SETOUTPUTS VIRTUAL_CONTROLLER SETOUTPUTS_CHECK
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
console=$("$here/run-vm.sh" "$1" "$2" "$here/e2e-cases.sh" 4 "$3" "$here/check-cases.sh")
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

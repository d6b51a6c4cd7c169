#!/usr/bin/env bash
# Runs every test suite from a fresh clone: the Linux build and its tests,
# then the Windows build (mingw-w64) and its tests under Wine. Installs the
# Debian packages it needs when they are missing.
#
# Usage: scripts/test.sh
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$SETOUTPUTS_ROOT"

ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${WINDOWS_BUILD_PACKAGES[@]}" "${VM_PACKAGES[@]}" wine wine64
tests/vm/fetch-kernel.sh >/dev/null

jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# run_suite NAME: runs the CTest preset NAME, keeping its summary line.
run_suite() {
    echo "== $1 tests"
    ctest --preset "$1" -j"$jobs" 2>&1 | tee -a "$log"
    return "${PIPESTATUS[0]}"
}

status=0

echo "== Linux build"
cmake --preset linux -DSETOUTPUTS_VM_TESTS=ON >/dev/null
cmake --build --preset linux -j"$jobs"
run_suite linux || status=1

echo "== Windows build"
hidapi_prefix=$(scripts/build-hidapi-mingw.sh)
cmake --preset windows-mingw -Dhidapi_ROOT="$hidapi_prefix" >/dev/null
cmake --build --preset windows-mingw -j"$jobs"
source scripts/wine-env.sh
wine_start
run_suite windows-mingw || status=1
wine_stop

# One closing line for the suites together.
passed=0
failed=0
while read -r total_failed total; do
    passed=$((passed + total - total_failed))
    failed=$((failed + total_failed))
done < <(sed -n 's/.*tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\).*/\1 \2/p' "$log")
echo "total: $passed passed, $failed failed"
exit "$status"

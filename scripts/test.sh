#!/usr/bin/env bash
# Runs every test suite from a fresh clone, installing the Debian packages it
# needs when they are missing. Every build here treats warnings as errors
# (the presets a user builds with do not):
# - linux-package: the .deb, which the next suite checks;
# - linux-tests: unit tests, the executables as processes and under
#   valgrind, the end-to-end cases in a VM with virtual controllers, the .deb
#   (lintian, contents, its udev rule under udevd in the VM), the man pages
#   and the CI workflow;
# - linux-sanitize: the same unit tests and the server as a process under
#   ASan and UBSan;
# - linux-tsan: the same under ThreadSanitizer;
# - linux-fuzz: each libFuzzer target for FUZZ_SECONDS (default 10; longer
#   runs: scripts/fuzz.sh);
# - windows-mingw: the Windows build, its tests under Wine, and the Windows
#   end-to-end cases under Wine in the VM.
#
# Usage: scripts/test.sh
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$SETOUTPUTS_ROOT"

ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${WINDOWS_BUILD_PACKAGES[@]}" "${VM_PACKAGES[@]}" \
    "${CHECK_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}" wine wine64
command -v node > /dev/null || ensure_packages nodejs npm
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

werror=-DSETOUTPUTS_WARNINGS_AS_ERRORS=ON

echo "== Debian package"
cmake --preset linux-package "$werror" >/dev/null
cmake --build --preset linux-package -j"$jobs"
rm -f build/linux-package/setoutputs_*.deb
cmake --build --preset linux-package --target package >/dev/null
deb=$(ls "$SETOUTPUTS_ROOT"/build/linux-package/setoutputs_*_amd64.deb)
echo "$deb"

echo "== Linux build"
cmake --preset linux-tests "$werror" -DSETOUTPUTS_DEB="$deb" >/dev/null
cmake --build --preset linux-tests -j"$jobs"
run_suite linux-tests || status=1

echo "== Linux build with sanitizers"
cmake --preset linux-sanitize "$werror" >/dev/null
cmake --build --preset linux-sanitize -j"$jobs"
run_suite linux-sanitize || status=1

echo "== Linux build with ThreadSanitizer"
cmake --preset linux-tsan "$werror" >/dev/null
cmake --build --preset linux-tsan -j"$jobs"
run_suite linux-tsan || status=1

echo "== Fuzz targets"
cmake --preset linux-fuzz "$werror" -DSETOUTPUTS_FUZZ_SECONDS="${FUZZ_SECONDS:-10}" >/dev/null
cmake --build --preset linux-fuzz -j"$jobs"
run_suite linux-fuzz || status=1

echo "== Windows build"
hidapi_prefix=$(scripts/build-hidapi-mingw.sh)
mosquitto_prefix=$(scripts/build-mosquitto-mingw.sh)
cmake --preset windows-mingw "$werror" -Dhidapi_ROOT="$hidapi_prefix" -Dmosquitto_ROOT="$mosquitto_prefix" \
    -DSETOUTPUTS_VM_TESTS=ON >/dev/null
cmake --build --preset windows-mingw -j"$jobs"
source scripts/wine-env.sh
wine_start
trap 'wine_stop; rm -f "$log"' EXIT
run_suite windows-mingw || status=1

# One closing line for the suites together.
passed=0
failed=0
while read -r total_failed total; do
    passed=$((passed + total - total_failed))
    failed=$((failed + total_failed))
done < <(sed -n 's/.*tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\).*/\1 \2/p' "$log")
echo "total: $passed passed, $failed failed"
exit "$status"

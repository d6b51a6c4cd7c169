#!/usr/bin/env bash
# Runs the libFuzzer targets longer than the test suite does, one after the
# other, keeping what they find new in a corpus outside the source tree
# (~/.cache/setoutputs/fuzz/<target>). A finding stops the run and is left as
# crash-* in the working directory.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 600)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$SETOUTPUTS_ROOT"

seconds=${1:-600}
ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j"$(nproc)"
for target in mapping_file output_mask usb_power_saving request http_request mame_map mame_records mqtt_command \
    dmx_packet dmx_map state_file output_rules; do
    corpus="$SETOUTPUTS_CACHE/fuzz/$target"
    mkdir -p "$corpus"
    echo "== $target, $seconds s"
    "build/linux-fuzz/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        "$corpus" "tests/fuzz/corpus/$target" 2>&1 | grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+ *DONE)|ERROR|SUMMARY'
done

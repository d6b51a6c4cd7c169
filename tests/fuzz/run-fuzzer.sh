#!/usr/bin/env bash
# Runs one libFuzzer target for SECONDS from its seed corpus (left as it is:
# new inputs go to a scratch directory), and prints its executions. A finding
# fails the run and is kept as ./crash-* (or leak-*, timeout-*) in the
# working directory.
#
# Usage: tests/fuzz/run-fuzzer.sh FUZZER SEED_CORPUS SECONDS
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    "$scratch" "$seeds" > "$scratch.log" 2>&1 || status=$?
grep -E '^(stat::number_of_executed_units|stat::new_units_added|INFO: Loaded|==[0-9]+==|SUMMARY|#[0-9]+ *DONE)' "$scratch.log" || true
if [ "$status" -ne 0 ]; then
    tail -n 60 "$scratch.log"
fi
rm -f "$scratch.log"
exit "$status"

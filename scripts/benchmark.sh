#!/usr/bin/env bash
# Measures what setoutputs costs (not part of the test suite):
# 1. in the test VM, with 1, 2 and 4 virtual controllers: runs per second of
#    `setoutputs 3333...` and of a minimal program that makes the same hidapi
#    calls in the same order (tests/vm/reference_writer.cpp), side by side in
#    one boot, and their ratio;
# 2. in the same boot, setoutputs-serve with 1, 2 and 4 controllers: states
#    handed one after the other, each timed from the request until its
#    report has arrived at every controller (tests/vm/serve_bench.cpp), beside
#    a minimal program that opened the controllers once and writes the same
#    reports in a loop; and the server's CPU time while idle;
#    then pulses of 500 ms that the server times, one every 20 ms on random
#    signals, with 1 and 4 controllers, while another client floods other
#    signals: each pulse's end timed from its send + 500 ms until it has
#    arrived at every controller;
#    then setoutputs-serve --mame with 1 and 4 controllers, following a fake
#    MAME that sends 300 records a second, each switching one mapped lamp:
#    each record timed from its send until its report has arrived at every
#    controller, beside a minimal program writing the same reports on the
#    same schedule;
#    then setoutputs-serve --mqtt with 1 and 4 controllers, through Debian's
#    mosquitto on the VM's loopback: 100 publications a second at QoS 1, one
#    per controller for each command, which switches one signal of every
#    controller (one publication each); each command timed from its publish
#    until its report has arrived at every controller;
# 3. on this machine, setoutputs-serve's DMX front end and hub in one process
#    (tests/serve/dmx/dmx_bench.cpp): an E1.31 show at 40 frames a second,
#    every frame changing, over loopback to 1 and 4 controllers that take a
#    report in 1 ms: each frame timed from its send until every controller
#    took it, reports per controller per frame, and the time from the last
#    frame to all off;
# 4. on this machine, with no controller: the share of instructions spent in
#    setoutputs' own code (valgrind's callgrind);
# 5. on this machine, the pulses of 2. through the server built with the
#    hidapi stand-in, which stamps each report with the time it was written
#    (tests/serve/timers/pulse_bench.py), beside how late the machine wakes a
#    program that sleeps.
#
# Usage: scripts/benchmark.sh [RUNS_PER_ROUND]   (default 100; 4 rounds)
#        scripts/benchmark.sh flood [RUNS]       (default 5)
# The second: only setoutputs-serve against the minimal program (2. above,
# paced and flood), RUNS times in turn with 1, 2 and 4 controllers, in one
# boot with one virtual CPU and one with two; the median of the runs' flood
# ratios and paced p99s, and the host's load before each boot.
# VM_NICE: QEMU's niceness (e.g. -15), or VM_RT: its real-time priority (e.g. 10),
# both as root, for figures on a busy host (see tests/vm/run-vm.sh).
# SETOUTPUTS_BENCH_BUILD: the build folder, configured with the linux-tests
# preset (default build/linux-tests); SETOUTPUTS_BENCH_JOBS: parallel build
# jobs (default: one per CPU).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$SETOUTPUTS_ROOT"

flood_only=0
if [ "${1:-}" = flood ]; then
    flood_only=1
    shift
fi
runs=${1:-100}
build=${SETOUTPUTS_BENCH_BUILD:-build/linux-tests}
build=$(mkdir -p "$build" && cd "$build" && pwd)
ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${VM_PACKAGES[@]}" valgrind mosquitto
cmake --preset linux-tests -B "$build" >/dev/null
cmake --build "$build" -j"${SETOUTPUTS_BENCH_JOBS:-$(nproc)}" --target setoutputs setoutputs-serve virtual_controller \
    reference_writer serve_bench dmx_bench serve_stand_in >/dev/null

if [ "$flood_only" = 1 ]; then
    runs=${1:-5}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    echo "$runs" > "$work/flood-runs"
    echo "setoutputs-serve against the minimal program in the VM (QEMU TCG), $runs runs in turn; per run, the flood's"
    echo "states/s that reached every controller over the minimal program's, and the server's paced latency:"
    printf '%-5s %-12s %-26s %-12s %-12s %-14s\n' cpus controllers "flood ratio median (runs)" "serve fl./s" \
        "minimal fl./s" "paced p50/p99 ms"
    for cpus in 1 2; do
        echo "host load before the boot with $cpus CPU(s): $(uptime | sed 's/.*load average/load average/')" >&2
        console=$(VM_CPUS=$cpus tests/vm/run-vm.sh "$build/setoutputs" "$build/tests/virtual_controller" \
            tests/vm/benchmark-guest.sh 4 "$build/tests/reference_writer" "$work/flood-runs" \
            "$build/setoutputs-serve" "$build/tests/serve_bench")
        grep -q '^RUN ' <<< "$console" || tail -n 40 <<< "$console" >&2
        for controllers in 1 2 4; do
            grep -o 'RUN .*' <<< "$console" | awk -v c="$controllers" -v cpus="$cpus" '
                function median(a, n,   i, j, t) {
                    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
                }
                $3 == "SERVE-FLOOD" && $5 == c { rate[$2, $4] = $8 / $7 }
                $3 == "SERVE-PACED" && $5 == c && $4 == "server" { p50[++np] = $8; p99[np] = $9 }
                END {
                    n = 0; list = ""
                    for (r = 1; (r, "server") in rate; r++) {
                        if (!((r, "direct") in rate)) break
                        ratio[++n] = rate[r, "server"] / rate[r, "direct"]; s[n] = rate[r, "server"]; d[n] = rate[r, "direct"]
                        list = list (n > 1 ? " " : "") sprintf("%.2f", ratio[n])
                    }
                    if (n == 0) { printf "%-5s %-12s no figures\n", cpus, c; exit }
                    printf "%-5s %-12s %-26s %-12.0f %-12.0f %.2f / %.2f\n", cpus, c,
                        sprintf("%.2f (%s)", median(ratio, n), list), median(s, n), median(d, n), median(p50, np), median(p99, np)
                }'
        done
    done
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "$runs" > "$work/runs"
console=$(tests/vm/run-vm.sh "$build/setoutputs" "$build/tests/virtual_controller" \
    tests/vm/benchmark-guest.sh 4 "$build/tests/reference_writer" "$work/runs" \
    "$build/setoutputs-serve" "$build/tests/serve_bench" /usr/sbin/mosquitto)

echo "In the VM (QEMU TCG, one CPU), runs per second:"
printf '%-12s %8s %12s %12s %8s\n' controllers runs setoutputs reference ratio
grep -o 'BENCH .*' <<< "$console" | while read -r _ controllers total ours reference; do
    awk -v c="$controllers" -v n="$total" -v a="$ours" -v b="$reference" 'BEGIN {
        printf "%-12s %8d %12.1f %12.1f %8.3f\n", c, n, n * 100 / a, n * 100 / b, a / b }'
done

echo
echo "setoutputs-serve in the same VM, beside a minimal program that opened the controllers once and writes in a loop."
echo "Paced: each state handed on once the one before has reached every controller, timed until it has:"
printf '%-12s %-8s %8s %10s %12s %10s %6s\n' controllers program states states/s "median ms" "p99 ms" lost
grep -o 'SERVE-PACED .*' <<< "$console" | while read -r _ mode controllers states seconds median p99 lost; do
    awk -v c="$controllers" -v m="$mode" -v n="$states" -v s="$seconds" -v a="$median" -v b="$p99" -v l="$lost" 'BEGIN {
        printf "%-12s %-8s %8d %10.1f %12.2f %10.2f %6d\n", c, (m == "server" ? "serve" : "minimal"), n, n / s, a, b, l }'
done
echo "Flood: every state handed on at once; states that reached every controller, per second, until the last had:"
printf '%-12s %-8s %8s %10s %12s %6s\n' controllers program sent reached states/s "last there"
grep -o 'SERVE-FLOOD .*' <<< "$console" | while read -r _ mode controllers states seconds reached last; do
    awk -v c="$controllers" -v m="$mode" -v n="$states" -v s="$seconds" -v r="$reached" -v l="$last" 'BEGIN {
        printf "%-12s %-8s %8d %10d %12.1f %6s\n", c, (m == "server" ? "serve" : "minimal"), n, r, r / s, (l ? "yes" : "NO") }'
done
grep -o 'SERVE-IDLE .*' <<< "$console" | while read -r _ controllers ticks seconds; do
    awk -v c="$controllers" -v t="$ticks" -v s="$seconds" 'BEGIN {
        printf "idle with %d controllers: %d clock ticks of CPU in %d s (%.2f%%)\n", c, t, s, t / s }'
done

echo
echo "setoutputs-serve --mame in the same VM, following a fake MAME that sends 300 records a second on a schedule,"
echo "each switching one mapped lamp, beside a minimal program that writes the same reports on the same schedule;"
echo "each record timed from its send (minimal: the start of its writes) until its report had arrived at every"
echo "controller, and (last column) from when the schedule said to send it (skipped: carried only by a later record's"
echo "report; lost: not everywhere within a second):"
printf '%-12s %-8s %8s %10s %12s %10s %6s %8s %14s\n' controllers program records records/s "median ms" "p99 ms" \
    lost skipped "sched. p99 ms"
grep -o 'SERVE-MAME .*' <<< "$console" | while read -r _ mode controllers records seconds median p99 lost skipped \
    late; do
    awk -v c="$controllers" -v m="$mode" -v n="$records" -v s="$seconds" -v a="$median" -v b="$p99" -v l="$lost" \
        -v k="$skipped" -v d="$late" 'BEGIN {
        printf "%-12s %-8s %8d %10.1f %12.2f %10.2f %6d %8d %14.2f\n", c, (m == "mame" ? "serve" : "minimal"), n,
            (s > 0 ? (n - 1) / s : 0), a, b, l, k, d }'
done
grep -o 'SERVE-MAME-CPU .*' <<< "$console" | while read -r _ mode controllers busy total server; do
    awk -v c="$controllers" -v m="$mode" -v b="$busy" -v t="$total" -v s="$server" 'BEGIN {
        printf "%d controllers, %s: VM CPU busy %.0f%%", c, (m == "mame" ? "serve" : "minimal"), 100 * b / t
        if (m == "mame")
            printf ", in the server %.0f%%", 100 * s / t
        printf "\n" }'
done

echo
echo "Pulses of 500 ms (OUTPUT.SIGNAL=1/500ms), one every 20 ms on random signals of outputs 1-16, while another client"
echo "floods outputs 17-32 as fast as the server answers; each end timed from its send + 500 ms until it had arrived"
echo "at every controller (its start from the send):"
printf '%-12s %8s %12s %10s %10s %6s %10s %14s %12s\n' controllers pulses "median ms" "p99 ms" "max ms" lost \
    flood/s "start median" "start p99"
grep -o 'SERVE-PULSES .*' <<< "$console" | while read -r _ controllers pulses seconds median p99 max lost flooded \
    start_median start_p99; do
    awk -v c="$controllers" -v n="$pulses" -v s="$seconds" -v a="$median" -v b="$p99" -v m="$max" -v l="$lost" \
        -v f="$flooded" -v x="$start_median" -v y="$start_p99" 'BEGIN {
        printf "%-12s %8d %12.2f %10.2f %10.2f %6d %10.0f %14.2f %12.2f\n", c, n, a, b, m, l, f / (s + 1.5), x, y }'
done

echo
echo "setoutputs-serve --mqtt in the same VM, through mosquitto (set_tcp_nodelay) on the loopback: 100 publications"
echo "a second at QoS 1, each command switching one signal of every controller with one publication for each; each"
echo "timed from its publish until its report had arrived at every controller, and (last column) from when the"
echo "schedule said to publish it:"
printf '%-12s %8s %10s %12s %10s %6s %8s %14s\n' controllers commands commands/s "median ms" "p99 ms" lost skipped \
    "sched. p99 ms"
grep -o 'SERVE-MQTT .*' <<< "$console" | while read -r _ controllers commands seconds median p99 lost skipped late \
    back broker_median broker_p99; do
    awk -v c="$controllers" -v n="$commands" -v s="$seconds" -v a="$median" -v b="$p99" -v l="$lost" \
        -v k="$skipped" -v d="$late" 'BEGIN {
        printf "%-12s %8d %10.1f %12.2f %10.2f %6d %8d %14.2f\n", c, n, (s > 0 ? (n - 1) / s : 0), a, b, l, k, d }'
    if [ "$back" -gt 0 ]; then
        echo "  the broker's leg alone (publish until serve_bench had its own command back, $back commands):" \
            "median $broker_median ms, p99 $broker_p99 ms"
    fi
done
grep -o 'SERVE-MQTT-CPU .*' <<< "$console" | while read -r _ controllers busy total server broker; do
    awk -v c="$controllers" -v b="$busy" -v t="$total" -v s="$server" -v m="$broker" 'BEGIN {
        printf "%d controllers: VM CPU busy %.0f%%, in the server %.0f%%, in the broker %.0f%%\n", c, 100 * b / t,
            100 * s / t, 100 * m / t }'
done

echo
echo "On this machine, no controller attached, setoutputs 3333 (callgrind):"
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$build/setoutputs" 3333 2>/dev/null
total=$(callgrind_annotate "$work/callgrind.out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
ours=$(callgrind_annotate --threshold=100 "$work/callgrind.out" 2>/dev/null \
    | grep -F "[$build/setoutputs]" | awk '{ gsub(",", "", $1); sum += $1 } END { print sum + 0 }')
awk -v t="$total" -v o="$ours" 'BEGIN { printf "instructions: %d in all, %d in setoutputs itself (%.3f%%)\n", t, o, 100 * o / t }'

echo
echo "On this machine, an E1.31 show of 400 frames at 40 a second (dmx_bench):"
printf "%-12s %10s %10s %10s %22s %8s %14s %10s\n" controllers "median ms" "p99 ms" "max ms" "reports/controller/frame" \
    skipped "all off (ms)" "loop CPU %"
for controllers in 1 4; do
    "$build/tests/dmx_bench" 400 "$controllers" | while read -r _ c _ median p99 max per skipped off loop; do
        printf "%-12s %10s %10s %10s %22s %8s %14s %10s\n" "$c" "$median" "$p99" "$max" "$per" "$skipped" "$off" "$loop"
    done
done

echo
echo "On this machine, the server with the hidapi stand-in over its socket: 1 000 pulses of 500 ms as in the VM, the"
echo "flood as fast as the server answers (pulse_bench.py); beside it, how late this machine wakes a program that"
echo "sleeps 10 ms:"
printf '%-12s %10s %10s %10s %6s %10s %14s %12s %22s\n' controllers "median ms" "p99 ms" "max ms" lost flood/s \
    "start median" "start p99" "sleep median/p99/max"
for controllers in 1 4; do
    python3 tests/serve/timers/pulse_bench.py "$build/tests/serve_stand_in" 1000 "$controllers" | paste -s -d ' ' |
        while read -r _ sleep_median sleep_p99 sleep_max _ c _ median p99 max lost flood start_median start_p99; do
            printf '%-12s %10s %10s %10s %6s %10s %14s %12s %22s\n' "$c" "$median" "$p99" "$max" "$lost" "$flood" \
                "$start_median" "$start_p99" "$sleep_median/$sleep_p99/$sleep_max"
        done
done

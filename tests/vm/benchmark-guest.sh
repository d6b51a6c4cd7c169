# Sourced in the test VM by scripts/benchmark.sh: runs per second of
# setoutputs and of the reference program, side by side, with 1, 2 and 4
# virtual controllers. Rounds alternate between the two so that drift hits
# both alike.
ROUNDS=${ROUNDS:-4}
RUNS=$(cat /guest/runs)
STATE=33333333333333333333333333333333

for i in 0 1 2 3; do make_controller "$i"; done

uptime_cs() {
    # /proc/uptime in hundredths of a second
    read -r up _ < /proc/uptime
    echo "${up%.*}${up#*.}"
}

# time_runs PROGRAM: centiseconds for RUNS runs
time_runs() {
    start=$(uptime_cs)
    n=0
    while [ "$n" -lt "$RUNS" ]; do
        "$1" "$STATE"
        n=$((n + 1))
    done
    echo $(($(uptime_cs) - start))
}

for controllers in 1 2 4; do
    plug "$controllers"
    listen "$controllers" /dev/null
    ours=0
    reference=0
    round=0
    while [ "$round" -lt "$ROUNDS" ]; do
        ours=$((ours + $(time_runs /opt/setoutputs/setoutputs)))
        reference=$((reference + $(time_runs /guest/reference_writer)))
        round=$((round + 1))
    done
    stop_listening /dev/null 0
    echo "BENCH $controllers $((ROUNDS * RUNS)) $ours $reference"
done

# setoutputs-serve against the minimal program, then the server idle. No
# listener runs: serve_bench reads the controllers' reports itself.
STATES=${SERVE_STATES:-1000}
mkdir -p /tmp/bench
chmod 700 /tmp/bench
for controllers in 1 2 4; do
    plug "$controllers"
    /guest/setoutputs-serve --socket /tmp/bench/s.sock 2> /tmp/bench/serve.err &
    server=$!
    while [ ! -S /tmp/bench/s.sock ]; do sleep 0.1; done
    sleep 1
    /guest/serve_bench server /tmp/bench/s.sock "$STATES" "$controllers"
    # Idle: the server's user and system time (clock ticks) over 10 s.
    before=$(awk '{ print $14 + $15 }' "/proc/$server/stat")
    sleep 10
    after=$(awk '{ print $14 + $15 }' "/proc/$server/stat")
    echo "SERVE-IDLE $controllers $((after - before)) 10"
    kill "$server"
    wait "$server"
    /guest/serve_bench direct "$STATES" "$controllers"
done

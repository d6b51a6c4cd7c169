# Sourced in the test VM by scripts/benchmark.sh: runs per second of
# setoutputs and of the reference program, side by side, with 1, 2 and 4
# virtual controllers. Rounds alternate between the two so that drift hits
# both alike.
ROUNDS=${ROUNDS:-4}
RUNS=$(cat /guest/runs)
STATE=33333333333333333333333333333333

for i in 0 1 2 3; do make_controller "$i"; done

# With /guest/flood-runs, only the server against the minimal program, that
# many times in turn with 1, 2 and 4 controllers (scripts/benchmark.sh flood).
if [ -f /guest/flood-runs ]; then
    mkdir -p /tmp/bench
    chmod 700 /tmp/bench
    run=1
    while [ "$run" -le "$(cat /guest/flood-runs)" ]; do
        for controllers in 1 2 4; do
            plug "$controllers"
            rm -f /tmp/bench/s.sock
            /guest/setoutputs-serve --socket /tmp/bench/s.sock 2> /tmp/bench/serve.err &
            server=$!
            while [ ! -S /tmp/bench/s.sock ]; do sleep 0.1; done
            sleep 1
            /guest/serve_bench server /tmp/bench/s.sock "${SERVE_STATES:-1000}" "$controllers" | sed "s/^/RUN $run /"
            kill "$server"
            wait "$server"
            /guest/serve_bench direct "${SERVE_STATES:-1000}" "$controllers" | sed "s/^/RUN $run /"
        done
        run=$((run + 1))
    done
    return 0
fi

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
# start_bench_server CONTROLLERS: plugs them, and the server, once it listens
# and has settled, in $server.
start_bench_server() {
    plug "$1"
    /guest/setoutputs-serve --socket /tmp/bench/s.sock 2> /tmp/bench/serve.err &
    server=$!
    while [ ! -S /tmp/bench/s.sock ]; do sleep 0.1; done
    sleep 1
}
for controllers in 1 2 4; do
    start_bench_server "$controllers"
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

# Pulses the server times, under a flood on other signals.
PULSES=${SERVE_PULSES:-1000}
for controllers in 1 4; do
    start_bench_server "$controllers"
    /guest/serve_bench pulses /tmp/bench/s.sock "$PULSES" "$controllers"
    kill "$server"
    wait "$server"
done

# setoutputs-serve following MAME: serve_bench plays MAME's -output network
# on the loopback, sending 300 records a second, and reads the reports at the
# gadget ends; then, as the yardstick, writes the same reports on the same
# schedule itself. The map gives lamp0-lamp15 outputs 1-16, signal 1.
ip link set lo up
cpu_ticks() {
    awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat
}
# wait_for_socket PATH: until the server's socket is there, 30 s at most (a
# server that failed at its start does not hold the VM up).
wait_for_socket() {
    local tries=0
    while [ ! -S "$1" ] && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
}
MAME_RECORDS=${MAME_RECORDS:-3000}
MAME_PORT=8000
{
    echo "[bench]"
    k=0
    while [ "$k" -lt 16 ]; do
        echo "lamp$k $((k + 1)).1"
        k=$((k + 1))
    done
} > /tmp/bench/mame.map
for controllers in 1 4; do
    plug "$controllers"
    rm -f /tmp/bench/m.sock
    /guest/setoutputs-serve --socket /tmp/bench/m.sock --mame "127.0.0.1:$MAME_PORT" \
        --mame-map /tmp/bench/mame.map 2> /tmp/bench/mame.err &
    server=$!
    wait_for_socket /tmp/bench/m.sock
    sleep 1
    # The CPU's busy and total clock ticks over each round, and the server's.
    before="$(cpu_ticks) $(awk '{ print $14 + $15 }' "/proc/$server/stat")"
    /guest/serve_bench mame "$MAME_PORT" "$MAME_RECORDS" "$controllers" || cat /tmp/bench/mame.err
    after="$(cpu_ticks) $(awk '{ print $14 + $15 }' "/proc/$server/stat")"
    echo "$before $after" | awk -v c="$controllers" '{ print "SERVE-MAME-CPU mame", c, $4 - $1, $5 - $2, $6 - $3 }'
    kill "$server"
    wait "$server"
    before=$(cpu_ticks)
    /guest/serve_bench mame-direct "$MAME_RECORDS" "$controllers"
    after=$(cpu_ticks)
    echo "$before $after" | awk -v c="$controllers" '{ print "SERVE-MAME-CPU direct", c, $3 - $1, $4 - $2, 0 }'
done

# setoutputs-serve through MQTT: Debian's mosquitto (/guest/mosquitto) as the
# broker on the loopback, fresh for each round so that nothing retained is
# left over, and serve_bench as the client that publishes 100 times a second,
# each command switching one of outputs 1-16 signal 1 of every controller
# (a Gray code step), and reads the reports at the gadget ends. The broker
# sends without Nagle's algorithm (set_tcp_nodelay), as docs/mqtt.md advises:
# otherwise a command may wait for the acknowledgement of the one before, up
# to 40 ms.
MQTT_COMMANDS=${MQTT_COMMANDS:-1000}
MQTT_PORT=1884
mqtt_dir=$(mktemp -d /tmp/mqtt.XXXXXX)
cat > "$mqtt_dir/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
user root
log_dest file $mqtt_dir/broker.log
set_tcp_nodelay true
CONF
for controllers in 1 4; do
    plug "$controllers"
    /guest/mosquitto -c "$mqtt_dir/mosquitto.conf" 2> "$mqtt_dir/broker.err" &
    broker=$!
    sleep 1
    rm -f /tmp/bench/q.sock
    /guest/setoutputs-serve --socket /tmp/bench/q.sock --mqtt "127.0.0.1:$MQTT_PORT" --mqtt-node bench \
        --mqtt-discovery off 2> /tmp/bench/mqtt.err &
    server=$!
    wait_for_socket /tmp/bench/q.sock
    sleep 1
    # The VM's busy and total clock ticks over the round, the server's and
    # the broker's.
    before="$(cpu_ticks) $(awk '{ printf "%d ", $14 + $15 }' "/proc/$server/stat" "/proc/$broker/stat")"
    if ! /guest/serve_bench mqtt "$MQTT_PORT" "$MQTT_COMMANDS" "$controllers"; then
        cat /tmp/bench/mqtt.err "$mqtt_dir/broker.err" "$mqtt_dir/broker.log"
    fi
    after="$(cpu_ticks) $(awk '{ printf "%d ", $14 + $15 }' "/proc/$server/stat" "/proc/$broker/stat")"
    echo "$before $after" | awk -v c="$controllers" '{ print "SERVE-MQTT-CPU", c, $5 - $1, $6 - $2, $7 - $3, $8 - $4 }'
    kill "$server"
    wait "$server"
    kill "$broker"
    wait "$broker"
done
rm -rf "$mqtt_dir"

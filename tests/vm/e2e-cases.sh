# Sourced in the test VM: the end-to-end cases of the Linux build. Each runs
# the real setoutputs against virtual controllers and compares what they
# received with what they should have received (run_case, guest-lib.sh).

SETOUTPUTS=/opt/setoutputs/setoutputs
CONTROLLERS=4

i=0
while [ "$i" -lt "$CONTROLLERS" ]; do
    make_controller "$i"
    i=$((i + 1))
done

run_case "two controllers, the same report, first enumerated first" 2 \
    "hidg0: $REPORT_1020
hidg1: $REPORT_1020" $SETOUTPUTS 1020

run_case "four controllers, forty 3s" 4 \
    "hidg0: $ALL_ON
hidg1: $ALL_ON
hidg2: $ALL_ON
hidg3: $ALL_ON" $SETOUTPUTS 3333333333333333333333333333333333333333

run_case "further arguments ignored" 1 "hidg0: $REPORT_1020" $SETOUTPUTS 1020 3333 1

run_case "empty state string switches all off" 2 \
    "hidg0: $ALL_OFF
hidg1: $ALL_OFF" $SETOUTPUTS ""

run_case "no argument: only counts" 2 "" $SETOUTPUTS

run_case "no controller: nothing written" 0 "" $SETOUTPUTS 1020

# Beside the executable, not in the working directory: channels 1 and 2 to
# output 5, channel 3 to output 17.
mkdir -p /opt/mapped /tmp/elsewhere
cp $SETOUTPUTS /opt/mapped/setoutputs
printf '1 5\r\n2 5\r\n3 17' > /opt/mapped/OutputsMapping.txt
printf '1 9\n' > /tmp/elsewhere/OutputsMapping.txt
cd /tmp/elsewhere
run_case "mapping file beside the executable" 1 "hidg0: 10 00 10 00 00 00 01 00 00" /opt/mapped/setoutputs 121
run_case "mapping file in the working directory is not read" 1 "hidg0: 00 00 01 00 00 00 00 00 00" $SETOUTPUTS 1
cd /

# High bytes and a long state string: only its first 32 characters count.
long_state="03$(head -c 65536 /dev/zero | tr '\0' '\377')"
run_case "64 KiB state string of high bytes" 1 "hidg0: 02 00 02 00 00 00 00 00 00" $SETOUTPUTS "$long_state"

# Hostile mapping files beside the executable: the run goes on and writes.
bad_mapping() {
    rm -rf /opt/bad
    mkdir -p /opt/bad
    cp $SETOUTPUTS /opt/bad/setoutputs
}
bad_mapping
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "%d %d\r\n", i % 40, (i * 7) % 40 + 1; print "1 32" }' \
    > /opt/bad/OutputsMapping.txt
run_case "mapping file of 100 000 lines, the last one counts" 1 "hidg0: 00 00 00 00 00 80 00 80 00" /opt/bad/setoutputs 3
bad_mapping
mkdir /opt/bad/OutputsMapping.txt
run_case "a directory named OutputsMapping.txt" 1 "hidg0: $REPORT_1020" /opt/bad/setoutputs 1020
bad_mapping
mkfifo /opt/bad/OutputsMapping.txt
run_case "a FIFO named OutputsMapping.txt does not hold the run" 1 "hidg0: $REPORT_1020" /opt/bad/setoutputs 1020

overlapping_runs "20 runs at once, 4 controllers: one intact report each" 20 4 $SETOUTPUTS

. /guest/check-cases.sh
. /guest/serve-cases.sh
. /guest/serve-timer-cases.sh

cases_done

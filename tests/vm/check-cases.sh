# Sourced in the test VM by e2e-cases.sh: setoutputs-check against the same
# virtual controllers. It must name what it finds, write nothing, and say
# with its exit status whether setoutputs could write.

CHECK=/opt/setoutputs/setoutputs-check
cp /guest/setoutputs-check "$CHECK"
chmod +x "$CHECK"

# check_result NAME PROBLEMS: case_result, with the check's output when it
# failed.
check_result() {
    case_result "$1" "$2"
    [ -z "$2" ] || sed 's/^/E2E   | /' /tmp/check.out
}

# expect_printed PATTERN...: problems for each grep pattern not in the output.
expect_printed() {
    for pattern in "$@"; do
        grep -q -- "$pattern" /tmp/check.out || printf ' no "%s";' "$pattern"
    done
}

# run_check CONTROLLERS COMMAND...: runs the command with CONTROLLERS
# attached and listened to; sets status and problems (anything written to a
# controller is one).
run_check() {
    attached=$1
    shift
    plug "$attached"
    listen "$attached" /tmp/reports
    "$@" > /tmp/check.out 2> /tmp/check.err
    status=$?
    stop_listening /tmp/reports 0
    problems=""
    [ ! -s /tmp/reports ] || problems=" a controller received [$(tr '\n' '|' < /tmp/reports)];"
    [ ! -s /tmp/check.err ] || problems="$problems printed to stderr '$(cat /tmp/check.err)';"
}

run_check 2 $CHECK
problems="$problems$(expect_printed 'in the order setoutputs writes them: 2' \
    'controller 0: /dev/hidraw[0-9]$' 'controller 1: /dev/hidraw[0-9]$' 'serial number: VOC0' 'serial number: VOC1' \
    'product:       Virtual output controller 1' 'manufacturer:  setoutputs tests')"
[ "$(grep -c 'can be opened for writing: yes' /tmp/check.out)" -eq 2 ] || problems="$problems not both open;"
[ "$status" -eq 0 ] || problems="$problems exit status $status, expected 0;"
check_result "check: two controllers named, nothing written, exit 0" "$problems"
echo "E2E-CHECK-EXAMPLE-BEGIN"
sed 's/^/E2E-CHECK-EXAMPLE /' /tmp/check.out
echo "E2E-CHECK-EXAMPLE-END"

# An ordinary user, with the hidraw nodes as they are without the udev rule.
plug 1
chmod 600 /dev/hidraw*
mkdir -p /etc
echo 'user:x:1000:1000:user:/tmp:/bin/sh' >> /etc/passwd
echo 'user:x:1000:' >> /etc/group
run_check 1 su -s /bin/sh -c "$CHECK 1020" user
problems="$problems$(expect_printed 'can be opened for writing: no (.*Permission denied' 'Install the udev rule' \
    'report: 00 04 00 01 00 00 00 00 00 00')"
[ "$status" -eq 2 ] || problems="$problems exit status $status, expected 2;"
check_result "check: hidraw node closed to an ordinary user, exit 2 with the udev advice" "$problems"

run_check 0 $CHECK
problems="$problems$(expect_printed 'in the order setoutputs writes them: 0')"
[ "$status" -eq 1 ] || problems="$problems exit status $status, expected 1;"
check_result "check: no controller, exit 1" "$problems"

# A mapping file with traps beside both tools: the notes land on the lines
# where their records start, and the report the check shows is the report
# setoutputs writes from the same file.
mkdir -p /opt/traps
cp /opt/setoutputs/setoutputs "$CHECK" /opt/traps/
printf '\357\273\2771 2\r\n3 17\r\n56\r\n7 9\r\n08 5\r\n33 1\r\n3 5\r\n0000000000000006 9\n3 4\n\032 5 6\n' \
    > /opt/traps/OutputsMapping.txt
STATE=33333333333
run_check 1 /opt/traps/setoutputs-check $STATE
lines=$(sed -n 's/^line \([0-9]*\):.*/\1/p' /tmp/check.out | tr '\n' ' ')
[ "$lines" = "1 1 2 3 5 6 8 8 10 " ] || problems="$problems notes on lines '$lines', expected '1 1 2 3 5 6 8 8 10 ';"
problems="$problems$(expect_printed 'Mapping file: /opt/traps/OutputsMapping.txt' 'input channel 3 -> output 5' \
    'input channel 9 -> output 4')"
shown=$(sed -n 's/^  report: 00 //p' /tmp/check.out)
cp /tmp/check.out /tmp/check.traps
run_case "the traps file: setoutputs writes the report the check shows" 1 "hidg0: $shown" /opt/traps/setoutputs $STATE
cp /tmp/check.traps /tmp/check.out
check_result "check: mapping file traps on their lines" "$problems"

# 10 MiB of random bytes, without the byte 0x1A that would end the file
# early, and a last record after two lines that end any record under way:
# the check's reader sees that last record, and setoutputs writes the report
# the check shows for the same bytes.
mkdir -p /opt/random
cp /opt/setoutputs/setoutputs "$CHECK" /opt/random/
head -c 12000000 /dev/urandom | tr -d '\032' | head -c 10485760 > /opt/random/OutputsMapping.txt
printf ' \n \n5 6\n' >> /opt/random/OutputsMapping.txt
STATE=33333333333333333333333333333333
run_check 1 /opt/random/setoutputs-check $STATE
problems="$problems$(expect_printed 'input channel 5 -> output 6$')"
[ "$(wc -c < /opt/random/OutputsMapping.txt)" -eq $((10485760 + 7)) ] || problems="$problems file is not 10 MiB;"
shown=$(sed -n 's/^  report: 00 //p' /tmp/check.out)
cp /tmp/check.out /tmp/check.random
run_case "10 MiB of random bytes: setoutputs writes the report the check shows" 1 "hidg0: $shown" \
    /opt/random/setoutputs $STATE
cp /tmp/check.random /tmp/check.out
check_result "check: 10 MiB of random bytes read to their last record" "$problems"

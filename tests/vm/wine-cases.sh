# Sourced in the test VM: the end-to-end cases of the Windows build, the
# executables of the release zip under Wine (wine-lib.sh), against two
# virtual controllers attached before Wine starts.

. /guest/wine-lib.sh

make_controller 0
make_controller 1
plug 2
start_wine
SETOUTPUTS_EXE=$WIN_DIR/setoutputs.exe
REG_KEY='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\USB\VID_0483&PID_5750'

if wait_for_controllers 2; then
    case_result "Windows: setoutputs-check.exe finds and opens both controllers" ""
else
    case_result "Windows: setoutputs-check.exe finds and opens both controllers" \
        " after a minute it said [$(tr '\n' '|' < /tmp/check.out)]"
fi

run_case "Windows: two controllers, the same report, first enumerated first" 2 \
    "hidg0: $REPORT_1020
hidg1: $REPORT_1020" in_wine wine "$SETOUTPUTS_EXE" 1020

run_case "Windows: no argument: only counts" 2 "" in_wine wine "$SETOUTPUTS_EXE"

run_case "Windows: forty 3s" 2 \
    "hidg0: $ALL_ON
hidg1: $ALL_ON" in_wine wine "$SETOUTPUTS_EXE" 3333333333333333333333333333333333333333

# Channels 1 and 2 to output 5, channel 3 to output 17.
mkdir -p "$WINE_ROOT/tmp/mapped"
cp "$WINE_ROOT$SETOUTPUTS_EXE" "$WINE_ROOT/tmp/mapped/"
printf '1 5\r\n2 5\r\n3 17' > "$WINE_ROOT/tmp/mapped/OutputsMapping.txt"
run_case "Windows: mapping file beside the executable" 2 \
    "hidg0: 10 00 10 00 00 00 01 00 00
hidg1: 10 00 10 00 00 00 01 00 00" in_wine wine /tmp/mapped/setoutputs.exe 121

# The whole run: two recorded instances with power saving on. One run
# switches each nonzero value of up to 4 bytes off, keeping its type and
# size, leaves every other value alone, and writes the reports.
cat > "$WINE_ROOT$WIN_DIR/power.reg" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\USB\VID_0483&PID_5750\6&1a2b3c4d&0&1\Device Parameters]
"SelectiveSuspendEnabled"=dword:00000001
"DeviceSelectiveSuspended"=hex:01
"IdleTimeout"=dword:00000005

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\USB\VID_0483&PID_5750\6&1a2b3c4d&0&2\Device Parameters]
"AllowIdleIrpInD3"=dword:00000001
"EnhancedPowerManagementEnabled"=hex(b):01,00,00,00,00,00,00,00
"SymbolicName"="kept"
REG
in_wine wine regedit /S 'Z:\tmp\win\power.reg' > /dev/null 2>&1
run_case "Windows: the whole run, power saving switched off first" 2 \
    "hidg0: $REPORT_1020
hidg1: $REPORT_1020" in_wine wine "$SETOUTPUTS_EXE" 1020
# Exported by regedit (UTF-16), which shows every type with its bytes.
in_wine wine regedit /E 'Z:\tmp\win\after.reg' "$REG_KEY" > /dev/null 2>&1
in_wine iconv -f UTF-16 -t UTF-8 "$WIN_DIR/after.reg" | tr -d '\r' > /tmp/registry
problems=""
for expected in '"SelectiveSuspendEnabled"=dword:00000000' '"DeviceSelectiveSuspended"=hex:00' \
    '"IdleTimeout"=dword:00000005' '"AllowIdleIrpInD3"=dword:00000000' \
    '"EnhancedPowerManagementEnabled"=hex(b):01,00,00,00,00,00,00,00' '"SymbolicName"="kept"'; do
    grep -Fxq "$expected" /tmp/registry || problems="$problems no '$expected';"
done
[ -z "$problems" ] || problems="$problems the registry holds [$(tr '\n' '|' < /tmp/registry)]"
case_result "Windows: power-saving values off, types and sizes kept, others untouched" "$problems"

overlapping_runs "Windows: 6 runs at once, 2 controllers: one intact report each" 6 2 in_wine wine "$SETOUTPUTS_EXE"

# setoutputs-serve.exe over its real named pipe, setoutputs-send.exe as the
# client.
SEND_EXE=$WIN_DIR/setoutputs-send.exe
send_exe() {
    in_wine wine "$SEND_EXE" --socket setoutputs-vm "$@" 2>/dev/null | tr -d '\r'
}
# wait_for_open COUNT: until the server holds COUNT open controllers (a
# minute at most).
wait_for_open() {
    tries=0
    while [ "$(send_exe --list | grep -c '^controller open ')" -ne "$1" ]; do
        [ "$tries" -lt 60 ] || return 1
        sleep 1
        tries=$((tries + 1))
    done
}
in_wine wine "$WIN_DIR/setoutputs-serve.exe" --socket setoutputs-vm > /dev/null 2> /tmp/wine-serve.err &
wait_for_open 2
run_case "Windows: setoutputs-serve.exe, two controllers get a state" 2 \
    "hidg0: $REPORT_1020
hidg1: $REPORT_1020" send_exe 1020
run_case "Windows: setoutputs-serve.exe, one signal changed and the others kept" 2 \
    "hidg0: 04 00 01 00 00 00 01 00 00
hidg1: 04 00 01 00 00 00 01 00 00" send_exe 17.1=1

# Controller 1 unplugged, a state sent meanwhile, plugged back: it gets the
# current state.
plug 1
listen 1 /tmp/reports
reply=$(send_exe --lines <<'LINES'
1
LINES
)
stop_listening /tmp/reports 1
problems=""
[ "$(cat /tmp/reports)" = "hidg0: 00 00 01 00 00 00 00 00 00" ] || problems="$problems controller 0 got [$(tr '\n' '|' < /tmp/reports)];"
plug 2
listen 2 /tmp/reports
waited=0
while ! grep -q '^hidg1: 00 00 01 00 00 00 00 00 00$' /tmp/reports && [ "$waited" -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
done
stop_listening /tmp/reports 1
grep -q '^hidg1: 00 00 01 00 00 00 00 00 00$' /tmp/reports \
    || problems="$problems controller 1 got [$(tr '\n' '|' < /tmp/reports)] within 30 s of its return (reply '$reply');"
grep -q '^hidg0' /tmp/reports && problems="$problems controller 0 was written again;"
echo "E2E NOTE Windows replug: the state arrived $waited tenths of a second after the plug"
[ -z "$problems" ] || echo "E2E NOTE the server: $(send_exe --list | tr '\n' '|') its log: $(tr '\n' '|' < /tmp/wine-serve.err) check: $(in_wine wine "$WIN_DIR/setoutputs-check.exe" | tr -d '\r' | grep 'writes them')"
case_result "Windows: setoutputs-serve.exe, a replugged controller gets the current state" "$problems"
in_wine wineserver -k

cases_done

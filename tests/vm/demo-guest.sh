# Sourced in the test VM by scripts/demo.sh: two virtual controllers, one run
# of setoutputs (or of setoutputs.exe under Wine) with the state in
# /guest/state, and what each controller received.
make_controller 0
make_controller 1
plug 2
state=$(cat /guest/state)
if [ -e /opt/setoutputs/setoutputs.exe ]; then
    . /guest/wine-lib.sh
    start_wine
    wait_for_controllers 2 || echo "DEMO-NOTE Wine did not find both controllers within a minute"
    set -- in_wine wine "$WIN_DIR/setoutputs.exe"
else
    set -- /opt/setoutputs/setoutputs
fi
listen 2 /tmp/reports
"$@" "$state" > /tmp/stdout 2>&1
echo "DEMO-STATUS $?"
stop_listening /tmp/reports 2
echo "DEMO-PRINTED $(wc -c < /tmp/stdout)"
sed 's/^/DEMO-REPORT /' /tmp/reports

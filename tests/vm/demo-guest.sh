# Sourced in the test VM by scripts/demo.sh: two virtual controllers, one run
# of setoutputs with the state in /guest/state, and what each controller
# received.
make_controller 0
make_controller 1
plug 2
listen 2 /tmp/reports
state=$(cat /guest/state)
/opt/setoutputs/setoutputs "$state" > /tmp/stdout 2>&1
echo "DEMO-STATUS $?"
stop_listening /tmp/reports 2
echo "DEMO-PRINTED $(wc -c < /tmp/stdout)"
sed 's/^/DEMO-REPORT /' /tmp/reports

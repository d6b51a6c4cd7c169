#!/usr/bin/env python3
"""The pulses' benchmark on this machine, for scripts/benchmark.sh: the server
built with the hidapi stand-in (serve_stand_in), which stamps each report
with the time it was written, over its real socket.

PULSES pulses of 500 ms (OUTPUT.SIGNAL=1/500ms), one every 20 ms, each on a
random signal of outputs 1-16 whose last pulse has ended, while a second
client floods outputs 17-32 with requests as fast as the server answers them.
Each pulse's end is timed from its send + 500 ms until every controller was
written a report without it (its start: from the send until every controller
was written one with it). Prints "PULSES <controllers> <pulses> <median ms>
<p99 ms> <max ms> <lost> <flood requests a second> <start median ms> <start
p99 ms>"; with FLOOD_PER_SECOND, the flood is paced at that rate.

The yardstick, printed first: how late this machine wakes a program that
sleeps 10 ms, 1000 times, "SLEEP <median ms> <p99 ms> <max ms>": no timer
of a program can be more punctual than that.

Usage: pulse_bench.py SERVE_STAND_IN PULSES CONTROLLERS [FLOOD_PER_SECOND]
"""
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

serve, pulses, controllers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
flood_rate = int(sys.argv[4]) if len(sys.argv) > 4 else 0
PULSE = 0.5
PERIOD = 0.02
SIGNALS = 32  # outputs 1-16, signals 1 and 2

late = []
for _ in range(1000):
    before = time.monotonic()
    time.sleep(0.01)
    late.append((time.monotonic() - before - 0.01) * 1000)
late.sort()
print("SLEEP %.2f %.2f %.2f" % (late[500], late[990], late[-1]), flush=True)

work = tempfile.mkdtemp()
os.chmod(work, 0o700)
path = os.path.join(work, "s.sock")
log = os.path.join(work, "reports")
environment = dict(os.environ, SETOUTPUTS_STAND_IN_CONTROLLERS=str(controllers), SETOUTPUTS_STAND_IN_LOG=log,
                   SETOUTPUTS_STAND_IN_TIMES="1")
server = subprocess.Popen([serve, "--socket", path], env=environment, stderr=subprocess.DEVNULL)
try:
    for _ in range(200):
        if os.path.exists(path):
            break
        time.sleep(0.05)

    def connect():
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        return s

    flooding = True
    flooded = 0

    def flood():
        global flooded
        s = connect()
        r = random.Random(7)
        due = time.monotonic()
        while flooding:
            if flood_rate > 0:
                due += 1.0 / flood_rate
                time.sleep(max(0.0, due - time.monotonic()))
            s.sendall(b"%d.%d=%d\n" % (17 + r.randrange(16), 1 + r.randrange(2), r.randrange(2)))
            if not s.recv(64):
                break
            flooded += 1
        s.close()

    flooder = threading.Thread(target=flood)
    flooder.start()
    time.sleep(0.2)
    s = connect()
    threading.Thread(target=lambda: [None for _ in iter(lambda: s.recv(4096), b"")], daemon=True).start()
    sent = []
    free_at = [0.0] * SIGNALS
    r = random.Random(11)
    start = time.monotonic()
    due = start
    while len(sent) < pulses:
        due += PERIOD
        time.sleep(max(0.0, due - time.monotonic()))
        now = time.monotonic()
        choice = r.randrange(SIGNALS)
        for _ in range(SIGNALS):
            if free_at[choice] <= now:
                break
            choice = (choice + 1) % SIGNALS
        if free_at[choice] > now:
            continue
        k, signal = choice // 2, 1 + choice % 2
        bit = 32 * (k // 16) + k % 16 + (16 if signal == 1 else 0)
        free_at[choice] = now + PULSE + 0.15
        sent.append((bit, time.monotonic()))
        s.sendall(b"%d.%d=1/500ms\n" % (k + 1, signal))
    seconds = time.monotonic() - start
    time.sleep(PULSE + 1.0)
    flooding = False
    flooder.join()
    s.close()
finally:
    server.terminate()
    server.wait()

reports = {}
for line in open(log):
    name, rest = line.split(": ", 1)
    data, stamp = rest.rsplit(" @", 1)
    mask = int.from_bytes(bytes(int(b, 16) for b in data.split()[1:9]), "little")
    reports.setdefault(name, []).append((float(stamp) / 1000.0, mask))
ends, starts, lost = [], [], 0
for bit, when in sent:
    end_late = start_late = 0.0
    seen = len(reports) == controllers
    for written in reports.values():
        i = 0
        while i < len(written) and (written[i][0] < when or not written[i][1] >> bit & 1):
            i += 1
        if i == len(written):
            seen = False
            break
        start_late = max(start_late, written[i][0] - when)
        while i < len(written) and written[i][1] >> bit & 1:
            i += 1
        if i == len(written):
            seen = False
            break
        end_late = max(end_late, written[i][0] - when - PULSE)
    if not seen:
        lost += 1
        continue
    ends.append(end_late * 1000)
    starts.append(start_late * 1000)
ends.sort()
starts.sort()


def percentile(values, p):
    return values[min(len(values) - 1, int(p * len(values)))] if values else 0.0


print("PULSES %d %d %.2f %.2f %.2f %d %.0f %.2f %.2f" % (
    controllers, pulses, percentile(ends, 0.5), percentile(ends, 0.99), ends[-1] if ends else 0.0, lost,
    flooded / (seconds + 1.7), percentile(starts, 0.5), percentile(starts, 0.99)))
os.remove(log)
os.remove(os.path.join(work, "s.sock")) if os.path.exists(path) else None
import shutil; shutil.rmtree(work, ignore_errors=True)

#!/usr/bin/env python3
"""What the hidapi stand-in wrote to one controller, as states: the signals
on, "1.1,3.2" (output.signal, by output), or "-" when all are off.

  reports.py match LOG N EXPECTED...
      nothing when the states written are EXPECTED in order, where an
      entry starting with "?" may be missing (a state the controller's
      worker may skip when a newer one comes at once); else the problem
  reports.py since LOG N COUNT
      the states written to stand-in/N after its first COUNT, one line
  reports.py wait LOG TIMEOUT_MS N=STATE...
      waits until the last state written to each stand-in/N is its STATE;
      prints when it saw them (as time.time_ns() gives it), or fails after
      TIMEOUT_MS
"""
import sys
import time


def state_of(report):
    # Bytes 1 to 8 are the mask, low byte first: per 32-bit word (outputs
    # 1-16, then 17-32), signal 2 in the low 16 bits, signal 1 in the high.
    mask = int.from_bytes(bytes(int(b, 16) for b in report[1:9]), "little")
    on = []
    for k in range(32):
        base = 32 * (k // 16) + k % 16
        if mask >> (base + 16) & 1:
            on.append("%d.1" % (k + 1))
        if mask >> base & 1:
            on.append("%d.2" % (k + 1))
    return ",".join(on) or "-"


# A line is the controller, 10 bytes and, while the stand-in is told to,
# the time of the write.
def states(log, n):
    try:
        with open(log) as lines:
            prefix = "stand-in/%s:" % n
            # A line still being written is left for the next look.
            return [state_of(line.split()[1:]) for line in lines
                    if line.startswith(prefix) and line.endswith("\n") and len(line.split()) in (11, 12)]
    except FileNotFoundError:
        return []


def matches(written, expected):
    if not expected:
        return not written
    first, rest = expected[0], expected[1:]
    if first.startswith("?"):
        if written and written[0] == first[1:] and matches(written[1:], rest):
            return True
        return matches(written, rest)
    return bool(written) and written[0] == first and matches(written[1:], rest)


command, log = sys.argv[1:3]
if command == "match":
    n, expected = sys.argv[3], sys.argv[4:]
    written = states(log, n)
    if not matches(written, expected):
        print(" stand-in/%s wrote %s, not %s;" % (n, " ".join(written) or "nothing", " ".join(expected)))
elif command == "since":
    n, count = sys.argv[3], int(sys.argv[4])
    print(" ".join(states(log, n)[count:]))
elif command == "wait":
    deadline = time.monotonic() + int(sys.argv[3]) / 1000
    wanted = [pair.split("=", 1) for pair in sys.argv[4:]]
    while not all(states(log, n)[-1:] == [state] for n, state in wanted):
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.005)
    print(time.time_ns())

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
  reports.py edges LOG N SIGNAL
      when SIGNAL ("7.1") went on and off at stand-in/N, "on@MS off@MS ...",
      from the times the stand-in gives each write
  reports.py interlock LOG N WAIT_MS SIGNAL...
      nothing when no report written to stand-in/N has two of the SIGNALs
      on, and each came on no sooner than WAIT_MS after the report that
      switched the last other one off (less 5 ms: on a busy machine the
      writer thread may take a report late); else the problems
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


# The states written to stand-in/N with the times of their writes, in ms.
def timed_states(log, n):
    with open(log) as lines:
        prefix = "stand-in/%s:" % n
        return [(state_of(words[1:11]), float(words[11][1:])) for words in map(str.split, lines)
                if words and words[0] == prefix and len(words) == 12 and words[11].startswith("@")]


def edges(timed, signal):
    was, found = False, []
    for state, at in timed:
        now = signal in state.split(",")
        if now != was:
            found.append(("on" if now else "off", at))
        was = now
    return found


def interlock_problems(timed, wait, signals):
    problems, off_since = [], {}
    on = set()
    for index, (state, at) in enumerate(timed):
        now = set(signals) & set(state.split(","))
        if len(now) > 1:
            problems.append("report %d at %.1f has %s on" % (index + 1, at, "+".join(sorted(now))))
        for signal in on - now:
            off_since[signal] = at
        for signal in now - on:
            rest = min((at - off_since[other] for other in off_since if other != signal), default=None)
            if rest is not None and rest < wait - 5:
                problems.append("%s on %.1f ms after another went off" % (signal, rest))
        on = now
    return problems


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
elif command == "edges":
    n, signal = sys.argv[3:5]
    print(" ".join("%s@%.1f" % edge for edge in edges(timed_states(log, n), signal)))
elif command == "interlock":
    n, wait, signals = sys.argv[3], float(sys.argv[4]), sys.argv[5:]
    problems = interlock_problems(timed_states(log, n), wait, signals)
    if problems:
        print(" stand-in/%s: %s%s;" % (n, "; ".join(problems[:4]),
                                       " (and %d more)" % (len(problems) - 4) if len(problems) > 4 else ""))

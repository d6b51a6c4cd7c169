#!/usr/bin/env python3
"""OSC datagrams the test writes itself, where liblo's tools cannot: bad
ones, IPv6, floods and timed sends.

  osc_tools.py send HOST PORT KIND       one datagram of that KIND (see DATAGRAMS)
  osc_tools.py kinds                     the KINDs, one a line
  osc_tools.py message HOST PORT ADDRESS TYPE VALUE
                                         one message with one argument (i, f or s)
  osc_tools.py flood HOST PORT ROUNDS BAD
                                         ROUNDS times: BAD bad datagrams, then
                                         /setoutputs/SI0/10/1 i 1 or 0 by turns
  osc_tools.py latency HOST PORT LOG COUNT
                                         COUNT toggles of /setoutputs/SI0/12/1, each
                                         once the last was written; prints the median
                                         and the largest milliseconds from the send to
                                         the stand-in's write
"""
import socket
import statistics
import struct
import sys
import time


def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def message(address, types="", *values):
    data = osc_string(address) + osc_string("," + types)
    for kind, value in zip(types, values):
        if kind == "i":
            data += struct.pack(">i", value)
        elif kind == "f":
            data += struct.pack(">f", value)
        elif kind in "sS":
            data += osc_string(value)
        elif kind == "b":
            data += struct.pack(">i", len(value)) + value + b"\0" * (-len(value) % 4)
    return data


def bundle(*elements):
    data = osc_string("#bundle") + struct.pack(">II", 0, 1)
    for element in elements:
        data += struct.pack(">i", len(element)) + element
    return data


GOOD = message("/setoutputs/SI0/20/1", "i", 1)

# Each dropped whole, one count each.
DATAGRAMS = {
    "not-osc": b"hello world!",
    "cut-short": GOOD[:-4],
    "trailing-bytes": GOOD + b"\0\0\0\1",
    "over-8-KiB": message("/setoutputs/SI0/20/1", "is", 1, "x" * 8200),
    "unknown-type-tag": message("/setoutputs/SI0/20/1", "i", 1).replace(b",i", b",j"),
    "outside-setoutputs": message("/lights/20/1", "i", 1),
    "unknown-controller": message("/setoutputs/NOSUCH/20/1", "i", 1),
    "wrong-type": message("/setoutputs/SI0/20/1", "b", b"\1"),
    "wrong-value": message("/setoutputs/SI0/20/1", "i", 2),
    "no-argument": message("/setoutputs/SI0/20/1"),
    "bad-term": message("/setoutputs/SI0/20/1", "s", "1/5ms"),
    "bundle-with-one-bad": bundle(GOOD, message("/setoutputs/SI0/21/1", "i", 7)),
    "bundle-cut-short": bundle(GOOD)[:-4],
}


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def main():
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == "kinds":
        print("\n".join(DATAGRAMS))
        return
    host, port = arguments[0], int(arguments[1])
    sender = socket.socket(family(host), socket.SOCK_DGRAM)
    target = (host, port)
    if command == "send":
        sender.sendto(DATAGRAMS[arguments[2]], target)
    elif command == "message":
        address, kind, value = arguments[2:5]
        value = int(value) if kind == "i" else float(value) if kind == "f" else value
        sender.sendto(message(address, kind, value), target)
    elif command == "flood":
        rounds, bad = int(arguments[2]), int(arguments[3])
        kinds = list(DATAGRAMS.values())
        for round_ in range(rounds):
            for n in range(bad):
                sender.sendto(kinds[n % len(kinds)], target)
            sender.sendto(message("/setoutputs/SI0/10/1", "i", (round_ + 1) % 2), target)
            # What a show sends in a burst, not more than the system
            # holds for the server between two of its turns.
            time.sleep(0.01)
    elif command == "latency":
        log, count = arguments[2], int(arguments[3])
        delays = []
        for n in range(count):
            with open(log) as lines:
                before = sum(1 for _ in lines)
            sent = time.monotonic()
            sender.sendto(message("/setoutputs/SI0/12/1", "i", (n + 1) % 2), target)
            deadline = sent + 2
            written = None
            while written is None and time.monotonic() < deadline:
                with open(log) as lines:
                    fresh = [line for line in list(lines)[before:] if line.startswith("stand-in/0:")]
                if fresh and fresh[0].rstrip().endswith(tuple("0123456789")) and "@" in fresh[0]:
                    written = float(fresh[0].rsplit("@", 1)[1])
                else:
                    time.sleep(0.001)
            if written is None:
                print("lost")
                sys.exit(1)
            delays.append(written - sent * 1000)
            time.sleep(0.01)
        print("%.2f %.2f" % (statistics.median(delays), max(delays)))


main()

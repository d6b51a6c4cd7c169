#!/usr/bin/env python3
"""A stand-in for MAME's -output network listener on a loopback port,
driven by commands on standard input, one a line:

  listen        take connections (the port is bound from the start and
                written to PORT_FILE, but refuses them until then)
  accept        wait for a client, up to 10 s
  send TEXT     TEXT in one write (Python escapes: \\r, \\n, \\x00, ...)
  trickle TEXT  TEXT one byte per write, 5 ms apart
  greet TEXT    from now on, take every connection and send it TEXT at
                once, keeping it open; "accepted" on standard error for
                each (no command is read after this one)

Usage: fake_mame.py PORT_FILE [PORT]
PORT_FILE "-" is standard output (for a user who may not write where the
test does); the port is one the system chooses unless PORT is given.
"""
import codecs
import os
import socket
import sys
import time

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
# A given port may have closed connections of another fake still waiting.
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[2]) if len(sys.argv) > 2 else 0))
if sys.argv[1] == "-":
    print(listener.getsockname()[1], flush=True)
else:
    with open(sys.argv[1] + ".new", "w") as port_file:
        port_file.write(str(listener.getsockname()[1]))
    # Renamed into place, so that the port is read whole or not at all.
    os.rename(sys.argv[1] + ".new", sys.argv[1])

client = None
while True:
    line = sys.stdin.readline()
    if not line:
        break
    command, _, text = line.rstrip("\n").partition(" ")
    data = codecs.decode(text, "unicode_escape").encode("latin-1")
    if command == "listen":
        listener.listen(1)
    elif command == "accept":
        listener.settimeout(10)
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    elif command == "send":
        client.sendall(data)
    elif command == "greet":
        listener.settimeout(None)
        held = []
        while True:
            client, _ = listener.accept()
            print("accepted", file=sys.stderr, flush=True)
            try:
                client.sendall(data)
            except OSError:
                pass
            held.append(client)
    elif command == "trickle":
        for byte in data:
            client.sendall(bytes([byte]))
            time.sleep(0.005)
    else:
        sys.exit("fake_mame.py: unknown command " + command)

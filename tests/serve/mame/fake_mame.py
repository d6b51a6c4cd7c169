#!/usr/bin/env python3
"""A stand-in for MAME's -output network listener on a loopback port,
driven by commands on standard input, one a line:

  listen        take connections (the port is bound from the start and
                written to PORT_FILE, but refuses them until then)
  accept        wait for a client, up to 10 s
  send TEXT     TEXT in one write (Python escapes: \\r, \\n, \\x00, ...)
  trickle TEXT  TEXT one byte per write, 5 ms apart

Usage: fake_mame.py PORT_FILE
"""
import codecs
import os
import socket
import sys
import time

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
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
    elif command == "trickle":
        for byte in data:
            client.sendall(bytes([byte]))
            time.sleep(0.005)
    else:
        sys.exit("fake_mame.py: unknown command " + command)

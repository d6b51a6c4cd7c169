#!/usr/bin/env python3
"""A DMX sender of the tests' own, for what OLA cannot be made to send:
priorities, several sources, terminated streams, sequence numbers, garbage.

  dmx_sender.py sacn HOST UNIVERSE SLOTS [--cid N] [--name NAME]
                [--priority P] [--sequence S] [--terminate] [--preview]
                [--start-code C] [--frames N] [--rate FPS]
  dmx_sender.py artnet HOST PORT_ADDRESS SLOTS [--sequence S] [--frames N]
                [--rate FPS]
  dmx_sender.py garbage HOST PORT COUNT
  dmx_sender.py dof HOST PORT_ADDRESS SLOTS [--frames N] [--rate FPS]

dof plays virtual pinball's DirectOutput Framework through its ArtNet output
controller: whole 512-slot frames, broadcast where HOST is a broadcast
address, each slot's level stepping from 0 through 0-255 at each frame (a
fading flasher, a contactor that comes and goes) and ending at SLOTS.

SLOTS: levels by slot from slot 1, comma separated ("255,0,200"), or
"N*LEVEL" repeated. With --frames N the frame is sent N times at --rate, the
sequence counting up. HOST may be a multicast group or a broadcast address.
"""
import argparse
import os
import socket
import struct
import time


def slots_of(text):
    levels = []
    for part in text.split(","):
        if not part:
            continue
        if "*" in part:
            count, level = part.split("*")
            levels += [int(level)] * int(count)
        else:
            levels.append(int(part))
    return bytes(levels)


def sacn(cid, name, priority, sequence, options, universe, start_code, slots):
    size = 126 + len(slots)
    packet = struct.pack(">HH12s", 0x0010, 0, b"ASC-E1.17\0\0\0")
    packet += struct.pack(">HI16s", 0x7000 | (size - 16), 4, bytes([cid]) * 16)
    packet += struct.pack(">HI64sBHBBH", 0x7000 | (size - 38), 2, name.encode()[:63], priority, 0, sequence,
                          options, universe)
    packet += struct.pack(">HBBHHHB", 0x7000 | (size - 115), 2, 0xa1, 0, 1, len(slots) + 1, start_code)
    return packet + slots


def artnet(port_address, sequence, slots):
    if len(slots) % 2:
        slots += b"\0"
    return (b"Art-Net\0" + struct.pack("<H", 0x5000) + struct.pack(">H", 14) +
            bytes([sequence, 0, port_address & 0xff, port_address >> 8]) + struct.pack(">H", len(slots)) + slots)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("protocol", choices=["sacn", "artnet", "garbage", "dof"])
    parser.add_argument("host")
    parser.add_argument("target")
    parser.add_argument("slots")
    parser.add_argument("--cid", type=int, default=1)
    parser.add_argument("--name", default="test sender")
    parser.add_argument("--priority", type=int, default=100)
    parser.add_argument("--sequence", type=int, default=1)
    parser.add_argument("--terminate", action="store_true")
    parser.add_argument("--preview", action="store_true")
    parser.add_argument("--start-code", type=int, default=0)
    parser.add_argument("--frames", type=int, default=1)
    parser.add_argument("--rate", type=float, default=40)
    parser.add_argument("--interface", help="the address of the interface multicast and broadcast leave by")
    args = parser.parse_args()
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Multicast never leaves this computer (a copy still loops back to its
    # own receivers): a lamp on the network set to the test's universe
    # stays as it is.
    out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
    out.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if args.interface:
        out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.interface))
        # A broadcast to 255.255.255.255 leaves by the interface of the
        # address its socket is bound to.
        out.bind((args.interface, 0))
    if args.protocol == "garbage":
        port, count = int(args.target), int(args.slots)
        for i in range(count):
            # Every kind of wrong: random bytes, both headers cut anywhere.
            good = sacn(1, "x", 100, 0, 0, 1, 0, bytes(64)) if i % 2 else artnet(1, 0, bytes(64))
            kind = i % 3
            data = os.urandom(1 + i % 700) if kind == 0 else good[: i % len(good)] if kind == 1 else good + b"\0" * (
                1 + i % 5)
            out.sendto(data, (args.host, port))
        return
    slots = slots_of(args.slots)
    if args.protocol == "dof":
        final = slots + bytes(512 - len(slots))
        for frame in range(args.frames):
            last = frame + 1 == args.frames
            # Levels that change at each frame, crossing the middle now and
            # then, before the last frame's.
            levels = final if last else bytes((level + 37 * frame + 91 * slot) % 256
                                              for slot, level in enumerate(final))
            out.sendto(artnet(int(args.target), (args.sequence + frame) % 256, levels), (args.host, 6454))
            if not last:
                time.sleep(1 / args.rate)
        return
    options = (0x40 if args.terminate else 0) | (0x80 if args.preview else 0)
    for frame in range(args.frames):
        sequence = (args.sequence + frame) % 256
        if args.protocol == "sacn":
            data = sacn(args.cid, args.name, args.priority, sequence, options, int(args.target), args.start_code,
                        slots)
            out.sendto(data, (args.host, 5568))
        else:
            out.sendto(artnet(int(args.target), sequence, slots), (args.host, 6454))
        if frame + 1 < args.frames:
            time.sleep(1 / args.rate)


main()

#!/usr/bin/python3
"""A STUN server on 127.0.0.1 for the RTP socket tests that pretends a NAT sits in front of its clients:
it answers Binding requests (RFC 5389) on two ports, reporting the client at 203.0.113.7 on its own
port plus 1000, and from the first port names the second as its RFC 3489 CHANGED-ADDRESS. In
"symmetric" mode the second port reports another mapped port (plus 1500), as a symmetric NAT would.
Every answer carries a FINGERPRINT. Written from the RFCs, independently of the code under test.

  stun_changed_address_peer.py PORT ALT_PORT cone|symmetric
"""
import select
import socket
import struct
import sys
import zlib

MAGIC = 0x2112A442
MAPPED_IP = bytes([203, 0, 113, 7])


def attribute(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def answer(request, port_offset, changed_port):
    kind, length, cookie = struct.unpack("!HHI", request[:8])
    if kind != 0x0001 or cookie != MAGIC or len(request) != 20 + length:
        return None
    tid = request[8:20]
    mapped_port = (answer.source_port + port_offset) & 0xFFFF
    ip = struct.unpack("!I", MAPPED_IP)[0]
    body = attribute(0x0020, struct.pack("!BBHI", 0, 1, mapped_port ^ (MAGIC >> 16), ip ^ MAGIC))
    if changed_port:
        body += attribute(0x0005, struct.pack("!BBH", 0, 1, changed_port) + bytes([127, 0, 0, 1]))
    header = struct.pack("!HHI", 0x0101, len(body) + 8, MAGIC) + tid
    crc = (zlib.crc32(header + body) & 0xFFFFFFFF) ^ 0x5354554E
    return header + body + attribute(0x8028, struct.pack("!I", crc))


def main():
    port, alt_port, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    primary = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    primary.bind(("127.0.0.1", port))
    alternate = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    alternate.bind(("127.0.0.1", alt_port))
    while True:
        ready, _, _ = select.select([primary, alternate], [], [])
        for s in ready:
            data, peer = s.recvfrom(4096)
            if len(data) < 20:
                continue
            answer.source_port = peer[1]
            if s is primary:
                reply = answer(data, 1000, alt_port)
            else:
                reply = answer(data, 1500 if mode == "symmetric" else 1000, 0)
            if reply:
                s.sendto(reply, peer)


main()

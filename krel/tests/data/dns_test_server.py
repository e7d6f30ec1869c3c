#!/usr/bin/python3
"""A DNS server for the client tests that answers badly on purpose. Loopback only.

Usage: dns_test_server.py ADDRESS PORT_FILE LOG_FILE MODE [ZONE REFERRAL_PORT]

Binds ADDRESS with a free port (or PORT_FILE's number when the file already holds one), writes the
port and "ready" to PORT_FILE, appends "name type" for every query to LOG_FILE and answers by MODE:
  answer          A 192.0.2.77 for every A question (no records for other types)
  drop            nothing
  delay           the answer after 700 ms
  spoof_port      a forged answer (6.6.6.6) from another port, then the real one 200 ms later
  wrong_id        a forged answer with another identifier, then the real one
  wrong_question  a forged answer for another question with the right identifier, then the real one
  rcode3          NXDOMAIN
  pointer_loop    an answer whose record name is a compression pointer loop
  additional_only no answer record; an A record for the question name in the additional section
  truncated       the real answer with the TC bit set
  cname           for names beginning "alias": only a CNAME to www.test; else as answer
  referral        a referral for ZONE to ns1.ZONE (glue 127.0.0.1) and to ns.outside.example (glue
                  127.0.0.2, outside the delegated zone)
  next_referral   a referral for ZONE to ns2.ZONE alone (glue 127.0.0.2)
"""
import os
import socket
import struct
import sys
import time

from dnslib import A, CNAME, DNSRecord, NS, QTYPE, RCODE, RR

address, port_file, log_file, mode = sys.argv[1:5]
zone = sys.argv[5] if len(sys.argv) > 5 else "test."

if not address.startswith("127."):
    sys.exit("loopback only")

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
wanted = 0
try:
    with open(port_file) as f:
        wanted = int((f.read().split() or [0])[0])
except (OSError, ValueError):
    pass
sock.bind((address, wanted))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind((address, 0))
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write("%d ready" % sock.getsockname()[1])
os.replace(tmp, port_file)


def real_answer(q):
    r = q.reply()
    if q.q.qtype == QTYPE.A:
        r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("192.0.2.77"), ttl=60))
    return r


def forged(q):
    r = q.reply()
    r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("6.6.6.6"), ttl=60))
    return r


while True:
    data, peer = sock.recvfrom(4096)
    try:
        q = DNSRecord.parse(data)
    except Exception:
        continue
    with open(log_file, "a") as f:
        f.write("%s %s\n" % (str(q.q.qname).rstrip("."), QTYPE[q.q.qtype]))
    if mode == "drop":
        continue
    if mode == "answer":
        sock.sendto(real_answer(q).pack(), peer)
    elif mode == "delay":
        time.sleep(0.7)
        sock.sendto(real_answer(q).pack(), peer)
    elif mode == "spoof_port":
        other.sendto(forged(q).pack(), peer)
        time.sleep(0.2)
        sock.sendto(real_answer(q).pack(), peer)
    elif mode == "wrong_id":
        f = forged(q)
        f.header.id = (q.header.id + 1) & 0xFFFF
        sock.sendto(f.pack(), peer)
        time.sleep(0.2)
        sock.sendto(real_answer(q).pack(), peer)
    elif mode == "wrong_question":
        f = DNSRecord.question("evil.test", "A")
        f.header.id = q.header.id
        f = f.reply()
        f.add_answer(RR("evil.test", QTYPE.A, rdata=A("6.6.6.6"), ttl=60))
        sock.sendto(f.pack(), peer)
        time.sleep(0.2)
        sock.sendto(real_answer(q).pack(), peer)
    elif mode == "rcode3":
        r = q.reply()
        r.header.rcode = RCODE.NXDOMAIN
        sock.sendto(r.pack(), peer)
    elif mode == "pointer_loop":
        r = q.reply()
        wire = bytearray(r.pack())
        struct.pack_into(">H", wire, 6, 1)  # ANCOUNT 1
        here = len(wire)
        wire += struct.pack(">H", 0xC000 | here)  # owner name: a pointer to itself
        wire += struct.pack(">HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 1])
        sock.sendto(bytes(wire), peer)
    elif mode == "additional_only":
        r = q.reply()
        r.add_ar(RR(q.q.qname, QTYPE.A, rdata=A("6.6.6.6"), ttl=60))
        sock.sendto(r.pack(), peer)
    elif mode == "truncated":
        r = real_answer(q)
        r.header.tc = 1
        sock.sendto(r.pack(), peer)
    elif mode == "cname":
        if str(q.q.qname).startswith("alias"):
            r = q.reply()
            r.add_answer(RR(q.q.qname, QTYPE.CNAME, rdata=CNAME("www.test."), ttl=60))
            sock.sendto(r.pack(), peer)
        else:
            sock.sendto(real_answer(q).pack(), peer)
    elif mode == "referral":
        r = q.reply()
        r.header.aa = 0
        r.add_auth(RR(zone, QTYPE.NS, rdata=NS("ns.outside.example."), ttl=60))
        r.add_auth(RR(zone, QTYPE.NS, rdata=NS("ns1." + zone), ttl=60))
        r.add_ar(RR("ns.outside.example.", QTYPE.A, rdata=A("127.0.0.2"), ttl=60))
        r.add_ar(RR("ns1." + zone, QTYPE.A, rdata=A("127.0.0.1"), ttl=60))
        sock.sendto(r.pack(), peer)
    elif mode == "next_referral":
        r = q.reply()
        r.header.aa = 0
        r.add_auth(RR(zone, QTYPE.NS, rdata=NS("ns2." + zone), ttl=60))
        r.add_ar(RR("ns2." + zone, QTYPE.A, rdata=A("127.0.0.2"), ttl=60))
        sock.sendto(r.pack(), peer)

#!/usr/bin/python3
"""A DNS server on 127.0.0.1 for the transport tests: every A question gets the one IPv4 address and
every AAAA question the one IPv6 address given, whatever the name; anything else gets an empty answer.

  sip_dns_peer.py PORT IPV4 IPV6
"""
import socket
import sys

from dnslib import AAAA, QTYPE, RR, A, DNSRecord


def main():
    port, ipv4, ipv6 = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", port))
    while True:
        data, peer = server.recvfrom(4096)
        try:
            query = DNSRecord.parse(data)
        except Exception:
            continue
        reply = query.reply()
        for q in query.questions:
            if q.qtype == QTYPE.A:
                reply.add_answer(RR(q.qname, QTYPE.A, rdata=A(ipv4), ttl=300))
            elif q.qtype == QTYPE.AAAA:
                reply.add_answer(RR(q.qname, QTYPE.AAAA, rdata=AAAA(ipv6), ttl=300))
        server.sendto(reply.pack(), peer)


main()

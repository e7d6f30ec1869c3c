#!/usr/bin/python3
"""A SIP peer over TCP or TLS on 127.0.0.1 for the stream channel tests: accepts one connection, frames
the byte stream by Content-Length and answers what it reads as the chosen script says.

  sip_stream_peer.py PORT SCRIPT [--udp | --tls CERT KEY [--max-tls12] [--client-ca CA]] [--ready FILE]

PORT 0 takes a free port; with --ready the port the peer holds is written to FILE once it listens, so
that the test starts only then.

Scripts:
  answer   every request gets a 200; runs until the client closes (over UDP: until killed)
  framing  the first request gets 100 and 180 in one segment and then a 200 whose body comes in a
           second segment; then the peer sends an OPTIONS of its own and closes the connection
  garbage  the first request gets a 200 and, in the same segment, a response whose status line does
           not parse
  lengths  the first request gets, in one segment, a 100 with two Content-Length headers and then a 200
"""
import os
import socket
import ssl
import sys
import time


def read_message(conn, buffered):
    while b"\r\n\r\n" not in buffered:
        data = conn.recv(65536)
        if not data:
            return None, b""
        buffered += data
    head, rest = buffered.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() in (b"content-length", b"l"):
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None, b""
        rest += data
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


def headers(message, names):
    out = []
    for line in message.split(b"\r\n")[1:]:
        name = line.partition(b":")[0].strip().lower()
        if name in names:
            out.append(line)
    return out


def response(request, code, body=b""):
    lines = [b"SIP/2.0 " + code + b" Peer"]
    for line in headers(request, (b"via", b"v", b"from", b"f", b"call-id", b"i", b"cseq")):
        lines.append(line)
    for line in headers(request, (b"to", b"t")):
        lines.append(line if b"tag=" in line else line + b";tag=peer")
    lines.append(b"Content-Length: " + str(len(body)).encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def announce(args, port):
    if "--ready" in args:
        path = args[args.index("--ready") + 1]
        with open(path + ".part", "w") as f:
            f.write(str(port))
        os.rename(path + ".part", path)


def main():
    port, script = int(sys.argv[1]), sys.argv[2]
    args = sys.argv[3:]
    context = None
    if "--tls" in args:
        i = args.index("--tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[i + 1], args[i + 2])
        if "--max-tls12" in args:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        if "--client-ca" in args:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args[args.index("--client-ca") + 1])
    if "--udp" in args:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", port))
        port = udp.getsockname()[1]
        announce(args, port)
        while True:
            message, sender = udp.recvfrom(65536)
            if not message.startswith(b"SIP/2.0 ") and b"\r\n\r\n" in message:
                udp.sendto(response(message, b"200"), sender)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    port = listener.getsockname()[1]
    announce(args, port)
    listener.settimeout(30)
    while True:
        conn, _ = listener.accept()
        conn.settimeout(30)
        if context is None:
            break
        try:
            conn = context.wrap_socket(conn, server_side=True)
            break
        except (ssl.SSLError, OSError) as e:
            print("handshake refused:", e, file=sys.stderr)
            conn.close()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buffered = b""
    while True:
        message, buffered = read_message(conn, buffered)
        if message is None:
            return
        if message.startswith(b"SIP/2.0 "):
            continue
        if script == "answer":
            conn.sendall(response(message, b"200"))
        elif script == "framing":
            conn.sendall(response(message, b"100") + response(message, b"180"))
            last = response(message, b"200", b"split body")
            conn.sendall(last[:-4])
            time.sleep(0.2)
            conn.sendall(last[-4:])
            conn.sendall(b"OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
                         b"Via: SIP/2.0/TCP 127.0.0.1:" + str(port).encode() + b";branch=z9hG4bKpeer1\r\n"
                         b"To: <sip:alice@127.0.0.1>\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\n"
                         b"Call-ID: peer-options\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
                         b"Content-Length: 0\r\n\r\n")
            time.sleep(0.2)
            conn.close()
            return
        elif script == "garbage":
            conn.sendall(response(message, b"200") + b"SIP/2.0 two hundred OK\r\nContent-Length: 0\r\n\r\n")
            time.sleep(1)
            conn.close()
            return
        elif script == "lengths":
            twice = response(message, b"100").replace(b"Content-Length: 0", b"Content-Length: 0\r\nl: 0")
            conn.sendall(twice + response(message, b"200"))
            time.sleep(1)
            conn.close()
            return


main()

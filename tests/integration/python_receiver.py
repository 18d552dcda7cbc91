#!/usr/bin/env python3
"""A receiver built on Python's own TLS stack, for tests of the Host's control server.

It sends one request line to the control server with its own certificate and reports, as
one JSON object on standard output, what came back. While it waits it can also play its own
control port, answering the Host's call back (POST /v1/pair/automatic) with an access code.
Alternatively it sends one discover datagram and reports the answer.

Only for a test's private network namespace: it talks to the address it is given.
"""

import argparse
import json
import select
import socket
import ssl
import sys
import threading
import time

READ_CHUNK = 65536
TIMEOUT_S = 15.0
# A slow receiver gives up after this long, so that a server it holds is free again.
TRICKLE_LIMIT_S = 25.0
HEADER_END = b"\r\n\r\n"


def client_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    # Peers are identified by their key's fingerprint, not by names or chains.
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(cert, key)
    return context


def ask(args):
    """One connection: the request, then everything until the server closes."""
    raw = socket.create_connection((args.host, args.port), timeout=TIMEOUT_S)
    # Without ragged-EOF suppression a close without the TLS close alert raises, so a
    # clean end can be told from a cut one.
    with client_context(args.cert, args.key).wrap_socket(raw, suppress_ragged_eofs=False) as tls:
        tls.sendall(args.request.encode("utf-8"))
        answer = bytearray()
        clean = False
        try:
            while True:
                chunk = tls.recv(READ_CHUNK)
                if not chunk:
                    clean = True
                    break
                answer += chunk
        except (ssl.SSLEOFError, ConnectionResetError):
            clean = False
    line, newline, rest = bytes(answer).partition(b"\n")
    return {
        "line": line.decode("utf-8", "replace") + newline.decode(),
        "restLength": len(rest),
        "restIsS": rest == b"S" * len(rest),
        "cleanClose": clean,
    }


def serve_pairing(args, report, ready):
    """Plays the receiver's control port for one call of the Host."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    # The Host must present its own identity; its certificate is the only one trusted.
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(args.host_identity)
    with socket.create_server((args.host, args.pairing_port)) as listener:
        listener.settimeout(TIMEOUT_S)
        ready.set()
        connection, _ = listener.accept()
        connection.settimeout(TIMEOUT_S)
        try:
            with context.wrap_socket(connection, server_side=True) as tls:
                received = bytearray()
                while HEADER_END not in received:
                    chunk = tls.recv(READ_CHUNK)
                    if not chunk:
                        break
                    received += chunk
                head, _, body = bytes(received).partition(HEADER_END)
                length = 0
                for header in head.split(b"\r\n")[1:]:
                    name, _, value = header.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                while len(body) < length:
                    chunk = tls.recv(READ_CHUNK)
                    if not chunk:
                        break
                    body += chunk
                answer = json.dumps({"accessCode": args.pairing_code}).encode()
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            b"Content-Length: " + str(len(answer)).encode() + b"\r\n\r\n" + answer)
                report["pairingRequestLine"] = head.split(b"\r\n")[0].decode("utf-8", "replace")
                report["pairingBody"] = body.decode("utf-8", "replace")
        except (ssl.SSLError, OSError) as error:
            report["pairingError"] = str(error)


def trickle(args):
    """A slow receiver: the request one byte at a time, `--trickle` seconds apart, each byte
    in a TLS record of its own ("request"), or the handshake itself sent that way ("handshake":
    a TLS record header announcing a long record, then its bytes). Stops when the server
    closes or answers, when all is sent, or after TRICKLE_LIMIT_S."""
    raw = socket.create_connection((args.host, args.port), timeout=TIMEOUT_S)
    if args.trickle_phase == "handshake":
        payload = b"\x16\x03\x01\x10\x00" + b"\x01" * 4096
        channel = raw
    else:
        payload = args.request.encode("utf-8")
        channel = client_context(args.cert, args.key).wrap_socket(raw)
    sent = 0
    closed = False
    answer = bytearray()
    started = time.monotonic()
    with channel:
        while sent < len(payload) and time.monotonic() - started < TRICKLE_LIMIT_S:
            try:
                channel.sendall(payload[sent:sent + 1])
            except (OSError, ssl.SSLError):
                closed = True
                break
            sent += 1
            if sent == 1 and args.ready_file:
                with open(args.ready_file, "w") as ready:
                    ready.write("sending\n")
            # The pause between bytes doubles as the watch for the server's end.
            readable, _, _ = select.select([channel], [], [], args.trickle)
            if readable:
                try:
                    while True:
                        chunk = channel.recv(READ_CHUNK)
                        if not chunk:
                            break
                        answer += chunk
                except (OSError, ssl.SSLError):
                    pass
                closed = True
                break
    return {"bytesSent": sent, "payloadLength": len(payload), "closedByServer": closed,
            "line": bytes(answer).partition(b"\n")[0].decode("utf-8", "replace")}


def discover(args):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.settimeout(TIMEOUT_S)
        udp.sendto(args.request.encode("utf-8"), (args.host, args.port))
        answer, source = udp.recvfrom(READ_CHUNK)
    return {"datagram": answer.decode("utf-8", "replace"), "sourcePort": source[1]}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=48301)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--request", required=True, help="the request text, sent as it is")
    parser.add_argument("--discover", action="store_true", help="send the request as a datagram")
    parser.add_argument("--pairing-port", type=int, help="answer the Host's call back on this port")
    parser.add_argument("--pairing-code", default="")
    parser.add_argument("--host-identity", help="the Host's PEM identity file (its certificate)")
    parser.add_argument("--trickle", type=float, help="send one byte every this many seconds")
    parser.add_argument("--trickle-phase", choices=["handshake", "request"], default="request")
    parser.add_argument("--ready-file", help="written once the first byte went out")
    args = parser.parse_args(argv)

    if args.discover:
        print(json.dumps(discover(args)))
        return 0
    if args.trickle:
        print(json.dumps(trickle(args)))
        return 0
    report = {}
    pairing = None
    if args.pairing_port:
        ready = threading.Event()
        pairing = threading.Thread(target=serve_pairing, args=(args, report, ready))
        pairing.start()
        ready.wait(TIMEOUT_S)
    report.update(ask(args))
    if pairing is not None:
        pairing.join(TIMEOUT_S)
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

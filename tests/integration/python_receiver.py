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
import socket
import ssl
import sys
import threading

READ_CHUNK = 65536
TIMEOUT_S = 15.0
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
    args = parser.parse_args(argv)

    if args.discover:
        print(json.dumps(discover(args)))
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

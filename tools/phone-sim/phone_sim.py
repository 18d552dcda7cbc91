#!/usr/bin/env python3
"""A phone as the Host's camera link sees it.

It speaks the phone's side of the link over TLS with a client certificate of its own, sends
a real H.264 stream made by the ffmpeg command, and prints every control request the Host
sends back. Three commands:

  phone_sim.py identity DIR
      makes a P-256 key and self-signed certificate in DIR (phone.key, phone.crt) with the
      openssl command and prints the fingerprint the Host approves: the SHA-256 of the
      certificate's DER public key, in lower-case hex.

  phone_sim.py make-stream --size 1280x720 --fps 30 --frames 60 --keyint 30 OUT.h264
      encodes a test picture with libx264 into an Annex-B file without B-frames.

  phone_sim.py send --identity DIR --code CODE --stream FILE [options]
      connects, shakes hands, sends capabilities, the encoding range, the rotation, the
      parameter sets and every access unit, then keeps reading control requests for
      --linger seconds. Prints "reply OCWB", "sent N", "control OCC1 ..." lines.

Only loopback (or a namespace the caller made) is ever contacted.
"""

import argparse
import hashlib
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import time

PACKET_CONFIGURATION = 1
PACKET_VIDEO = 2
PACKET_ROTATION = 3
PACKET_CAPABILITIES = 4
PACKET_ENCODING_RANGE = 5

NAL_SLICE = 1
NAL_IDR = 5
NAL_SEI = 6
NAL_SPS = 7
NAL_PPS = 8
NAL_AUD = 9

CONTROL_WORDS = {b"OCC1": 5, b"OCE1": 2}


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def make_identity(directory):
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, "phone.key")
    cert = os.path.join(directory, "phone.crt")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=Phone Simulator"])
    public = run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"]).stdout
    der = run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public).stdout
    return hashlib.sha256(der).hexdigest()


def make_stream(size, fps, frames, keyint, out):
    run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
         "-i", f"testsrc2=size={size}:rate={fps}", "-frames:v", str(frames),
         "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "0",
         "-x264-params", f"keyint={keyint}:min-keyint={keyint}:scenecut=0",
         "-bsf:v", "null", "-f", "h264", out])


def nal_units(data):
    """Yields each NAL unit of an Annex-B stream with its start code."""
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        begin = i - 1 if i > 0 and data[i - 1] == 0 else i
        starts.append((begin, i + 3))
        i += 3
    for index, (begin, payload) in enumerate(starts):
        end = starts[index + 1][0] if index + 1 < len(starts) else len(data)
        yield data[begin:end], data[payload] & 0x1F, data[payload + 1] if payload + 1 < end else 0


def access_units(data):
    """Splits a stream into (configuration, access unit, key frame) triples. The parameter
    sets travel in their own packet; a new picture starts with a slice whose first macroblock
    is 0 (the first bit of its header) or with a non-picture unit after a picture."""
    configuration = b""
    pending_configuration = []
    current = []
    has_picture = False
    key = False
    for unit, kind, first_byte in nal_units(data):
        starts_picture = kind in (NAL_SLICE, NAL_IDR) and first_byte & 0x80
        starts_unit = kind in (NAL_SEI, NAL_AUD, NAL_SPS, NAL_PPS) or starts_picture
        if has_picture and starts_unit:
            yield configuration, b"".join(current), key
            current, has_picture, key = [], False, False
        if kind in (NAL_SPS, NAL_PPS):
            pending_configuration.append(unit)
            continue
        if pending_configuration:
            configuration = b"".join(pending_configuration)
            pending_configuration = []
        current.append(unit)
        if kind in (NAL_SLICE, NAL_IDR):
            has_picture = True
            key = key or kind == NAL_IDR
    if has_picture:
        yield configuration, b"".join(current), key


def packet(kind, payload, timestamp=0, flags=0):
    return struct.pack(">IIQI", kind, len(payload), timestamp, flags) + payload


def capabilities(name, facing, rotation, modes):
    encoded = name.encode("utf-8")
    body = struct.pack(">IIII", len(encoded), facing, rotation, len(modes)) + encoded
    for mode in modes:
        body += struct.pack(">IIII", *mode)
    return body


class ControlReader:
    """Collects the Host's control words as they arrive and prints each request whole."""

    def __init__(self, connection):
        self.connection = connection
        self.buffer = b""

    def poll(self, timeout):
        readable, _, _ = select.select([self.connection], [], [], timeout)
        if not readable and not self.connection.pending():
            return True
        try:
            chunk = self.connection.recv(4096)
        except ssl.SSLWantReadError:
            return True
        except (ssl.SSLError, OSError):
            return False
        if not chunk:
            return False
        self.buffer += chunk
        while len(self.buffer) >= 4:
            tag = self.buffer[:4]
            count = CONTROL_WORDS.get(tag)
            if count is None:
                print("control unknown " + self.buffer[:4].hex(), flush=True)
                self.buffer = b""
                break
            if len(self.buffer) < 4 + 4 * count:
                break
            words = struct.unpack(">" + "I" * count, self.buffer[4:4 + 4 * count])
            print("control " + tag.decode() + " " + " ".join(str(w) for w in words), flush=True)
            self.buffer = self.buffer[4 + 4 * count:]
        return True


def send(args):
    data = open(args.stream, "rb").read()
    units = list(access_units(data))
    if not units:
        print("no access units in " + args.stream, file=sys.stderr)
        return 2
    width, height = (int(v) for v in args.size.split("x"))

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(os.path.join(args.identity, "phone.crt"),
                            os.path.join(args.identity, "phone.key"))
    raw = socket.create_connection((args.host, args.port), timeout=10)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection = context.wrap_socket(raw)

    connection.sendall(args.tag.encode("ascii") + args.code.encode("ascii") +
                       struct.pack(">III", width, height, args.fps))
    reply = b""
    while len(reply) < 4:
        chunk = connection.recv(4 - len(reply))
        if not chunk:
            break
        reply += chunk
    print("reply " + (reply.decode("ascii", "replace") if reply else "none"), flush=True)
    if len(reply) < 4:
        return 1

    if args.tag == "OCW2":
        connection.sendall(packet(PACKET_CAPABILITIES, capabilities(
            args.name, args.facing, args.rotation, [(args.facing, width, height, args.fps)])))
        if args.range:
            values = [int(v) for v in args.range.split(",")]
            connection.sendall(packet(PACKET_ENCODING_RANGE, struct.pack(">IIIII", *values)))
    connection.sendall(packet(PACKET_ROTATION, struct.pack(">I", args.rotation)))

    reader = ControlReader(connection)
    interval = 1.0 / args.fps
    started = time.monotonic()
    sent_configuration = None
    sent = 0
    for index in range(args.loops * len(units)):
        configuration, unit, key = units[index % len(units)]
        if configuration != sent_configuration:
            connection.sendall(packet(PACKET_CONFIGURATION, configuration))
            sent_configuration = configuration
        timestamp = index * 1000000 // args.fps
        connection.sendall(packet(PACKET_VIDEO, unit, timestamp, 1 if key else 0))
        sent += 1
        if not reader.poll(0):
            break
        if args.realtime:
            delay = started + (index + 1) * interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    print(f"sent {sent}", flush=True)
    deadline = time.monotonic() + args.linger
    while time.monotonic() < deadline:
        if not reader.poll(max(0.0, deadline - time.monotonic())):
            break
    connection.close()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)

    identity = commands.add_parser("identity")
    identity.add_argument("directory")

    stream = commands.add_parser("make-stream")
    stream.add_argument("--size", default="1280x720")
    stream.add_argument("--fps", type=int, default=30)
    stream.add_argument("--frames", type=int, default=60)
    stream.add_argument("--keyint", type=int, default=30)
    stream.add_argument("output")

    link = commands.add_parser("send")
    link.add_argument("--host", default="127.0.0.1")
    link.add_argument("--port", type=int, default=48304)
    link.add_argument("--identity", required=True, help="folder made by the identity command")
    link.add_argument("--code", required=True, help="the Host's 32-character pairing code")
    link.add_argument("--tag", default="OCW2", help="OCW1 or OCW2 (or anything, to be refused)")
    link.add_argument("--stream", required=True, help="an Annex-B H.264 file")
    link.add_argument("--size", required=True, help="the size announced in the handshake")
    link.add_argument("--fps", type=int, default=30)
    link.add_argument("--rotation", type=int, default=0)
    link.add_argument("--facing", type=int, default=1)
    link.add_argument("--name", default="Back camera")
    link.add_argument("--range", default="500000,8000000,4000000,1,0",
                      help="min,max,default,profile,bitrate; empty to send none")
    link.add_argument("--realtime", action="store_true", help="pace at the frame rate")
    link.add_argument("--loops", type=int, default=1)
    link.add_argument("--linger", type=float, default=0.5,
                      help="seconds to keep reading control requests after the stream")

    args = parser.parse_args()
    if args.command == "identity":
        print(make_identity(args.directory))
        return 0
    if args.command == "make-stream":
        make_stream(args.size, args.fps, args.frames, args.keyint, args.output)
        return 0
    try:
        return send(args)
    except (ssl.SSLError, OSError) as error:
        # The Host ends the link on any fault; the caller reads why from the Host.
        print(f"closed {error.__class__.__name__}", flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())

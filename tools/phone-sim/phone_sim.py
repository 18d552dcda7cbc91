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

  phone_sim.py serve --identity DIR --stream FILE --size WxH [options]
      the phone app's HTTPS control side (port 28001 unless --port), with the identity of
      DIR: "/v1/info" and "/v1/camera/request|status|cancel", each request recorded (one
      JSON line in --record, and printed as "request METHOD PATH BODY"). The consent
      scenario: --approvals N answers "device_approval_required" to the first N camera
      requests; --request-status is the request's answer; --pending N status polls answer
      "pending", then --outcome: "accepted" (the phone then connects the camera link to the
      asker, port --camera-port, with the token of the request body, and streams FILE),
      "denied", "expired", "error:MESSAGE", "silent" (the status poll is never answered), or
      any other word as it is. A cancel ends the stream. --huge-info answers "/v1/info"
      with more than 4 MiB of JSON.

Only loopback (or a namespace the caller made) is ever contacted.
"""

import argparse
import hashlib
import json
import os
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "receiver-sim"))
import receiver_sim  # noqa: E402  (its TLS server and HTTP framing)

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


def send(args, stop=None):
    """Streams over the camera link; `stop`, when given, is an event that ends it early."""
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
        if stop is not None and stop.is_set():
            break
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
    while time.monotonic() < deadline and not (stop is not None and stop.is_set()):
        if not reader.poll(min(0.2, max(0.0, deadline - time.monotonic()))):
            break
    connection.close()
    return 0


HUGE_INFO_BYTES = 4 * 1024 * 1024 + 64
STALL_S = 30.0


class PhoneApp:
    """The phone app's answers to the Host's control requests, following one consent
    scenario. Requests arrive one per connection, possibly on several threads."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.approvals_left = args.approvals
        self.token = None
        self.polls = 0
        self.streams = []  # (thread, stop event)
        self.stop = threading.Event()
        self.record_file = open(args.record, "a", encoding="utf-8") if args.record else None

    def record(self, method, path, body):
        text = body.decode("utf-8", "replace")
        print(f"request {method} {path} {text}", flush=True)
        if self.record_file is not None:
            with self.lock:
                self.record_file.write(json.dumps({"method": method, "path": path, "body": text}) + "\n")
                self.record_file.flush()

    def info(self):
        if self.args.huge_info:
            return {"status": 200, "rawBody": '{"pad":"' + "x" * HUGE_INFO_BYTES + '"}'}
        body = {"product": "ORU Stream", "device": "Phone Simulator", "deviceId": self.args.device_id}
        if self.args.camera_supported != "absent":
            body["cameraSupported"] = self.args.camera_supported
        if self.args.protocol_version != "absent":
            body["protocolVersion"] = self.args.protocol_version
        return {"status": 200, "body": body}

    def answer(self, method, path, body, host):
        """The response for receiver_sim.compose_response, or None to leave it unanswered."""
        route = f"{method} {path}"
        if route == "GET /v1/info":
            return self.info()
        if not route.startswith("POST /v1/camera/"):
            return receiver_sim.NOT_FOUND
        try:
            token = json.loads(body.decode("utf-8")).get("token")
        except (ValueError, AttributeError):
            return receiver_sim.BAD_REQUEST
        if not isinstance(token, str):
            return receiver_sim.BAD_REQUEST
        with self.lock:
            if route == "POST /v1/camera/request":
                if self.approvals_left > 0:
                    self.approvals_left -= 1
                    return {"status": 403, "body": {"error": "device_approval_required"}}
                self.token, self.polls = token, 0
                return {"status": 200, "body": {"status": self.args.request_status}}
            if route == "POST /v1/camera/cancel":
                if token == self.token:
                    self.token = None
                    self.end_streams()
                return {"status": 200, "body": {"status": "cancelled"}}
            if route == "POST /v1/camera/status":
                if token != self.token:
                    return {"status": 200, "body": {"status": "unknown"}}
                self.polls += 1
                if self.polls <= self.args.pending:
                    return {"status": 200, "body": {"status": "pending"}}
                outcome = self.args.outcome
                if outcome == "silent":
                    return None
                if outcome == "accepted" and self.polls == self.args.pending + 1:
                    self.start_stream(host, token)
                return {"status": 200, "body": {"status": outcome}}
        return receiver_sim.NOT_FOUND

    def start_stream(self, host, token):
        link = argparse.Namespace(**vars(self.args))
        link.host, link.port, link.code, link.tag = host, self.args.camera_port, token, "OCW2"
        stop = threading.Event()

        def run():
            try:
                send(link, stop)
            except (ssl.SSLError, OSError) as error:
                print(f"closed {error.__class__.__name__}", flush=True)

        thread = threading.Thread(target=run, daemon=True)
        self.streams.append((thread, stop))
        thread.start()

    def end_streams(self):
        for _, stop in self.streams:
            stop.set()

    def close(self):
        with self.lock:
            self.end_streams()
        for thread, _ in self.streams:
            thread.join(timeout=5)
        if self.record_file is not None:
            self.record_file.close()


class ControlHandler(receiver_sim.socketserver.BaseRequestHandler):
    def handle(self):
        app = self.server.app
        self.request.settimeout(receiver_sim.READ_TIMEOUT_S)
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = self.server.tls.wrap_socket(self.request, server_side=True)
        except (OSError, ValueError):
            return
        try:
            try:
                method, path, _, body = receiver_sim.read_request(conn)
            except (receiver_sim.NothingReceived, receiver_sim.BadRequest):
                return
            app.record(method, path, body)
            response = app.answer(method, path, body, self.client_address[0])
            if response is None:
                app.stop.wait(STALL_S)
                return
            conn.sendall(receiver_sim.compose_response(response, len(body)))
            receiver_sim.finish_gracefully(conn)
        except OSError:
            pass
        finally:
            conn.close()


class ControlServer(receiver_sim.socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    block_on_close = False

    def __init__(self, address, app, tls):
        self.app = app
        self.tls = tls
        super().__init__(address, ControlHandler)


def serve(args):
    address = receiver_sim.bind_address(args.address)
    tls = receiver_sim.make_tls_context(os.path.join(args.identity, "phone.crt"),
                                        os.path.join(args.identity, "phone.key"), None)
    app = PhoneApp(args)
    signal.signal(signal.SIGTERM, lambda *_: app.stop.set())
    signal.signal(signal.SIGINT, lambda *_: app.stop.set())
    server = ControlServer((address, args.port), app, tls)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    try:
        port = server.server_address[1]
        print(f"phone-sim listening on {address} tcp {port}", flush=True)
        if args.ready_file:
            receiver_sim.write_atomically(args.ready_file, f"{port}\n")
        app.stop.wait(args.duration)
        app.stop.set()
    finally:
        server.shutdown()
        server.server_close()
        app.close()
    return 0


def add_stream_arguments(parser):
    parser.add_argument("--identity", required=True, help="folder made by the identity command")
    parser.add_argument("--stream", required=True, help="an Annex-B H.264 file")
    parser.add_argument("--size", required=True, help="the size announced in the handshake")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--rotation", type=int, default=0)
    parser.add_argument("--facing", type=int, default=1)
    parser.add_argument("--name", default="Back camera")
    parser.add_argument("--range", default="500000,8000000,4000000,1,0",
                        help="min,max,default,profile,bitrate; empty to send none")
    parser.add_argument("--realtime", action="store_true", help="pace at the frame rate")
    parser.add_argument("--loops", type=int, default=1)
    parser.add_argument("--linger", type=float, default=0.5,
                        help="seconds to keep reading control requests after the stream")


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
    link.add_argument("--code", required=True, help="the Host's 32-character pairing code")
    link.add_argument("--tag", default="OCW2", help="OCW1 or OCW2 (or anything, to be refused)")
    add_stream_arguments(link)

    app = commands.add_parser("serve")
    app.add_argument("--address", default="127.0.0.1")
    app.add_argument("--port", type=int, default=28001, help="0 for a free one")
    app.add_argument("--camera-port", type=int, default=48304)
    app.add_argument("--ready-file", help="written atomically with the port once listening")
    app.add_argument("--record", help="append one JSON line per request to this file")
    app.add_argument("--device-id", default="phone-simulator")
    app.add_argument("--camera-supported", default="true", help="true, false or absent")
    app.add_argument("--protocol-version", default="2", help="a text, or absent")
    app.add_argument("--huge-info", action="store_true")
    app.add_argument("--approvals", type=int, default=0)
    app.add_argument("--request-status", default="pending")
    app.add_argument("--pending", type=int, default=0)
    app.add_argument("--outcome", default="accepted")
    app.add_argument("--duration", type=float, help="stop by itself after this many seconds")
    add_stream_arguments(app)

    args = parser.parse_args()
    if args.command == "identity":
        print(make_identity(args.directory))
        return 0
    if args.command == "make-stream":
        make_stream(args.size, args.fps, args.frames, args.keyint, args.output)
        return 0
    if args.command == "serve":
        try:
            return serve(args)
        except (receiver_sim.UsageError, OSError, ssl.SSLError) as error:
            print(str(error), file=sys.stderr)
            return 1
    try:
        return send(args)
    except (ssl.SSLError, OSError) as error:
        # The Host ends the link on any fault; the caller reads why from the Host.
        print(f"closed {error.__class__.__name__}", flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())

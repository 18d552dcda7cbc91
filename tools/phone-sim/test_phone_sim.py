#!/usr/bin/env python3
"""Self-test of the phone simulator's control side: runs it on loopback with free ports,
asks it what the Host asks, and plays the Host's camera port to see the phone connect with
the pairing code of the request."""

import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "phone_sim.py")
sys.dont_write_bytecode = True

START_TIMEOUT_S = 20
IO_TIMEOUT_S = 5
TOKEN = "0123456789abcdef0123456789abcdef"
FINGERPRINT = "ab" * 32


def run(*argv):
    return subprocess.run([sys.executable, "-B", SIM, *argv], check=True, capture_output=True,
                          timeout=60).stdout.decode()


def setUpModule():
    global WORK, STREAM, HOST_CERT, HOST_KEY
    WORK = tempfile.TemporaryDirectory(prefix="phone-sim-test-")
    run("identity", os.path.join(WORK.name, "phone"))
    STREAM = os.path.join(WORK.name, "card.h264")
    run("make-stream", "--size", "320x240", "--frames", "10", "--keyint", "10", STREAM)
    # The Host's camera port needs a certificate of its own.
    HOST_KEY, HOST_CERT = os.path.join(WORK.name, "host.key"), os.path.join(WORK.name, "host.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", HOST_KEY, "-out", HOST_CERT,
                    "-days", "1", "-subj", "/CN=Host"], check=True, capture_output=True, timeout=30)


def tearDownModule():
    WORK.cleanup()


def body(token=TOKEN):
    return json.dumps({"token": token, "name": "DESK", "fingerprint": FINGERPRINT}).encode()


class CameraPort:
    """The Host's camera listener on a free loopback port: takes one phone, answers its
    handshake, and keeps what it sent."""

    def __init__(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(HOST_CERT, HOST_KEY)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(IO_TIMEOUT_S * 2)
        self.port = self.listener.getsockname()[1]
        self.context = context
        self.handshake = b""
        self.received = 0
        self.thread = threading.Thread(target=self.take, daemon=True)
        self.thread.start()

    def take(self):
        try:
            raw, _ = self.listener.accept()
        except OSError:
            return
        raw.settimeout(IO_TIMEOUT_S)
        with self.context.wrap_socket(raw, server_side=True) as connection:
            while len(self.handshake) < 48:
                chunk = connection.recv(48 - len(self.handshake))
                if not chunk:
                    return
                self.handshake += chunk
            connection.sendall(b"OCWB")
            try:
                while True:
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    self.received += len(chunk)
            except OSError:
                pass

    def close(self):
        self.listener.close()
        self.thread.join(timeout=IO_TIMEOUT_S * 3)


class Phone:
    def __init__(self, test, *extra, camera_port=1):
        self.dir = tempfile.mkdtemp(dir=WORK.name)
        self.record = os.path.join(self.dir, "record.jsonl")
        ready = os.path.join(self.dir, "ready")
        self.out = open(os.path.join(self.dir, "out"), "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-B", SIM, "serve", "--port", "0", "--ready-file", ready,
             "--record", self.record, "--identity", os.path.join(WORK.name, "phone"),
             "--stream", STREAM, "--size", "320x240", "--camera-port", str(camera_port),
             "--linger", "5", "--duration", "60", *extra],
            stdout=self.out, stderr=subprocess.STDOUT)
        test.addCleanup(self.stop)
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                test.fail("phone simulator did not start")
            time.sleep(0.05)
        with open(ready, encoding="ascii") as f:
            self.port = int(f.read())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.out.close()

    def ask(self, method, path, payload=b"", timeout=IO_TIMEOUT_S):
        """One request as the Host frames it; returns (status, body bytes)."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as raw:
            with context.wrap_socket(raw) as connection:
                head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n\r\n")
                connection.sendall(head.encode() + payload)
                answer = b""
                while True:
                    try:
                        chunk = connection.recv(65536)
                    except ssl.SSLZeroReturnError:
                        break
                    if not chunk:
                        break
                    answer += chunk
        head, _, rest = answer.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), rest

    def json(self, method, path, payload=b""):
        status, rest = self.ask(method, path, payload)
        return status, json.loads(rest)

    def recorded(self):
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


class PhoneSimTest(unittest.TestCase):
    def test_info_reports_the_camera_as_told(self):
        for supported, protocol, expected in (
                ("true", "2", {"cameraSupported": "true", "protocolVersion": "2"}),
                ("false", "1", {"cameraSupported": "false", "protocolVersion": "1"}),
                ("absent", "absent", {})):
            with self.subTest(supported=supported):
                phone = Phone(self, "--camera-supported", supported, "--protocol-version", protocol)
                status, info = phone.json("GET", "/v1/info")
                self.assertEqual(status, 200)
                self.assertEqual({k: info[k] for k in info if k in expected}, expected)
                self.assertEqual("cameraSupported" in info, supported != "absent")
                phone.stop()

    def test_huge_info_is_over_the_hosts_limit(self):
        phone = Phone(self, "--huge-info")
        status, rest = phone.ask("GET", "/v1/info")
        self.assertEqual(status, 200)
        self.assertGreater(len(rest), 4 * 1024 * 1024)

    def test_consent_after_polls_connects_the_link_with_the_requests_code(self):
        port = CameraPort()
        self.addCleanup(port.close)
        phone = Phone(self, "--approvals", "1", "--pending", "2", "--outcome", "accepted",
                      camera_port=port.port)
        self.assertEqual(phone.json("POST", "/v1/camera/status", body("cam-check-probe-placeholder")),
                         (200, {"status": "unknown"}))
        self.assertEqual(phone.json("POST", "/v1/camera/request", body()),
                         (403, {"error": "device_approval_required"}))
        self.assertEqual(phone.json("POST", "/v1/camera/request", body()), (200, {"status": "pending"}))
        for expected in ("pending", "pending", "accepted"):
            self.assertEqual(phone.json("POST", "/v1/camera/status", body()), (200, {"status": expected}))
        deadline = time.monotonic() + IO_TIMEOUT_S * 2
        while port.received == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(port.handshake[:4], b"OCW2")
        self.assertEqual(port.handshake[4:36], TOKEN.encode())
        self.assertGreater(port.received, 0)
        self.assertEqual(phone.json("POST", "/v1/camera/cancel", body()), (200, {"status": "cancelled"}))
        paths = [entry["path"] for entry in phone.recorded()]
        self.assertEqual(paths, ["/v1/camera/status", "/v1/camera/request", "/v1/camera/request"]
                         + ["/v1/camera/status"] * 3 + ["/v1/camera/cancel"])
        self.assertEqual(json.loads(phone.recorded()[-1]["body"])["token"], TOKEN)

    def test_other_outcomes_are_answered_as_they_are(self):
        for outcome in ("denied", "expired", "error:Kamera sedang dipakai", "maybe"):
            with self.subTest(outcome=outcome):
                phone = Phone(self, "--pending", "1", "--outcome", outcome)
                phone.json("POST", "/v1/camera/request", body())
                self.assertEqual(phone.json("POST", "/v1/camera/status", body()), (200, {"status": "pending"}))
                self.assertEqual(phone.json("POST", "/v1/camera/status", body()), (200, {"status": outcome}))
                phone.stop()

    def test_a_silent_phone_never_answers_the_poll(self):
        phone = Phone(self, "--outcome", "silent")
        self.assertEqual(phone.json("POST", "/v1/camera/request", body()), (200, {"status": "pending"}))
        with self.assertRaises(socket.timeout):
            phone.ask("POST", "/v1/camera/status", body(), timeout=1)

    def test_bodies_without_a_token_are_refused(self):
        phone = Phone(self)
        for payload in (b"", b"[1]", b'{"token":5}', b"{not json"):
            with self.subTest(payload=payload):
                self.assertEqual(phone.ask("POST", "/v1/camera/request", payload)[0], 400)
        self.assertEqual(phone.ask("GET", "/v1/capabilities")[0], 404)


if __name__ == "__main__":
    unittest.main()

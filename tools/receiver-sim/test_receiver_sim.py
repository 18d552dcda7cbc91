#!/usr/bin/env python3
"""Self-test of the receiver simulator: runs it on loopback and talks to it as the Host does."""

import glob
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "receiver_sim.py")
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source folder clean when CTest runs this
import receiver_sim  # noqa: E402

START_TIMEOUT_S = 10
IO_TIMEOUT_S = 5
SIM_DURATION_S = "30"
PROBE = b"ORU_STREAM_DISCOVER_V1"
TLS12, TLS13 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3

HOST_IDENTITY_CONFIG = "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = ORU Stream Host\n"

FIXTURE = {
    "receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2, "device": "Fixture TV", "deviceId": "fixture-1"},
    "routes": {
        "POST /v1/pair/automatic": [
            {"status": 403, "body": {"error": "device_approval_required"}},
            {"status": 403, "body": {"error": "device_approval_required"}},
            {"status": 200, "body": {"accessCode": "K7M2"}},
        ],
        "GET /v1/capabilities": {
            "requireToken": "K7M2",
            "responses": [{"body": {"first": True}}, {"body": {"second": True}}],
        },
        "GET /fixture/raw": [{"raw": "HTTP/1.1 200 OK\r\nX-Odd: 1\r\n\r\n{\"cut"}],
        "GET /fixture/close": [{"close": True}],
        "GET /fixture/stall": [{"stallMs": 300}],
        "GET /fixture/oversize": [{"oversize": 70000}],
        "GET /fixture/oversize-total": [{"oversize": 70000, "oversizeIsTotal": True}],
        "GET /fixture/text": [
            {"status": 202, "rawBody": "not json", "headers": [["Content-Type", "text/plain"], ["X-Extra", "a"], ["X-Extra", "b"]]}
        ],
        "POST /fixture/echo-size": [{"body": {"receivedBytes": "${requestBodyBytes}", "list": ["${requestBodyBytes}"]}}],
        "POST /fixture/slow-upload": [
            {"upload": {"bytesPerSecond": 256 * 1024}, "body": {"receivedBytes": "${requestBodyBytes}"}}
        ],
        "POST /fixture/cut-upload": [{"upload": {"cutAfterBytes": 1000}, "body": {"receivedBytes": "${requestBodyBytes}"}}],
    },
}

HOST_ROUTES = (
    "GET /v1/info", "POST /v1/pair/automatic", "GET /v1/capabilities", "GET /v1/status", "POST /v1/oru-cast",
    "POST /v1/stop", "POST /v1/audio-test", "POST /v1/network-test", "POST /v1/camera/request",
    "POST /v1/camera/status", "POST /v1/camera/cancel",
)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, input=stdin, timeout=30).stdout


def make_certificate(directory, name, host_form=True):
    """host_form: the Host's own identity shape, X.509 v3 with serial 1, P-256 and no extensions."""
    key, cert = os.path.join(directory, name + "-key.pem"), os.path.join(directory, name + "-cert.pem")
    common = ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
              "-keyout", key, "-out", cert]
    if host_form:
        config = os.path.join(directory, "host-identity.cnf")
        with open(config, "w", encoding="ascii") as f:
            f.write(HOST_IDENTITY_CONFIG)
        openssl(*common, "-set_serial", "1", "-config", config, "-addext", "subjectKeyIdentifier=none")
    else:
        openssl(*common, "-subj", "/CN=Someone Else")
    return cert, key


def openssl_fingerprint(pem):
    """The fingerprint worked out by openssl itself, independent of the simulator's DER walk."""
    public_key = openssl("x509", "-pubkey", "-noout", stdin=pem)
    return hashlib.sha256(openssl("pkey", "-pubin", "-outform", "DER", stdin=public_key)).hexdigest()


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("utf-8").split("\r\n")
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return int(lines[0].split(" ")[1]), headers, body


def host_request(method, path, body=b"", extra=()):
    """The request exactly as the Host composes it."""
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close", "Accept: application/json"]
    lines += list(extra)
    lines += ["X-Oru-Request-Id: {6F1C2A3B-0D4E-4F50-9A61-B7C8D9E0F123}", "X-Oru-Device-Name: DESK", "X-Oru-Device-Id: {0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}",
              "Content-Type: application/json", f"Content-Length: {len(body)}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body


def setUpModule():
    global WORK, HOST_CERT, OTHER_CERT, FIXTURE_PATH
    WORK = tempfile.TemporaryDirectory(prefix="receiver-sim-test-")
    HOST_CERT = make_certificate(WORK.name, "host")
    OTHER_CERT = make_certificate(WORK.name, "other")
    FIXTURE_PATH = write_scenario(FIXTURE, "fixture")


def tearDownModule():
    WORK.cleanup()


def write_scenario(document, name):
    path = os.path.join(WORK.name, name + ".json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f)
    return path


class Sim:
    """One simulator process on loopback with free ports, stopped when the test ends."""

    def __init__(self, test, scenario, *extra, duration=SIM_DURATION_S, discovery=True):
        self.dir = tempfile.mkdtemp(dir=WORK.name)
        self.record_path = os.path.join(self.dir, "record.jsonl")
        ready = os.path.join(self.dir, "ready")
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        udp = ["--discovery-port", "0"] if discovery else ["--no-discovery"]
        command = [sys.executable, SIM, "--port", "0", *udp, "--scenario", scenario,
                   "--record", self.record_path, "--ready-file", ready, "--duration", duration, *extra]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err)
        test.addCleanup(self.stop)
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                test.fail("simulator did not start: " + self.stderr())
            time.sleep(0.05)
        with open(ready, encoding="ascii") as f:
            self.ready_text = f.read()
        ports = [int(p) for p in self.ready_text.split()]
        self.tcp_port, self.udp_port = ports[0], ports[1] if discovery else None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(IO_TIMEOUT_S)

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8") as f:
            return f.read()

    def records(self):
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def connect(self, cert="host", max_version=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        if max_version:
            context.maximum_version = max_version
        if cert:
            context.load_cert_chain(*(HOST_CERT if cert == "host" else OTHER_CERT))
        return context.wrap_socket(socket.create_connection(("127.0.0.1", self.tcp_port), timeout=IO_TIMEOUT_S))

    def request(self, raw, cert="host", max_version=None):
        """Sends raw bytes and reads to the close, as the Host does."""
        with self.connect(cert, max_version) as conn:
            conn.sendall(raw)
            answer = b""
            while chunk := conn.recv(65536):
                answer += chunk
            return answer


class ControlApiTest(unittest.TestCase):
    def setUp(self):
        self.sim = Sim(self, FIXTURE_PATH, "--client-ca", HOST_CERT[0])

    def test_answers_are_used_in_order_and_the_last_repeats(self):
        approval = (403, {"error": "device_approval_required"})
        paired = (200, {"accessCode": "K7M2"})
        for expected in (approval, approval, paired, paired):
            status, _, body = split_response(self.sim.request(host_request("POST", "/v1/pair/automatic", b"{}")))
            self.assertEqual((status, json.loads(body)), expected)

    def test_token_gate_refuses_without_using_up_an_answer(self):
        cases = [
            ((), 401, {"error": "unauthorized"}),
            (("Authorization: Bearer WRNG",), 401, {"error": "unauthorized"}),
            (("Authorization: bearer K7M2",), 401, {"error": "unauthorized"}),
            (("Authorization: Bearer K7M2",), 200, {"first": True}),
            (("Authorization: Bearer K7M2",), 200, {"second": True}),
        ]
        for extra, status, body in cases:
            with self.subTest(extra=extra):
                answer = split_response(self.sim.request(host_request("GET", "/v1/capabilities", extra=extra)))
                self.assertEqual((answer[0], json.loads(answer[2])), (status, body))

    def test_special_answers(self):
        raw = FIXTURE["routes"]["GET /fixture/raw"][0]["raw"].encode("utf-8")
        not_found = b'HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\nConnection: close\r\n\r\n{"error":"not_found"}'
        cases = [
            ("GET", "/fixture/raw", raw),
            ("GET", "/fixture/close", b""),
            ("GET", "/fixture/stall", b""),
            ("GET", "/nowhere", not_found),
            ("POST", "/fixture/raw", not_found),
        ]
        for method, path, expected in cases:
            with self.subTest(path=path, method=method):
                self.assertEqual(self.sim.request(host_request(method, path)), expected)

    def test_oversize_counts_body_or_whole_answer(self):
        for path, body_size, total_size in (("/fixture/oversize", 70000, None), ("/fixture/oversize-total", None, 70000)):
            with self.subTest(path=path):
                answer = self.sim.request(host_request("GET", path))
                status, headers, body = split_response(answer)
                self.assertEqual(status, 200)
                self.assertEqual(headers, [("Content-Length", str(len(body))), ("Connection", "close")])
                self.assertEqual(body, b"x" * len(body))
                self.assertEqual(len(body) if body_size else len(answer), body_size or total_size)

    def test_extra_headers_replace_defaults_and_keep_their_order(self):
        status, headers, body = split_response(self.sim.request(host_request("GET", "/fixture/text")))
        self.assertEqual(status, 202)
        self.assertEqual(body, b"not json")
        self.assertEqual(headers, [("Content-Length", "8"), ("Connection", "close"), ("Content-Type", "text/plain"), ("X-Extra", "a"), ("X-Extra", "b")])

    def test_body_size_placeholder_reports_what_arrived(self):
        _, _, body = split_response(self.sim.request(host_request("POST", "/fixture/echo-size", b"S" * 1234)))
        self.assertEqual(json.loads(body), {"receivedBytes": 1234, "list": [1234]})

    def test_throttled_upload_answers_no_sooner_than_its_rate_allows(self):
        # 96 KiB at 256 KiB/s: a quarter of the payload arrives in the first instant at most,
        # so whatever the machine, the answer cannot come before 0.28 s.
        payload = b"S" * (96 * 1024)
        started = time.monotonic()
        status, _, body = split_response(self.sim.request(host_request("POST", "/fixture/slow-upload", payload)))
        elapsed = time.monotonic() - started
        self.assertEqual((status, json.loads(body)), (200, {"receivedBytes": len(payload)}))
        self.assertGreaterEqual(elapsed, len(payload) / (256 * 1024) - 0.1)
        (entry,) = self.sim.records()
        self.assertEqual(entry["body"], payload.decode("ascii"))

    def test_cut_upload_drops_the_connection_after_the_bytes_it_takes(self):
        answer = b""
        try:
            answer = self.sim.request(host_request("POST", "/fixture/cut-upload", b"S" * 5000))
        except (ConnectionResetError, ssl.SSLError):
            pass  # the unread rest of the upload turns the close into a reset
        self.assertEqual(answer, b"")
        (entry,) = self.sim.records()
        self.assertEqual((entry["path"], entry["body"]), ("/fixture/cut-upload", "S" * 1000))
        # Smaller uploads than the cut are answered with what arrived.
        _, _, body = split_response(self.sim.request(host_request("POST", "/fixture/cut-upload", b"S" * 999)))
        self.assertEqual(json.loads(body), {"receivedBytes": 999})

    def test_record_keeps_headers_as_received(self):
        request = host_request("POST", "/v1/pair/automatic", "{\"n\":\"Büro\"}".encode("utf-8"),
                               extra=("X-Dup: 1", "x-dup: 2", "X-Oru-Device-Name: Büro-PC"))
        self.sim.request(request)
        (entry,) = self.sim.records()
        self.assertEqual(list(entry), ["time", "method", "path", "headers", "body", "clientFingerprint"])
        sent_headers = [line.split(": ", 1) for line in request.decode("utf-8").split("\r\n\r\n")[0].split("\r\n")[1:]]
        self.assertEqual(entry["headers"], sent_headers)
        self.assertEqual((entry["method"], entry["path"], entry["body"]), ("POST", "/v1/pair/automatic", "{\"n\":\"Büro\"}"))
        with open(HOST_CERT[0], "rb") as f:
            self.assertEqual(entry["clientFingerprint"], openssl_fingerprint(f.read()))

    def test_malformed_requests_are_refused_and_recorded(self):
        cases = [
            b"GET /v1/info HTTP/1.1\nHost: 127.0.0.1\n\n",
            b"GET /v1/info HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
            b"GET /v1/info\r\nHost: 127.0.0.1\r\n\r\n",
            b"POST /v1/stop HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}\r\n",
            b"POST /v1/stop HTTP/1.1\r\nContent-Length: two\r\n\r\n{}",
            b"POST /v1/stop HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
            b"POST /v1/stop HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
        ]
        for raw in cases:
            with self.subTest(raw=raw):
                status, _, body = split_response(self.sim.request(raw))
                self.assertEqual((status, json.loads(body)), (400, {"error": "bad_request"}))
        recorded = [(e["method"], e["path"], e["body"]) for e in self.sim.records()]
        self.assertEqual(recorded, [("", "", raw.decode("ascii")) for raw in cases])


SESSION_FIXTURE = {
    "receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2, "device": "Session TV"},
    "status": {"state": "streaming", "activeClientId": "{other}", "activeHost": "OFFICE-PC"},
    "routes": {
        "GET /v1/status": [{"session": True}],
        "POST /v1/oru-cast": [{"status": 503, "body": {"error": "busy"}}, {"delayMs": 50, "session": True}],
        "POST /v1/stop": [{"session": True}],
    },
}


class SessionTest(unittest.TestCase):
    """A receiver's status follows the casts it accepted and the stops it got."""

    def setUp(self):
        self.sim = Sim(self, write_scenario(SESSION_FIXTURE, "session"))

    def call(self, method, path, document=None, raw=None):
        body = raw if raw is not None else (json.dumps(document).encode("utf-8") if document is not None else b"")
        status, _, answer = split_response(self.sim.request(host_request(method, path, body)))
        return status, json.loads(answer)

    def status(self):
        return self.call("GET", "/v1/status")[1]

    def test_casts_and_stops_change_the_status(self):
        other = {"state": "streaming", "activeClientId": "{other}", "activeHost": "OFFICE-PC"}
        mine = {"state": "streaming", "activeClientId": "{mine}", "activeHost": "DESK"}
        idle = {"state": "idle", "activeClientId": "", "activeHost": ""}
        cast = {"clientId": "{mine}", "hostName": "DESK", "requestTakeover": False}
        steps = [
            ("GET", "/v1/status", None, (200, other)),
            ("POST", "/v1/oru-cast", cast, (503, {"error": "busy"})),
            ("POST", "/v1/oru-cast", cast, (409, {"error": "busy"})),
            ("GET", "/v1/status", None, (200, other)),
            ("POST", "/v1/oru-cast", dict(cast, requestTakeover=True), (200, {"status": "starting"})),
            ("GET", "/v1/status", None, (200, mine)),
            ("POST", "/v1/oru-cast", cast, (200, {"status": "starting"})),
            ("POST", "/v1/stop", {"clientId": "{mine}"}, (200, {"status": "stopped"})),
            ("GET", "/v1/status", None, (200, idle)),
            ("POST", "/v1/oru-cast", dict(cast, clientId="{third}", hostName="LAPTOP"), (200, {"status": "starting"})),
            ("GET", "/v1/status", None, (200, {"state": "streaming", "activeClientId": "{third}", "activeHost": "LAPTOP"})),
        ]
        for i, (method, path, document, expected) in enumerate(steps):
            with self.subTest(step=i, path=path):
                self.assertEqual(self.call(method, path, document), expected)
        casts = [r["body"] for r in self.sim.records() if r["path"] == "/v1/oru-cast"]
        self.assertEqual(casts[2], json.dumps(dict(cast, requestTakeover=True)), "the body is recorded as sent")

    def test_bodies_that_name_no_sender_change_nothing(self):
        self.assertEqual(self.call("POST", "/v1/oru-cast", raw=b"{}")[0], 503, "the scenario's answer comes first")
        for path, raw in (("/v1/oru-cast", b'{"clientId":"x","hostName":'), ("/v1/oru-cast", b'{"clientId":"x"}'),
                          ("/v1/oru-cast", b'["x"]'), ("/v1/stop", b""), ("/v1/stop", b'{"clientId":5}')):
            with self.subTest(path=path, raw=raw):
                self.assertEqual(self.call("POST", path, raw=raw), (400, {"error": "bad_request"}))
        self.assertEqual(self.status()["activeClientId"], "{other}")

    def test_session_answers_only_where_a_receiver_keeps_state(self):
        cases = {
            "another route": {"GET /v1/info": [{"session": True}]},
            "with a body": {"GET /v1/status": [{"session": True, "body": {}}]},
            "with an action": {"GET /v1/status": [{"session": True, "close": True}]},
            "not true": {"GET /v1/status": [{"session": 1}]},
        }
        for name, routes in cases.items():
            with self.subTest(name):
                with self.assertRaises(receiver_sim.ScenarioError):
                    receiver_sim.parse_scenario({"receiver": {}, "routes": routes})
        for status in ({"state": 1}, {"owner": "x"}, []):
            with self.subTest(status=status):
                with self.assertRaises(receiver_sim.ScenarioError):
                    receiver_sim.parse_scenario({"receiver": {}, "routes": {}, "status": status})


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@unittest.skipIf(not (shutil.which("ffmpeg") and shutil.which("ffprobe")), "needs ffmpeg and ffprobe")
class MediaTest(unittest.TestCase):
    """After an accepted cast the simulator takes the stream the body names, as a receiver does:
    here ffmpeg plays the engine's part, an SRT listener sending H.264 in MPEG-TS."""

    def test_an_accepted_cast_is_received_and_decoded(self):
        media = os.path.join(WORK.name, "media-%d.jsonl" % os.getpid())
        sim = Sim(self, write_scenario(SESSION_FIXTURE, "media"), "--media-record", media, "--media-seconds", "2")
        port, token = free_udp_port(), "9251432235063317001"
        engine = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-f", "mpegts",
             f"srt://127.0.0.1:{port}?mode=listener&pbkeylen=16&passphrase={receiver_sim.media_passphrase(token)}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(engine.wait)
        self.addCleanup(engine.kill)
        cast = {"clientId": "{mine}", "hostName": "DESK", "requestTakeover": True, "hostAddress": "127.0.0.1",
                "port": port, "transportToken": token}
        for _ in range(2):  # the scenario answers the first cast with 503
            status, _, _ = split_response(sim.request(host_request("POST", "/v1/oru-cast", json.dumps(cast).encode())))
        self.assertEqual(status, 200)
        deadline = time.monotonic() + 30
        while not os.path.exists(media) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(media, encoding="utf-8") as f:
            received = json.loads(f.readline())["media"]
        self.assertNotIn("error", received)
        self.assertEqual((received["codec"], received["width"], received["height"]), ("h264", 320, 240))
        self.assertGreaterEqual(received["frames"], 25)
        self.assertEqual(len(received["frameAgesMs"]), received["frames"])
        self.assertEqual(received["frameAgesMs"][0], 0)


class ClientCertificateTest(unittest.TestCase):
    def test_fingerprint_is_recorded_only_for_a_trusted_certificate(self):
        with open(HOST_CERT[0], "rb") as f:
            host = openssl_fingerprint(f.read())
        # The Host's identity file holds its key block first, then its certificate.
        identity_file = os.path.join(WORK.name, "tls-identity.pem")
        with open(identity_file, "wb") as out:
            for part in (HOST_CERT[1], HOST_CERT[0]):
                with open(part, "rb") as f:
                    out.write(f.read())
        trusting = Sim(self, FIXTURE_PATH, "--client-ca", HOST_CERT[0])
        trusting_identity_file = Sim(self, FIXTURE_PATH, "--client-ca", identity_file)
        plain = Sim(self, FIXTURE_PATH)
        cases = [
            ("trusting", trusting, "host", TLS13, host),
            ("trusting", trusting, "host", TLS12, host),
            ("trusting", trusting, None, TLS13, ""),
            ("identity file", trusting_identity_file, "host", TLS13, host),
            ("plain", plain, "host", TLS13, ""),
        ]
        for name, sim, cert, version, expected in cases:
            with self.subTest(name, cert=cert, version=version.name):
                status, _, _ = split_response(sim.request(host_request("GET", "/nowhere"), cert, version))
                self.assertEqual(status, 404)
                self.assertEqual(sim.records()[-1]["clientFingerprint"], expected)

    def test_untrusted_certificate_gets_no_answer(self):
        sim = Sim(self, FIXTURE_PATH, "--client-ca", HOST_CERT[0])
        for version in (TLS12, TLS13):
            with self.subTest(version=version.name):
                # TLS 1.2 fails in the handshake; under 1.3 the client finishes first and sees the end on reading.
                try:
                    answer = sim.request(host_request("GET", "/nowhere"), "other", version)
                except (ssl.SSLError, OSError):
                    answer = b""
                self.assertEqual(answer, b"")
        self.assertEqual(sim.records(), [])

    def test_own_identity_is_p256_and_announced(self):
        sim = Sim(self, FIXTURE_PATH)
        with sim.connect() as conn:
            served = ssl.DER_cert_to_PEM_cert(conn.getpeercert(binary_form=True)).encode("ascii")
        self.assertIn(b"ASN1 OID: prime256v1", openssl("x509", "-noout", "-text", stdin=served))
        with open(sim.stdout_path, encoding="utf-8") as f:
            announced = f.read().split("fingerprint ")[1].strip()
        self.assertEqual(announced, openssl_fingerprint(served))

    def test_fingerprint_walk_agrees_with_openssl(self):
        with tempfile.TemporaryDirectory(dir=WORK.name) as directory:
            version1 = os.path.join(directory, "v1.pem")
            openssl("req", "-x509", "-key", HOST_CERT[1], "-days", "1", "-config", os.path.join(WORK.name, "host-identity.cnf"), "-out", version1)
            for pem_path in (HOST_CERT[0], OTHER_CERT[0], version1):
                with self.subTest(pem=os.path.basename(pem_path)):
                    with open(pem_path, "rb") as f:
                        pem = f.read()
                    self.assertEqual(receiver_sim.spki_fingerprint(receiver_sim.first_certificate_der(pem_path)), openssl_fingerprint(pem))
        der = receiver_sim.first_certificate_der(HOST_CERT[0])
        for broken in (b"", b"\x30", b"\x30\x05\x02\x01\x01", der[:60], b"\x31" + der[1:], b"\x30\x80" + der[2:]):
            with self.subTest(broken=broken[:8]):
                with self.assertRaises(ValueError):
                    receiver_sim.spki_fingerprint(broken)


class DiscoveryTest(unittest.TestCase):
    def probe(self, sim, datagrams, answers_expected):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            udp.settimeout(IO_TIMEOUT_S)
            for datagram in datagrams:
                udp.sendto(datagram, ("127.0.0.1", sim.udp_port))
            return [udp.recvfrom(4096) for _ in range(answers_expected)], udp.getsockname()

    def test_only_the_exact_probe_is_answered_to_its_source(self):
        sim = Sim(self, FIXTURE_PATH)
        ignored = [PROBE + b"\n", PROBE.lower(), PROBE[:-1], b"", b'{"product":"ORU Stream Receiver","command":"discover","protocolVersion":3}']
        answers, own = self.probe(sim, ignored + [PROBE], 1)
        self.assertEqual(answers, [(json.dumps(FIXTURE["receiver"], separators=(",", ":")).encode("utf-8"), ("127.0.0.1", sim.udp_port))])
        records = sim.records()
        self.assertEqual([(r["body"], r["answered"]) for r in records], [(d.decode("ascii"), d == PROBE) for d in ignored + [PROBE]])
        self.assertEqual({r["source"] for r in records}, {f"{own[0]}:{own[1]}"})

    def test_answer_text_and_count_come_from_the_scenario(self):
        path = write_scenario(dict(FIXTURE, discovery={"count": 2, "raw": "{\"protocolVersion\":\"2\",\"device\":\"Raw\"}"}), "discovery-raw")
        sim = Sim(self, path)
        answers, _ = self.probe(sim, [PROBE], 2)
        self.assertEqual([data for data, _ in answers], [b'{"protocolVersion":"2","device":"Raw"}'] * 2)

    def test_ready_file_names_the_ports_in_use(self):
        for discovery in (True, False):
            with self.subTest(discovery=discovery):
                sim = Sim(self, FIXTURE_PATH, discovery=discovery)
                self.assertRegex(sim.ready_text, r"^[0-9]+ [0-9]+\n$" if discovery else r"^[0-9]+\n$")
                self.assertEqual(split_response(sim.request(host_request("GET", "/nowhere")))[0], 404)
                if discovery:
                    self.assertEqual(len(self.probe(sim, [PROBE], 1)[0]), 1)


class CommandLineTest(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([sys.executable, SIM, "--port", "0", "--discovery-port", "0", "--duration", "5", *args],
                              capture_output=True, text=True, timeout=START_TIMEOUT_S)

    def test_refuses_every_address_but_one_unicast_ipv4(self):
        # The scenario is missing on purpose: should the address check ever let one through,
        # the simulator still stops before it binds anything.
        missing = os.path.join(WORK.name, "missing.json")
        for address in ("0.0.0.0", "255.255.255.255", "224.0.0.251", "::1", "localhost", ""):
            with self.subTest(address=address):
                result = self.run_sim("--address", address, "--scenario", missing)
                self.assertEqual(result.returncode, 2)
                self.assertIn("--address", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_subnet_prefix_needs_a_host_of_a_lan_subnet(self):
        # As above, the missing scenario stops a wrongly accepted run before it binds.
        missing = os.path.join(WORK.name, "missing.json")
        cases = {
            "loopback": ("127.0.0.1", "8"),
            "prefix 0": ("192.168.1.101", "0"),
            "prefix 31": ("192.168.1.101", "31"),
            "the broadcast address itself": ("192.168.1.255", "24"),
            "the network address itself": ("192.168.1.0", "24"),
        }
        for name, (address, prefix) in cases.items():
            with self.subTest(name):
                result = self.run_sim("--address", address, "--subnet-prefix", prefix, "--scenario", missing)
                self.assertEqual(result.returncode, 2)
                self.assertIn("--subnet-prefix", result.stderr)
        result = self.run_sim("--address", "192.168.1.101", "--subnet-prefix", "24", "--no-discovery", "--scenario", missing)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--subnet-prefix", result.stderr)
        accepted = self.run_sim("--address", "192.168.1.101", "--subnet-prefix", "24", "--scenario", missing)
        self.assertEqual(accepted.returncode, 2)
        self.assertNotIn("--subnet-prefix", accepted.stderr, "a host of its subnet passes the check")

    def test_ends_by_itself_or_on_terminate(self):
        for how in ("duration", "terminate"):
            with self.subTest(how=how):
                sim = Sim(self, FIXTURE_PATH, duration="0.5" if how == "duration" else SIM_DURATION_S)
                if how == "terminate":
                    sim.process.send_signal(signal.SIGTERM)
                self.assertEqual(sim.process.wait(START_TIMEOUT_S), 0)

    def test_bad_scenarios_are_refused(self):
        route = "GET /v1/info"
        cases = {
            "misspelt member": {route: [{"delayMS": 5}]},
            "two actions": {route: [{"raw": "x", "close": True}]},
            "body and rawBody": {route: [{"body": {}, "rawBody": "x"}]},
            "action with body": {route: [{"close": True, "body": {}}]},
            "status as text": {route: [{"status": "200"}]},
            "no answers": {route: []},
            "lower-case method": {"get /v1/info": [{}]},
            "path without slash": {"GET v1/info": [{}]},
            "token as number": {route: {"requireToken": 5, "responses": [{}]}},
            "total below the head": {route: [{"oversize": 10, "oversizeIsTotal": True}]},
            "header with line break": {route: [{"headers": [["X", "a\r\nb"]]}]},
            "negative delay": {route: [{"delayMs": -1}]},
            "upload without rate": {route: [{"upload": {}}]},
            "upload rate 0": {route: [{"upload": {"bytesPerSecond": 0}}]},
            "upload misspelt": {route: [{"upload": {"cutAfter": 5}}]},
            "upload as number": {route: [{"upload": 5}]},
            "audio test with body": {route: [{"audioTest": True, "body": {}}]},
            "audio test false": {route: [{"audioTest": False}]},
        }
        for name, routes in cases.items():
            with self.subTest(name):
                with self.assertRaises(receiver_sim.ScenarioError):
                    receiver_sim.parse_scenario({"receiver": {}, "routes": routes})
        with self.assertRaises(receiver_sim.ScenarioError):
            receiver_sim.parse_scenario({"receiver": {}, "routes": {}, "discovery": {"count": 11}})
        result = self.run_sim("--scenario", write_scenario({"receiver": {}, "routes": cases["two actions"]}, "bad"))
        self.assertEqual(result.returncode, 2)
        self.assertIn("exclude each other", result.stderr)

    def test_shipped_scenarios_load_and_the_default_answers_every_host_endpoint(self):
        paths = sorted(glob.glob(os.path.join(HERE, "scenarios", "*.json")))
        self.assertIn(receiver_sim.DEFAULT_SCENARIO, paths)
        for path in paths:
            with self.subTest(scenario=os.path.basename(path)):
                receiver_sim.load_scenario(path)
        self.assertEqual(sorted(receiver_sim.load_scenario(receiver_sim.DEFAULT_SCENARIO).routes), sorted(HOST_ROUTES))


class DefaultScenarioTest(unittest.TestCase):
    def test_pairing_then_upload_test(self):
        sim = Sim(self, receiver_sim.DEFAULT_SCENARIO)
        status, _, info = split_response(sim.request(host_request("GET", "/v1/info")))
        self.assertEqual((status, json.loads(info)["protocolVersion"]), (200, 2))
        _, _, paired = split_response(sim.request(host_request("POST", "/v1/pair/automatic", b"{}")))
        bearer = "Authorization: Bearer " + json.loads(paired)["accessCode"]
        status, _, capabilities = split_response(sim.request(host_request("GET", "/v1/capabilities", extra=(bearer,))))
        self.assertEqual((status, json.loads(capabilities)["streamSettings"]["width"]), (200, 1920))
        payload = b"S" * 4194304
        _, _, upload = split_response(sim.request(host_request("POST", "/v1/network-test", payload, extra=(bearer,))))
        self.assertEqual(json.loads(upload), {"receivedBytes": 4194304})
        for body, status in ((b'{"channels":6}', 200), (b'{"channels":3}', 400), (b'{"channels":true}', 400),
                             (b'{"channels":2,"x":1}', 400), (b"S", 400)):
            with self.subTest(audio_test=body):
                answer = split_response(sim.request(host_request("POST", "/v1/audio-test", body, extra=(bearer,))))
                self.assertEqual(answer[0], status)
                if status == 200:
                    self.assertEqual(json.loads(answer[2]), {"status": "playing", "channels": 6})
        self.assertEqual(split_response(sim.request(host_request("GET", "/v1/status")))[0], 401)
        cast = json.dumps({"clientId": "{mine}", "hostName": "DESK"}).encode("utf-8")
        self.assertEqual(split_response(sim.request(host_request("POST", "/v1/oru-cast", cast, extra=(bearer,))))[0], 200)
        _, _, status = split_response(sim.request(host_request("GET", "/v1/status", extra=(bearer,))))
        self.assertEqual(json.loads(status), {"state": "streaming", "activeClientId": "{mine}", "activeHost": "DESK"})


if __name__ == "__main__":
    unittest.main()

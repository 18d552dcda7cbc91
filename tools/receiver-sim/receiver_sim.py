#!/usr/bin/env python3
"""ORU receiver simulator.

Stands in for an ORU Stream receiver so that the Host can be driven against answers a
test chooses: it serves the receiver control API (HTTP/1.1 over TLS, one request per
connection, answered and then closed) from a scenario file, answers the Host's
discovery probe on UDP, and appends every request it gets to a record file.

It only binds the loopback address unless another single address is given on purpose
(a test's own network namespace); it never binds all interfaces and never broadcasts.
Python 3 standard library plus the `openssl` command (for its own TLS identity); with
--media-record, also `ffprobe`, which receives and decodes the stream a cast names.
"""

import argparse
import hashlib
import http
import ipaddress
import json
import os
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

DISCOVERY_PROBE = b"ORU_STREAM_DISCOVER_V1"
DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_CONTROL_PORT = 28001
DEFAULT_DISCOVERY_PORT = 48201
DEFAULT_SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios", "default.json")

MAX_HEADER_BYTES = 64 * 1024
MAX_BODY_BYTES = 16 * 1024 * 1024  # the Host's upload test alone sends 4 MiB
MAX_DATAGRAM_BYTES = 4096
MAX_DISCOVERY_ANSWERS = 10
READ_TIMEOUT_S = 10.0
CLOSE_TIMEOUT_S = 2.0
UDP_POLL_S = 0.2
OVERSIZE_CHUNK = 64 * 1024
BODY_BYTES_PLACEHOLDER = "${requestBodyBytes}"

IDENTITY_SUBJECT = "/CN=ORU Test Receiver"
IDENTITY_DAYS = "30"

EXIT_USAGE = 2
EXIT_FAILURE = 1

RESPONSE_MEMBERS = frozenset(
    ("status", "body", "rawBody", "headers", "delayMs", "raw", "close", "stallMs", "oversize", "oversizeIsTotal", "requireToken",
     "session", "upload", "audioTest")
)
# How the body of a request is taken in before the answer: at most this many bytes a second,
# and, with "cutAfterBytes", the connection dropped once that many body bytes have arrived.
UPLOAD_MEMBERS = frozenset(("bytesPerSecond", "cutAfterBytes"))
UPLOAD_CHUNK = 64 * 1024
# A throttled read takes at most this long a slice of the rate at once, so the pace is even.
UPLOAD_SLICES_PER_SECOND = 50
ACTIONS = ("raw", "close", "stallMs", "oversize")
DISCOVERY_MEMBERS = frozenset(("delayMs", "count", "raw"))
SCENARIO_MEMBERS = frozenset(("description", "receiver", "discovery", "routes", "status"))
# The routes whose "session" answers come from the receiver's own state: what it streams,
# and for whom, follows the casts it accepted and the stops it got.
SESSION_ROUTES = ("GET /v1/status", "POST /v1/oru-cast", "POST /v1/stop")
STATUS_MEMBERS = ("state", "activeClientId", "activeHost")
IDLE_STATUS = {"state": "idle", "activeClientId": "", "activeHost": ""}

NOT_FOUND = {"status": 404, "body": {"error": "not_found"}}
UNAUTHORIZED = {"status": 401, "body": {"error": "unauthorized"}}
BAD_REQUEST = {"status": 400, "body": {"error": "bad_request"}}
TOO_LARGE = {"status": 413, "body": {"error": "too_large"}}


class UsageError(Exception):
    pass


class ScenarioError(ValueError):
    pass


class BadRequest(Exception):
    def __init__(self, reason, answer=BAD_REQUEST):
        super().__init__(reason)
        self.answer = answer
        self.received = b""


class NothingReceived(Exception):
    pass


def log(text):
    print("receiver-sim: " + text, file=sys.stderr, flush=True)


def compact_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def as_text(data):
    # Invalid UTF-8 stays visible as \xNN instead of vanishing from the record.
    return data.decode("utf-8", errors="backslashreplace")


# ---------------------------------------------------------------- scenario


def _non_negative_int(value, what):
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ScenarioError(f"{what} must be a non-negative integer")
    return value


def _check_headers(value, what):
    pairs = list(value.items()) if isinstance(value, dict) else value
    if not isinstance(pairs, list):
        raise ScenarioError(f"{what}: headers must be an object or a list of [name, value] pairs")
    for pair in pairs:
        if not (isinstance(pair, (list, tuple)) and len(pair) == 2 and all(isinstance(p, str) for p in pair)):
            raise ScenarioError(f"{what}: each header must be a [name, value] pair of texts")
        if not pair[0] or any(c in pair[0] for c in ":\r\n ") or any(c in pair[1] for c in "\r\n"):
            raise ScenarioError(f"{what}: header {pair[0]!r} cannot be sent on one line")
    return [list(pair) for pair in pairs]


def _check_response(response, what):
    if not isinstance(response, dict):
        raise ScenarioError(f"{what} must be an object")
    unknown = sorted(set(response) - RESPONSE_MEMBERS)
    if unknown:
        raise ScenarioError(f"{what}: unknown member {unknown[0]!r}")
    checked = dict(response)
    status = checked.setdefault("status", 200)
    if isinstance(status, bool) or not isinstance(status, int) or not 100 <= status <= 999:
        raise ScenarioError(f"{what}: status must be an integer from 100 to 999")
    if "body" in checked and "rawBody" in checked:
        raise ScenarioError(f"{what}: body and rawBody exclude each other")
    if "rawBody" in checked and not isinstance(checked["rawBody"], str):
        raise ScenarioError(f"{what}: rawBody must be text")
    if "headers" in checked:
        checked["headers"] = _check_headers(checked["headers"], what)
    for member in ("delayMs", "stallMs", "oversize"):
        if member in checked:
            _non_negative_int(checked[member], f"{what}: {member}")
    if "raw" in checked and not isinstance(checked["raw"], str):
        raise ScenarioError(f"{what}: raw must be text")
    if "close" in checked and checked["close"] is not True:
        raise ScenarioError(f"{what}: close must be true")
    if "oversizeIsTotal" in checked and ("oversize" not in checked or not isinstance(checked["oversizeIsTotal"], bool)):
        raise ScenarioError(f"{what}: oversizeIsTotal is a boolean that goes with oversize")
    if "requireToken" in checked and not isinstance(checked["requireToken"], str):
        raise ScenarioError(f"{what}: requireToken must be text")
    if "session" in checked and checked["session"] is not True:
        raise ScenarioError(f"{what}: session must be true")
    if "audioTest" in checked:
        if checked["audioTest"] is not True:
            raise ScenarioError(f"{what}: audioTest must be true")
        excluded = [m for m in ("body", "rawBody", "session", *ACTIONS) if m in checked]
        if excluded:
            raise ScenarioError(f"{what}: audioTest excludes {excluded[0]}")
    if "upload" in checked:
        upload = checked["upload"]
        if not isinstance(upload, dict) or not upload or set(upload) - UPLOAD_MEMBERS:
            raise ScenarioError(f"{what}: upload is an object of " + ", ".join(sorted(UPLOAD_MEMBERS)))
        if "bytesPerSecond" in upload and _non_negative_int(upload["bytesPerSecond"], f"{what}: upload bytesPerSecond") == 0:
            raise ScenarioError(f"{what}: upload bytesPerSecond must be above 0")
        if "cutAfterBytes" in upload:
            _non_negative_int(upload["cutAfterBytes"], f"{what}: upload cutAfterBytes")
    actions = [a for a in ACTIONS if a in checked]
    if "session" in checked:
        excluded = [m for m in ("body", "rawBody", *ACTIONS) if m in checked]
        if excluded:
            raise ScenarioError(f"{what}: session excludes {excluded[0]}")
    if len(actions) > 1:
        raise ScenarioError(f"{what}: {actions[0]} and {actions[1]} exclude each other")
    has_content = [m for m in ("body", "rawBody") if m in checked]
    if actions and has_content:
        raise ScenarioError(f"{what}: {actions[0]} excludes {has_content[0]}")
    if actions and actions[0] != "oversize" and "headers" in checked:
        raise ScenarioError(f"{what}: {actions[0]} excludes headers")
    if "oversize" in checked:
        try:
            oversize_parts(status, checked.get("headers", []), checked["oversize"], checked.get("oversizeIsTotal", False))
        except ScenarioError as e:
            raise ScenarioError(f"{what}: {e}") from None
    return checked


class Route:
    def __init__(self, responses, require_token):
        self.responses = responses
        self.require_token = require_token
        self.next = 0


class Scenario:
    """Answers per route; each route's list is consumed in order and its last entry repeats."""

    def __init__(self, receiver, discovery, routes, status=None):
        self.receiver = receiver
        self.discovery = discovery
        self.routes = routes
        self.status = dict(IDLE_STATUS, **(status or {}))
        self._lock = threading.Lock()

    def session_answer(self, route, body):
        """The answer of a "session" route, changing the receiver's state as a receiver would.

        A cast body names its sender ("clientId", "hostName"); the receiver then streams for
        it. While it streams for another client, a cast without "requestTakeover": true is
        refused with 409 "busy". A stop ends the stream whoever sends it. Bodies that are not JSON objects, or that
        lack the members, are refused with 400 and change nothing."""
        if route == "GET /v1/status":
            with self._lock:
                return {"status": 200, "body": dict(self.status)}
        try:
            document = json.loads(body.decode("utf-8"))
        except ValueError:
            return BAD_REQUEST
        if not isinstance(document, dict) or not isinstance(document.get("clientId"), str):
            return BAD_REQUEST
        if route == "POST /v1/stop":
            with self._lock:
                self.status = dict(IDLE_STATUS)
            return {"status": 200, "body": {"status": "stopped"}}
        if not isinstance(document.get("hostName"), str):
            return BAD_REQUEST
        with self._lock:
            # Another host's stream is only taken over on request; the receiver's user is
            # taken to agree at once.
            busy = self.status["state"] in ("streaming", "starting")
            if busy and self.status["activeClientId"] != document["clientId"] and document.get("requestTakeover") is not True:
                return {"status": 409, "body": {"error": "busy"}}
            self.status = {"state": "streaming", "activeClientId": document["clientId"], "activeHost": document["hostName"]}
        return {"status": 200, "body": {"status": "starting"}}

    def take(self, method, target, authorization):
        route = self.routes.get(f"{method} {target}")
        if route is None:
            return NOT_FOUND
        with self._lock:
            response = route.responses[route.next]
            token = response.get("requireToken", route.require_token)
            # A refused token does not use up the entry: the retry with the right token gets it.
            if token is not None and authorization != "Bearer " + token:
                return UNAUTHORIZED
            route.next = min(route.next + 1, len(route.responses) - 1)
            return response


AUDIO_TEST_CHANNELS = (2, 6, 8)


def audio_test_answer(body):
    """A speaker test as a receiver starts one: {"channels": 2, 6 or 8} and nothing else."""
    try:
        document = json.loads(body.decode("utf-8"))
    except ValueError:
        return BAD_REQUEST
    if not isinstance(document, dict) or set(document) != {"channels"}:
        return BAD_REQUEST
    channels = document["channels"]
    if isinstance(channels, bool) or channels not in AUDIO_TEST_CHANNELS:
        return BAD_REQUEST
    return {"status": 200, "body": {"status": "playing", "channels": channels}}


def parse_scenario(document):
    if not isinstance(document, dict):
        raise ScenarioError("a scenario is a JSON object")
    unknown = sorted(set(document) - SCENARIO_MEMBERS)
    if unknown:
        raise ScenarioError(f"unknown scenario member {unknown[0]!r}")
    receiver = document.get("receiver")
    if not isinstance(receiver, dict):
        raise ScenarioError("the scenario needs a \"receiver\" object")
    discovery = document.get("discovery", {})
    if not isinstance(discovery, dict):
        raise ScenarioError("discovery must be an object")
    discovery = dict(discovery)
    unknown = sorted(set(discovery) - DISCOVERY_MEMBERS)
    if unknown:
        raise ScenarioError(f"discovery: unknown member {unknown[0]!r}")
    _non_negative_int(discovery.setdefault("delayMs", 0), "discovery: delayMs")
    count = _non_negative_int(discovery.setdefault("count", 1), "discovery: count")
    if count > MAX_DISCOVERY_ANSWERS:
        raise ScenarioError(f"discovery: count is at most {MAX_DISCOVERY_ANSWERS}")
    if "raw" in discovery and not isinstance(discovery["raw"], str):
        raise ScenarioError("discovery: raw must be text")
    status = document.get("status", {})
    if not isinstance(status, dict) or set(status) - set(STATUS_MEMBERS) or not all(isinstance(v, str) for v in status.values()):
        raise ScenarioError("status is an object of the texts " + ", ".join(STATUS_MEMBERS))
    routes_in = document.get("routes")
    if not isinstance(routes_in, dict):
        raise ScenarioError("the scenario needs a \"routes\" object")
    routes = {}
    for key, value in routes_in.items():
        method, _, target = key.partition(" ")
        if not method.isalpha() or not method.isupper() or not target.startswith("/") or " " in target:
            raise ScenarioError(f"route {key!r} must read \"METHOD /path\"")
        require_token = None
        if isinstance(value, dict):
            if set(value) - {"requireToken", "responses"} or "responses" not in value:
                raise ScenarioError(f"route {key!r}: an object route has \"responses\" and optionally \"requireToken\"")
            require_token = value.get("requireToken")
            if require_token is not None and not isinstance(require_token, str):
                raise ScenarioError(f"route {key!r}: requireToken must be text")
            value = value["responses"]
        if not isinstance(value, list) or not value:
            raise ScenarioError(f"route {key!r} needs a non-empty list of responses")
        responses = [_check_response(r, f"response {i + 1} of {key!r}") for i, r in enumerate(value)]
        if key not in SESSION_ROUTES and any("session" in r for r in responses):
            raise ScenarioError(f"route {key!r}: session answers are for {', '.join(SESSION_ROUTES)} only")
        routes[key] = Route(responses, require_token)
    return Scenario(receiver, discovery, routes, status)


def load_scenario(path):
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError) as e:
        raise ScenarioError(f"cannot read scenario {path}: {e}") from e
    return parse_scenario(document)


# ---------------------------------------------------------------- certificates


def _der_element(data, pos):
    """Returns (tag, value start, element end) of the DER element at pos."""
    if pos + 2 > len(data):
        raise ValueError("truncated DER")
    tag = data[pos]
    if tag & 0x1F == 0x1F:
        raise ValueError("unexpected DER tag")
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or pos + count > len(data):
            raise ValueError("bad DER length")
        length = int.from_bytes(data[pos : pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise ValueError("truncated DER")
    return tag, pos, pos + length


def spki_fingerprint(der):
    """SHA-256 of the certificate's DER SubjectPublicKeyInfo, 64 lower-case hex digits.

    The walk follows the certificate layout; the start of a Host certificate reads
    (openssl asn1parse):
        30 82 01 21              Certificate
           30 81 c7              tbsCertificate
              a0 03 02 01 02     [0] version 3 (absent from version 1 certificates)
              02 01 01           serialNumber
              30 0a ...          signature algorithm
              30 1a ...          issuer
              30 1e ...          validity
              30 1a ...          subject
              30 59 ...          subjectPublicKeyInfo  <- these bytes, whole, are hashed
    """
    tag, body, _ = _der_element(der, 0)
    if tag != 0x30:
        raise ValueError("not a certificate")
    tag, pos, _ = _der_element(der, body)
    if tag != 0x30:
        raise ValueError("no tbsCertificate")
    tag, _, end = _der_element(der, pos)
    if tag == 0xA0:
        pos = end
    for _ in range(5):  # serialNumber, signature, issuer, validity, subject
        _, _, pos = _der_element(der, pos)
    tag, _, end = _der_element(der, pos)
    if tag != 0x30:
        raise ValueError("no subjectPublicKeyInfo")
    return hashlib.sha256(der[pos:end]).hexdigest()


def first_certificate_der(pem_path):
    with open(pem_path, encoding="ascii") as f:
        text = f.read()
    begin = text.find(ssl.PEM_HEADER)
    end = text.find(ssl.PEM_FOOTER, begin)
    if begin < 0 or end < 0:
        raise ValueError(f"no certificate in {pem_path}")
    return ssl.PEM_cert_to_DER_cert(text[begin : end + len(ssl.PEM_FOOTER)])


def make_identity(directory):
    """A fresh P-256 self-signed identity, as the real receivers make one for themselves."""
    key = os.path.join(directory, "receiver-key.pem")
    cert = os.path.join(directory, "receiver-cert.pem")
    command = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-days", IDENTITY_DAYS, "-subj", IDENTITY_SUBJECT, "-keyout", key, "-out", cert]
    try:
        subprocess.run(command, check=True, capture_output=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        raise RuntimeError(f"cannot make a TLS identity with the openssl command: {e}") from e
    return cert, key


def make_tls_context(cert, key, client_ca):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    # Python cannot accept an arbitrary client certificate: asking for one means verifying
    # it. So it is only asked for when the test names the certificate to trust.
    if client_ca:
        context.verify_mode = ssl.CERT_OPTIONAL
        context.load_verify_locations(cafile=client_ca)
    else:
        context.verify_mode = ssl.CERT_NONE
    return context


# ---------------------------------------------------------------- HTTP


def parse_request(head, rest):
    """Parses one request head; returns (method, target, headers, content length).

    A Host request reads:
        POST /v1/pair/automatic HTTP/1.1\\r\\n
        Host: 127.0.0.1\\r\\n
        Connection: close\\r\\n
        Accept: application/json\\r\\n
        X-Oru-Request-Id: {0C2F...}\\r\\n
        X-Oru-Device-Name: DESK\\r\\n
        X-Oru-Device-Id: {7D1A...}\\r\\n
        Content-Type: application/json\\r\\n
        Content-Length: 2\\r\\n
        \\r\\n
        {}
    """
    lines = head.split(b"\r\n")
    if any(b"\n" in line or b"\r" in line for line in lines):
        raise BadRequest("a line does not end with CR LF")
    parts = lines[0].split(b" ")
    if len(parts) != 3 or not parts[0].isalpha() or not parts[1].startswith(b"/") or parts[2] not in (b"HTTP/1.1", b"HTTP/1.0"):
        raise BadRequest(f"bad request line {as_text(lines[0])!r}")
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(b":")
        if not colon or not name or name != name.strip() or b" " in name or b"\t" in name:
            raise BadRequest(f"bad header line {as_text(line)!r}")
        headers.append([as_text(name), as_text(value.strip(b" \t"))])
    if any(n.lower() == "transfer-encoding" for n, _ in headers):
        raise BadRequest("Transfer-Encoding is not accepted")
    lengths = {v for n, v in headers if n.lower() == "content-length"}
    if len(lengths) > 1 or (lengths and not next(iter(lengths)).isdigit()):
        raise BadRequest("bad Content-Length")
    length = int(lengths.pop()) if lengths else 0
    if length > MAX_BODY_BYTES:
        raise BadRequest("body too large", TOO_LARGE)
    if len(rest) > length:
        raise BadRequest("bytes after the body")
    return as_text(parts[0]), as_text(parts[1]), headers, length


class Request:
    """A request whose head has been read; its body is taken by read_body."""

    def __init__(self, method, target, headers, length, data, body_start):
        self.method = method
        self.target = target
        self.headers = headers
        self.length = length
        self.data = data
        self.body_start = body_start


def read_head(conn):
    """Returns a Request; raises BadRequest or NothingReceived."""
    data = bytearray()
    try:
        while b"\r\n\r\n" not in data:
            if b"\n\n" in data:
                raise BadRequest("the header does not end with CR LF CR LF")
            if len(data) > MAX_HEADER_BYTES:
                raise BadRequest("header too large")
            chunk = conn.recv(65536)
            if not chunk:
                if not data:
                    raise NothingReceived()
                raise BadRequest("connection closed inside the header")
            data += chunk
        body_start = data.index(b"\r\n\r\n") + 4
        method, target, headers, length = parse_request(bytes(data[: body_start - 4]), bytes(data[body_start:]))
        return Request(method, target, headers, length, data, body_start)
    except BadRequest as e:
        e.received = bytes(data)
        raise


def read_request(conn):
    """Reads one whole request at full speed: (method, target, headers, body). The phone
    simulator serves its control API with this framing too."""
    request = read_head(conn)
    return request.method, request.target, request.headers, read_body(conn, request)


class UploadCut(Exception):
    def __init__(self, body):
        super().__init__("upload cut")
        self.body = body


def read_body(conn, request, upload=None):
    """Returns the body, every byte of it read from the connection.

    With `upload`, the bytes are taken in no faster than its "bytesPerSecond" (counted from
    the first body byte), and once "cutAfterBytes" body bytes are in, UploadCut is raised."""
    upload = upload or {}
    data = request.data
    body_start = request.body_start
    rate = upload.get("bytesPerSecond")
    cut = upload.get("cutAfterBytes")
    chunk_limit = UPLOAD_CHUNK if rate is None else max(1, min(UPLOAD_CHUNK, rate // UPLOAD_SLICES_PER_SECOND))
    started = time.monotonic()
    try:
        while True:
            have = len(data) - body_start
            if cut is not None and have >= cut:
                raise UploadCut(bytes(data[body_start : body_start + cut]))
            if have >= request.length:
                break
            if rate is not None:
                pause = started + have / rate - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            want = min(chunk_limit, request.length - have)
            if cut is not None:
                want = min(want, cut - have)
            chunk = conn.recv(want)
            if not chunk:
                raise BadRequest("connection closed inside the body")
            data += chunk
        if rate is not None:
            # The last slice is paid for too: the answer leaves when the rate allows it.
            pause = started + (len(data) - body_start) / rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        return bytes(data[body_start:])
    except BadRequest as e:
        e.received = bytes(data)
        raise


def reason_phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def substitute(value, body_bytes):
    if value == BODY_BYTES_PLACEHOLDER:
        return body_bytes
    if isinstance(value, dict):
        return {k: substitute(v, body_bytes) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, body_bytes) for v in value]
    return value


def response_head(status, headers):
    lines = [f"HTTP/1.1 {status} {reason_phrase(status)}"] + [f"{n}: {v}" for n, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")


def with_extra_headers(defaults, extra):
    names = {n.lower() for n, _ in extra}
    return [h for h in defaults if h[0].lower() not in names] + list(extra)


def compose_response(response, request_body_bytes):
    if "rawBody" in response:
        body = response["rawBody"].encode("utf-8")
    elif "body" in response:
        body = compact_json(substitute(response["body"], request_body_bytes)).encode("utf-8")
    else:
        body = b""
    defaults = [["Content-Type", "application/json"]] if body else []
    defaults += [["Content-Length", str(len(body))], ["Connection", "close"]]
    return response_head(response["status"], with_extra_headers(defaults, response.get("headers", []))) + body


def oversize_parts(status, headers, size, size_is_total):
    """Returns (head, body size) of an oversize answer: N body bytes, or N bytes in all."""

    def head(body_size):
        defaults = [["Content-Length", str(body_size)], ["Connection", "close"]]
        return response_head(status, with_extra_headers(defaults, headers))

    if not size_is_total:
        return head(size), size
    # The head's length depends on the digits of Content-Length, so settle it in a few rounds.
    body_size = size
    for _ in range(4):
        body_size = size - len(head(max(body_size, 0)))
    if body_size < 0 or len(head(body_size)) + body_size != size:
        raise ScenarioError(f"oversize total {size} cannot hold the response head")
    return head(body_size), body_size


# ---------------------------------------------------------------- server


class Simulator:
    def __init__(self, scenario, tls_context, record_path, media_record=None, media_seconds=5.0):
        self.scenario = scenario
        self.tls = tls_context
        self.stop = threading.Event()
        self._record = open(record_path, "a", encoding="utf-8") if record_path else None
        self._record_lock = threading.Lock()
        self.media_record = media_record
        self.media_seconds = media_seconds
        self.media_threads = []

    def receive_media(self, cast_body):
        """After an accepted cast: take the stream it names, as a receiver does, in a thread."""
        if self.media_record is None:
            return
        thread = threading.Thread(target=receive_media, args=(self, cast_body), daemon=True)
        self.media_threads.append(thread)
        thread.start()

    def record(self, entry):
        if self._record is None:
            return
        line = compact_json(entry) + "\n"
        with self._record_lock:
            self._record.write(line)
            self._record.flush()

    def close(self):
        if self._record is not None:
            self._record.close()


# ---------------------------------------------------------------- media


def media_passphrase(token):
    """The SRT passphrase of a session: the first 32 hex digits of SHA-256("oru-srt:" + token)."""
    return hashlib.sha256(("oru-srt:" + token).encode("ascii")).hexdigest()[:32]


def media_url(cast):
    token = str(cast["transportToken"])
    return (f"srt://{cast['hostAddress']}:{int(cast['port'])}?streamid={token}"
            f"&passphrase={media_passphrase(token)}&pbkeylen=16&connect_timeout=3000")


def parse_compact(line):
    """One line of ffprobe's compact output: "frame|pts_time=1.5|width=640" -> ("frame", {...})."""
    section, _, rest = line.strip().partition("|")
    fields = dict(part.partition("=")[::2] for part in rest.split("|") if part)
    return section, fields


def receive_media(sim, cast_body):
    """Decodes the cast's stream for --media-seconds and records its codec, picture size, the
    frames decoded and each frame's age: how much later than the first frame it arrived, beyond
    what the stream's own timestamps say (so the first frame's age is 0 and a steady stream
    keeps ages near it)."""
    entry = {"media": {"frames": 0, "frameAgesMs": []}}
    media = entry["media"]
    try:
        cast = json.loads(cast_body.decode("utf-8"))
        media.update(hostAddress=cast["hostAddress"], port=int(cast["port"]))
        command = ["stdbuf", "-oL", "ffprobe", "-v", "error", "-read_intervals", f"%+{sim.media_seconds}",
                   "-select_streams", "v:0", "-show_entries", "frame=pts_time,width,height:stream=codec_name,width,height",
                   "-of", "compact=p=1", media_url(cast)]
        first = None
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as probe:
            timer = threading.Timer(sim.media_seconds + 15, probe.kill)
            timer.start()
            for line in probe.stdout:
                arrived = time.monotonic()
                section, fields = parse_compact(line)
                if section == "frame" and fields.get("pts_time", "N/A") != "N/A":
                    pts = float(fields["pts_time"])
                    first = first or (arrived, pts)
                    media["frameAgesMs"].append(round(((arrived - first[0]) - (pts - first[1])) * 1000, 1))
                    media["frames"] += 1
                    media.update(width=int(fields["width"]), height=int(fields["height"]))
                elif section == "stream":
                    media["codec"] = fields.get("codec_name", "")
            timer.cancel()
            error = probe.stderr.read().strip()
            if probe.wait() != 0:
                media["error"] = error or f"ffprobe ended with {probe.returncode}"
    except (ValueError, KeyError, TypeError, OSError) as e:
        media["error"] = str(e)
    line = compact_json(entry) + "\n"
    with sim._record_lock:
        with open(sim.media_record, "a", encoding="utf-8") as f:
            f.write(line)


def peer_fingerprint(conn):
    der = conn.getpeercert(binary_form=True)
    return spki_fingerprint(der) if der else ""


def finish_gracefully(conn):
    try:
        conn.settimeout(CLOSE_TIMEOUT_S)
        conn.unwrap()
    except (OSError, ValueError):
        pass


class ControlHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sim = self.server.sim
        peer = f"{self.client_address[0]}:{self.client_address[1]}"
        self.request.settimeout(READ_TIMEOUT_S)
        # Answers go out in several small writes; without this, Nagle's delay meets the
        # client's delayed acknowledgement and every answer waits about 40 ms.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = sim.tls.wrap_socket(self.request, server_side=True)
        except (OSError, ValueError) as e:
            log(f"TLS handshake with {peer} failed: {e}")
            return
        try:
            self.serve(sim, conn, peer)
        except OSError as e:
            log(f"connection with {peer} ended: {e}")
        finally:
            conn.close()

    def serve(self, sim, conn, peer):
        fingerprint = peer_fingerprint(conn)
        try:
            request = read_head(conn)
            method, target, headers = request.method, request.target, request.headers
            authorization = next((v for n, v in headers if n.lower() == "authorization"), None)
            response = sim.scenario.take(method, target, authorization)
            body = read_body(conn, request, response.get("upload"))
        except NothingReceived:
            return
        except BadRequest as e:
            log(f"bad request from {peer}: {e}")
            sim.record(record_entry("", "", [], e.received, fingerprint))
            conn.sendall(compose_response(e.answer, 0))
            finish_gracefully(conn)
            return
        except UploadCut as e:
            # Dropped mid-upload without an answer or a TLS close alert, as a link that fails.
            sim.record(record_entry(method, target, headers, e.body, fingerprint))
            return
        sim.record(record_entry(method, target, headers, body, fingerprint))
        if sim.stop.wait(response.get("delayMs", 0) / 1000.0):
            return
        if response.get("audioTest"):
            response = dict(audio_test_answer(body), headers=response["headers"]) if "headers" in response else audio_test_answer(body)
        if response.get("session"):
            answer = sim.scenario.session_answer(f"{method} {target}", body)
            if "headers" in response:
                answer = dict(answer, headers=response["headers"])
            response = answer
            if target == "/v1/oru-cast" and answer.get("status", 200) == 200:
                sim.receive_media(body)
        if response.get("close"):
            return  # dropped without a TLS close alert, as a crashing receiver would
        if "stallMs" in response:
            sim.stop.wait(response["stallMs"] / 1000.0)
            return
        if "raw" in response:
            conn.sendall(response["raw"].encode("utf-8"))
        elif "oversize" in response:
            send_oversize(conn, response)
        else:
            conn.sendall(compose_response(response, len(body)))
        finish_gracefully(conn)


def send_oversize(conn, response):
    head, size = oversize_parts(response["status"], response.get("headers", []), response["oversize"], response.get("oversizeIsTotal", False))
    conn.sendall(head)
    chunk = b"x" * OVERSIZE_CHUNK
    while size > 0:
        conn.sendall(chunk[: min(size, OVERSIZE_CHUNK)])
        size -= OVERSIZE_CHUNK


def record_entry(method, target, headers, body, fingerprint):
    return {
        "time": round(time.time(), 3),
        "method": method,
        "path": target,
        "headers": headers,
        "body": as_text(body),
        "clientFingerprint": fingerprint,
    }


class ControlServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    block_on_close = False

    def __init__(self, address, sim):
        self.sim = sim
        super().__init__(address, ControlHandler)


def may_answer(source):
    address = ipaddress.IPv4Address(source[0])
    return source[1] != 0 and not (address.is_unspecified or address.is_multicast or address == ipaddress.IPv4Address("255.255.255.255"))


def run_discovery(sim, sock):
    """Answers the Host's probe to its source; anything else is recorded and ignored."""
    settings = sim.scenario.discovery
    answer = settings["raw"].encode("utf-8") if "raw" in settings else compact_json(sim.scenario.receiver).encode("utf-8")

    def send(source):
        if sim.stop.wait(settings["delayMs"] / 1000.0):
            return
        for _ in range(settings["count"]):
            try:
                sock.sendto(answer, source)
            except OSError as e:
                log(f"discovery answer to {source[0]}:{source[1]} failed: {e}")

    sock.settimeout(UDP_POLL_S)
    while not sim.stop.is_set():
        try:
            data, source = sock.recvfrom(MAX_DATAGRAM_BYTES)
        except socket.timeout:
            continue
        except OSError:
            if sim.stop.is_set():
                break
            continue
        answered = data == DISCOVERY_PROBE and may_answer(source)
        entry = record_entry("UDP", "", [], data, "")
        entry.update(source=f"{source[0]}:{source[1]}", answered=answered)
        sim.record(entry)
        if answered:
            threading.Thread(target=send, args=(source,), daemon=True).start()


# ---------------------------------------------------------------- command line


def bind_address(text):
    try:
        address = ipaddress.IPv4Address(text)
    except ValueError:
        raise UsageError(f"--address must be one IPv4 address, not {text!r}") from None
    if address.is_unspecified:
        raise UsageError("--address 0.0.0.0 would listen on every interface; give loopback or one address")
    if address.is_multicast or address == ipaddress.IPv4Address("255.255.255.255"):
        raise UsageError(f"--address {text} is not a unicast address")
    if not address.is_loopback:
        log(f"listening on {text}, which is not loopback: meant for a test's own network namespace")
    return str(address)


def subnet_broadcast(address, prefix, discovery):
    """The directed broadcast address of the /prefix subnet that address is a host of."""
    if not discovery:
        raise UsageError("--subnet-prefix goes with discovery, not with --no-discovery")
    if not 1 <= prefix <= 30:
        raise UsageError(f"--subnet-prefix must be 1 to 30, not {prefix}")
    host = ipaddress.IPv4Address(address)
    if host.is_loopback:
        raise UsageError("--subnet-prefix needs a LAN address in a test's own network namespace, not loopback")
    network = ipaddress.IPv4Network(f"{host}/{prefix}", strict=False)
    if host in (network.network_address, network.broadcast_address):
        raise UsageError(f"--subnet-prefix {prefix}: {host} is not a host address of {network}")
    return str(network.broadcast_address)


def port_number(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("a port is 0 to 65535")
    return value


def positive_seconds(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("seconds must be above 0")
    return value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="receiver_sim.py", description="Simulated ORU Stream receiver for tests (loopback only).")
    parser.add_argument("--address", default=DEFAULT_ADDRESS, help="IPv4 address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=port_number, default=DEFAULT_CONTROL_PORT, help="TLS control port, 0 for a free one (default 28001)")
    parser.add_argument("--scenario", default=DEFAULT_SCENARIO, help="scenario JSON file (default scenarios/default.json)")
    parser.add_argument("--record", help="append one JSON line per request to this file")
    parser.add_argument("--ready-file", help="written atomically with \"tcpPort udpPort\" (or \"tcpPort\") once listening")
    parser.add_argument("--discovery-port", type=port_number, default=DEFAULT_DISCOVERY_PORT, help="UDP discovery port, 0 for a free one (default 48201)")
    parser.add_argument("--no-discovery", action="store_true", help="do not answer discovery probes")
    parser.add_argument("--subnet-prefix", type=int,
                        help="--address is a host of a /N subnet; also answer probes sent to its broadcast address")
    parser.add_argument("--cert", help="PEM certificate (may also hold the key); default: a fresh self-signed P-256 identity")
    parser.add_argument("--key", help="PEM private key for --cert")
    parser.add_argument("--client-ca", help="PEM certificate(s) to trust for client certificates; without it none is asked for")
    parser.add_argument("--duration", type=positive_seconds, help="stop by itself after this many seconds")
    parser.add_argument("--media-record", help="after each accepted cast, receive the stream it names with ffprobe "
                        "and append what was decoded (codec, size, frames, frame ages) as one JSON line here")
    parser.add_argument("--media-seconds", type=positive_seconds, default=5.0,
                        help="how long each stream is received (default 5)")
    args = parser.parse_args(argv)
    if args.key and not args.cert:
        parser.error("--key needs --cert")
    return args


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
    directory = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def serve(args, identity_dir):
    scenario = load_scenario(args.scenario)
    cert, key = (args.cert, args.key) if args.cert else make_identity(identity_dir)
    context = make_tls_context(cert, key, args.client_ca)
    own_fingerprint = spki_fingerprint(first_certificate_der(cert))
    sim = Simulator(scenario, context, args.record, args.media_record, args.media_seconds)
    signal.signal(signal.SIGTERM, lambda *_: sim.stop.set())
    signal.signal(signal.SIGINT, lambda *_: sim.stop.set())
    try:
        server = ControlServer((args.address, args.port), sim)
    except OSError as e:
        raise RuntimeError(f"cannot listen on TCP {args.address}:{args.port}: {e}") from e
    udp = None
    broadcast_udp = None
    threads = [threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)]
    try:
        ports = [server.server_address[1]]
        if not args.no_discovery:
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.bind((args.address, args.discovery_port))
            except OSError as e:
                raise RuntimeError(f"cannot listen on UDP {args.address}:{args.discovery_port}: {e}") from e
            ports.append(udp.getsockname()[1])
            threads.append(threading.Thread(target=run_discovery, args=(sim, udp), daemon=True))
            if args.broadcast:
                # A socket bound to the unicast address never sees a broadcast; one bound to
                # the broadcast address does, and its answers still leave from the unicast one.
                broadcast_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    broadcast_udp.bind((args.broadcast, ports[1]))
                except OSError as e:
                    raise RuntimeError(f"cannot listen on UDP {args.broadcast}:{ports[1]}: {e}") from e
                threads.append(threading.Thread(target=run_discovery, args=(sim, broadcast_udp), daemon=True))
        for thread in threads:
            thread.start()
        print(f"receiver-sim listening on {args.address} tcp {ports[0]}"
              + (f" udp {ports[1]}" if udp else "") + f" fingerprint {own_fingerprint}", flush=True)
        if args.ready_file:
            write_atomically(args.ready_file, " ".join(map(str, ports)) + "\n")
        sim.stop.wait(args.duration)
        sim.stop.set()
    finally:
        if threads[0].is_alive():
            server.shutdown()
        server.server_close()
        if udp is not None:
            udp.close()
        if broadcast_udp is not None:
            broadcast_udp.close()
        for thread in threads[1:] + sim.media_threads:
            thread.join(timeout=2)
        sim.close()


def main(argv=None):
    args = parse_arguments(argv)
    try:
        args.address = bind_address(args.address)
        args.broadcast = None
        if args.subnet_prefix is not None:
            args.broadcast = subnet_broadcast(args.address, args.subnet_prefix, not args.no_discovery)
        with tempfile.TemporaryDirectory(prefix="receiver-sim-") as identity_dir:
            serve(args, identity_dir)
    except (UsageError, ScenarioError) as e:
        log(str(e))
        return EXIT_USAGE
    except (OSError, RuntimeError, ValueError, ssl.SSLError) as e:
        log(str(e))
        return EXIT_FAILURE
    return 0


if __name__ == "__main__":
    sys.exit(main())

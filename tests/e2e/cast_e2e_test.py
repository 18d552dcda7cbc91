"""A person casts the PC to a receiver with the built Host: types the receiver's address and
code, trusts the receiver, presses Start, then Stop, with the X server's pointer and keyboard.
The receiver is the simulator on a LAN address of a private network namespace, the engine the
stand-in, copied as oru-engine-host into an app directory of the test's own.

Usage: cast_e2e_test.py PATH_TO_oru-stream-host PATH_TO_stand-in_engine [unittest arguments]
Set ORU_E2E_SCREENSHOTS to a folder to keep the window's pictures.
"""

import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "host-session"))
import host_session  # noqa: E402
from host_session import (Host, SessionBus, make_lan, routed_local_address,  # noqa: E402
                          running_engines, wait_until)

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ORU_STREAM_HOST", "")
ENGINE = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ORU_FAKE_ENGINE", "")
SIMULATOR = os.path.join(HERE, "..", "..", "tools", "receiver-sim", "receiver_sim.py")
MISSING = host_session.missing_tools()
NETWORK = os.environ.get("ORU_PRIVATE_NETWORK", "not started in a private network namespace")
if NETWORK != "inside":
    MISSING.append("a private network namespace (%s)" % NETWORK)
if shutil.which("ip") is None:
    MISSING.append("ip")

# The LAN of the namespace: the PC's end and the receiver's end of one veth pair.
PC_ADDRESS = host_session.LAN_PC_ADDRESS
RECEIVER_ADDRESS = host_session.LAN_RECEIVER_ADDRESS
RECEIVER_PORT = 28001

# Where the controls are in the 1000 x 760 window at scale 1.
RECEIVER_FIELD = (208, 172)
FIRST_CODE_BOX = (208, 329)
START_BUTTON = (130, 604)
STOP_BUTTON = (320, 604)
DIAGNOSTICS_BUTTON = (663, 490)
# The diagnostics window's receiver stability test button, at scale 1.
STABILITY_TEST_BUTTON = (155, 366)
DIAGNOSTICS_CLASS = "OruStreamDiagnosticsWindow"

SETTINGS = ('{"width":1920,"height":1080,"fps":60,"bitrate":20,"automaticBitrate":false,'
            '"codec":"auto","framePacing":"balanced","hdr":false,"touchscreenTrackpad":false,'
            '"audioChannels":2,"unlockFps":false,"fullRange":false,"stretch":false,'
            '"playAudioOnPc":false,"desktopMouse":true}')





@unittest.skipIf(MISSING, "needs %s" % " and ".join(MISSING))
class CastTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        make_lan()
        cls.server = host_session.gallery_session.XServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="oru-cast-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)
        self.app = os.path.join(self.folder, "app")
        os.makedirs(self.app)
        self.host_program = os.path.join(self.app, "oru-stream-host")
        self.engine_program = os.path.join(self.app, "oru-engine-host")
        shutil.copy2(HOST, self.host_program)
        shutil.copy2(ENGINE, self.engine_program)
        self.record = os.path.join(self.folder, "receiver-record.jsonl")
        self.engine_runs = os.path.join(self.folder, "engine-runs.txt")
        self.start_receiver()

    def start_receiver(self):
        # One identity for both of the receiver's sides: its control API and its requests to
        # the Host, as a real receiver has.
        self.receiver_cert = os.path.join(self.folder, "receiver-cert.pem")
        self.receiver_key = os.path.join(self.folder, "receiver-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=ORU Test Receiver", "-keyout", self.receiver_key, "-out",
                        self.receiver_cert], check=True, capture_output=True, timeout=30)
        ready = os.path.join(self.folder, "receiver.ready")
        self.receiver_output = open(os.path.join(self.folder, "receiver.out"), "wb")
        self.addCleanup(self.receiver_output.close)
        self.receiver = subprocess.Popen(
            [sys.executable, SIMULATOR, "--address", RECEIVER_ADDRESS, "--port",
             str(RECEIVER_PORT), "--no-discovery", "--record", self.record, "--ready-file", ready,
             "--duration", "300", "--cert", self.receiver_cert, "--key", self.receiver_key],
            stdin=subprocess.DEVNULL, stdout=self.receiver_output, stderr=subprocess.STDOUT)
        self.addCleanup(host_session.stop_process, self.receiver)
        wait_until(lambda: os.path.exists(ready), 20.0, "the receiver simulator")

    def start_host(self, receiver_samples="stable"):
        host = Host(self.host_program, self.server, self.bus, (),
                    folder=os.path.join(self.folder, "home"),
                    env_overrides={"ORU_FAKE_ENGINE_RECORD": self.engine_runs,
                                   "ORU_FAKE_ENGINE_SCENARIO": "ready,streaming",
                                   "ORU_FAKE_ENGINE_STEP_MS": "300",
                                   "ORU_FAKE_ENGINE_RECEIVER": receiver_samples,
                                   # No gamepads to offer, whatever this machine's uinput
                                   # device allows.
                                   "ORU_FAKE_ENGINE_GAMEPAD": "false"})
        self.addCleanup(host.close)
        host.wait_first_frame()
        return host

    def requests(self):
        try:
            with open(self.record, encoding="utf-8") as file:
                return [json.loads(line) for line in file if line.strip()]
        except FileNotFoundError:
            return []

    def calls(self):
        return ["%s %s" % (request["method"], request["path"]) for request in self.requests()]

    def wait_for_call(self, call, host, timeout=30.0):
        def check():
            host.check_running()
            return call in self.calls()
        wait_until(check, timeout, call)

    def stored_setting(self, host, name):
        database = os.path.join(host.env["XDG_CONFIG_HOME"], "oru-registry", "HKCU.sqlite3")
        with sqlite3.connect(database) as connection:
            row = connection.execute(
                "SELECT data FROM regvalue WHERE path = ? AND name = ?",
                ("Software\\ORU Stream Host", name)).fetchone()
        return None if row is None else row[0].decode("utf-16-le").rstrip("\0")

    def session_token(self):
        with open(self.engine_runs, encoding="utf-8") as file:
            runs = [line.split() for line in file if "--session-token" in line]
        words = [word.strip('"') for word in runs[-1]]
        return words[words.index("--session-token") + 1]

    def screenshot(self, host, name):
        picture = host.screenshot_png()
        keep = os.environ.get("ORU_E2E_SCREENSHOTS")
        if keep:
            os.makedirs(keep, exist_ok=True)
            with open(os.path.join(keep, name), "wb") as file:
                file.write(picture)
        return picture

    def click(self, host, point):
        host.xdotool("mousemove", "--window", host.window(), *map(str, point), "click", "1")
        time.sleep(0.2)

    def type_text(self, host, text):
        # To the focused window through XTEST, as a keyboard would.
        host.xdotool("type", "--delay", "60", text)
        time.sleep(0.2)

    def ask_to_stream(self):
        return host_session.ask_to_stream(self.receiver_cert, self.receiver_key)

    def test_a_receivers_request_casts_without_a_click(self):
        host = self.start_host()
        # A receiver this PC has never seen: the window asks the person to trust it first.
        first = self.ask_to_stream()
        self.assertEqual(first["status"], "receiver_verification_required")
        time.sleep(1.0)
        host.xdotool("key", "--clearmodifiers", "Return")
        time.sleep(1.0)
        # Trusted, its next request is accepted and the cast reaches it with nobody clicking.
        self.assertEqual(self.ask_to_stream(), {"status": "accepted", "message": ""})
        self.wait_for_call("POST /v1/oru-cast", host)
        self.assertEqual(self.calls()[-5:], ["POST /v1/pair/automatic", "GET /v1/info",
                                             "GET /v1/capabilities", "GET /v1/status",
                                             "POST /v1/oru-cast"])
        self.assertEqual(json.loads(self.requests()[-1]["body"])["transportToken"],
                         self.session_token())
        wait_until(lambda: len(running_engines(self.folder)) == 1, 15.0, "the engine")
        host.check_running()

    def trust_typed_receiver(self, host):
        self.click(host, RECEIVER_FIELD)
        self.type_text(host, RECEIVER_ADDRESS)
        self.click(host, FIRST_CODE_BOX)
        # A whole code in the boxes reads the receiver, which this PC has never seen: the
        # window asks to trust it, with "Connect" ready for Enter.
        self.type_text(host, "k7m2")
        time.sleep(2.0)
        self.screenshot(host, "cast-trust-review.png")
        host.xdotool("key", "--clearmodifiers", "Return")
        self.wait_for_call("GET /v1/capabilities", host)

    def test_a_person_casts_to_a_typed_receiver_and_stops(self):
        host = self.start_host()
        self.trust_typed_receiver(host)
        started = len(self.calls())
        self.click(host, START_BUTTON)
        self.wait_for_call("POST /v1/oru-cast", host)
        calls = self.calls()
        # The receiver's answer to the first call is what brought up the review; the read
        # then runs again, whole.
        self.assertEqual(calls[:started][-3:], ["GET /v1/info", "POST /v1/pair/automatic",
                                                "GET /v1/capabilities"])
        self.assertEqual(calls[started:], [
            "GET /v1/info", "POST /v1/pair/automatic", "GET /v1/capabilities",
            "GET /v1/info", "GET /v1/capabilities", "GET /v1/status", "POST /v1/oru-cast"])
        cast = self.requests()[-1]
        client_id = self.stored_setting(host, "HostClientId")
        host_name = socket.gethostname().split(".")[0][:15]
        expected = ('{"hostAddress":"%s","port":48300,"scalingMode":"fit",'
                    '"mouseMode":"desktopAbsolute","clientId":"%s","hostName":"%s",'
                    '"touchControlMode":"directTouch","gamepadAvailable":false,"width":1920,'
                    '"height":1080,"fps":60,"hdr":false,"pcSettings":%s,'
                    '"hostPlatform":"windows","transportToken":"%s","requestTakeover":false}'
                    % (routed_local_address(RECEIVER_ADDRESS, RECEIVER_PORT), client_id, host_name, SETTINGS,
                       self.session_token()))
        self.assertEqual(cast["body"], expected)
        self.assertEqual(len(running_engines(self.folder)), 1, "the engine runs")
        self.assertEqual(self.stored_setting(host, "TvAddress"), RECEIVER_ADDRESS)
        # The engine streams; the window follows its status once a second.
        time.sleep(2.5)
        self.screenshot(host, "cast-streaming.png")

        self.click(host, STOP_BUTTON)
        self.wait_for_call("POST /v1/stop", host)
        stop = self.requests()[-1]
        self.assertEqual(stop["body"], '{"clientId":"%s"}' % client_id)
        wait_until(lambda: not running_engines(self.folder), 15.0, "the engine's end")
        time.sleep(1.0)
        self.screenshot(host, "cast-stopped.png")
        host.check_running()

    def test_the_stability_test_stops_a_stream_the_receiver_cannot_hold(self):
        # The receiver reports a hot device far below the stream's frame rate.
        host = self.start_host(receiver_samples="unstable")
        self.trust_typed_receiver(host)
        self.click(host, DIAGNOSTICS_BUTTON)
        diagnostics = wait_until(
            lambda: host.xdotool("search", "--onlyvisible", "--classname", DIAGNOSTICS_CLASS,
                                 check=False).stdout.split(), 20.0, "the diagnostics window")[0]
        host.xdotool("windowraise", diagnostics)
        host.xdotool("mousemove", "--window", diagnostics, *map(str, STABILITY_TEST_BUTTON),
                     "click", "1")
        # The test casts the desktop to the receiver, then judges its samples: after the grace
        # period, five bad ones in a row end the stream.
        self.wait_for_call("POST /v1/oru-cast", host)
        wait_until(lambda: len(running_engines(self.folder)) == 1, 15.0, "the engine")
        self.wait_for_call("POST /v1/stop", host, timeout=40.0)
        wait_until(lambda: not running_engines(self.folder), 15.0, "the engine's end")
        host.check_running()


if __name__ == "__main__":
    unittest.main()

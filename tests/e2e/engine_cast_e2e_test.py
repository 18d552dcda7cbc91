"""A receiver asks the built Host for a stream and gets it for real: the Host beside the real
streaming engine in an app directory of the test's own, under a private X server, and the
receiver simulator on a LAN address of a private network namespace, which receives the engine's
SRT stream and decodes it. The Stop button ends the stream and the engine.

Usage: engine_cast_e2e_test.py PATH_TO_oru-stream-host PATH_TO_oru-engine-host [unittest args]
"""

import json
import os
import shutil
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
ENGINE = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ORU_ENGINE", "")
SIMULATOR = os.path.join(HERE, "..", "..", "tools", "receiver-sim", "receiver_sim.py")
DEFAULT_SCENARIO = os.path.join(HERE, "..", "..", "tools", "receiver-sim", "scenarios",
                                "default.json")
MISSING = host_session.missing_tools()
if os.environ.get("ORU_PRIVATE_NETWORK") != "inside":
    MISSING.append("a private network namespace")
for tool in ("ip", "ffprobe", "stdbuf"):
    if shutil.which(tool) is None:
        MISSING.append(tool)

PC_ADDRESS = host_session.LAN_PC_ADDRESS
RECEIVER_ADDRESS = host_session.LAN_RECEIVER_ADDRESS
RECEIVER_PORT = 28001
STOP_BUTTON = (320, 604)
# A stream the engine keeps up with even in a sanitizer build on two cores.
STREAM = {"width": 1280, "height": 720, "fps": 30, "codec": "h264"}
MEDIA_SECONDS = "3"





@unittest.skipIf(MISSING, "needs %s" % " and ".join(MISSING))
class EngineCastTest(unittest.TestCase):
    def setUp(self):
        make_lan()
        self.addCleanup(subprocess.run, ["ip", "link", "del", "oru-pc"], capture_output=True)
        self.server = host_session.gallery_session.XServer()
        self.addCleanup(self.server.close)
        self.folder = tempfile.mkdtemp(prefix="oru-engine-cast-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)
        self.app = os.path.join(self.folder, "app")
        os.makedirs(self.app)
        shutil.copy2(HOST, os.path.join(self.app, "oru-stream-host"))
        shutil.copy2(ENGINE, os.path.join(self.app, "oru-engine-host"))
        self.record = os.path.join(self.folder, "record.jsonl")
        self.media = os.path.join(self.folder, "media.jsonl")
        self.start_receiver()

    def start_receiver(self):
        self.cert = os.path.join(self.folder, "receiver-cert.pem")
        self.key = os.path.join(self.folder, "receiver-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=ORU Test Receiver", "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True, timeout=30)
        with open(DEFAULT_SCENARIO, encoding="utf-8") as f:
            scenario = json.load(f)
        capabilities = scenario["routes"]["GET /v1/capabilities"]["responses"][0]["body"]
        capabilities["streamSettings"].update(STREAM)
        scenario_path = os.path.join(self.folder, "scenario.json")
        with open(scenario_path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        ready = os.path.join(self.folder, "receiver.ready")
        output = open(os.path.join(self.folder, "receiver.out"), "wb")
        self.addCleanup(output.close)
        receiver = subprocess.Popen(
            [sys.executable, SIMULATOR, "--address", RECEIVER_ADDRESS, "--port",
             str(RECEIVER_PORT), "--no-discovery", "--scenario", scenario_path, "--record",
             self.record, "--ready-file", ready, "--duration", "300", "--cert", self.cert,
             "--key", self.key, "--media-record", self.media, "--media-seconds", MEDIA_SECONDS],
            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        self.addCleanup(host_session.stop_process, receiver)
        wait_until(lambda: os.path.exists(ready), 20.0, "the receiver simulator")

    def ask_to_stream(self):
        return host_session.ask_to_stream(self.cert, self.key)

    def calls(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return ["%(method)s %(path)s" % json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def test_the_receiver_decodes_the_engines_stream_and_stop_ends_it(self):
        host = Host(os.path.join(self.app, "oru-stream-host"), self.server, self.bus, (),
                    folder=os.path.join(self.folder, "home"))
        self.addCleanup(host.close)
        host.wait_first_frame()
        # A receiver this PC has never seen: the window asks the person to trust it, and Enter
        # does. On a busy machine the question may come up after the first Enter.
        answer = self.ask_to_stream()
        for _ in range(3):
            if answer.get("status") != "receiver_verification_required":
                break
            time.sleep(1.0)
            host.xdotool("key", "--clearmodifiers", "Return")
            time.sleep(1.0)
            answer = self.ask_to_stream()
        self.assertEqual(answer, {"status": "accepted", "message": ""})

        wait_until(lambda: os.path.exists(self.media), 60.0, "the receiver's media record")
        with open(self.media, encoding="utf-8") as f:
            media = json.loads(f.readline())["media"]
        self.assertNotIn("error", media)
        self.assertEqual((media["codec"], media["width"], media["height"], media["port"]),
                         ("h264", STREAM["width"], STREAM["height"], 48300))
        self.assertEqual(media["hostAddress"], routed_local_address(RECEIVER_ADDRESS, RECEIVER_PORT))
        self.assertGreater(media["frames"], 10)
        self.assertEqual(len(running_engines(self.folder)), 1)

        host.xdotool("mousemove", "--window", host.window(), *map(str, STOP_BUTTON), "click",
                     "1")
        wait_until(lambda: "POST /v1/stop" in self.calls(), 30.0, "the stop request")
        wait_until(lambda: not running_engines(self.folder), 15.0, "the engine's end")
        host.check_running()


if __name__ == "__main__":
    unittest.main()

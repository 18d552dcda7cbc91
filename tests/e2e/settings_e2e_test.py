"""The advanced settings window of the built Host, used with the keyboard alone under a private X
server and session bus, and what the stand-in engine is handed afterwards.

Usage: settings_e2e_test.py PATH_TO_oru-stream-host PATH_TO_oru-engine-host [unittest arguments]
"""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "host-session"))
import host_session  # noqa: E402
from host_session import Host, SessionBus  # noqa: E402

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ORU_STREAM_HOST", "")
ENGINE = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ORU_FAKE_ENGINE", "")
MISSING = host_session.missing_tools()
NETWORK = os.environ.get("ORU_PRIVATE_NETWORK", "not started in a private network namespace")
if NETWORK != "inside":
    MISSING.append("a private network namespace (%s)" % NETWORK)
SETTINGS_FILE = "encoder-settings.ini"


def find_file(folder, name):
    for root, _, files in os.walk(folder):
        if name in files:
            return os.path.join(root, name)
    return None


@unittest.skipIf(MISSING, "needs %s" % " and ".join(MISSING))
class AdvancedSettingsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = host_session.gallery_session.XServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)
        # The Host beside the stand-in engine, as an installation has them.
        self.app = tempfile.mkdtemp(prefix="oru-app-")
        self.addCleanup(shutil.rmtree, self.app, True)
        shutil.copy2(HOST, os.path.join(self.app, "oru-stream-host"))
        shutil.copy2(ENGINE, os.path.join(self.app, "oru-engine-host"))
        self.handed = os.path.join(self.app, "handed-settings.ini")

    def keys(self, host, window, *keys):
        host.type_keys(window, *keys)
        # Each list and page change is drawn before the next key is looked at.
        time.sleep(0.2)

    def test_keyboard_changes_codec_and_rate_control_and_the_engine_gets_them(self):
        host = Host(os.path.join(self.app, "oru-stream-host"), self.server, self.bus,
                    env_overrides={"ORU_FAKE_ENGINE_SETTINGS_COPY": self.handed})
        self.addCleanup(host.close)
        host.wait_first_frame()
        window = host.open_advanced_settings()

        # From the General tab to the Video tab, then HEVC support, the second control of the
        # page after the tabs that follow: Auto -> Disabled.
        self.keys(host, window, "Tab", "Tab", "Return")
        self.keys(host, window, *["Tab"] * 7, "Return")
        self.keys(host, window, "Down", "Return")
        # Back to the Encoders tab, on to the encoder: Auto -> AMD AMF.
        self.keys(host, window, *["shift+Tab"] * 4, "Return")
        self.keys(host, window, *["Tab"] * 3, "Return")
        self.keys(host, window, "Down", "Down", "Return")
        # AMF's H.264 rate control, after the fallback QP and the usage: -> CBR.
        self.keys(host, window, *["Tab"] * 3, "Return")
        self.keys(host, window, "Up", "Up", "Return")
        # Enter in the fallback QP's input saves.
        self.keys(host, window, "shift+Tab", "shift+Tab", "Return")

        host_session.wait_until(
            lambda: not host.windows(True, host_session.ADVANCED_WINDOW_CLASS), 10.0,
            "the window to close after saving")
        saved_path = find_file(host.folder, SETTINGS_FILE)
        self.assertIsNotNone(saved_path, "the save wrote the encoder settings")
        with open(saved_path, encoding="utf-8") as file:
            saved = file.read()
        for line in ("encoder=amf", "hevc_mode=disabled", "amd_rc=cbr"):
            self.assertIn(line + "\n", saved)
        self.assertEqual(len(saved.splitlines()), 49)

        # The engine is next started with the file as saved: the encoder probe that follows a
        # changed settings file within a second.
        def handed():
            host.check_running()
            if not os.path.exists(self.handed):
                return None
            with open(self.handed, encoding="utf-8") as file:
                text = file.read()
            return text if text == saved else None

        host_session.wait_until(handed, 10.0, "the engine to be handed the saved settings")

    def test_escape_cancels_and_writes_nothing(self):
        host = Host(os.path.join(self.app, "oru-stream-host"), self.server, self.bus)
        self.addCleanup(host.close)
        host.wait_first_frame()
        window = host.open_advanced_settings()
        self.keys(host, window, "Tab", "Tab", "Return", "Escape")
        host_session.wait_until(
            lambda: not host.windows(True, host_session.ADVANCED_WINDOW_CLASS), 10.0,
            "the window to close")
        host.check_running()
        self.assertIsNone(find_file(host.folder, SETTINGS_FILE))


if __name__ == "__main__":
    unittest.main()

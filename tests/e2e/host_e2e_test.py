"""The built Host as a user runs it: under a private X server and session bus, with or without
a notification area, driven through the icon's D-Bus interfaces, the X server and signals.

Usage: host_e2e_test.py PATH_TO_oru-stream-host PATH_TO_oru-tray-watcher [unittest arguments]
"""

import os
import json
import re
import signal
import socket
import sqlite3
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "host-session"))
import host_session  # noqa: E402
from host_session import Host, SessionBus, TrayWatcher  # noqa: E402

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ORU_STREAM_HOST", "")
WATCHER = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ORU_TRAY_WATCHER", "")
MISSING = host_session.missing_tools()
# The Host listens for receivers on every address: it runs only where that reaches nobody.
NETWORK = os.environ.get("ORU_PRIVATE_NETWORK", "not started in a private network namespace")
if NETWORK != "inside":
    MISSING.append("a private network namespace (%s)" % NETWORK)
EXIT_COMMAND = 2004
# The footer's language button in the 1000 x 760 window, at scale 1.
LANGUAGE_BUTTON = (860, 731)
START_WITH_WINDOWS_COMMAND = 2006
# "Select area" in the source card of the 1000 x 760 window, at scale 1.
SELECT_AREA_BUTTON = (302, 491)
AREA_CLASS = "OruStreamRegionSelection"
# Centres of controls at scale 1: the main window's receiver field, first code box and
# Diagnostics button; the diagnostics window's network test button and the first rows of its
# report under it.
RECEIVER_FIELD = (208, 173)
FIRST_CODE_BOX = (208, 330)
DIAGNOSTICS_BUTTON = (663, 490)
NETWORK_TEST_BUTTON = (144, 215)
NETWORK_REPORT_BAND = (44, 243, 300, 249)
DIAGNOSTICS_CLASS = "OruStreamDiagnosticsWindow"
RECEIVER_SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                            "receiver-sim", "receiver_sim.py")


def read_xwd(data):
    """(width, height, pixel(x, y) -> RGB) of a 32-bit TrueColor xwd dump."""
    header = struct.unpack(">25I", data[:100])
    width, height = header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    if header[1] != 7 or bits_per_pixel != 32:
        raise ValueError("unexpected xwd format %s" % (header,))
    start = header[0] + header[19] * 12
    order = "<" if byte_order == 0 else ">"

    def at(x, y):
        return struct.unpack_from(order + "I", data, start + y * bytes_per_line + x * 4)[0]

    return width, height, at


class ReceiverSim:
    """The receiver simulator on the receivers' own control port, inside this namespace."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="oru-receiver-")
        self.record = os.path.join(self.folder, "record.jsonl")
        ready = os.path.join(self.folder, "ready")
        self.process = subprocess.Popen(
            [sys.executable, "-B", RECEIVER_SIM, "--port", "28001", "--no-discovery",
             "--record", self.record, "--ready-file", ready, "--duration", "240"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.close)
        host_session.wait_until(lambda: os.path.exists(ready), 20.0, "the receiver simulator")

    def requests(self):
        """The requests recorded so far; a line still being written is not one yet."""
        if not os.path.exists(self.record):
            return []
        entries = []
        with open(self.record, encoding="utf-8") as f:
            for line in f:
                try:
                    entries.append(json.loads(line))
                except ValueError:
                    break
        return entries

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


@unittest.skipIf(MISSING, "needs %s" % " and ".join(MISSING))
class HostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = host_session.gallery_session.XServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)

    def start(self, *args, tray=True):
        item = None
        if tray:
            watcher = TrayWatcher(WATCHER, self.bus)
            self.addCleanup(watcher.close)
        host = Host(HOST, self.server, self.bus, args)
        self.addCleanup(host.close)
        if tray:
            item = watcher.next_registration()
        return host, item

    def menu_path(self, host, item):
        reply = host.gdbus(item, host_session.ITEM_PATH, "org.freedesktop.DBus.Properties.Get",
                           host_session.ITEM_INTERFACE, "Menu")
        return re.search(r"objectpath '([^']+)'", reply).group(1)

    def click_menu(self, host, item, command):
        host.gdbus(item, self.menu_path(host, item), host_session.MENU_INTERFACE + ".Event",
                   str(command), "clicked", "<int32 0>", "0")

    def menu_layout(self, host, item):
        return host.gdbus(item, self.menu_path(host, item), host_session.MENU_INTERFACE + ".GetLayout",
                          "0", "--", "-1", "[]")

    def stored_setting(self, host, name):
        database = os.path.join(host.env["XDG_CONFIG_HOME"], "oru-registry", "HKCU.sqlite3")
        with sqlite3.connect(database) as connection:
            row = connection.execute(
                "SELECT data FROM regvalue WHERE path = ? AND name = ?",
                ("Software\\ORU Stream Host", name)).fetchone()
        return None if row is None else row[0].decode("utf-16-le").rstrip("\0")

    def test_tray_start_stays_hidden_until_the_icon_is_activated_and_exit_ends(self):
        host, item = self.start("--tray")
        self.assertFalse(host.visible())
        self.assertTrue(host.windows(only_visible=False), "the window exists, hidden")
        layout = self.menu_layout(host, item)
        for label in ("Open ORU Stream Host", "Open ORU Padlink", "Camera", "Cast to receiver",
                      "Stop streaming", "Start with Windows",
                      "Third-Party Software Acknowledgments", "Exit"):
            self.assertIn("'%s'" % label, layout)
        host.gdbus(item, host_session.ITEM_PATH, host_session.ITEM_INTERFACE + ".Activate", "0",
                   "0")
        host.wait_visible()
        self.click_menu(host, item, EXIT_COMMAND)
        self.assertEqual(host.wait_exit(), 0)

    def test_close_hides_while_the_setting_is_missing(self):
        host, item = self.start()
        host.wait_visible()
        host.request("close")
        host.wait_visible(False)
        time.sleep(0.5)
        host.check_running()
        self.click_menu(host, item, EXIT_COMMAND)
        self.assertEqual(host.wait_exit(), 0)

    def test_close_ends_the_host_without_a_notification_area(self):
        host, _ = self.start(tray=False)
        host.wait_visible()
        host.request("close")
        self.assertEqual(host.wait_exit(), 0)

    def test_second_start_wakes_the_first_and_exits(self):
        host, _ = self.start("--tray")
        self.assertFalse(host.visible())
        self.assertEqual(host.run_again(), 0)
        host.wait_visible()
        host.check_running()

    def test_end_of_session_exits_without_hiding(self):
        host, _ = self.start()
        host.wait_visible()
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait_exit(), 0)

    def test_start_with_windows_from_the_menu(self):
        host, item = self.start()
        host.wait_visible()
        entry = os.path.join(host.env["XDG_CONFIG_HOME"], "autostart", "oru-stream-host.desktop")
        self.click_menu(host, item, START_WITH_WINDOWS_COMMAND)
        host_session.wait_until(lambda: os.path.exists(entry), 10.0, "the autostart entry")
        with open(entry, encoding="utf-8") as file:
            self.assertIn("--tray", file.read())
        host_session.wait_until(
            lambda: "'toggle-state': <1>" in self.menu_layout(host, item), 10.0,
            "the check mark")
        self.click_menu(host, item, START_WITH_WINDOWS_COMMAND)
        host_session.wait_until(lambda: not os.path.exists(entry), 10.0, "the entry's removal")

    def test_language_switch_relabels_at_once(self):
        host, item = self.start()
        host.wait_first_frame()
        window = host.window()
        host.xdotool("mousemove", "--window", window, "5", "380")
        before = host.capture()
        self.assertIn("'Exit'", self.menu_layout(host, item))
        # The language list opens on the current choice (Automatic); the next is Indonesian.
        host.xdotool("mousemove", "--window", window, *map(str, LANGUAGE_BUTTON), "click", "1")
        time.sleep(0.3)
        host.xdotool("key", "--window", window, "Down", "Return")
        host_session.wait_until(lambda: "'Keluar'" in self.menu_layout(host, item), 5.0,
                                "the menu in Indonesian")
        host.xdotool("mousemove", "--window", window, "5", "380")
        time.sleep(0.3)
        self.assertNotEqual(host.capture(), before, "the window shows its new texts")
        self.assertEqual(self.stored_setting(host, "Language"), "id")
        host.check_running()
        self.click_menu(host, item, EXIT_COMMAND)
        self.assertEqual(host.wait_exit(), 0)

    def stored_dword(self, host, name):
        database = os.path.join(host.env["XDG_CONFIG_HOME"], "oru-registry", "HKCU.sqlite3")
        with sqlite3.connect(database) as connection:
            row = connection.execute(
                "SELECT data FROM regvalue WHERE path = ? AND name = ?",
                ("Software\\ORU Stream Host", name)).fetchone()
        return None if row is None else int.from_bytes(row[0], "little")

    def area_overlays(self, host):
        return host.xdotool("search", "--onlyvisible", "--classname", AREA_CLASS,
                            check=False).stdout.split()

    def test_capture_area_is_dragged_on_an_overlay_over_the_monitor(self):
        self.drag_capture_area()

    def test_capture_area_overlay_covers_the_monitor_under_a_window_manager(self):
        # A reparenting manager decorates, places and stacks windows by their hints: the
        # overlay asks for none of that and must still cover the whole monitor, on top.
        if shutil.which("openbox") is None:
            self.skipTest("openbox is not installed")
        manager = subprocess.Popen(
            ["openbox", "--sm-disable", "--config-file", "/dev/null"],
            env=dict(os.environ, DISPLAY=self.server.display, HOME=tempfile.mkdtemp()),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(host_session.stop_process, manager)
        host_session.wait_until(
            lambda: "window id" in subprocess.run(
                ["xprop", "-root", "-display", self.server.display, "_NET_SUPPORTING_WM_CHECK"],
                capture_output=True, text=True).stdout, 10.0, "the window manager")
        self.drag_capture_area()

    def drag_capture_area(self):
        host, item = self.start()
        host.wait_first_frame()
        window = host.window()

        def open_overlay():
            host.xdotool("mousemove", "--window", window, *map(str, SELECT_AREA_BUTTON),
                         "click", "1")
            return host_session.wait_until(lambda: self.area_overlays(host), 10.0,
                                           "the area overlay")[0]

        def drag(x1, y1, x2, y2):
            host.xdotool("mousemove", str(x1), str(y1), "mousedown", "1", "mousemove",
                         str((x1 + x2) // 2), str((y1 + y2) // 2), "mousemove", str(x2), str(y2),
                         "mouseup", "1")

        overlay = open_overlay()
        geometry = host.xdotool("getwindowgeometry", overlay).stdout
        self.assertIn("Geometry: 1280x800", geometry, "the overlay covers the monitor")
        drag(100, 50, 150, 350)
        time.sleep(0.5)
        self.assertTrue(self.area_overlays(host), "too narrow: the overlay stays")
        drag(100, 50, 400, 251)
        host_session.wait_until(lambda: not self.area_overlays(host), 10.0, "the overlay to go")
        host_session.wait_until(lambda: self.stored_dword(host, "CaptureRegionWidth") == 300, 10.0,
                                "the stored area")
        self.assertEqual(self.stored_setting(host, "CaptureRegionOutput"), "screen")
        self.assertEqual([self.stored_dword(host, name) for name in
                          ("CaptureRegionX", "CaptureRegionY", "CaptureRegionHeight")],
                         [100, 50, 200])

        # A second press clears the area; a third opens the overlay, which Escape cancels.
        host.xdotool("mousemove", "--window", window, *map(str, SELECT_AREA_BUTTON), "click", "1")
        host_session.wait_until(lambda: self.stored_dword(host, "CaptureRegionWidth") == 0, 10.0,
                                "the area cleared")
        overlay = open_overlay()
        host.xdotool("key", "--window", overlay, "Escape")
        host_session.wait_until(lambda: not self.area_overlays(host), 10.0, "the overlay to go")
        self.assertEqual(self.stored_dword(host, "CaptureRegionWidth"), 0)
        host.check_running()
        self.click_menu(host, item, EXIT_COMMAND)
        self.assertEqual(host.wait_exit(), 0)

    def test_receivers_find_the_running_host(self):
        host, _ = self.start(tray=False)
        host.wait_visible()
        probe = json.dumps({"product": "ORU Stream Receiver", "command": "discover",
                            "protocolVersion": 3}).encode()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
            receiver.settimeout(1.0)
            answer = None
            for _ in range(10):
                receiver.sendto(probe, ("127.0.0.1", 48301))
                try:
                    answer, _ = receiver.recvfrom(4096)
                    break
                except socket.timeout:
                    continue
        self.assertIsNotNone(answer, "the control server answers a discover datagram")
        description = json.loads(answer)
        self.assertEqual(description["product"], "ORU Stream Host")
        self.assertEqual((description["enginePort"], description["controlPort"]), (48300, 48301))
        self.assertEqual(description["state"], "available")


    def test_diagnostics_network_test_shows_its_report(self):
        receiver = ReceiverSim(self)
        host, _ = self.start(tray=False)
        host.wait_first_frame()
        main = host.window()

        def click(window, point):
            host.xdotool("windowraise", window)
            host.xdotool("mousemove", "--window", window, *map(str, point), "click", "1")

        def type_text(text):
            host.xdotool("type", "--delay", "50", text)

        # The code first: completed beside an address, it would make the window read the
        # receiver at once, and that first contact's trust question could stand in the way of
        # the click on Diagnostics. The network test below meets the question instead.
        click(main, FIRST_CODE_BOX)
        type_text("K7M2")
        click(main, RECEIVER_FIELD)
        type_text("127.0.0.1")
        click(main, DIAGNOSTICS_BUTTON)
        diagnostics = host_session.wait_until(
            lambda: host.xdotool("search", "--onlyvisible", "--classname", DIAGNOSTICS_CLASS,
                                 check=False).stdout.split(), 20.0, "the diagnostics window")[0]

        def band_colours():
            data = subprocess.run(["xwd", "-id", diagnostics, "-silent"], env=host.env,
                                  capture_output=True, timeout=15, check=True).stdout
            _, _, at = read_xwd(data)
            left, top, right, bottom = NETWORK_REPORT_BAND
            return {at(x, y) for x in range(left, right) for y in range(top, bottom)}

        self.assertLessEqual(len(band_colours()), 2, "no report before the test")

        def uploads():
            return [r for r in receiver.requests() if r["path"] == "/v1/network-test"]

        # The first contact with an unknown receiver asks the user to trust its key: the
        # question opens in the main window with its accepting button focused.
        for _ in range(3):
            click(diagnostics, NETWORK_TEST_BUTTON)
            try:
                host_session.wait_until(uploads, 10.0, "the upload")
                break
            except (TimeoutError, AssertionError):
                host.xdotool("windowfocus", "--sync", main)
                host.xdotool("key", "--clearmodifiers", "Return")
                time.sleep(0.5)
        (upload,) = uploads()
        self.assertEqual(len(upload["body"]), 4194304)
        self.assertEqual(set(upload["body"]), {"S"})
        host_session.wait_until(lambda: len(band_colours()) > 2, 10.0, "the report drawn")
        host.check_running()


if __name__ == "__main__":
    unittest.main()

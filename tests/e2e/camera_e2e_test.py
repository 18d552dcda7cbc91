"""The camera window as a user drives it: the built Host under a private X server, the phone
simulator as the phone (its app's control side and its camera link), and the frame client as
another program reading the virtual camera. Everything runs inside a private network namespace.

Usage: camera_e2e_test.py PATH_TO_oru-stream-host PATH_TO_oru-tray-watcher PATH_TO_oru-frame-client
"""

import hashlib
import json
import math
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "host-session"))
import host_session  # noqa: E402
from host_session import Host, SessionBus, TrayWatcher  # noqa: E402

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else ""
WATCHER = sys.argv.pop(1) if len(sys.argv) > 1 else ""
FRAME_CLIENT = sys.argv.pop(1) if len(sys.argv) > 1 else ""
PHONE_SIM = os.path.join(HERE, "..", "..", "tools", "phone-sim", "phone_sim.py")
MISSING = host_session.missing_tools() + [
    tool for tool in ("xwininfo",) if shutil.which(tool) is None]
NETWORK = os.environ.get("ORU_PRIVATE_NETWORK", "not started in a private network namespace")
if NETWORK != "inside":
    MISSING.append("a private network namespace (%s)" % NETWORK)

CAMERA_COMMAND = 1027
EXIT_COMMAND = 2004
CAMERA_CLASS = "OruStreamCameraWindow"
PHONE_KEY_ID = "phone-simulator"
WIDTH, HEIGHT = 640, 360
# Where the camera window's first phone row and the start button sit, at scale 1.
PHONE_ROW = (200, 110)
START_BUTTON = (70, 198)
STOP_BUTTON = (180, 198)
MINIMUM_PSNR = 18.0
FRAME_HEIGHT = 480
MINIMUM_FRAME_PSNR = 35.0


def run(*argv, **kwargs):
    return subprocess.run(list(argv), check=True, capture_output=True, timeout=120, **kwargs)


def write_registry(config_home, values):
    """The Host's settings as its registry keeps them: REG_SZ values in UTF-16 with a NUL."""
    folder = os.path.join(config_home, "oru-registry")
    os.makedirs(folder, exist_ok=True)
    with sqlite3.connect(os.path.join(folder, "HKCU.sqlite3")) as db:
        db.executescript(
            "CREATE TABLE IF NOT EXISTS regkey (path TEXT PRIMARY KEY COLLATE NOCASE);"
            "CREATE TABLE IF NOT EXISTS regvalue (path TEXT NOT NULL COLLATE NOCASE,"
            " name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,"
            " PRIMARY KEY (path, name)); PRAGMA user_version=1;")
        for key in ("Software", "Software\\ORU Stream Host"):
            db.execute("INSERT OR IGNORE INTO regkey VALUES (?)", (key,))
        for name, text in values.items():
            db.execute("INSERT OR REPLACE INTO regvalue VALUES (?, ?, 1, ?)",
                       ("Software\\ORU Stream Host", name, (text + "\0").encode("utf-16-le")))


def approve(data_home, fingerprint):
    """The phone's key approved in the Host's device store, as the trust review leaves it."""
    folder = os.path.join(data_home, "ORU Stream Host", "oru-engine", "device-access")
    os.makedirs(folder, exist_ok=True)
    for key in ("key:" + fingerprint, "device:" + PHONE_KEY_ID):
        name = hashlib.sha256(key.encode()).hexdigest() + ".sha256"
        with open(os.path.join(folder, name), "w", encoding="ascii") as record:
            record.write("initial\n" + fingerprint)


def xwd_pixels(data):
    """(width, height, rows of (r, g, b)) of a 32-bit TrueColor xwd dump."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bytes_per_line, ncolors = fields[7], fields[12], fields[19]
    pixels = data[header_size + 12 * ncolors:]
    rows = []
    for y in range(height):
        row = pixels[y * bytes_per_line:y * bytes_per_line + width * 4]
        if byte_order == 0:
            rows.append([(row[x + 2], row[x + 1], row[x]) for x in range(0, width * 4, 4)])
        else:
            rows.append([(row[x + 1], row[x + 2], row[x + 3]) for x in range(0, width * 4, 4)])
    return width, height, rows


def luma(pixel):
    r, g, b = pixel
    return 0.299 * r + 0.587 * g + 0.114 * b


def preview_rows(rows, left, right):
    """The longest run of rows whose pixels between left and right mostly differ from the
    window's background (the top-left pixel): where the preview's picture is."""
    background = rows[0][0]
    best, start = (0, 0), None
    for y, row in enumerate(rows + [[background] * len(rows[0])]):
        busy = sum(1 for p in row[left:right] if p != background) > 0.9 * (right - left)
        if busy and start is None:
            start = y
        elif not busy and start is not None:
            if y - start > best[1] - best[0]:
                best = (start, y)
            start = None
    return best


def psnr(pairs):
    squares = sum((a - b) ** 2 for a, b in pairs)
    if squares == 0:
        return float("inf")
    return 10 * math.log10(255.0 ** 2 * len(pairs) / squares)


@unittest.skipIf(MISSING, "needs %s" % " and ".join(MISSING))
def end_adb_server():
    adb = os.path.join(os.path.dirname(HOST), "scrcpy", "adb")
    if os.path.exists(adb):
        subprocess.run([adb, "kill-server"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=15, check=False)


class CameraWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = host_session.gallery_session.XServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        # The window lists USB phones through the app directory's adb, which leaves its server
        # running in this namespace: ended last, after the Host.
        self.addCleanup(end_adb_server)
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)
        self.work = self.enterContext(tempfile.TemporaryDirectory(prefix="camera-e2e-"))
        self.fingerprint = run(sys.executable, "-B", PHONE_SIM, "identity",
                               os.path.join(self.work, "phone")).stdout.decode().strip()
        self.stream = os.path.join(self.work, "card.h264")
        run("ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=%dx%d:rate=30" % (WIDTH, HEIGHT), "-vf", "loop=loop=-1:size=1",
            "-frames:v", "30", "-c:v", "libx264", "-preset", "veryfast", "-crf", "10",
            "-pix_fmt", "yuv420p", "-bf", "0", "-x264-params", "keyint=30:min-keyint=30",
            "-f", "h264", self.stream)
        raw = run("ffmpeg", "-hide_banner", "-loglevel", "error", "-i", self.stream, "-frames:v",
                  "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-").stdout
        self.reference = [[tuple(raw[(y * WIDTH + x) * 3:(y * WIDTH + x) * 3 + 3])
                           for x in range(WIDTH)] for y in range(HEIGHT)]
        self.reference_luma = run("ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                                  self.stream, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                  "nv12", "-").stdout[:WIDTH * HEIGHT]
        self.record = os.path.join(self.work, "record.jsonl")

    def phone(self, *options):
        ready = os.path.join(self.work, "phone-ready")
        process = subprocess.Popen(
            [sys.executable, "-B", PHONE_SIM, "serve", "--ready-file", ready, "--record",
             self.record, "--identity", os.path.join(self.work, "phone"), "--stream",
             self.stream, "--size", "%dx%d" % (WIDTH, HEIGHT), "--realtime", "--loops", "200",
             "--duration", "200", *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(host_session.stop_process, process)
        host_session.wait_until(lambda: os.path.exists(ready), 20.0, "the phone simulator")

    def paths(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as file:
            return [json.loads(line)["path"] for line in file]

    def start_host(self, approved=True):
        # Short: the frame socket's path inside it must fit a socket address.
        folder = tempfile.mkdtemp(prefix="oru-host-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = host_session.gallery_session.session_environment(folder, self.server.display)
        write_registry(env["XDG_CONFIG_HOME"],
                       {"SavedReceivers": "Phone\t127.0.0.1\t" + PHONE_KEY_ID})
        self.data_home = env["XDG_DATA_HOME"]
        if approved:
            approve(env["XDG_DATA_HOME"], self.fingerprint)
        watcher = TrayWatcher(WATCHER, self.bus)
        self.addCleanup(watcher.close)
        host = Host(HOST, self.server, self.bus, (), folder=folder)
        self.addCleanup(host.close)
        item = watcher.next_registration()
        host.wait_visible()
        return host, item

    def click_menu(self, host, item, command):
        reply = host.gdbus(item, host_session.ITEM_PATH, "org.freedesktop.DBus.Properties.Get",
                           host_session.ITEM_INTERFACE, "Menu")
        path = reply.split("'")[1]
        host.gdbus(item, path, host_session.MENU_INTERFACE + ".Event", str(command), "clicked",
                   "<int32 0>", "0")

    def camera_window(self, host):
        def found():
            result = host.xdotool("search", "--onlyvisible", "--classname", CAMERA_CLASS,
                                  check=False)
            return result.stdout.split()
        return host_session.wait_until(found, 20.0, "the camera window")[0]

    def click(self, host, window, at):
        host.xdotool("mousemove", "--window", window, str(at[0]), str(at[1]), "click", "1")

    def test_consent_streams_to_the_preview_and_the_frame_socket_and_stop_cancels(self):
        self.phone("--pending", "2", "--outcome", "accepted")
        host, item = self.start_host()
        self.click_menu(host, item, CAMERA_COMMAND)
        window = self.camera_window(host)
        time.sleep(1.0)  # the phone's check answers
        self.click(host, window, PHONE_ROW)
        self.click(host, window, START_BUTTON)
        host_session.wait_until(lambda: self.paths().count("/v1/camera/status") >= 3, 30.0,
                                "two polls and the consent")
        self.assertIn("/v1/camera/request", self.paths())

        # The preview shows the phone's picture.
        def preview():
            data = subprocess.run(["xwd", "-id", window, "-silent"], env=host.env,
                                  capture_output=True, timeout=15, check=True).stdout
            width, height, rows = xwd_pixels(data)
            top, bottom = preview_rows(rows, 30, width - 30)
            return (rows, top, bottom) if bottom - top > 100 else None
        rows, top, bottom = host_session.wait_until(preview, 30.0, "the preview")
        shown_height = bottom - top
        shown_width = round(shown_height * WIDTH / HEIGHT)
        left = (len(rows[0]) - shown_width) // 2
        pairs = []
        for y in range(top + 2, bottom - 2, 3):
            for x in range(left + 2, left + shown_width - 2, 3):
                source = self.reference[(y - top) * HEIGHT // shown_height][
                    (x - left) * WIDTH // shown_width]
                pairs.append((luma(rows[y][x]), luma(source)))
        self.assertGreater(psnr(pairs), MINIMUM_PSNR)

        # Another program reads the same picture from the frame socket.
        sockets = []
        for root, _, files in os.walk(host.env["XDG_RUNTIME_DIR"]):
            sockets += [os.path.join(root, f) for f in files if "Camera" in f]
        self.assertTrue(sockets, "the frame socket exists")
        # The frame socket serves 640 x 480: the 640 x 360 picture between black bars.
        fetched = os.path.join(self.work, "fetched.pgm")
        run(FRAME_CLIENT, sockets[0], str(WIDTH), str(FRAME_HEIGHT), fetched)
        with open(fetched, "rb") as file:
            data = file.read()
        header = b"P5\n%d %d\n255\n" % (WIDTH, FRAME_HEIGHT * 3 // 2)
        self.assertTrue(data.startswith(header))
        fetched_luma = data[len(header):len(header) + WIDTH * FRAME_HEIGHT]
        bar = (FRAME_HEIGHT - HEIGHT) // 2
        pairs = [(fetched_luma[(y + bar) * WIDTH + x], self.reference_luma[y * WIDTH + x])
                 for y in range(0, HEIGHT, 2) for x in range(0, WIDTH, 2)]
        self.assertGreater(psnr(pairs), MINIMUM_FRAME_PSNR)

        self.click(host, window, STOP_BUTTON)
        host_session.wait_until(lambda: self.paths()[-1] == "/v1/camera/cancel", 20.0,
                                "the cancel")
        host.check_running()
        self.click_menu(host, item, EXIT_COMMAND)
        self.assertEqual(host.wait_exit(), 0, host.errors())

    def test_a_denial_stops_the_run_and_cancels(self):
        self.phone("--pending", "1", "--outcome", "denied")
        host, item = self.start_host()
        self.click_menu(host, item, CAMERA_COMMAND)
        window = self.camera_window(host)
        time.sleep(1.0)
        self.click(host, window, PHONE_ROW)
        self.click(host, window, START_BUTTON)
        host_session.wait_until(lambda: self.paths()[-1:] == ["/v1/camera/cancel"], 30.0,
                                "the cancel after the denial")
        self.assertEqual(self.paths().count("/v1/camera/status"), 2)
        host.check_running()
        self.click_menu(host, item, EXIT_COMMAND)
        self.assertEqual(host.wait_exit(), 0, host.errors())

    def top_window(self, host):
        """The topmost of the X server's windows (xwininfo lists them from the top)."""
        listing = subprocess.run(["xwininfo", "-root", "-children"], env=host.env,
                                 capture_output=True, text=True, timeout=15, check=True).stdout
        children = listing.split("children:", 1)[-1].split()
        return int(children[0], 16) if children and children[0].startswith("0x") else None

    def key_records(self):
        folder = os.path.join(self.data_home, "ORU Stream Host", "oru-engine", "device-access")
        name = hashlib.sha256(("key:" + self.fingerprint).encode()).hexdigest() + ".sha256"
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            return None
        with open(path, encoding="ascii") as record:
            return record.read()

    def test_an_unknown_phone_is_reviewed_and_once_trusted_streams(self):
        self.phone("--pending", "1", "--outcome", "accepted")
        host, item = self.start_host(approved=False)
        main = host.window()
        self.click_menu(host, item, CAMERA_COMMAND)
        window = self.camera_window(host)
        time.sleep(1.0)
        self.click(host, window, PHONE_ROW)
        self.click(host, window, START_BUTTON)
        # The phone's key is not known here: the main window comes to the front, over the
        # camera window, with the trust review; no consent is asked for meanwhile.
        host_session.wait_until(lambda: self.top_window(host) == int(main), 30.0,
                                "the trust review in the main window")
        time.sleep(1.0)
        self.assertIsNone(self.key_records())
        self.assertNotIn("/v1/camera/status", self.paths())

        # "Connect", ready for Enter: the key is kept, and the request that was waiting goes
        # on by itself.
        host.type_keys(main, "Return")
        host_session.wait_until(lambda: self.paths().count("/v1/camera/status") >= 2, 30.0,
                                "the poll and the consent after the review")
        self.assertTrue((self.key_records() or "").endswith("\n" + self.fingerprint))
        self.assertIn("/v1/camera/request", self.paths())
        host.check_running()
        # The main window still covers the camera window's buttons.
        host.xdotool("windowraise", window)
        host_session.wait_until(lambda: self.top_window(host) == int(window), 10.0,
                                "the camera window on top")
        self.click(host, window, STOP_BUTTON)
        host_session.wait_until(lambda: self.paths()[-1] == "/v1/camera/cancel", 20.0,
                                "the cancel")
        self.click_menu(host, item, EXIT_COMMAND)
        self.assertEqual(host.wait_exit(), 0, host.errors())


if __name__ == "__main__":
    unittest.main()

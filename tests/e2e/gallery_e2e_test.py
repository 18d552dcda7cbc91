"""The toolkit's gallery under a private X server, driven by real pointer and keyboard input.

Usage: gallery_e2e_test.py PATH_TO_oru-desktop-gallery [unittest arguments]

Input goes through the X server (xdotool's XTEST), SDL and the shell runtime, exactly as a
user's would; what the scene made of it is read back from the gallery's state file.
"""

import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "gallery"))
import gallery_session  # noqa: E402

GALLERY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ORU_DESKTOP_GALLERY", "")
MISSING = gallery_session.missing_tools()
SKIP_REASON = "needs %s to drive a window" % " and ".join(MISSING)

WHEEL_STEP = 48  # device-independent pixels per wheel notch
DIALOG_NODES = {"dialog", "dialogInput", "dialogOk", "dialogClose"}
SKY = (0x77, 0xCA, 0xFF)
SAND = (0xEF, 0xE2, 0xC8)


def read_png(path):
    """(width, height, rows of RGB(A) tuples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    position = 8
    header = None
    compressed = b""
    while position < len(data):
        (length,) = struct.unpack(">I", data[position:position + 4])
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace != 0:
        raise ValueError("unexpected PNG format %s" % (header,))
    channels = 4 if color == 6 else 3
    raw = zlib.decompress(compressed)
    stride = width * channels
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                best = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[x] = (line[x] + best) & 0xFF
        rows.append(line)
        previous = line
    return width, height, channels, rows


def read_xwd(data):
    """(width, height, pixel(x, y) -> RGB) of a 24- or 32-bit TrueColor xwd dump."""
    header = struct.unpack(">25I", data[:100])
    header_size, version = header[0], header[1]
    width, height = header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    red_mask, green_mask, blue_mask = header[14], header[15], header[16]
    colors = header[19]
    if version != 7 or bits_per_pixel != 32:
        raise ValueError("unexpected xwd format %s" % (header,))
    start = header_size + colors * 12
    order = "<" if byte_order == 0 else ">"

    def channel(value, mask):
        shift = (mask & -mask).bit_length() - 1
        return (value & mask) >> shift

    def at(x, y):
        (value,) = struct.unpack_from(order + "I", data, start + y * bytes_per_line + x * 4)
        return (channel(value, red_mask), channel(value, green_mask), channel(value, blue_mask))

    return width, height, at


def pixel(png, x, y):
    _, _, channels, rows = png
    return tuple(rows[y][x * channels:x * channels + 3])


@unittest.skipIf(MISSING, SKIP_REASON)
class GalleryE2ETest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(GALLERY, os.X_OK):
            raise AssertionError("gallery not executable: %r" % GALLERY)
        cls.server = gallery_session.XServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.gallery = gallery_session.Gallery(GALLERY, self.server)
        self.addCleanup(self.gallery.close)
        self.window = self.gallery.wait_until_shown()
        self.scale = self.gallery.state()["scale"]

    # Device pixels of the window at a fraction of a named node.
    def point(self, name, fx=0.5, fy=0.5):
        x, y, width, height = self.gallery.state()["nodes"][name]
        return (str(round((x + width * fx) * self.scale)), str(round((y + height * fy) * self.scale)))

    def move_to(self, name, fx=0.5, fy=0.5):
        self.gallery.xdotool("mousemove", "--window", self.window, *self.point(name, fx, fy))

    def click(self, name):
        self.gallery.xdotool("mousemove", "--window", self.window, *self.point(name), "click", "1")

    def key(self, *keys):
        # To the focused window through XTEST, as a keyboard would; --window would send
        # synthetic events instead.
        self.gallery.xdotool("key", "--clearmodifiers", *keys)

    def wait_for(self, predicate, what):
        return self.gallery.wait_for(predicate, what)

    def test_buttons_activate_only_when_enabled(self):
        self.click("primary")
        state = self.wait_for(lambda s: s["activated"] == "primary", "primary activated")
        count = state["activations"]
        # The disabled button takes no press; the click after it proves the first one arrived.
        self.click("disabled")
        self.click("iconOnly")
        state = self.wait_for(lambda s: s["activated"] == "iconOnly", "icon button activated")
        self.assertEqual(state["activations"], count + 1)
        self.key("Tab")
        self.key("Return")
        self.wait_for(lambda s: s["activated"] == "iconText", "Enter on the next button")

    def test_typing_and_tab_order(self):
        self.click("input")
        self.wait_for(lambda s: s["focused"] == "input", "the text input focused")
        self.gallery.xdotool("type", "--delay", "30", "Hello gallery")
        self.wait_for(lambda s: s["text"] == "Hello gallery", "the typed text")
        self.key("BackSpace")
        self.wait_for(lambda s: s["text"] == "Hello galler", "one character deleted")
        self.key("Tab")
        self.wait_for(lambda s: s["focused"] == "slider", "Tab to the slider")
        self.key("shift+Tab")
        self.wait_for(lambda s: s["focused"] == "input", "Shift+Tab back to the input")

    def test_wheel_scrolls_the_list_within_its_content(self):
        self.move_to("list")
        self.gallery.xdotool("click", "--repeat", "3", "--delay", "50", "5")
        self.wait_for(lambda s: s["scroll"] == 3 * WHEEL_STEP, "three notches down")
        self.gallery.xdotool("click", "4")
        self.wait_for(lambda s: s["scroll"] == 2 * WHEEL_STEP, "one notch back up")
        self.gallery.xdotool("click", "--repeat", "8", "--delay", "20", "4")
        self.wait_for(lambda s: s["scroll"] == 0, "stops at the top")
        # Over the panels the wheel has no list to move.
        self.move_to("panelSky")
        self.gallery.xdotool("click", "5")
        self.move_to("list")
        self.gallery.xdotool("click", "5")
        self.wait_for(lambda s: s["scroll"] == WHEEL_STEP, "only the notch over the list")

    def test_slider_follows_a_drag_and_commits_on_release(self):
        start = self.gallery.state()["slider"]
        x0, y0 = self.point("slider", fx=start / 100.0)
        x1, y1 = self.point("slider", fx=0.75)
        self.gallery.xdotool("mousemove", "--window", self.window, x0, y0, "mousedown", "1",
                             "sleep", "0.1", "mousemove", "--window", self.window, x1, y1)
        state = self.wait_for(lambda s: abs(s["slider"] - 75) <= 1, "the thumb at 75")
        self.assertEqual(state["sliderCommitted"], start, "committed before the release")
        self.gallery.xdotool("mouseup", "1")
        self.wait_for(lambda s: abs(s["sliderCommitted"] - 75) <= 1, "the value committed")
        # Past the end the value stops at the maximum.
        x2, y2 = self.point("slider", fx=1.5)
        self.gallery.xdotool("mousedown", "1", "mousemove", "--window", self.window, x2, y2,
                             "mouseup", "1")
        self.wait_for(lambda s: s["sliderCommitted"] == 100, "the maximum")

    def test_dialog_keeps_focus_and_input_until_closed(self):
        self.click("openDialog")
        state = self.wait_for(lambda s: s["dialogOpen"], "the dialog open")
        self.assertEqual(state["focused"], "dialogOk")
        count = state["activations"]
        seen = set()
        for _ in range(6):
            self.key("Tab")
            state = self.wait_for(lambda s, last=state["focused"]: s["focused"] != last,
                                  "focus moving")
            seen.add(state["focused"])
        self.assertTrue(seen <= DIALOG_NODES, "focus left the dialog: %s" % seen)
        self.assertIn("dialogClose", seen)

        # Outside the sheet nothing takes a press or the focus; the Tab after the clicks is
        # routed after them, so its result shows they changed nothing.
        self.click("dialogInput")
        self.wait_for(lambda s: s["focused"] == "dialogInput", "the dialog's input focused")
        self.click("primary")
        self.click("input")
        self.key("Tab")
        state = self.wait_for(lambda s: s["focused"] != "dialogInput", "Tab after the clicks")
        self.assertEqual(state["focused"], "dialogOk")
        self.assertTrue(state["dialogOpen"])
        self.assertEqual(state["activations"], count)
        self.assertEqual(state["activated"], "openDialog")

        self.key("Escape")
        state = self.wait_for(lambda s: not s["dialogOpen"], "Escape closing the dialog")
        self.assertEqual(state["focused"], "openDialog")

        self.click("openDialog")
        self.wait_for(lambda s: s["dialogOpen"], "the dialog open again")
        self.click("dialogClose")
        state = self.wait_for(lambda s: not s["dialogOpen"], "its Close button closing it")
        self.assertEqual(state["activated"], "dialogClose")
        # Closed, the page takes presses again.
        self.click("primary")
        self.wait_for(lambda s: s["activated"] == "primary", "the page reachable again")

    def test_animations_draw_frames_and_the_screenshot_shows_the_result(self):
        geometry = self.gallery.xdotool("getwindowgeometry", "--shell", self.window)
        fields = dict(line.split("=", 1) for line in geometry.split())
        expected = gallery_session.WINDOW_SIZE
        self.assertEqual((int(fields["WIDTH"]), int(fields["HEIGHT"])),
                         (round(expected[0] * self.scale), round(expected[1] * self.scale)))

        home_x = self.gallery.state()["nodes"]["moveTarget"][0]
        frames = self.gallery.state()["frames"]
        self.click("busy")
        self.click("fade")
        self.click("move")
        state = self.wait_for(lambda s: s["nodes"]["moveTarget"][0] > home_x + 100,
                              "the moved panel arriving")
        self.assertGreater(state["frames"], frames + 3, "animations draw frame after frame")

        # What reached the screen, read back from the X server, not from the toolkit: once
        # the moving panel has come to rest, both panels show their colours there.
        def on_screen():
            width, height, at = read_xwd(self.gallery.capture())
            self.assertEqual((width, height), (int(fields["WIDTH"]), int(fields["HEIGHT"])))
            nodes = self.gallery.state()["nodes"]
            seen = {}
            for name in ("panelSky", "moveTarget"):
                x, y, w, h = nodes[name]
                seen[name] = at(round((x + w / 2) * self.scale), round((y + h / 2) * self.scale))
            return seen

        deadline = time.monotonic() + 15
        seen = on_screen()
        while seen != {"panelSky": SKY, "moveTarget": SAND} and time.monotonic() < deadline:
            time.sleep(0.2)
            seen = on_screen()
        self.assertEqual(seen, {"panelSky": SKY, "moveTarget": SAND})

        self.assertEqual(self.gallery.stop(), 0, self.gallery.errors())
        png = read_png(self.gallery.screenshot)
        self.assertEqual(png[:2], expected)
        sky = self.gallery.state()["nodes"]["panelSky"]
        self.assertEqual(pixel(png, int(sky[0] + sky[2] / 2), int(sky[1] + sky[3] / 2)), SKY)
        moved = self.gallery.state()["nodes"]["moveTarget"]
        self.assertEqual(pixel(png, int(moved[0] + moved[2] / 2), int(moved[1] + moved[3] / 2)),
                         SAND)


@unittest.skipIf(MISSING, SKIP_REASON)
class GalleryWithoutDisplayTest(unittest.TestCase):
    def test_exits_1_when_no_window_can_be_made(self):
        self.assertTrue(os.access(GALLERY, os.X_OK), "gallery not executable: %r" % GALLERY)
        # A display number with no server behind it.
        number = next(n for n in range(gallery_session.LAST_DISPLAY, 0, -1)
                      if not os.path.exists("/tmp/.X11-unix/X%d" % n))
        folder = tempfile.TemporaryDirectory(prefix="oru-gallery-")
        self.addCleanup(folder.cleanup)
        env = gallery_session.session_environment(folder.name, ":%d" % number)
        result = subprocess.run([GALLERY, "--exit-after", "5"], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr.decode("utf-8", "replace"))
        self.assertIn(b"Shell graphics device unavailable", result.stderr)


if __name__ == "__main__":
    unittest.main()

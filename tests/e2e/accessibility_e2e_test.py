"""Screen readers read and work the Host's windows and the toolkit's gallery over AT-SPI2.

Usage: accessibility_e2e_test.py PATH_TO_oru-stream-host PATH_TO_oru-desktop-gallery
       [unittest arguments]

A private X server, session bus and accessibility bus (at-spi-bus-launcher, the registry
activated on it); the reader is pyatspi, as screen readers use it. Run it inside
tests/integration/in-private-network.sh: the Host listens on every address it has.
"""

import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "gallery"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "host-session"))
import atspi_session  # noqa: E402
import gallery_session  # noqa: E402
import host_session  # noqa: E402

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else ""
GALLERY = sys.argv.pop(1) if len(sys.argv) > 1 else ""
MISSING = host_session.missing_tools() + atspi_session.missing_tools()
PRIVATE = os.environ.get("ORU_PRIVATE_NETWORK") == "inside"
if shutil.which("ip") is None:
    MISSING.append("ip")
# A LAN inside the namespace for the receiver search to look on: one veth pair.
RECEIVER_ADDRESS = host_session.LAN_RECEIVER_ADDRESS

# The main window's controls as a screen reader finds them, with their English names.
LABELS = [
    "ORU Stream Host",
    "Your PC, on your screen.",
    "Destination device",
    "No devices found",
    "Connection code",
    "Stream source",
    "Resolution, bitrate, FPS, and surround sound follow Android TV Settings.",
    "PC readiness",
    "Gamepad support is not installed.",
    "Audio",
    "Windows default (automatic)",
    "Need to check your connection?",
    "Test the network, device, audio, or gamepad.",
]
BUTTONS = [
    "Advanced Settings",
    "Find devices",
    "Enter IP",
    "Refresh sources",
    "Select area",
    "Start streaming",
    "Stop streaming",
    "Gamepad setup / test",
    "Audio settings",
    "Diagnostics",
    "ORU Padlink",
    "About",
    "Help",
    "Camera",
]
CODE_BOXES = ["Connection code %d / 4" % n for n in range(1, 5)]
RECEIVER_FIELD = "Destination device"


class Session:
    """X server, session bus and accessibility bus of the whole module: pyatspi joins the
    accessibility bus once per process."""

    def __init__(self):
        self.server = gallery_session.XServer()
        self.bus = host_session.SessionBus()
        self.accessibility = atspi_session.AccessibilityBus(self.bus, self.server.display)
        self.reader = atspi_session.Reader(self.bus, self.server.display)

    def close(self):
        self.accessibility.close()
        self.bus.close()
        self.server.close()


SESSION = None



def setUpModule():
    global SESSION
    if not MISSING:
        if PRIVATE:
            host_session.make_lan()
        SESSION = Session()


def tearDownModule():
    if SESSION is not None:
        SESSION.close()


class AccessibilityTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = SESSION
        cls.reader = SESSION.reader
        cls.at = cls.reader.pyatspi


@unittest.skipIf(MISSING, "needs %s" % ", ".join(MISSING))
@unittest.skipUnless(PRIVATE, os.environ.get("ORU_PRIVATE_NETWORK", "no private network"))
class HostAccessibilityTest(AccessibilityTestCase):

    def setUp(self):
        self.host = host_session.Host(HOST, self.session.server, self.session.bus)
        self.addCleanup(self.stop_host)
        self.host.wait_visible()
        self.app = self.reader.wait(lambda: self.reader.application("ORU Stream Host"),
                                    "the Host on the accessibility bus", timeout=30)
        self.frame = self.reader.wait(self.main_frame, "the main window's controls")

    def stop_host(self):
        # The bridge leaves the bus with the window, without a crash or a leak at the end.
        self.assertEqual(host_session.stop_process(self.host.process, grace=20.0), 0,
                         self.host.errors())

    def main_frame(self):
        for index in range(self.app.childCount):
            frame = self.app.getChildAtIndex(index)
            if frame.getRole() == self.at.ROLE_FRAME and frame.name == "ORU Stream Host" and \
                    self.reader.find(frame, self.at.ROLE_PUSH_BUTTON, "Find devices"):
                return frame
        return None

    def find(self, role, name=None, root=None):
        found = self.reader.find(root or self.frame, role, name)
        self.assertIsNotNone(found, "no showing %s named %r" % (role, name))
        return found

    def text_of(self, accessible):
        accessible.clearCache()
        return accessible.queryText().getText(0, -1)

    def name_of(self, accessible):
        accessible.clearCache()
        return accessible.name

    def press(self, accessible):
        action = accessible.queryAction()
        self.assertEqual(action.getName(0), "click")
        self.assertTrue(action.doAction(0))

    def test_every_control_of_the_main_window_reads_with_role_and_name(self):
        self.find(self.at.ROLE_IMAGE)
        for name in LABELS:
            with self.subTest(label=name):
                self.assertEqual(self.text_of(self.find(self.at.ROLE_LABEL, name)), name)
        for name in BUTTONS:
            with self.subTest(button=name):
                self.find(self.at.ROLE_PUSH_BUTTON, name)
        for name in [RECEIVER_FIELD] + CODE_BOXES:
            with self.subTest(entry=name):
                entry = self.find(self.at.ROLE_ENTRY, name)
                self.assertIn(self.at.STATE_EDITABLE, self.reader.states(entry))
        # The source choice is a button named by the chosen source.
        stream_source = self.find(self.at.ROLE_LABEL, "Stream source")
        section = stream_source.parent
        self.assertEqual(section.getChildAtIndex(stream_source.getIndexInParent() + 1).getRole(),
                         self.at.ROLE_PUSH_BUTTON)

        # Screen coordinates: the frame is where the X server has the window, its controls in it.
        geometry = self.host.xdotool("getwindowgeometry", "--shell",
                                     self.host.windows(only_visible=True)[0]).stdout
        fields = dict(line.split("=", 1) for line in geometry.split())
        extents = self.frame.queryComponent().getExtents(self.at.DESKTOP_COORDS)
        self.assertEqual((extents.x, extents.y, extents.width, extents.height),
                         tuple(int(fields[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")))
        find = self.find(self.at.ROLE_PUSH_BUTTON, "Find devices").queryComponent()
        inner = find.getExtents(self.at.DESKTOP_COORDS)
        relative = find.getExtents(self.at.WINDOW_COORDS)
        self.assertEqual((inner.x - extents.x, inner.y - extents.y), (relative.x, relative.y))
        self.assertTrue(0 < relative.x < extents.width and 0 < relative.y < extents.height)
        self.assertGreater(inner.width, 0)

    def test_focus_typing_and_pressing_work_as_the_keyboard_does(self):
        self.reader.listen("object:state-changed:focused")
        boxes = [self.find(self.at.ROLE_ENTRY, name) for name in CODE_BOXES]
        self.assertTrue(boxes[0].queryComponent().grabFocus())
        self.reader.wait(lambda: self.at.STATE_FOCUSED in self.reader.states(boxes[0]),
                         "the first code box focused")
        self.reader.wait(lambda: any(kind == "object:state-changed:focused" and detail == 1 and
                                     source == boxes[0]
                                     for kind, source, detail, _ in self.reader.events),
                         "the focus event of the first code box")

        # A whole code typed into the first box spreads over the four and the focus moves on.
        boxes[0].queryEditableText().setTextContents("ab3d")
        self.reader.wait(lambda: [self.text_of(box) for box in boxes] == ["A", "B", "3", "D"],
                         "the code spread over the boxes")
        self.reader.wait(lambda: self.at.STATE_FOCUSED in self.reader.states(boxes[3]),
                         "the focus in the last box")

        receiver = self.find(self.at.ROLE_ENTRY, RECEIVER_FIELD)
        address = RECEIVER_ADDRESS
        self.assertTrue(receiver.queryEditableText().insertText(0, address, len(address)))
        self.reader.wait(lambda: self.text_of(receiver) == address, "the typed address")

        stop = self.find(self.at.ROLE_PUSH_BUTTON, "Stop streaming")
        status = stop.parent.getChildAtIndex(stop.getIndexInParent() + 1)
        self.assertEqual(status.getRole(), self.at.ROLE_LABEL)
        before = self.text_of(status)
        self.press(self.find(self.at.ROLE_PUSH_BUTTON, "Find devices"))
        self.reader.wait(lambda: self.text_of(status) != before,
                         "the status line after Find devices (was %r)" % before)

    def test_help_sheet_is_a_modal_dialog_above_an_unreachable_window(self):
        find = self.find(self.at.ROLE_PUSH_BUTTON, "Find devices")
        self.assertIn(self.at.STATE_ENABLED, self.reader.states(find))
        self.press(self.find(self.at.ROLE_PUSH_BUTTON, "Help"))
        dialog = self.reader.wait(
            lambda: self.reader.find(self.frame, self.at.ROLE_DIALOG, "ORU Stream Host — Help"),
            "the help sheet")
        self.assertIn(self.at.STATE_MODAL, self.reader.states(dialog))
        self.assertNotIn(self.at.STATE_ENABLED, self.reader.states(find))

        self.press(self.find(self.at.ROLE_PUSH_BUTTON, "Close", root=dialog))
        self.reader.wait(lambda: self.at.STATE_SHOWING not in self.reader.states(dialog),
                         "the sheet closed")
        self.assertIn(self.at.STATE_ENABLED, self.reader.states(find))

    def choose_language(self, language_button, language):
        self.press(language_button)
        item = self.reader.wait(
            lambda: self.reader.find(self.frame, self.at.ROLE_PUSH_BUTTON, language),
            "the language %s offered" % language)
        self.press(item)

    def test_a_language_switch_renames_the_same_objects(self):
        self.reader.listen("object:property-change:accessible-name")
        find = self.find(self.at.ROLE_PUSH_BUTTON, "Find devices")
        language = next(button for button in self.reader.walk(self.frame)
                        if button.getRole() == self.at.ROLE_PUSH_BUTTON and
                        button.name.startswith("Language"))

        self.choose_language(language, "Bahasa Indonesia")
        self.reader.wait(lambda: self.name_of(find) == "Cari perangkat", "the Indonesian name")
        self.assertTrue(any(kind == "object:property-change:accessible-name" and source == find
                            for kind, source, _, _ in self.reader.events))
        self.choose_language(language, "English")
        self.reader.wait(lambda: self.name_of(find) == "Find devices", "the English name again")

    def window_event(self, kind, window):
        return any(event_kind == kind and source == window
                   for event_kind, source, _, _ in self.reader.events)

    def test_a_closed_window_leaves_no_object_answering(self):
        self.reader.listen("window:create", "window:destroy")
        self.press(self.find(self.at.ROLE_PUSH_BUTTON, "About"))
        about = self.reader.wait(
            lambda: next((self.app.getChildAtIndex(i) for i in range(self.app.childCount)
                          if self.app.getChildAtIndex(i) != self.frame), None),
            "the About window on the bus")
        close = self.reader.wait(
            lambda: self.reader.find(about, self.at.ROLE_PUSH_BUTTON, "Close"),
            "the About window's controls")
        self.assertEqual(about.getRole(), self.at.ROLE_FRAME)
        self.reader.wait(lambda: self.window_event("window:create", about),
                         "the About window announced")

        self.press(close)
        self.reader.wait(lambda: self.app.childCount == 1, "the About window gone from the bus")
        self.reader.wait(lambda: self.window_event("window:destroy", about),
                         "the About window's end announced")
        for stale in (about, close):
            stale.clearCache()
            try:
                answers = (list(stale.getState().getStates()), stale.name, stale.childCount)
            except Exception:
                continue  # gone altogether: nothing answers
            self.assertEqual(answers, ([self.at.STATE_DEFUNCT], "", 0))
        self.assertEqual(self.main_frame(), self.frame)


@unittest.skipIf(MISSING, "needs %s" % ", ".join(MISSING))
class GalleryAccessibilityTest(AccessibilityTestCase):

    def setUp(self):
        self.gallery = gallery_session.Gallery(
            GALLERY, self.session.server,
            env_overrides={"DBUS_SESSION_BUS_ADDRESS": self.session.bus.address})
        self.addCleanup(self.gallery.close)
        self.addCleanup(lambda: self.assertEqual(self.gallery.stop(), 0, self.gallery.errors()))
        self.gallery.wait_until_shown()
        app = self.reader.wait(lambda: self.reader.application("ORU Desktop Gallery"),
                               "the gallery on the accessibility bus", timeout=30)
        self.frame = self.reader.wait(
            lambda: app.getChildAtIndex(0) if self.reader.find(
                app.getChildAtIndex(0), self.at.ROLE_SLIDER) else None,
            "the gallery's controls")

    def test_the_slider_offers_its_value(self):
        slider = self.reader.find(self.frame, self.at.ROLE_SLIDER)
        value = slider.queryValue()
        start = self.gallery.state()["slider"]
        self.assertEqual((value.minimumValue, value.maximumValue, value.currentValue),
                         (0, 100, start))
        value.currentValue = 75
        self.gallery.wait_for(lambda s: s["sliderCommitted"] == 75 and s["slider"] == 75,
                              "the value committed")
        self.reader.wait(lambda: (slider.clearCache(), slider.queryValue().currentValue)[1] == 75,
                         "the new value read back")

    def test_the_dialog_is_modal_and_closes_through_its_button(self):
        self.assertIsNone(self.reader.find(self.frame, self.at.ROLE_DIALOG))
        self.reader.find(self.frame, self.at.ROLE_PUSH_BUTTON, "Open dialog").queryAction() \
            .doAction(0)
        dialog = self.reader.wait(
            lambda: self.reader.find(self.frame, self.at.ROLE_DIALOG, "A modal dialog"),
            "the dialog shown")
        self.assertIn(self.at.STATE_MODAL, self.reader.states(dialog))
        self.gallery.wait_for(lambda s: s["dialogOpen"] and s["focused"] == "dialogOk",
                              "the gallery's dialog open")
        self.reader.find(dialog, self.at.ROLE_PUSH_BUTTON, "Close").queryAction().doAction(0)
        self.gallery.wait_for(lambda s: not s["dialogOpen"], "the dialog closed")
        self.reader.wait(lambda: self.at.STATE_SHOWING not in self.reader.states(dialog),
                         "the dialog off the screen")


if __name__ == "__main__":
    unittest.main()

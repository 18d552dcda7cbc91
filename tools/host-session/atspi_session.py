"""The accessibility bus of a private desktop session, and a screen reader's view of it.

The bus launcher runs on the session's own dbus-daemon and starts the accessibility bus; the
AT-SPI registry is activated on that bus when the first program joins it. The reader is
pyatspi, Debian's python3-pyatspi, as screen readers use it; it finds the bus through the
session bus, so DBUS_SESSION_BUS_ADDRESS must name the private one before pyatspi is
imported. Every wait is bounded.
"""

import os
import subprocess
import time

from gallery_session import stop_process, wait_until  # noqa: F401

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
POLL_INTERVAL = 0.05


def missing_tools():
    """What reading the tree needs and is not installed."""
    missing = [] if os.access(LAUNCHER, os.X_OK) else ["at-spi2-core"]
    try:
        import gi  # noqa: F401

        gi.require_version("Atspi", "2.0")
        import pyatspi  # noqa: F401
    except (ImportError, ValueError):
        missing.append("python3-pyatspi")
    return missing


class AccessibilityBus:
    """at-spi-bus-launcher on the session bus `bus`, for an X server on `display`."""

    def __init__(self, bus, display):
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address, DISPLAY=display)
        self.process = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until(self._running, 10.0, "the accessibility bus launcher")

    def _running(self):
        if self.process.poll() is not None:
            raise RuntimeError("the bus launcher ended with %s" % self.process.returncode)
        # Ask for the address only once the launcher owns its name: a call to a name that
        # nobody owns yet makes the session bus start a second launcher by activation, and the
        # two then hand the name, and with it the bus, from one to the other.
        owned = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "org.a11y.Bus"],
            env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
        if owned.returncode != 0 or "true" not in owned.stdout:
            return False
        result = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
             "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
            env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
        return result.returncode == 0 and "unix:" in result.stdout

    def close(self):
        stop_process(self.process)


class Reader:
    """pyatspi on the session of `bus`; import only after the environment names it."""

    def __init__(self, bus, display):
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        os.environ["DISPLAY"] = display
        import pyatspi
        from gi.repository import GLib

        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.events = []

    def pump(self):
        """Delivers the events that arrived."""
        while self.context.iteration(False):
            pass

    def wait(self, predicate, what, timeout=15.0):
        deadline = time.monotonic() + timeout
        while True:
            self.pump()
            try:
                value = predicate()
            except Exception:  # an object may be on its way in or out
                value = None
            if value:
                return value
            if time.monotonic() >= deadline:
                raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
            time.sleep(POLL_INTERVAL)

    def application(self, name):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            if app is not None and app.name == name:
                return app
        return None

    def listen(self, *kinds):
        """Records (type, source, detail1, any_data) of each event of `kinds` from now on."""
        def record(event):
            self.events.append((event.type, event.source, event.detail1, event.any_data))

        self.pyatspi.Registry.registerEventListener(record, *kinds)
        return record

    def states(self, accessible):
        accessible.clearCache()
        return set(accessible.getState().getStates())

    def walk(self, accessible):
        """Every object under `accessible`, depth first, itself first."""
        yield accessible
        for index in range(accessible.childCount):
            child = accessible.getChildAtIndex(index)
            if child is not None:
                yield from self.walk(child)

    def find(self, root, role, name=None, showing=True):
        """The first object of `role` (and `name`) under `root`, shown on screen if asked."""
        for accessible in self.walk(root):
            if accessible.getRole() != role or (name is not None and accessible.name != name):
                continue
            if showing and self.pyatspi.STATE_SHOWING not in self.states(accessible):
                continue
            return accessible
        return None

"""A private X server with the desktop gallery in it, for the window test and the idle benchmark.

The server listens on its Unix socket only (-nolisten tcp). Every wait is bounded, and both
processes are ended by their own ids when the session closes.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

WINDOW_CLASS = "OruDesktopGallery"
# The gallery's window in device-independent pixels; the server runs at 96 DPI, so at scale 1.
WINDOW_SIZE = (1100, 720)
SCREEN = "1280x800x24"
FIRST_DISPLAY = 90
LAST_DISPLAY = 199
START_TIMEOUT = 20.0
POLL_INTERVAL = 0.05


def missing_tools():
    """The programs a session needs that are not installed."""
    return [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(POLL_INTERVAL)


def stop_process(process, grace=5.0):
    """SIGTERM, then SIGKILL after `grace` seconds; returns the exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=grace)
    return process.returncode


class XServer:
    """Xvfb on the first display number that nobody uses."""

    def __init__(self):
        self.process = None
        self.display = None
        for number in range(FIRST_DISPLAY, LAST_DISPLAY + 1):
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists(
                "/tmp/.X11-unix/X%d" % number
            ):
                continue
            if self._start(number):
                return
        raise RuntimeError("no free X display between :%d and :%d" % (FIRST_DISPLAY, LAST_DISPLAY))

    def _start(self, number):
        process = subprocess.Popen(
            ["Xvfb", ":%d" % number, "-screen", "0", SCREEN, "-nolisten", "tcp", "-dpi", "96",
             "-noreset"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        socket_path = "/tmp/.X11-unix/X%d" % number
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if process.poll() is not None:
                # Another server took the number between our look and its start.
                return False
            if os.path.exists(socket_path):
                self.process = process
                self.display = ":%d" % number
                return True
            time.sleep(POLL_INTERVAL)
        stop_process(process)
        return False

    def close(self):
        if self.process is not None:
            stop_process(self.process)
            self.process = None


class Gallery:
    """The gallery on `server`, with its own home and XDG folders and no session bus."""

    def __init__(self, executable, server, exit_after=120, extra_args=(), env_overrides=None):
        self.folder = tempfile.mkdtemp(prefix="oru-gallery-")
        self.state_file = os.path.join(self.folder, "state.json")
        self.screenshot = os.path.join(self.folder, "screenshot.png")
        self.env = session_environment(self.folder, server.display)
        self.env.update(env_overrides or {})
        self.window = None
        self.error_file = os.path.join(self.folder, "stderr.txt")
        with open(self.error_file, "wb") as errors:
            self.process = subprocess.Popen(
                [executable, "--state-file", self.state_file, "--exit-after", str(exit_after),
                 "--screenshot", self.screenshot, *extra_args],
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=errors,
            )

    def state(self):
        """The last state the gallery published, None before the first."""
        try:
            with open(self.state_file, encoding="utf-8") as file:
                return json.load(file)
        except FileNotFoundError:
            return None

    def wait_for(self, predicate, what, timeout=15.0):
        last = {}

        def check():
            if self.process.poll() is not None:
                raise RuntimeError("gallery ended early with %s: %s"
                                   % (self.process.returncode, self.errors()))
            state = self.state()
            last["state"] = state
            return state if state is not None and predicate(state) else None

        try:
            return wait_until(check, timeout, what)
        except TimeoutError as error:
            raise AssertionError("%s; last state: %s" % (error, last.get("state"))) from None

    def wait_until_shown(self):
        """Waits for the first presented frame and the window, and gives it the keyboard."""
        self.wait_for(lambda state: state["frames"] >= 1, "the first frame", timeout=30.0)
        found = self.xdotool("search", "--sync", "--classname", WINDOW_CLASS)
        self.window = found.split()[0]
        self.xdotool("windowfocus", "--sync", self.window)
        return self.window

    def xdotool(self, *args, timeout=15.0):
        result = subprocess.run(
            ["xdotool", *args],
            env=self.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
            check=True,
        )
        return result.stdout

    def capture(self, timeout=15.0):
        """What the X server shows of the window, as xwd writes it."""
        result = subprocess.run(
            ["xwd", "-id", self.window, "-silent"],
            env=self.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
            check=True,
        )
        return result.stdout

    def errors(self):
        """The end of what the gallery wrote to standard error."""
        with open(self.error_file, "rb") as file:
            return file.read().decode("utf-8", "replace")[-4000:]

    def stop(self):
        """Ends the gallery as a session end does; returns its exit status."""
        return stop_process(self.process, grace=20.0)

    def close(self):
        stop_process(self.process)
        shutil.rmtree(self.folder, ignore_errors=True)


def session_environment(folder, display):
    env = dict(os.environ)
    env["DISPLAY"] = display
    env["HOME"] = folder
    for name, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"),
                      ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(folder, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    # No desktop session: the colour scheme falls back to light and nothing reaches the user's bus.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(folder, "no-bus")
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("XAUTHORITY", None)
    return env

"""The real Host in a private desktop session: an X server, a session bus and, when asked, a
notification area (the tray watcher). Used by the end-to-end tests and the start-up
benchmark; every wait is bounded and every process is ended by its own id.
"""

import ctypes
import ctypes.util
import json
import os
import queue
import select
import shutil
import struct
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gallery"))
import gallery_session  # noqa: E402
from gallery_session import stop_process, wait_until  # noqa: E402,F401

WINDOW_CLASS = "OruStreamNativeHostWindow"
ADVANCED_WINDOW_CLASS = "OruStreamAdvancedSettings"
WINDOW_SIZE = (1000, 760)
ITEM_PATH = "/StatusNotifierItem"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"


def missing_tools():
    return gallery_session.missing_tools() + [
        tool for tool in ("dbus-daemon", "gdbus", "xwd") if shutil.which(tool) is None]


class SessionBus:
    """A dbus-daemon of our own; nothing reaches the user's session."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            stop_process(self.process)
            raise RuntimeError("dbus-daemon printed no address")

    def close(self):
        stop_process(self.process)
        self.process.stdout.close()


class TrayWatcher:
    """The notification area's registry; reports each icon that registers."""

    def __init__(self, executable, bus):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.process = subprocess.Popen([executable], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        # The watcher says nothing when it is ready: it is once it owns its name.
        wait_until(lambda: self._owns_name(env), 10.0, "the tray watcher's name")

    def _owns_name(self, env):
        if self.process.poll() is not None:
            raise RuntimeError("the tray watcher ended with %s" % self.process.returncode)
        result = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "org.kde.StatusNotifierWatcher"],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
        return "true" in result.stdout

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.split())

    def next_registration(self, timeout=20.0):
        """The bus name of the next icon that registers."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no icon registered within %.0f s" % timeout)
            try:
                words = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if words and words[0] == "registered":
                return words[1]

    def close(self):
        stop_process(self.process)
        self.process.stdout.close()


class FirstFrameWatch:
    """When the Host's first frame came, by the events that announce it, not by looking.

    The runtime's render trace line is seen through inotify as the Host closes the file, and
    the window's mapping through the X server's structure events on the root window; the Host
    draws its first frame as it shows the window. Each moment is read from the monotonic
    clock as its event arrives, so the figure is the Host's and not a poll step. Without
    inotify or libX11 (ctypes) the caller falls back to looking every millisecond.
    """

    IN_CLOSE_WRITE = 0x08
    MAP_NOTIFY = 19
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
    XEVENT_SIZE = 192

    def __init__(self, trace_path, display):
        self.trace_path = trace_path
        self.trace_at = None
        self.mapped_at = None
        self.inotify = None
        self.display = None
        libc = ctypes.CDLL(None, use_errno=True)
        self.inotify = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.inotify < 0 or libc.inotify_add_watch(
                self.inotify, os.path.dirname(trace_path).encode(), self.IN_CLOSE_WRITE) < 0:
            self.close()
            raise OSError("no inotify watch on the trace folder")
        x11 = ctypes.util.find_library("X11")
        if x11 is None:
            self.close()
            raise OSError("no libX11")
        self.x = ctypes.CDLL(x11)
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_char_p * 2)]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                      ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        # A window that is gone by the time its class is asked for is not ours to care about;
        # the library's own handler would end this process over it.
        self.ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
            lambda display, error: 0)
        self.x.XSetErrorHandler(self.ignore_errors)
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            self.close()
            raise OSError("cannot open display %s" % display)
        self.x.XSelectInput(self.display, self.x.XDefaultRootWindow(self.display),
                            self.SUBSTRUCTURE_NOTIFY_MASK)
        self.x.XFlush(self.display)

    def _class_of(self, window):
        hint = (ctypes.c_char_p * 2)()
        if not self.x.XGetClassHint(self.display, window, ctypes.byref(hint)):
            return ()
        return tuple(name.decode("utf-8", "replace") for name in hint if name)

    def _children_of(self, window):
        root = ctypes.c_ulong()
        parent = ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not self.x.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        return found

    def _is_host_window(self, window, depth=3):
        """Whether `window` is the Host's, or a window manager's frame around it: a
        reparenting manager maps its frame on the root, with the Host's window inside."""
        if WINDOW_CLASS in self._class_of(window):
            return True
        return depth > 0 and any(self._is_host_window(child, depth - 1)
                                 for child in self._children_of(window))

    def _take_events(self):
        now = time.monotonic()
        try:
            if os.read(self.inotify, 4096) and self.trace_at is None and any(
                    WINDOW_CLASS in line for line in read_lines(self.trace_path)):
                self.trace_at = now
        except BlockingIOError:
            pass
        event = ctypes.create_string_buffer(self.XEVENT_SIZE)
        while self.x.XPending(self.display) > 0:
            self.x.XNextEvent(self.display, event)
            kind = struct.unpack_from("i", event.raw, 0)[0]
            # XMapEvent: type, serial, send_event, display, event, window, override_redirect.
            window = struct.unpack_from("Q", event.raw, 40)[0]
            if kind == self.MAP_NOTIFY and self.mapped_at is None and \
                    self._is_host_window(window):
                self.mapped_at = now

    def wait(self, deadline, check_running):
        """Seconds on the monotonic clock at which both had happened, or None at `deadline`."""
        connection = self.x.XConnectionNumber(self.display)
        while self.trace_at is None or self.mapped_at is None:
            check_running()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            # The X library may hold events it read already; they do not wake select.
            if self.x.XPending(self.display) == 0:
                select.select([self.inotify, connection], [], [], min(left, 0.5))
            self._take_events()
        return max(self.trace_at, self.mapped_at)

    def close(self):
        if self.display:
            self.x.XCloseDisplay(self.display)
            self.display = None
        if self.inotify is not None and self.inotify >= 0:
            os.close(self.inotify)
        self.inotify = None


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as file:
            return file.read().splitlines()
    except FileNotFoundError:
        return []


class Host:
    """The Host with its own home and XDG folders on `server` and `bus`."""

    def __init__(self, executable, server, bus, args=(), folder=None, env_overrides=None):
        if os.environ.get("ORU_PRIVATE_NETWORK") != "inside":
            # The Host listens for receivers on every address of the machine.
            raise RuntimeError("run this inside tests/integration/in-private-network.sh")
        self.executable = executable
        self.folder = folder or tempfile.mkdtemp(prefix="oru-host-")
        self.env = gallery_session.session_environment(self.folder, server.display)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        self.env["ORU_DESKTOP_RENDER_TRACE"] = os.path.join(self.folder, "render-trace.txt")
        self.env["LANGUAGE"] = "en"
        self.env.pop("SDL_VIDEODRIVER", None)
        self.env.update(env_overrides or {})
        self.error_file = os.path.join(self.folder, "stderr.txt")
        try:
            self.first_frame = FirstFrameWatch(self.env["ORU_DESKTOP_RENDER_TRACE"],
                                               server.display)
        except OSError:
            self.first_frame = None
        self.started = time.monotonic()
        with open(self.error_file, "ab") as errors:
            self.process = subprocess.Popen([executable, *args], env=self.env,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=errors)

    def run_again(self, *args, timeout=20.0):
        """A second start in the same session; returns its exit code."""
        return subprocess.run([self.executable, *args], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode

    def errors(self):
        with open(self.error_file, "rb") as file:
            return file.read().decode("utf-8", "replace")[-4000:]

    def check_running(self):
        if self.process.poll() is not None:
            raise AssertionError("the Host ended early with %s: %s"
                                 % (self.process.returncode, self.errors()))

    def xdotool(self, *args, check=True, timeout=15.0):
        result = subprocess.run(["xdotool", *args], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("xdotool %s failed: %s" % (args, result.stderr))
        return result

    def windows(self, only_visible, class_name=WINDOW_CLASS):
        args = ["search"] + (["--onlyvisible"] if only_visible else []) + [
            "--classname", class_name]
        result = self.xdotool(*args, check=False)
        return result.stdout.split()

    def visible(self):
        return bool(self.windows(only_visible=True))

    def wait_visible(self, visible=True, timeout=20.0):
        def check():
            self.check_running()
            return self.visible() == visible
        wait_until(check, timeout, "the window to be %s" % ("shown" if visible else "hidden"))

    def trace_lines(self):
        return read_lines(self.env["ORU_DESKTOP_RENDER_TRACE"])

    def wait_first_frame(self, timeout=30.0):
        """Seconds from the start of the process to its first frame: the render trace line
        written and the window shown."""
        deadline = time.monotonic() + timeout
        if self.first_frame is not None:
            try:
                at = self.first_frame.wait(deadline, self.check_running)
            finally:
                self.first_frame.close()
                self.first_frame = None
            if at is None:
                raise TimeoutError("timed out after %.1f s waiting for the first frame" % timeout)
            return at - self.started
        while True:
            self.check_running()
            now = time.monotonic()
            if any(WINDOW_CLASS in line for line in self.trace_lines()) and self.visible():
                return now - self.started
            if now >= deadline:
                raise TimeoutError("timed out after %.1f s waiting for the first frame" % timeout)
            time.sleep(0.001)

    def window(self):
        return wait_until(lambda: self.windows(only_visible=True), 20.0, "the window")[0]

    def capture(self, window=None):
        """The pixels of a window (the main one unless given) as xwd writes them."""
        return subprocess.run(["xwd", "-id", window or self.window(), "-silent"], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=15,
                              check=True).stdout

    def set_color_scheme(self, dark):
        """What a desktop's settings portal announces when the user picks light or dark."""
        subprocess.run(
            ["gdbus", "emit", "--session", "--object-path", "/org/freedesktop/portal/desktop",
             "--signal", "org.freedesktop.portal.Settings.SettingChanged",
             "org.freedesktop.appearance", "color-scheme", "<uint32 %d>" % (1 if dark else 2)],
            env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=10, check=True)

    def screenshot_png(self, window=None):
        return xwd_to_png(self.capture(window))

    def type_keys(self, window, *keys):
        """Keys as the keyboard gives them, to `window` with the input focus."""
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--delay", "30", *keys)

    def open_advanced_settings(self, timeout=20.0):
        """Opens the advanced settings window from the main window with the keyboard (Tab to
        its button, the first control after the window's own surface, and Enter); returns the
        new window, whose keyboard focus starts on the tab of its page."""
        self.type_keys(self.window(), "Tab", "Tab", "Return")
        return wait_until(lambda: self.windows(True, ADVANCED_WINDOW_CLASS), timeout,
                          "the advanced settings window")[0]

    def request(self, word):
        """What the uninstaller or a second start sends the running Host: "wake" or "close"."""
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], "oru-stream-host", "ORUStreamHostV02.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.settimeout(5)
            client.connect(path)
            client.sendall(word.encode("ascii"))

    def gdbus(self, name, path, method, *args):
        result = subprocess.run(
            ["gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
             method, *args],
            env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=15)
        if result.returncode != 0:
            raise AssertionError("gdbus %s failed: %s" % (method, result.stderr))
        return result.stdout

    def wait_exit(self, timeout=20.0):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the Host did not end within %.0f s" % timeout) from None

    def close(self):
        if self.first_frame is not None:
            self.first_frame.close()
            self.first_frame = None
        stop_process(self.process, grace=10.0)
        shutil.rmtree(self.folder, ignore_errors=True)


def xwd_to_png(data):
    """A 24- or 32-bit TrueColor xwd dump (what xwd writes on Xvfb) as PNG bytes."""
    import struct
    import zlib
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolors = fields[19]
    if bits_per_pixel != 32:
        raise ValueError("unexpected xwd pixel size %d" % bits_per_pixel)
    pixels = data[header_size + 12 * ncolors:]
    rows = bytearray()
    for y in range(height):
        row = pixels[y * bytes_per_line:y * bytes_per_line + width * 4]
        rows.append(0)
        if byte_order == 0:  # least significant byte first: B, G, R, unused
            for x in range(0, width * 4, 4):
                rows += bytes((row[x + 2], row[x + 1], row[x]))
        else:
            for x in range(0, width * 4, 4):
                rows += bytes((row[x + 1], row[x + 2], row[x + 3]))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


# The LAN of a test's private network namespace: the PC's end and the receiver's end of one
# veth pair.
LAN_PC_ADDRESS = "10.77.0.1"
LAN_RECEIVER_ADDRESS = "10.77.0.2"


def make_lan():
    """The veth pair between the PC and a receiver, inside the caller's network namespace."""
    for command in (["ip", "link", "add", "oru-pc", "type", "veth", "peer", "name", "oru-tv"],
                    ["ip", "addr", "add", LAN_PC_ADDRESS + "/24", "dev", "oru-pc"],
                    ["ip", "addr", "add", LAN_RECEIVER_ADDRESS + "/24", "dev", "oru-tv"],
                    ["ip", "link", "set", "oru-pc", "up"],
                    ["ip", "link", "set", "oru-tv", "up"]):
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=10)


def routed_local_address(target, port):
    """This machine's address on the route to `target`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.connect((target, port))  # a UDP connect sends nothing
        return probe.getsockname()[0]


def running_engines(folder):
    """Process ids of engines started from a copy inside `folder` (the Host runs the engine
    from its own runtime copy in the engine data folder)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                program = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if program.startswith(folder + os.sep) and \
                    os.path.basename(program) == "oru-engine-host":
                found.append(int(entry))
    return found


def ask_to_stream(cert, key):
    """A receiver's "startCast" to the Host's control server on the LAN, from the receiver's
    own address with its own identity; the Host's answer."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(cert, key)
    request = json.dumps({"product": "ORU Stream Receiver", "command": "startCast",
                          "protocolVersion": 3, "receiverId": "sim-receiver-0001",
                          "receiverName": "ORU Test Receiver", "accessCode": "K7M2",
                          "launchMode": "desktop"}) + "\n"

    def connect():
        try:
            return socket.create_connection((LAN_PC_ADDRESS, 48301), timeout=15,
                                            source_address=(LAN_RECEIVER_ADDRESS, 0))
        except ConnectionRefusedError:
            return None

    # The window can be up a moment before the control server listens.
    raw = wait_until(connect, 15.0, "the Host's control server")
    with raw, context.wrap_socket(raw) as connection:
        connection.sendall(request.encode())
        answer = b""
        while not answer.endswith(b"\n"):
            data = connection.recv(4096)
            if not data:
                break
            answer += data
    return json.loads(answer)

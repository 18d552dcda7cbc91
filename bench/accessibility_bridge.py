#!/usr/bin/python3
"""What publishing the Host's window to screen readers costs.

Usage: accessibility_bridge.py PATH_TO_oru-stream-host [RUNS]
Run it inside tests/integration/in-private-network.sh, with Debian's python3 (pyatspi).

A private desktop session with an accessibility bus (at-spi-bus-launcher, the registry
activated on it); the reader is pyatspi, as screen readers use it. Each run starts the Host
and times, from its window's first frame (the X server's map event and the render trace line,
as host_startup.py takes them), until
  - the application and its window are on the accessibility bus, and
  - the whole main window has been read: every object with its role, name and states, until
    every control of the main window's table is among them.
The reader's own cost of one whole read of the settled tree is measured in the same run, for
comparison. After the last run the Host is left alone for 10 s without listeners, then for
10 s with a screen reader's usual listeners registered, and the CPU time of all its threads
over each span is read (/proc/PID/task/*/schedstat).
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "host-session"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "gallery"))
import atspi_session  # noqa: E402
import host_session  # noqa: E402
from host_startup import cpu_seconds  # noqa: E402

DEFAULT_RUNS = 5
IDLE_SECONDS = 10.0
POLL_SECONDS = 0.002
# Orca's listeners, near enough: what a screen reader asks to hear.
SCREEN_READER_EVENTS = (
    "object:children-changed",
    "object:property-change",
    "object:state-changed",
    "object:text-changed",
    "object:text-caret-moved",
    "object:text-selection-changed",
    "object:value-changed",
    "object:bounds-changed",
    "window:activate",
    "window:deactivate",
    "focus:",
)
# Controls of the main window a reader must have found before the window counts as read.
EXPECTED = {
    "Advanced Settings", "Find devices", "Enter IP", "Refresh sources", "Select area",
    "Start streaming", "Stop streaming", "Gamepad setup / test", "Audio settings",
    "Diagnostics", "ORU Padlink", "About", "Help", "Camera", "Destination device",
    "Connection code 1 / 4", "Connection code 2 / 4", "Connection code 3 / 4",
    "Connection code 4 / 4", "Your PC, on your screen.", "PC readiness",
}
# A reader should have the window as soon as it is drawn; an idle bridge does nothing.
READABLE_LIMIT_S = 0.5
IDLE_CPU_LIMIT_S = 0.02


def main_frame(reader):
    app = reader.application("ORU Stream Host")
    if app is None:
        return None
    for index in range(app.childCount):
        frame = app.getChildAtIndex(index)
        if frame is not None and frame.name == "ORU Stream Host" and frame.childCount > 0:
            return frame
    return None


def read_whole(reader, frame):
    """Every object under the frame, read as a reader does; the names found."""
    names = set()
    for accessible in reader.walk(frame):
        accessible.clearCache()
        accessible.getRole()
        accessible.getState()
        names.add(accessible.name)
    return names


def poll(predicate, deadline):
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except Exception:  # the tree may change under the reader
            value = None
        if value:
            return value, time.monotonic()
        time.sleep(POLL_SECONDS)
    raise RuntimeError("timed out")


def one_run(host_path, session, reader):
    host = host_session.Host(host_path, session.server, session.bus)
    try:
        first_frame = host.started + host.wait_first_frame()
        deadline = time.monotonic() + 30
        frame, on_bus = poll(lambda: main_frame(reader), deadline)
        _, read = poll(lambda: EXPECTED <= read_whole(reader, frame), deadline)
        started = time.monotonic()
        count = sum(1 for _ in reader.walk(frame))
        read_whole(reader, frame)
        walk = time.monotonic() - started
        return host, (on_bus - first_frame, read - first_frame, walk, count)
    except BaseException:
        host.close()
        raise


def idle_cpu(pid):
    before = cpu_seconds(pid)
    time.sleep(IDLE_SECONDS)
    return cpu_seconds(pid) - before


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    host_path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else DEFAULT_RUNS
    missing = host_session.missing_tools() + atspi_session.missing_tools()
    if missing:
        print("accessibility_bridge: needs %s" % " and ".join(missing), file=sys.stderr)
        return 1

    class Session:
        pass

    session = Session()
    session.server = host_session.gallery_session.XServer()
    session.bus = host_session.SessionBus()
    accessibility = atspi_session.AccessibilityBus(session.bus, session.server.display)
    reader = atspi_session.Reader(session.bus, session.server.display)
    figures = []
    try:
        for run in range(runs):
            host, measured = one_run(host_path, session, reader)
            figures.append(measured)
            try:
                if run == runs - 1:
                    time.sleep(2.0)  # the first frame's aftermath
                    quiet = idle_cpu(host.process.pid)
                    reader.listen(*SCREEN_READER_EVENTS)
                    reader.pump()
                    time.sleep(1.0)  # the bridge hears of the listeners
                    reader.pump()
                    listened = idle_cpu(host.process.pid)
                    reader.pump()
            finally:
                host.close()
    finally:
        accessibility.close()
        session.bus.close()
        session.server.close()

    on_bus = statistics.median(f[0] for f in figures)
    read = statistics.median(f[1] for f in figures)
    walk = statistics.median(f[2] for f in figures)
    print("window shown -> on the accessibility bus: median %.3f s over %d runs"
          % (on_bus, len(figures)))
    print("window shown -> whole main window read: median %.3f s, max %.3f s (limit %.1f s)"
          % (read, max(f[1] for f in figures), READABLE_LIMIT_S))
    print("one whole read of the settled window by the reader: median %.3f s for %d objects"
          % (walk, figures[-1][3]))
    print("idle CPU over %.0f s: %.3f s without listeners, %.3f s with a screen reader's "
          "listeners (limit %.2f s)" % (IDLE_SECONDS, quiet, listened, IDLE_CPU_LIMIT_S))
    within = read <= READABLE_LIMIT_S and listened <= IDLE_CPU_LIMIT_S
    print("within limits" if within else "LIMIT EXCEEDED")
    return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())

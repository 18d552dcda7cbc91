"""The installed Host, started from /usr/bin in a private X session, shows its main window with
the class its desktop entry names in StartupWMClass: the class a desktop uses to put the
window under the menu entry's name and icon and to end the start-up cursor. A second start
wakes it and exits with 0; SIGTERM ends it with 0.

Usage: installed_host_window.py <installed desktop entry>
Run inside tests/integration/in-private-network.sh (the Host listens on every address).
"""

import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "host-session"))
import host_session  # noqa: E402

INSTALLED_HOST = "/usr/bin/oru-stream-host"


def desktop_entry_value(path, key):
    with open(path, encoding="utf-8") as file:
        for line in file:
            if line.startswith(key + "="):
                return line.rstrip("\n")[len(key) + 1:]
    raise AssertionError("%s has no %s" % (path, key))


def main():
    missing = host_session.missing_tools()
    if missing:
        raise SystemExit("installed_host_window: missing %s" % " ".join(missing))
    wm_class = desktop_entry_value(sys.argv[1], "StartupWMClass")
    server = host_session.gallery_session.XServer()
    bus = host_session.SessionBus()
    host = None
    try:
        host = host_session.Host(INSTALLED_HOST, server, bus)

        def shown():
            host.check_running()
            found = host.xdotool("search", "--onlyvisible", "--class", wm_class, check=False)
            return found.stdout.split()

        host_session.wait_until(shown, 30.0, "a window of class %s" % wm_class)
        status = host.run_again()
        if status != 0:
            raise AssertionError("a second start exited with %d" % status)
        host.process.send_signal(signal.SIGTERM)
        status = host.wait_exit()
        if status != 0:
            raise AssertionError("the Host ended with %d: %s" % (status, host.errors()))
        print("installed_host_window: window of class %s shown" % wm_class)
    finally:
        if host is not None:
            host.close()
        bus.close()
        server.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What a toolkit window costs while nobody touches it.

Usage: idle_window.py PATH_TO_oru-desktop-gallery [SECONDS]

Starts a private X server and the gallery, lets the window settle, then leaves it alone for
SECONDS (default 10) and prints the gallery's CPU time over that span (the run time of its
threads from /proc/PID/task/*/schedstat) and the frames it presented meanwhile (from its state file). An idle window
should present no frame at all.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "gallery"))
import gallery_session  # noqa: E402

DEFAULT_SECONDS = 10.0
# Exposure and focus events of a new window arrive shortly after its first frame.
SETTLE_SECONDS = 2.0
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """CPU time of the process's threads so far; nanoseconds where the kernel keeps them."""
    try:
        total = 0
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task), encoding="ascii") as file:
                total += int(file.read().split()[0])
        return total / 1e9
    except (FileNotFoundError, ProcessLookupError):
        pass  # a thread ended between the listing and the reading: clock ticks instead
    with open("/proc/%d/stat" % pid, encoding="ascii") as file:
        stat = file.read()
    # The fields after the command name, which may itself hold spaces and parentheses; the
    # first of them is field 3 (state), so utime (14) and stime (15) are at 11 and 12.
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    executable = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) == 3 else DEFAULT_SECONDS
    missing = gallery_session.missing_tools()
    if missing:
        print("idle_window: needs %s" % " and ".join(missing), file=sys.stderr)
        return 1

    server = gallery_session.XServer()
    gallery = None
    try:
        gallery = gallery_session.Gallery(executable, server, exit_after=seconds + 60)
        gallery.wait_until_shown()
        time.sleep(SETTLE_SECONDS)
        frames_before = gallery.state()["frames"]
        cpu_before = cpu_seconds(gallery.process.pid)
        started = time.monotonic()
        time.sleep(seconds)
        cpu_after = cpu_seconds(gallery.process.pid)
        elapsed = time.monotonic() - started
        frames_after = gallery.state()["frames"]
        status = gallery.stop()
        if status != 0:
            print("idle_window: gallery exited with %s:\n%s" % (status, gallery.errors()),
                  file=sys.stderr)
            return 1
        # The state written on the way out counts every frame up to the end.
        frames_after = max(frames_after, gallery.state()["frames"])
        cpu = cpu_after - cpu_before
        print("idle window over %.1f s: CPU %.3f s (%.2f %% of one core), frames presented %d"
              % (elapsed, cpu, 100.0 * cpu / elapsed, frames_after - frames_before))
        return 0
    finally:
        if gallery is not None:
            gallery.close()
        server.close()


if __name__ == "__main__":
    sys.exit(main())

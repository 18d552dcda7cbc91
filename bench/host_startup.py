#!/usr/bin/env python3
"""How fast the Host shows its window, and what it holds in memory while idle.

Usage: host_startup.py PATH_TO_oru-stream-host PATH_TO_oru-tray-watcher [RUNS]

Each run starts the Host in a private desktop session (X server, session bus, notification
area) and times from the start of the process to its first frame: the moment both the
runtime's render trace line was written and the window was shown, each taken from its event
as it arrives (inotify on the trace file, the X server's map event), not from a poll. After
the last run the Host is left alone for 10 s and its resident memory (VmRSS) and the CPU time
of all its threads over those 10 s (nanoseconds from /proc/PID/task/*/schedstat) are read.
The figures are compared with the limits below; the exit status is 1 when one is exceeded.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "host-session"))
import host_session  # noqa: E402

DEFAULT_RUNS = 5
IDLE_SECONDS = 10.0
# What a user notices: the window within half a second, a modest footprint, no idle work.
FIRST_FRAME_LIMIT_S = 0.5
RESIDENT_LIMIT_MB = 96.0
IDLE_CPU_LIMIT_S = 0.02
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def resident_mb(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as file:
        for line in file:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS for %d" % pid)


def cpu_seconds(pid):
    """CPU time of the process's threads so far; nanoseconds where the kernel keeps them."""
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task), encoding="ascii") as file:
                total += int(file.read().split()[0])
        return total / 1e9
    except (FileNotFoundError, ProcessLookupError):
        # A thread that ended between the listing and the reading; clock ticks instead.
        pass
    with open("/proc/%d/stat" % pid, encoding="ascii") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    host_path, watcher_path = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else DEFAULT_RUNS
    missing = host_session.missing_tools()
    if missing:
        print("host_startup: needs %s" % " and ".join(missing), file=sys.stderr)
        return 1
    server = host_session.gallery_session.XServer()
    try:
        times = []
        for run in range(runs):
            bus = host_session.SessionBus()
            watcher = host_session.TrayWatcher(watcher_path, bus)
            host = None
            try:
                # The notification area is up before the Host, as in a desktop session.
                host = host_session.Host(host_path, server, bus)
                times.append(host.wait_first_frame())
                if run == runs - 1:
                    time.sleep(2.0)  # the first frame's aftermath: exposure, focus, fonts
                    cpu_before = cpu_seconds(host.process.pid)
                    time.sleep(IDLE_SECONDS)
                    cpu = cpu_seconds(host.process.pid) - cpu_before
                    resident = resident_mb(host.process.pid)
            finally:
                if host is not None:
                    host.close()
                watcher.close()
                bus.close()
    finally:
        server.close()

    median = statistics.median(times)
    print("first frame: median %.3f s, min %.3f s, max %.3f s over %d runs (limit %.1f s)"
          % (median, min(times), max(times), len(times), FIRST_FRAME_LIMIT_S))
    print("idle after %.0f s: resident %.1f MB (limit %.0f MB), CPU %.3f s over %.0f s (limit %.2f s)"
          % (IDLE_SECONDS + 2, resident, RESIDENT_LIMIT_MB, cpu, IDLE_SECONDS, IDLE_CPU_LIMIT_S))
    within = median <= FIRST_FRAME_LIMIT_S and resident <= RESIDENT_LIMIT_MB and \
        cpu <= IDLE_CPU_LIMIT_S
    print("within limits" if within else "LIMIT EXCEEDED")
    return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())

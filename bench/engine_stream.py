#!/usr/bin/env python3
"""The streaming engine beside ffmpeg on the same screen, in the same run: a 1920x1080 picture
that moves every frame at 30 fps, sent over SRT on loopback and decoded by one and the same
receiver (ffmpeg). For each sender: the frame rate the receiver decodes, the sender's CPU time
per second, and capture-to-received latency, read from the drawing time that
oru-moving-pattern writes into the picture's top row and the receiver's clock when the frame
is decoded (the same machine, the same monotonic clock).

Runs inside a private network namespace (the engine's port is fixed):

    sh tests/integration/in-private-network.sh bench/engine_stream.py \\
        build/release/app/oru-engine-host build/release/bench/oru-moving-pattern
"""

import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "gallery"))
import gallery_session  # noqa: E402

WIDTH, HEIGHT, FPS = 1920, 1080, 30
BITRATE_MBPS = 20
PORT = 48300
TOKEN = 9251432235063317001
WARM_UP_S = 2.0
MEASURE_S = 8.0
BITS, SQUARE = 32, 40
ROW_BYTES = BITS * SQUARE
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def now_ms():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


def read_clock(row):
    """The milliseconds drawn into the top row: one square per bit, white for 1."""
    value = 0
    for bit in range(BITS):
        value = (value << 1) | (row[SQUARE // 2 * ROW_BYTES + bit * SQUARE + SQUARE // 2] > 128)
    return value


def receive(url, sender_pid):
    """Decodes the stream; only the top row is kept. Returns fps, CPU/s, latencies (ms)."""
    receiver = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-fflags", "nobuffer", "-flags", "low_delay",
         "-probesize", "100000", "-analyzeduration", "0", "-threads", "1", "-i", url,
         "-map", "0:v:0", "-vf", "crop=%d:%d:0:0" % (ROW_BYTES, SQUARE), "-f", "rawvideo",
         "-pix_fmt", "gray", "pipe:1"],
        stdout=subprocess.PIPE)
    frame_bytes = ROW_BYTES * SQUARE
    started = time.monotonic()
    measuring_since = None
    cpu_start = 0.0
    frames, latencies = 0, []
    try:
        while True:
            row = receiver.stdout.read(frame_bytes)
            if len(row) < frame_bytes:
                raise RuntimeError("the stream ended")
            arrived = now_ms()
            elapsed = time.monotonic() - started
            if elapsed < WARM_UP_S:
                continue
            if measuring_since is None:
                measuring_since = time.monotonic()
                cpu_start = cpu_seconds(sender_pid)
                continue
            frames += 1
            latencies.append((arrived - read_clock(row)) & 0xFFFFFFFF)
            if time.monotonic() - measuring_since >= MEASURE_S:
                break
        seconds = time.monotonic() - measuring_since
        cpu = (cpu_seconds(sender_pid) - cpu_start) / seconds
        return frames / seconds, cpu, latencies
    finally:
        receiver.kill()
        receiver.wait()


def report(name, fps, cpu, latencies):
    latencies = sorted(latencies)
    print("%-34s %6.1f fps  %5.2f CPU s/s  latency median %4d ms  p95 %4d ms" % (
        name, fps, cpu, statistics.median(latencies), latencies[int(len(latencies) * 0.95)]),
        flush=True)


def passphrase():
    return hashlib.sha256(("oru-srt:%d" % TOKEN).encode()).hexdigest()[:32]


def run_engine(engine, display, folder, preset):
    settings = os.path.join(folder, "encoder-settings-%s.ini" % preset)
    with open(settings, "w") as f:
        f.write("sw_preset=%s\n" % preset)
    status = os.path.join(folder, "status.json")
    if os.path.exists(status):
        os.remove(status)
    sender = subprocess.Popen(
        [engine, "--status-file", status, "--width", str(WIDTH), "--height", str(HEIGHT),
         "--fps", str(FPS), "--bitrate-mbps", str(BITRATE_MBPS), "--video-codec", "h264",
         "--encoder-config", settings, "--audio-device", "default", "--audio-channels", "2",
         "--session-token", str(TOKEN), "--capture-output", "", "--fixed-bitrate"],
        env=dict(os.environ, DISPLAY=display), stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(status) and '"ready"' in open(status).read():
                break
            time.sleep(0.05)
        url = "srt://127.0.0.1:%d?streamid=%d&passphrase=%s&pbkeylen=16&latency=60000" % (
            PORT, TOKEN, passphrase())
        report("oru-engine-host libx264 " + preset, *receive(url, sender.pid))
    finally:
        sender.kill()
        sender.wait()


def run_ffmpeg(display):
    sender = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-framerate", str(FPS),
         "-video_size", "%dx%d" % (WIDTH, HEIGHT), "-i", display, "-c:v", "libx264",
         "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "%dM" % BITRATE_MBPS,
         "-f", "mpegts", "srt://127.0.0.1:%d?mode=listener&latency=60000" % PORT])
    try:
        time.sleep(0.5)
        report("ffmpeg x11grab libx264 ultrafast",
               *receive("srt://127.0.0.1:%d?latency=60000" % PORT, sender.pid))
    finally:
        sender.kill()
        sender.wait()


def main():
    if len(sys.argv) != 3 or os.environ.get("ORU_PRIVATE_NETWORK") != "inside":
        print(__doc__, file=sys.stderr)
        return 2
    engine, pattern = sys.argv[1:]
    gallery_session.SCREEN = "%dx%dx24" % (WIDTH, HEIGHT)
    server = gallery_session.XServer()
    display = server.display
    folder = tempfile.mkdtemp(prefix="oru-engine-bench-")
    painter = None
    try:
        painter = subprocess.Popen([pattern, str(WIDTH), str(HEIGHT), str(FPS)],
                                   env=dict(os.environ, DISPLAY=display))
        time.sleep(1)
        print("%dx%d at %d fps, %d Mbps, %.0f s each, on %d cores" % (
            WIDTH, HEIGHT, FPS, BITRATE_MBPS, MEASURE_S, os.cpu_count()), flush=True)
        run_engine(engine, display, folder, "superfast")
        run_engine(engine, display, folder, "ultrafast")
        run_ffmpeg(display)
    finally:
        if painter is not None:
            painter.kill()
            painter.wait()
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

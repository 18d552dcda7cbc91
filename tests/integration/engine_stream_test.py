"""The streaming engine on its own: a private X server showing a test pattern, a private sound
server playing a tone, and ffmpeg as the receiver over SRT on loopback, inside a private network
namespace because the engine's port is fixed.

Usage: engine_stream_test.py PATH_TO_oru-engine-host [unittest arguments]
"""

import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "gallery"))
import gallery_session  # noqa: E402

ENGINE = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("ORU_ENGINE", "")
PORT = 48300
WIDTH, HEIGHT, FPS = 640, 360, 30
READY_TIMEOUT = 6.0
STOP_LIMIT = 3.0
RECEIVE_SECONDS = 2
TOKEN = 9251432235063317001

MISSING = [tool for tool in ("Xvfb", "openbox", "xprop", "xlogo", "xdotool", "ffmpeg",
                             "pulseaudio", "pacat") if shutil.which(tool) is None]
if os.environ.get("ORU_PRIVATE_NETWORK") != "inside":
    MISSING.append("a private network namespace")
if not ENGINE:
    MISSING.append("the engine's path")

_libc = ctypes.CDLL(None, use_errno=True)
_libc.sem_open.restype = ctypes.c_void_p
_libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.sem_post.argtypes = [ctypes.c_void_p]
_libc.sem_close.argtypes = [ctypes.c_void_p]
SEM_FAILED = ctypes.c_void_p(0).value


def hold_display(display):
    """Keeps an ended X server's display number from other tests until the caller lets go.

    A server that another test starts on the same number would be a display that came back,
    which the engine rightly captures again. Xvfb refuses a number whose lock file names a
    live process, and every test's server search skips it.
    """
    lock = "/tmp/.X%s-lock" % display.lstrip(":")
    try:
        descriptor = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
    except FileExistsError:
        return None
    with os.fdopen(descriptor, "w") as out:
        out.write("%10d\n" % os.getpid())
    return lock


def post_stop(pid):
    """What the Host does to stop the engine: post its stop semaphore."""
    semaphore = _libc.sem_open(("/ORU.Stream.Engine.Stop.%d" % pid).encode(), 0)
    if semaphore in (None, SEM_FAILED) or semaphore == ctypes.c_void_p(-1 & (2**64 - 1)).value:
        return False
    _libc.sem_post(semaphore)
    _libc.sem_close(semaphore)
    return True


def passphrase(token):
    return hashlib.sha256(("oru-srt:%d" % token).encode()).hexdigest()[:32]


def srt_url(token, stream_id=None, key=None):
    return "srt://127.0.0.1:%d?streamid=%s&passphrase=%s&pbkeylen=16&connect_timeout=2000" % (
        PORT, stream_id if stream_id is not None else token, key or passphrase(token))


class SoundServer:
    """A private PulseAudio daemon whose only output, a null sink, plays a 440 Hz tone."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "pulse.sock")
        env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder,
                   XDG_CONFIG_HOME=os.path.join(folder, "config"))
        self.daemon = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-target=stderr", "--log-level=error",
             "-L", "module-null-sink sink_name=oru_tone sink_properties=device.description=Tone",
             "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.server = "unix:" + self.socket
        self.tone = subprocess.Popen(
            "ffmpeg -v error -re -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 "
            "-f s16le - | pacat --format=s16le --rate=48000 --channels=2 -d oru_tone",
            shell=True, env=dict(os.environ, PULSE_SERVER=self.server), start_new_session=True,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        os.killpg(self.tone.pid, signal.SIGKILL)
        self.tone.wait()
        gallery_session.stop_process(self.daemon)


@unittest.skipIf(MISSING, "needs %s" % " and ".join(MISSING))
class EngineStreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="oru-engine-")
        cls.server = gallery_session.XServer()
        # A window manager: applications are found among the windows it manages.
        cls.manager = subprocess.Popen(["openbox", "--sm-disable"],
                                       env=dict(os.environ, DISPLAY=cls.server.display),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.wait_for_manager()
        # The test pattern: black on white, in the screen's top left corner.
        cls.pattern = subprocess.Popen(
            ["xlogo", "-display", cls.server.display, "-geometry", "%dx%d+0+0" % (WIDTH, HEIGHT),
             "-bg", "white", "-fg", "black", "-name", "orupattern"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.sound = SoundServer(cls.folder)
        cls.pattern_window = cls.find_window("orupattern")

    @classmethod
    def tearDownClass(cls):
        cls.sound.close()
        gallery_session.stop_process(cls.pattern)
        gallery_session.stop_process(cls.manager)
        cls.server.close()
        shutil.rmtree(cls.folder, True)

    @classmethod
    def wait_for_manager(cls, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            check = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                   env=dict(os.environ, DISPLAY=cls.server.display),
                                   capture_output=True, text=True)
            if "window id" in check.stdout:
                return
            time.sleep(0.1)
        raise AssertionError("the window manager did not start")

    @classmethod
    def find_window(cls, instance, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--classname", instance],
                                   env=dict(os.environ, DISPLAY=cls.server.display),
                                   capture_output=True, text=True)
            if found.stdout.split():
                return int(found.stdout.split()[0])
            time.sleep(0.1)
        raise AssertionError("no window " + instance)

    def start_engine(self, *capture, display=None, token=TOKEN, codec="h264", channels=2,
                     extra=()):
        self.status = os.path.join(self.folder, "status.json")
        if os.path.exists(self.status):
            os.remove(self.status)
        control = os.path.join(self.folder, "control.json")
        with open(control, "w") as f:
            f.write('{"audioVolume":1.0,"audioMuted":false,"showCursor":true}')
        arguments = [
            ENGINE, "--status-file", self.status, "--width", str(WIDTH), "--height", str(HEIGHT),
            "--fps", str(FPS), "--bitrate-mbps", "4", "--video-codec", codec,
            "--gamepad-backend", "all", "--gamepad-profile", "auto", "--encoder-config",
            os.path.join(self.folder, "encoder-settings.ini"), "--audio-device", "default",
            "--audio-volume", "1.0", "--audio-channels", str(channels), "--control-file", control,
            "--session-token", str(token)] + list(capture or ["--capture-output", ""]) + [
            "--fixed-bitrate", "--show-cursor"] + list(extra)
        env = dict(os.environ, DISPLAY=display or self.server.display,
                   PULSE_SERVER=self.sound.server)
        engine = subprocess.Popen(arguments, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        self.addCleanup(self.end_engine, engine)
        self.wait_status(lambda s: s.get("state") == "ready", READY_TIMEOUT)
        return engine

    def end_engine(self, engine):
        if engine.poll() is None:
            engine.kill()
        engine.wait()
        engine.stderr.close()

    def read_status(self):
        try:
            with open(self.status) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def wait_status(self, condition, timeout):
        deadline = time.monotonic() + timeout
        status = {}
        while time.monotonic() < deadline:
            status = self.read_status()
            if condition(status):
                return status
            time.sleep(0.05)
        self.fail("status never came: %r" % status)

    def stop_engine(self, engine):
        started = time.monotonic()
        self.assertTrue(post_stop(engine.pid))
        try:
            code = engine.wait(timeout=STOP_LIMIT + 2)
        except subprocess.TimeoutExpired:
            self.fail("the engine did not stop")
        self.assertLess(time.monotonic() - started, STOP_LIMIT)
        self.assertEqual(code, 0, engine.stderr.read().decode(errors="replace"))
        self.assertEqual(self.read_status().get("state"), "stopped")

    def receive(self, url=None, seconds=RECEIVE_SECONDS):
        """Decodes the stream for a while: the grey picture's frames, and the sound's level."""
        result = subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "info", "-t", str(seconds), "-i", url or srt_url(TOKEN),
             "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1",
             "-map", "0:a:0", "-af", "volumedetect", "-f", "null", "-"],
            capture_output=True, timeout=seconds + 15)
        frames = len(result.stdout) // (WIDTH * HEIGHT)
        level = re.search(rb"mean_volume: (-?[\d.]+) dB", result.stderr)
        received = result.stderr.split(b"Output #0")[0]
        codecs = re.findall(rb"Stream #0:\d+.*?: (?:Video|Audio): (\w+)", received)
        picture = result.stdout[:WIDTH * HEIGHT]
        brightness = sum(picture) / len(picture) if picture else 0
        return {"frames": frames, "brightness": brightness, "codecs": codecs,
                "level": float(level.group(1)) if level else None, "code": result.returncode}

    def test_a_receiver_with_the_token_gets_picture_and_sound_and_the_status_is_always_whole(self):
        engine = self.start_engine("--capture-output", "", "--capture-x", "0", "--capture-y",
                                   "0", "--capture-width", str(WIDTH), "--capture-height",
                                   str(HEIGHT))
        torn = []
        reading = threading.Event()
        reading.set()

        def read_tightly():
            while reading.is_set():
                try:
                    with open(self.status) as f:
                        text = f.read()
                    json.loads(text)
                except (ValueError, OSError) as error:
                    torn.append(repr(error))

        reader = threading.Thread(target=read_tightly)
        reader.start()
        try:
            got = self.receive()
        finally:
            reading.clear()
            reader.join()
        self.assertEqual(got["codecs"], [b"h264", b"opus"])
        self.assertGreaterEqual(got["frames"], FPS * RECEIVE_SECONDS // 2)
        # The pattern is mostly white: the picture is the screen, not a black stand-in.
        self.assertGreater(got["brightness"], 128)
        self.assertIsNotNone(got["level"])
        self.assertGreater(got["level"], -40.0)
        self.assertEqual(torn, [])
        status = self.wait_status(lambda s: s.get("state") == "reconnecting", 6)
        self.assertEqual(status["width"], WIDTH)
        self.assertEqual(status["codec"], "h264")
        self.stop_engine(engine)

    def test_control_file_changes_take_effect_while_streaming(self):
        engine = self.start_engine()
        self.assertGreater(self.receive(seconds=1)["level"], -40.0)
        control = os.path.join(self.folder, "control.json")
        with open(control + ".tmp", "w") as f:
            f.write('{"audioVolume":1.0,"audioMuted":true,"showCursor":true}')
        os.replace(control + ".tmp", control)
        time.sleep(1.0)
        # Silence: volumedetect's floor for all-zero samples is about -91 dB.
        self.assertLess(self.receive(seconds=1)["level"], -80.0)
        self.stop_engine(engine)

    def test_hdr_hevc_with_surround_sound(self):
        engine = self.start_engine(codec="hevc", channels=6, extra=["--hdr", "--full-range"])
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries",
             "stream=codec_name,profile,pix_fmt,width,height,channels,color_range",
             "-of", "compact=p=0", srt_url(TOKEN)], capture_output=True, text=True, timeout=20)
        # Each stream is listed under its program and again on its own.
        streams = sorted(set(line for line in probe.stdout.splitlines() if line))
        self.assertEqual(len(streams), 2, probe.stderr)
        video, audio = sorted(streams, key=lambda line: "opus" in line)
        self.assertIn("codec_name=hevc", video)
        self.assertIn("profile=Main 10", video)
        self.assertIn("pix_fmt=yuv420p10le", video)
        self.assertIn("color_range=pc", video)
        self.assertIn("width=%d|height=%d" % (WIDTH, HEIGHT), video)
        self.assertIn("codec_name=opus", audio)
        self.assertIn("channels=6", audio)
        self.stop_engine(engine)

    def test_a_caller_without_the_token_gets_nothing(self):
        engine = self.start_engine()
        for url in (srt_url(TOKEN, stream_id=TOKEN + 1),
                    srt_url(TOKEN, key=passphrase(TOKEN + 1)),
                    "srt://127.0.0.1:%d?streamid=%d&connect_timeout=2000" % (PORT, TOKEN)):
            got = self.receive(url, seconds=1)
            self.assertNotEqual(got["code"], 0, url)
            self.assertEqual(got["frames"], 0, url)
        self.assertEqual(self.read_status().get("state"), "ready")
        self.stop_engine(engine)

    def test_garbage_and_a_receiver_that_stops_reading_do_not_hold_up_the_stream(self):
        engine = self.start_engine("--capture-window", str(self.pattern_window))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as garbage:
            for size in (1, 16, 64, 1316, 1500):
                garbage.sendto(os.urandom(size), ("127.0.0.1", PORT))
        # A receiver frozen mid-stream neither reads nor acknowledges.
        frozen = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "quiet", "-i", srt_url(TOKEN),
                                   "-f", "null", "-"])
        self.addCleanup(frozen.wait)
        self.addCleanup(frozen.kill)
        self.wait_status(lambda s: s.get("state") == "streaming", 5)
        frozen.send_signal(signal.SIGSTOP)
        status = self.wait_status(lambda s: s.get("state") == "reconnecting", 8)
        self.assertTrue(status.get("message"))
        got = self.receive()
        self.assertGreaterEqual(got["frames"], FPS * RECEIVE_SECONDS // 2)
        self.assertGreater(got["brightness"], 128)
        self.stop_engine(engine)

    def test_a_covered_window_is_still_captured(self):
        engine = self.start_engine("--capture-window", str(self.pattern_window))
        cover = subprocess.Popen(
            ["xlogo", "-display", self.server.display, "-geometry",
             "%dx%d+0+0" % (WIDTH, HEIGHT), "-bg", "black", "-fg", "black", "-name", "orucover"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(gallery_session.stop_process, cover)
        self.find_window("orucover")
        time.sleep(0.5)
        got = self.receive(seconds=1)
        # The black window lies on top; the stream still shows the white pattern beneath.
        self.assertGreater(got["brightness"], 128)
        self.stop_engine(engine)

    def test_an_application_that_opens_later_is_waited_for(self):
        engine = self.start_engine("--capture-application", "orulater")
        self.wait_status(lambda s: s.get("message") == "waiting", 3)
        later = subprocess.Popen(
            ["xlogo", "-display", self.server.display, "-geometry", "320x200+700+0", "-name",
             "orulater"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(gallery_session.stop_process, later)
        self.wait_status(lambda s: s.get("message") != "waiting", 5)
        gallery_session.stop_process(later)
        self.wait_status(lambda s: s.get("message") == "waiting", 5)
        self.stop_engine(engine)

    def test_an_x_server_that_goes_away_is_an_error_and_the_stop_still_works(self):
        doomed = gallery_session.XServer()
        self.addCleanup(doomed.close)
        engine = self.start_engine(display=doomed.display)
        receiver = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "quiet", "-i", srt_url(TOKEN),
                                     "-f", "null", "-"])
        self.addCleanup(receiver.wait)
        self.addCleanup(receiver.kill)
        self.wait_status(lambda s: s.get("state") == "streaming", 5)
        doomed.close()
        held = hold_display(doomed.display)
        self.assertIsNotNone(held, "another server took the display at once")
        self.addCleanup(os.remove, held)
        status = self.wait_status(lambda s: s.get("state") == "error", 5)
        self.assertTrue(status.get("message"))
        self.stop_engine(engine)

    def test_a_hung_x_server_does_not_hold_up_the_stop(self):
        frozen = gallery_session.XServer()
        self.addCleanup(frozen.close)
        engine = self.start_engine(display=frozen.display)
        receiver = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "quiet", "-i", srt_url(TOKEN),
                                     "-f", "null", "-"])
        self.addCleanup(receiver.wait)
        self.addCleanup(receiver.kill)
        self.wait_status(lambda s: s.get("state") == "streaming", 5)
        # The server stops answering: the stream loop waits in its next capture.
        frozen.process.send_signal(signal.SIGSTOP)
        self.addCleanup(frozen.process.send_signal, signal.SIGCONT)
        time.sleep(0.5)
        self.stop_engine(engine)

    def test_a_refused_command_line_exits_2_with_an_error_status(self):
        status = os.path.join(self.folder, "refused.json")
        result = subprocess.run([ENGINE, "--status-file", status, "--session-token", "1",
                                 "--width", "wide"], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"--width", result.stderr)
        with open(status) as f:
            self.assertEqual(json.load(f)["state"], "error")


if __name__ == "__main__":
    unittest.main()

"""Capture devices with the real daemon: the X11 screen and one window under
Xvfb with openbox, an ALSA input backed by a private PulseAudio playing a
sine tone, published to nginx-rtmp and over SRT; the -l listings.

The peers are started once for the file. What arrived is checked with
ffprobe/ffmpeg: sizes, frame rates, the tone's frequency and duration, and
that audio and video keep together over a minute.
"""
import os
import shutil
import signal
import subprocess
import time
import unittest

import capture_peers
import harness
from harness import FFMPEG, FFPROBE, config_xml, pusher_xml
import nginx_rtmp

SLT = shutil.which("srt-live-transmit") or "/usr/bin/srt-live-transmit"
SCREEN = (640, 480)
TITLE = "Tavrix Capture Term"
TONE_HZ = 440


def tools_available():
    return (capture_peers.x11_available() and nginx_rtmp.available()
            and all(os.access(p, os.X_OK) for p in (FFMPEG, FFPROBE, SLT)))


class SrtReceiver:
    """srt-live-transmit writing what arrives into path, one caller."""

    def __init__(self, path):
        self.path = path
        self.port = harness.free_udp_port()
        self.proc = None

    def start(self):
        with open(self.path, "wb") as out:
            self.proc = subprocess.Popen([SLT, "-a", "no", "srt://127.0.0.1:%d?mode=listener" % self.port,
                                          "file://con"], stdout=out, stderr=subprocess.DEVNULL,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        if not harness.wait_until(lambda: harness.udp_port_bound(self.port), 10):
            raise RuntimeError("srt-live-transmit did not listen")
        return self

    def url(self):
        return "srt://127.0.0.1:%d?streamid=live/cap" % self.port

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)


def stream_info(path, kind):
    """(stream dict, [packet pts in s]) of the first stream of kind ("v" or "a")."""
    _, streams = harness.probe(path)
    r = harness.run_tool([FFPROBE, "-v", "error", "-select_streams", kind + ":0", "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", path])
    pts = [float(v.split(",")[0]) for v in r.stdout.split() if v.split(",")[0] not in ("", "N/A")]
    return streams.get("video" if kind == "v" else "audio"), sorted(pts)


def decoded_mono(path, rate=44100):
    """The first audio stream decoded to mono 16-bit samples at rate."""
    r = subprocess.run(["timeout", "-k", "2", "120", FFMPEG, "-v", "error", "-nostdin", "-i", path, "-map", "0:a:0",
                        "-ac", "1", "-ar", str(rate), "-f", "s16le", "-"], capture_output=True)
    pcm = r.stdout
    return [int.from_bytes(pcm[i:i + 2], "little", signed=True) for i in range(0, len(pcm) - 1, 2)]


def frequency(samples, rate):
    """Zero crossings per second / 2 over the loud part of the signal."""
    loud = [s for s in samples if abs(s) > 1000]
    if len(samples) < rate or len(loud) < len(samples) / 4:
        return 0.0
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2.0 / (len(samples) / float(rate))


@unittest.skipUnless(tools_available(), "needs Xvfb, openbox, xterm, nginx-rtmp, ffmpeg and srt-live-transmit")
class Capture(harness.DaemonTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.display = None
        cls.nginx = None
        cls.pulse = None
        try:
            cls.display = capture_peers.Display("%dx%d" % SCREEN).start()
            cls.display.open_window(TITLE, "50x12")
            cls.nginx = nginx_rtmp.NginxRtmp(os.path.join(cls.dir, "nginx"))
            cls.nginx.start()
            if capture_peers.pulse_available():
                pdir = os.path.join(cls.dir, "pulse")
                os.makedirs(pdir)
                cls.pulse = capture_peers.Pulse(pdir, TONE_HZ).start()
        except BaseException:
            cls.tearDownClass()
            raise
        # Every daemon of this file finds the display and the sound server.
        os.environ["DISPLAY"] = cls.display.name
        if cls.pulse is not None:
            os.environ["PULSE_SERVER"] = "unix:" + cls.pulse.socket

    @classmethod
    def tearDownClass(cls):
        for peer in (cls.pulse, cls.nginx, cls.display):
            if peer is not None:
                peer.stop()
        super().tearDownClass()

    def run_daemon(self, wd, cfg, seconds, during=None):
        """Runs a daemon for about seconds (during(daemon) runs meanwhile) and
        stops it; asserts the stop took at most 2 s and ended with 0."""
        d = self.start_daemon(wd, cfg)
        t0 = time.monotonic()
        if during is not None:
            during(d)
        left = seconds - (time.monotonic() - t0)
        if left > 0:
            time.sleep(left)
        t1 = time.monotonic()
        status = d.stop()
        self.assertLess(time.monotonic() - t1, 2.0, "SIGTERM took too long")
        self.assertEqual(status, 0, self.log(wd)[-3000:])
        return d

    def assert_rate(self, pts, fps, what):
        self.assertGreater(len(pts), 2 * fps, what)
        span = pts[-1] - pts[0]
        self.assertAlmostEqual((len(pts) - 1) / span, fps, delta=fps * 0.1, msg=what)

    def test_screen_to_rtmp(self):
        with harness.Workdir() as wd:
            cfg = config_xml([pusher_xml("screenlive", self.nginx.url("rec", "screen"),
                                         video={"codec": "H264", "framerate": 10})])
            self.run_daemon(wd, cfg, 5)
            paths = self.nginx.recordings("screen")
            self.assertEqual(len(paths), 1)
            video, pts = stream_info(paths[0], "v")
            self.assertEqual((video["codec_name"], video["width"], video["height"]), ("h264", ) + SCREEN)
            self.assert_rate(pts, 10, "screen frame rate")
            self.assertEqual(harness.decode_errors(paths[0]), "")
            # Nothing else was asked for, nothing else is announced.
            self.assertNotIn("audio", harness.probe(paths[0])[1])

    def test_window_to_srt_follows_the_window_through_a_close(self):
        size = self.display.window_size(TITLE)
        with harness.Workdir() as wd:
            rx = SrtReceiver(os.path.join(wd, "win.ts")).start()
            try:
                # A prefix of the title in another case selects the window.
                cfg = config_xml([pusher_xml("window=tavrix%20capture", rx.url(),
                                             video={"codec": "H264", "framerate": 15})])

                def reopen(d):
                    time.sleep(3)
                    # The window closes; a new one of that name (and another
                    # size) comes a second later and capture resumes.
                    self.display.close_window(self.display.windows[0])
                    self.display.windows.pop(0)
                    time.sleep(1)
                    self.display.open_window(TITLE, "70x20")

                self.run_daemon(wd, cfg, 8, reopen)
            finally:
                rx.stop()
            video, pts = stream_info(rx.path, "v")
            self.assertEqual((video["codec_name"], video["width"] // 2 * 2, video["height"] // 2 * 2),
                             ("h264", size[0] // 2 * 2, size[1] // 2 * 2))
            self.assertEqual(harness.decode_errors(rx.path), "")
            log = self.log(wd)
            self.assertIn("window %s closed, looking for it again" % "tavrix capture", log)
            self.assertIn("found again", log)
            # Frames before the close at the configured rate, and again after it.
            before = [t for t in pts if t - pts[0] < 2.5]
            self.assert_rate(before, 15, "window frame rate")
            self.assertGreater(pts[-1] - pts[0], 5.5, "capture did not resume after the window came back")

    def test_two_pushers_share_one_screen_capture(self):
        with harness.Workdir() as wd:
            rx = SrtReceiver(os.path.join(wd, "b.ts")).start()
            try:
                cfg = config_xml([
                    pusher_xml("screenlive", self.nginx.url("rec", "share"), video={"framerate": 10}),
                    pusher_xml("ScreenLive0", rx.url(), video={"framerate": 25, "width": 320, "height": 240}),
                ])
                self.run_daemon(wd, cfg, 4)
            finally:
                rx.stop()
            log = self.log(wd)
            # One capture, opened once, with the first pusher's settings.
            self.assertEqual(log.count("initCapture, screen 0:"), 1, log[-3000:])
            self.assertIn("shared capture sends codec 1 at 640x480", log)
            for path in (self.nginx.recordings("share")[0], rx.path):
                video, pts = stream_info(path, "v")
                self.assertEqual((video["width"], video["height"]), SCREEN)
                self.assert_rate(pts, 10, path)
            self.assertEqual(log.count("captureThread, exit"), 1)

    def test_list_windows_and_why_a_listing_is_empty(self):
        with harness.Workdir() as wd:
            r = harness.run_foreground(["-l", "Window"], wd)
            self.assertEqual(r.returncode, 255)
            self.assertIn("\r\nAvailable window name : \r\n\r\n", r.stdout)
            self.assertIn(TITLE + "\r\n", r.stdout)
            env = dict(os.environ)
            env.pop("DISPLAY")
            r = harness.run_captured([harness.TAVRIX, "-l", "window"], env=env, cwd=wd, timeout=20)
            self.assertEqual(r.returncode, 255)
            self.assertNotIn("Available window name", r.stdout)
            self.assertIn("DISPLAY is not set", r.stderr)
            r = harness.run_foreground(["-l", "videodevice"], wd)
            self.assertEqual(r.returncode, 255)
            self.assertIn("Available video capture device", r.stdout)
            if not any(n.startswith("video") for n in os.listdir("/dev")):
                self.assertIn("no video", r.stderr)

    @unittest.skipUnless(capture_peers.pulse_available(), "needs pulseaudio and the ALSA pulse plugin")
    def test_screen_with_alsa_tone_for_a_minute(self):
        with harness.Workdir() as wd:
            r = harness.run_foreground(["-l", "audiodevice"], wd)
            self.assertIn("name : pulse\r\n", r.stdout)
            rx = SrtReceiver(os.path.join(wd, "tone.ts")).start()
            try:
                cfg = config_xml([pusher_xml("screenlive+audiodevice='pulse'", rx.url(),
                                             video={"codec": "H264", "framerate": 25},
                                             audio={"codec": "AAC", "samplerate": 44100, "channels": 2})])
                t0 = time.monotonic()
                self.run_daemon(wd, cfg, 62)
                wall = time.monotonic() - t0
            finally:
                rx.stop()
            video, vpts = stream_info(rx.path, "v")
            audio, apts = stream_info(rx.path, "a")
            self.assertEqual((audio["codec_name"], int(audio["sample_rate"]), audio["channels"]), ("aac", 44100, 2))
            self.assert_rate(vpts, 25, "video")
            # The tone: its frequency, and as long as the run.
            samples = decoded_mono(rx.path)
            self.assertAlmostEqual(frequency(samples, 44100), TONE_HZ, delta=2)
            seconds = len(samples) / 44100.0
            self.assertGreater(seconds, wall - 4)
            self.assertLess(seconds, wall + 1)
            # Once the sound server has settled (it may drop samples while it
            # starts, and the timeline then moves with them), audio frames
            # follow one another without gaps or overlaps.
            settled = [t for t in apts if t > apts[0] + 3]
            steps = [b - a for a, b in zip(settled, settled[1:])]
            self.assertLess(max(steps), 1024 / 44100.0 + 0.002, "a gap in the audio")
            self.assertGreater(min(steps), 1024 / 44100.0 - 0.002, "audio frames overlap")
            # No drift: the audio timeline is the sample count, so over the
            # minute it may only end as far from the pictures as the sound
            # server's latency and one encoder frame (about 0.2 s here); a
            # clock off by half a per cent would add 0.3 s.
            end_gap = apts[-1] - vpts[-1]
            print("audio starts %.3f s after video, ends %.3f s after it" % (apts[0] - vpts[0], end_gap))
            self.assertLess(abs(end_gap), 0.3, end_gap)
            self.assertEqual(harness.decode_errors(rx.path), "")

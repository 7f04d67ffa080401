"""Audio/video sync and timing through stalls, with the real daemon.

The clips flash white and beep at every whole second; what arrived is decoded
and the flashes are matched with the beeps, so sync is measured on the media
itself and not on what the timestamps claim. Stalls are real: the daemon or
the server frozen with SIGSTOP mid-run.
"""
import os
import signal
import subprocess
import time
import unittest

import harness
from harness import END_LINE, FFMPEG, FFPROBE, START_LINE, X264, config_xml, pusher_xml
import nginx_rtmp
from test_srt_publish import Listener, tools_available as srt_tools_available

FPS = 25
FRAME_MS = 1000 // FPS
SECONDS = 6


def freeze(pid, seconds):
    os.kill(pid, signal.SIGSTOP)
    time.sleep(seconds)
    os.kill(pid, signal.SIGCONT)


@unittest.skipUnless(nginx_rtmp.available(), "needs nginx with the RTMP module")
class RtmpSync(nginx_rtmp.NginxTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clip = os.path.join(cls.dir, "sync.mp4")
        harness.make_sync_clip(cls.clip, SECONDS, X264 + ["-c:a", "aac"])
        # Variable frame rate: 25 fps, a third of that for two seconds, then
        # 25 fps again; every frame keeps its capture time.
        cls.vfr = os.path.join(cls.dir, "vfr.mp4")
        subprocess.run([FFMPEG, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=160x120:rate=25:duration=4", "-vf",
                        "select='not(between(t\\,1\\,3))+not(mod(n\\,3))'", "-fps_mode", "vfr"] + X264 + [cls.vfr],
                       check=True, timeout=60)

    def publish(self, stream, disturb, clip=None, audio=True):
        """Runs one pusher of the clip to rec/<stream>, calling disturb(daemon)
        a second in; returns the recording and how long the run took."""
        clip = clip or self.clip
        dst = self.nginx.url("rec", stream)
        cfg = config_xml([pusher_xml(clip, dst, {"codec": "H264"}, {"codec": "AAC"} if audio else None)])
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [START_LINE % (clip, dst)], 10)
                started = time.monotonic()
                time.sleep(1.0)
                disturb(d)
                self.wait_lines(d, [END_LINE % (clip, dst)], 30)
                took = time.monotonic() - started
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
        self.assertNotIn("tavrix_reconn", log, "a stall of 2 s is not a failure")
        paths = self.nginx.recordings(stream)
        self.assertEqual(len(paths), 1, paths)
        return paths[0], took, log

    def check_recording(self, path):
        probe = harness.probe(path)[1]
        self.assertEqual(int(probe["video"]["nb_read_frames"]), SECONDS * FPS)
        self.assertEqual(harness.decode_errors(path), "")
        times = harness.video_presentation_times(path)
        self.assertEqual(len(times), SECONDS * FPS)
        for a, b in zip(times, times[1:]):
            self.assertGreater(b, a, "presentation times must increase: %s" % times)
        # The timeline is the media's: no gap where the stall was.
        self.assertLessEqual(max(b - a for a, b in zip(times, times[1:])), FRAME_MS + 1)
        offsets = harness.av_offsets(path)
        self.assertGreaterEqual(len(offsets), SECONDS - 1, offsets)
        for off in offsets:
            self.assertLessEqual(abs(off), FRAME_MS, "A/V offsets %s" % offsets)

    def test_daemon_frozen_for_two_seconds(self):
        path, took, _ = self.publish("frozen_daemon", lambda d: freeze(d.pid, 2.0))
        self.check_recording(path)
        # Late frames went at once: the run ends about when the media does.
        self.assertLess(took, SECONDS + 1.5)

    def test_server_frozen_for_two_seconds(self):
        path, took, _ = self.publish("frozen_server", lambda d: freeze(self.nginx.proc.pid, 2.0))
        self.check_recording(path)
        self.assertLess(took, SECONDS + 1.5)

    def test_eight_short_pauses_keep_b_frames_in_order(self):
        def pauses(d):
            for _ in range(8):
                freeze(d.pid, 0.15)
                time.sleep(0.2)
        path, _, _ = self.publish("short_pauses", pauses)
        self.check_recording(path)
        harness.assert_offsets_match(self, harness.presentation_offsets(path), self.clip, 1)

    def test_variable_frame_rate_keeps_its_timing(self):
        path, _, _ = self.publish("vfr", lambda d: None, clip=self.vfr, audio=False)
        want = harness.video_presentation_times(self.vfr)
        spacings = {b - a for a, b in zip(want, want[1:])}
        self.assertTrue({40, 120} <= spacings, "the fixture is not VFR: %s" % sorted(spacings))
        got = harness.video_presentation_times(path)
        self.assertEqual(len(want), len(got))
        base_w, base_g = want[0], got[0]
        for w, g in zip(want, got):
            self.assertLessEqual(abs((g - base_g) - (w - base_w)), 1, "VFR spacing: %s vs %s" % (got, want))


@unittest.skipUnless(srt_tools_available(), "needs ffmpeg, ffprobe and srt-live-transmit")
class SrtSync(harness.DaemonTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clip = os.path.join(cls.dir, "sync.mp4")
        harness.make_sync_clip(cls.clip, SECONDS, X264 + ["-c:a", "aac"])

    def test_daemon_frozen_for_two_seconds(self):
        out = os.path.join(self.dir, "frozen.ts")
        listener = Listener("slt", out).start()
        dst = listener.url()
        cfg = config_xml([pusher_xml(self.clip, dst, {"codec": "H264"}, {"codec": "AAC"})])
        try:
            with harness.Workdir() as wd:
                d = self.start_daemon(wd, cfg)
                try:
                    self.wait_lines(d, [START_LINE % (self.clip, dst)], 10)
                    time.sleep(1.0)
                    freeze(d.pid, 2.0)
                    self.wait_lines(d, [END_LINE % (self.clip, dst)], 30)
                finally:
                    self.assertEqual(d.stop(), 0)
            self.assertTrue(listener.wait(10))
        finally:
            listener.kill()
        self.assertEqual(harness.decode_errors(out), "")
        times = harness.video_presentation_times(out)
        self.assertEqual(len(times), SECONDS * FPS)
        for a, b in zip(times, times[1:]):
            self.assertGreater(b, a)
        offsets = harness.av_offsets(out)
        self.assertGreaterEqual(len(offsets), SECONDS - 1, offsets)
        for off in offsets:
            self.assertLessEqual(abs(off), FRAME_MS, "A/V offsets %s" % offsets)


if __name__ == "__main__":
    unittest.main()

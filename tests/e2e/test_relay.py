"""Relaying pulled streams with the real daemon: every source scheme to the
destinations, passed through where the pusher's settings allow and
transcoded where they differ.

Sources: GStreamer's RTSP server (with Digest, and tunnelled over HTTP),
nginx-rtmp fed by ffmpeg, srt-live-transmit fed by ffmpeg, ffmpeg's mpjpeg
server. Destinations: nginx-rtmp recording every publish, srt-live-transmit
writing what arrives, ffmpeg's RTSP listener. Every output is decoded in
full: no errors, the expected size and rate, audio where the source has it.
"""
import os
import time
import unittest

import harness
import nginx_rtmp
import relay_peers
from harness import START_LINE, X264, config_xml, pusher_xml
from test_srt_publish import Listener
from test_srt_publish import tools_available as srt_tools_available

RUN_SECONDS = 7
FPS = 25
H264 = {"codec": "h264"}
AAC = {"codec": "aac"}


def peers_available():
    return nginx_rtmp.available() and srt_tools_available() and relay_peers.gst_available()


@unittest.skipUnless(peers_available(), "needs nginx-rtmp, ffmpeg, srt-live-transmit and GStreamer's RTSP server")
class Relay(relay_peers.PeersTestCase):
    @classmethod
    def start_peers(cls):
        # x264's default B-frames: the RTMP and SRT sources carry
        # composition offsets.
        cls.clip = os.path.join(cls.dir, "clip.mp4")
        harness.make_clip(cls.clip, "320x240", True, X264 + ["-c:a", "aac"], 6, FPS)
        cls.nginx = cls.peer(nginx_rtmp.NginxRtmp(cls.dir))
        cls.nginx.start()
        cls.gst = cls.peer(relay_peers.GstRtsp()).start()
        cls.peer(relay_peers.rtmp_feeder(cls.clip, cls.nginx.url("live", "src")))
        cls.srt = cls.peer(relay_peers.SrtSource(cls.clip)).start()
        cls.mjpeg = cls.peer(relay_peers.MjpegServer()).start()

    def relay(self, pushers, seconds=RUN_SECONDS):
        """Runs one daemon with the pushers ((src, dst, video, audio) each) for
        seconds once all have started; returns its log."""
        cfg = config_xml([pusher_xml(*p) for p in pushers])
        shown = [START_LINE % (p[0].replace(":%s@" % relay_peers.PASSWORD, ":***@"), p[1]) for p in pushers]
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, shown, 30)
                time.sleep(seconds)
            finally:
                self.assertEqual(d.stop(), 0)
            return self.log(wd)

    def recording(self, stream):
        paths = self.nginx.recordings(stream)
        self.assertEqual(1, len(paths), "one publish of %s: %s" % (stream, paths))
        return paths[0]

    def check_output(self, path, size="320x240", audio=True, codec="h264", seconds=RUN_SECONDS, arrival_times=False,
                     rtsp_listener=False):
        probe = harness.probe(path)[1]
        self.assertIn("video", probe, path)
        v = probe["video"]
        self.assertEqual(codec, v["codec_name"])
        self.assertEqual(size, "%sx%s" % (v["width"], v["height"]))
        # The first key frame may take a GOP (1 s) to come.
        self.assertGreaterEqual(int(v["nb_read_frames"]), (seconds - 2) * FPS)
        self.assertEqual(audio, "audio" in probe, probe.keys())
        if arrival_times:
            # Times that follow arrivals are as steady as the machine: decoded
            # without a frame-rate time base, every picture later than the one
            # before.
            self.assertEqual("", relay_peers.decoding_errors(path))
            times = harness.video_presentation_times(path)
            if rtsp_listener:
                # ffmpeg's RTSP listener stamps every H.264 picture it records
                # with the RTP time of the one before, and the first two alike
                # (its copy does the same with ffmpeg as the sender): the first
                # is no time of ours.
                times = times[1:]
            self.assertTrue(all(b > a for a, b in zip(times, times[1:])), times)
        else:
            self.assertEqual("", harness.decode_errors(path))
        self.assertAlmostEqual(FPS, relay_peers.frame_rate(path), delta=1.5)

    def test_rtsp_with_digest_to_rtmp_passed_through_or_transcoded(self):
        src = self.gst.url("h264aac", digest=True)
        log = self.relay([
            (src, self.nginx.url("rec", "rtsp_same"), H264, AAC),
            (src, self.nginx.url("rec", "rtsp_small"), {"codec": "h264", "width": 320, "height": 180}, AAC),
        ])
        self.check_output(self.recording("rtsp_same"))
        self.check_output(self.recording("rtsp_small"), size="320x180")
        # The pusher asking for the source's own settings gets its frames as
        # they are: one encoder only, for the other pusher.
        self.assertEqual(1, log.count("video passes through (codec 1, 320x240)"), log)
        self.assertEqual(1, log.count("video transcoded from codec 1 320x240 to codec 1 320x180"), log)
        self.assertEqual(2, log.count("audio passes through (codec 4, 44100 Hz, 2 channels)"))
        self.assertNotIn(relay_peers.PASSWORD, log.replace("--password", ""))
        self.assertNotIn("tavrix_reconn", log)

    def test_rtmp_and_srt_sources(self):
        out = os.path.join(self.dir, "rtmp_to_srt.ts")
        listener = Listener("slt", out).start()
        try:
            self.relay([
                (self.nginx.url("live", "src"), listener.url(), H264, AAC),
                (self.srt.url(), self.nginx.url("rec", "srt_src"), H264, AAC),
            ])
            self.assertTrue(listener.wait(10))
        finally:
            listener.kill()
        self.check_output(out, seconds=RUN_SECONDS - 1)
        self.check_output(self.recording("srt_src"), seconds=RUN_SECONDS - 1)

    def test_mjpeg_transcoded_to_h264_with_silence(self):
        # The source has no audio, the pusher asks for some: AAC silence.
        self.relay([(self.mjpeg.url(), self.nginx.url("rec", "mjpeg"), H264, AAC)])
        path = self.recording("mjpeg")
        self.check_output(path, arrival_times=True)
        self.assertEqual("aac", harness.probe(path)[1]["audio"]["codec_name"])
        self.assertEqual([], harness.beep_times(path), "silence")

    def test_mjpeg_without_a_video_codec_cannot_go_to_rtmp(self):
        # JPEG passes through unless the pusher asks for another codec, and
        # RTMP cannot carry it: the pusher ends, logged, and is not retried.
        cfg = config_xml([pusher_xml(self.mjpeg.url(), self.nginx.url("rec", "never"), {"width": 320}, None)])
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                ok = harness.wait_until(lambda: "RTMP carries H.264 or H.265 video, not codec 3" in self.log(wd), 30)
                self.assertTrue(ok, self.log(wd))
            finally:
                self.assertEqual(d.stop(), 0)

    def test_rtsp_to_srt_and_rtsp_over_http_to_rtmp(self):
        out = os.path.join(self.dir, "rtsp_to_srt.ts")
        listener = Listener("slt", out).start()
        try:
            log = self.relay([
                (self.gst.url("h264aac"), listener.url(), H264, AAC),
                # http:// is probed: GStreamer's port answers as an RTSP tunnel.
                (self.gst.http_url("h264aac"), self.nginx.url("rec", "tunnel"), H264, AAC),
            ])
            self.assertTrue(listener.wait(10))
        finally:
            listener.kill()
        self.check_output(out)
        self.check_output(self.recording("tunnel"))
        self.assertIn("/h264aac: connecting (rtsp)", log)
        self.assertNotIn("connecting (mjpeg)", log)

    def test_rtmp_to_rtsp(self):
        out = os.path.join(self.dir, "rtmp_to_rtsp.mkv")
        listener = relay_peers.RtspListener(out).start()
        try:
            self.relay([(self.nginx.url("live", "src"), listener.url(), H264, AAC)])
            self.assertTrue(listener.wait(10))
        finally:
            listener.stop()
        self.check_output(out, seconds=RUN_SECONDS - 1)

    def test_mjpeg_to_rtsp_transcoded_to_h264(self):
        out = os.path.join(self.dir, "mjpeg_to_rtsp.mkv")
        listener = relay_peers.RtspListener(out).start()
        try:
            self.relay([(self.mjpeg.url(), listener.url(), H264, None)])
            self.assertTrue(listener.wait(10))
        finally:
            listener.stop()
        self.check_output(out, audio=False, arrival_times=True, rtsp_listener=True)


if __name__ == "__main__":
    unittest.main()

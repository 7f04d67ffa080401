"""Publishing media files over RTSP (ANNOUNCE/RECORD) with the real daemon.

The receivers are ffmpeg's RTSP listener (which records what it receives,
also from SRTP), GStreamer's RTSP server with RECORD mounts (Basic/Digest,
UDP-only mounts; each medium's elementary stream written as received), and
a capture server of the test's own for what only the wire shows: the ONVIF
metadata track, RTCP sender reports, and the numbers of a reconnected
session. What arrived is checked with ffprobe/ffmpeg.
"""
import os
import re
import struct
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import harness
import rtsp_peers
from harness import END_LINE, FFMPEG, FFPROBE, START_LINE, X264, X265, config_xml, pusher_xml
from rtsp_peers import CaptureServer, FfmpegListener, GstRecordServer

CLIP_SECONDS = 2
FPS = 25
FRAMES = CLIP_SECONDS * FPS
FRAME_MS = 1000 // FPS

MJPEG = ["-c:v", "mjpeg", "-huffman", "default", "-pix_fmt", "yuvj420p", "-q:v", "5"]
CLIPS = {
    "h264_aac.mp4": ("320x240", True, X264 + ["-c:a", "aac"]),
    "hevc_aac.mp4": ("320x240", True, X265 + ["-c:a", "aac"]),
    "mpeg4_aac.mp4": ("352x288", True, ["-c:v", "mpeg4", "-q:v", "5", "-c:a", "aac"]),
    # RTP/JPEG needs the standard Huffman tables.
    "mjpeg_ulaw.avi": ("320x240", True, MJPEG + ["-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"]),
    "aac_only.m4a": (None, True, ["-c:a", "aac"]),
    "g726.wav": (None, True, ["-c:a", "g726", "-ar", "8000", "-ac", "1", "-b:a", "32k"]),
    "g722.wav": (None, True, ["-c:a", "g722", "-ar", "16000", "-ac", "1"]),
    "opus.ogg": (None, True, ["-c:a", "libopus", "-ac", "2"]),
}


def tools_available():
    return all(os.access(p, os.X_OK) for p in (FFMPEG, FFPROBE))


def probe_raw(path, fmt):
    """{codec_type: stream} of an elementary stream file, frames counted."""
    r = harness.run_tool([FFPROBE, "-v", "error", "-f", fmt, "-count_frames", "-show_entries",
                          "stream=codec_type,codec_name,width,height,nb_read_frames", "-of", "csv=p=0:nk=0",
                          path])
    out = {}
    for line in r.stdout.splitlines():
        fields = dict(kv.split("=", 1) for kv in line.split(",") if "=" in kv)
        if "codec_type" in fields:
            out[fields["codec_type"]] = fields
    return out


def decoded_audio(path, rate, fmt=None, fmt_args=()):
    """Mono 16-bit samples of a recording's decoded audio."""
    args = [FFMPEG, "-v", "error", "-nostdin"] + (["-f", fmt] if fmt else []) + list(fmt_args)
    r = subprocess.run(["timeout", "-k", "2", "60"] + args + ["-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
                                                              str(rate), "-f", "s16le", "-"], capture_output=True)
    return struct.unpack("<%dh" % (len(r.stdout) // 2), r.stdout[:len(r.stdout) // 2 * 2])


def tone_hz(samples, rate):
    """Frequency of a clean tone from its zero crossings (the clips carry 1 kHz)."""
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2.0 / (len(samples) / float(rate)) if samples else 0


class RtspCase(harness.DaemonTestCase):
    CLIPS = CLIPS
    CLIP_SECONDS = CLIP_SECONDS
    FPS = FPS

    def source_audio_frames(self, clip):
        return int(harness.probe(self.clips[clip])[1]["audio"]["nb_read_frames"])

    def publish(self, pushers, loops=1, reconn=2, wait=30, runs=1):
        """Runs the daemon until every pusher printed its end line (runs times:
        each run of a pusher ends with one); returns the log."""
        cfg = config_xml([pusher_xml(*p[:4], **(p[4] if len(p) > 4 else {})) for p in pushers], loops=loops,
                         reconn=reconn)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                ends = [END_LINE % (p[0], harness.url_shown(p[1])) for p in pushers]
                self.assertTrue(harness.wait_until(lambda: all(d.stdout().count(e) >= runs for e in ends), wait),
                                d.stdout())
            finally:
                self.assertEqual(d.stop(), 0)
            return self.log(wd)


@unittest.skipUnless(tools_available(), "needs ffmpeg and ffprobe")
class RtspToFfmpeg(RtspCase):
    """ffmpeg's listener: one publisher each, remuxed or decoded."""

    def setUp(self):
        self.listeners = []

    def tearDown(self):
        for lst in self.listeners:
            lst.kill()

    def listener(self, name, out_args=None):
        lst = FfmpegListener(os.path.join(self.dir, name), out_args).start()
        self.listeners.append(lst)
        return lst

    def check(self, lst, video_codec, frames, audio_codec, audio_frames, size=None):
        self.assertTrue(lst.wait(), "the listener saw no end of the session")
        self.assertEqual(lst.log(), "")
        streams = harness.probe(lst.path)[1]
        if video_codec:
            v = streams["video"]
            self.assertEqual(v["codec_name"], video_codec)
            self.assertEqual(int(v["nb_read_frames"]), frames)
            if size:
                self.assertEqual("%sx%s" % (v["width"], v["height"]), size)
        else:
            self.assertNotIn("video", streams)
        a = streams["audio"]
        self.assertEqual(a["codec_name"], audio_codec)
        if audio_frames is not None:
            self.assertAlmostEqual(int(a["nb_read_frames"]), audio_frames, delta=2)
        self.assertEqual(harness.decode_errors(lst.path), "")

    def test_h264_and_hevc_with_aac(self):
        a, b = self.listener("h264.mkv"), self.listener("hevc.mkv")
        h264, hevc = self.clips["h264_aac.mp4"], self.clips["hevc_aac.mp4"]
        log = self.publish([(h264, a.url(), {"codec": "H264"}, {"codec": "AAC"}),
                            (hevc, b.url(), {"codec": "H265"}, {"codec": "AAC"})])
        self.assertNotIn("tavrix_reconn", log)
        self.check(a, "h264", FRAMES, "aac", self.source_audio_frames("h264_aac.mp4"), "320x240")
        self.check(b, "hevc", FRAMES, "aac", self.source_audio_frames("hevc_aac.mp4"), "320x240")
        # B-frames keep their presentation order: the RTP time is the
        # presentation instant.
        times = harness.video_presentation_times(a.path)
        self.assertEqual(times, sorted(times))
        self.assertEqual(len(set(times)), FRAMES)

    def test_mpeg4_with_g711a_and_mjpeg_with_g711u(self):
        # Video without a codec setting passes through as the file has it.
        a, b = self.listener("mpeg4.mkv"), self.listener("mjpeg.mkv")
        mpeg4, mjpeg = self.clips["mpeg4_aac.mp4"], self.clips["mjpeg_ulaw.avi"]
        log = self.publish([(mpeg4, a.url(), {}, {"codec": "G711A"}), (mjpeg, b.url(), {}, {})])
        self.assertNotIn("tavrix_reconn", log)
        self.check(a, "mpeg4", FRAMES, "pcm_alaw", None, "352x288")
        self.check(b, "mjpeg", FRAMES, "pcm_mulaw", None, "320x240")
        for lst in (a, b):
            self.assertAlmostEqual(len(decoded_audio(lst.path, 8000)) / 8000.0, CLIP_SECONDS, delta=0.2)

    def test_audio_only_aac_and_g726_at_32k(self):
        a = self.listener("aac.mkv")
        # Decoded by ffmpeg as RFC 3551 G.726-32 (little-endian code words):
        # a wrong packing would not give back the clip's 1 kHz tone.
        b = self.listener("g726.raw", ["-ac", "1", "-ar", "8000", "-f", "s16le"])
        aac, g726 = self.clips["aac_only.m4a"], self.clips["g726.wav"]
        log = self.publish([(aac, a.url(), None, {"codec": "AAC"}), (g726, b.url(), None, {"bitrate": 32})])
        self.assertIn("a=rtpmap:97 G726-32/8000", log)
        self.check(a, None, 0, "aac", self.source_audio_frames("aac_only.m4a"))
        self.assertTrue(b.wait())
        with open(b.path, "rb") as f:
            raw = f.read()
        samples = struct.unpack("<%dh" % (len(raw) // 2), raw[:len(raw) // 2 * 2])
        # FFmpeg's G.726-32 encoder takes 2048 samples a frame, and the
        # encoder leaves out a last one that is not whole.
        self.assertGreater(len(samples), CLIP_SECONDS * 8000 - 2048)
        self.assertLessEqual(len(samples), CLIP_SECONDS * 8000 + 160)
        self.assertAlmostEqual(tone_hz(samples[800:], 8000), 1000, delta=20)

    def test_g722_and_opus(self):
        a, b = self.listener("g722.mkv"), self.listener("opus.mkv")
        g722, opus = self.clips["g722.wav"], self.clips["opus.ogg"]
        log = self.publish([(g722, a.url(), None, {}), (opus, b.url(), None, {})])
        self.assertIn("a=rtpmap:9 G722/8000", log)
        self.assertIn("a=rtpmap:97 opus/48000/2", log)
        self.check(a, None, 0, "adpcm_g722", None)
        self.check(b, None, 0, "opus", None)
        for lst, rate in ((a, 16000), (b, 48000)):
            samples = decoded_audio(lst.path, rate)
            self.assertAlmostEqual(len(samples) / float(rate), CLIP_SECONDS, delta=0.2)
            self.assertAlmostEqual(tone_hz(samples[rate // 10:], rate), 1000, delta=20)

    def test_srtp_to_ffmpeg_and_the_keys_stay_out_of_the_log(self):
        a = self.listener("srtp.mkv")
        clip = self.clips["h264_aac.mp4"]
        log = self.publish([(clip, a.url(), {"codec": "H264"}, {"codec": "AAC"}, {"srtp": 1})])
        self.check(a, "h264", FRAMES, "aac", self.source_audio_frames("h264_aac.mp4"))
        self.assertIn("RTP/SAVP", log)
        self.assertEqual(log.count("the SRTP keys travel in clear text"), 1)
        keys = re.findall(r"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:(\S+)", log)
        self.assertEqual(len(keys), 2, "one crypto line per track")
        self.assertTrue(all(k == "***" for k in keys), keys)

    def test_audio_and_video_stay_in_sync(self):
        clip = os.path.join(self.dir, "sync.mp4")
        harness.make_sync_clip(clip, 5, X264 + ["-c:a", "aac"])
        a = self.listener("sync.mkv")
        self.publish([(clip, a.url(), {"codec": "H264"}, {"codec": "AAC"})])
        self.assertTrue(a.wait())
        offsets = harness.av_offsets(a.path)
        self.assertGreaterEqual(len(offsets), 4, offsets)
        for off in offsets:
            self.assertLessEqual(abs(off), FRAME_MS, "A/V offsets %s" % offsets)


@unittest.skipUnless(tools_available() and rtsp_peers.gst_available(), "needs ffmpeg and GStreamer's RTSP server")
class RtspToGstreamer(RtspCase):
    """GStreamer's RECORD server, started once for the class."""

    MOUNTS = {
        "avc": (["H264", "MPEG4-GENERIC"], False),
        "hevc": (["H265", "MPEG4-GENERIC"], False),
        "mp4v": (["MP4V-ES", "PCMA"], False),
        "jpeg": (["JPEG", "PCMU"], False),
        "auth": (["H264", "MPEG4-GENERIC"], False),
        "udp": (["H264", "MPEG4-GENERIC"], True),
        "aonly": (["MPEG4-GENERIC"], False),
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = GstRecordServer(cls.dir, cls.MOUNTS)
        try:
            cls.server.start()
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()

    def check_video(self, name, ext, fmt, codec, frames):
        self.assertTrue(self.server.wait_recorded(name), self.server.output())
        path = self.server.file(name, 0, ext)
        v = probe_raw(path, fmt)["video"]
        self.assertEqual(v["codec_name"], codec)
        self.assertEqual(int(v["nb_read_frames"]), frames)
        self.assertEqual(harness.decode_errors(path, fmt), "")

    def check_aac(self, name, index, frames):
        path = self.server.file(name, index, "aac")
        a = probe_raw(path, "aac")["audio"]
        self.assertAlmostEqual(int(a["nb_read_frames"]), frames, delta=2)
        self.assertEqual(harness.decode_errors(path, "aac"), "")

    def check_g711(self, name, ext, fmt):
        samples = decoded_audio(self.server.file(name, 1, ext), 8000, fmt, ["-ar", "8000", "-ac", "1"])
        self.assertAlmostEqual(len(samples) / 8000.0, CLIP_SECONDS, delta=0.2)
        self.assertAlmostEqual(tone_hz(samples[800:], 8000), 1000, delta=20)

    def test_h264_and_hevc_with_aac(self):
        h264, hevc = self.clips["h264_aac.mp4"], self.clips["hevc_aac.mp4"]
        log = self.publish([(h264, self.server.url("avc"), {"codec": "H264"}, {"codec": "AAC"}),
                            (hevc, self.server.url("hevc"), {"codec": "H265"}, {"codec": "AAC"})])
        self.assertNotIn("tavrix_reconn", log)
        self.check_video("avc", "h264", "h264", "h264", FRAMES)
        self.check_aac("avc", 1, self.source_audio_frames("h264_aac.mp4"))
        self.check_video("hevc", "h265", "hevc", "hevc", FRAMES)
        self.check_aac("hevc", 1, self.source_audio_frames("hevc_aac.mp4"))

    def test_mpeg4_with_g711a_and_mjpeg_with_g711u(self):
        mpeg4, mjpeg = self.clips["mpeg4_aac.mp4"], self.clips["mjpeg_ulaw.avi"]
        log = self.publish([(mpeg4, self.server.url("mp4v"), {}, {"codec": "G711A"}),
                            (mjpeg, self.server.url("jpeg"), {}, {})])
        self.assertNotIn("tavrix_reconn", log)
        self.check_video("mp4v", "m4v", "m4v", "mpeg4", FRAMES)
        self.check_g711("mp4v", "alaw", "alaw")
        self.check_video("jpeg", "mjpeg", "mjpeg", "mjpeg", FRAMES)
        self.check_g711("jpeg", "ulaw", "mulaw")

    def test_digest_and_a_mount_that_allows_only_udp(self):
        clip = self.clips["h264_aac.mp4"]
        log = self.publish([(clip, self.server.url("auth", digest=True), {"codec": "H264"}, {"codec": "AAC"}),
                            (clip, self.server.url("udp"), {"codec": "H264"}, {"codec": "AAC"})])
        self.assertNotIn("tavrix_reconn", log)
        self.assertIn("pusher 1: %s recording, RTP over TCP" % harness.url_shown(self.server.url("auth", True)), log)
        self.assertIn("pusher 2: %s recording, RTP over UDP" % self.server.url("udp"), log)
        self.assertNotIn(GstRecordServer.PASSWORD, log)
        for name in ("auth", "udp"):
            self.check_video(name, "h264", "h264", "h264", FRAMES)
            self.check_aac(name, 1, self.source_audio_frames("h264_aac.mp4"))

    def test_wrong_password_keeps_retrying_and_sigterm_ends_it(self):
        aac, clip = self.clips["aac_only.m4a"], self.clips["h264_aac.mp4"]
        wrong = self.server.url("auth", digest=True, password="wrong-one")
        cfg = config_xml([pusher_xml(aac, self.server.url("aonly"), None, {"codec": "AAC"}),
                          pusher_xml(clip, wrong, {"codec": "H264"}, {"codec": "AAC"})], reconn=1)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [END_LINE % (aac, self.server.url("aonly"))], 30)
                failed = "(127.0.0.1:%d): authentication failed" % self.server.digest
                self.assertTrue(harness.wait_until(lambda: self.log(wd).count(failed) >= 2, 20), self.log(wd))
            finally:
                t0 = time.monotonic()
                status = d.stop()
                took = time.monotonic() - t0
            log = self.log(wd)
        self.assertEqual(status, 0)
        self.assertLess(took, 2.0)
        self.assertNotIn("wrong-one", log)
        self.assertIn(harness.url_shown(wrong), log)
        self.assertTrue(self.server.wait_recorded("aonly"))
        self.check_aac("aonly", 0, self.source_audio_frames("aac_only.m4a"))


@unittest.skipUnless(tools_available(), "needs ffmpeg and ffprobe")
class RtspOnTheWire(RtspCase):
    """The capture server: RTP and RTCP as they arrive."""

    def test_metadata_track_and_sender_reports(self):
        server = CaptureServer().start()
        try:
            clip = self.clips["h264_aac.mp4"]
            t0 = time.time()
            self.publish([(clip, server.url(), {"codec": "H264"}, {"codec": "AAC"}, {"metadata": 1})], loops=3)
            sessions = server.snapshot()
        finally:
            server.stop()
        self.assertEqual(len(sessions), 1)
        s = sessions[0]
        announce = [b for m, _, b in s.requests if m == "ANNOUNCE"][0]
        self.assertIn("m=application 0 RTP/AVP 98\r\na=rtpmap:98 vnd.onvif.metadata/90000", announce)
        self.assertIn("s=%s\r\n" % server.url(), announce)
        by_channel = {}
        for _, ch, pkt in s.packets:
            by_channel.setdefault(ch, []).append(pkt)
        self.assertEqual(sorted(by_channel), [0, 1, 2, 3, 4, 5])

        # One event document per frame interval over the whole media (three
        # plays of the clip), each in packets of one timestamp.
        docs, stamps, current = [], [], b""
        for pkt in by_channel[4]:
            marker, pt, _, ts, _, payload = rtsp_peers.rtp_fields(pkt)
            self.assertEqual(pt, 98)
            current += payload
            if marker:
                docs.append(current)
                stamps.append(ts)
                current = b""
        # At least one per frame interval of the video, and those of the
        # few AAC frames by which each play's audio outlasts its video.
        self.assertGreaterEqual(len(docs), 3 * CLIP_SECONDS * FPS)
        self.assertLessEqual(len(docs), 3 * (CLIP_SECONDS * FPS + 3))
        self.assertEqual({(b - a) % 2 ** 32 for a, b in zip(stamps, stamps[1:])}, {90000 // FPS})
        for doc in (docs[0], docs[-1]):
            root = ET.fromstring(doc)
            self.assertEqual(root.tag, "{http://www.onvif.org/ver10/schema}MetadataStream")
            msg = root.find(".//{http://www.onvif.org/ver10/schema}Message")
            utc = msg.get("UtcTime")
            self.assertTrue(utc.endswith("Z"), utc)
            when = time.mktime(time.strptime(utc, "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
            self.assertLess(abs(when - t0), 15)

        # Sender reports: the first before each track's first packet, with
        # that packet's timestamp; the NTP/RTP pairs of successive reports
        # advance together at the track's clock rate.
        clocks = {0: 90000, 2: 48000, 4: 90000}
        for rtp_ch, clock in clocks.items():
            reports = [rtsp_peers.sender_reports(p) for p in by_channel[rtp_ch + 1]]
            self.assertTrue(all(reports), "only sender reports on channel %d" % (rtp_ch + 1))
            self.assertGreaterEqual(len(reports), 2, "a report every few seconds")
            first = rtsp_peers.rtp_fields(by_channel[rtp_ch][0])
            self.assertEqual(reports[0][2], first[3])
            self.assertEqual(reports[0][0], first[4], "the SSRC of the track")
            order = [(t, ch) for t, ch, _ in s.packets if ch in (rtp_ch, rtp_ch + 1)]
            self.assertEqual(order[0][1], rtp_ch + 1, "a report goes first")
            for (_, n1, r1, _, _), (_, n2, r2, _, _) in zip(reports, reports[1:]):
                media = ((r2 - r1) % 2 ** 32) / float(clock)
                self.assertAlmostEqual(n2 - n1, media, delta=0.002,
                                       msg="channel %d: NTP moved %.4f s, RTP %.4f s" % (rtp_ch, n2 - n1, media))

    def test_server_closing_after_record_reconnects_with_new_numbers(self):
        server = CaptureServer(close_after=1, hold=1.0).start()
        try:
            clip = self.clips["h264_aac.mp4"]
            log = self.publish([(clip, server.url(), {"codec": "H264"}, {"codec": "AAC"})], loops=2, reconn=2,
                               runs=2)
            sessions = server.snapshot()
        finally:
            server.stop()
        self.assertEqual(len(sessions), 2, log)
        first, second = sessions
        # Whichever notices first: the receive thread or a send.
        self.assertTrue("the server closed the session" in log or "interleaved send failed" in log, log)
        self.assertEqual(log.count("tavrix_reconn, enter"), 1)
        # The restart waits reconn_interval after the failure.
        self.assertGreaterEqual(second.recorded_at - first.closed_at, 1.9)
        for ch in (0, 2):
            a = [rtsp_peers.rtp_fields(p) for t, c, p in first.packets if c == ch]
            b = [rtsp_peers.rtp_fields(p) for t, c, p in second.packets if c == ch]
            self.assertTrue(a and b)
            self.assertNotEqual(a[0][4], b[0][4], "a new SSRC")
            self.assertNotEqual((a[-1][2] + 1) % 65536, b[0][2], "sequence numbers start afresh")
            self.assertEqual([(x[2] - b[0][2]) % 65536 for x in b], list(range(len(b))))


if __name__ == "__main__":
    unittest.main()

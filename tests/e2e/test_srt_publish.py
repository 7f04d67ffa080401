"""Publishing media files over SRT with the real daemon.

The receivers are srt-live-transmit, which writes the transport stream byte
for byte (so PIDs, tables and continuity counters can be read directly), and
ffmpeg's SRT listener, which remuxes what it receives. What arrived is checked
with ffprobe/ffmpeg.
"""
import os
import shutil
import signal
import subprocess
import unittest

import harness
from harness import END_LINE, FFMPEG, FFPROBE, START_LINE, X264, X265, config_xml, pusher_xml

SLT = shutil.which("srt-live-transmit") or "/usr/bin/srt-live-transmit"

CLIP_SECONDS = 2
FPS = 25
FRAMES = CLIP_SECONDS * FPS

# name -> (size or None, has audio, ffmpeg output arguments)
CLIPS = {
    # x264's defaults include B-frames: frames come in decode order.
    "h264_aac.mp4": ("320x240", True, X264 + ["-c:a", "aac"]),
    "hevc_aac.mp4": ("320x240", True, X265 + ["-c:a", "aac"]),
    "mpeg4_aac.mp4": ("352x288", True, ["-c:v", "mpeg4", "-q:v", "5", "-c:a", "aac"]),
    "aac_only.m4a": (None, True, ["-c:a", "aac"]),
}


def tools_available():
    return all(os.access(p, os.X_OK) for p in (FFMPEG, FFPROBE, SLT))


class Listener:
    """One SRT listener on 127.0.0.1 in its own process group, writing to path.

    kind "slt": srt-live-transmit, raw bytes; kind "ffmpeg": ffmpeg, remuxed.
    Both end by themselves once the caller disconnects.
    """

    def __init__(self, kind, path):
        self.kind = kind
        self.path = path
        self.port = harness.free_udp_port()
        self.proc = None

    def start(self):
        uri = "srt://127.0.0.1:%d?mode=listener" % self.port
        if self.kind == "slt":
            argv = [SLT, "-a", "no", uri, "file://con"]
        else:
            argv = [FFMPEG, "-v", "error", "-nostdin", "-y", "-i", uri, "-c", "copy", "-f", "mpegts", self.path]
        out = open(self.path, "wb") if self.kind == "slt" else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                         start_new_session=True)
        finally:
            if out is not subprocess.DEVNULL:
                out.close()
        if not harness.wait_until(lambda: harness.udp_port_bound(self.port), 10):
            raise RuntimeError("SRT listener on port %d did not come up" % self.port)
        return self

    def url(self, streamid="live/test"):
        return "srt://127.0.0.1:%d?streamid=%s" % (self.port, streamid)

    def wait(self, timeout=15):
        """True when the listener ended by itself (the caller left)."""
        try:
            self.proc.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def interrupt(self):
        """Ends the listener as Ctrl-C would; its connection closes."""
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
            if not self.wait(5):
                self.kill()

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=5)


def ts_packets(path):
    with open(path, "rb") as f:
        data = f.read()
    return [data[i:i + 188] for i in range(0, len(data) - 187, 188)]


def pid_of(pkt):
    return ((pkt[1] & 0x1F) << 8) | pkt[2]


def continuity_errors(packets):
    """Packets whose continuity counter does not follow the previous one of
    their PID. A packet without payload (adaptation field only, a PCR of its
    own) repeats the counter (ISO/IEC 13818-1 2.4.3.3)."""
    last = {}
    errors = 0
    for p in packets:
        pid, cc = pid_of(p), p[3] & 0x0F
        payload = (p[3] & 0x10) != 0
        if pid in last and cc != ((last[pid] + 1) % 16 if payload else last[pid]):
            errors += 1
        last[pid] = cc
    return errors


@unittest.skipUnless(tools_available(), "needs ffmpeg, ffprobe and srt-live-transmit")
class SrtPublish(harness.DaemonTestCase):
    CLIPS = CLIPS
    CLIP_SECONDS = CLIP_SECONDS
    FPS = FPS

    def setUp(self):
        self.listeners = []

    def tearDown(self):
        for lst in self.listeners:
            lst.kill()

    # -- helpers ------------------------------------------------------------

    def listener(self, kind, name):
        lst = Listener(kind, os.path.join(self.dir, name)).start()
        self.listeners.append(lst)
        return lst

    def source_audio_frames(self, clip):
        return int(harness.probe(self.clips[clip])[1]["audio"]["nb_read_frames"])

    def check_raw_ts(self, path, video, audio):
        """The fixed layout as written by the daemon: tables first, PIDs, counters."""
        packets = ts_packets(path)
        self.assertGreater(len(packets), 2)
        self.assertTrue(all(p[0] == 0x47 for p in packets), "lost TS sync")
        self.assertEqual([pid_of(p) for p in packets[:2]], [0x0000, 0x0020], "PAT and PMT come first")
        self.assertEqual([p[3] & 0x0F for p in packets[:2]], [0, 0], "counters start at 0")
        want = {0x0000, 0x0020} | ({0x0100} if video else set()) | ({0x0101} if audio else set())
        self.assertEqual({pid_of(p) for p in packets}, want)
        self.assertEqual(continuity_errors(packets), 0)
        return packets

    def check_streams(self, path, video_codec, frames, audio_frames, pids=True):
        programs, streams = harness.probe(path)
        self.assertEqual(len(programs), 1, programs)
        want_streams = (1 if video_codec else 0) + (1 if audio_frames else 0)
        self.assertEqual(programs[0]["nb_streams"], want_streams)
        if video_codec:
            v = streams.get("video")
            self.assertIsNotNone(v, streams)
            self.assertEqual(v["codec_name"], video_codec)
            self.assertEqual(int(v["nb_read_frames"]), frames)
            if pids:
                self.assertEqual(v["id"], "0x100")
        else:
            self.assertNotIn("video", streams)
        if audio_frames:
            a = streams.get("audio")
            self.assertIsNotNone(a, streams)
            self.assertEqual(a["codec_name"], "aac")
            self.assertEqual(int(a["sample_rate"]), 48000)
            # The demuxer's AAC priming frame may or may not be delivered.
            self.assertAlmostEqual(int(a["nb_read_frames"]), audio_frames, delta=2)
            if pids:
                self.assertEqual(a["id"], "0x101")
        self.assertEqual(harness.decode_errors(path), "")

    # -- tests --------------------------------------------------------------

    def test_h264_and_hevc_with_aac_played_twice(self):
        h264, hevc = self.clips["h264_aac.mp4"], self.clips["hevc_aac.mp4"]
        raw = self.listener("slt", "h264.ts")
        remux = self.listener("ffmpeg", "hevc.ts")
        # The stream id is taken whole, "&" and later parameters included.
        dst_a = raw.url("#!::r=live/a,m=publish&latency=200")
        dst_b = remux.url("live/b")
        cfg = config_xml([pusher_xml(h264, dst_a, {"codec": "H264"}, {"codec": "AAC"}),
                      pusher_xml(hevc, dst_b, {"codec": "H265"}, {"codec": "AAC"})], loops=2)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [END_LINE % (h264, dst_a), END_LINE % (hevc, dst_b)], 30)
                self.assertTrue(raw.wait() and remux.wait(), "the listeners saw no end of the connection")
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
        self.assertNotIn("tavrix_reconn", log)

        packets = self.check_raw_ts(raw.path, video=True, audio=True)
        # Tables are repeated every 2 s during the ~4 s of two plays.
        self.assertGreaterEqual(sum(1 for p in packets if pid_of(p) == 0), 2)
        self.check_streams(raw.path, "h264", 2 * FRAMES, 2 * self.source_audio_frames("h264_aac.mp4"))
        # B-frames keep their presentation offsets (PTS - DTS), key frames
        # included: the parameter sets in front of a key frame start its
        # access unit and must carry its time stamps. Offsets rather than the
        # decoded order are compared, since send jitter moves decode times.
        harness.assert_offsets_match(self, harness.presentation_offsets(raw.path), h264, 2)

        self.check_streams(remux.path, "hevc", 2 * FRAMES, 2 * self.source_audio_frames("hevc_aac.mp4"),
                           pids=False)

    def test_mpeg4_transcoded_and_audio_only(self):
        mpeg4, aac = self.clips["mpeg4_aac.mp4"], self.clips["aac_only.m4a"]
        remux = self.listener("ffmpeg", "mpeg4.ts")
        raw = self.listener("slt", "aac.ts")
        dst_a, dst_b = remux.url("live/m4"), raw.url("live/aac")
        cfg = config_xml([pusher_xml(mpeg4, dst_a, {"codec": "H264"}, {"codec": "AAC"}),
                      pusher_xml(aac, dst_b, None, {"codec": "AAC"})])
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [END_LINE % (mpeg4, dst_a), END_LINE % (aac, dst_b)], 30)
                self.assertTrue(raw.wait() and remux.wait(), "the listeners saw no end of the connection")
            finally:
                self.assertEqual(d.stop(), 0)
        self.check_streams(remux.path, "h264", FRAMES, self.source_audio_frames("mpeg4_aac.mp4"), pids=False)

        packets = self.check_raw_ts(raw.path, video=False, audio=True)
        pmt = packets[1]
        self.assertEqual(pmt[7], 18, "section_length of one stream")
        self.assertEqual(((pmt[13] & 0x1F) << 8) | pmt[14], 0x0101, "PCR_PID of an audio-only program")
        self.check_streams(raw.path, None, 0, self.source_audio_frames("aac_only.m4a"))

    def test_new_listener_gets_fresh_tables_after_reconnect(self):
        clip = self.clips["h264_aac.mp4"]
        first = self.listener("slt", "first.ts")
        dst = first.url("live/reconn")
        cfg = config_xml([pusher_xml(clip, dst, {"codec": "H264"}, {"codec": "AAC"})], loops=1, reconn=2)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [START_LINE % (clip, dst)], 10)
                self.assertTrue(harness.wait_until(lambda: os.path.getsize(first.path) > 20000, 10))
                first.interrupt()
                # The failed run ends; the same port gets a new listener.
                self.wait_lines(d, [END_LINE % (clip, dst)], 15)
                second = Listener("slt", os.path.join(self.dir, "second.ts"))
                second.port = first.port
                self.listeners.append(second.start())
                self.assertTrue(harness.wait_until(lambda: d.stdout().count("start pusher") >= 2, 10), d.stdout())
                self.assertTrue(harness.wait_until(lambda: d.stdout().count("end pusher") >= 2, 15), d.stdout())
                self.assertTrue(second.wait(), "the second listener saw no end of the connection")
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
        pauses = harness.reconnect_pauses(log)
        self.assertTrue(pauses, log)
        self.assertGreaterEqual(min(pauses), 2, "restarted before reconn_interval")
        self.assertLess(len([p for p in ts_packets(first.path) if pid_of(p) == 0x100]),
                        len([p for p in ts_packets(second.path) if pid_of(p) == 0x100]))
        # The new run starts over: tables with counters at 0, then the whole file.
        self.check_raw_ts(second.path, video=True, audio=True)
        self.check_streams(second.path, "h264", FRAMES, self.source_audio_frames("h264_aac.mp4"))

    def test_url_without_stream_id_or_port_is_refused_at_start(self):
        clip = self.clips["aac_only.m4a"]
        port = harness.free_udp_port()
        no_sid = "srt://127.0.0.1:%d?latency=200" % port
        no_port = "srt://pub:s3cret@127.0.0.1?streamid=live/x"
        cfg = config_xml([pusher_xml(clip, no_sid, None, {"codec": "AAC"}),
                          pusher_xml(clip, no_port, None, {"codec": "AAC"})], loops=1, reconn=1)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            self.assertEqual(harness.wait_child(d.pid), 1, "nothing can ever start: a failed start")
            d.pid = None
            log = self.log(wd)
            out = d.stdout()
        self.assertIn("unusable destination %s: no streamid=" % no_sid, log)
        self.assertIn("unusable destination srt://pub:***@127.0.0.1?streamid=live/x: no port", log)
        self.assertNotIn("start pusher", out)
        self.assertNotIn("tavrix_reconn", log)
        self.assertNotIn("s3cret", out + log)

if __name__ == "__main__":
    unittest.main()

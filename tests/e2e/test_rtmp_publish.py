"""Publishing media files to nginx-rtmp with the real daemon.

Every publish lands in the "rec" application, which records it into an FLV
file; what arrived is checked there with ffprobe/ffmpeg, and H.265 (which
ffmpeg cannot read from FLV) by reading the FLV tags directly.
"""
import os
import re
import struct
import time
import unittest

import harness
from harness import END_LINE, FFMPEG, FFPROBE, START_LINE, X264, X265, config_xml, pusher_xml
import nginx_rtmp

CLIP_SECONDS = 3
FPS = 25
FRAMES = CLIP_SECONDS * FPS

# name -> (frame size or None for no video, has audio, ffmpeg encoding arguments)
CLIPS = {
    "h264_aac.mp4": ("640x360", True, X264 + ["-c:a", "aac"]),
    "h264_aac.mkv": ("320x240", True, X264 + ["-c:a", "aac"]),
    "hevc_aac.mp4": ("320x240", True, X265 + ["-c:a", "aac"]),
    "mpeg4_aac.mp4": ("352x288", True, ["-c:v", "mpeg4", "-q:v", "5", "-c:a", "aac"]),
    "h264_only.mp4": ("320x240", False, X264),
    "aac_only.m4a": (None, True, ["-c:a", "aac"]),
}


def probe_streams(path):
    """{codec_type: stream dict} with decoded frame counts."""
    return harness.probe(path)[1]


def flv_tags(path):
    """(type, timestamp ms, body) of every complete tag (8 audio, 9 video, 18 data)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:3] != b"FLV":
        return []
    off = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while off + 11 <= len(data):
        kind = data[off] & 0x1F
        size = int.from_bytes(data[off + 1:off + 4], "big")
        ts = int.from_bytes(data[off + 4:off + 7], "big") | (data[off + 7] << 24)
        body = data[off + 11:off + 11 + size]
        if len(body) < size:
            break
        tags.append((kind, ts, body))
        off += 11 + size + 4
    return tags


def hevc_annexb(tags):
    """Annex B byte stream of the codec-id-12 video tags, and the count of frame tags."""
    out = bytearray()
    frames = 0
    length_size = 4
    for kind, _, body in tags:
        if kind != 9 or (body[0] & 0x0F) != 12:
            continue
        if body[1] == 0:  # sequence header: HEVCDecoderConfigurationRecord
            rec = body[5:]
            length_size = (rec[21] & 3) + 1
            pos = 23
            for _ in range(rec[22]):
                count = int.from_bytes(rec[pos + 1:pos + 3], "big")
                pos += 3
                for _ in range(count):
                    n = int.from_bytes(rec[pos:pos + 2], "big")
                    out += b"\x00\x00\x00\x01" + rec[pos + 2:pos + 2 + n]
                    pos += 2 + n
            continue
        pos = 5
        picture = False
        while pos + length_size <= len(body):
            n = int.from_bytes(body[pos:pos + length_size], "big")
            unit = body[pos + length_size:pos + length_size + n]
            if ((unit[0] >> 1) & 0x3F) < 32:
                picture = True
            out += b"\x00\x00\x00\x01" + unit
            pos += length_size + n
        frames += 1 if picture else 0
    return bytes(out), frames


@unittest.skipUnless(nginx_rtmp.available(), "needs nginx with the RTMP module")
class RtmpPublish(nginx_rtmp.NginxTestCase):
    maxDiff = None
    CLIPS = CLIPS
    CLIP_SECONDS = CLIP_SECONDS
    FPS = FPS


    # -- helpers ------------------------------------------------------------

    def recording(self, stream, count=1):
        paths = self.nginx.recordings(stream)
        self.assertEqual(len(paths), count, "recordings of %s: %s" % (stream, paths))
        return paths[-1]

    def check_timestamps(self, path):
        last = {}
        last_picture = -1
        for kind, ts, body in flv_tags(path):
            if kind in (8, 9):
                self.assertGreaterEqual(ts, last.get(kind, 0), "timestamps of tag type %d go back" % kind)
                last[kind] = ts
            if kind == 9 and len(body) > 1 and body[1] == 1:
                # Decode times of pictures (not sequence headers) must increase.
                self.assertGreater(ts, last_picture, "two pictures share a decode time")
                last_picture = ts
        return last

    def check_h264_recording(self, path, size, frames, audio_frames=None, audio_rate=None, channels=None,
                             source=None):
        streams = probe_streams(path)
        v = streams.get("video")
        self.assertIsNotNone(v, streams)
        self.assertEqual(v["codec_name"], "h264")
        self.assertEqual("%dx%d" % (v["width"], v["height"]), size)
        self.assertEqual(int(v["nb_read_frames"]), frames)
        if audio_frames is None:
            self.assertNotIn("audio", streams)
        else:
            a = streams.get("audio")
            self.assertIsNotNone(a, streams)
            self.assertEqual(a["codec_name"], "aac")
            self.assertAlmostEqual(int(a["nb_read_frames"]), audio_frames, delta=6)
            if audio_rate:
                self.assertEqual(int(a["sample_rate"]), audio_rate)
            if channels:
                self.assertEqual(int(a["channels"]), channels)
        self.assertEqual(harness.decode_errors(path), "")
        # Passed-through B-frame files keep each picture's presentation
        # offset (CompositionTime), so they play in order whatever the send
        # jitter; our own encoder makes no B-frames.
        offsets = harness.presentation_offsets(path)
        if source is None:
            self.assertEqual(len(offsets), frames)
            self.assertEqual(set(offsets), {0})
        else:
            harness.assert_offsets_match(self, offsets, source, frames // len(harness.reorder_shifts(source)))
        last = self.check_timestamps(path)
        # Video timestamps follow the pacing: the last frame sits one
        # frame short of the media's length.
        duration_ms = frames * 1000 // FPS
        self.assertAlmostEqual(last[9], duration_ms, delta=700)

    def source_audio_frames(self, clip):
        return int(probe_streams(self.clips[clip])["audio"]["nb_read_frames"])

    # -- tests --------------------------------------------------------------

    def test_h264_aac_mp4_and_mkv_play_twice_on_one_connection(self):
        mp4, mkv = self.clips["h264_aac.mp4"], self.clips["h264_aac.mkv"]
        dst_a, dst_b = self.nginx.url("rec", "loop_mp4"), self.nginx.url("rec", "loop_mkv")
        cfg = config_xml([pusher_xml(mp4, dst_a, {"codec": "H264"}, {"codec": "AAC"}),
                      pusher_xml(mkv, dst_b, {"codec": "H264"}, {"codec": "AAC"})], loops=2)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [START_LINE % (mp4, dst_a), START_LINE % (mkv, dst_b)], 10)
                started = time.monotonic()
                self.wait_lines(d, [END_LINE % (mp4, dst_a), END_LINE % (mkv, dst_b)], 30)
                elapsed = time.monotonic() - started
                time.sleep(0.5)
                out = d.stdout()
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
        # Paced to the media: two plays of 3 s take about 6 s.
        self.assertGreater(elapsed, 2 * CLIP_SECONDS - 1.0)
        self.assertLess(elapsed, 2 * CLIP_SECONDS + 3.0)
        self.assertEqual(out.count("end pusher"), 2, out)
        self.assertNotIn("tavrix_reconn", log)
        self.check_h264_recording(self.recording("loop_mp4"), "640x360", 2 * FRAMES,
                                  2 * self.source_audio_frames("h264_aac.mp4"), 48000, 1,
                                  source=self.clips["h264_aac.mp4"])
        self.check_h264_recording(self.recording("loop_mkv"), "320x240", 2 * FRAMES,
                                  2 * self.source_audio_frames("h264_aac.mkv"), 48000, 1,
                                  source=self.clips["h264_aac.mkv"])

    def test_hevc_passes_through_and_mpeg4_is_transcoded(self):
        hevc, mpeg4 = self.clips["hevc_aac.mp4"], self.clips["mpeg4_aac.mp4"]
        dst_a, dst_b = self.nginx.url("rec", "hevc"), self.nginx.url("rec", "mpeg4")
        cfg = config_xml([pusher_xml(hevc, dst_a, {"codec": "H265"}, {"codec": "AAC"}),
                      pusher_xml(mpeg4, dst_b, {"codec": "H264", "width": 320, "height": 240},
                                 {"codec": "AAC"})])
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [END_LINE % (hevc, dst_a), END_LINE % (mpeg4, dst_b)], 30)
            finally:
                self.assertEqual(d.stop(), 0)

        path = self.recording("hevc")
        tags = flv_tags(path)
        video = [body for kind, _, body in tags if kind == 9]
        self.assertTrue(video, "no video tags")
        self.assertTrue(all(body[0] & 0x0F == 12 for body in video), "every video tag carries codec id 12")
        self.assertEqual((video[0][0], video[0][1]), (0x1C, 0), "the first video tag is the sequence header")
        self.assertEqual(video[0][5], 1, "configurationVersion")
        self.assertTrue(any(body[0] == 0x1C and body[1] == 1 for body in video[1:]), "key frames")
        stream, frames = hevc_annexb(tags)
        self.assertEqual(frames, FRAMES)
        annexb = os.path.join(self.dir, "hevc.h265")
        with open(annexb, "wb") as f:
            f.write(stream)
        self.assertEqual(harness.decode_errors(annexb, "hevc"), "")
        r = harness.run_tool([FFPROBE, "-v", "error", "-f", "hevc", "-count_frames", "-show_entries",
                              "stream=width,height,nb_read_frames", "-of", "csv=p=0", annexb])
        self.assertEqual(r.stdout.strip(), "320,240,%d" % FRAMES)
        audio = [body for kind, _, body in tags if kind == 8]
        self.assertTrue(audio and audio[0][0] >> 4 == 10 and audio[0][1] == 0, "AAC sequence header first")
        self.check_timestamps(path)

        self.check_h264_recording(self.recording("mpeg4"), "320x240", FRAMES,
                                  self.source_audio_frames("mpeg4_aac.mp4"))

    def test_video_only_and_audio_only_files(self):
        video_only, audio_only = self.clips["h264_only.mp4"], self.clips["aac_only.m4a"]
        dst_a, dst_b = self.nginx.url("rec", "vonly"), self.nginx.url("rec", "aonly")
        # The audio-only file is published with both elements configured:
        # only its audio goes out.
        cfg = config_xml([pusher_xml(video_only, dst_a, {"codec": "H264"}),
                      pusher_xml(audio_only, dst_b, {"codec": "H264"}, {"codec": "AAC"})])
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [END_LINE % (video_only, dst_a), END_LINE % (audio_only, dst_b)], 30)
            finally:
                self.assertEqual(d.stop(), 0)
        self.check_h264_recording(self.recording("vonly"), "320x240", FRAMES, source=video_only)

        path = self.recording("aonly")
        streams = probe_streams(path)
        self.assertNotIn("video", streams)
        self.assertEqual(streams["audio"]["codec_name"], "aac")
        self.assertAlmostEqual(int(streams["audio"]["nb_read_frames"]), self.source_audio_frames("aac_only.m4a"),
                               delta=6)
        self.assertEqual(harness.decode_errors(path), "")
        last = self.check_timestamps(path)
        self.assertAlmostEqual(last[8], CLIP_SECONDS * 1000, delta=500)

    def test_file_without_audio_carries_silence_and_entry_without_media_is_not_started(self):
        clip, other = self.clips["h264_only.mp4"], self.clips["h264_aac.mp4"]
        dst_a, dst_b = self.nginx.url("rec", "silence"), self.nginx.url("rec", "nomedia")
        cfg = config_xml([pusher_xml(clip, dst_a, {"codec": "H264"}, {"codec": "AAC"}),
                      pusher_xml(other, dst_b)])
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [END_LINE % (clip, dst_a)], 30)
                out = d.stdout()
            finally:
                self.assertEqual(d.stop(), 0)
        self.assertNotIn(START_LINE % (other, dst_b), out)
        self.assertEqual(self.nginx.recordings("nomedia"), [])

        path = self.recording("silence")
        streams = probe_streams(path)
        self.assertEqual(streams["audio"]["codec_name"], "aac")
        self.assertEqual(int(streams["audio"]["sample_rate"]), 44100)
        self.assertEqual(int(streams["audio"]["channels"]), 2)
        # Frames of 1024 samples at 44100 Hz spanning the 3 s of video, and
        # not running on for long after it.
        audio_seconds = int(streams["audio"]["nb_read_frames"]) * 1024 / 44100
        self.assertGreater(audio_seconds, CLIP_SECONDS - 0.15)
        self.assertLess(audio_seconds, CLIP_SECONDS + 0.6)
        self.assertEqual(int(streams["video"]["nb_read_frames"]), FRAMES)
        self.assertEqual(harness.decode_errors(path), "")
        r = harness.run_tool([FFMPEG, "-v", "info", "-nostats", "-nostdin", "-i", path, "-map", "0:a",
                              "-af", "volumedetect", "-f", "null", "-"])
        m = re.search(r"max_volume: (-?[0-9.]+|-inf) dB", r.stderr)
        self.assertIsNotNone(m, r.stderr[-2000:])
        self.assertTrue(m.group(1) == "-inf" or float(m.group(1)) < -60, m.group(0))

    def test_restarts_from_the_beginning_after_the_server_went_away(self):
        clip = self.clips["h264_aac.mp4"]
        dst = self.nginx.url("rec", "reconn")
        cfg = config_xml([pusher_xml(clip, dst, {"codec": "H264"}, {"codec": "AAC"})], loops=1, reconn=2)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [START_LINE % (clip, dst)], 10)
                self.assertTrue(harness.wait_until(lambda: self.nginx.recordings("reconn"), 10))
                time.sleep(1.0)
                self.nginx.stop()
                # The failed run ends its source thread and is restarted
                # reconn_interval seconds later.
                self.wait_lines(d, [END_LINE % (clip, dst)], 10)
                self.nginx.start()
                self.assertTrue(harness.wait_until(lambda: d.stdout().count("start pusher") >= 2, 10), d.stdout())
                self.assertTrue(harness.wait_until(lambda: len(self.nginx.recordings("reconn")) >= 2, 10))
                ends = d.stdout().count("end pusher")
                self.assertTrue(harness.wait_until(lambda: d.stdout().count("end pusher") > ends, 15), d.stdout())
                time.sleep(0.5)
            finally:
                self.assertEqual(d.stop(), 0)
                if self.nginx.proc is None:
                    self.nginx.start()  # the later tests need the server
            log = self.log(wd)
        pauses = harness.reconnect_pauses(log)
        self.assertTrue(pauses, log)
        self.assertGreaterEqual(min(pauses), 2, "restarted before reconn_interval")
        paths = self.nginx.recordings("reconn")
        self.assertEqual(len(paths), 2, paths)
        first = probe_streams(paths[0])
        self.assertLess(int(first["video"]["nb_read_frames"]), FRAMES)
        # The second publish starts again from the beginning of the file.
        self.check_h264_recording(paths[1], "640x360", FRAMES, self.source_audio_frames("h264_aac.mp4"),
                                  source=clip)

    def test_sigterm_ends_a_reconnect_wait_at_once(self):
        clip = self.clips["h264_only.mp4"]
        # Nothing listens there: every run fails as it opens the channel.
        dst = "rtmp://127.0.0.1:%d/live/refused" % harness.free_tcp_port()
        cfg = config_xml([pusher_xml(clip, dst, {"codec": "H264"})], reconn=300)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.assertTrue(harness.wait_until(lambda: "tavrix_reconn, enter" in self.log(wd), 15),
                                self.log(wd))
                time.sleep(0.5)
            finally:
                started = time.monotonic()
                self.assertEqual(d.stop(timeout=30), 0)
                took = time.monotonic() - started
            log = self.log(wd)
        self.assertLess(took, 2.0, "SIGTERM during a 300 s reconnect wait")
        self.assertIn("cannot connect to 127.0.0.1:", log)
        self.assertIn("connection refused", log)
        self.assertEqual(log.count("tavrix_reconn, enter"), 1)
        self.assertIn("tavrix_task, exit", log)

    def test_sigterm_while_publishing_exits_zero(self):
        clip = self.clips["h264_aac.mkv"]
        dst = self.nginx.url("live", "term")
        cfg = config_xml([pusher_xml(clip, dst, {"codec": "H264"}, {"codec": "AAC"})], loops=100)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            self.wait_lines(d, [START_LINE % (clip, dst)], 10)
            time.sleep(2.0)
            self.assertNotIn("end pusher", d.stdout())
            started = time.monotonic()
            self.assertEqual(d.stop(), 0)
            self.assertLess(time.monotonic() - started, 2.0)
            log = self.log(wd)
        self.assertIn("sig_handler, sig=15", log)
        self.assertIn("media_file_thread, exit", log)
        self.assertNotIn("tavrix_reconn", log)


if __name__ == "__main__":
    unittest.main()

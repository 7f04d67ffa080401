"""Audio/video sync of a relayed stream, also through a stall of its source.

The source plays a clip that flashes white and beeps at every whole second
(harness.make_sync_clip); what arrives at the destination is decoded and the
flashes matched with the beeps, so sync is measured on the media. The source
is frozen with SIGSTOP mid-run: its frames then come in a burst and must keep
the times they were captured at (no gap, no A/V shift).
"""
import os
import time
import unittest

import harness
import nginx_rtmp
import relay_peers
from harness import START_LINE, X264, config_xml, pusher_xml

FPS = 25
FRAME_MS = 1000 // FPS
CLIP_SECONDS = 14
RUN_SECONDS = 9


def peers_available():
    return nginx_rtmp.available() and relay_peers.gst_available()


@unittest.skipUnless(peers_available(), "needs nginx-rtmp and GStreamer's RTSP server")
class RelaySync(relay_peers.PeersTestCase):
    @classmethod
    def start_peers(cls):
        # x264's B-frames: RTP carries presentation times only, decode
        # times are derived on the way.
        cls.clip = os.path.join(cls.dir, "sync.mp4")
        harness.make_sync_clip(cls.clip, CLIP_SECONDS, X264 + ["-c:a", "aac"], fps=FPS)
        cls.nginx = cls.peer(nginx_rtmp.NginxRtmp(cls.dir))
        cls.nginx.start()
        cls.gst = cls.peer(relay_peers.GstRtsp(file=cls.clip)).start()

    def relay_with_stall(self, src, stream, frozen):
        """Relays src to rec/<stream>, freezing the process frozen() for 1.5 s
        three seconds in; returns the recording."""
        dst = self.nginx.url("rec", stream)
        cfg = config_xml([pusher_xml(src, dst, {"codec": "h264"}, {"codec": "aac"})])
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [START_LINE % (src, dst)], 30)
                time.sleep(3)
                frozen().freeze(1.5)
                time.sleep(RUN_SECONDS - 3)
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
        self.assertNotIn("tavrix_reconn", log)
        self.assertNotIn("jumped", log, "a stall is no jump of the stamps")
        paths = self.nginx.recordings(stream)
        self.assertEqual(1, len(paths), paths)
        return paths[0]

    def check_sync(self, path):
        self.assertEqual("", harness.decode_errors(path))
        times = harness.video_presentation_times(path)
        self.assertGreaterEqual(len(times), (RUN_SECONDS - 2) * FPS)
        steps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreater(min(steps), 0, "presentation times increase")
        # The frames held up by the stall kept their own spacing: no gap.
        # The stop cuts the stream in decode order: B-frames presented before
        # its last P-frame may never have come (x264: three between two P).
        self.assertLessEqual(max(steps[:-3]), FRAME_MS + 1, "gaps: %s" % steps)
        self.assertLessEqual(max(steps[-3:]), 4 * FRAME_MS + 1, "gaps: %s" % steps)
        offsets = harness.av_offsets(path)
        self.assertGreaterEqual(len(offsets), RUN_SECONDS - 3, offsets)
        for off in offsets:
            self.assertLessEqual(abs(off), FRAME_MS, "A/V offsets %s" % offsets)

    def test_rtsp_source_stalled(self):
        # Each client of the file mount gets the file from its start.
        path = self.relay_with_stall(self.gst.url("file"), "rtsp_stall", lambda: self.gst.p)
        self.check_sync(path)

    def test_rtmp_source_stalled(self):
        feeder = relay_peers.rtmp_feeder(self.clip, self.nginx.url("live", "sync"))
        self.addCleanup(feeder.stop)
        time.sleep(1)
        path = self.relay_with_stall(self.nginx.url("live", "sync"), "rtmp_stall", lambda: feeder)
        self.check_sync(path)


if __name__ == "__main__":
    unittest.main()

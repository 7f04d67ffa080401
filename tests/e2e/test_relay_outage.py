"""A relay through outages of its peers, with the real daemon.

The source going down and coming back: the proxy reconnects with its
back-off (2, 4, 8, 16 s, read from the log's own time stamps) while the
session keeps its destination, and the frames go on in the same publish. The
destination going down: the session restarts, its proxy is let go and made
again, and the daemon holds the same threads and descriptors afterwards. Two
sessions on one pull of a source: one losing its destination leaves the
other publishing without a gap, and the one that comes back joins the
running pull with decodable frames.
"""
import os
import re
import time
import unittest

import harness
import nginx_rtmp
import relay_peers
from harness import START_LINE, config_xml, pusher_xml

H264 = {"codec": "h264"}
AAC = {"codec": "aac"}
FRAME_MS = 40


def peers_available():
    return nginx_rtmp.available() and relay_peers.gst_available()


@unittest.skipUnless(peers_available(), "needs nginx-rtmp and GStreamer's RTSP server")
class RelayOutage(relay_peers.PeersTestCase):
    @classmethod
    def start_peers(cls):
        cls.nginx = cls.peer(nginx_rtmp.NginxRtmp(cls.dir))
        cls.nginx.start()
        cls.gst = cls.peer(relay_peers.GstRtsp()).start()

    def private_nginx(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path)
        n = nginx_rtmp.NginxRtmp(path)
        n.start()
        self.addCleanup(n.stop)
        return n

    def decodes(self, path, min_frames):
        probe = harness.probe(path)[1]
        self.assertEqual("", harness.decode_errors(path), path)
        self.assertGreaterEqual(int(probe["video"]["nb_read_frames"]), min_frames, path)
        self.assertIn("audio", probe)

    def test_source_outage_waits_out_the_backoff_and_resumes(self):
        gst = relay_peers.GstRtsp().start()
        self.addCleanup(lambda: gst.stop())
        src = gst.url("h264aac")
        dst = self.nginx.url("rec", "src_outage")
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, config_xml([pusher_xml(src, dst, H264, AAC)]))
            try:
                self.wait_lines(d, [START_LINE % (src, dst)], 30)
                time.sleep(4)
                gst.stop()
                # Down for four failed connects: waits of 2, 4 and 8 s, and
                # the fourth failure announces 16 s.
                self.assertTrue(harness.wait_until(lambda: "reconnecting in 16 s" in self.log(wd), 30),
                                self.log(wd))
                gst = relay_peers.GstRtsp(port=gst.port).start()
                back = harness.wait_until(lambda: len(re.findall("connecting \\(rtsp\\)", self.log(wd))) >= 5, 25)
                self.assertTrue(back, self.log(wd))
                time.sleep(5)
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
        waits = relay_peers.reconnect_waits(log)
        self.assertEqual([2, 4, 8, 16], [w[0] for w in waits], log)
        for announced, took in waits:
            self.assertGreaterEqual(took, announced)
            self.assertLessEqual(took, announced + 1)
        self.assertNotIn("tavrix_reconn", log, "the session kept its destination")

        paths = self.nginx.recordings("src_outage")
        self.assertEqual(1, len(paths), "one publish through the outage")
        self.decodes(paths[0], 5 * 25)
        times = harness.video_presentation_times(paths[0])
        gaps = [(b - a, i) for i, (a, b) in enumerate(zip(times, times[1:])) if b - a > 2 * FRAME_MS]
        self.assertEqual(1, len(gaps), "one gap, the outage: %s" % gaps[:5])
        gap, at = gaps[0]
        self.assertGreater(gap, 25000, "the outage lasted about 30 s")
        self.assertGreaterEqual(len(times) - at - 1, 3 * 25, "frames after the source came back")

    def test_destination_outage_restarts_the_session_without_leaks(self):
        dst_server = self.private_nginx("dst_outage")
        src = self.gst.url("h264aac")
        dst = dst_server.url("rec", "dst_outage")
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, config_xml([pusher_xml(src, dst, H264, AAC)]))
            try:
                self.wait_lines(d, [START_LINE % (src, dst)], 30)
                time.sleep(3)
                before = relay_peers.daemon_threads_and_fds(d.pid)
                dst_server.stop()
                self.assertTrue(harness.wait_until(lambda: "tavrix_reconn, enter" in self.log(wd), 20))
                time.sleep(2)
                dst_server.start()
                # A start line comes with every attempt; a recording only
                # with a publish.
                self.assertTrue(harness.wait_until(lambda: len(dst_server.recordings("dst_outage")) >= 2, 40),
                                d.stdout())
                time.sleep(4)
                after = relay_peers.daemon_threads_and_fds(d.pid)
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
        self.assertEqual(before, after, "threads and descriptors (before, after) the restart")
        # Every restart pulled the source anew: the proxy of a failed run
        # was let go (and its client with its thread and socket: counted
        # above).
        self.assertGreaterEqual(log.count(": connecting (rtsp)"), 2, log)
        self.assertEqual(log.count(": connecting (rtsp)"), log.count("notifyHandler, %s: exit" % src))
        paths = dst_server.recordings("dst_outage")
        self.assertEqual(2, len(paths), paths)
        self.decodes(paths[1], 2 * 25)

    def test_two_sessions_on_one_pull(self):
        a_server = self.private_nginx("share_a")
        src = self.gst.url("h264aac")
        dst_a = a_server.url("rec", "share_a")
        dst_b = self.nginx.url("rec", "share_b")
        with harness.Workdir() as wd:
            cfg = config_xml([pusher_xml(src, dst_a, H264, AAC), pusher_xml(src, dst_b, H264, AAC)])
            d = self.start_daemon(wd, cfg)
            try:
                self.wait_lines(d, [START_LINE % (src, dst_a), START_LINE % (src, dst_b)], 30)
                time.sleep(3)
                a_server.stop()
                self.assertTrue(harness.wait_until(lambda: "tavrix_reconn, enter" in self.log(wd), 20))
                time.sleep(2)
                a_server.start()
                self.assertTrue(harness.wait_until(lambda: len(a_server.recordings("share_a")) >= 2, 40),
                                d.stdout())
                time.sleep(4)
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
        self.assertEqual(1, log.count(": connecting (rtsp)"), "one pull of the source for both sessions")
        self.assertGreaterEqual(log.count("shared by 2"), 2, "the second pusher and the restarted first")
        self.assertNotIn("shared by 3", log)

        # The other session went on without a gap.
        paths_b = self.nginx.recordings("share_b")
        self.assertEqual(1, len(paths_b))
        self.decodes(paths_b[0], 8 * 25)
        times = harness.video_presentation_times(paths_b[0])
        self.assertLessEqual(max(b - a for a, b in zip(times, times[1:])), FRAME_MS + 1)
        # The session that came back joined the running pull: parameter sets
        # before its first picture, every frame decodable.
        paths_a = a_server.recordings("share_a")
        self.assertEqual(2, len(paths_a))
        self.decodes(paths_a[1], 2 * 25)


if __name__ == "__main__":
    unittest.main()

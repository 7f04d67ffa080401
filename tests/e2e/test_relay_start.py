"""Network pushers before their source has described itself, with the real
daemon: the waits are bounded (a source that never describes its media
fails the run, which is restarted after reconn_interval), SIGTERM ends the
daemon within 2 s while it waits or probes, and a destination that can never
work is refused at start without pulling the source."""
import time
import unittest

import harness
from harness import config_xml, pusher_xml
from test_lifecycle import STOP_LIMIT, SilentServer

H264 = {"codec": "h264"}
# Never contacted: the runs below end before they open their destination.
DST = "rtmp://127.0.0.1:1/live/never"


class RelayStart(harness.DaemonTestCase):
    def setUp(self):
        self.silent = SilentServer()
        self.addCleanup(self.silent.close)

    def stop_promptly(self, d, what):
        started = time.monotonic()
        status = d.stop(timeout=15)
        took = time.monotonic() - started
        self.assertEqual(0, status, what)
        self.assertLess(took, STOP_LIMIT, "SIGTERM while %s took %.2f s" % (what, took))

    def test_a_source_that_never_describes_itself_fails_the_run_and_is_retried(self):
        src = "rtsp://127.0.0.1:%d/cam" % self.silent.port
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, config_xml([pusher_xml(src, DST, H264)], reconn=2))
            try:
                said = harness.wait_until(lambda: "did not describe its media within 10 s" in self.log(wd), 20)
                self.assertTrue(said, self.log(wd))
                # A new run after the interval, with a new pull of the source.
                again = harness.wait_until(lambda: self.log(wd).count(": connecting (rtsp)") >= 2, 8)
                self.assertTrue(again, self.log(wd))
                self.assertNotIn("start pusher", d.stdout(), "nothing was published")
            finally:
                self.stop_promptly(d, "waiting for the source again")

    def test_sigterm_while_waiting_for_the_source(self):
        src = "rtsp://127.0.0.1:%d/cam" % self.silent.port
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, config_xml([pusher_xml(src, DST, H264)]))
            self.assertTrue(harness.wait_until(lambda: self.silent.conns, 5))
            time.sleep(1)
            self.stop_promptly(d, "waiting for the source to describe its media")

    def test_sigterm_while_probing_an_http_source(self):
        # The probe of an http:// source waits up to 5 s for an answer: the
        # stop does not wait for it.
        src = "http://127.0.0.1:%d/video" % self.silent.port
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, config_xml([pusher_xml(src, DST, H264)]))
            self.assertTrue(harness.wait_until(lambda: self.silent.conns, 5))
            time.sleep(0.5)
            self.stop_promptly(d, "probing an http source")

    def test_unusable_destination_refused_without_pulling(self):
        src = "rtsp://127.0.0.1:%d/cam" % self.silent.port
        with harness.Workdir() as wd:
            d = harness.Daemon(wd, config=config_xml([pusher_xml(src, "ftp://127.0.0.1/x", H264)]))
            d.start()
            self.assertEqual(1, d.launcher_status, d.stdout())
            if d.pid is not None:
                harness.wait_child(d.pid, 5)
            self.assertIn("cannot publish to ftp://127.0.0.1/x", self.log(wd))
        self.assertEqual([], self.silent.conns, "the source was not contacted")


if __name__ == "__main__":
    unittest.main()

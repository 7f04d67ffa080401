"""How pushers live and end with the real daemon: SIGTERM ends it within 2 s
whatever it is doing, every pusher restarts on its own timer, SRT
encryption against srt-live-transmit."""
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import END_LINE, START_LINE, X264, config_xml, pusher_xml
import nginx_rtmp

SLT = shutil.which("srt-live-transmit") or "/usr/bin/srt-live-transmit"
STOP_LIMIT = 2.0


class SilentServer:
    """A TCP listener that accepts and then says nothing: a handshake that
    never completes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.done = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.done:
            try:
                c, _ = self.sock.accept()
                self.conns.append(c)
            except OSError:
                pass

    def close(self):
        self.done = True
        self.thread.join(5)
        for c in self.conns:
            c.close()
        self.sock.close()


@unittest.skipUnless(nginx_rtmp.available(), "needs nginx with the RTMP module")
class StopIsPrompt(nginx_rtmp.NginxTestCase):
    CLIPS = {
        "clip.mp4": ("320x240", True, X264 + ["-c:a", "aac"]),
        # A high bit rate fills socket buffers quickly once the server stops reading.
        "heavy.mp4": ("1280x720", False, ["-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "25",
                                          "-pix_fmt", "yuv420p"]),
    }
    CLIP_SECONDS = 3


    def stop_within_limit(self, d, what):
        started = time.monotonic()
        status = d.stop(timeout=15)
        took = time.monotonic() - started
        self.assertEqual(status, 0, what)
        self.assertLess(took, STOP_LIMIT, "SIGTERM while %s took %.2f s" % (what, took))

    def test_while_the_rtmp_handshake_goes_unanswered(self):
        silent = SilentServer()
        try:
            dst = "rtmp://127.0.0.1:%d/live/x" % silent.port
            cfg = config_xml([pusher_xml(self.clips["clip.mp4"], dst, {"codec": "H264"})])
            with harness.Workdir() as wd:
                d = self.start_daemon(wd, cfg)
                self.wait_lines(d, [START_LINE % (self.clips["clip.mp4"], dst)], 10)
                self.assertTrue(harness.wait_until(lambda: silent.conns, 5))
                time.sleep(0.5)
                self.stop_within_limit(d, "connecting")
        finally:
            silent.close()

    def test_while_an_srt_connect_goes_unanswered(self):
        port = harness.free_udp_port()
        dst = "srt://127.0.0.1:%d?streamid=x" % port
        cfg = config_xml([pusher_xml(self.clips["clip.mp4"], dst, {"codec": "H264"})])
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            self.wait_lines(d, [START_LINE % (self.clips["clip.mp4"], dst)], 10)
            time.sleep(0.5)
            self.stop_within_limit(d, "connecting over SRT")

    def test_while_the_server_has_stopped_reading(self):
        clip = self.clips["heavy.mp4"]
        dst = self.nginx.url("live", "stalled")
        cfg = config_xml([pusher_xml(clip, dst, {"codec": "H264"})], loops=100)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            self.wait_lines(d, [START_LINE % (clip, dst)], 10)
            time.sleep(1.0)
            os.kill(self.nginx.proc.pid, signal.SIGSTOP)
            try:
                time.sleep(3.0)  # long enough for the sends to block
                self.stop_within_limit(d, "blocked in a send")
            finally:
                os.kill(self.nginx.proc.pid, signal.SIGCONT)

    def test_while_publishing(self):
        clip = self.clips["clip.mp4"]
        dst = self.nginx.url("live", "term")
        cfg = config_xml([pusher_xml(clip, dst, {"codec": "H264"}, {"codec": "AAC"})], loops=100)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, cfg)
            self.wait_lines(d, [START_LINE % (clip, dst)], 10)
            time.sleep(1.5)
            self.stop_within_limit(d, "publishing")


@unittest.skipUnless(nginx_rtmp.available(), "needs nginx with the RTMP module")
class OwnTimers(harness.DaemonTestCase):
    CLIPS = {"clip.mp4": ("320x240", False, X264)}
    CLIP_SECONDS = 3

    def test_a_failing_pusher_does_not_delay_the_other(self):
        """Pusher 1 fails at every attempt and backs off; pusher 2 loses its
        server and gets it back: it restarts reconn_interval after its own
        failure, whatever pusher 1's timer says."""
        nginx = nginx_rtmp.NginxRtmp(self.dir)
        nginx.start()
        try:
            clip = self.clips["clip.mp4"]
            refused = "rtmp://127.0.0.1:%d/live/refused" % harness.free_tcp_port()
            healthy = nginx.url("live", "healthy")
            cfg = config_xml([pusher_xml(clip, refused, {"codec": "H264"}),
                              pusher_xml(clip, healthy, {"codec": "H264"})], loops=100, reconn=3)
            with harness.Workdir() as wd:
                d = self.start_daemon(wd, cfg)
                try:
                    self.wait_lines(d, [START_LINE % (clip, healthy)], 10)
                    # Let pusher 1 fail a few times: its wait grows to 12 s.
                    time.sleep(7.0)
                    nginx.stop()
                    failed = time.monotonic()
                    nginx.start()
                    restarted = harness.wait_until(lambda: d.stdout().count(START_LINE % (clip, healthy)) >= 2, 15)
                    took = time.monotonic() - failed
                finally:
                    self.assertEqual(d.stop(), 0)
                log = self.log(wd)
        finally:
            nginx.stop()
        self.assertTrue(restarted, log)
        self.assertGreaterEqual(took, 2.5, "restarted before its reconn_interval")
        self.assertLess(took, 6.0, "pusher 2 waited for pusher 1's back-off")
        self.assertIn("pusher 1: cannot connect to 127.0.0.1:", log)


@unittest.skipUnless(os.access(SLT, os.X_OK), "needs srt-live-transmit")
class SrtEncryption(harness.DaemonTestCase):
    CLIPS = {"clip.mp4": ("320x240", True, X264 + ["-c:a", "aac"])}
    CLIP_SECONDS = 2
    SECRET = "correct-horse-battery"

    def listener(self, out):
        port = harness.free_udp_port()
        uri = "srt://127.0.0.1:%d?mode=listener&passphrase=%s&pbkeylen=32" % (port, self.SECRET)
        f = open(out, "wb")
        proc = subprocess.Popen([SLT, "-a", "no", uri, "file://con"], stdout=f, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        f.close()
        self.assertTrue(harness.wait_until(lambda: harness.udp_port_bound(port), 10))
        return proc, port

    def run_pusher(self, passphrase, wait_for):
        out = os.path.join(self.dir, "out-%s.ts" % passphrase)
        proc, port = self.listener(out)
        clip = self.clips["clip.mp4"]
        dst = "srt://127.0.0.1:%d?streamid=enc&amp;passphrase=%s&amp;pbkeylen=32" % (port, passphrase)
        shown = "srt://127.0.0.1:%d?streamid=enc&passphrase=***&pbkeylen=32" % port
        cfg = config_xml([pusher_xml(clip, dst, {"codec": "H264"}, {"codec": "AAC"})], reconn=1)
        try:
            with harness.Workdir() as wd:
                d = self.start_daemon(wd, cfg)
                try:
                    ok = harness.wait_until(lambda: wait_for(d, wd, clip, shown), 20)
                finally:
                    self.assertEqual(d.stop(), 0)
                log = self.log(wd)
                stdout = d.stdout()
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(5)
        self.assertTrue(ok, stdout + log)
        self.assertNotIn(passphrase, stdout + log, "the passphrase reached the output")
        return out, log

    def test_right_passphrase_publishes_encrypted(self):
        out, _ = self.run_pusher(self.SECRET, lambda d, wd, clip, shown: END_LINE % (clip, shown) in d.stdout())
        time.sleep(0.5)
        streams = harness.probe(out)[1]
        self.assertEqual(streams["video"]["codec_name"], "h264")
        self.assertEqual(harness.decode_errors(out), "")

    def test_wrong_passphrase_is_refused_and_retried(self):
        _, log = self.run_pusher("wrong-horse-battery",
                                 lambda d, wd, clip, shown: self.log(wd).count("tavrix_reconn, exit") >= 2)
        self.assertIn("wrong passphrase", log)


if __name__ == "__main__":
    unittest.main()

"""The daemon's command line, instance lock, configuration echo and stop."""
import os
import subprocess
import time
import unittest

import harness

USAGE_HEAD = "Usage : tavrix {option}"

# The first pusher pulls a camera nobody serves here and keeps waiting for
# it; the second, a file to a destination nobody serves, starts and keeps
# retrying, so the daemon runs.
CONFIG = """<?xml version="1.0" encoding="utf-8"?>
<config>
    <log_enable>1</log_enable>
    <log_level>0</log_level>
    <loop_nums>2</loop_nums>
    <pusher>
        <srcurl>rtsp://viewer:s3cret@127.0.0.1:8554/cam</srcurl>
        <dsturl>rtmp://127.0.0.1:1935/live/demo</dsturl>
        <user>admin</user>
        <pass>hunter2</pass>
        <video><codec>H265</codec><width>640</width><height>360</height><framerate>29.97</framerate></video>
        <audio><codec>pcmu</codec><channels>6</channels></audio>
    </pusher>
    <pusher>
        <srcurl>%(clip)s</srcurl>
        <dsturl>rtmp://127.0.0.1:1/live/nobody</dsturl>
        <video/>
    </pusher>
</config>
"""


class CommandLine(unittest.TestCase):
    """Command lines that print and end without detaching."""

    def test_usage_and_exit_status(self):
        cases = [
            ["-h"],
            ["-x"],
            ["-c"],                # option value missing
            ["-l", "foo"],         # unknown listing
            ["/h"],                # '/' words are options too
            ["/etc/tavrix.cfg"],   # an absolute path as first word is scanned as options
            ["-hc", "x.cfg"],      # grouped letters: -h wins first
        ]
        with harness.Workdir() as wd:
            for args in cases:
                with self.subTest(args=args):
                    r = harness.run_foreground(args, wd)
                    self.assertEqual(r.returncode, 255)
                    self.assertTrue(r.stdout.startswith(USAGE_HEAD), r.stdout)
                    self.assertIn("-l [window]\t\t\t\tlist available application window\r\n", r.stdout)

    def test_listings(self):
        video = "Available video capture device : "
        audio = "Available audio capture device : "
        window = "Available window name : "
        cases = [
            (["-l", "DEVICE"], [video, audio]),
            (["-lvideodevice"], [video]),
            (["/l", "audiodevice"], [audio]),
            # Without a display there is no window to list: only the reason.
            (["-l", "Window"], []),
        ]
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        with harness.Workdir() as wd:
            for args, headers in cases:
                with self.subTest(args=args):
                    r = harness.run_captured([harness.TAVRIX] + args, cwd=wd, timeout=20, env=env)
                    self.assertEqual(r.returncode, 255)
                    positions = [r.stdout.find(h) for h in headers]
                    self.assertTrue(all(p >= 0 for p in positions), r.stdout)
                    self.assertEqual(positions, sorted(positions))
                    for other in {video, audio, window} - set(headers):
                        self.assertNotIn(other, r.stdout)
                    self.assertFalse(os.listdir(wd), "a listing must not open a log")
                    if args[-1] == "Window":
                        self.assertIn("DISPLAY is not set", r.stderr)


class Daemon(harness.DaemonTestCase):
    CLIPS = {"clip.mp4": ("160x120", False, harness.X264)}

    def config(self):
        return CONFIG % {"clip": self.clips["clip.mp4"]}

    def test_runs_locks_echoes_config_and_stops_on_sigterm(self):
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, self.config())
            self.assertEqual(d.launcher_status, 0, "the invoking process exits 0 once detached")
            try:
                self.assertEqual(harness.read_pid_file(d.pid_file), "%d\n" % d.pid)
                self.assertTrue(d.wait_output("pusher 1"), d.stdout())
                out = d.stdout()
                self.assertIn("Tavrix V2.6\r\n", out)
                self.assertIn("reconn_interval 15", out)
                self.assertIn("\tsrc : rtsp://viewer:***@127.0.0.1:8554/cam\r\n", out)
                self.assertIn("\tdst : rtmp://127.0.0.1:1935/live/demo\r\n", out)
                self.assertIn("\tvideo : h265, 640x360, 29 fps, default bitrate\r\n", out)
                self.assertIn("\taudio : pcmu, source rate, 2 channels, default bitrate\r\n", out)
                for secret in ("s3cret", "hunter2"):
                    self.assertNotIn(secret, out)
                self.assertEqual(os.getsid(d.pid), d.pid)
            finally:
                status = d.stop()
            self.assertEqual(status, 0)
            log = self.log(wd)
            self.assertRegex(log, r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] : \[DEBUG\] sig_handler, sig=15\r\n")

    def test_second_instance_is_refused(self):
        with harness.Workdir() as wd, harness.Workdir() as wd2:
            first = self.start_daemon(wd, self.config())
            try:
                pid_text = harness.read_pid_file(first.pid_file)
                second = harness.Daemon(wd2, config=self.config(), pid_file=first.pid_file)
                self.assertIsNone(second.start())
                self.assertEqual(second.launcher_status, 255, "the launcher reports the refusal")
                status = self._reap_other_child(exclude=first.pid)
                self.assertEqual(status, 255)
                self.assertIn(harness.ALREADY_RUNNING + "\r\n", second.stdout())
                self.assertNotIn("Tavrix", second.stdout())
                self.assertEqual(harness.read_pid_file(first.pid_file), pid_text)
                self.assertEqual(os.waitpid(first.pid, os.WNOHANG)[0], 0, "the first instance must keep running")
            finally:
                self.assertEqual(first.stop(), 0)

    def _reap_other_child(self, exclude, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return None
            if pid not in (0, exclude):
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        return None

    def test_missing_config_ends_the_daemon(self):
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, args=["-c", "absent.cfg"])
            self.assertEqual(d.launcher_status, 1, "the launcher reports the failed start")
            self.assertEqual(harness.wait_child(d.pid), 1)
            d.pid = None
            out = d.stdout()
            self.assertIn("Read config file absent.cfg failed!!!\r\n", out)
            self.assertIn("tavrix start failed, view the log file (tavrix-1.log) for details.\r\n", out)
            self.assertIn("[ERROR] tavrix_start, read config file absent.cfg failed\r\n", self.log(wd))

    def test_pusher_whose_file_is_missing_is_not_started(self):
        src = "/nonexistent/dir/clip.mp4"
        other = self.clips["clip.mp4"]
        config = harness.config_xml([harness.pusher_xml(src, "rtmp://127.0.0.1:1/live/x", {"codec": "H264"}),
                                     harness.pusher_xml(other, "rtmp://127.0.0.1:1/live/y", {"codec": "H264"})],
                                    reconn=1)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, config)
            try:
                self.assertTrue(d.wait_output(src + " open failed!!!\r\n"), d.stdout())
                self.assertTrue(d.wait_output("start pusher"), d.stdout())
                self.assertEqual(os.waitpid(d.pid, os.WNOHANG)[0], 0, "the daemon keeps running")
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
            out = d.stdout()
        self.assertNotIn("\tsrc : %s\r\n\tdst" % src, out.split("start pusher")[-1])
        self.assertEqual(1, log.count("[ERROR] tavrix_init, invalid src %s\r\n" % src), "tried once, at start")

    def test_nothing_that_can_start_is_a_failed_start(self):
        src = "/nonexistent/dir/clip.mp4"
        config = harness.config_xml([harness.pusher_xml(src, "rtmp://127.0.0.1:1/live/x", {"codec": "H264"})])
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, config)
            self.assertEqual(d.launcher_status, 1, "the launcher reports the failed start")
            self.assertEqual(harness.wait_child(d.pid), 1)
            d.pid = None
            self.assertIn("[ERROR] tavrix_start1, no pusher could start\r\n", self.log(wd))

    def test_bare_word_keeps_default_config_and_disabled_log_stays_empty(self):
        config = self.config().replace("<log_enable>1</log_enable>", "<log_enable>0</log_enable>")
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, config, args=["other.cfg", "-c", "ignored.cfg"])
            try:
                self.assertTrue(d.wait_output("pusher 1"), d.stdout())
                self.assertEqual(os.path.getsize(os.path.join(wd, "tavrix-1.log")), 0)
            finally:
                self.assertEqual(d.stop(), 0)
            self.assertEqual(os.path.getsize(os.path.join(wd, "tavrix-1.log")), 0)


if __name__ == "__main__":
    unittest.main()

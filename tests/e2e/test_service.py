"""How the daemon runs as a service: foreground mode, start results, the pid
file as a setting, SIGHUP for logrotate."""
import os
import signal
import subprocess
import unittest

import harness
from harness import START_LINE, X264, Foreground, config_xml, pusher_xml
import nginx_rtmp

NOBODY = 65534
# A network source that is never reached: its pusher waits for it on its own
# thread and the daemon runs.
UNREACHED = "rtsp://127.0.0.1:1/never"
BAD_XML = "<config><log_enable>1</log_enable><pusher><srcurl>x</srcurl>\n"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class ServiceModes(harness.DaemonTestCase):
    CLIPS = {"clip.mp4": ("320x240", False, X264)}

    def test_foreground_start_failures_exit_non_zero_with_the_reason_on_stderr(self):
        cases = [
            ("missing file", ["-c", "absent.cfg"], None, "tavrix_start, read config file absent.cfg failed"),
            ("bad XML", ["-c", "tavrix.cfg"], BAD_XML, "tavrix_start, read config file tavrix.cfg failed"),
        ]
        for name, args, config, logged in cases:
            with self.subTest(name), harness.Workdir() as wd:
                fg = Foreground(wd, args, config)
                self.assertEqual(fg.wait(), 1, fg.stdout() + fg.stderr())
                self.assertIn("tavrix start failed, view the log file (tavrix-1.log) for details.\r\n", fg.stdout())
                self.assertRegex(fg.stderr(), r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] : \[ERROR\] " + logged + "\r\n")
                self.assertIn(logged, self.log(wd))

    def test_foreground_runs_without_forking_and_stops_on_sigterm(self):
        config = config_xml([pusher_xml(self.clips["clip.mp4"], "rtmp://127.0.0.1:1/live/x", {"codec": "h264"})],
                            reconn=1)
        with harness.Workdir() as wd:
            fg = Foreground(wd, ["-c", "tavrix.cfg"], config)
            try:
                self.assertTrue(harness.wait_until(lambda: "tavrix_reconn, enter" in fg.stderr(), 15),
                                fg.stdout() + fg.stderr())
                self.assertIsNone(fg.proc.poll())
                self.assertEqual(harness.read_pid_file(fg.pid_file), "%d\n" % fg.proc.pid, "no fork")
                self.assertIn("start pusher", fg.stdout())
            finally:
                status = fg.stop()
            self.assertEqual(status, 0)
            # The same lines as the log file, which stderr mirrors.
            self.assertIn("[DEBUG] sig_handler, sig=15\r\n", fg.stderr())
            self.assertEqual(fg.stderr(), self.log(wd))

    def test_ffmpeg_errors_reach_the_log_with_their_component(self):
        with harness.Workdir() as wd:
            # An MP4 header without its index: the demuxer complains.
            broken = os.path.join(wd, "broken.mp4")
            with open(broken, "wb") as f:
                f.write(b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2" + b"\x00" * 4096)
            # A second pusher that can start keeps the daemon running.
            config = config_xml([pusher_xml(broken, "rtmp://127.0.0.1:1/live/x", {"codec": "h264"}),
                                 pusher_xml(self.clips["clip.mp4"], "rtmp://127.0.0.1:1/live/y", {"codec": "h264"})])
            d = self.start_daemon(wd, config)
            try:
                found = harness.wait_until(lambda: "moov atom not found" in self.log(wd), 10)
            finally:
                self.assertEqual(d.stop(), 0)
            log = self.log(wd)
        self.assertTrue(found, log)
        self.assertRegex(log, r"\] : \[ERROR\] \[mov,mp4,m4a,3gp,3g2,mj2 @ 0x[0-9a-f]+\] moov atom not found\r\n")

    def test_pid_file_is_a_setting_for_a_non_root_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to become another user")
        # nobody cannot read the class's clips: a source it needs no file for.
        config = config_xml([pusher_xml(UNREACHED, "rtmp://127.0.0.1:1/live/x", {"codec": "h264"})])
        as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", harness.TAVRIX]
        with harness.Workdir() as wd:
            os.chmod(wd, 0o777)
            # The clip must be readable to the user the daemon runs as.
            os.chmod(self.dir, 0o755)
            write(os.path.join(wd, "tavrix.cfg"), config)
            # The default place is root's: the reason is said, not "already running".
            r = harness.run_captured(as_nobody + ["-c", "tavrix.cfg"], cwd=wd, timeout=20,
                                     stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("cannot use the pid file /var/run/tavrix.pid: Permission denied (choose another with -p)\r\n",
                          r.stdout)
            self.assertNotIn(harness.ALREADY_RUNNING, r.stdout)
            # Its detached daemon, which ended with the same status, is ours to reap.
            self.assertIsNotNone(harness.wait_until(self._reap_any, 5))

            pid_file = os.path.join(wd, "run.pid")
            with open(os.path.join(wd, "stdout.txt"), "w") as out:
                launcher = subprocess.run(as_nobody + ["-p", pid_file, "-c", "tavrix.cfg"], cwd=wd, stdout=out,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=30)
            self.assertEqual(launcher.returncode, 0)
            pid = int(harness.read_pid_file(pid_file))
            try:
                self.assertEqual(os.stat("/proc/%d" % pid).st_uid, NOBODY)
                self.assertEqual(os.stat(pid_file).st_uid, NOBODY)
            finally:
                os.kill(pid, signal.SIGTERM)
                self.assertEqual(harness.wait_child(pid), 0)

    def _reap_any(self):
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return None
        return pid or None

    def test_two_instances_with_their_own_pid_files(self):
        config = config_xml([pusher_xml(self.clips["clip.mp4"], "rtmp://127.0.0.1:1/live/x", {"codec": "h264"})])
        with harness.Workdir() as wd, harness.Workdir() as wd2:
            first = self.start_daemon(wd, config)
            second = self.start_daemon(wd2, config)
            try:
                self.assertEqual(first.launcher_status, 0)
                self.assertEqual(second.launcher_status, 0)
                self.assertNotEqual(first.pid, second.pid)
            finally:
                self.assertEqual(first.stop(), 0)
                self.assertEqual(second.stop(), 0)


@unittest.skipUnless(nginx_rtmp.available(), "needs nginx with the RTMP module")
class LogReopen(nginx_rtmp.NginxTestCase):
    CLIPS = {"clip.mp4": ("320x240", False, X264)}


    def recording_size(self, stream):
        paths = self.nginx.recordings(stream)
        return os.path.getsize(paths[-1]) if paths else 0

    def test_sighup_reopens_the_log_while_publishing_goes_on(self):
        clip = self.clips["clip.mp4"]
        dst = self.nginx.url("rec", "hup")
        config = config_xml([pusher_xml(clip, dst, {"codec": "h264"})], loops=20)
        with harness.Workdir() as wd:
            d = self.start_daemon(wd, config)
            try:
                self.wait_lines(d, [START_LINE % (clip, dst)], 10)
                self.assertTrue(harness.wait_until(lambda: self.recording_size("hup") > 0, 10))
                # What logrotate does: move the file away, then SIGHUP.
                os.rename(os.path.join(wd, "tavrix-1.log"), os.path.join(wd, "tavrix-1.log.1"))
                os.kill(d.pid, signal.SIGHUP)
                reopened = harness.wait_until(lambda: os.path.exists(os.path.join(wd, "tavrix-1.log")) and
                                              "sig_handler, SIGHUP, log file reopened\r\n" in self.log(wd), 10)
                self.assertTrue(reopened, os.listdir(wd))
                size = self.recording_size("hup")
                self.assertTrue(harness.wait_until(lambda: self.recording_size("hup") > size + 10000, 10),
                                "publishing stopped after SIGHUP")
                self.assertEqual(os.waitpid(d.pid, os.WNOHANG)[0], 0, "SIGHUP must not end the daemon")
            finally:
                self.assertEqual(d.stop(), 0)
            old = self.log(wd, "tavrix-1.log.1")
            new = self.log(wd)
        self.assertIn("tavrix_task, enter", old)
        self.assertNotIn("SIGHUP", old)
        self.assertIn("[DEBUG] sig_handler, sig=15\r\n", new)
        self.assertNotIn("tavrix_reconn", old + new)


if __name__ == "__main__":
    unittest.main()

"""Configuration mistakes as an operator meets them: each one checked with
tavrix -t and with the daemon itself, which must say the same thing (with
the element and its line), start or refuse to start alike, and log it."""
import os
import unittest

import harness

SECRET = "hunter2"
DST = "rtmp://127.0.0.1:1/live/cfg"
# A source that cannot open: the pusher is not started, so the daemon idles
# and stops at once whatever its reconnect interval.
LONG_DST = DST + "/" + "k" * 240

# name -> (file text with {clip} for the source, usable, findings that must
# be printed as "tavrix.cfg:<line>: ...")
CASES = {
    "misspelt global": (
        "<config>\n<loop_num>3</loop_num>\n"
        "<pusher><srcurl>{clip}</srcurl><dsturl>" + DST + "</dsturl><video/></pusher>\n</config>\n",
        True,
        ["tavrix.cfg:2: warning: unknown element <loop_num> in <config> ignored (did you mean <loop_nums>?)"]),
    "misspelt destination": (
        "<config>\n<pusher>\n<srcurl>{clip}</srcurl>\n<dst_url>" + DST + "</dst_url>\n</pusher>\n</config>\n",
        False,
        ["tavrix.cfg:4: warning: unknown element <dst_url> in <pusher> ignored (did you mean <dsturl>?)",
         "tavrix.cfg:2: warning: <pusher> without <dsturl> skipped",
         "tavrix.cfg:1: error: no usable <pusher> (see the warnings above): nothing to publish"]),
    "out of range values": (
        "<config>\n<log_enable>256</log_enable>\n<loop_nums>-5</loop_nums>\n"
        "<reconn_interval>99999999999</reconn_interval>\n"
        "<pusher><srcurl>{clip}</srcurl><dsturl>" + DST + "</dsturl><video/></pusher>\n</config>\n",
        True,
        ["tavrix.cfg:2: warning: <log_enable> 256: 0 or 1 expected, 1 (on) used",
         "tavrix.cfg:3: warning: <loop_nums> -5 is below -1: -1 (without end) used",
         "tavrix.cfg:4: warning: <reconn_interval> 99999999999 is above 300: 300 used"]),
    "too many pushers after an interruption": (
        "<config>\n<pusher><srcurl>{clip}</srcurl><dsturl>" + DST + "</dsturl><video/></pusher>\n"
        "<log_level>1</log_level>\n"
        "<pusher><srcurl>{clip}</srcurl><dsturl>" + DST + "2</dsturl><video/></pusher>\n</config>\n",
        True,
        ["tavrix.cfg:4: warning: <pusher> ignored: the list of pushers ended at <log_level>, line 3 "
         "(write them one after the other)"]),
    "destination cut by its field": (
        "<config>\n<pusher><srcurl>{clip}</srcurl>\n<dsturl>" + LONG_DST + "</dsturl></pusher>\n</config>\n",
        False,
        ["tavrix.cfg:3: error: <dsturl> is %d characters long; at most 255 are allowed" % len(LONG_DST)]),
    "syntax error": (
        "<config>\n<pusher>\n<srcurl>{clip}</srcurl>\n<dsturl>" + DST + "</dsturl>\n</config>\n",
        False,
        ["tavrix.cfg:5: error: expected </pusher>, found </config>"]),
    "entity declaration": (
        "<?xml version=\"1.0\"?>\n<!DOCTYPE config [\n<!ENTITY e SYSTEM \"/etc/passwd\">\n]>\n"
        "<config><pusher><srcurl>&e;</srcurl><dsturl>" + DST + "</dsturl></pusher></config>\n",
        False,
        ["tavrix.cfg:3: error: entity declarations are not supported"]),
    # Pretty-printed values, entities, comments and a DOCTYPE: valid, no finding.
    "ordinary XML": (
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE config>\n<!-- a comment -->\n<config>\n"
        "  <log_enable>1</log_enable><log_level>0</log_level>\n"
        "  <pusher>\n    <srcurl>\n      {clip}\n    </srcurl>\n"
        "    <dsturl>\n      " + DST + "?a=1&amp;b=&#50;\n    </dsturl>\n"
        "    <user>joe</user><pass>" + SECRET + "</pass>\n"
        "    <video><codec> h264 <!-- as the file --></codec></video>\n  </pusher>\n</config>\n",
        True,
        []),
}


class ConfigCases(harness.DaemonTestCase):
    # A clip that exists: a usable configuration starts its pusher (which then
    # retries its unreachable destination) and the daemon runs.
    CLIPS = {"clip.mp4": ("160x120", False, harness.X264)}

    def write_config(self, wd, name):
        text, _, _ = CASES[name]
        with open(os.path.join(wd, "tavrix.cfg"), "w") as f:
            f.write(text.replace("{clip}", self.clips["clip.mp4"]))

    def assert_findings(self, out, findings):
        printed = [line for line in out.split("\r\n") if line.startswith("tavrix.cfg:")]
        self.assertEqual(printed, findings, out)

    def test_check_mode_prints_findings_and_the_verdict(self):
        for name, (_, usable, findings) in CASES.items():
            with self.subTest(name), harness.Workdir() as wd:
                self.write_config(wd, name)
                r = harness.run_foreground(["-t", "-c", "tavrix.cfg"], wd)
                self.assertEqual(r.returncode, 0 if usable else 1, r.stdout)
                self.assert_findings(r.stdout, findings)
                verdict = "configuration file tavrix.cfg is %s\r\n" % ("valid" if usable else "not valid")
                self.assertTrue(r.stdout.endswith(verdict), r.stdout)
                self.assertEqual(os.listdir(wd), ["tavrix.cfg"], "-t starts nothing: no log, no pid file")
                if usable:
                    self.assertIn("pusher 1 : \r\n\tsrc : %s\r\n" % self.clips["clip.mp4"], r.stdout)

    def test_ordinary_xml_is_understood(self):
        with harness.Workdir() as wd:
            self.write_config(wd, "ordinary XML")
            r = harness.run_foreground(["-t", "-c", "tavrix.cfg"], wd)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("\tdst : %s?a=1&b=2\r\n" % DST, r.stdout)
        self.assertIn("\tuser : joe, pass : ***\r\n", r.stdout)
        self.assertIn("\tvideo : h264, ", r.stdout)
        self.assertNotIn(SECRET, r.stdout)

    def test_the_daemon_says_the_same_and_starts_only_when_usable(self):
        for name, (text, usable, findings) in CASES.items():
            with self.subTest(name), harness.Workdir() as wd:
                self.write_config(wd, name)
                d = harness.Daemon(wd, args=["-c", "tavrix.cfg"])
                pid = d.start()
                self.assertIsNotNone(pid, d.stdout())
                self.assertEqual(d.launcher_status, 0 if usable else 1, d.stdout())
                if usable:
                    self.assertEqual(d.stop(), 0)
                else:
                    self.assertEqual(harness.wait_child(pid), 1)
                    self.assertIn("Read config file tavrix.cfg failed!!!\r\n", d.stdout())
                self.assert_findings(d.stdout(), findings)
                log = self.log(wd)
                for finding in findings:
                    level = "WARN" if ": warning: " in finding else "ERROR"
                    # Warnings are logged at the configured level, which a
                    # failed file never got to set: only its errors are
                    # logged; and nothing once the file switched the log off.
                    logging = "<log_enable>" in text if usable else level == "ERROR"
                    if logging:
                        self.assertIn("[%s] media_read_config, %s\r\n" % (level, finding), log)
                self.assertNotIn(SECRET, d.stdout() + log)


if __name__ == "__main__":
    unittest.main()

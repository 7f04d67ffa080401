"""The Debian package: built with CPack from this build tree, checked for the
library packages it must pull in, and run from its own files unpacked into a
scratch root (tavrix -h, tavrix -t on the installed configurations)."""
import configparser
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

BUILD_DIR = os.environ.get("TAVRIX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
OPTIONS = ["-c", "-f", "-p", "-t", "-l", "-h"]
ELEMENTS = ["log_enable", "log_level", "loop_nums", "reconn_interval", "pusher", "srcurl", "dsturl", "user", "pass",
            "video", "audio", "metadata", "srtp", "codec", "width", "height", "framerate", "bitrate", "samplerate",
            "channels"]
SIGNALS = ["SIGTERM", "SIGINT", "SIGHUP"]


def tool(argv, **kwargs):
    return harness.run_captured(["timeout", "-k", "2", "600"] + argv, **kwargs)


@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"),
                     "needs cpack, dpkg-deb and dpkg-shlibdeps (dpkg-dev)")
class DebianPackage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tavrix-pkg-")
        # Everything is built already (ctest runs after the build), so the
        # package step only installs into CPack's staging tree.
        r = tool(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                  "-B", cls.dir], cwd=BUILD_DIR)
        debs = glob.glob(os.path.join(cls.dir, "tavrix_*.deb"))
        if r.returncode != 0 or len(debs) != 1:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError("cpack failed: %s\n%s" % (r.stdout, r.stderr))
        cls.deb = debs[0]
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def field(self, name):
        return tool(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def installed(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_depends_on_the_package_of_every_library_the_daemon_links(self):
        depends = {d.strip().split()[0] for d in self.field("Depends").split(",") if d.strip()}
        readelf = tool(["readelf", "-d", self.installed("/usr/sbin/tavrix")])
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf.stdout)
        self.assertIn("libavformat.so.59", needed)
        # The package that ships each library for this architecture (other
        # packages may ship a library of the same name for another one).
        triplet = tool(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip()
        self.assertTrue(triplet)
        for soname in needed:
            with self.subTest(soname):
                found = tool(["dpkg", "-S", "*/" + soname]).stdout.splitlines()
                owners = {line.split(":")[0] for line in found if "/%s/" % triplet in line.split(": ", 1)[-1]}
                self.assertTrue(owners, found)
                self.assertTrue(owners & depends, "%s comes from %s" % (soname, owners))

    def test_apt_would_install_it_with_its_dependencies(self):
        if os.geteuid() != 0 or not shutil.which("apt-get"):
            self.skipTest("needs root and apt-get")
        # A dry run: apt resolves the Depends against the archive and
        # changes nothing on this machine.
        r = tool(["apt-get", "install", "--simulate", "-y", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"Inst tavrix ")

    def test_installed_binary_runs_from_its_own_files(self):
        tavrix = self.installed("/usr/sbin/tavrix")
        r = harness.run_captured([tavrix, "-h"], timeout=20)
        self.assertEqual(r.returncode, 255)
        self.assertTrue(r.stdout.startswith("Usage : tavrix {option}"), r.stdout)

        configs = [self.installed("/etc/tavrix/tavrix.cfg")]
        configs += sorted(glob.glob(self.installed("/usr/share/doc/tavrix/examples/*.cfg")))
        self.assertGreaterEqual(len(configs), 3)
        for cfg in configs:
            with self.subTest(os.path.basename(cfg)):
                r = harness.run_captured([tavrix, "-t", "-c", cfg], timeout=20)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertNotIn("warning", r.stdout)
                self.assertTrue(r.stdout.endswith("is valid\r\n"), r.stdout)

    def test_configuration_is_a_root_only_conffile(self):
        cfg = self.installed("/etc/tavrix/tavrix.cfg")
        self.assertEqual(os.stat(cfg).st_mode & 0o777, 0o600, "it may hold passwords")
        control = os.path.join(self.dir, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True, timeout=60)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/tavrix/tavrix.cfg"])

    def test_systemd_unit_runs_the_installed_daemon_in_the_foreground(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(self.installed("/usr/lib/systemd/system/tavrix.service"))
        service = unit["Service"]
        argv = service["ExecStart"].split()
        self.assertTrue(os.access(self.installed(argv[0]), os.X_OK), argv[0])
        self.assertIn("-f", argv)
        self.assertEqual(argv[argv.index("-c") + 1], "%d/tavrix.cfg")
        self.assertEqual(service["LoadCredential"], "tavrix.cfg:/etc/tavrix/tavrix.cfg")
        self.assertEqual(service["Restart"], "on-failure")
        self.assertEqual(service["WorkingDirectory"], "/var/log/tavrix")
        self.assertEqual(service["LogsDirectory"], "tavrix")
        self.assertIn(argv[argv.index("-p") + 1], "/run/%s/tavrix.pid" % service["RuntimeDirectory"])
        if shutil.which("systemd-analyze"):
            # Syntax and directives only: the paths it names are in the scratch root.
            r = tool(["systemd-analyze", "verify", "--man=no",
                      self.installed("/usr/lib/systemd/system/tavrix.service")])
            problems = [line for line in r.stderr.splitlines()
                        if "tavrix.service" in line and "Command /usr/sbin/tavrix is not executable" not in line
                        and "No such file" not in line]
            self.assertEqual(problems, [], r.stderr)

    def test_manual_names_every_option_element_file_and_signal(self):
        page = self.installed("/usr/share/man/man8/tavrix.8.gz")
        with gzip.open(page, "rt") as f:
            source = f.read()
        text = source.replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")
        for word in OPTIONS + ELEMENTS + SIGNALS + ["/var/run/tavrix.pid", "tavrix-1.log", "/etc/tavrix/tavrix.cfg"]:
            with self.subTest(word):
                self.assertIn(word, text)
        if shutil.which("groff"):
            r = tool(["groff", "-man", "-ww", "-z", "-"], input=source.encode())
            self.assertEqual(r.stderr, "", "the page renders without warnings")


if __name__ == "__main__":
    unittest.main()

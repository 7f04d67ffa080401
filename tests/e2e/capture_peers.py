"""The local peers of capture tests: an Xvfb display with openbox (which
publishes _NET_CLIENT_LIST) and xterm windows with known titles, and a
private PulseAudio whose null sink plays a sine tone, recorded through the
ALSA "pulse" plugin from the sink's monitor. Each is started by its own pid
and stopped by it."""
import glob
import os
import shutil
import signal
import subprocess
import time

import harness

XVFB = shutil.which("Xvfb") or "/usr/bin/Xvfb"
OPENBOX = shutil.which("openbox") or "/usr/bin/openbox"
XTERM = shutil.which("xterm") or "/usr/bin/xterm"
XPROP = shutil.which("xprop") or "/usr/bin/xprop"
XWININFO = shutil.which("xwininfo") or "/usr/bin/xwininfo"
PULSEAUDIO = shutil.which("pulseaudio") or "/usr/bin/pulseaudio"
PACTL = shutil.which("pactl") or "/usr/bin/pactl"


def x11_available():
    return all(os.access(p, os.X_OK) for p in (XVFB, OPENBOX, XTERM, XPROP, XWININFO))


def pulse_available():
    plugin = glob.glob("/usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so")
    return bool(plugin) and all(os.access(p, os.X_OK) for p in (PULSEAUDIO, PACTL))


def _stop(proc, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(5)


class Display:
    """Xvfb on a free display number, openbox on it."""

    def __init__(self, size="640x480"):
        self.size = size
        self.xvfb = None
        self.wm = None
        self.name = None
        self.windows = []

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.name
        return env

    def start(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen([XVFB, "-displayfd", str(w), "-screen", "0", self.size + "x24", "-noreset", "-nolisten",
                                      "tcp"], pass_fds=(w,),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip().isdigit():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.strip().decode()
        self.wm = subprocess.Popen([OPENBOX], env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        if not harness.wait_until(lambda: "_NET_CLIENT_LIST" in self.root_property("_NET_SUPPORTED"), 10):
            self.stop()
            raise RuntimeError("openbox did not come up")
        return self

    def root_property(self, name):
        r = harness.run_captured(["timeout", "5", XPROP, "-root", name], env=self.env())
        return r.stdout

    def open_window(self, title, geometry="40x10"):
        """An xterm titled title; returns the process once the window manager lists it."""
        proc = subprocess.Popen([XTERM, "-T", title, "-geometry", geometry, "-e", "sleep", "600"], env=self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.windows.append(proc)
        # Listed by the window manager, not only mapped: listings and
        # window capture find windows through _NET_CLIENT_LIST.
        if not harness.wait_until(lambda: self.listed(title), 10):
            raise RuntimeError("window %s did not appear" % title)
        return proc

    def listed(self, title):
        """True once the window titled title is in the manager's client list."""
        r = harness.run_captured(["timeout", "5", XWININFO, "-name", title], env=self.env())
        wid = None
        for line in r.stdout.splitlines():
            if "Window id:" in line:
                wid = int(line.split("Window id:")[1].split()[0], 16)
        if wid is None:
            return False
        listed = self.root_property("_NET_CLIENT_LIST")
        return any(int(tok, 16) == wid for tok in listed.replace(",", " ").split() if tok.startswith("0x"))

    def close_window(self, proc):
        _stop(proc)

    def window_size(self, title):
        """(width, height) of the window titled title, None while there is none."""
        r = harness.run_captured(["timeout", "5", XWININFO, "-name", title], env=self.env())
        w = h = None
        for line in r.stdout.splitlines():
            line = line.strip()
            if line.startswith("Width:"):
                w = int(line.split()[1])
            elif line.startswith("Height:"):
                h = int(line.split()[1])
        return (w, h) if w and h else None

    def stop(self):
        for p in self.windows:
            _stop(p)
        self.windows = []
        _stop(self.wm)
        _stop(self.xvfb)


class Pulse:
    """A private PulseAudio: its null sink plays a sine of frequency Hz and the
    sink's monitor is the default source, paced like a real input."""

    def __init__(self, workdir, frequency=440):
        self.dir = workdir
        self.frequency = frequency
        self.socket = os.path.join(workdir, "pulse.sock")
        self.proc = None

    def env(self):
        env = dict(os.environ)
        env["PULSE_SERVER"] = "unix:" + self.socket
        return env

    def start(self):
        env = dict(os.environ)
        env["HOME"] = self.dir
        env["XDG_RUNTIME_DIR"] = self.dir
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen(
            [PULSEAUDIO, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket,
             "-L", "module-null-sink sink_name=tone",
             "-L", "module-sine sink=tone frequency=%d" % self.frequency],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        ok = harness.wait_until(
            lambda: harness.run_captured(["timeout", "5", PACTL, "set-default-source", "tone.monitor"],
                                         env=self.env()).returncode == 0, 10)
        if not ok:
            self.stop()
            raise RuntimeError("pulseaudio did not come up")
        return self

    def stop(self):
        _stop(self.proc)

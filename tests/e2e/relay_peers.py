"""The sources and destinations of the relay tests: real servers on loopback,
each started by the test in its own process group and stopped by its pid.

Sources: GStreamer's RTSP server (PLAY mounts, Digest, RTSP over HTTP on the
same port, a file mount), nginx-rtmp fed by ffmpeg, srt-live-transmit fed by
ffmpeg over UDP, ffmpeg's mpjpeg HTTP server (one client per run, restarted
in a loop). Destinations: nginx-rtmp (see nginx_rtmp.py), srt-live-transmit
(see test_srt_publish.Listener), ffmpeg's RTSP listener.
"""
import os
import select
import signal
import subprocess
import threading
import time

import harness
from harness import FFMPEG

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
GST_SERVER = os.path.join(HERE, "..", "rtsp", "peers", "gst_rtsp_server.py")
SLT = "/usr/bin/srt-live-transmit"
USER = "user"
PASSWORD = "secret"


def gst_available():
    if not os.path.exists(GST_SERVER):
        return False
    r = subprocess.run([PY, "-c", "import gi; gi.require_version('GstRtspServer', '1.0');"
                        "from gi.repository import GstRtspServer"], capture_output=True, timeout=30)
    return r.returncode == 0


def tcp_listening(port):
    want = ":%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            return any(want in line.split()[1] and line.split()[3] == "0A" for line in f.readlines()[1:])
    except OSError:
        return False


class PeersTestCase(harness.DaemonTestCase):
    """A daemon test whose peers start once for the class, in start_peers;
    each one registered with peer() is stopped when the class ends (or its
    start fails), the last registered first."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.peers = []
        try:
            cls.start_peers()
        except BaseException:
            cls.stop_peers()
            super().tearDownClass()
            raise

    @classmethod
    def start_peers(cls):
        pass

    @classmethod
    def peer(cls, p):
        cls.peers.append(p)
        return p

    @classmethod
    def stop_peers(cls):
        for p in reversed(cls.peers):
            p.stop()

    @classmethod
    def tearDownClass(cls):
        cls.stop_peers()
        super().tearDownClass()


class Proc:
    """One peer process in its own process group."""

    def __init__(self, argv, stdout=subprocess.DEVNULL):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def freeze(self, seconds):
        os.kill(self.proc.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(self.proc.pid, signal.SIGCONT)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, sig)
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
            except ProcessLookupError:
                pass
        if self.proc.stdout is not None:
            self.proc.stdout.close()


class GstRtsp:
    """GStreamer's RTSP server: a plain port and a Digest port (user/secret),
    both also taking RTSP tunnelled over HTTP; optional file mounts."""

    def __init__(self, file=None, file_video=None, port=None):
        self.port = port or harness.free_tcp_port()
        self.digest_port = harness.free_tcp_port()
        self.args = ["--plain", str(self.port), "--digest", str(self.digest_port), "--user", USER, "--password",
                     PASSWORD]
        if file:
            self.args += ["--file", file]
        if file_video:
            self.args += ["--file-video", file_video]
        self.p = None

    def start(self, timeout=20):
        self.p = Proc([PY, GST_SERVER] + self.args, stdout=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        line = b""
        while time.monotonic() < deadline and b"ready" not in line:
            ready, _, _ = select.select([self.p.proc.stdout], [], [], 0.2)
            if ready:
                line = self.p.proc.stdout.readline()
                if not line:
                    break
        if b"ready" not in line:
            self.stop()
            raise RuntimeError("the GStreamer RTSP server did not start")
        return self

    def url(self, mount, digest=False):
        if digest:
            return "rtsp://%s:%s@127.0.0.1:%d/%s" % (USER, PASSWORD, self.digest_port, mount)
        return "rtsp://127.0.0.1:%d/%s" % (self.port, mount)

    def http_url(self, mount):
        return "http://127.0.0.1:%d/%s" % (self.port, mount)

    @property
    def pid(self):
        return self.p.pid

    def stop(self):
        if self.p is not None:
            self.p.stop()
            self.p = None
        harness.wait_until(lambda: not tcp_listening(self.port), 10)


def rtmp_feeder(clip, url):
    """ffmpeg publishing clip in a loop, at its own pace, to url."""
    return Proc([FFMPEG, "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy",
                 "-f", "flv", url])


class SrtSource:
    """An SRT listener (srt-live-transmit) serving the clip, played in a loop by
    ffmpeg into it over UDP as an MPEG transport stream."""

    def __init__(self, clip):
        self.clip = clip
        self.udp = harness.free_udp_port()
        self.port = harness.free_udp_port()
        self.relay = None
        self.feeder = None

    def start(self):
        self.relay = Proc([SLT, "-a", "yes", "udp://127.0.0.1:%d" % self.udp,
                           "srt://127.0.0.1:%d?mode=listener" % self.port])
        if not harness.wait_until(lambda: harness.udp_port_bound(self.port), 10):
            raise RuntimeError("srt-live-transmit did not listen")
        self.feeder = Proc([FFMPEG, "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", self.clip, "-c",
                            "copy", "-f", "mpegts", "udp://127.0.0.1:%d?pkt_size=1316" % self.udp])
        return self

    def url(self):
        return "srt://127.0.0.1:%d" % self.port

    def stop(self):
        for p in (self.feeder, self.relay):
            if p is not None:
                p.stop()


class MjpegServer:
    """ffmpeg's multipart JPEG server of a test pattern. It serves one client
    per run, so a thread runs it again whenever it ends, until stopped."""

    def __init__(self, size="320x240", fps=25):
        self.port = harness.free_tcp_port()
        self.size = size
        self.fps = fps
        self.stopped = threading.Event()
        self.current = None
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        if not harness.wait_until(lambda: tcp_listening(self.port), 10):
            raise RuntimeError("the MJPEG server did not listen")
        return self

    def loop(self):
        while not self.stopped.is_set():
            self.current = Proc(["timeout", "-k", "2", "120", FFMPEG, "-v", "error", "-nostdin", "-re", "-f",
                                 "lavfi", "-i", "testsrc2=size=%s:rate=%d" % (self.size, self.fps), "-c:v", "mjpeg",
                                 "-q:v", "5", "-f", "mpjpeg", "-content_type",
                                 "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1",
                                 "http://127.0.0.1:%d/stream.mjpg" % self.port])
            while self.current.alive() and not self.stopped.is_set():
                time.sleep(0.05)
            self.current.stop()

    def url(self):
        return "http://127.0.0.1:%d/stream.mjpg" % self.port

    def stop(self):
        self.stopped.set()
        if self.thread is not None:
            self.thread.join(15)


class RtspListener:
    """ffmpeg as a one-shot RTSP RECORD receiver writing what arrives."""

    def __init__(self, path):
        self.path = path
        self.port = harness.free_tcp_port()
        self.p = None

    def start(self):
        self.p = Proc([FFMPEG, "-v", "error", "-nostdin", "-y", "-rtsp_flags", "listen", "-timeout", "60", "-i",
                       "rtsp://127.0.0.1:%d/live" % self.port, "-c", "copy", "-bsf:v",
                       "setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS)", self.path])
        if not harness.wait_until(lambda: tcp_listening(self.port), 10):
            raise RuntimeError("ffmpeg's RTSP listener did not listen")
        return self

    def url(self):
        return "rtsp://127.0.0.1:%d/live" % self.port

    def wait(self, timeout=15):
        try:
            self.p.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.p is not None:
            self.p.stop(signal.SIGINT)


def frame_rate(path, fmt=None):
    """Pictures per second of a recording, from their presentation times."""
    times = harness.video_presentation_times(path, fmt)
    if len(times) < 2 or times[-1] == times[0]:
        return 0.0
    return (len(times) - 1) * 1000.0 / (times[-1] - times[0])


def decoding_errors(path):
    """What decoding a recording reports, and nothing else: for outputs whose
    times are arrival times (an MJPEG source), where ffmpeg -f null would
    also object to two pictures closer than its frame-rate time base."""
    r = harness.run_tool([harness.FFPROBE, "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                          "-of", "csv=p=0", path])
    return "\n".join(line for line in r.stderr.splitlines() if line.strip())


def daemon_threads_and_fds(pid):
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


LOG_STAMP = r"\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\] : \[\w+\] "


def log_time(groups):
    return time.mktime(tuple(int(x) for x in groups[:6]) + (0, 0, -1))


def reconnect_waits(log):
    """(announced seconds, whole seconds until the next connect) of each
    reconnect of a proxy, read from the log's own time stamps."""
    import re
    pattern = LOG_STAMP + r"(?:notifyHandler, .*reconnecting in (\d+) s|startConn, .*: connecting)"
    waits = []
    pending = None
    for m in re.finditer(pattern, log):
        t = log_time(m.groups())
        if m.group(7) is not None:
            pending = (int(m.group(7)), t)
        elif pending is not None:
            waits.append((pending[0], int(t - pending[1])))
            pending = None
    return waits

"""Runs the real tavrix binary the way a service manager would, and observes it.

The daemon forks and its parent exits once the daemon has reported its start,
so the test process makes itself a child subreaper: the detached daemon is
re-parented to it, and its exit status can be collected with waitpid like
that of any child.

Every daemon a test starts has its own pid file (-p) in its own working
directory, so tests run in parallel and never meet a daemon of someone else.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

PID_FILE_NAME = "tavrix.pid"
PR_SET_CHILD_SUBREAPER = 36
TAVRIX = os.environ.get("TAVRIX_BIN", os.path.join(os.path.dirname(__file__), "../../build/tavrix"))
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
FFPROBE = shutil.which("ffprobe") or "/usr/bin/ffprobe"

ALREADY_RUNNING = "process is already running"
START_LINE = "start pusher : \r\n\tsrc : %s\r\n\tdst : %s\r\n"
END_LINE = "end pusher : \r\n\tsrc : %s\r\n\tdst : %s\r\n"

# x264 with a fixed GOP; its default B-frames put frames in decode order.
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
        "-pix_fmt", "yuv420p"]
X265 = ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
        "keyint=25:min-keyint=25:scenecut=0:log-level=error", "-pix_fmt", "yuv420p", "-tag:v", "hvc1"]


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def parent_pid_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold spaces: fields follow its closing parenthesis.
    return int(stat[stat.rindex(")") + 2:].split()[1])


def read_pid_file(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def run_foreground(args, cwd, timeout=20):
    """Runs tavrix for a command line that never detaches (-h, -l, ...)."""
    return run_captured([TAVRIX] + list(args), cwd=cwd, timeout=timeout)


def run_captured(argv, env=None, **kwargs):
    """subprocess.run with stdout/stderr as text, line ends kept as written ("\r\n")."""
    r = subprocess.run(argv, capture_output=True, env=env, **kwargs)
    r.stdout = r.stdout.decode(errors="replace")
    r.stderr = r.stderr.decode(errors="replace")
    return r


def run_tool(argv, timeout=60):
    """A media tool under timeout(1): a tool that hangs cannot hold the test."""
    return run_captured(["timeout", "-k", "2", str(timeout)] + list(argv))


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_port_bound(port):
    """True once some socket is bound to the UDP port.

    Read from the kernel's table: probing with a bind of our own would, for
    the instant it holds the port, make the bind of the process being waited
    for fail.
    """
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            local = row.split()[1]
            if int(local.rsplit(":", 1)[1], 16) == port:
                return True
    return False


def tcp_port_listening(port):
    """True once some socket listens on the TCP port (read from the kernel's
    table, as udp_port_bound)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                return True
    return False


def make_clip(path, size, audio, out_args, seconds, fps=25):
    """A test clip from ffmpeg's generators: testsrc2 video of size (None: no
    video) and a 1 kHz tone at 48000 Hz, encoded with out_args."""
    args = [FFMPEG, "-v", "error", "-nostdin", "-y"]
    if size:
        args += ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=%d:duration=%d" % (size, fps, seconds)]
    if audio:
        args += ["-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=%d" % seconds]
    subprocess.run(args + list(out_args) + [path], check=True, timeout=120, stdin=subprocess.DEVNULL)


def probe(path):
    """(programs, {codec_type: stream}) of a recording, with decoded frame counts."""
    r = run_tool([FFPROBE, "-v", "error", "-count_frames", "-show_programs", "-show_entries",
                  "stream=index,id,codec_type,codec_name,width,height,sample_rate,channels,nb_read_frames",
                  "-of", "json", path])
    doc = json.loads(r.stdout or "{}")
    return doc.get("programs", []), {s["codec_type"]: s for s in doc.get("streams", [])}


def presentation_offsets(path, fmt=None):
    """Presentation minus decode time, in ms, of each video packet in decode order."""
    args = [FFPROBE, "-v", "error"] + (["-f", fmt] if fmt else [])
    r = run_tool(args + ["-select_streams", "v:0", "-show_entries", "packet=pts_time,dts_time", "-of", "csv=p=0",
                         path])
    offsets = []
    for line in r.stdout.splitlines():
        fields = [f.strip() for f in line.split(",")]
        if len(fields) < 2 or "N/A" in fields[:2] or not fields[0]:
            continue
        offsets.append(round((float(fields[0]) - float(fields[1])) * 1000))
    return offsets


def reorder_shifts(path):
    """How far each video packet of a file, in decode order, is presented from
    its decode slot, in ms: its presentation time minus the presentation time
    of the same rank. Needs presentation times only (Matroska leaves out some
    decode times); equals the presentation offset up to the stream's delay."""
    r = run_tool([FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                  "-of", "csv=p=0", path])
    pts = [round(float(v.split(",")[0]) * 1000) for v in r.stdout.split() if v.split(",")[0] not in ("", "N/A")]
    ranked = sorted(pts)
    return [p - q for p, q in zip(pts, ranked)]


def assert_offsets_match(test, got, source_path, plays):
    """Every picture keeps its source frame's presentation offset (B-frames):
    per play, the offsets sent differ from the file's reordering by one
    constant (the stream's delay), within 1 ms of rounding."""
    shifts = reorder_shifts(source_path)
    test.assertEqual(len(got), len(shifts) * plays)
    for play in range(plays):
        sent = got[play * len(shifts):(play + 1) * len(shifts)]
        delays = [g - s for g, s in zip(sent, shifts)]
        test.assertLessEqual(max(delays) - min(delays), 2,
                             "play %d: presentation offsets differ from the file's: %s" % (play, delays))


def decode_errors(path, fmt=None):
    """What ffmpeg reports while decoding the whole recording; "" when clean."""
    args = [FFMPEG, "-v", "error", "-nostdin"] + (["-f", fmt] if fmt else [])
    r = run_tool(args + ["-i", path, "-f", "null", "-"])
    return "\n".join(line for line in r.stderr.splitlines() if line.strip())


def video_presentation_times(path, fmt=None):
    """Presentation times (ms) of the decoded video pictures, in output order."""
    args = [FFPROBE, "-v", "error"] + (["-f", fmt] if fmt else [])
    r = run_tool(args + ["-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time",
                         "-of", "csv=p=0", path])
    return [round(float(v.split(",")[0]) * 1000) for v in r.stdout.split() if v.split(",")[0] not in ("", "N/A")]


def make_sync_clip(path, seconds, out_args, fps=25, size="320x240", timeout=120):
    """A clip whose picture flashes white for one frame and whose audio beeps
    for 40 ms at every whole second: A/V sync can be read off the decoded
    media, whatever the timestamps claim. timeout bounds the encoding (long
    clips need more)."""
    video = ("testsrc2=size=%s:rate=%d:duration=%d,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
             "enable='lt(mod(t\\,1)\\,%f)'" % (size, fps, seconds, 0.5 / fps))
    audio = "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t\\,1)\\,0.04)':s=48000:d=%d" % seconds
    subprocess.run([FFMPEG, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio]
                   + list(out_args) + [path], check=True, timeout=timeout, stdin=subprocess.DEVNULL)


def flash_times(path, fmt=None):
    """Presentation times (ms) of the white pictures of a sync clip."""
    args = [FFMPEG, "-v", "info", "-nostdin"] + (["-f", fmt] if fmt else [])
    r = run_tool(args + ["-i", path, "-map", "0:v:0", "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG",
                         "-f", "null", "-"], timeout=120)
    times = []
    pts = None
    for line in r.stderr.splitlines():
        m = re.search(r"pts_time:([0-9.]+)", line)
        if m:
            pts = float(m.group(1))
        m = re.search(r"lavfi\.signalstats\.YAVG=([0-9.]+)", line)
        if m and pts is not None and float(m.group(1)) > 200:
            times.append(round(pts * 1000))
    return times


def beep_times(path, fmt=None):
    """Start times (ms) of the beeps of a sync clip's decoded audio, sample
    exact: the audio is decoded with its timestamps kept (silence where it
    starts late or has gaps) and each onset found after at least 0.5 s of
    quiet."""
    args = [FFMPEG, "-v", "error", "-nostdin"] + (["-f", fmt] if fmt else [])
    r = subprocess.run(["timeout", "-k", "2", "120"] + args +
                       ["-i", path, "-map", "0:a:0", "-af", "aresample=async=1:first_pts=0", "-ac", "1", "-ar",
                        "48000", "-f", "s16le", "-"], capture_output=True)
    pcm = r.stdout
    times = []
    quiet = 0
    for i in range(0, len(pcm) - 1, 2):
        v = abs(int.from_bytes(pcm[i:i + 2], "little", signed=True))
        if v > 3000:
            if quiet >= 24000:
                times.append(round((i // 2) / 48.0))
            quiet = 0
        else:
            quiet += 1
    return times


def av_offsets(path, fmt=None):
    """For every flash of a sync clip that has a beep within half a second,
    the flash's time minus the beep's (ms)."""
    flashes, beeps = flash_times(path, fmt), beep_times(path, fmt)
    out = []
    for f in flashes:
        near = [b for b in beeps if abs(b - f) < 500]
        if near:
            out.append(f - near[0])
    return out


def url_shown(url):
    """A URL as the daemon prints it: the password of its user information
    replaced by ***."""
    return re.sub(r"^([a-zA-Z][a-zA-Z0-9+.-]*://[^/@:]*):[^/@]*@", r"\1:***@", url)


def pusher_xml(src, dst, video=None, audio=None, **switches):
    """One <pusher>; switches are further elements (metadata=1, srtp=1, user=..)."""
    parts = ["<pusher><srcurl>%s</srcurl><dsturl>%s</dsturl>" % (src, dst)]
    parts += ["<%s>%s</%s>" % (k, v, k) for k, v in switches.items()]
    if video is not None:
        parts.append("<video>%s</video>" % "".join("<%s>%s</%s>" % (k, v, k) for k, v in video.items()))
    if audio is not None:
        parts.append("<audio>%s</audio>" % "".join("<%s>%s</%s>" % (k, v, k) for k, v in audio.items()))
    parts.append("</pusher>")
    return "".join(parts)


def config_xml(pushers, loops=1, reconn=2):
    return ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><log_enable>1</log_enable>"
            "<log_level>1</log_level><loop_nums>%d</loop_nums><reconn_interval>%d</reconn_interval>%s</config>\n"
            % (loops, reconn, "".join(pushers)))


def reconnect_pauses(log):
    """Whole seconds between each "tavrix_reconn, enter" and its "exit" line.

    Read from the log's own time stamps, which no load on the test machine
    can shorten: a pause of at least N seconds spans at least N ticks of the
    seconds field.
    """
    stamp = r"\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\] : \[\w+\] tavrix_reconn, (enter|exit)"
    pauses = []
    entered = None
    for m in re.finditer(stamp, log):
        t = time.mktime(tuple(int(x) for x in m.groups()[:6]) + (0, 0, -1))
        if m.group(7) == "enter":
            entered = t
        elif entered is not None:
            pauses.append(int(t - entered))
            entered = None
    return pauses


def wait_child(pid, timeout=15.0):
    """Exit status of a (re-parented) child, or None if it did not end in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None


class Daemon:
    """One detached tavrix instance started in its own working directory,
    with its pid file there too (pid_file: another path)."""

    def __init__(self, workdir, args=(), config=None, pid_file=None):
        self.workdir = workdir
        self.pid_file = pid_file or os.path.join(workdir, PID_FILE_NAME)
        # Before the other arguments: the option scan ends at the first bare word.
        self.args = ["-p", self.pid_file] + list(args)
        if config is not None:
            with open(os.path.join(workdir, "tavrix.cfg"), "w") as f:
                f.write(config)
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        self.pid = None
        self.launcher_status = None

    def start(self, timeout=10.0):
        """The daemon's pid, or None when it did not come up (see refused()).

        The launcher returns once the daemon has taken its lock and started
        (or failed to); its status is launcher_status."""
        with open(self.stdout_path, "w") as out:
            launcher = subprocess.Popen([TAVRIX] + self.args, cwd=self.workdir, stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            self.launcher_status = launcher.wait(timeout=30)

        def settled():
            # Another instance holds the lock: its pid is in the file.
            if self.refused():
                return -1
            text = read_pid_file(self.pid_file).strip()
            if text.isdigit() and parent_pid_of(int(text)) == os.getpid():
                return int(text)
            return None

        pid = wait_until(settled, timeout)
        self.pid = pid if pid and pid > 0 else None
        return self.pid

    def refused(self):
        """True when the daemon ended because another instance holds the lock."""
        return ALREADY_RUNNING in self.stdout()

    def stdout(self):
        with open(self.stdout_path, errors="replace", newline="") as f:
            return f.read()

    def wait_output(self, text, timeout=10.0):
        return wait_until(lambda: text in self.stdout(), timeout)

    def stop(self, timeout=15.0):
        """SIGTERM by pid; returns the exit status (None: still running, then killed)."""
        if self.pid is None:
            return None
        os.kill(self.pid, signal.SIGTERM)
        status = wait_child(self.pid, timeout)
        if status is None:
            os.kill(self.pid, signal.SIGKILL)
            wait_child(self.pid, 5)
        self.pid = None
        return status


class Foreground:
    """tavrix -f as a child of the test: no fork, log lines on standard error."""

    def __init__(self, workdir, args, config=None):
        self.workdir = workdir
        self.pid_file = os.path.join(workdir, PID_FILE_NAME)
        if config is not None:
            with open(os.path.join(workdir, "tavrix.cfg"), "w") as f:
                f.write(config)
        self.out_path = os.path.join(workdir, "stdout.txt")
        self.err_path = os.path.join(workdir, "stderr.txt")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([TAVRIX, "-f", "-p", self.pid_file] + list(args), cwd=workdir,
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def read(self, path):
        with open(path, errors="replace", newline="") as f:
            return f.read()

    def stdout(self):
        return self.read(self.out_path)

    def stderr(self):
        return self.read(self.err_path)

    def wait(self, timeout=15):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait()


class Workdir:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="tavrix-e2e-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


class DaemonTestCase(unittest.TestCase):
    """A test that runs the real daemon.

    The clips of CLIPS (name -> (frame size or None, has audio, ffmpeg
    output arguments)) are made once per class into cls.dir; cls.clips maps
    their names to paths.
    """
    CLIPS = {}
    CLIP_SECONDS = 2
    FPS = 25

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        become_subreaper()
        cls.dir = tempfile.mkdtemp(prefix="tavrix-e2e-%s-" % cls.__name__.lower())
        cls.clips = {}
        try:
            for name, (size, audio, out_args) in cls.CLIPS.items():
                path = os.path.join(cls.dir, name)
                make_clip(path, size, audio, out_args, cls.CLIP_SECONDS, cls.FPS)
                cls.clips[name] = path
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)
        super().tearDownClass()

    def start_daemon(self, wd, cfg=None, args=()):
        """A started daemon, with its pid file in wd."""
        d = Daemon(wd, args=args, config=cfg)
        if d.start() is None:
            self.fail("daemon did not start: %s" % d.stdout())
        return d

    def log(self, wd, name="tavrix-1.log"):
        with open(os.path.join(wd, name), errors="replace", newline="") as f:
            return f.read()

    def wait_lines(self, d, lines, timeout):
        ok = wait_until(lambda: all(line in d.stdout() for line in lines), timeout)
        self.assertTrue(ok, d.stdout())

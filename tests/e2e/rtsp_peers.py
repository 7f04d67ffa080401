"""RTSP RECORD peers of the publishing tests, all on 127.0.0.1.

- FfmpegListener: ffmpeg's one-shot RTSP listener (-rtsp_flags listen),
  which records what one publisher sends and decrypts SDES SRTP.
- GstRecordServer: GStreamer's RTSP server with RECORD mounts (the script
  of the client tests, tests/rtsp/peers/gst_rtsp_server.py), plain and
  Digest ports, UDP-only mounts; writes each medium's elementary stream.
- CaptureServer: a small RTSP server of our own that answers the publishing
  sequence and keeps every interleaved packet with its arrival time, for
  what only the wire shows (RTCP reports, sequence numbers and SSRCs across
  a reconnect, the metadata track); it can close a session after RECORD.
"""
import os
import signal
import socket
import struct
import subprocess
import threading
import time

import harness
from harness import FFMPEG

HERE = os.path.dirname(os.path.abspath(__file__))
GST_SCRIPT = os.path.join(HERE, "..", "rtsp", "peers", "gst_rtsp_server.py")
PYTHON_GI = "/usr/bin/python3"


def gst_available():
    if not os.access(PYTHON_GI, os.X_OK):
        return False
    r = subprocess.run([PYTHON_GI, "-c", "import gi; gi.require_version('GstRtspServer', '1.0'); "
                        "from gi.repository import GstRtspServer"], capture_output=True, timeout=30)
    return r.returncode == 0


class FfmpegListener:
    """ffmpeg waiting for one publisher on its own port; out_args say what it
    makes of the stream (a container, or decoded audio)."""

    def __init__(self, path, out_args=None):
        self.path = path
        self.port = harness.free_tcp_port()
        self.out_args = out_args or ["-c", "copy", "-bsf:v", "setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS)"]
        self.proc = None
        self.log_path = path + ".log"

    def start(self):
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(
                [FFMPEG, "-v", "error", "-nostdin", "-y", "-rtsp_flags", "listen", "-timeout", "30", "-i",
                 "rtsp://127.0.0.1:%d/live" % self.port] + self.out_args + [self.path],
                stdout=subprocess.DEVNULL, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        if not harness.wait_until(lambda: harness.tcp_port_listening(self.port), 10):
            raise RuntimeError("ffmpeg RTSP listener on %d did not come up" % self.port)
        return self

    def url(self):
        return "rtsp://127.0.0.1:%d/live" % self.port

    def wait(self, timeout=15):
        try:
            self.proc.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=5)


class GstRecordServer:
    """One GStreamer RTSP server with a plain and a Digest port (user
    "user", password "secret") and the RECORD mounts given as
    {name: ([encodings], udp_only)}."""

    USER = "user"
    PASSWORD = "secret"

    def __init__(self, workdir, mounts):
        self.dir = workdir
        self.plain = harness.free_tcp_port()
        self.digest = harness.free_tcp_port()
        self.mounts = mounts
        self.out_path = os.path.join(workdir, "gst.out")
        self.proc = None

    def start(self):
        args = [PYTHON_GI, GST_SCRIPT, "--plain", str(self.plain), "--digest", str(self.digest), "--user", self.USER,
                "--password", self.PASSWORD, "--record-dir", self.dir]
        for name, (encodings, udp) in self.mounts.items():
            args += ["--record-udp" if udp else "--record", "%s:%s" % (name, ",".join(encodings))]
        with open(self.out_path, "w") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True)
        if not harness.wait_until(lambda: "ready" in self.output(), 20):
            self.stop()
            raise RuntimeError("GStreamer RTSP server did not come up: %s" % self.output())
        return self

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def url(self, name, digest=False, password=None):
        if digest:
            return "rtsp://%s:%s@127.0.0.1:%d/%s" % (self.USER, password or self.PASSWORD, self.digest, name)
        return "rtsp://127.0.0.1:%d/%s" % (self.plain, name)

    def wait_recorded(self, name, session=1, timeout=15):
        return harness.wait_until(lambda: "recorded %s %d" % (name, session) in self.output(), timeout)

    def file(self, name, index, ext, session=1):
        return os.path.join(self.dir, "%s.%d.%d.%s" % (name, session, index, ext))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)


class Session:
    """One publishing connection as the capture server saw it."""

    def __init__(self):
        self.requests = []   # (method, headers text, body)
        self.packets = []    # (arrival time, channel, bytes)
        self.recorded_at = None
        self.closed_at = None


class CaptureServer:
    """Answers OPTIONS, ANNOUNCE, SETUP (interleaved), RECORD and keep-alives
    with 200, on as many connections as come one after the other; the first
    close_after sessions are closed by the server hold seconds after RECORD."""

    def __init__(self, close_after=0, hold=1.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.close_after = close_after
        self.hold = hold
        self.sessions = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def url(self):
        return "rtsp://127.0.0.1:%d/live" % self.port

    def stop(self):
        self.stopping = True
        self.thread.join(10)
        self.sock.close()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            s = Session()
            with self.lock:
                self.sessions.append(s)
                closing = len(self.sessions) <= self.close_after
            self.serve(conn, s, closing)
            s.closed_at = time.monotonic()
            conn.close()

    def serve(self, conn, s, closing):
        conn.settimeout(0.1)
        buf = b""
        while not self.stopping:
            if closing and s.recorded_at is not None and time.monotonic() - s.recorded_at > self.hold:
                return
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            now = time.monotonic()
            buf += data
            while buf:
                if buf[0:1] == b"$":
                    if len(buf) < 4:
                        break
                    n = struct.unpack(">H", buf[2:4])[0]
                    if len(buf) < 4 + n:
                        break
                    with self.lock:
                        s.packets.append((now, buf[1], buf[4:4 + n]))
                    buf = buf[4 + n:]
                    continue
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                head = buf[:end].decode(errors="replace")
                length = 0
                for line in head.split("\r\n")[1:]:
                    k, _, v = line.partition(":")
                    if k.strip().lower() == "content-length":
                        length = int(v)
                if len(buf) < end + 4 + length:
                    break
                body = buf[end + 4:end + 4 + length].decode(errors="replace")
                buf = buf[end + 4 + length:]
                self.answer(conn, s, head, body)

    def answer(self, conn, s, head, body):
        method = head.split(" ", 1)[0]
        headers = {}
        for line in head.split("\r\n")[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        with self.lock:
            s.requests.append((method, head, body))
        extra = "Session: 7777;timeout=60\r\n"
        if method == "SETUP":
            extra += "Transport: %s\r\n" % headers.get("transport", "")
        if method == "OPTIONS":
            extra += "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER, TEARDOWN\r\n"
        conn.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n" % (headers.get("cseq", "0"), extra)).encode())
        if method == "RECORD":
            s.recorded_at = time.monotonic()

    def snapshot(self):
        with self.lock:
            return list(self.sessions)


def rtp_fields(pkt):
    """(marker, payload type, sequence, timestamp, ssrc, payload) of an RTP packet."""
    b1, seq, ts, ssrc = pkt[1], struct.unpack(">H", pkt[2:4])[0], struct.unpack(">I", pkt[4:8])[0], \
        struct.unpack(">I", pkt[8:12])[0]
    return (b1 & 0x80) != 0, b1 & 0x7F, seq, ts, ssrc, pkt[12:]


def sender_reports(pkt):
    """(ssrc, ntp seconds as a float, rtp timestamp, packets, octets) of the SR
    at the start of an RTCP compound packet, or None."""
    if len(pkt) < 28 or pkt[1] != 200:
        return None
    ssrc, sec, frac, rtp, packets, octets = struct.unpack(">IIIIII", pkt[4:28])
    return ssrc, sec + frac / 2.0 ** 32, rtp, packets, octets

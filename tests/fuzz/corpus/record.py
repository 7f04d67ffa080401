#!/usr/bin/python3
"""Records the seed corpora of the fuzz targets from real peers.

Every seed is what a peer sent (or wrote), in the input form of its target
(see the comment at the top of each tests/fuzz/fuzz_<name>.cpp):

  rtsp_client  GStreamer's RTSP server answering a pull session (plain,
               Basic, Digest, H.264/H.265/JPEG, UDP only) and ffmpeg's RTSP
               RECORD listener answering a push session, with the
               interleaved media behind PLAY
  websocket    the same pull session through the WebSocket bridge of the
               client tests (tests/rtsp/peers/ws_bridge.py), pings included
  sdp          descriptions from GStreamer's DESCRIBE answers and ffmpeg's
               RTP muxer (-sdp_file), one with SDES keys (-srtp_out_suite)
  http_msg     answers of nginx (200, 404, 401 Basic), ffmpeg's mpjpeg
               server, GStreamer's RTSP-over-HTTP tunnel, the WebSocket
               bridge's upgrade
  multipart    the body of ffmpeg's mpjpeg server (dechunked) and of
               GStreamer's multipartmux
  chunked      the raw chunked body of ffmpeg's mpjpeg server
  digest       the Digest challenges of GStreamer's RTSP server
  rtp_*        the GStreamer / ffmpeg recordings of tests/rtp/fixtures, cut
               into runs of packets; rtp_onvif: an ONVIF metadata document
               in packets as an ONVIF camera sends it (no packaged peer
               sends the format)
  ts_demux     ffmpeg's MPEG-TS as srt-live-transmit received it over SRT
  flv          FLV tags nginx-rtmp recorded from ffmpeg publishing (H.264 +
               AAC, G.711) and from the tavrix daemon publishing H.265
  param_sets   parameter sets, VOL headers and JPEG headers cut from
               ffmpeg's encoders' output
  nal_units    access units of ffmpeg's encoders, Annex B and with 1- to
               4-byte length prefixes
  config       the sample configurations of examples/
  url, srt_url URLs of the forms cameras, servers and users write
  rtcp_sr      ffmpeg's RTP muxer (H.264 with G.711 or AAC): the RTP stamps
               of its frames and its RTCP sender reports, in arrival order
  proxy_intake frames of ffmpeg's encoders as each pull client hands them
               to the media proxy (RTSP, RTMP from ffmpeg's FLV, SRT, MJPEG)
               with their stamps, ffmpeg's sender reports set to those
               stamps, an ONVIF event

Run with /usr/bin/python3 (it needs gi) on a machine with the test peers
(scripts/setup.sh); TAVRIX=path/to/tavrix for the H.265 FLV seed (skipped
without it). Arguments name the targets to record (default: all). Every
wait is bounded; every peer is stopped by its own pid.
"""

import base64
import glob
import hashlib
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
PEERS = os.path.join(ROOT, "tests", "rtsp", "peers")
PY = "/usr/bin/python3"
DEADLINE = 10.0
UA = "tavrix corpus recorder"
SCRATCH = tempfile.mkdtemp(prefix="tavrix-corpus-")


def save(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
    print("%s/%s (%d bytes)" % (target, name, len(data)))


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listen(port, proto="tcp"):
    flag = "-ltn" if proto == "tcp" else "-lun"
    for _ in range(100):
        out = subprocess.run(["ss", "-H", flag], capture_output=True, text=True).stdout
        if ":%d " % port in out:
            return
        time.sleep(0.1)
    raise RuntimeError("port %d not listening" % port)


def start(cmd, **kw):
    return subprocess.Popen(cmd, start_new_session=True, **kw)


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(5)


def ffmpeg(*args):
    subprocess.run(["timeout", "-k", "2", "60", "ffmpeg", "-v", "error", "-y"] + list(args), check=True)


def scratch(name):
    return os.path.join(SCRATCH, name)


# --- RTSP ----------------------------------------------------------------

class Conn:
    """A TCP connection that keeps every byte the server sent, and splits
    the stream into RTSP messages and interleaved frames to know where an
    answer ends."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.wire = b""
        self.buf = b""

    def _fill(self, until):
        left = until - time.monotonic()
        if left <= 0:
            raise TimeoutError("peer too slow")
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("peer closed")
        self.wire += data
        self.buf += data

    def item(self):
        until = time.monotonic() + DEADLINE
        while True:
            if self.buf[:1] == b"$" and len(self.buf) >= 4:
                n = 4 + struct.unpack("!H", self.buf[2:4])[0]
                if len(self.buf) >= n:
                    item, self.buf = self.buf[:n], self.buf[n:]
                    return "$", item
            elif self.buf[:1] not in (b"", b"$"):
                end = self.buf.find(b"\r\n\r\n")
                if end >= 0:
                    head = self.buf[:end + 4]
                    clen = 0
                    for line in head.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            clen = int(line.split(b":", 1)[1])
                    if len(self.buf) >= end + 4 + clen:
                        item, self.buf = self.buf[:end + 4 + clen], self.buf[end + 4 + clen:]
                        return "rtsp", item
            self._fill(until)

    def ask(self, text, body=b""):
        self.sock.sendall(text.encode() + body)
        for _ in range(10000):
            kind, item = self.item()
            if kind == "rtsp":
                return item
        raise RuntimeError("no answer")

    def media(self, limit):
        """Interleaved frames until the wire holds limit bytes."""
        while len(self.wire) < limit:
            self.item()

    def close(self):
        self.sock.close()


def header(answer, name):
    for line in answer.split(b"\r\n"):
        if line.lower().startswith(name.lower().encode() + b":"):
            return line.split(b":", 1)[1].strip().decode()
    return ""


def digest_line(challenge, method, uri, user="user", password="secret"):
    params = {}
    for part in challenge[len("Digest "):].split(","):
        if "=" in part:
            k, v = part.strip().split("=", 1)
            params[k] = v.strip('"')
    ha1 = hashlib.md5(("%s:%s:%s" % (user, params["realm"], password)).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    resp = hashlib.md5(("%s:%s:%s" % (ha1, params["nonce"], ha2)).encode()).hexdigest()
    return 'Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n' % (
        user, params["realm"], params["nonce"], uri, resp)


def pull_session(conn, url, auth=None, udp_only=False, media=6000):
    """OPTIONS, DESCRIBE, SETUP of each track, PLAY, then media; auth is
    None, "basic" or "digest" (the first answer is then a 401). Returns the
    DESCRIBE answer."""
    cseq = [0]
    challenge = [None]

    def login(method, uri):
        if challenge[0] is None:
            return ""
        if auth == "basic":
            return "Authorization: Basic %s\r\n" % base64.b64encode(b"user:secret").decode()
        return digest_line(challenge[0], method, uri)

    def ask(method, uri, extra=""):
        for _ in range(2):
            cseq[0] += 1
            a = conn.ask("%s %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: %s\r\n%s%s\r\n" % (
                method, uri, cseq[0], UA, login(method, uri), extra))
            if b" 401 " not in a.split(b"\r\n")[0] or auth is None or challenge[0] is not None:
                return a
            challenge[0] = header(a, "WWW-Authenticate")
        return a

    ask("OPTIONS", url)
    desc = ask("DESCRIBE", url, "Accept: application/sdp\r\n")
    base = header(desc, "Content-Base") or url + "/"
    body = desc.split(b"\r\n\r\n", 1)[1].decode()
    controls = [l.split(":", 1)[1] for l in body.split("\r\n") if l.startswith("a=control:") and l != "a=control:*"]
    session = ""
    for i, ctl in enumerate(controls):
        uri = ctl if ctl.startswith("rtsp://") else base + ctl
        if udp_only:
            a = ask("SETUP", uri, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n%s" % (
                2 * i, 2 * i + 1, session))
            port = free_port(socket.SOCK_DGRAM)
            a = ask("SETUP", uri, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n%s" % (port, port + 1, session))
        else:
            a = ask("SETUP", uri, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n%s" % (
                2 * i, 2 * i + 1, session))
        if not session:
            session = "Session: %s\r\n" % header(a, "Session").split(";")[0]
    ask("PLAY", base, session + "Range: npt=0.000-\r\n")
    if not udp_only:
        conn.media(media)
    return desc


def gst_server(kind):
    port = free_port()
    proc = start([PY, os.path.join(PEERS, "gst_rtsp_server.py"), "--%s" % kind, str(port)],
                 stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    if b"ready" not in line:
        stop(proc)
        raise RuntimeError("GStreamer's RTSP server did not start")
    return proc, port


ANNOUNCE_SDP = (
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nc=IN IP4 127.0.0.1\r\ns=session\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtkBQfsBEAAAAwAQAAADAyDxYuSA,aMuMsg==\r\n"
    "a=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1210\r\n"
    "a=control:trackID=1\r\n"
)


def push_session(udp):
    """ffmpeg as a RECORD listener: its answers to OPTIONS, ANNOUNCE,
    SETUP of both tracks and RECORD."""
    port = free_port()
    out = scratch("record.mkv")
    proc = start(["timeout", "-k", "2", "20", "ffmpeg", "-v", "error", "-y", "-rtsp_flags", "listen", "-timeout",
                  "10", "-i", "rtsp://127.0.0.1:%d/live" % port, "-c", "copy", out])
    try:
        wait_listen(port)
        conn = Conn(port)
        url = "rtsp://127.0.0.1:%d/live" % port
        conn.ask("OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: %s\r\n\r\n" % (url, UA))
        conn.ask("ANNOUNCE %s RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n"
                 "User-Agent: %s\r\n\r\n" % (url, len(ANNOUNCE_SDP), UA), ANNOUNCE_SDP.encode())
        session = ""
        for i in range(2):
            if udp:
                p = free_port(socket.SOCK_DGRAM)
                tr = "RTP/AVP/UDP;unicast;client_port=%d-%d;mode=record" % (p, p + 1)
            else:
                tr = "RTP/AVP/TCP;unicast;interleaved=%d-%d;mode=record" % (2 * i, 2 * i + 1)
            a = conn.ask("SETUP %s/trackID=%d RTSP/1.0\r\nCSeq: %d\r\nTransport: %s\r\n%sUser-Agent: %s\r\n\r\n"
                         % (url, i, 3 + i, tr, session, UA))
            if not session:
                session = "Session: %s\r\n" % header(a, "Session").split(";")[0]
        conn.ask("RECORD %s RTSP/1.0\r\nCSeq: 5\r\n%sRange: npt=0.000-\r\nUser-Agent: %s\r\n\r\n"
                 % (url, session, UA))
        conn.close()
        return conn.wire
    finally:
        stop(proc)


def record_rtsp():
    for kind, mount, auth, udp, name in (
            ("plain", "/h264aac", None, False, "gst_h264_aac"),
            ("plain", "/h265aac", None, False, "gst_h265_aac"),
            ("plain", "/mjpeg", None, False, "gst_mjpeg"),
            ("plain", "/h264pcma", None, False, "gst_h264_pcma"),
            ("plain", "/udponly", None, True, "gst_udp_only"),
            ("basic", "/h264pcma", "basic", False, "gst_basic"),
            ("digest", "/h264pcma", "digest", False, "gst_digest")):
        proc, port = gst_server(kind)
        try:
            conn = Conn(port)
            desc = pull_session(conn, "rtsp://127.0.0.1:%d%s" % (port, mount), auth, udp)
            conn.close()
        finally:
            stop(proc)
        wire = conn.wire[:6000]
        # Mode: creds when the server asks for them; the stream whole, and
        # in reads of 64 bytes.
        mode = 0x08 if auth else 0
        save("rtsp_client", name, bytes([mode]) + wire)
        if name == "gst_h264_aac":
            save("rtsp_client", name + "_reads64", bytes([mode | 0x70]) + wire)
            save("rtsp_client", name + "_srtp", bytes([mode | 0x02]) + wire)
        save("sdp", name + ".sdp", desc.split(b"\r\n\r\n", 1)[1])
        if auth is not None:
            challenge = header(conn.wire.split(b"\r\n\r\n$")[0], "WWW-Authenticate")
            if challenge.startswith("Digest "):
                save("digest", "gst_challenge", challenge[len("Digest "):].encode())
            save("http_msg", "gst_rtsp_401_" + auth, conn.wire[conn.wire.find(b"RTSP/1.0 401"):].split(
                b"\r\n\r\n")[0].replace(b"RTSP/1.0", b"HTTP/1.1", 1) + b"\r\n\r\n")
    for udp in (False, True):
        wire = push_session(udp)
        save("rtsp_client", "ffmpeg_record_%s" % ("udp" if udp else "tcp"), bytes([0x01 | (0x04 if udp else 0)]) + wire)


def ws_frames(payload, opcode=2):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class WsConn(Conn):
    """Conn over the WebSocket bridge: requests go out as masked binary
    frames; the raw bytes from the bridge after its 101 answer are kept as
    the wire, the frames' payloads feed the RTSP splitting."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /h264aac HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: rtsp.onvif.org\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        raw = b""
        until = time.monotonic() + DEADLINE
        while b"\r\n\r\n" not in raw:
            if time.monotonic() > until:
                raise TimeoutError("no upgrade answer")
            raw += self.sock.recv(4096)
        self.upgrade, rest = raw.split(b"\r\n\r\n", 1)
        self.upgrade += b"\r\n\r\n"
        self.wire = rest
        self.raw = rest
        self.buf = b""
        self._frames()

    def _frames(self):
        while len(self.raw) >= 2:
            b1 = self.raw[1] & 0x7F
            at = 2
            if b1 == 126:
                if len(self.raw) < 4:
                    return
                b1 = struct.unpack("!H", self.raw[2:4])[0]
                at = 4
            elif b1 == 127:
                if len(self.raw) < 10:
                    return
                b1 = struct.unpack("!Q", self.raw[2:10])[0]
                at = 10
            if len(self.raw) < at + b1:
                return
            if self.raw[0] & 0x0F in (0, 1, 2):
                self.buf += self.raw[at:at + b1]
            self.raw = self.raw[at + b1:]

    def _fill(self, until):
        left = until - time.monotonic()
        if left <= 0:
            raise TimeoutError("peer too slow")
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("peer closed")
        self.wire += data
        self.raw += data
        self._frames()

    def ask(self, text, body=b""):
        self.sock.sendall(ws_frames(text.encode() + body))
        return self._answer()

    def _answer(self):
        for _ in range(10000):
            kind, item = self.item()
            if kind == "rtsp":
                return item
        raise RuntimeError("no answer")


def record_websocket():
    proc, port = gst_server("plain")
    wsport = free_port()
    for ping in (False, True):
        bridge = start([PY, os.path.join(PEERS, "ws_bridge.py"), "--listen", str(wsport), "--target", str(port)]
                       + (["--ping"] if ping else []), stdout=subprocess.PIPE)
        try:
            if b"ready" not in bridge.stdout.readline():
                raise RuntimeError("bridge did not start")
            conn = WsConn(wsport)
            pull_session(conn, "rtsp://127.0.0.1:%d/h264aac" % port, media=5000)
            if ping:
                until = time.monotonic() + 2.5
                while time.monotonic() < until:
                    try:
                        conn._fill(until)
                    except (TimeoutError, socket.timeout):
                        break
            conn.close()
            name = "bridge_h264_aac" + ("_ping" if ping else "")
            wire = conn.wire[:6000]
            save("websocket", name, bytes([0]) + wire)
            if not ping:
                save("websocket", name + "_reads16", bytes([0x50]) + wire)
                save("http_msg", "ws_bridge_101", conn.upgrade)
        finally:
            stop(bridge)
    # A login in front of the bridge: its 401.
    bridge = start([PY, os.path.join(PEERS, "ws_bridge.py"), "--listen", str(wsport), "--target", str(port),
                    "--auth", "user:secret"], stdout=subprocess.PIPE)
    try:
        if b"ready" not in bridge.stdout.readline():
            raise RuntimeError("bridge did not start")
        save("http_msg", "ws_bridge_401", http_get(wsport, "/h264aac", 2000))
    finally:
        stop(bridge)
    # GStreamer's RTSP-over-HTTP tunnel: the GET answer.
    s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s.sendall(("GET /h264aac HTTP/1.0\r\nx-sessioncookie: 8kJ3o2aQ\r\nAccept: application/x-rtsp-tunnelled\r\n"
               "Pragma: no-cache\r\nCache-Control: no-cache\r\nUser-Agent: %s\r\n\r\n" % UA).encode())
    save("http_msg", "gst_tunnel_get", recv_for(s, 1.0, 2000))
    s.close()
    stop(proc)


def record_sdp():
    # ffmpeg's RTP muxer, as recorded for the description tests.
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "rtsp", "fixtures", "ffmpeg_*.sdp"))):
        with open(path, "rb") as f:
            save("sdp", os.path.basename(path), f.read())
    # The same with SDES keys (RFC 4568).
    sdp = scratch("srtp.sdp")
    key = base64.b64encode(os.urandom(30)).decode()
    vport, aport = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.2", "-f", "lavfi", "-i",
           "sine=sample_rate=8000:duration=0.2", "-map", "0:v", "-c:v", "libx264", "-srtp_out_suite",
           "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params", key, "-f", "rtp", "srtp://127.0.0.1:%d" % vport,
           "-map", "1:a", "-c:a", "pcm_alaw", "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_32", "-srtp_out_params",
           key, "-f", "rtp", "srtp://127.0.0.1:%d" % aport, "-sdp_file", sdp)
    with open(sdp, "rb") as f:
        save("sdp", "ffmpeg_srtp.sdp", f.read())


# --- HTTP ----------------------------------------------------------------

def recv_for(sock, seconds, limit):
    data = b""
    until = time.monotonic() + seconds
    while len(data) < limit:
        left = until - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data[:limit]


def http_get(port, path, limit, extra=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: %s\r\n%s\r\n" % (path, port, UA, extra)).encode())
    data = recv_for(s, 1.5, limit)
    s.close()
    return data


NGINX_HTTP = """daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 16; }}
http {{
    access_log off;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
        location /private/ {{
            auth_basic "camera";
            auth_basic_user_file {dir}/htpasswd;
        }}
    }}
}}
"""


def record_http():
    d = scratch("nginx")
    os.makedirs(os.path.join(d, "www", "private"), exist_ok=True)
    with open(os.path.join(d, "www", "snap.txt"), "w") as f:
        f.write("a small body\n")
    with open(os.path.join(d, "htpasswd"), "w") as f:
        f.write("user:$apr1$abcdefgh$0Q8HnkM3mj5D7CR0aoLqv1\n")
    port = free_port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(NGINX_HTTP.format(dir=d, port=port))
    proc = start(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e", os.path.join(d, "error.log")])
    try:
        wait_listen(port)
        save("http_msg", "nginx_200", http_get(port, "/snap.txt", 2000))
        save("http_msg", "nginx_404", http_get(port, "/missing", 2000))
        save("http_msg", "nginx_401_basic", http_get(port, "/private/x", 2000))
    finally:
        stop(proc)

    # ffmpeg's mpjpeg server: the answer head, the chunked body, and the
    # body dechunked for the multipart target.
    port = free_port()
    proc = start(["timeout", "-k", "2", "20", "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
                  "testsrc2=size=64x48:rate=25", "-c:v", "mjpeg", "-q:v", "20", "-f", "mpjpeg", "-content_type",
                  "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1", "http://127.0.0.1:%d/stream.mjpg" % port])
    try:
        wait_listen(port)
        raw = http_get(port, "/stream.mjpg", 12000)
    finally:
        stop(proc)
    head, body = raw.split(b"\r\n\r\n", 1)
    save("http_msg", "ffmpeg_mpjpeg", raw[:3000])
    save("chunked", "ffmpeg_mpjpeg", bytes([255]) + body[:4000])
    save("chunked", "ffmpeg_mpjpeg_reads7", bytes([6]) + body[:4000])
    plain = dechunk(body)
    save("multipart", "ffmpeg_mpjpeg", bytes([1 | (5 << 1)]) + plain[:6000])
    save("multipart", "ffmpeg_mpjpeg_learnt_reads32", bytes([0 | (1 << 1)]) + plain[:3000])

    # GStreamer's multipartmux, written to a file.
    out = scratch("gst.multipart")
    subprocess.run(["timeout", "-k", "2", "30", "gst-launch-1.0", "-q", "videotestsrc", "num-buffers=3", "!",
                    "video/x-raw,width=64,height=48", "!", "jpegenc", "!", "multipartmux", "boundary=gstframe",
                    "!", "filesink", "location=" + out], check=True)
    with open(out, "rb") as f:
        save("multipart", "gst_multipartmux", bytes([0 | (3 << 1)]) + f.read()[:6000])


def dechunk(body):
    out = b""
    while body:
        line, _, rest = body.partition(b"\r\n")
        try:
            n = int(line.split(b";")[0], 16)
        except ValueError:
            break
        if n == 0 or len(rest) < n + 2:
            out += rest[:n]
            break
        out += rest[:n]
        body = rest[n + 2:]
    return out


# --- RTP -----------------------------------------------------------------

def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    out = []
    at = 0
    while at + 2 <= len(data):
        n = struct.unpack("!H", data[at:at + 2])[0]
        out.append(data[at:at + 2 + n])
        at += 2 + n
    return out


def record_rtp():
    fixtures = os.path.join(ROOT, "tests", "rtp", "fixtures")
    for fmt, names, cfgs in (("h264", ["h264"], [0]), ("h265", ["h265"], [0]), ("aac", ["aac"], [0]),
                             ("mjpeg", ["mjpeg"], [0, 1]), ("mpeg4", ["mpeg4"], [0]),
                             ("pcm", ["pcma", "opus"], [0])):
        for name in names:
            pk = packets(os.path.join(fixtures, name + ".rtp"))
            # Runs of packets up to 3 KB each, the first three.
            runs, cur = [], b""
            for p in pk:
                if cur and len(cur) + len(p) > 3000:
                    runs.append(cur)
                    cur = b""
                cur += p
            runs.append(cur)
            for i, run in enumerate(runs[:3]):
                for cfg in cfgs:
                    save("rtp_" + fmt, "%s_%d_cfg%d" % (name, i, cfg), bytes([cfg]) + run)
    # AAC whose AUs are larger than a packet: GStreamer's payloader cuts
    # them into fragments of one timestamp (RFC 3640 §3.2.3).
    port = free_port(socket.SOCK_DGRAM)
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", port))
    rx.settimeout(5)
    subprocess.run(["timeout", "-k", "2", "30", "gst-launch-1.0", "-q", "audiotestsrc", "wave=white-noise",
                    "num-buffers=6", "samplesperbuffer=1024", "!", "audio/x-raw,rate=48000,channels=2", "!",
                    "avenc_aac", "bitrate=256000", "!", "rtpmp4gpay", "mtu=200", "!", "udpsink", "host=127.0.0.1",
                    "port=%d" % port], check=True)
    seed = b""
    while len(seed) < 3000:
        try:
            p = rx.recv(65536)
        except socket.timeout:
            break
        seed += struct.pack("!H", len(p)) + p
    rx.close()
    save("rtp_aac", "gst_fragmented_au", bytes([0]) + seed)

    # ONVIF metadata: one document in two packets, the marker on the last.
    doc = (b'<?xml version="1.0" encoding="UTF-8"?><tt:MetadataStream xmlns:tt="http://www.onvif.org/ver10/schema" '
           b'xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2"><tt:Event><wsnt:NotificationMessage><wsnt:Topic '
           b'Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">tns1:VideoSource/MotionAlarm'
           b'</wsnt:Topic><wsnt:Message><tt:Message UtcTime="2024-01-01T00:00:00Z" PropertyOperation="Changed">'
           b'<tt:Source><tt:SimpleItem Name="Source" Value="0"/></tt:Source><tt:Data><tt:SimpleItem Name="State" '
           b'Value="true"/></tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage></tt:Event>'
           b'</tt:MetadataStream>')
    seed = b""
    seq = 100
    for ts in (90000, 180000):
        parts = [doc[:300], doc[300:]]
        for i, part in enumerate(parts):
            marker = 0x80 if i == len(parts) - 1 else 0
            pkt = struct.pack("!BBHII", 0x80, marker | 107, seq, ts, 0x1234) + part
            seed += struct.pack("!H", len(pkt)) + pkt
            seq += 1
    save("rtp_onvif", "onvif_event", bytes([0]) + seed)


# --- TS over SRT ---------------------------------------------------------

def record_ts():
    for name, vcodec in (("h264_aac", ["-c:v", "libx264", "-g", "10", "-preset", "ultrafast"]),
                         ("h265_aac", ["-c:v", "libx265", "-g", "10", "-preset", "ultrafast",
                                       "-x265-params", "log-level=error"]),
                         ("mpeg4_aac", ["-c:v", "mpeg4", "-g", "10", "-q:v", "20"])):
        port = free_port(socket.SOCK_DGRAM)
        out = scratch(name + ".ts")
        with open(out, "wb") as f:
            slt = start(["timeout", "-k", "2", "20", "srt-live-transmit", "-q", "-t", "8", "-a", "yes",
                         "srt://127.0.0.1:%d?mode=listener" % port, "file://con"], stdout=f)
            try:
                wait_listen(port, "udp")
                ffmpeg("-re", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=1", "-f", "lavfi", "-i",
                       "sine=frequency=1000:sample_rate=48000:duration=1", *vcodec, "-c:a", "aac", "-b:a", "32k",
                       "-f", "mpegts", "srt://127.0.0.1:%d?mode=caller&pkt_size=1316" % port)
                time.sleep(0.5)
            finally:
                stop(slt)
        with open(out, "rb") as f:
            ts = f.read()
        save("ts_demux", name, ts[:188 * 48])
        save("ts_demux", name + "_later", ts[188 * 48:188 * 96])


# --- FLV via nginx-rtmp --------------------------------------------------

NGINX_RTMP = """daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
events {{ worker_connections 64; }}
rtmp {{
    server {{
        listen 127.0.0.1:{port};
        application rec {{
            live on;
            record all;
            record_path {dir}/rec;
            record_unique on;
        }}
    }}
}}
"""


def flv_tags(data, limit):
    """The tags behind the FLV file header, whole ones up to limit bytes."""
    at = 13
    out = b""
    while at + 11 <= len(data):
        size = struct.unpack("!I", b"\0" + data[at + 1:at + 4])[0]
        tag = data[at:at + 11 + size + 4]
        if len(out) + len(tag) > limit and out:
            break
        out += tag
        at += 11 + size + 4
    return out


def record_flv():
    d = scratch("rtmp")
    os.makedirs(os.path.join(d, "rec"), exist_ok=True)
    port = free_port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(NGINX_RTMP.format(dir=d, port=port))
    proc = start(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e", os.path.join(d, "error.log")])
    try:
        wait_listen(port)
        for name, args in (
                ("h264_aac", ["-c:v", "libx264", "-g", "10", "-preset", "ultrafast", "-bf", "2", "-c:a", "aac",
                              "-b:a", "32k"]),
                ("h264_pcma", ["-c:v", "libx264", "-g", "10", "-preset", "ultrafast", "-c:a", "pcm_alaw",
                               "-ar", "8000", "-ac", "1"])):
            ffmpeg("-re", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=1", "-f", "lavfi", "-i",
                   "sine=frequency=1000:sample_rate=48000:duration=1", *args, "-f", "flv",
                   "rtmp://127.0.0.1:%d/rec/%s" % (port, name))
            time.sleep(0.5)
        tavrix = os.environ.get("TAVRIX")
        if tavrix:
            clip = scratch("h265.mp4")
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=2", "-c:v", "libx265", "-g", "10",
                   "-x265-params", "log-level=error", "-an", clip)
            cfg = scratch("tavrix.cfg")
            with open(cfg, "w") as f:
                f.write("<config><loop_nums>1</loop_nums><pusher><srcurl>%s</srcurl>"
                        "<dsturl>rtmp://127.0.0.1:%d/rec/h265</dsturl></pusher></config>" % (clip, port))
            t = start([tavrix, "-c", cfg, "-p", scratch("tavrix.pid")], cwd=SCRATCH)
            time.sleep(4)
            stop(t)
    finally:
        stop(proc)
    for path in sorted(glob.glob(os.path.join(d, "rec", "*.flv"))):
        name = os.path.basename(path).split("-")[0]
        with open(path, "rb") as f:
            data = f.read()
        tags = flv_tags(data, 6000)
        save("flv", "nginx_" + name, tags)
        if name == "h264_aac":
            # An aggregate message: the same tags inside one of type 22.
            inner = tags[:3000]
            agg = struct.pack("!B", 22) + struct.pack("!I", len(inner))[1:] + b"\0\0\0\0\0\0\0" + inner
            save("flv", "nginx_h264_aac_aggregate", agg + struct.pack("!I", len(agg)))


# --- Parameter sets and access units -------------------------------------

def units(annexb):
    out = []
    i = 0
    starts = []
    while True:
        j = annexb.find(b"\0\0\1", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(annexb)
        u = annexb[s:e]
        while u.endswith(b"\0"):
            u = u[:-1]
        out.append(u)
    return out


def record_units():
    h264 = scratch("a.h264")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.4", "-c:v", "libx264", "-g", "5",
           "-preset", "ultrafast", "-bsf:v", "h264_metadata=aud=insert", h264)
    crop = scratch("crop.h264")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=0.04", "-c:v", "libx264", "-profile:v",
           "high", "-preset", "ultrafast", crop)
    h265 = scratch("a.h265")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.4", "-c:v", "libx265", "-g", "5",
           "-x265-params", "log-level=error", h265)
    m4v = scratch("a.m4v")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25:duration=0.2", "-c:v", "mpeg4", "-q:v", "20", m4v)
    jpg = scratch("a.jpg")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "1", "-c:v", "mjpeg", jpg)
    read = lambda p: open(p, "rb").read()

    u264 = units(read(h264))
    sps = [u for u in u264 if u[0] & 0x1F == 7][0]
    pps = [u for u in u264 if u[0] & 0x1F == 8][0]
    sps_crop = [u for u in units(read(crop)) if u[0] & 0x1F == 7][0]
    u265 = units(read(h265))
    vps5 = [u for u in u265 if (u[0] >> 1) & 0x3F == 32][0]
    sps5 = [u for u in u265 if (u[0] >> 1) & 0x3F == 33][0]
    pps5 = [u for u in u265 if (u[0] >> 1) & 0x3F == 34][0]
    m4 = read(m4v)
    vol_at = m4.find(b"\0\0\1\x20")
    vop_at = m4.find(b"\0\0\1\xb6")
    config = m4[:vop_at]
    jp = read(jpg)
    sc = b"\0\0\0\1"

    save("param_sets", "h264_annexb_size", bytes([0]) + sc + sps + sc + pps)
    save("param_sets", "h265_annexb_size", bytes([9]) + sc + vps5 + sc + sps5 + sc + pps5)
    save("param_sets", "mpeg4_config_size", bytes([18]) + config)
    save("param_sets", "jpeg_size", bytes([27]) + jp[:800])
    save("param_sets", "h264_sps", bytes([1]) + sps[1:])
    save("param_sets", "h264_sps_cropped", bytes([1]) + sps_crop[1:])
    save("param_sets", "h265_sps", bytes([2]) + sps5[2:])
    save("param_sets", "h265_vps", bytes([3]) + vps5[2:])
    save("param_sets", "h265_pps", bytes([3]) + pps5[2:])
    vol_end = m4.find(b"\0\0\1", vol_at + 4)
    save("param_sets", "mpeg4_vol", bytes([4]) + m4[vol_at + 4:vol_end])
    save("param_sets", "jpeg_header", bytes([5]) + jp[:800])
    save("param_sets", "fmtp_h264_extradata", bytes([6]) + sc + sps + sc + pps)
    save("param_sets", "fmtp_h265_extradata", bytes([6]) + sc + vps5 + sc + sps5 + sc + pps5)
    save("param_sets", "fmtp_h264_units", bytes([7 + 9 * len(sps)]) + sps + pps)
    save("param_sets", "fmtp_mpeg4_config", bytes([8]) + config)
    save("param_sets", "fmtp_aac_asc", bytes([8]) + b"\x12\x10")

    # Access units: the key frame with its parameter sets, a later picture.
    def aus(data, is_aud):
        out, cur = [], b""
        for u in units(data):
            if is_aud(u) and cur:
                out.append(cur)
                cur = b""
            cur += sc + u
        out.append(cur)
        return out

    a264 = aus(read(h264), lambda u: u[0] & 0x1F == 9)
    # The key frames begin with their VPS.
    a265 = aus(read(h265), lambda u: (u[0] >> 1) & 0x3F == 32)
    save("nal_units", "h264_key_annexb", bytes([0]) + a264[0][:3000])
    save("nal_units", "h264_inter_annexb", bytes([0]) + a264[2][:3000])
    save("nal_units", "h265_key_annexb", bytes([1]) + a265[0][:3000])
    for ls in (1, 2, 4):
        seed = b""
        for u in units(a264[0]):
            if len(u) >= 1 << (8 * ls):
                continue
            seed += len(u).to_bytes(ls, "big") + u
        save("nal_units", "h264_key_len%d" % ls, bytes([ls << 2]) + seed[:3000])
    seed = b""
    for u in units(a265[0]):
        seed += len(u).to_bytes(4, "big") + u
    save("nal_units", "h265_key_len4", bytes([1 | (4 << 2)]) + seed[:3000])
    save("nal_units", "mpeg4_frame", bytes([2]) + m4[:2000])
    save("nal_units", "jpeg_frame", bytes([3]) + jp[:2000])


# --- Proxy intake and RTCP -----------------------------------------------

def udp_pair():
    """An RTP socket on an even port and its RTCP socket on the next one."""
    for _ in range(50):
        port = free_port(socket.SOCK_DGRAM) & ~1
        socks = []
        try:
            for p in (port, port + 1):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return port, socks
        except OSError:
            for s in socks:
                s.close()
    raise RuntimeError("no free port pair")


def capture_rtp(seconds, audio_args):
    """ffmpeg's RTP muxer sending H.264 and one audio stream for seconds, its
    RTCP sender reports included: every datagram as (arrival, what, bytes),
    what being "v", "a", "vc" or "ac" (the RTCP of each)."""
    vport, vsocks = udp_pair()
    aport, asocks = udp_pair()
    names = {vsocks[0]: "v", vsocks[1]: "vc", asocks[0]: "a", asocks[1]: "ac"}
    proc = start(["timeout", "-k", "2", str(seconds + 20), "ffmpeg", "-v", "error", "-re",
                  "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=%d" % seconds,
                  "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=%d" % seconds,
                  "-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                  "-f", "rtp", "rtp://127.0.0.1:%d" % vport,
                  "-map", "1:a", *audio_args, "-f", "rtp", "rtp://127.0.0.1:%d" % aport],
                 stdout=subprocess.DEVNULL)
    got = []
    until = time.monotonic() + seconds + 15
    try:
        while time.monotonic() < until:
            ready, _, _ = select.select(list(names), [], [], 0.5)
            for s in ready:
                got.append((time.monotonic(), names[s], s.recv(65536)))
            if not ready and proc.poll() is not None:
                break
    finally:
        stop(proc)
        for s in names:
            s.close()
    return got


def step_100us(t, prev):
    return max(0, min(0xFFFF, int(round((t - prev) * 10000))))


def access_units(data, first_type):
    """Annex B access units of an encoder's output, each beginning with a
    unit for which first_type is true."""
    out, cur = [], b""
    for u in units(data):
        if first_type(u) and cur:
            out.append(cur)
            cur = b""
        cur += b"\0\0\0\1" + u
    out.append(cur)
    return out


class Intake:
    """The events of a proxy_intake seed."""

    def __init__(self, client, video, audio, flags):
        self.data = bytes([client, video, audio, flags])
        self.srt = client == 3

    def frame(self, video, payload, stamp, delta=0, dts=None, step=0):
        ev = bytes([0 if video else 1]) + struct.pack("!H", len(payload)) + payload
        ev += struct.pack("!Q", stamp & 0xFFFFFFFFFF)[3:] + struct.pack("!h", delta)
        if self.srt:
            ev += struct.pack("!Q", dts & 0xFFFFFFFFFF)[3:] if dts is not None else b"\x80\0\0\0\0"
        self.data += ev + struct.pack("!H", step)

    def rtcp(self, audio, packet):
        self.data += bytes([2, 1 if audio else 0]) + struct.pack("!H", len(packet)) + packet

    def metadata(self, doc):
        self.data += bytes([3]) + struct.pack("!H", len(doc)) + doc

    def toggle(self):
        self.data += bytes([4])

    def sdp(self):
        self.data += bytes([5])


def sender_report(template, rtp_ts, ntp):
    """A sender's compound RTCP packet with its report's clock fields set."""
    return template[:8] + struct.pack("!QI", ntp, rtp_ts & 0xFFFFFFFF) + template[20:]


def record_proxy():
    # rtcp_sr: ffmpeg's RTP muxer with its sender reports, audio at 8 kHz
    # (G.711) and 48 kHz (AAC), in arrival order.
    reports = {}
    for name, cfg, args in (("ffmpeg_h264_pcmu", 0, ["-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"]),
                            ("ffmpeg_h264_aac", 3, ["-c:a", "aac", "-b:a", "32k", "-ar", "48000"])):
        got = capture_rtp(6, args)
        seed = bytes([cfg])
        prev = got[0][0] if got else 0
        for t, what, data in got:
            if what in ("vc", "ac"):
                seed += bytes([2 if what == "vc" else 3]) + struct.pack("!H", len(data)) + data
                reports.setdefault(what, data)
            elif len(data) >= 12 and (what == "a" or data[1] & 0x80):
                seed += bytes([0 if what == "v" else 1]) + data[4:8] + struct.pack("!H", step_100us(t, prev))
                prev = t
        save("rtcp_sr", name, seed)

    # proxy_intake: frames as each kind of client hands them over.
    h264 = scratch("p.h264")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.6", "-c:v", "libx264", "-g", "10",
           "-preset", "ultrafast", "-bsf:v", "h264_metadata=aud=insert", h264)
    h265 = scratch("p.h265")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.6", "-c:v", "libx265", "-g", "10",
           "-x265-params", "log-level=error", h265)
    ulaw = scratch("p.ulaw")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=8000:duration=0.6", "-c:a", "pcm_mulaw",
           "-f", "mulaw", ulaw)
    adts = scratch("p.aac")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=0.6", "-c:a", "aac",
           "-b:a", "32k", "-f", "adts", adts)
    mjpeg = scratch("p.mjpeg")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "mjpeg", "-q:v", "20",
           "-f", "mjpeg", mjpeg)
    flv = scratch("p.flv")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.6", "-f", "lavfi", "-i",
           "sine=frequency=1000:sample_rate=48000:duration=0.6", "-c:v", "libx264", "-g", "10", "-preset",
           "veryfast", "-bf", "2", "-c:a", "aac", "-b:a", "32k", "-f", "flv", flv)
    read = lambda p: open(p, "rb").read()
    a264 = access_units(read(h264), lambda u: u[0] & 0x1F == 9)
    a265 = access_units(read(h265), lambda u: (u[0] >> 1) & 0x3F == 32)
    aac = []
    data = read(adts)
    while len(data) >= 7:
        n = ((data[3] & 3) << 11) | (data[4] << 3) | (data[5] >> 5)
        aac.append(data[7:n])
        data = data[n:]
    doc = open(os.path.join(HERE, "rtp_onvif", "onvif_event"), "rb").read()
    onvif = doc[doc.find(b"<?xml"):]

    # RTSP: H.264 (its size from the SPS) and G.711 on RTP clocks that wrap
    # soon, an ONVIF event, the sender's reports putting audio 60 ms after
    # the video, a late subscriber, the SDP lines.
    seed = Intake(0, 1, 3, 0)
    ulaw_data = read(ulaw)
    vbase, abase, ntp0 = 0xFFFFFFFF - 3600 * 5, 0x7FFFFF00, 0xE9000000 << 32
    for i, au in enumerate(a264[:12]):
        seed.frame(True, au, vbase + i * 3600, step=400)
        for k in range(2):
            j = 2 * i + k
            seed.frame(False, ulaw_data[j * 160:(j + 1) * 160], abase + j * 160, step=0 if k == 0 else 200)
        if i == 3:
            ntp = ntp0 + ((i * 40 << 32) // 1000)
            seed.rtcp(False, sender_report(reports["vc"], vbase + i * 3600, ntp))
            seed.rtcp(True, sender_report(reports["ac"], abase + 2 * i * 160 - 480, ntp))
            seed.metadata(onvif)
        if i == 6:
            seed.toggle()
    seed.sdp()
    save("proxy_intake", "rtsp_h264_pcmu", seed.data)

    # RTMP: what the client makes of ffmpeg's FLV: Annex B pictures with
    # their composition offsets (B-frames), the sequence header's sets, AAC.
    seed = Intake(2, 1, 1, 1)
    data = read(flv)
    at, prev = 13, None
    while at + 11 <= len(data) and len(seed.data) < 8000:
        kind = data[at]
        size = struct.unpack("!I", b"\0" + data[at + 1:at + 4])[0]
        ts = struct.unpack("!I", data[at + 7:at + 8] + data[at + 4:at + 7])[0]
        body = data[at + 11:at + 11 + size]
        at += 11 + size + 4
        step = 0 if prev is None else (ts - prev) * 10
        if kind == 9 and len(body) > 5 and body[1] == 0:
            # avcC: its SPS and PPS as the client hands them on.
            n = struct.unpack("!H", body[11:13])[0]
            sps = body[13:13 + n]
            m = struct.unpack("!H", body[14 + n:16 + n])[0]
            pps = body[16 + n:16 + n + m]
            seed.frame(True, b"\0\0\0\1" + sps + b"\0\0\0\1" + pps, 0, step=0)
        elif kind == 9 and len(body) > 5 and body[1] == 1:
            cts = struct.unpack("!i", body[2:5] + b"\0")[0] >> 8
            nal, k = b"", 5
            while k + 4 <= len(body):
                n = struct.unpack("!I", body[k:k + 4])[0]
                nal += b"\0\0\0\1" + body[k + 4:k + 4 + n]
                k += 4 + n
            seed.frame(True, nal, ts, delta=cts, step=max(0, step))
            prev = ts
        elif kind == 8 and len(body) > 2 and body[1] == 1:
            seed.frame(False, body[2:], ts, step=max(0, step))
            prev = ts
    seed.sdp()
    save("proxy_intake", "rtmp_h264_aac", seed.data)

    # SRT: H.265 and AAC on 90 kHz PES times that pass the 33-bit wrap.
    seed = Intake(3, 2, 1, 0)
    base = (1 << 33) - 90000 // 4
    for i, au in enumerate(a265[:12]):
        t = base + i * 3600
        seed.frame(True, au, t, dts=t, step=400)
        for k in range(2):
            j = 2 * i + k
            if j < len(aac):
                seed.frame(False, aac[j], base + j * 1920, step=0 if k == 0 else 200)
    seed.sdp()
    save("proxy_intake", "srt_h265_aac", seed.data)

    # MJPEG: pictures stamped with their arrival in milliseconds, with jitter
    # and a stall.
    seed = Intake(1, 3, 0, 0)
    pics = [b"\xff\xd8" + p for p in read(mjpeg).split(b"\xff\xd8") if p]
    ms = 1000
    for i, pic in enumerate(pics[:8]):
        gap = (100, 97, 104, 100, 1500, 3, 3, 100)[i]
        ms += gap
        seed.frame(True, pic, ms, step=gap * 10)
    save("proxy_intake", "mjpeg_arrivals", seed.data)


# --- Texts ---------------------------------------------------------------

def record_texts():
    for path in sorted(glob.glob(os.path.join(ROOT, "examples", "*.cfg"))):
        with open(path, "rb") as f:
            save("config", os.path.basename(path), f.read())
    save("config", "entities_cdata_comments.cfg", (
        b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE config>\n<!-- two pushers -->\n<config>\n'
        b'  <log_enable>1</log_enable><log_level>2</log_level><loop_nums>-1</loop_nums>\n'
        b'  <reconn_interval>5</reconn_interval>\n'
        b'  <pusher>\n    <srcurl><![CDATA[rtsp://cam.local:554/Streaming/Channels/101?transportmode=unicast&profile=Profile_1]]></srcurl>\n'
        b'    <dsturl>rtmp://127.0.0.1/live/a&amp;b</dsturl>\n    <user>admin</user><pass>p&#x40;ss&lt;&#33;</pass>\n'
        b'    <video><codec>H264</codec><width>1280</width><height>720</height><framerate>25</framerate>'
        b'<bitrate>2000</bitrate></video>\n    <audio><codec>AAC</codec><samplerate>44100</samplerate>'
        b'<channels>2</channels><bitrate>64</bitrate></audio>\n    <metadata>1</metadata><srtp>1</srtp>\n'
        b'  </pusher>\n  <pusher><srcurl>screenlive+audiodevice</srcurl>'
        b'<dsturl>srt://127.0.0.1:9000?streamid=live/b&amp;latency=200</dsturl></pusher>\n</config>\n'))

    urls = [
        "rtsp://admin:12345@192.168.1.64:554/Streaming/Channels/101",
        "rtsp://user:p%40ss%2Fw@[fe80::1]:8554/live/stream?token=abc",
        "rtsps://cam.example.com/live",
        "http://127.0.0.1:8080/stream.mjpg",
        "https://user:secret@cam.example.com:8443/video.cgi?resolution=640x480",
        "rtmp://127.0.0.1:1935/live/stream",
        "rtmp://user:pass@host/app/playpath?key=secret",
        "ws://127.0.0.1:8080/rtsp-over-ws",
        "srt://127.0.0.1:9000?streamid=#!::r=live/cam,m=publish&passphrase=0123456789",
        "/var/media/clip.mp4",
        "rtsp://a:b:c@d@host:99999/x",
    ]
    for i, u in enumerate(urls):
        save("url", "url_%02d" % i, bytes([0x3F if i % 2 else 3]) + u.encode())
    srt = [
        "srt://127.0.0.1:9000",
        "srt://127.0.0.1:9000?streamid=live/stream&latency=200",
        "srt://host.example.com:9000?streamid=#!::r=live/cam,m=request&passphrase=0123456789abc&pbkeylen=32",
        "srt://[::1]:9000?mode=caller&conntimeo=3000&streamid=a%26b",
        "srt://127.0.0.1:9000?mode=listener",
        "srt://:9000?passphrase=short",
    ]
    for i, u in enumerate(srt):
        save("srt_url", "srt_%02d" % i, u.encode())
    save("digest", "rfc7616_sha256", b'realm="http-auth@example.org", qop="auth, auth-int", algorithm=SHA-256, '
         b'nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"')
    save("digest", "rfc2617_md5_sess", b'realm="testrealm@host.com", qop="auth", algorithm=MD5-sess, '
         b'nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41", stale=FALSE')


STEPS = {
    "rtsp": record_rtsp,
    "sdp": record_sdp,
    "websocket": record_websocket,
    "http": record_http,
    "rtp": record_rtp,
    "ts": record_ts,
    "flv": record_flv,
    "units": record_units,
    "texts": record_texts,
    "proxy": record_proxy,
}


def main():
    try:
        for name in sys.argv[1:] or list(STEPS):
            STEPS[name]()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Soak: the destination (and a network source) fail again and again while
tavrix publishes, and nothing of the daemon may grow.

MODE=file (default): one pusher publishes an endless file (H.264 + AAC) to
a private nginx-rtmp on loopback. FAILURES times (default 100) the
destination goes away while the pusher is live, in turn:
  restart   nginx is stopped (its fast shutdown drops the connection) and
            started again on the same port;
  kill      the daemon's TCP connection is destroyed in the kernel (ss -K,
            where the kernel has it; otherwise nginx restarts instead).

MODE=relay: one pusher relays GStreamer's RTSP server (its live H.264 + AAC
mount) to nginx-rtmp, and the failures alternate between the destination
and the source, each in the two ways above: the destination as in the file
mode; the source by killing the RTSP server and starting it again on the
same port, or by destroying the daemon's RTSP connection (ss -K).

After every failure the daemon must publish again before the next one: it
is connected to its peers and the bytes it sends to nginx grow (waits
bounded to 60 s).

It prints the daemon's resident memory, open descriptors and threads once
the first publish has settled, after every tenth failure and at the end,
the difference end - start, and "flat" when RSS grew by at most RSS_BOUND
KiB (default 2048) and descriptors and threads not at all ("GREW"
otherwise, exit status 1).

Environment: TAVRIX_BIN (default build/tavrix), MODE (file or relay),
FAILURES (100), RECONN (reconn_interval, default 1), RSS_BOUND (KiB),
KEEP=1 (keep the scratch directory). No root needed (ss -K needs
CAP_NET_ADMIN and is skipped without it).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("TAVRIX_BIN", os.path.join(HERE, "..", "build", "tavrix"))

import harness  # noqa: E402
import nginx_rtmp  # noqa: E402
import relay_peers  # noqa: E402
from proc_figures import figures  # noqa: E402


def connections(port):
    """Established connections to port, with their TCP details (only the
    daemon connects there)."""
    out = subprocess.run(["ss", "-Htni", "state", "established", "( dport = :%d )" % port],
                         capture_output=True, text=True, timeout=10).stdout
    # -i puts the details on a line of their own, indented.
    return [l for l in out.splitlines() if l.strip() and not l[0].isspace()], out


def connected(port):
    return bool(connections(port)[0])


def bytes_sent(port):
    """Bytes the daemon's connections to port have sent so far."""
    return sum(int(n) for n in re.findall(r"bytes_sent:(\d+)", connections(port)[1]))


def kill_connections(port):
    r = subprocess.run(["ss", "-K", "-Htn", "state", "established", "( dport = :%d )" % port],
                       capture_output=True, text=True, timeout=10)
    return r.returncode == 0


def can_kill_sockets(port):
    return kill_connections(port) and not connected(port)


def wait_publishing(dst_port, src_port, timeout, settle):
    """Until the daemon is connected to its peers again and what it sends to
    the destination grows for settle seconds (at least 8 KiB: more than an
    RTMP handshake and its commands)."""
    def linked():
        return connected(dst_port) and (src_port is None or connected(src_port))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not harness.wait_until(linked, deadline - time.monotonic(), 0.05):
            return False
        before = bytes_sent(dst_port)
        time.sleep(settle)
        if linked() and bytes_sent(dst_port) - before >= 8192:
            return True
    return False


def row(label, f):
    print("%-16s %10d %6d %8d" % (label, f[0], f[1], f[2]), flush=True)


def main():
    mode = os.environ.get("MODE", "file")
    failures = int(os.environ.get("FAILURES", "100"))
    reconn = int(os.environ.get("RECONN", "1"))
    rss_bound = int(os.environ.get("RSS_BOUND", "2048"))
    if mode not in ("file", "relay"):
        print("MODE is file or relay", file=sys.stderr)
        return 2
    if not os.access(harness.TAVRIX, os.X_OK):
        print("no daemon at %s: build it first (scripts/build.sh)" % harness.TAVRIX, file=sys.stderr)
        return 2
    if not nginx_rtmp.available():
        print("nginx with the RTMP module is missing", file=sys.stderr)
        return 2
    if mode == "relay" and not relay_peers.gst_available():
        print("GStreamer's RTSP server (python3-gi, gir1.2-gst-rtsp-server-1.0) is missing", file=sys.stderr)
        return 2
    harness.become_subreaper()
    work = tempfile.mkdtemp(prefix="tavrix-soak-")
    nginx = nginx_rtmp.NginxRtmp(os.path.join(work, "nginx"))
    gst = None
    daemon = None
    try:
        nginx.start()
        if mode == "file":
            src = os.path.join(work, "clip.mp4")
            harness.make_clip(src, "640x360", True, harness.X264 + ["-c:a", "aac", "-b:a", "96k"], 20)
            src_port = None
        else:
            gst = relay_peers.GstRtsp().start()
            src = gst.url("h264aac")
            src_port = gst.port
        cfg = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><log_enable>1</log_enable>"
               "<log_level>3</log_level><loop_nums>-1</loop_nums><reconn_interval>%d</reconn_interval>"
               "%s</config>\n" % (reconn, harness.pusher_xml(src, nginx.url("live", "soak"), video={"codec": "H264"},
                                                           audio={"codec": "AAC"})))
        daemon = harness.Foreground(work, ["-c", "tavrix.cfg"], cfg)
        pid = daemon.proc.pid
        if not wait_publishing(nginx.port, src_port, 30, 5):
            print("the daemon never published:\n" + daemon.stderr()[-2000:], file=sys.stderr)
            return 2
        kill = can_kill_sockets(nginx.port)
        if kill and not wait_publishing(nginx.port, src_port, 30, 2):
            print("no reconnect after the first kill", file=sys.stderr)
            return 2

        def restart_source():
            nonlocal gst
            gst.stop()
            time.sleep(0.2)
            gst = relay_peers.GstRtsp(port=src_port).start()

        def restart_destination():
            nginx.stop()
            time.sleep(0.2)
            nginx.start()

        # The failures, in turn.
        steps = [("nginx restart", restart_destination)]
        if kill:
            steps.append(("destination connection kill", lambda: kill_connections(nginx.port)))
        if mode == "relay":
            steps.insert(1, ("RTSP server restart", restart_source))
            if kill:
                steps.append(("source connection kill", lambda: kill_connections(src_port)))
        print("%s mode: %d failures (%s), reconn_interval %d s" %
              (mode, failures, " / ".join(name for name, _ in steps), reconn))
        print("%-16s %10s %6s %8s" % ("", "RSS KiB", "fds", "threads"))
        first = figures(pid)
        row("start", first)
        t0 = time.monotonic()
        slowest = (0.0, "")
        for i in range(1, failures + 1):
            name, fail = steps[(i - 1) % len(steps)]
            t = time.monotonic()
            fail()
            if not wait_publishing(nginx.port, src_port, 60, 1.0):
                print("failure %d (%s): the daemon did not publish again within 60 s" % (i, name), file=sys.stderr)
                print(daemon.stderr()[-2000:], file=sys.stderr)
                return 1
            slowest = max(slowest, (time.monotonic() - t, name))
            if daemon.proc.poll() is not None:
                print("the daemon ended with %s" % daemon.proc.returncode, file=sys.stderr)
                return 1
            if i % 10 == 0:
                row("after %d" % i, figures(pid))
        time.sleep(5)
        last = figures(pid)
        row("end (+5 s)", last)
        print("%-16s %+10d %+6d %+8d" % ("end - start", last[0] - first[0], last[1] - first[1], last[2] - first[2]))
        starts = len(re.findall("start pusher", daemon.stdout()))
        print("%d failures in %.0f s, %d starts of the pusher; slowest recovery %.1f s (%s)" %
              (failures, time.monotonic() - t0, starts, slowest[0], slowest[1]))
        flat = last[0] - first[0] <= rss_bound and last[1] <= first[1] and last[2] <= first[2]
        print("flat" if flat else "GREW (bound: RSS +%d KiB, descriptors and threads +0)" % rss_bound)
        status = daemon.stop()
        daemon = None
        print("daemon stopped, exit status %s" % status)
        return 0 if flat and status == 0 else 1
    finally:
        if daemon is not None:
            daemon.stop()
        if gst is not None:
            gst.stop()
        nginx.stop()
        if os.environ.get("KEEP") == "1":
            print("scratch directory kept: %s" % work)
        else:
            subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Soak: the destination fails again and again while tavrix publishes, and
nothing of the daemon may grow.

One pusher publishes an endless file (H.264 + AAC) to a private nginx-rtmp
on loopback. FAILURES times (default 100) the destination goes away while
the pusher is live, in turn:
  restart   nginx is stopped (its fast shutdown drops the connection) and
            started again on the same port;
  kill      the daemon's TCP connection is destroyed in the kernel (ss -K,
            where the kernel has it; otherwise nginx restarts instead);
and every time the daemon must publish again before the next failure.

It prints the daemon's resident memory, open descriptors and threads once
the first publish has settled, after every tenth failure and at the end,
the difference end - start, and "flat" when RSS grew by at most RSS_BOUND
KiB (default 2048) and descriptors and threads not at all ("GREW"
otherwise, exit status 1). A network source would be failed the same way;
the daemon has none yet.

Environment: TAVRIX_BIN (default build/tavrix), FAILURES (100), RECONN
(reconn_interval, default 1), RSS_BOUND (KiB), KEEP=1 (keep the scratch
directory). No root needed (ss -K needs CAP_NET_ADMIN and is skipped
without it).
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


def figures(pid):
    """RSS (KiB), open descriptors, threads of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, fds, threads


def connections(port):
    """Established connections to port (only the daemon connects there)."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( dport = :%d )" % port],
                         capture_output=True, text=True, timeout=10).stdout
    return [l for l in out.splitlines() if l.strip()]


def can_kill_sockets(port):
    r = subprocess.run(["ss", "-K", "-Htn", "state", "established", "( dport = :%d )" % port],
                       capture_output=True, text=True, timeout=10)
    return r.returncode == 0 and not connections(port)


def wait_publishing(port, timeout, settle):
    """Until the daemon is connected again, then settle seconds of media."""
    if not harness.wait_until(lambda: connections(port), timeout, 0.05):
        return False
    time.sleep(settle)
    return bool(connections(port))


def row(label, f):
    print("%-16s %10d %6d %8d" % (label, f[0], f[1], f[2]), flush=True)


def main():
    failures = int(os.environ.get("FAILURES", "100"))
    reconn = int(os.environ.get("RECONN", "1"))
    rss_bound = int(os.environ.get("RSS_BOUND", "2048"))
    if not os.access(harness.TAVRIX, os.X_OK):
        print("no daemon at %s: build it first (scripts/build.sh)" % harness.TAVRIX, file=sys.stderr)
        return 2
    if not nginx_rtmp.available():
        print("nginx with the RTMP module is missing", file=sys.stderr)
        return 2
    harness.become_subreaper()
    work = tempfile.mkdtemp(prefix="tavrix-soak-")
    nginx = nginx_rtmp.NginxRtmp(os.path.join(work, "nginx"))
    daemon = None
    try:
        clip = os.path.join(work, "clip.mp4")
        harness.make_clip(clip, "640x360", True, harness.X264 + ["-c:a", "aac", "-b:a", "96k"], 20)
        nginx.start()
        cfg = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><log_enable>1</log_enable>"
               "<log_level>3</log_level><loop_nums>-1</loop_nums><reconn_interval>%d</reconn_interval>"
               "%s</config>\n" % (reconn, harness.pusher_xml(clip, nginx.url("live", "soak"), video={"codec": "H264"},
                                                           audio={"codec": "AAC"})))
        daemon = harness.Foreground(work, ["-c", "tavrix.cfg"], cfg)
        pid = daemon.proc.pid
        if not wait_publishing(nginx.port, 30, 5):
            print("the daemon never published:\n" + daemon.stderr()[-2000:], file=sys.stderr)
            return 2
        kill = can_kill_sockets(nginx.port)
        if kill and not wait_publishing(nginx.port, 30, 2):
            print("no reconnect after the first kill", file=sys.stderr)
            return 2
        print("%d failures of the destination (%s), reconn_interval %d s" %
              (failures, "nginx restart / connection kill" if kill else "nginx restart", reconn))
        print("%-16s %10s %6s %8s" % ("", "RSS KiB", "fds", "threads"))
        first = figures(pid)
        row("start", first)
        t0 = time.monotonic()
        for i in range(1, failures + 1):
            if kill and i % 2 == 0:
                subprocess.run(["ss", "-K", "-Htn", "state", "established", "( dport = :%d )" % nginx.port],
                               capture_output=True, timeout=10)
            else:
                nginx.stop()
                time.sleep(0.2)
                nginx.start()
            if not wait_publishing(nginx.port, 60, 1.0):
                print("failure %d: the daemon did not publish again within 60 s" % i, file=sys.stderr)
                print(daemon.stderr()[-2000:], file=sys.stderr)
                return 1
            if daemon.proc.poll() is not None:
                print("the daemon ended with %s" % daemon.proc.returncode, file=sys.stderr)
                return 1
            if i % 10 == 0:
                row("after %d" % i, figures(pid))
        time.sleep(5)
        last = figures(pid)
        row("end (+5 s)", last)
        print("%-16s %+10d %+6d %+8d" % ("end - start", last[0] - first[0], last[1] - first[1], last[2] - first[2]))
        reconnects = len(re.findall("start pusher", daemon.stdout()))
        print("%d failures in %.0f s, %d starts of the pusher" % (failures, time.monotonic() - t0, reconnects))
        flat = last[0] - first[0] <= rss_bound and last[1] <= first[1] and last[2] <= first[2]
        print("flat" if flat else "GREW (bound: RSS +%d KiB, descriptors and threads +0)" % rss_bound)
        status = daemon.stop()
        daemon = None
        print("daemon stopped, exit status %s" % status)
        return 0 if flat and status == 0 else 1
    finally:
        if daemon is not None:
            daemon.stop()
        nginx.stop()
        if os.environ.get("KEEP") == "1":
            print("scratch directory kept: %s" % work)
        else:
            subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())

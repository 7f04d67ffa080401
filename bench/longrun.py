#!/usr/bin/python3
"""Long run: two pushers for an hour, and nothing may grow or drift.

Pusher 1 publishes an endless sync clip (H.264 with B-frames + AAC, a
white flash and a beep at every whole second) to a private nginx-rtmp that
records it; pusher 2 publishes the same clip over SRT to
srt-live-transmit, which writes the transport stream to a file. (A relay
of a network source to RTSP takes this place once network sources exist.)

Every INTERVAL seconds (default 60) it prints the daemon's resident memory,
open descriptors, threads and CPU seconds; at the end the A/V offset
(flash minus beep, ms, decoded from the media) of the first and of the
last minute of both recordings, then stops the daemon.

Environment: TAVRIX_BIN (default build/tavrix), DURATION seconds (3600),
INTERVAL (60), KEEP=1 (keep the scratch directory and the recordings).
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("TAVRIX_BIN", os.path.join(HERE, "..", "build", "tavrix"))

import harness  # noqa: E402
import nginx_rtmp  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def figures(pid):
    """RSS (KiB), open descriptors, threads, CPU seconds of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    return rss, len(os.listdir("/proc/%d/fd" % pid)), threads, cpu


def cut(path, fmt, start, seconds, out):
    """seconds of media from start (negative: from the end), copied."""
    pos = ["-sseof", str(start)] if start < 0 else ["-ss", str(start)]
    subprocess.run([harness.FFMPEG, "-v", "error", "-nostdin", "-y"] + (["-f", fmt] if fmt else []) + pos +
                   ["-i", path, "-t", str(seconds), "-c", "copy", "-f", "matroska", out],
                   check=True, timeout=300, stdin=subprocess.DEVNULL)


def offsets_line(name, path, fmt, work):
    parts = []
    for label, start in (("first minute", 0), ("last minute", -60)):
        piece = os.path.join(work, "%s-%d.mkv" % (name, start))
        try:
            cut(path, fmt, start, 60, piece)
            got = harness.av_offsets(piece)
        except (subprocess.SubprocessError, OSError) as e:
            parts.append("%s: unreadable (%s)" % (label, e))
            continue
        if not got:
            parts.append("%s: no flash/beep pairs" % label)
            continue
        got.sort()
        parts.append("%s: %d pairs, median %+d ms, range %+d..%+d ms" %
                     (label, len(got), got[len(got) // 2], got[0], got[-1]))
    print("%-5s %s" % (name, "; ".join(parts)), flush=True)


def main():
    duration = int(os.environ.get("DURATION", "3600"))
    interval = int(os.environ.get("INTERVAL", "60"))
    if not os.access(harness.TAVRIX, os.X_OK):
        print("no daemon at %s: build it first (scripts/build.sh)" % harness.TAVRIX, file=sys.stderr)
        return 2
    harness.become_subreaper()
    work = tempfile.mkdtemp(prefix="tavrix-longrun-")
    nginx = nginx_rtmp.NginxRtmp(os.path.join(work, "nginx"))
    srt = None
    daemon = None
    try:
        clip = os.path.join(work, "sync.mp4")
        harness.make_sync_clip(clip, 60, harness.X264 + ["-bf", "2", "-c:a", "aac", "-b:a", "64k"])
        nginx.start()
        srt_port = harness.free_udp_port()
        ts_path = os.path.join(work, "srt.ts")
        with open(ts_path, "wb") as out:
            srt = subprocess.Popen(["srt-live-transmit", "-q", "-a", "yes",
                                    "srt://127.0.0.1:%d?mode=listener" % srt_port, "file://con"],
                                   stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
        if not harness.wait_until(lambda: harness.udp_port_bound(srt_port), 10):
            print("srt-live-transmit did not start", file=sys.stderr)
            return 2
        media = {"video": {"codec": "H264"}, "audio": {"codec": "AAC"}}
        cfg = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><log_enable>1</log_enable>"
               "<log_level>3</log_level><loop_nums>-1</loop_nums><reconn_interval>2</reconn_interval>%s%s"
               "</config>\n" % (harness.pusher_xml(clip, nginx.url("rec", "long"), **media),
                                harness.pusher_xml(clip, "srt://127.0.0.1:%d?streamid=long" % srt_port, **media)))
        daemon = harness.Foreground(work, ["-c", "tavrix.cfg"], cfg)
        pid = daemon.proc.pid
        time.sleep(5)
        print("two pushers (file to RTMP, file to SRT) for %d s" % duration)
        print("%-8s %10s %6s %8s %9s" % ("minute", "RSS KiB", "fds", "threads", "CPU s"), flush=True)
        first = figures(pid)
        print("%-8s %10d %6d %8d %9.1f" % ("0", *first), flush=True)
        t0 = time.monotonic()
        n = 0
        while time.monotonic() - t0 < duration:
            n += 1
            time.sleep(max(0.0, t0 + n * interval - time.monotonic()))
            if daemon.proc.poll() is not None:
                print("the daemon ended with %s" % daemon.proc.returncode, file=sys.stderr)
                return 1
            f = figures(pid)
            print("%-8s %10d %6d %8d %9.1f" % ("%.0f" % (n * interval / 60.0), *f), flush=True)
        last = figures(pid)
        print("%-8s %+10d %+6d %+8d %9.1f" % ("end-0", last[0] - first[0], last[1] - first[1], last[2] - first[2],
                                             last[3] - first[3]))
        print("CPU: %.1f s per minute of both pushers" % ((last[3] - first[3]) * 60.0 / (time.monotonic() - t0)))
        restarts = daemon.stdout().count("start pusher") - 2
        print("pusher restarts: %d" % restarts)
        status = daemon.stop()
        daemon = None
        print("daemon stopped, exit status %s" % status)
        os.killpg(srt.pid, signal.SIGTERM)
        srt.wait(10)
        nginx.stop()
        print("A/V offset (flash - beep) of the recordings:")
        flv = nginx.recordings("long")
        if flv:
            offsets_line("rtmp", flv[-1], None, work)
        else:
            print("rtmp  no recording")
        offsets_line("srt", ts_path, "mpegts", work)
        return 0
    finally:
        if daemon is not None:
            daemon.stop()
        if srt is not None and srt.poll() is None:
            os.killpg(srt.pid, signal.SIGTERM)
            srt.wait(10)
        nginx.stop()
        if os.environ.get("KEEP") == "1":
            print("scratch directory kept: %s" % work)
        else:
            subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())

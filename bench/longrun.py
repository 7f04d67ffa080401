#!/usr/bin/python3
"""Long run: two pushers for an hour, and nothing may grow or drift.

Pusher 1 publishes an endless sync clip (H.264 with B-frames + AAC, a
white flash and a beep at every whole second, a 60 s file looped) to a
private nginx-rtmp that records it. Pusher 2 relays a network source to an
RTSP destination: GStreamer's RTSP server plays a sync clip as long as the
run (plus five minutes; it plays its file once per client, so it cannot
loop) and the daemon pulls it over RTSP and publishes it (ANNOUNCE/RECORD,
RTP over TCP) to ffmpeg's RTSP listener, which writes a Matroska file. The
listener takes one session per run: should the daemon ever publish again,
a new listener on the same port writes the next file.

Every INTERVAL seconds (default 60) it prints the daemon's resident memory,
open descriptors, threads, CPU seconds and the starts of each pusher; at
the end the A/V offset (flash minus beep, ms, decoded from the media) of
the first and of the last minute of both recordings, then stops the
daemon.

Environment: TAVRIX_BIN (default build/tavrix), DURATION seconds (3600),
INTERVAL (60), KEEP=1 (keep the scratch directory and the recordings).
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("TAVRIX_BIN", os.path.join(HERE, "..", "build", "tavrix"))

import harness  # noqa: E402
import nginx_rtmp  # noqa: E402
import relay_peers  # noqa: E402
from proc_figures import figures  # noqa: E402


def cut(path, start, seconds, out):
    """seconds of media from start (negative: from the end), copied."""
    pos = ["-sseof", str(start)] if start < 0 else ["-ss", str(start)]
    subprocess.run([harness.FFMPEG, "-v", "error", "-nostdin", "-y"] + pos +
                   ["-i", path, "-t", str(seconds), "-c", "copy", "-f", "matroska", out],
                   check=True, timeout=300, stdin=subprocess.DEVNULL)


def offsets_line(name, first_path, last_path, work):
    """The offsets of the first minute of first_path and of the last minute of
    last_path (the same file unless the pusher published again)."""
    parts = []
    for label, path, start in (("first minute", first_path, 0), ("last minute", last_path, -60)):
        piece = os.path.join(work, "%s-%d.mkv" % (name, start))
        try:
            cut(path, start, 60, piece)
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


class Recorder:
    """ffmpeg's RTSP listener on one port, started again whenever its session
    ends, each run writing the next file (rtsp-N.mkv)."""

    def __init__(self, work):
        self.work = work
        self.port = harness.free_tcp_port()
        self.paths = []
        self.stopped = threading.Event()
        self.current = None
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        return harness.wait_until(lambda: relay_peers.tcp_listening(self.port), 10)

    def loop(self):
        while not self.stopped.is_set():
            path = os.path.join(self.work, "rtsp-%d.mkv" % (len(self.paths) + 1))
            self.paths.append(path)
            # -timeout: socket I/O in microseconds; the wait for the daemon
            # (listen_timeout) is unbounded by default.
            self.current = relay_peers.Proc([harness.FFMPEG, "-v", "error", "-nostdin", "-y", "-rtsp_flags", "listen",
                                             "-timeout", "60", "-i", self.url(), "-c", "copy", "-bsf:v",
                                             "setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS)", path])
            while self.current.alive() and not self.stopped.is_set():
                time.sleep(0.05)

    def url(self):
        return "rtsp://127.0.0.1:%d/live" % self.port

    def stop(self):
        """Ends the listener (SIGINT: ffmpeg finishes its file)."""
        self.stopped.set()
        if self.thread is not None:
            self.thread.join(15)
            self.thread = None
        if self.current is not None:
            self.current.stop(signal.SIGINT)
        return [p for p in self.paths if os.path.exists(p) and os.path.getsize(p) > 0]


def main():
    duration = int(os.environ.get("DURATION", "3600"))
    interval = int(os.environ.get("INTERVAL", "60"))
    if not os.access(harness.TAVRIX, os.X_OK):
        print("no daemon at %s: build it first (scripts/build.sh)" % harness.TAVRIX, file=sys.stderr)
        return 2
    if not nginx_rtmp.available() or not relay_peers.gst_available():
        print("needs nginx with the RTMP module and GStreamer's RTSP server (python3-gi)", file=sys.stderr)
        return 2
    harness.become_subreaper()
    work = tempfile.mkdtemp(prefix="tavrix-longrun-")
    nginx = nginx_rtmp.NginxRtmp(os.path.join(work, "nginx"))
    gst = None
    recorder = None
    daemon = None
    try:
        codecs = harness.X264 + ["-bf", "2", "-c:a", "aac", "-b:a", "64k"]
        clip = os.path.join(work, "sync.mp4")
        harness.make_sync_clip(clip, 60, codecs)
        # The RTSP server plays its file once per client: one clip for the
        # whole run, with room for a few restarts of the pusher.
        long_clip = os.path.join(work, "sync-long.mp4")
        t = time.monotonic()
        harness.make_sync_clip(long_clip, duration + 300, codecs, timeout=max(120, duration))
        print("source clip of %d s made in %.0f s" % (duration + 300, time.monotonic() - t), flush=True)
        nginx.start()
        gst = relay_peers.GstRtsp(file=long_clip).start()
        recorder = Recorder(work)
        if not recorder.start():
            print("ffmpeg's RTSP listener did not listen", file=sys.stderr)
            return 2
        media = {"video": {"codec": "H264"}, "audio": {"codec": "AAC"}}
        src2, dst2 = gst.url("file"), recorder.url()
        cfg = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><log_enable>1</log_enable>"
               "<log_level>3</log_level><loop_nums>-1</loop_nums><reconn_interval>2</reconn_interval>%s%s"
               "</config>\n" % (harness.pusher_xml(clip, nginx.url("rec", "long"), **media),
                                harness.pusher_xml(src2, dst2, **media)))
        daemon = harness.Foreground(work, ["-c", "tavrix.cfg"], cfg)
        pid = daemon.proc.pid
        time.sleep(5)

        def starts():
            out = daemon.stdout()
            return (out.count(harness.START_LINE % (clip, nginx.url("rec", "long"))),
                    out.count(harness.START_LINE % (src2, dst2)))

        print("two pushers (file to RTMP, RTSP relay to RTSP) for %d s" % duration)
        print("%-8s %10s %6s %8s %9s %8s" % ("minute", "RSS KiB", "fds", "threads", "CPU s", "starts"), flush=True)
        first = figures(pid)
        print("%-8s %10d %6d %8d %9.1f %4d/%-3d" % ("0", *first, *starts()), flush=True)
        t0 = time.monotonic()
        n = 0
        while time.monotonic() - t0 < duration:
            n += 1
            time.sleep(max(0.0, t0 + n * interval - time.monotonic()))
            if daemon.proc.poll() is not None:
                print("the daemon ended with %s" % daemon.proc.returncode, file=sys.stderr)
                return 1
            f = figures(pid)
            print("%-8s %10d %6d %8d %9.1f %4d/%-3d" % ("%.1f" % (n * interval / 60.0), *f, *starts()), flush=True)
        last = figures(pid)
        print("%-8s %+10d %+6d %+8d %9.1f" % ("end-0", last[0] - first[0], last[1] - first[1], last[2] - first[2],
                                             last[3] - first[3]))
        print("CPU: %.1f s per minute of both pushers" % ((last[3] - first[3]) * 60.0 / (time.monotonic() - t0)))
        rtmp_starts, rtsp_starts = starts()
        print("pusher restarts: file to RTMP %d, RTSP relay %d" % (rtmp_starts - 1, rtsp_starts - 1))
        status = daemon.stop()
        daemon = None
        print("daemon stopped, exit status %s" % status)
        rtsp_paths = recorder.stop()
        recorder = None
        gst.stop()
        gst = None
        nginx.stop()
        print("A/V offset (flash - beep) of the recordings:")
        flv = nginx.recordings("long")
        if flv:
            offsets_line("rtmp", flv[0], flv[-1], work)
        else:
            print("rtmp  no recording")
        if rtsp_paths:
            offsets_line("rtsp", rtsp_paths[0], rtsp_paths[-1], work)
            if len(rtsp_paths) > 1:
                print("rtsp  %d recordings (the listener took %d sessions)" % (len(rtsp_paths), len(rtsp_paths)))
        else:
            print("rtsp  no recording")
        return 0
    finally:
        if daemon is not None:
            daemon.stop()
        if recorder is not None:
            recorder.stop()
        if gst is not None:
            gst.stop()
        nginx.stop()
        if os.environ.get("KEEP") == "1":
            print("scratch directory kept: %s" % work)
        else:
            subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())

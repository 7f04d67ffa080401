#!/bin/bash
# Cost of publishing one 1080p30 H.264 file without transcoding: over RTMP,
# the tavrix daemon against `ffmpeg -re -c copy -f flv`, each for DURATION
# seconds to a private nginx-rtmp on loopback; over RTSP (ANNOUNCE/RECORD,
# RTP interleaved on TCP), the daemon against `ffmpeg -re -c copy -f rtsp`,
# each to an ffmpeg RTSP listener of its own on loopback. Prints CPU seconds
# (user + system, sampled just before the stop) and peak RSS (VmHWM) of each,
# and the ratios. Only prints figures; it judges nothing.
#
# Run as root (the daemon locks /var/run/tavrix.pid). Only one tavrix daemon
# may run on a machine: while another one holds the lock this script waits.
#
# Environment: TAVRIX (daemon binary, default build/tavrix), DURATION (20),
# CLIP (an existing clip to reuse instead of generating one), KEEP=1 (keep
# the scratch directory).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
TAVRIX="${TAVRIX:-$ROOT/build/tavrix}"
DURATION="${DURATION:-20}"
PID_FILE=/var/run/tavrix.pid
PY=/usr/bin/python3

if [ "$(id -u)" != 0 ]; then
    echo "run as root: the daemon locks $PID_FILE" >&2
    exit 1
fi
if [ ! -x "$TAVRIX" ]; then
    echo "no daemon at $TAVRIX: build it first (scripts/build.sh)" >&2
    exit 1
fi
for tool in ffmpeg nginx "$PY"; do
    command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -f /usr/lib/nginx/modules/ngx_rtmp_module.so ] || { echo "missing libnginx-mod-rtmp" >&2; exit 1; }

WORK="$(mktemp -d /tmp/tavrix-rtmp-bench-XXXXXX)"
NGINX_PID=""
TAVRIX_PID=""
FFMPEG_PID=""
LISTENER_PID=""

# Stops a process of ours by pid: SIGTERM/SIGINT first, SIGKILL after 10 s.
stop_pid() {
    local pid="$1" sig="$2"
    [ -n "$pid" ] || return 0
    kill -0 "$pid" 2> /dev/null || return 0
    kill "-$sig" "$pid" 2> /dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2> /dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2> /dev/null || true
}

cleanup() {
    stop_pid "$FFMPEG_PID" INT
    stop_pid "$LISTENER_PID" INT
    stop_pid "$TAVRIX_PID" TERM
    stop_pid "$NGINX_PID" TERM
    if [ "${KEEP:-0}" = 1 ]; then
        echo "scratch directory kept: $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {
    local port="$1"
    for _ in $(seq 100); do
        if "$PY" - "$port" << 'EOF'
import sys
want = "0100007F:%04X" % int(sys.argv[1])
with open("/proc/net/tcp") as f:
    sys.exit(0 if any(want in l and " 0A " in l for l in f) else 1)
EOF
        then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# True while another process holds the daemon's fcntl lock on the pid file.
tavrix_lock_taken() {
    [ -e "$PID_FILE" ] || return 1
    "$PY" - "$PID_FILE" << 'EOF'
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    sys.exit(0)
fcntl.lockf(fd, fcntl.LOCK_UN)
sys.exit(1)
EOF
}

# "cpu_seconds peak_rss_kib" of a running process.
sample() {
    local pid="$1"
    if [ ! -r "/proc/$pid/stat" ]; then
        echo "   pid $pid ended before the sample" >&2
        echo "0 0"
        return 0
    fi
    local ticks
    ticks="$(getconf CLK_TCK)"
    # Fields after the command name: state is 1, utime 12, stime 13 (proc(5)).
    local cpu
    cpu="$(sed 's/^.*) //' "/proc/$pid/stat" | awk -v t="$ticks" '{ printf "%.2f", ($12 + $13) / t }')"
    local hwm
    hwm="$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")"
    echo "$cpu $hwm"
}

# Lets a publisher run for DURATION seconds, samples it into CPU and RSS and
# stops it with the given signal. Runs in this shell, which reaps its own
# children.
measure() {
    local pid="$1" sig="$2"
    sleep "$DURATION"
    read -r CPU RSS <<< "$(sample "$pid")"
    stop_pid "$pid" "$sig"
    sleep 1
}

recorded_mb() {
    local total=0 f
    for f in "$WORK"/rec/"$1"*.flv; do
        [ -e "$f" ] && total=$((total + $(stat -c %s "$f")))
    done
    awk -v b="$total" 'BEGIN { printf "%.1f", b / 1048576 }'
}

# --- the clip: 1080p30 H.264 with B-frames, video only (audio would be
# re-encoded by the daemon), a little longer than the run.
CLIP="${CLIP:-}"
if [ -z "$CLIP" ]; then
    CLIP="$WORK/clip.mp4"
    echo "== generating a $((DURATION + 10)) s 1080p30 H.264 clip"
    ffmpeg -nostdin -hide_banner -loglevel error -f lavfi \
        -i "testsrc2=size=1920x1080:rate=30:duration=$((DURATION + 10))" \
        -c:v libx264 -preset veryfast -b:v 6M -maxrate 6M -bufsize 12M \
        -g 60 -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -an "$CLIP"
fi

# --- nginx-rtmp recording every publish, so that each run shows what arrived.
PORT="$(free_port)"
mkdir -p "$WORK/nginx" "$WORK/rec"
cat > "$WORK/nginx/nginx.conf" << EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
rtmp {
    server {
        listen 127.0.0.1:$PORT;
        application live { live on; record all; record_path $WORK/rec; record_unique on; }
    }
}
EOF
setsid nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" \
    > "$WORK/nginx/stdout.txt" 2>&1 &
NGINX_PID=$!
wait_listening "$PORT" || { echo "nginx did not start" >&2; cat "$WORK/nginx/error.log" >&2; exit 1; }

# --- tavrix: run_tavrix NAME DSTURL publishes the clip to DSTURL from
# $WORK/NAME for DURATION seconds and samples it into CPU and RSS.
run_tavrix() {
    local name="$1" dst="$2"
    mkdir -p "$WORK/$name"
    cat > "$WORK/$name/tavrix.cfg" << EOF
<?xml version="1.0" encoding="utf-8"?>
<config>
    <log_enable>1</log_enable>
    <log_level>3</log_level>
    <loop_nums>1</loop_nums>
    <reconn_interval>5</reconn_interval>
    <pusher>
        <srcurl>$CLIP</srcurl>
        <dsturl>$dst</dsturl>
        <video>
            <codec>h264</codec>
        </video>
    </pusher>
</config>
EOF
    echo "== tavrix: publishing to $dst for $DURATION s"
    TAVRIX_PID=""
    for attempt in $(seq 60); do
        if tavrix_lock_taken; then
            echo "   another tavrix daemon holds $PID_FILE; waiting (attempt $attempt)"
            sleep 10
            continue
        fi
        (cd "$WORK/$name" && "$TAVRIX" -c tavrix.cfg > stdout.txt 2>&1)
        # The daemon detaches: find it through the pid file, and make sure the
        # process named there runs in our directory.
        for _ in $(seq 50); do
            pid="$(cat "$PID_FILE" 2> /dev/null || true)"
            if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/cwd" 2> /dev/null)" = "$WORK/$name" ]; then
                TAVRIX_PID="$pid"
                break
            fi
            sleep 0.1
        done
        [ -n "$TAVRIX_PID" ] && break
        echo "   the daemon did not take the lock (another one started first?); retrying"
        sleep 10
    done
    [ -n "$TAVRIX_PID" ] || { echo "could not start tavrix" >&2; exit 1; }
    measure "$TAVRIX_PID" TERM
    TAVRIX_PID=""
}

run_tavrix tavrix "rtmp://127.0.0.1:$PORT/live/tavrix"
TAVRIX_CPU="$CPU" TAVRIX_RSS="$RSS"
TAVRIX_MB="$(recorded_mb tavrix)"

# --- ffmpeg
echo "== ffmpeg: publishing for $DURATION s"
setsid ffmpeg -nostdin -hide_banner -loglevel error -re -i "$CLIP" -c copy -f flv \
    "rtmp://127.0.0.1:$PORT/live/ffmpeg" > "$WORK/ffmpeg.txt" 2>&1 &
FFMPEG_PID=$!
measure "$FFMPEG_PID" INT
FFMPEG_CPU="$CPU" FFMPEG_RSS="$RSS" FFMPEG_PID=""
FFMPEG_MB="$(recorded_mb ffmpeg)"

# --- RTSP: ffmpeg's listener records what one publisher sends (RTP
# interleaved on the RTSP connection); its first video packet has no
# presentation time, which the setts filter supplies.
listen_rtsp() {
    local port="$1" out="$2"
    setsid ffmpeg -nostdin -hide_banner -loglevel error -rtsp_flags listen -timeout $((DURATION + 30)) \
        -i "rtsp://127.0.0.1:$port/live" -c copy -bsf:v 'setts=pts=if(eq(PTS\,NOPTS)\,DTS\,PTS)' \
        -f matroska "$out" > "$out.log" 2>&1 &
    LISTENER_PID=$!
    wait_listening "$port" || { echo "ffmpeg RTSP listener did not start" >&2; exit 1; }
}

mb_of() {
    awk -v b="$(stat -c %s "$1" 2> /dev/null || echo 0)" 'BEGIN { printf "%.1f", b / 1048576 }'
}

RTSP_PORT="$(free_port)"
listen_rtsp "$RTSP_PORT" "$WORK/rec/tavrix_rtsp.mkv"
run_tavrix tavrix_rtsp "rtsp://127.0.0.1:$RTSP_PORT/live"
TAVRIX_RTSP_CPU="$CPU" TAVRIX_RTSP_RSS="$RSS"
stop_pid "$LISTENER_PID" INT
LISTENER_PID=""
TAVRIX_RTSP_MB="$(mb_of "$WORK/rec/tavrix_rtsp.mkv")"

RTSP_PORT="$(free_port)"
listen_rtsp "$RTSP_PORT" "$WORK/rec/ffmpeg_rtsp.mkv"
echo "== ffmpeg: publishing over RTSP for $DURATION s"
setsid ffmpeg -nostdin -hide_banner -loglevel error -re -i "$CLIP" -c copy -f rtsp -rtsp_transport tcp \
    "rtsp://127.0.0.1:$RTSP_PORT/live" > "$WORK/ffmpeg_rtsp.txt" 2>&1 &
FFMPEG_PID=$!
measure "$FFMPEG_PID" INT
FFMPEG_RTSP_CPU="$CPU" FFMPEG_RTSP_RSS="$RSS" FFMPEG_PID=""
stop_pid "$LISTENER_PID" INT
LISTENER_PID=""
FFMPEG_RTSP_MB="$(mb_of "$WORK/rec/ffmpeg_rtsp.mkv")"

mib() {
    awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0 ? sprintf("%.2f", a / b) : "n/a") }'
}

echo
printf "%-12s %10s %14s %14s\n" "" "cpu_s" "peak_rss_MiB" "received_MiB"
printf "%-12s %10s %14s %14s\n" "tavrix rtmp" "$TAVRIX_CPU" "$(mib "$TAVRIX_RSS")" "$TAVRIX_MB"
printf "%-12s %10s %14s %14s\n" "ffmpeg rtmp" "$FFMPEG_CPU" "$(mib "$FFMPEG_RSS")" "$FFMPEG_MB"
printf "%-12s %10s %14s %14s\n" "tavrix rtsp" "$TAVRIX_RTSP_CPU" "$(mib "$TAVRIX_RTSP_RSS")" "$TAVRIX_RTSP_MB"
printf "%-12s %10s %14s %14s\n" "ffmpeg rtsp" "$FFMPEG_RTSP_CPU" "$(mib "$FFMPEG_RTSP_RSS")" "$FFMPEG_RTSP_MB"
echo "ratio tavrix/ffmpeg, rtmp: cpu $(ratio "$TAVRIX_CPU" "$FFMPEG_CPU"), peak rss $(ratio "$TAVRIX_RSS" "$FFMPEG_RSS")"
echo "ratio tavrix/ffmpeg, rtsp: cpu $(ratio "$TAVRIX_RTSP_CPU" "$FFMPEG_RTSP_CPU"), peak rss $(ratio "$TAVRIX_RTSP_RSS" "$FFMPEG_RTSP_RSS")"
echo "ratio tavrix rtsp/rtmp: cpu $(ratio "$TAVRIX_RTSP_CPU" "$TAVRIX_CPU")"

#!/bin/bash
# Cost of publishing one 1080p30 H.264 file over RTMP without transcoding:
# the tavrix daemon against `ffmpeg -re -c copy -f flv`, each for DURATION
# seconds to a private nginx-rtmp on loopback. Then the same clip served by
# GStreamer's RTSP server and relayed to RTMP without transcoding: tavrix
# against `ffmpeg -rtsp_transport tcp -i URL -c copy -f flv`. Prints CPU
# seconds (user + system, sampled just before the stop) and peak RSS (VmHWM)
# of each, and the ratios tavrix / ffmpeg. Only prints figures; it judges
# nothing.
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
# shellcheck source=bench/bench_util.sh
. "$ROOT/bench/bench_util.sh"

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
RELAY_PID=""
GST_PID=""

cleanup() {
    stop_pid "$FFMPEG_PID" INT
    stop_pid "$TAVRIX_PID" TERM
    stop_pid "$RELAY_PID" TERM
    stop_pid "$GST_PID" TERM
    stop_pid "$NGINX_PID" TERM
    if [ "${KEEP:-0}" = 1 ]; then
        echo "scratch directory kept: $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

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

# --- tavrix
mkdir -p "$WORK/tavrix"
cat > "$WORK/tavrix/tavrix.cfg" << EOF
<?xml version="1.0" encoding="utf-8"?>
<config>
    <log_enable>1</log_enable>
    <log_level>3</log_level>
    <loop_nums>1</loop_nums>
    <reconn_interval>5</reconn_interval>
    <pusher>
        <srcurl>$CLIP</srcurl>
        <dsturl>rtmp://127.0.0.1:$PORT/live/tavrix</dsturl>
        <video>
            <codec>h264</codec>
        </video>
    </pusher>
</config>
EOF

echo "== tavrix: publishing for $DURATION s"
for attempt in $(seq 60); do
    if tavrix_lock_taken; then
        echo "   another tavrix daemon holds $PID_FILE; waiting (attempt $attempt)"
        sleep 10
        continue
    fi
    (cd "$WORK/tavrix" && "$TAVRIX" -c tavrix.cfg > stdout.txt 2>&1)
    # The daemon detaches: find it through the pid file, and make sure the
    # process named there runs in our directory.
    for _ in $(seq 50); do
        pid="$(cat "$PID_FILE" 2> /dev/null || true)"
        if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/cwd" 2> /dev/null)" = "$WORK/tavrix" ]; then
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
TAVRIX_CPU="$CPU" TAVRIX_RSS="$RSS" TAVRIX_PID=""
TAVRIX_MB="$(recorded_mb tavrix)"

# --- ffmpeg
echo "== ffmpeg: publishing for $DURATION s"
setsid ffmpeg -nostdin -hide_banner -loglevel error -re -i "$CLIP" -c copy -f flv \
    "rtmp://127.0.0.1:$PORT/live/ffmpeg" > "$WORK/ffmpeg.txt" 2>&1 &
FFMPEG_PID=$!
measure "$FFMPEG_PID" INT
FFMPEG_CPU="$CPU" FFMPEG_RSS="$RSS" FFMPEG_PID=""
FFMPEG_MB="$(recorded_mb ffmpeg)"

echo
printf "%-8s %10s %14s %14s\n" "" "cpu_s" "peak_rss_MiB" "received_MiB"
printf "%-8s %10s %14.1f %14s\n" tavrix "$TAVRIX_CPU" "$(awk -v k="$TAVRIX_RSS" 'BEGIN { print k / 1024 }')" "$TAVRIX_MB"
printf "%-8s %10s %14.1f %14s\n" ffmpeg "$FFMPEG_CPU" "$(awk -v k="$FFMPEG_RSS" 'BEGIN { print k / 1024 }')" "$FFMPEG_MB"
awk -v tc="$TAVRIX_CPU" -v fc="$FFMPEG_CPU" -v tr="$TAVRIX_RSS" -v fr="$FFMPEG_RSS" 'BEGIN {
    printf "ratio tavrix/ffmpeg: cpu %s, peak rss %s\n",
        (fc > 0 ? sprintf("%.2f", tc / fc) : "n/a"), (fr > 0 ? sprintf("%.2f", tr / fr) : "n/a")
}'

# --- the relay: the clip served over RTSP (TCP-interleaved RTP) by
# GStreamer, pulled and republished to RTMP as it is.
GST_PORT="$(free_port)"
setsid "$PY" "$ROOT/tests/rtsp/peers/gst_rtsp_server.py" --plain "$GST_PORT" --file-video "$CLIP" \
    > "$WORK/gst.txt" 2>&1 &
GST_PID=$!
wait_listening "$GST_PORT" || { echo "the GStreamer RTSP server did not start" >&2; exit 1; }

mkdir -p "$WORK/relay"
cat > "$WORK/relay/tavrix.cfg" << RELAY_CFG_END
<?xml version="1.0" encoding="utf-8"?>
<config>
    <log_enable>1</log_enable>
    <log_level>3</log_level>
    <reconn_interval>5</reconn_interval>
    <pusher>
        <srcurl>rtsp://127.0.0.1:$GST_PORT/filev</srcurl>
        <dsturl>rtmp://127.0.0.1:$PORT/live/tavrix_relay</dsturl>
        <video>
            <codec>h264</codec>
        </video>
    </pusher>
</config>
RELAY_CFG_END

echo "== tavrix: relaying RTSP to RTMP for $DURATION s"
# A pid file of its own: no wait for another daemon's lock.
(cd "$WORK/relay" && "$TAVRIX" -p "$WORK/relay/tavrix.pid" -c tavrix.cfg > stdout.txt 2>&1)
RELAY_PID="$(cat "$WORK/relay/tavrix.pid" 2> /dev/null || true)"
[ -n "$RELAY_PID" ] || { echo "could not start tavrix for the relay" >&2; exit 1; }
measure "$RELAY_PID" TERM
RELAY_CPU="$CPU" RELAY_RSS="$RSS" RELAY_PID=""
RELAY_MB="$(recorded_mb tavrix_relay)"

echo "== ffmpeg: relaying RTSP to RTMP for $DURATION s"
# `-c copy -f flv` alone gives up on the first picture ("Packet is missing
# PTS": RTP carries presentation times, which ffmpeg leaves unset until its
# reordering is known); the setts filter lets it run.
setsid ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport tcp -i "rtsp://127.0.0.1:$GST_PORT/filev" \
    -c copy -bsf:v "setts=pts=if(eq(PTS\,NOPTS)\,DTS\,PTS)" -f flv "rtmp://127.0.0.1:$PORT/live/ffmpeg_relay" \
    > "$WORK/ffmpeg_relay.txt" 2>&1 &
FFMPEG_PID=$!
measure "$FFMPEG_PID" INT
FFREL_CPU="$CPU" FFREL_RSS="$RSS" FFMPEG_PID=""
FFREL_MB="$(recorded_mb ffmpeg_relay)"

echo
echo "RTSP 1080p30 pull -> RTMP, pass-through"
printf "%-8s %10s %14s %14s\n" "" "cpu_s" "peak_rss_MiB" "received_MiB"
printf "%-8s %10s %14.1f %14s\n" tavrix "$RELAY_CPU" "$(awk -v k="$RELAY_RSS" 'BEGIN { print k / 1024 }')" "$RELAY_MB"
printf "%-8s %10s %14.1f %14s\n" ffmpeg "$FFREL_CPU" "$(awk -v k="$FFREL_RSS" 'BEGIN { print k / 1024 }')" "$FFREL_MB"
awk -v tc="$RELAY_CPU" -v fc="$FFREL_CPU" -v tr="$RELAY_RSS" -v fr="$FFREL_RSS" 'BEGIN {
    printf "ratio tavrix/ffmpeg: cpu %s, peak rss %s\n",
        (fc > 0 ? sprintf("%.2f", tc / fc) : "n/a"), (fr > 0 ? sprintf("%.2f", tr / fr) : "n/a")
}'

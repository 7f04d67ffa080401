#!/bin/bash
# Added latency of a pass-through relay (RTSP pull -> RTMP push): runs
# bench_relay_latency_bench against GStreamer's RTSP server and a private
# nginx-rtmp on loopback, for a live 320x240 H.264+AAC stream and for a
# 1080p30 H.264 file, DURATION seconds each. The program measures each video
# frame from its arrival at the media proxy to the return of its RTMP send.
# Only prints figures; it judges nothing.
#
# Environment: BUILD (build directory, default build), DURATION (20),
# CLIP (an existing 1080p30 H.264 MP4 instead of generating one), KEEP=1.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BENCH="$BUILD/bench/bench_relay_latency_bench"
DURATION="${DURATION:-20}"
PY=/usr/bin/python3
GST="$ROOT/tests/rtsp/peers/gst_rtsp_server.py"
# shellcheck source=bench/bench_util.sh
. "$ROOT/bench/bench_util.sh"

[ -x "$BENCH" ] || { echo "no $BENCH: build first (scripts/build.sh)" >&2; exit 1; }
for tool in ffmpeg nginx "$PY"; do
    command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -f /usr/lib/nginx/modules/ngx_rtmp_module.so ] || { echo "missing libnginx-mod-rtmp" >&2; exit 1; }

WORK="$(mktemp -d /tmp/tavrix-relay-bench-XXXXXX)"
NGINX_PID=""
GST_PID=""

cleanup() {
    stop_pid "$GST_PID" TERM
    stop_pid "$NGINX_PID" TERM
    if [ "${KEEP:-0}" = 1 ]; then
        echo "scratch directory kept: $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

CLIP="${CLIP:-}"
if [ -z "$CLIP" ]; then
    CLIP="$WORK/clip1080.mp4"
    echo "== generating a $((DURATION + 10)) s 1080p30 H.264 clip"
    ffmpeg -nostdin -hide_banner -loglevel error -f lavfi \
        -i "testsrc2=size=1920x1080:rate=30:duration=$((DURATION + 10))" \
        -c:v libx264 -preset veryfast -b:v 6M -maxrate 6M -bufsize 12M \
        -g 60 -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -an "$CLIP"
fi

start_nginx_rtmp "$WORK/nginx" || exit 1

RTSP_PORT="$(free_port)"
setsid "$PY" "$GST" --plain "$RTSP_PORT" --file-video "$CLIP" > "$WORK/gst.txt" 2>&1 &
GST_PID=$!
wait_listening "$RTSP_PORT" || { echo "the GStreamer RTSP server did not start" >&2; exit 1; }

cd "$WORK"
echo "== live 320x240 25 fps H.264 + AAC, $DURATION s"
"$BENCH" "rtsp://127.0.0.1:$RTSP_PORT/h264aac" "rtmp://127.0.0.1:$RTMP_PORT/live/small" "$DURATION"
echo
echo "== 1080p30 H.264 file, $DURATION s"
"$BENCH" "rtsp://127.0.0.1:$RTSP_PORT/filev" "rtmp://127.0.0.1:$RTMP_PORT/live/big" "$DURATION"

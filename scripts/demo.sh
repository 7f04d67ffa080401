#!/bin/bash
# Builds tavrix and runs it on the bundled example configuration: a local
# nginx-rtmp server on 127.0.0.1:19350 records what tavrix publishes from a
# generated sample clip, then ffprobe shows what arrived. The daemon's pid
# file is kept in the scratch directory (-p), so no root is needed;
# scripts/setup.sh installs the packages.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PORT=19350

"$ROOT/scripts/build.sh" "$ROOT/build" RelWithDebInfo

WORK="$(mktemp -d /tmp/tavrix-demo-XXXXXX)"
mkdir -p "$WORK/rec"
NGINX_PID=""
TAVRIX_PID=""
cleanup() {
    [ -n "$TAVRIX_PID" ] && kill -TERM "$TAVRIX_PID" 2>/dev/null || true
    [ -n "$NGINX_PID" ] && kill -TERM "$NGINX_PID" 2>/dev/null || true
}
trap cleanup EXIT

echo "== generating a 5 s sample clip (H.264 + AAC) in $WORK"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25:duration=5 \
    -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=5 \
    -c:v libx264 -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -shortest \
    "$WORK/sample.mp4"

echo "== starting nginx-rtmp on 127.0.0.1:$PORT (recording into $WORK/rec)"
cat > "$WORK/nginx.conf" <<CONF
daemon off;
master_process off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log info;
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
events { worker_connections 64; }
rtmp {
    server {
        listen 127.0.0.1:$PORT;
        application live {
            live on;
            record all;
            record_path $WORK/rec;
            record_unique on;
        }
    }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" &
NGINX_PID=$!
for _ in $(seq 50); do
    ss -ltn "sport = :$PORT" | grep -q LISTEN && break
    sleep 0.1
done

echo "== starting tavrix in $WORK with examples/tavrix.cfg"
cp "$ROOT/examples/tavrix.cfg" "$WORK/tavrix.cfg"
cd "$WORK"
# The command returns once the daemon has started (non-zero if it could not).
"$ROOT/build/tavrix" -p "$WORK/tavrix.pid" -c tavrix.cfg > stdout.txt 2>&1
TAVRIX_PID="$(cat "$WORK/tavrix.pid")"
echo "== tavrix runs as pid $TAVRIX_PID; it plays the clip three times (about 15 s)"
for _ in $(seq 60); do
    grep -q "end pusher" stdout.txt && break
    sleep 0.5
done
cat stdout.txt

echo "== stopping tavrix with SIGTERM"
kill -TERM "$TAVRIX_PID"
for _ in $(seq 100); do
    kill -0 "$TAVRIX_PID" 2>/dev/null || break
    sleep 0.1
done
TAVRIX_PID=""

echo "== what the server recorded:"
for f in rec/*.flv; do
    ffprobe -v error -count_frames \
        -show_entries stream=codec_name,width,height,sample_rate,channels,nb_read_frames \
        -show_entries format=duration -of default=noprint_wrappers=1 "$f"
done
echo "== log (tavrix-1.log):"
cat tavrix-1.log
echo "== done; files left in $WORK"

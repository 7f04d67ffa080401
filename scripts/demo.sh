#!/bin/bash
# Sets up, builds and runs tavrix on the bundled example configuration, in a
# scratch directory, then stops it with SIGTERM. Run as root (the daemon locks
# /var/run/tavrix.pid).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RUN_SECONDS="${RUN_SECONDS:-5}"

"$ROOT/scripts/build.sh" "$ROOT/build" RelWithDebInfo

WORK="$(mktemp -d /tmp/tavrix-demo-XXXXXX)"
cp "$ROOT/examples/tavrix.cfg" "$WORK/tavrix.cfg"
echo "== generating a 10 s sample clip (H.264 + AAC) in $WORK"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25:duration=10 \
    -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=10 \
    -c:v libx264 -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -shortest \
    "$WORK/sample.mp4"

echo "== starting tavrix in $WORK"
cd "$WORK"
"$ROOT/build/tavrix" -c tavrix.cfg > stdout.txt 2>&1
for _ in $(seq 50); do
    [ -s /var/run/tavrix.pid ] && grep -q "pusher 1" stdout.txt && break
    sleep 0.1
done
PID="$(cat /var/run/tavrix.pid)"
echo "== tavrix runs as pid $PID; its output:"
cat stdout.txt
sleep "$RUN_SECONDS"

echo "== stopping it with SIGTERM"
kill -TERM "$PID"
for _ in $(seq 100); do
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$PID" 2>/dev/null; then
    echo "tavrix did not stop" >&2
    exit 1
fi
echo "== log (tavrix-1.log):"
cat tavrix-1.log
echo "== done; files left in $WORK"

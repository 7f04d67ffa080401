#!/bin/bash
# Cost of capturing a 1920x1080 X11 screen at 25 fps and encoding it to
# H.264 (ultrafast, zerolatency): the tavrix daemon (screenlive) against
# `ffmpeg -f x11grab -framerate 25 -i :N -c:v libx264 -preset ultrafast
# -tune zerolatency` with the same size, rate and pixel format, run side by
# side for DURATION seconds on one private Xvfb whose screen keeps changing
# (an xterm scrolling text). Both send MPEG-TS over SRT to srt-live-transmit
# listeners that drop what they get. Prints CPU seconds (user + system,
# sampled just before the stop), the frames each sent, and the ratio
# tavrix / ffmpeg. Only prints figures; it judges nothing.
#
# Environment: TAVRIX (daemon binary, default build/tavrix), DURATION (20),
# KEEP=1 (keep the scratch directory).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
TAVRIX="${TAVRIX:-$ROOT/build/tavrix}"
DURATION="${DURATION:-20}"

[ -x "$TAVRIX" ] || { echo "no daemon at $TAVRIX: build it first (scripts/build.sh)" >&2; exit 1; }
for tool in ffmpeg Xvfb xterm srt-live-transmit; do
    command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK="$(mktemp -d /tmp/tavrix-screen-bench-XXXXXX)"
PIDS=()

stop_pid() {
    local pid="$1" sig="$2"
    kill -0 "$pid" 2> /dev/null || return 0
    kill "-$sig" "$pid" 2> /dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2> /dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2> /dev/null || true
}

cleanup() {
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        stop_pid "${PIDS[$i]}" TERM
    done
    if [ "${KEEP:-0}" = 1 ]; then echo "scratch directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# CPU seconds (utime + stime) of a process so far.
cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

free_udp_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

exec 3> "$WORK/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp > /dev/null 2>&1 &
PIDS+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
DISPLAY_NAME=":$(head -n1 "$WORK/display")"
export DISPLAY="$DISPLAY_NAME"
# Something that keeps the picture changing, the same for both.
xterm -geometry 200x60+0+0 -e sh -c 'while :; do ls -lR /usr/share > /dev/null; seq 1 100000; done' > /dev/null 2>&1 &
PIDS+=($!)
sleep 1

P1="$(free_udp_port)"
P2="$(free_udp_port)"
srt-live-transmit -a no "srt://127.0.0.1:$P1?mode=listener" file://con > /dev/null 2>&1 &
PIDS+=($!)
srt-live-transmit -a no "srt://127.0.0.1:$P2?mode=listener" file://con > /dev/null 2>&1 &
PIDS+=($!)
sleep 0.5

cat > "$WORK/tavrix.cfg" <<CFG
<?xml version="1.0" encoding="utf-8"?>
<config><log_enable>1</log_enable><log_level>2</log_level><loop_nums>1</loop_nums><reconn_interval>5</reconn_interval>
<pusher><srcurl>screenlive</srcurl><dsturl>srt://127.0.0.1:$P1?streamid=bench</dsturl>
<video><codec>H264</codec><framerate>25</framerate><bitrate>4000</bitrate></video></pusher>
</config>
CFG
(cd "$WORK" && exec "$TAVRIX" -f -p "$WORK/tavrix.pid" -c "$WORK/tavrix.cfg" > "$WORK/tavrix.out" 2> "$WORK/tavrix.err") &
TAVRIX_PID=$!
PIDS+=($TAVRIX_PID)

ffmpeg -v error -nostdin -f x11grab -draw_mouse 0 -framerate 25 -video_size 1920x1080 -i "$DISPLAY_NAME" \
    -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -profile:v main -g 25 -b:v 4000k \
    -f mpegts "srt://127.0.0.1:$P2?streamid=bench" > "$WORK/ffmpeg.out" 2>&1 &
FFMPEG_PID=$!
PIDS+=($FFMPEG_PID)

sleep "$DURATION"
T="$(cpu_seconds "$TAVRIX_PID")"
F="$(cpu_seconds "$FFMPEG_PID")"
printf "screen capture 1920x1080 at 25 fps to H.264 over SRT, %s s side by side\n" "$DURATION"
printf "%-8s cpu %7.2f s  (%5.1f %% of one core)\n" tavrix "$T" "$(echo "$T * 100 / $DURATION" | bc -l)"
printf "%-8s cpu %7.2f s  (%5.1f %% of one core)\n" ffmpeg "$F" "$(echo "$F * 100 / $DURATION" | bc -l)"
printf "ratio tavrix / ffmpeg: %.2f\n" "$(echo "$T / $F" | bc -l)"

#!/bin/bash
# Cost of publishing a 1080p30 H.264 file (4 Mb/s, B-frames) without
# transcoding, the tavrix daemon side by side with ffmpeg, over RTMP (to a
# private nginx-rtmp), over SRT (to srt-live-transmit) and over RTSP
# (ANNOUNCE/RECORD, RTP interleaved on TCP, to ffmpeg's RTSP listener), all on
# loopback:
#
#   video        the file's video only
#   +silence     the video and an audio track the file does not have
#                (tavrix: generated silence; ffmpeg: anullsrc encoded to AAC)
#   +file aac    the video and the file's AAC audio (passed through)
#
# For each run it prints the start-up CPU (the first WARMUP seconds), the
# steady-state CPU per minute of media (measured over the next DURATION
# seconds), the peak RSS, and the ratios tavrix / ffmpeg. Only prints figures;
# it judges nothing. No root needed: the daemon gets its own pid file.
#
# Environment: TAVRIX (daemon binary, default build/tavrix), DURATION (60),
# WARMUP (5), CLIP (an existing 1080p clip with AAC to reuse), KEEP=1 (keep
# the scratch directory).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
TAVRIX="${TAVRIX:-$ROOT/build/tavrix}"
DURATION="${DURATION:-60}"
WARMUP="${WARMUP:-5}"
PY=/usr/bin/python3

if [ ! -x "$TAVRIX" ]; then
    echo "no daemon at $TAVRIX: build it first (scripts/build.sh)" >&2
    exit 1
fi
for tool in ffmpeg nginx srt-live-transmit "$PY"; do
    command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -f /usr/lib/nginx/modules/ngx_rtmp_module.so ] || { echo "missing libnginx-mod-rtmp" >&2; exit 1; }

WORK="$(mktemp -d /tmp/tavrix-publish-bench-XXXXXX)"
PIDS=()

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
    for pid in "${PIDS[@]}"; do
        stop_pid "$pid" TERM
    done
    if [ "${KEEP:-0}" = 1 ]; then
        echo "scratch directory kept: $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

free_port() {
    "$PY" -c 'import socket, sys; t = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, t); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

wait_port() {
    local table="$1" port="$2"
    for _ in $(seq 100); do
        if grep -qi "0100007F:$(printf '%04X' "$port")" "/proc/net/$table"; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# CPU seconds (user + system) of a process, and its peak RSS in KiB.
cpu_of() {
    sed 's/^.*) //' "/proc/$1/stat" | awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f", ($12 + $13) / t }'
}
rss_of() {
    awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"
}

# Measures a running publisher: start-up CPU at WARMUP, CPU per minute over
# the next DURATION seconds, peak RSS; stops it with sig. Sets CPU0, PERMIN, RSS.
measure() {
    local pid="$1" sig="$2"
    sleep "$WARMUP"
    CPU0="$(cpu_of "$pid")"
    sleep "$DURATION"
    local cpu1
    cpu1="$(cpu_of "$pid")"
    RSS="$(rss_of "$pid")"
    PERMIN="$(awk -v a="$CPU0" -v b="$cpu1" -v d="$DURATION" 'BEGIN { printf "%.2f", (b - a) * 60 / d }')"
    stop_pid "$pid" "$sig"
    sleep 0.5
}

# --- the clips: 1080p30 H.264 with B-frames at 4 Mb/s and AAC, a little
# longer than a run; and the same without audio.
CLIP="${CLIP:-}"
LEN=$((WARMUP + DURATION + 10))
if [ -z "$CLIP" ]; then
    CLIP="$WORK/clip.mp4"
    echo "== generating a $LEN s 1080p30 H.264 + AAC clip"
    ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$LEN" \
        -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=$LEN" -ac 2 \
        -c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 8M -g 60 -keyint_min 60 -sc_threshold 0 \
        -pix_fmt yuv420p -c:a aac -b:a 128k "$CLIP"
fi
VCLIP="$WORK/video.mp4"
ffmpeg -nostdin -hide_banner -loglevel error -i "$CLIP" -map 0:v -c copy "$VCLIP"

# --- nginx-rtmp (accepts and relays; nothing recorded, as a live server)
RTMP_PORT="$(free_port tcp)"
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" << EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$RTMP_PORT; application live { live on; } } }
EOF
setsid nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" > /dev/null 2>&1 &
PIDS+=($!)
wait_port tcp "$RTMP_PORT" || { echo "nginx did not start" >&2; exit 1; }

# --- one RTSP listener per run (ffmpeg's one-shot RECORD server), discarding
# what it gets
rtsp_listener() {
    local port
    port="$(free_port tcp)"
    setsid ffmpeg -nostdin -hide_banner -loglevel error -rtsp_flags listen -timeout $((LEN + 60)) \
        -i "rtsp://127.0.0.1:$port/live" -map 0 -c copy -f null - > /dev/null 2>&1 &
    PIDS+=($!)
    wait_port tcp "$port" || { echo "ffmpeg RTSP listener did not start" >&2; exit 1; }
    echo "$port"
}

# --- one SRT listener per run, discarding what it gets
srt_listener() {
    local port
    port="$(free_port udp)"
    setsid srt-live-transmit -a yes "srt://127.0.0.1:$port?mode=listener" file://con > /dev/null 2>&1 &
    PIDS+=($!)
    wait_port udp "$port" || { echo "srt-live-transmit did not start" >&2; exit 1; }
    echo "$port"
}

RESULTS=()

run_tavrix() {
    local name="$1" src="$2" dst="$3" audio="$4"
    local dir="$WORK/tavrix-$name"
    mkdir -p "$dir"
    cat > "$dir/tavrix.cfg" << EOF
<?xml version="1.0" encoding="utf-8"?>
<config>
    <log_enable>1</log_enable>
    <log_level>3</log_level>
    <pusher>
        <srcurl>$src</srcurl>
        <dsturl>$dst</dsturl>
        <video><codec>h264</codec></video>
        $audio
    </pusher>
</config>
EOF
    (cd "$dir" && "$TAVRIX" -p "$dir/tavrix.pid" -c tavrix.cfg > stdout.txt 2>&1)
    local pid
    pid="$(cat "$dir/tavrix.pid")"
    PIDS+=("$pid")
    measure "$pid" TERM
    RESULTS+=("$name tavrix $CPU0 $PERMIN $RSS")
}

run_ffmpeg() {
    local name="$1"
    shift
    setsid ffmpeg -nostdin -hide_banner -loglevel error "$@" > "$WORK/ffmpeg-$name.txt" 2>&1 &
    local pid=$!
    PIDS+=("$pid")
    measure "$pid" INT
    RESULTS+=("$name ffmpeg $CPU0 $PERMIN $RSS")
}

AAC='<audio><codec>aac</codec></audio>'
SILENCE=(-f lavfi -i "anullsrc=r=44100:cl=stereo" -map 0:v -map 1:a -c:v copy -c:a aac -shortest)

for proto in rtmp srt rtsp; do
    for kind in video silence aac; do
        name="$proto-$kind"
        echo "== $name: tavrix, then ffmpeg, $WARMUP + $DURATION s each"
        out=()
        case "$proto" in
        rtmp) t_dst="rtmp://127.0.0.1:$RTMP_PORT/live/t-$kind"
              f_dst="rtmp://127.0.0.1:$RTMP_PORT/live/f-$kind"; out=(-f flv "$f_dst") ;;
        srt)  t_dst="srt://127.0.0.1:$(srt_listener)?streamid=t"
              f_dst="srt://127.0.0.1:$(srt_listener)?streamid=f"; out=(-f mpegts "$f_dst") ;;
        rtsp) t_dst="rtsp://127.0.0.1:$(rtsp_listener)/live"
              f_dst="rtsp://127.0.0.1:$(rtsp_listener)/live"; out=(-f rtsp -rtsp_transport tcp "$f_dst") ;;
        esac
        case "$kind" in
        video)   run_tavrix "$name" "$VCLIP" "$t_dst" ""
                 run_ffmpeg "$name" -re -i "$VCLIP" -c copy "${out[@]}" ;;
        silence) run_tavrix "$name" "$VCLIP" "$t_dst" "$AAC"
                 run_ffmpeg "$name" -re -i "$VCLIP" "${SILENCE[@]}" "${out[@]}" ;;
        aac)     run_tavrix "$name" "$CLIP" "$t_dst" "$AAC"
                 run_ffmpeg "$name" -re -i "$CLIP" -c copy "${out[@]}" ;;
        esac
    done
done

echo
printf "%-14s %-7s %12s %14s %10s\n" "case" "tool" "startup_cpu_s" "cpu_s_per_min" "rss_MiB"
for r in "${RESULTS[@]}"; do
    read -r name tool c0 pm rss <<< "$r"
    printf "%-14s %-7s %12s %14s %10.1f\n" "$name" "$tool" "$c0" "$pm" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
done
echo
echo "ratios tavrix / ffmpeg (steady-state CPU, peak RSS):"
for ((i = 0; i < ${#RESULTS[@]}; i += 2)); do
    read -r name _ _ tpm trss <<< "${RESULTS[$i]}"
    read -r _ _ _ fpm frss <<< "${RESULTS[$((i + 1))]}"
    awk -v n="$name" -v a="$tpm" -v b="$fpm" -v r="$trss" -v s="$frss" 'BEGIN {
        printf "  %-14s cpu %s   rss %s\n", n, (b > 0 ? sprintf("%.2f", a / b) : "n/a"), (s > 0 ? sprintf("%.2f", r / s) : "n/a")
    }'
done

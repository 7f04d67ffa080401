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
#   rtmp-relay   the video served by GStreamer's RTSP server, pulled and
#                republished to RTMP without transcoding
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
# shellcheck source=bench/bench_util.sh
. "$ROOT/bench/bench_util.sh"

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
start_nginx_rtmp "$WORK/nginx" || exit 1
PIDS+=("$NGINX_PID")

# --- one RTSP listener per run (ffmpeg's one-shot RECORD server), discarding
# what it gets; its port in RTSP_PORT (not in a command substitution, for the
# same reason as the SRT listener below).
rtsp_listener() {
    RTSP_PORT="$(free_port tcp)"
    setsid ffmpeg -nostdin -hide_banner -loglevel error -rtsp_flags listen -timeout $((LEN + 60)) \
        -i "rtsp://127.0.0.1:$RTSP_PORT/live" -map 0 -c copy -f null - > /dev/null 2>&1 &
    PIDS+=($!)
    wait_port tcp "$RTSP_PORT" || { echo "ffmpeg RTSP listener did not start" >&2; exit 1; }
}

# --- one SRT listener per run, discarding what it gets; its port in SRT_PORT.
# Not run in a command substitution: its pid must reach PIDS in this shell,
# or the listener would outlive the benchmark.
srt_listener() {
    SRT_PORT="$(free_port udp)"
    setsid srt-live-transmit -a yes "srt://127.0.0.1:$SRT_PORT?mode=listener" file://con > /dev/null 2>&1 &
    PIDS+=($!)
    wait_port udp "$SRT_PORT" || { echo "srt-live-transmit did not start" >&2; exit 1; }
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

# --- the same clip served over RTSP (TCP-interleaved RTP) by GStreamer, for
# the relay case: pulled and republished to RTMP as it is.
GST_PORT="$(free_port tcp)"
setsid "$PY" "$ROOT/tests/rtsp/peers/gst_rtsp_server.py" --plain "$GST_PORT" --file-video "$VCLIP" \
    > "$WORK/gst.txt" 2>&1 &
PIDS+=($!)
wait_port tcp "$GST_PORT" || { echo "the GStreamer RTSP server did not start" >&2; exit 1; }
RELAY_SRC="rtsp://127.0.0.1:$GST_PORT/filev"

for proto in rtmp srt rtsp; do
    for kind in video silence aac; do
        name="$proto-$kind"
        echo "== $name: tavrix, then ffmpeg, $WARMUP + $DURATION s each"
        out=()
        case "$proto" in
        rtmp) t_dst="rtmp://127.0.0.1:$RTMP_PORT/live/t-$kind"
              f_dst="rtmp://127.0.0.1:$RTMP_PORT/live/f-$kind"; out=(-f flv "$f_dst") ;;
        srt)  srt_listener
              t_dst="srt://127.0.0.1:$SRT_PORT?streamid=t"
              srt_listener
              f_dst="srt://127.0.0.1:$SRT_PORT?streamid=f"; out=(-f mpegts "$f_dst") ;;
        rtsp) rtsp_listener
              t_dst="rtsp://127.0.0.1:$RTSP_PORT/live"
              rtsp_listener
              f_dst="rtsp://127.0.0.1:$RTSP_PORT/live"; out=(-f rtsp -rtsp_transport tcp "$f_dst") ;;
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

name=rtmp-relay
echo "== $name (RTSP pull to RTMP, pass-through): tavrix, then ffmpeg, $WARMUP + $DURATION s each"
run_tavrix "$name" "$RELAY_SRC" "rtmp://127.0.0.1:$RTMP_PORT/live/t-relay" ""
# `-c copy -f flv` alone gives up on the first picture ("Packet is missing
# PTS": RTP carries presentation times, which ffmpeg leaves unset until its
# reordering is known); the setts filter lets it run.
run_ffmpeg "$name" -rtsp_transport tcp -i "$RELAY_SRC" -c copy \
    -bsf:v "setts=pts=if(eq(PTS\,NOPTS)\,DTS\,PTS)" -f flv "rtmp://127.0.0.1:$RTMP_PORT/live/f-relay"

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

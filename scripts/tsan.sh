#!/bin/bash
# ThreadSanitizer over the tests where threads meet: the queue, the stop
# event, the log and the locked list; the media pipeline and the publishing
# channels (aborts, stalled and trickling peers; RTSP's senders beside its
# keep-alives); the RTSP client's writer and receive paths, its pulls,
# pushes, stops and failures against GStreamer; the
# pull clients' stop paths (RTMP, SRT, MJPEG) and the file source and
# sessions' start, restart and stop; the media proxy (subscribers coming and
# going while frames flow, its transcoders, its event thread's back-off and
# release) and the network source's gate. A clang RelWithDebInfo tree of its own
# (default build-tsan), only the test programs it runs; any report fails.
#   tsan.sh [DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${1:-$ROOT/build-tsan}"
# Absolute: the programs run from inside the tree.
mkdir -p "$DIR"
DIR="$(cd "$DIR" && pwd)"

# program, then the gtest filter of what it runs under TSan.
RUNS=(
    "unit_base HQueue.*:StopEvent.*:LinkedList*:LogTest.*"
    "unit_pusher MediaPipeline.*:RtmpWire.*:RtmpChannel.*:SrtChannelTest.*:MediaClock*:NetworkSource.*:LiveGate.*"
    "unit_proxy *"
    "unit_rtsp ConnWrite.*:ControlStream.*:WebSocketStream.*:UdpPorts.*"
    "integration_pusher FileSource.StopEndsTheRunAtOnce:FileSource.HowFailuresEndARun:TavrixPushers.*:MediaSessionCreate.*:ChannelRtsp.*"
    "integration_clients *Stop*:*SilentS*"
    "integration_http *"
    "integration_rtsp_client_pull PullTest.BasicAndDigestLoginsPlay:PullTest.StartOnAPlayingClientResumesAfterPause:PullTest.CloseWhileStreamingIsPromptAndSilent"
    "integration_rtsp_client_push *"
    "integration_rtsp_client_failures *"
)
programs=()
for r in "${RUNS[@]}"; do
    programs+=("${r%% *}")
done

CC="${CC:-clang}" CXX="${CXX:-clang++}" TARGETS="${programs[*]}" \
    "$ROOT/scripts/build.sh" "$DIR" RelWithDebInfo -DTAVRIX_TSAN=ON -DTAVRIX_BENCH=OFF

# halt_on_error: the first report fails the program; suppressions name
# third-party libraries only, each with its reason in the file.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$ROOT/tests/support/tsan.supp"
failed=0
for r in "${RUNS[@]}"; do
    prog="${r%% *}"
    filter="${r#* }"
    start=$(date +%s)
    # Bounded like the programs under ctest: a deadlock fails, never hangs CI.
    cmd=(timeout --kill-after=10 600 "$DIR/tests/$prog" --gtest_brief=1 "--gtest_filter=$filter")
    # The integration programs run in a network namespace of their own.
    case "$prog" in
    integration_rtsp_*) cmd=(sh "$ROOT/tests/support/in_netns.sh" "${cmd[@]}") ;;
    esac
    if (cd "$DIR/tests" && "${cmd[@]}"); then
        echo "tsan: $prog passed in $(($(date +%s) - start)) s"
    else
        echo "tsan: $prog FAILED"
        failed=1
    fi
done
exit $failed

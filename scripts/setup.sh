#!/bin/bash
# Installs every Debian 12 package that building, testing and the demo need.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
    g++ cmake make pkg-config ca-certificates dpkg-dev groff-base \
    libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev \
    librtmp-dev libsrt-gnutls-dev libsrtp2-dev libssl-dev \
    libasound2-dev libxcb1-dev libxcb-shm0-dev linux-libc-dev \
    libgtest-dev libgmock-dev libbenchmark-dev \
    python3 procps iproute2 openssl \
    ffmpeg nginx libnginx-mod-rtmp rtmpdump srt-tools \
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
    gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-rtsp \
    gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 \
    python3-gi python3-gst-1.0 \
    xvfb xauth x11-utils openbox xterm alsa-utils libasound2-plugins pulseaudio

#!/bin/bash
# Configures and builds one build tree: build.sh DIR [BUILD_TYPE]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${1:-$ROOT/build}"
TYPE="${2:-RelWithDebInfo}"
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE="$TYPE" >/dev/null
cmake --build "$DIR" -j"$(nproc)"

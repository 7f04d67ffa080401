#!/bin/bash
# Configures and builds one build tree, warnings as errors:
#   build.sh DIR [BUILD_TYPE [CMAKE_OPTION...]]
# TARGETS (environment) names the targets to build instead of all of them.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${1:-$ROOT/build}"
TYPE="${2:-RelWithDebInfo}"
shift $(($# > 2 ? 2 : $#))
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE="$TYPE" -DTAVRIX_WERROR=ON "$@" >/dev/null
if [ -n "${TARGETS:-}" ]; then
    # shellcheck disable=SC2086
    cmake --build "$DIR" -j"$(nproc)" --target $TARGETS
else
    cmake --build "$DIR" -j"$(nproc)"
fi

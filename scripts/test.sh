#!/bin/bash
# Builds tavrix and runs the whole test suite: unit and end-to-end tests on
# an optimised build, then all of them again with ASan and UBSan (the
# end-to-end tests then run the sanitized daemon, whose exit status turns
# non-zero on a leak).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

"$ROOT/scripts/build.sh" "$ROOT/build" RelWithDebInfo
(cd "$ROOT/build" && ctest -j2 --output-on-failure --timeout 600)

"$ROOT/scripts/build.sh" "$ROOT/build-debug" Debug
(cd "$ROOT/build-debug" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest -j2 --output-on-failure --timeout 600)

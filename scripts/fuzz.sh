#!/bin/bash
# Builds the fuzz targets with clang and libFuzzer (a tree of its own,
# default build-fuzz) and runs each for SECONDS (default 10), two at a time,
# from its seed corpus. New inputs go to DIR/tests/fuzz/work/<target>/corpus,
# crashes to .../crashes; any crash, leak or sanitizer report fails.
#   fuzz.sh [DIR [SECONDS]]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${1:-$ROOT/build-fuzz}"
SECONDS_EACH="${2:-10}"
# libFuzzer takes 0 as "no limit".
if ! [ "$SECONDS_EACH" -ge 1 ] 2>/dev/null; then
    echo "fuzz.sh: SECONDS must be 1 or more" >&2
    exit 2
fi
CC="${CC:-clang}" CXX="${CXX:-clang++}" TARGETS=fuzz \
    "$ROOT/scripts/build.sh" "$DIR" RelWithDebInfo -DTAVRIX_FUZZ=ON -DTAVRIX_FUZZ_SECONDS="$SECONDS_EACH"
(cd "$DIR" && ctest -L fuzz -j2 --output-on-failure --timeout 300)

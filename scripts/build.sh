#!/usr/bin/env bash
# scripts/build.sh [release|sanitize|tsan] [target...] -> builds into
# build/<kind> (every target when none is named; the ThreadSanitizer build
# makes the library and the thread tests only)
set -euo pipefail
kind=${1:-release}
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/$kind"
flags=(-DKW_WERROR=ON)
case "$kind" in
  release) flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_BENCH=ON) ;;
  sanitize) flags+=(-DCMAKE_BUILD_TYPE=Debug -DKW_SANITIZE=ON) ;;
  tsan)
    flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_TSAN=ON)
    [ ${#targets[@]} -gt 0 ] || targets=(--target kw_thread_tests)
    ;;
  *) echo "unknown build kind $kind" >&2; exit 2 ;;
esac
# Sources under the checkout hash by relative path, so other checkouts share
# the compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
cmake -S "$root" -B "$out" -G Ninja "${flags[@]}" ${KW_CMAKE_FLAGS:-} >/dev/null
cmake --build "$out" -j "${KW_JOBS:-$(nproc)}" "${targets[@]}"

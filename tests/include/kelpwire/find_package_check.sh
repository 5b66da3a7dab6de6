#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds and runs a C
# program that finds it with find_package(kelpwire).
#   find_package_check.sh BUILD_DIR CONSUMER_SOURCE_DIR [C_FLAGS]
# (C_FLAGS: the sanitizer flags when the library was built with them)
set -euo pipefail
build=$1 consumer=$2 cflags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" --component Unspecified >/dev/null
cmake -S "$consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" >/dev/null
cmake --build "$work/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/build/consumer"

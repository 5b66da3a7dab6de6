#!/usr/bin/env bash
# scripts/format.sh [--check]: formats every C++ source with the tree's
# .clang-format; with --check, lists unformatted files and fails instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi

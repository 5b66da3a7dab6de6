#!/usr/bin/env bash
# Builds and runs every test, in the release build and in the
# AddressSanitizer/UBSan build, against a throwaway PostgreSQL cluster; the
# ThreadSanitizer build runs the thread tests (label "thread").
#   scripts/test.sh [release] [sanitize] [tsan]   (default: all three)
#   extra ctest arguments through KW_CTEST_ARGS (e.g. "-R Common_")
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(release sanitize tsan)

"$root/scripts/install-deps.sh"

# The cluster runs as the postgres user, which may not reach this checkout
# (a private home folder): it lives in a folder of its own under /tmp, one
# per run, removed at the end.
cluster=$(mktemp -d /tmp/kelpwire-pgcluster.XXXXXX)
trap '"$root/tests/support/pgcluster" stop "$cluster"' EXIT
"$root/tests/support/pgcluster" start "$cluster"
# shellcheck disable=SC1091
. "$cluster/env"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
for kind in "${kinds[@]}"; do
  echo "=== $kind build ==="
  "$root/scripts/build.sh" "$kind"
  echo "=== $kind tests ==="
  only=()
  [ "$kind" != tsan ] || only=(-L thread)
  ( cd "$root/build/$kind" && ctest -j "${KW_JOBS:-$(nproc)}" --output-on-failure --timeout 300 "${only[@]}" ${KW_CTEST_ARGS:-} ) || status=1
done
exit $status

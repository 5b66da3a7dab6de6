#!/usr/bin/env bash
# scripts/run --help (or -h) prints the usage at once: it neither installs,
# builds nor starts a cluster. A copy of the script runs beside stand-ins
# for the scripts it would call, which leave a mark.
#   run_help_check.sh <scripts/run>
set -euo pipefail
run=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/scripts" "$dir/tests/support"
cp "$run" "$dir/scripts/run"
for s in scripts/install-deps.sh scripts/build.sh tests/support/pgcluster; do
  printf '#!/bin/sh\ntouch "%s/called"\nexit 1\n' "$dir" >"$dir/$s"
  chmod +x "$dir/$s"
done

for args in "--help" "-h" "HostName=db.example --help" "--trace -h"; do
  # shellcheck disable=SC2086
  out=$("$dir/scripts/run" $args 2>&1) || fail "run $args: exit $?: $out"
  [ ! -e "$dir/called" ] || fail "run $args called the build or the cluster"
  grep -q "^usage: scripts/run" <<<"$out" || fail "run $args: no usage: $out"
  # What a user needs before the first run against a server.
  for word in KW_PASSWORD SSLCACert "several statements" NULL; do
    grep -q "$word" <<<"$out" || fail "run $args: the usage does not mention $word: $out"
  done
done
# After "--" it is SQL, no flag.
"$dir/scripts/run" -- --help >/dev/null 2>&1 && fail "run -- --help printed the usage"
[ -e "$dir/called" ] || fail "run -- --help did not build"
echo ok

#!/usr/bin/env bash
# dbxsql reads a script as it runs: its peak memory does not grow with the
# script. A generated script of 16 MB (long statements and short ones)
# peaks less than 8 MB above one of 0.6 MB, and under 32 MB, where reading
# the script whole took several times its size. (Memory, not time; the release build only:
# the sanitizer keeps freed memory.)
#   dbxsql_memory_check.sh <dbxsql>
set -euo pipefail
. "$(dirname "$0")/dbxsql_env.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# script <statements of 8 kB> <statements of 400 bytes>
script() {
  awk -v long="$1" -v short="$2" 'BEGIN {
    l = sprintf("%8000s", ""); gsub(/ /, "x", l)
    s = sprintf("%380s", ""); gsub(/ /, "y", s)
    for (i = 0; i < long; i++) printf "SELECT length(\047%s\047) + %d AS n;\n", l, i
    for (i = 0; i < short; i++) printf "SELECT %d AS n, \047%s\047 AS s;\n", i, s
  }'
}
# peak <script>: dbxsql's peak resident memory in kB, its high-water mark
# as last seen while it runs (a high-water mark, so any look after the peak
# sees it).
peak() {
  "$dbxsql" "${conn[@]}" <"$1" >/dev/null 2>"$dir/err" &
  local pid=$! hwm=0 seen key value rest
  while :; do
    seen=
    { while read -r key value rest; do
      [ "$key" != VmHWM: ] || hwm=$value seen=1
    done <"/proc/$pid/status"; } 2>/dev/null || true
    [ -n "$seen" ] || break # ended: gone, or without memory until it is waited for
    sleep 0.05
  done
  wait $pid || fail "dbxsql exit $?: $(cat "$dir/err")"
  echo "$hwm"
}

script 60 250 >"$dir/small.sql"
script 1800 4000 >"$dir/large.sql"
small=$(peak "$dir/small.sql")
large=$(peak "$dir/large.sql")
echo "peak: $small kB for $(($(wc -c <"$dir/small.sql") / 1024)) kB, $large kB for $(($(wc -c <"$dir/large.sql") / 1024)) kB"
[ $((large - small)) -lt 8192 ] || fail "the peak grew by $((large - small)) kB with the script"
[ "$large" -lt 32768 ] || fail "the peak is $large kB"
echo ok

#!/usr/bin/env bash
# bench/callgrind_receive.sh [ROWS]: instructions per row of the protocol
# client's receive path (FetchStmt and everything it calls, the fetch
# callback included), counted by callgrind over ROWS rows (default 200000) of
# the PgReceive benchmark's 7-column result over plain TCP. Needs valgrind,
# the release build and the test cluster's environment (KW_PGHOST, KW_PGPORT).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-200000}
bench="$root/build/release/bench/bench_PgReceive_bench"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
KW_BENCH_ROWS=$rows valgrind --tool=callgrind --callgrind-out-file="$out/cg" \
  --toggle-collect='kw::TPgSQLProtocol::FetchStmt*' \
  "$bench" --benchmark_filter="BM_Receive_Kw_Tcp" >/dev/null 2>"$out/log"
ir=$(callgrind_annotate "$out/cg" 2>/dev/null | awk '/PROGRAM TOTALS/ && !done {gsub(",", "", $1); print $1; done = 1}')
# The benchmark runs its 3 iterations under collection.
echo "rows=$rows x 3 instructions=$ir per_row=$(( ir / (3 * rows) ))"

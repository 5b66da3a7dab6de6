#!/usr/bin/env bash
# bench/dbx_table.sh: the driver next to libpq, one process per case (so the
# peak memory of a case is its own), as a table. Uses the test cluster of
# KW_PGPORT, or starts a throwaway one. KW_BENCH_LIBRARY=<libkelpwire.so>
# runs the driver side on another build (before/after tables).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release kelpwire bench_DbxPg_bench >/dev/null
bench="$root/build/release/bench/bench_DbxPg_bench"
if [ -z "${KW_PGPORT:-}" ]; then
  cluster=$(mktemp -d /tmp/kwbench.XXXXXX)
  chmod 755 "$cluster"
  trap '"$root/tests/support/pgcluster" stop "$cluster/pg" >/dev/null 2>&1 || true; rm -rf "$cluster"' EXIT
  "$root/tests/support/pgcluster" start "$cluster/pg" >/dev/null
  # shellcheck disable=SC1091
  . "$cluster/pg/env"
fi
run() {  # case side -> "real_time_per_iteration unit rows/s peak_kB"
  "$bench" --benchmark_filter="^BM_${1}_${2}/" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys
b=json.load(sys.stdin)["benchmarks"][0]
print(b["real_time"], b["time_unit"], b.get("rows/s", 0), b.get("peak_kB", 0))'
}
printf '| case | driver | libpq | driver/libpq | driver peak | libpq peak |\n|---|---|---|---|---|---|\n'
for c in One Series PgType Bytea Batch Wide; do
  read -r dt du dr dp < <(run "$c" Dbx)
  read -r pt pu pr pp < <(run "$c" Pq)
  if [ "$c" = One ]; then
    printf '| one (µs/query) | %.1f | %.1f | %.2f | %s kB | %s kB |\n' "$dt" "$pt" "$(python3 -c "print($dt/$pt)")" \
      "${dp%.*}" "${pp%.*}"
  else
    printf '| %s (rows/s) | %.0f | %.0f | %.2f | %s kB | %s kB |\n' "$(echo "$c" | tr 'A-Z' 'a-z')" "$dr" "$pr" \
      "$(python3 -c "print($dr/$pr)")" "${dp%.*}" "${pp%.*}"
  fi
done

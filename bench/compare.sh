#!/usr/bin/env bash
# bench/compare.sh: the driver next to libpq, as a markdown table.
#   KW_BENCH_ROUNDS   rounds (default 5); each round runs every case on both
#                     sides, each case and side in a process of its own, the
#                     side that starts alternating from round to round
#   KW_BENCH_MIN_TIME seconds of timed executions per process (default 2)
#   KW_BENCH_LIBRARY  the driver side on another build of the library
#   KW_BENCH_COMMANDS commands the free case frees per execution (default
#                     30000; its rate stays the same at another count, as
#                     freeing is linear)
#   KW_BENCH_CALLGRIND=0 skips the instruction counts
#   KW_BENCH_CASES    the timed cases (default: all of them); the large
#                     messages (row10m ... error101m) run once per process
#   KW_BENCH_CG_CASES the cases counted under callgrind (default: all of them)
# Medians over the rounds; the ratio is the driver's speed over libpq's (above
# 1: the driver is faster); peak memory is each process's VmHWM. Then, under
# callgrind (noise-free): instructions per query (one, the text cases), per
# row (wide, on a 20,000-row table) and per INSERT (batch), counted in the
# timed executions only: in all, and within the calls into the client library
# (libkelpwire or libpq, with what they call in turn). Every process checks each value it
# reads, in order, against the server's (a digest of the rows, outside the
# timed executions) and each timed execution against the checked one; this
# script also checks that both sides got the same digest. Uses the test
# cluster of KW_PGPORT, or starts a throwaway one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${KW_BENCH_ROUNDS:-5}
min_time=${KW_BENCH_MIN_TIME:-2}
commands=${KW_BENCH_COMMANDS:-30000}
"$root/scripts/build.sh" release kelpwire bench_DbxPg_bench >/dev/null
bench="$root/build/release/bench/bench_DbxPg_bench"
out=$(mktemp -d /tmp/kwbench.XXXXXX)
chmod 755 "$out"
cleanup() {
  [ -n "${cluster:-}" ] && "$root/tests/support/pgcluster" stop "$out/pg" >/dev/null 2>&1
  rm -rf "$out"
}
trap cleanup EXIT
if [ -z "${KW_PGPORT:-}" ]; then
  cluster=1
  "$root/tests/support/pgcluster" start "$out/pg" >/dev/null
  # shellcheck disable=SC1091
  . "$out/pg/env"
fi
read -r -a cases <<<"${KW_BENCH_CASES:-one series pgtype bytes batch wide free row10m error10m row101m error101m}"
read -r -a cg_cases <<<"${KW_BENCH_CG_CASES:-one cast text4084 text4104 text10014 prepared10 prepared4084 prepared4104 prepared10014 wide batch}"

"$bench" setup
echo "$(nproc) CPUs; load before: $(uptime)"
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then sides=(dbx pq); else sides=(pq dbx); fi
  for c in "${cases[@]}"; do
    once=()
    case $c in row*m | error*m) once=(--iterations 1) ;; esac
    for s in "${sides[@]}"; do
      "$bench" run "$c" "$s" --min-time "$min_time" --commands "$commands" "${once[@]}" >>"$out/runs.jsonl"
    done
  done
done
echo "load after:  $(uptime)"

cg_rows=20000
if [ "${KW_BENCH_CALLGRIND:-1}" != 0 ] && command -v valgrind >/dev/null; then
  "$bench" setup --db kwbench_cg --wide-rows $cg_rows
  for c in "${cg_cases[@]}"; do
    case $c in wide | batch) n=2 ;; *) n=200 ;; esac
    for s in dbx pq; do
      if ! valgrind --tool=callgrind --toggle-collect='TimedLoop*' --callgrind-out-file="$out/cg.$c.$s" \
        "$bench" run "$c" "$s" --db kwbench_cg --wide-rows $cg_rows --iterations $n \
        >"$out/cg.$c.$s.json" 2>"$out/cg.$c.$s.log"; then
        cat "$out/cg.$c.$s.log" >&2
        exit 1
      fi
    done
  done
elif [ "${KW_BENCH_CALLGRIND:-1}" != 0 ]; then
  echo "(valgrind not installed: no instruction counts)"
fi

python3 - "$out" "${#cases[@]}" "${cases[@]}" "${cg_cases[@]}" <<'PY'
import json, os, re, statistics, sys

out, n = sys.argv[1], int(sys.argv[2])
cases, cg_cases = sys.argv[3:3 + n], sys.argv[3 + n:]
runs = [json.loads(line) for line in open(os.path.join(out, "runs.jsonl"))]

def fail(msg):
    print("MISMATCH: " + msg)
    sys.exit(1)

print("\ndriver library: " + next(r["library"] for r in runs if r["side"] == "dbx"))
print("\n| case | unit | driver | libpq | ratio (driver speed / libpq speed) | driver peak RSS | libpq peak RSS |")
print("|---|---|---|---|---|---|---|")
for c in cases:
    mine = [r for r in runs if r["case"] == c]
    first = mine[0]
    for r in mine:
        if r["kinds"] != first["kinds"] or r["digest"] != first["digest"] or r["rows_per_execution"] != first["rows_per_execution"]:
            fail(f"{c}: {r['side']} read {r['kinds']} {r['digest']}, {first['side']} {first['kinds']} {first['digest']}")
    t = {s: statistics.median(r["seconds_per_execution"] for r in mine if r["side"] == s) for s in ("dbx", "pq")}
    peak = {s: statistics.median(r["peak_kb"] for r in mine if r["side"] == s) for s in ("dbx", "pq")}
    spread = {s: [r["seconds_per_execution"] for r in mine if r["side"] == s] for s in ("dbx", "pq")}
    message = re.fullmatch(r"(row|error)\d+m", c) is not None
    def cell(s):
        rng = (max(spread[s]) - min(spread[s])) / t[s] * 100
        if c == "one":
            return f"{t[s] * 1e6:.1f} (±{rng / 2:.0f}%)"
        if message:
            return f"{t[s] * 1e3:,.0f} (±{rng / 2:.0f}%)"
        if c == "free":
            return f"{first['commands'] / t[s]:,.0f} (±{rng / 2:.0f}%)"
        return f"{first['rows_per_execution'] / t[s]:,.0f} (±{rng / 2:.0f}%)"
    unit = {"one": "µs/query", "batch": "INSERTs/s", "free": "commands freed/s"}.get(c, "ms/query" if message else "rows/s")
    print(f"| {c} | {unit} | {cell('dbx')} | {cell('pq')} | {t['pq'] / t['dbx']:.2f} | "
          f"{peak['dbx'] / 1024:.1f} MB | {peak['pq'] / 1024:.1f} MB |")
print(f"\nmedians of {len(runs) // (2 * len(cases))} rounds; ± is half the spread (max - min) over the median")

def instructions(path, lib):
    """All instructions of a callgrind output, and those of the calls from
    the bench into the library `lib` (with whatever the library calls)."""
    names = {}
    def name(field):
        m = re.match(r"\((\d+)\)(?: (.*))?", field)
        if not m:
            return field
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names[m.group(1)]
    total = into_lib = 0
    ob = callee = None
    in_call = False
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith("ob="):
            ob = name(line[3:])
        elif line.startswith("cob="):
            callee = name(line[4:])
        elif line.startswith("calls="):
            in_call = True
        elif line and (line[0].isdigit() or line[0] in "+-*"):
            cost = int(line.split()[-1])
            if in_call:  # the inclusive cost of the call just named
                target = callee if callee is not None else ob
                if "bench_DbxPg_bench" in (ob or "") and os.path.basename(target or "").startswith(lib):
                    into_lib += cost
                in_call, callee = False, None
            else:
                total += cost
    return total, into_lib

cg = [c for c in cg_cases if os.path.exists(os.path.join(out, f"cg.{c}.dbx"))]
if cg:
    print("\n| instructions (callgrind, timed executions) | driver: all | driver: in calls to libkelpwire "
          "| libpq: all | libpq: in calls to libpq | ratio of all (libpq / driver) |")
    print("|---|---|---|---|---|---|")
    for c in cg:
        cells, totals, digests = [], {}, set()
        for s, lib in (("dbx", "libkelpwire"), ("pq", "libpq")):
            info = json.load(open(os.path.join(out, f"cg.{c}.{s}.json")))
            digests.add((info["kinds"], info["digest"], info["rows_per_execution"]))
            units = info["executions"] * (info["rows_per_execution"] if c in ("wide", "batch") else 1)
            total, into_lib = instructions(os.path.join(out, f"cg.{c}.{s}"), lib)
            totals[s] = total / units
            cells += [f"{total / units:,.0f}", f"{into_lib / units:,.0f}"]
        if len(digests) != 1:
            fail(f"{c}: the sides read {sorted(digests)}")
        unit = {"wide": "per row", "batch": "per INSERT"}.get(c, "per query")
        print(f"| {c} ({unit}) | " + " | ".join(cells) + f" | {totals['pq'] / totals['dbx']:.2f} |")
    print("\n'all' counts the whole timed loop: the calls, each side's conversions and the same fold of the values; the "
          "'in calls to' columns count from entering the library until it returns (libpq's side converts the text in "
          "the bench, outside libpq)")
PY

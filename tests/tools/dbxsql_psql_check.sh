#!/usr/bin/env bash
# dbxsql runs a script as psql -f does, with psql as the oracle: each script
# runs through psql and through dbxsql on two fresh databases, and then
# - the databases dump alike (pg_dump),
# - the server's errors name the same lines with the same messages,
# - dbxsql reports the meta-commands and COPY FROM STDIN it did not run, on
#   their lines, and nothing else,
# - psql exits 0 (it goes on after errors), dbxsql 0, or 1 when it reported
#   anything.
# The scripts: the hand-made ones beside this check, and PostgreSQL's contrib
# scripts, each as it is (most end at their "\echo ... \quit" line) and as
# CREATE EXTENSION runs its body (that line dropped, MODULE_PATHNAME the
# module's library). CI takes a sample of the contrib scripts; "all" takes
# every one.
#   dbxsql_psql_check.sh <dbxsql> [all]
set -euo pipefail
. "$(dirname "$0")/dbxsql_env.sh"
here=$(cd "$(dirname "$0")" && pwd)
contrib=$(pg_config --sharedir)/extension
dir=$(mktemp -d)
dbs=("dbxsql_psql_$$_a" "dbxsql_psql_$$_b")
cleanup() {
  for db in "${dbs[@]}"; do psql -X -q -d kwtest -c "DROP DATABASE IF EXISTS $db" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# What dbxsql reports for each hand-made script: line and command.
declare -A reported=(
  [meta.sql]='4 \set|6 \echo|8 \gset|10 \echo|12 \pset|14 \g|15 \gdesc|18 \set|18 \set|18 \unset'
  [copy.sql]='5 COPY|11 COPY'
)

# The two databases, made once and emptied before each script: whatever a
# script made is its user's, and goes (DROP OWNED); at the end what is left
# must dump as the fresh database did. The two sides run side by side.
export PGSSLMODE=disable
for db in "${dbs[@]}"; do psql -X -q -d kwtest -c "CREATE DATABASE $db TEMPLATE template0"; done
# The dump without what differs between two dumps of one database.
dump() { pg_dump -d "$1" | grep -v '^\\\(un\)\{0,1\}restrict '; }
dump "${dbs[0]}" >"$dir/fresh.dump"
empty() { psql -X -q -d "$1" -c "SET client_min_messages = warning; DROP OWNED BY kw_trust CASCADE"; }
checked=0
# compare <name> <script> <what dbxsql reports, '|' separated>
compare() {
  local name=$1 script=$2 want=$3 ours=0
  empty "${dbs[0]}" &
  empty "${dbs[1]}"
  wait $! || fail "$name: the database was not emptied"
  psql -X -q -d "${dbs[0]}" -f - <"$script" >/dev/null 2>"$dir/psql.err" &
  local psql=$!
  "$dbxsql" "HostName=$KW_PGHOST:$KW_PGPORT" "Database=${dbs[1]}" User_Name=kw_trust <"$script" >/dev/null \
    2>"$dir/ours.err" || ours=$?
  wait $psql || fail "$name: psql exit $?"
  dump "${dbs[0]}" >"$dir/psql.dump" &
  dump "${dbs[1]}" >"$dir/ours.dump"
  wait $!
  diff "$dir/psql.dump" "$dir/ours.dump" >&2 || fail "$name: the databases differ (above); dbxsql exit $ours:
$(head -c 2000 "$dir/ours.err")"
  errors() { sed -n 's/^.*<stdin>:\([0-9]*\): ERROR: *\(.*\)$/\1 \2/p' "$1"; }
  diff <(errors "$dir/psql.err") <(errors "$dir/ours.err") >&2 || fail "$name: the errors differ (above)"
  local got
  got=$(sed -n 's/^<stdin>:\([0-9]*\): error: \([^ ]*\).*$/\1 \2/p' "$dir/ours.err" | paste -sd'|')
  [ "$got" = "$want" ] || fail "$name: dbxsql reported '$got', not '$want': $(cat "$dir/ours.err")"
  local status=0
  [ -z "$(errors "$dir/psql.err")$got" ] || status=1
  [ $ours = $status ] || fail "$name: dbxsql exit $ours, not $status: $(cat "$dir/ours.err")"
  checked=$((checked + 1))
}

for script in "$here"/psql_scripts/*.sql; do
  compare "${script##*/}" "$script" "${reported[${script##*/}]:-}"
done

if [ "${2:-}" = all ]; then
  scripts=("$contrib"/*.sql)
else
  scripts=("$contrib"/hstore--1.4.sql "$contrib"/plpgsql--1.0.sql)
fi
for script in "${scripts[@]}"; do
  name=${script##*/}
  module=${name%%--*}
  quit=$(grep -n '^\\echo .*\\quit$' "$script" | cut -d: -f1 | paste -sd'|' || true)
  compare "$name" "$script" "${quit:+$quit \\echo}"
  sed -e '/^\\echo .*\\quit$/d' -e "s|MODULE_PATHNAME|\$libdir/$module|g" "$script" >"$dir/body.sql"
  compare "$name (its body)" "$dir/body.sql" ""
done
empty "${dbs[0]}"
dump "${dbs[0]}" | diff "$dir/fresh.dump" - >&2 || fail "an emptied database is not as it was made (above)"
echo "ok: $checked scripts"

#!/usr/bin/env bash
# dbxsql runs SQL statement by statement, with psql as the oracle: a script
# on standard input is split as the server reads it (strings, dollar quotes,
# BEGIN ATOMIC bodies, a backslash in a string under both settings of
# standard_conforming_strings, also in a failed transaction, which returns to
# the setting it began with), each statement shows its result, a failing
# statement is reported with its line and the next one runs, what ran before
# it stays done, and a transaction the script began fails as in psql. An
# argument of several statements is split the same way. A failure makes the
# exit status 1.
#   dbxsql_script_check.sh <dbxsql>
set -euo pipefail
. "$(dirname "$0")/dbxsql_env.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/script.sql" <<'EOF'
DROP TABLE IF EXISTS dbxsql_script;
CREATE TABLE dbxsql_script (id int PRIMARY KEY, name text);
INSERT INTO dbxsql_script VALUES (1, 'one');
INSERT INTO dbxsql_script VALUES (1, 'again');
INSERT INTO dbxsql_script
  VALUES (2, 'two; no end'), (4, $$four; $ no end$$);
SELECT * FROM dbxsql_script ORDER BY id;
BEGIN;
INSERT INTO dbxsql_script VALUES (3, 'three');
SELECT count(*) AS inside FROM dbxsql_script;
SELECT 1 / 0 AS fails;
SELECT count(*) AS aborted FROM dbxsql_script;
COMMIT;
SELECT 'a\' AS s; SELECT 2 AS n;
SET standard_conforming_strings = off;
SELECT 'b\'; SELECT 3 AS n; ' AS s;
BEGIN;
SET LOCAL standard_conforming_strings = on;
SELECT 'c\' AS s; SELECT 4 AS n;
SELECT 1 / 0 AS fails;
SELECT 'd\'; ROLLBACK; SELECT 5 AS n; ' AS s;
ROLLBACK;
RESET standard_conforming_strings;
CREATE FUNCTION pg_temp.twice(n int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 0; SELECT n * 2; END;
SELECT pg_temp.twice(21) AS twice; -- a comment; not a statement
SELECT * FROM dbxsql_script ORDER BY id
EOF

# psql first, as the oracle: its tables (-q: without the command tags, for
# which the driver's interface has no place), and its errors with their lines.
psql -X -q -f - <"$dir/script.sql" >"$dir/psql.out" 2>"$dir/psql.err" || fail "psql: $(cat "$dir/psql.err")"
errors() { sed -n 's/^.*<stdin>:\([0-9]*\): ERROR: *\(.*\)$/\1 \2/p' "$1"; }
errors "$dir/psql.err" >"$dir/psql.errors"
[ "$(wc -l <"$dir/psql.errors")" = 5 ] || fail "psql's errors: $(cat "$dir/psql.err")"

rc=0
"$dbxsql" "${conn[@]}" <"$dir/script.sql" >"$dir/ours.out" 2>"$dir/ours.err" || rc=$?
[ $rc = 1 ] || fail "exit status $rc, not 1: $(cat "$dir/ours.err")"
grep -v '^([0-9]* rows\{0,1\} affected)$' "$dir/ours.out" >"$dir/ours.tables" || true
diff "$dir/psql.out" "$dir/ours.tables" >&2 || fail "the results differ from psql's (above)"
errors "$dir/ours.err" >"$dir/ours.errors"
# Where psql shows the ROLLBACK the server answers the COMMIT of the failed
# transaction with (line 13), the driver fails the COMMIT saying nothing of
# it was committed: its interface has no place for a command tag.
{
  cat "$dir/psql.errors"
  echo "13 The transaction was rolled back because of an earlier error in it: nothing of it was committed"
} | sort -s -n -k1,1 >"$dir/want.errors"
diff "$dir/want.errors" "$dir/ours.errors" >&2 || fail "the errors differ from psql's (above)"
# The statements without rows show the rows they affected, in their order:
# DROP, CREATE, INSERT, INSERT of two, BEGIN, INSERT, SET, BEGIN, SET LOCAL,
# ROLLBACK, RESET, CREATE FUNCTION.
counts=$(sed -n 's/^(\([0-9]*\) rows\{0,1\} affected)$/\1/p' "$dir/ours.out" | tr '\n' ' ')
[ "$counts" = "0 0 1 2 0 1 0 0 0 0 0 0 " ] || fail "counts $counts: $(cat "$dir/ours.out")"
# What ran before the failure stays; the failed transaction left nothing.
[ "$(psql -X -tAc "SELECT string_agg(id::text, ',' ORDER BY id) FROM dbxsql_script")" = 1,2,4 ] ||
  fail "rows kept: $(psql -X -tAc "SELECT * FROM dbxsql_script")"

# An argument of several statements runs them one by one as well.
"$dbxsql" "${conn[@]}" "DELETE FROM dbxsql_script WHERE id = 4; SELECT 1 / 0; DELETE FROM dbxsql_script WHERE id = 2" \
  "SELECT count(*) AS left FROM dbxsql_script" >"$dir/out" 2>"$dir/err" && fail "the failure was not reported"
[ "$(cat "$dir/err")" = "ERROR: division by zero" ] || fail "argument error: $(cat "$dir/err")"
[ "$(sed -n 1,2p "$dir/out" | tr -d ' \n')" = "(1rowaffected)(1rowaffected)" ] || fail "counts: $(cat "$dir/out")"
[ "$(sed -n 5p "$dir/out" | tr -d ' ')" = 1 ] || fail "rows left: $(cat "$dir/out")"

# Without a failure the status is 0.
printf 'DROP TABLE dbxsql_script;\n\n-- done\n' | "$dbxsql" "${conn[@]}" >/dev/null || fail "a clean script failed"
echo ok

#!/usr/bin/env bash
# dbxsql refuses SQL it cannot pass on as it stands: a NUL byte (the
# driver's text ends there, so the statement would be cut and its prefix
# run) and text that is not UTF-8 (an overlong form of NUL, a stray byte
# that would swallow the quote behind it), from standard input and from the
# arguments. Nothing of the arguments runs, nor the script's statement or
# anything after it (the statements before it, read and run before it was
# read, stay done); a first statement is refused before the connection.
#   dbxsql_input_check.sh <dbxsql>
set -euo pipefail
. "$(dirname "$0")/dbxsql_env.sh"

psql -X -q -v ON_ERROR_STOP=1 -c "DROP TABLE IF EXISTS dbxsql_input; CREATE TABLE dbxsql_input (id int, name text);
  INSERT INTO dbxsql_input VALUES (1, 'a'), (2, 'b'), (3, 'c')"
rows() { psql -X -tAc "SELECT count(*) FROM dbxsql_input"; }

# Each case: how the text reaches dbxsql, then the text (printf format).
cases=(
  "stdin|DELETE FROM dbxsql_input\\0 WHERE id = 1"
  "stdin|DELETE FROM dbxsql_input WHERE id = 1\\0"
  "stdin|DELETE FROM dbxsql_input\\300\\200 WHERE id = 1"
  "argument|DELETE FROM dbxsql_input\\300\\200 WHERE id = 1"
  "argument|DELETE FROM dbxsql_input WHERE name = '\\351' OR id = 1 AND name = ' OR id < 4 --'"
  "stdin|DELETE FROM dbxsql_input WHERE name = '\\355\\240\\200' OR true"
  "argument|DELETE FROM dbxsql_input WHERE id = 1 \\364\\220\\200\\200"
)
for c in "${cases[@]}"; do
  road=${c%%|*} sql=${c#*|}
  if [ "$road" = stdin ]; then
    if out=$(printf "$sql" | "$dbxsql" "${conn[@]}" 2>&1); then fail "$road '$sql' ran: $out"; else rc=$?; fi
  else
    if out=$("$dbxsql" "${conn[@]}" "$(printf "$sql")" 2>&1); then fail "$road '$sql' ran: $out"; else rc=$?; fi
  fi
  [ $rc = 2 ] || fail "$road '$sql': exit $rc, not 2: $out"
  grep -qE "NUL byte|not UTF-8" <<<"$out" || fail "$road '$sql': unexpected text: $out"
  [ "$(rows)" = 3 ] || fail "$road '$sql' deleted rows"
done

# Refused before any connection: the message is the same with no server.
out=$(printf 'SELECT 1\0' | "$dbxsql" HostName=127.0.0.1:1 2>&1) && fail "ran without a server"
grep -q "NUL byte" <<<"$out" || fail "connected before refusing: $out"
# An option value is checked as well, without showing it.
out=$(KW_PASSWORD=$(printf 'kw\377pass') "$dbxsql" HostName=127.0.0.1:1 "SELECT 1" 2>&1) && fail "ran"
grep -q "Password" <<<"$out" && ! grep -q "kw" <<<"${out//dbxsql/}" || fail "password text: $out"

# The script runs up to the statement that cannot be passed on, which names
# its line.
rc=0
out=$(printf "DELETE FROM dbxsql_input WHERE id = 1;\n-- caf\351\nDELETE FROM dbxsql_input\n WHERE name = '\351';
DELETE FROM dbxsql_input WHERE id = 3;\n" | "$dbxsql" "${conn[@]}" 2>&1) || rc=$?
[ $rc = 2 ] || fail "a later fault: exit $rc, not 2: $out"
grep -q "^<stdin>:4: ERROR: the statement is not UTF-8" <<<"$out" || fail "a later fault: $out"
[ "$(psql -X -tAc "SELECT string_agg(id::text, ',' ORDER BY id) FROM dbxsql_input")" = 2,3 ] || fail "rows: $out"
psql -X -q -c "INSERT INTO dbxsql_input VALUES (1, 'a')"

# Text that is whole runs as before.
out=$(printf "DELETE FROM dbxsql_input WHERE name = 'ä\\\\0'" | "$dbxsql" "${conn[@]}") || fail "valid text: $out"
[ "$(rows)" = 3 ] || fail "a backslash-zero in a string deleted rows"
psql -X -q -c "DROP TABLE dbxsql_input"
echo ok

#!/usr/bin/env bash
# dbxsql prints a result as psql's aligned format does, with psql as the
# oracle: columns aligned by display width (accents, combining marks, wide
# characters), a value's line breaks continued on the next line behind a
# '+', tabs expanded and other control characters escaped, NULL told apart
# from text, and floating-point values in their shortest round-trip form.
#   dbxsql_table_check.sh <dbxsql>
set -euo pipefail
. "$(dirname "$0")/dbxsql_env.sh"
status=0

# same <dbxsql flags> <psql flags> <SQL>: both print the same table.
same() {
  local ours theirs
  ours=$("$dbxsql" $1 "${conn[@]}" "$3" 2>&1) || true
  theirs=$(psql -X -q $2 -c "$3" 2>&1) || true
  if [ "$ours" != "$theirs" ]; then
    echo "FAIL: $3"
    diff <(printf '%s\n' "$theirs") <(printf '%s\n' "$ours") | sed 's/^/  /' || true
    status=1
  fi
}

same "" "" "SELECT 'héllo' AS nämé, '日本語' AS wide, 'e' || U&'\\0301' AS combined, U&'\\+01F600' AS emoji, 7 AS n"
same "" "" "SELECT n, repeat('ä', n) AS a, repeat('字', n) AS b FROM generate_series(1, 3) AS n"
same "" "" "SELECT E'a\\nbb' AS x, 1 AS y, E'p\\nq\\n' AS last"
same "" "" "SELECT 1 AS a, E'one\\ntwo\\nthree' AS b UNION ALL SELECT 22, E'x\\n'"
same "" "" "SELECT E'a\\nb' AS a, 5 AS n, NULL::int AS \"null\" UNION ALL SELECT 'c', NULL, 6"
same "" "" "SELECT 1 AS \"two
lines\", E'日\\n本' AS b"
same "" "" "SELECT E'one\\ttab' AS t, E'ab\\tc' AS t2, E'cr\\rx' AS c, E'\\x01\\x7f' AS ctl, U&'\\0085' AS c1, 'z' AS z"
same "" "" "SELECT NULL::text AS a, 'NULL' AS b, '' AS c, NULL::int AS d, 1 AS e"
same "--null=(null)" "-P null=(null)" "SELECT NULL::text AS a, 'NULL' AS b, '' AS c, NULL::int AS d, NULL::float8 AS e"
same "" "" "SELECT 0.1::float8 AS a, 1.5::float8 AS b, 1e20::float8 AS c, 1e-5::float8 AS d, 123456789012::float8 AS e,
               (-2.5e-300)::float8 AS f, 'NaN'::float8 AS g, '-Infinity'::float8 AS h, 'Infinity'::real AS i"
same "" "" "SELECT 1 AS a WHERE false"

# Every float8 of a spread comes back to the same double from its text, which
# is no longer than the server's. (A real reaches the framework as a double
# and shows as one.)
values="0.1 0.2 0.3 1e-7 2.2250738585072014e-308 1.7976931348623157e308 3.141592653589793 100 1e21 123.456"
for v in $values; do
  out=$("$dbxsql" "${conn[@]}" "SELECT '$v'::float8 AS v" | sed -n 3p | tr -d ' ')
  same=$(psql -X -tAc "SELECT '$out'::float8 = '$v'::float8 AND length('$out') <= length(('$v'::float8)::text)")
  [ "$same" = t ] || { echo "FAIL: $v shows as $out"; status=1; }
done

[ $status = 0 ] && echo ok
exit $status

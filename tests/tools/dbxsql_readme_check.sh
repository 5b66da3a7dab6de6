#!/usr/bin/env bash
# What the README tells a user of dbxsql holds against the test cluster:
# - SSLMode=verify-full with a private CA works once SSLCACert names it;
#   without it OpenSSL's default verify locations are used (which
#   SSL_CERT_FILE moves), and libpq's PGSSLROOTCERT and
#   ~/.postgresql/root.crt are not read.
# - timestamptz values show in the client's zone (TZ); with the session's
#   TimeZone set to the same zone first (its own SQL argument, a first
#   statement of the same text, or the role's default) a zone-less literal
#   shows as written; with a POSIX rule string as both zones a value before
#   1970 in the rule's summer shows one hour off the server's, with a named
#   zone it agrees; the two instants of the hour the clocks go back show as
#   one local time, which the server tells apart by their offsets.
#   dbxsql_readme_check.sh <dbxsql>
set -euo pipefail
dbxsql=$1
: "${KW_PGPORT:?needs the test cluster}" "${KW_PGCERTS:?needs the test cluster}"
fail() { echo "FAIL: $*" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir "$home/.postgresql"
cp "$KW_PGCERTS/ca.crt" "$home/.postgresql/root.crt"

# kw_ssl may log in over TLS only.
tls=("HostName=localhost:$KW_PGPORT" Database=kwtest User_Name=kw_ssl SSLMode=verify-full)
q="SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"
out=$("$dbxsql" "${tls[@]}" "SSLCACert=$KW_PGCERTS/ca.crt" "$q" 2>&1) || fail "SSLCACert: $out"
grep -q true <<<"$out" || fail "not over TLS: $out"
out=$(SSL_CERT_FILE=$KW_PGCERTS/ca.crt "$dbxsql" "${tls[@]}" "$q" 2>&1) || fail "SSL_CERT_FILE: $out"
if out=$(HOME=$home PGSSLROOTCERT=$KW_PGCERTS/ca.crt SSL_CERT_FILE=/nonexistent SSL_CERT_DIR=/nonexistent \
  "$dbxsql" "${tls[@]}" "$q" 2>&1); then
  fail "verified without SSLCACert or OpenSSL's locations: $out"
fi
grep -q "certificate verify failed" <<<"$out" || fail "unexpected failure: $out"

# ts <client TZ> <role> <SQL...>: the time stamp the output shows.
ts() {
  local zone=$1 role=$2
  shift 2
  TZ=$zone "$dbxsql" "HostName=127.0.0.1:$KW_PGPORT" Database=kwtest "User_Name=$role" "$@" |
    grep -oE '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+'
}
lit="SELECT timestamptz '2024-01-15 12:00:00' AS t"
got=$(ts Asia/Tokyo kw_trust "SET TimeZone = 'Asia/Tokyo'" "$lit") || fail "dbxsql failed"
[ "$got" = "2024-01-15 12:00:00" ] || fail "TZ and SET TimeZone as arguments: $got"
got=$(ts Europe/Berlin kw_trust "SET TimeZone = 'Europe/Berlin'; $lit") || fail "dbxsql failed"
[ "$got" = "2024-01-15 12:00:00" ] || fail "TZ and SET TimeZone in one text: $got"
got=$(ts Asia/Tokyo kw_trust "SET TimeZone = 'UTC'" "$lit") || fail "dbxsql failed"
[ "$got" = "2024-01-15 21:00:00" ] || fail "zones that differ: $got"
export PGHOST=127.0.0.1 PGPORT=$KW_PGPORT PGUSER=kw_trust PGDATABASE=kwtest
psql -X -q -c "DROP ROLE IF EXISTS dbxsql_tz; CREATE ROLE dbxsql_tz LOGIN;
  ALTER ROLE dbxsql_tz SET TimeZone = 'Asia/Tokyo'" 2>/dev/null
got=$(ts Asia/Tokyo dbxsql_tz "$lit") || fail "dbxsql failed"
[ "$got" = "2024-01-15 12:00:00" ] || fail "TZ and the role's TimeZone: $got"
psql -X -q -c "DROP ROLE dbxsql_tz"
rule='CST7CDT,M4.1.0,M10.5.0'
server() { psql -X -A -t -q -c "SET TimeZone = '$1'" -c "SELECT timestamptz '$2'"; }
for c in "$rule|1916-07-27 22:00:00+00|1916-07-27 15:00:00|1916-07-27 16:00:00-06" \
  "America/Chicago|1916-07-27 22:00:00+00|1916-07-27 16:00:00|1916-07-27 16:00:00-06" \
  "$rule|2024-07-27 22:00:00+00|2024-07-27 16:00:00|2024-07-27 16:00:00-06"; do
  IFS='|' read -r zone value want shown <<<"$c"
  got=$(ts "$zone" kw_trust "SET TimeZone = '$zone'" "SELECT timestamptz '$value' AS t") || fail "dbxsql failed"
  [ "$got" = "$want" ] || fail "$value in $zone: $got"
  [ "$(server "$zone" "$value")" = "$shown" ] || fail "the server's $value in $zone: $(server "$zone" "$value")"
done
# 2024-10-27 02:30 in Europe/Berlin, before and after the clocks went back.
berlin=Europe/Berlin
for c in "2024-10-27 00:30:00+00|2024-10-27 02:30:00+02" "2024-10-27 01:30:00+00|2024-10-27 02:30:00+01"; do
  IFS='|' read -r value shown <<<"$c"
  got=$(ts "$berlin" kw_trust "SET TimeZone = '$berlin'" "SELECT timestamptz '$value' AS t") || fail "dbxsql failed"
  [ "$got" = "2024-10-27 02:30:00" ] || fail "$value in $berlin: $got"
  [ "$(server "$berlin" "$value")" = "$shown" ] || fail "the server's $value in $berlin: $(server "$berlin" "$value")"
done
echo ok

#!/usr/bin/env bash
# dbxsql warns on stderr about a connection option the driver does not know
# (the driver ignores it), names resolved as the driver does (whole, ignoring
# case; TransIsolation also inside a longer name), and still connects.
#   dbxsql_options_check.sh <dbxsql>
set -euo pipefail
dbxsql=$1
: "${KW_PGHOST:?needs the test cluster}" "${KW_PGPORT:?needs the test cluster}"
fail() { echo "FAIL: $*" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# run <expected warned names, blank separated> <options...>
run() {
  local want=$1
  shift
  "$dbxsql" "$@" "SELECT 41 + 1 AS answer" >"$dir/out" 2>"$dir/err" || fail "$* did not run: $(cat "$dir/err")"
  grep -q 42 "$dir/out" || fail "$*: no answer: $(cat "$dir/out")"
  local got
  got=$(sed -n 's/.*option "\([^"]*\)".*/\1/p' "$dir/err" | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "$*: warned about '$got', expected '$want': $(cat "$dir/err")"
}

base=("HostName=$KW_PGHOST:$KW_PGPORT" Database=kwtest User_Name=kw_trust)
run "SSLRootCert " "${base[@]}" SSLRootCert=/nonexistent/root.crt
run "host sslrootcert " "${base[@]}" host=db.example sslrootcert=x ApplicationName=dbxsql_test
run "" "hostname=$KW_PGHOST:$KW_PGPORT" database=kwtest user_name=kw_trust SSLMODE=disable "connection timeout=10" \
  FetchAll=True MyTransIsolation=ReadCommitted UnknownAsString=False
run "mytransisolation " "${base[@]}" mytransisolation=ReadCommitted
# The warning comes before the connection's own failure.
if "$dbxsql" HostName=127.0.0.1:1 SSLRootCert=x "SELECT 1" >"$dir/out" 2>"$dir/err"; then fail "connected to port 1"; fi
head -1 "$dir/err" | grep -q '"SSLRootCert"' || fail "no warning first: $(cat "$dir/err")"
grep -q "cannot connect" "$dir/err" || fail "no connect failure: $(cat "$dir/err")"
echo ok

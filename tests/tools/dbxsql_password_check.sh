#!/usr/bin/env bash
# dbxsql takes the password from KW_PASSWORD, and wipes one given as
# Password=... from its argument list (the process list) once read.
#   dbxsql_password_check.sh <dbxsql>
set -euo pipefail
dbxsql=$1
: "${KW_PGHOST:?needs the test cluster}" "${KW_PGPORT:?needs the test cluster}"
conn=("HostName=$KW_PGHOST:$KW_PGPORT" Database=kwtest User_Name=kw_scram)
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(KW_PASSWORD=kwpass "$dbxsql" "${conn[@]}" "SELECT 41 + 1 AS answer") || fail "KW_PASSWORD login: $out"
grep -q 42 <<<"$out" || fail "no answer: $out"
if out=$(env -u KW_PASSWORD "$dbxsql" "${conn[@]}" "SELECT 1" 2>&1); then fail "logged in without a password"; fi
grep -q "cannot connect" <<<"$out" || fail "unexpected failure text: $out"

# The statement comes through a pipe held open until the argument list has
# been read and wiped, so the check sees the running process.
dir=$(mktemp -d)
trap 'exec 3>&- || true; rm -rf "$dir"' EXIT
mkfifo "$dir/sql"
env -u KW_PASSWORD "$dbxsql" "${conn[@]}" Password=kwpass <"$dir/sql" >"$dir/out" 2>&1 &
pid=$!
exec 3>"$dir/sql"
for _ in $(seq 200); do
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)
  grep -q "User_Name=kw_scram" <<<"$cmdline" && ! grep -q kwpass <<<"$cmdline" && break
  sleep 0.05
done
grep -q kwpass <<<"$cmdline" && fail "password still in the process list: $cmdline"
echo "SELECT 41 + 1 AS answer" >&3
exec 3>&-
wait $pid || fail "Password= login: $(cat "$dir/out")"
grep -q 42 "$dir/out" || fail "no answer: $(cat "$dir/out")"
echo ok

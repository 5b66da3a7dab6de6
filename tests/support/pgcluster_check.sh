#!/usr/bin/env bash
# Proves the test cluster before the driver uses it: psql (libpq) connects
# with every role over plain TCP and TLS as pg_hba says it may, and is
# refused where it may not.
set -u
[ -n "${KW_PGPORT:-}" ] || { echo "no test cluster"; exit 0; }
fail=0
try() {  # expect(ok|fail) conninfo...
  local want=$1; shift
  if PGPASSWORD=kwpass PGCONNECT_TIMEOUT=10 psql "$*" -tAc 'select 1' >/dev/null 2>&1; then got=ok; else got=fail; fi
  if [ "$got" != "$want" ]; then echo "expected $want: $*"; fail=1; fi
}
base="host=127.0.0.1 port=$KW_PGPORT dbname=kwtest"
ca="sslrootcert=$KW_PGCERTS/ca.crt"
for role in kw_trust kw_password kw_md5 kw_scram; do
  try ok "$base user=$role sslmode=disable"
  try ok "$base user=$role sslmode=verify-full $ca"
done
try ok   "$base user=kw_ssl sslmode=require"
try fail "$base user=kw_ssl sslmode=disable"
try ok   "$base user=kw_cert sslmode=verify-full $ca sslcert=$KW_PGCERTS/client.crt sslkey=$KW_PGCERTS/client.key"
try fail "$base user=kw_cert sslmode=require"
try fail "$base user=kw_reject sslmode=disable"
try fail "$base user=kw_scram sslmode=disable password=wrong"
try fail "$base user=kw_trust sslmode=verify-full sslrootcert=$KW_PGCERTS/other-ca.crt"
# The md5 role really has an md5-stored password.
md5=$(psql "$base user=kw_trust" -tAc "select left(rolpassword,3) from pg_authid where rolname='kw_md5'")
[ "$md5" = md5 ] || { echo "kw_md5 password is not md5-stored"; fail=1; }
[ $fail = 0 ] && echo "cluster roles ok"
exit $fail

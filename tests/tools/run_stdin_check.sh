#!/usr/bin/env bash
# scripts/run hands dbxsql the script on its standard input (a file or a
# pipe, which the build, reading /dev/null, does not take), with or without
# connection options; an empty script is one too, and runs nothing. With SQL
# arguments it hands on no script; without SQL or a script (standard input
# /dev/null or closed) it runs the demonstration. dbxsql's exit status is the
# command's. A copy of the script runs beside stand-ins for the build, the
# cluster and dbxsql, which record what they were given.
#   run_stdin_check.sh <scripts/run>
set -euo pipefail
run=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/scripts" "$dir/tests/support" "$dir/build/release/tools"
cp "$run" "$dir/scripts/run"
# The install step reads its standard input, as a package tool asking a
# question would.
printf '#!/bin/sh\ncat >/dev/null 2>&1\nexit 0\n' >"$dir/scripts/install-deps.sh"
printf '#!/bin/sh\n' >"$dir/scripts/build.sh"
printf '#!/bin/sh\n[ "$1" = start ] || exit 0\nmkdir -p "$2"\necho "export KW_PGHOST=127.0.0.1 KW_PGPORT=1" >"$2/env"\n' \
  >"$dir/tests/support/pgcluster"
# dbxsql: its SQL arguments (those after the connection options) and what
# its standard input held; it fails when the input says so.
cat >"$dir/build/release/tools/dbxsql" <<EOF
#!/bin/bash
for a in "\$@"; do case "\$a" in HostName=*|Database=*|User_Name=*) ;; *) echo "arg: \${a%%,*}" ;; esac; done >"$dir/args"
cat >"$dir/stdin"
! grep -q fail "$dir/stdin"
EOF
chmod +x "$dir/scripts/"*.sh "$dir/tests/support/pgcluster" "$dir/build/release/tools/dbxsql"

demo="arg: SELECT current_setting('server_version') AS server
arg: SELECT n"
# check <arguments> <standard input> <dbxsql's SQL arguments> <what it reads>
check() {
  local args=$1 input=$2 want_args=$3 want_stdin=$4
  # shellcheck disable=SC2086
  printf '%s' "$input" | "$dir/scripts/run" $args >/dev/null 2>&1 || fail "run $args: exit $?"
  [ "$(cat "$dir/args")" = "$want_args" ] || fail "run $args <'$input': dbxsql got $(cat "$dir/args")"
  [ "$(cat "$dir/stdin")" = "$want_stdin" ] || fail "run $args <'$input': dbxsql read $(cat "$dir/stdin")"
}
check "" "SELECT 1; SELECT 2;" "" "SELECT 1; SELECT 2;"
check "HostName=db.example" "SELECT 3;" "" "SELECT 3;"
check "" "" "" ""
check "" "
 " "" "
 "
check "HostName=db.example" "" "" ""
check "SELECT_4" "SELECT 5;" "arg: SELECT_4" ""
: >"$dir/empty.sql"
"$dir/scripts/run" <"$dir/empty.sql" >/dev/null 2>&1 || fail "run <empty.sql: exit $?"
[ -z "$(cat "$dir/args")" ] || fail "run <empty.sql: dbxsql got $(cat "$dir/args")"
for redirect in "</dev/null" "<&-"; do
  eval "\"\$dir/scripts/run\" $redirect" >/dev/null 2>&1 || fail "run $redirect: exit $?"
  [ "$(cat "$dir/args")" = "$demo" ] || fail "run $redirect: dbxsql got $(cat "$dir/args")"
done
# dbxsql's failure is the command's.
for args in "" "HostName=db.example"; do
  # shellcheck disable=SC2086
  if echo "SELECT fail" | "$dir/scripts/run" $args >/dev/null 2>&1; then fail "run $args: a failure exits 0"; fi
done
echo ok

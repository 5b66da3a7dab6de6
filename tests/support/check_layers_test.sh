#!/usr/bin/env bash
# The layer check itself: an upward include fails it, allowed ones pass.
set -euo pipefail
check="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

tree() {  # tree DIR FILE INCLUDE...: FILE (under DIR) includes each INCLUDE
  local dir=$1 file=$2
  shift 2
  mkdir -p "$dir/$(dirname "$file")"
  : >"$dir/$file"
  for inc in "$@"; do echo "#include \"$inc\"" >>"$dir/$file"; done
}

expect() {  # expect pass|fail FILE INCLUDE
  local want=$1 dir
  dir=$(mktemp -d "$tmp/t.XXXX")
  tree "$dir" "$2" "$3"
  if "$check" "$dir" >/dev/null; then got=pass; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "$2 including $3: expected $want, got $got"
    exit 1
  fi
}

expect fail PostgreSql/Protocol/A.cpp Common/Provider/CRSQLInfo.h
expect fail PostgreSql/Protocol/A.h Common/RowStore/MemData.h
expect fail Tracelet/A.cpp PostgreSql/Protocol/PgParser.h
expect fail Common/Runtime/A.cpp Common/Net/CRVio.h
expect fail Platform/A.h Common/Runtime/CRTypes.h
expect fail Common/Provider/A.cpp PostgreSql/Provider/PgConnection.h
expect fail PostgreSql/Values/A.cpp PostgreSql/Provider/PgConnection.h
expect fail Package/A.cpp Common/Runtime/CRTypes.h
expect fail Dbx/A.cpp Package/B.h
expect pass PostgreSql/Protocol/A.cpp Common/Net/CRVio.h
expect pass PostgreSql/Protocol/A.cpp PostgreSql/Protocol/PgSQLNet.h
expect pass Tracelet/A.cpp Common/Net/CRVioTcp.h
expect pass PostgreSql/Provider/A.cpp Common/Provider/CRConnection.h
expect pass Dbx/A.cpp kelpwire/dbx.h
expect pass Dbx/A.cpp Tracelet/TraceletClient.h
expect pass Package/A.cpp Framework/B.h
expect pass Common/Net/A.cpp A.h
expect pass Platform/A.h kelpwire/dbx.h
expect fail include/kelpwire/x.h Platform/SysUtils.h
echo "layer check behaves"

#!/usr/bin/env bash
# scripts/check-layers.sh [ROOT]: fails when a library source includes a
# module of a layer it may not use. The layers are the folders of README's
# Layout, bottom up; each may include its own folder and those listed here.
# The public C header (include/) is the bottom layer: it depends on nothing
# and every layer may use it. The protocol client and the monitor use only
# the runtime and the transport; the framework package is a stack of its own.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

declare -A allowed=(
  [Platform]="Platform"
  [Common/Runtime]="Platform Common/Runtime"
  [Common/Net]="Platform Common/Runtime Common/Net"
  [Common/RowStore]="Platform Common/Runtime Common/Net Common/RowStore"
  [Common/Provider]="Platform Common/Runtime Common/Net Common/RowStore Common/Provider"
  [PostgreSql/Protocol]="Platform Common/Runtime Common/Net PostgreSql/Protocol"
  [PostgreSql/Values]="Platform Common/Runtime Common/Net Common/RowStore Common/Provider PostgreSql/Protocol
                       PostgreSql/Values"
  [PostgreSql/Provider]="Platform Common/Runtime Common/Net Common/RowStore Common/Provider PostgreSql/Protocol
                         PostgreSql/Values PostgreSql/Provider"
  [Tracelet]="Platform Common/Runtime Common/Net Tracelet"
  [Dbx]="Platform Common/Runtime Common/Net Common/RowStore Common/Provider PostgreSql/Protocol PostgreSql/Values
         PostgreSql/Provider Tracelet Dbx include"
  [include]="include"
  [Framework]="Platform include Framework"
  [Package]="Platform include Framework Package"
)

# The layer a path belongs to (longest folder prefix), empty when none.
layer_of() {
  local path=$1 best="" key
  for key in "${!allowed[@]}"; do
    if [[ $path == "$key"/* && ${#key} -gt ${#best} ]]; then best=$key; fi
  done
  printf '%s' "$best"
}

status=0
cd "$root"
while IFS= read -r -d '' file; do
  from=$(layer_of "$file")
  [ -n "$from" ] || continue
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%\"*}
    # The public header is included as "kelpwire/dbx.h".
    [[ $target == kelpwire/* ]] && target="include/$target"
    to=$(layer_of "$target")
    # Includes next to the file or outside the layers are not checked.
    [ -n "$to" ] || continue
    ok=0
    for a in include ${allowed[$from]}; do [ "$a" = "$to" ] && ok=1; done
    if [ $ok = 0 ]; then
      echo "$file: includes \"${line#*\"}: layer $from may not use $to"
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find Platform Common PostgreSql Tracelet Dbx include Framework Package \
           -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.c' \) -print0 2>/dev/null)
exit $status

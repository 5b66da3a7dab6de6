#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine.
# Idempotent: installs only what is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ ccache libgtest-dev googletest openssl libssl3 libssl-dev
      libbenchmark-dev postgresql-15 postgresql-client-15 libpq-dev python3 iproute2 util-linux clang-format
      libidn12)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

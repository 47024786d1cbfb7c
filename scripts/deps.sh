#!/bin/bash
# Installs what building and testing the installer needs on Debian 12 (root).
set -euo pipefail
packages=(cmake g++ make libssl-dev libgtest-dev libgmock-dev bzip2 tar
          procps sysvinit-utils util-linux file clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs what building, running and testing need, from Debian's packages only.
set -euo pipefail

packages=(
  cmake g++ make pkgconf
  libboost-dev libboost-system-dev libboost-thread-dev libboost-regex-dev
  libboost-filesystem-dev libboost-locale-dev libboost-iostreams-dev libboost-date-time-dev
  libssl-dev openssl liblog4cplus-dev libnsl-dev zlib1g-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux curl ca-certificates python3
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

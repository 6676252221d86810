#!/usr/bin/env bash
# Installs what building, running and testing need, from Debian's packages only.
# With --clang also what the format check and the clang build of
# ./scripts/run-clang-checks.sh (and the libFuzzer targets) need.
set -euo pipefail

packages=(
  cmake g++ make pkgconf
  libboost-dev libboost-system-dev libboost-thread-dev libboost-regex-dev
  libboost-filesystem-dev libboost-locale-dev libboost-iostreams-dev libboost-date-time-dev
  libssl-dev openssl liblog4cplus-dev libnsl-dev zlib1g-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux curl ca-certificates python3
)
# The sanitizer and libFuzzer runtimes are only recommended by clang, and recommendations are not installed.
clang_packages=(clang clang-format libclang-rt-dev git)

case "${1:-}" in
  "") ;;
  --clang) packages+=("${clang_packages[@]}") ;;
  *) echo "usage: $0 [--clang]" >&2; exit 2 ;;
esac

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

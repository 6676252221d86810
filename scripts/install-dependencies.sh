#!/usr/bin/env bash
# Installs, from Debian's packages only, what building and running the service need;
# with --tests also what building and running the tests and the micro benchmarks need;
# with --clang also what the format check and the clang build of ./scripts/run-clang-checks.sh
# (and the libFuzzer targets) need. Further package names are installed with them.
#
#   ./scripts/install-dependencies.sh [--tests | --clang] [package...]
set -euo pipefail
this_command="$0${*:+ $*}"

packages=(
  cmake g++ make pkgconf
  libboost-dev libboost-system-dev libboost-thread-dev libboost-regex-dev
  libboost-filesystem-dev libboost-locale-dev libboost-iostreams-dev libboost-date-time-dev
  libssl-dev liblog4cplus-dev libnsl-dev zlib1g-dev libsystemd-dev
  ca-certificates curl
)
# The tests call openssl, ip and unshare, and python3 as a WebSocket peer.
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev openssl iproute2 util-linux python3)
# The sanitizer and libFuzzer runtimes are only recommended by clang, and recommendations are not installed.
clang_packages=(clang clang-format libclang-rt-dev git)

case "${1:-}" in
  --tests) packages+=("${test_packages[@]}"); shift ;;
  --clang) packages+=("${test_packages[@]}" "${clang_packages[@]}"); shift ;;
  -*) echo "usage: $0 [--tests | --clang] [package...]" >&2; exit 2 ;;
esac
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  # Say what to do at once, rather than fail on a missing sudo or at a password prompt nobody expects.
  if ! command -v sudo >/dev/null; then
    echo "== this needs ${#missing[@]} more Debian package(s), and sudo is not installed: run $this_command" \
      "as root, or, as root, install sudo and add yourself to the sudo group (then log in again)" >&2
    exit 1
  fi
  if ! sudo -n true 2>/dev/null; then
    echo "== installing ${#missing[@]} Debian package(s) with sudo, which asks for your password" \
      "(if it refuses you, run $this_command as root or join the sudo group)"
  fi
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"

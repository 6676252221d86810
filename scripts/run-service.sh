#!/usr/bin/env bash
# Installs what the service needs, builds it and runs it on the console
# ("--interactive info": until Ctrl-C, with the log on the console) in a
# private machine root (./local-root), so no system path is touched.
# Arguments take the place of "--interactive info", for example
# "--interactive debug" or "--config 8443". JOBS sets the build parallelism
# (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-dependencies.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUENMARK_BUILD_TESTS=OFF
cmake --build build/release -j "${JOBS:-$(nproc)}"

export QUENMARK_ROOT=${QUENMARK_ROOT:-$PWD/local-root}
# The folders a Debian machine always has and the service writes into (--install: etc/systemd/system).
mkdir -p "$QUENMARK_ROOT/var/lib" "$QUENMARK_ROOT/etc/ssl/certs" "$QUENMARK_ROOT/etc/systemd/system"
# The machine's name and trusted roots, which the service reads below its root. The name is
# copied at every start, so that the root names the system the machine runs now; a machine may
# keep it only in usr/lib/os-release.
for file in /etc/os-release /usr/lib/os-release; do
  if [ -f "$file" ]; then
    [ "$file" -ef "$QUENMARK_ROOT/etc/os-release" ] || cp --remove-destination "$file" "$QUENMARK_ROOT/etc/os-release"
    break
  fi
done
if [ ! -e "$QUENMARK_ROOT/etc/ssl/certs/ca-certificates.crt" ] && [ -e /etc/ssl/certs/ca-certificates.crt ]; then
  cp /etc/ssl/certs/ca-certificates.crt "$QUENMARK_ROOT/etc/ssl/certs/ca-certificates.crt"
fi
if [ "$#" -eq 0 ]; then
  set -- --interactive info
fi
exec build/release/wolproxy/OrvoWolProxy "$@"

#!/usr/bin/env bash
# Installs the dependencies, builds the service and runs it on the console in
# a private machine root (./local-root), so no system path is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-dependencies.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUENMARK_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"

export QUENMARK_ROOT=${QUENMARK_ROOT:-$PWD/local-root}
mkdir -p "$QUENMARK_ROOT/var/lib" "$QUENMARK_ROOT/etc"
exec build/release/wolproxy/OrvoWolProxy "$@"

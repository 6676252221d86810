#!/usr/bin/env bash
# Installs clang and clang-format, checks that every tracked C++ file follows
# .clang-format, and builds everything (library, service, tests, benchmarks and
# the libFuzzer targets) with clang, running none of it, so that code only one
# of the two compilers accepts fails here. JOBS sets the build parallelism
# (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-dependencies.sh --clang
echo "== format check"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
echo "== clang build"
CC=clang CXX=clang++ cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=Debug -DQUENMARK_SANITIZE=address \
  -DQUENMARK_BUILD_TESTS=ON -DQUENMARK_BUILD_BENCHMARKS=ON -DQUENMARK_BUILD_FUZZERS=ON -DCMAKE_CXX_FLAGS=-Werror
cmake --build build/clang -j "${JOBS:-$(nproc)}"

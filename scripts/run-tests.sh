#!/usr/bin/env bash
# Installs what the tests need, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite. JOBS sets the build and
# test parallelism (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-dependencies.sh --tests
jobs=${JOBS:-$(nproc)}
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DQUENMARK_SANITIZE=address -DQUENMARK_BUILD_TESTS=ON
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/test --output-on-failure -j "$jobs"

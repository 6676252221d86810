# shellcheck shell=bash
# Sourced by the benchmark scripts.

# build_release_service: builds the Release service in build/release with JOBS
# jobs (default: the number of CPUs), showing the build, and sets binary.
build_release_service() {
  local jobs=${JOBS:-$(nproc)}
  echo "== building the Release service in build/release with $jobs jobs"
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUENMARK_BUILD_TESTS=OFF
  cmake --build build/release -j "$jobs" --target OrvoWolProxy
  binary=$PWD/build/release/wolproxy/OrvoWolProxy
  echo "== benchmarking $binary"
}

# prepare_service_root ROOT BINARY PORT: seeds ROOT with the machine's name
# and trusted roots, exports QUENMARK_ROOT and writes a configuration for PORT.
prepare_service_root() {
  export QUENMARK_ROOT=$1
  mkdir -p "$1/var/lib" "$1/etc/ssl/certs"
  local file
  for file in etc/os-release etc/ssl/certs/ca-certificates.crt; do
    if [ -e "/$file" ]; then cp "/$file" "$1/$file"; fi
  done
  "$2" --config "$3" >/dev/null
}

stop_pid() {  # pid signal: signal, wait up to 10 s, then KILL
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$2" "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

wait_for_answer() {  # url pid log seconds: the body, once the server answers
  local _
  for _ in $(seq $(($4 * 10))); do
    curl -ksf "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "no answer from $1" >&2
  cat "$3" >&2
  return 1
}

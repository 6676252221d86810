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

# choose_service: sets binary to BINARY when given, else to the Release build
# (build_release_service).
choose_service() {
  if [ -n "${BINARY:-}" ]; then
    binary=$(realpath "$BINARY")
  else
    build_release_service
  fi
}

# cpus_except CPUS: every CPU that CPUS ("0", "0-3" or "0,2") does not name,
# comma-separated; fails when there is none.
cpus_except() {
  local others
  others=$(awk -v n="$(nproc)" -v used="$1" 'BEGIN {
    split(used, parts, ",")
    for (p in parts) { m = split(parts[p], r, "-"); for (i = r[1]; i <= r[m]; i++) taken[i] = 1 }
    for (i = 0; i < n; i++) if (!(i in taken)) { printf "%s%d", sep, i; sep = "," }
  }')
  [ -n "$others" ] || { echo "the clients need a CPU besides $1" >&2; return 1; }
  echo "$others"
}

# start_pinned_service ROOT PORT CPU LOG: prepares ROOT, starts $binary on CPU
# alone, logging WARN and worse into LOG, sets service_pid and waits until
# /status is served.
start_pinned_service() {
  prepare_service_root "$1" "$binary" "$2"
  taskset -c "$3" "$binary" --interactive warn >"$4" 2>&1 &
  service_pid=$!
  # The first start creates the RSA-4096 key; allow it a minute.
  wait_for_answer "https://127.0.0.1:$2/status" "$service_pid" "$4" 60 >/dev/null
}

# start_bench_work NAME: makes the work folder $work (/tmp/quenmark-NAME-...)
# and, at exit, stops each pid in client_pids (the clients and samplers the
# script started; TERM, which timeout passes on to the client it runs) and
# service_pid, and removes $work.
start_bench_work() {
  work=$(mktemp -d "/tmp/quenmark-$1-XXXXXX")
  service_pid=
  client_pids=()
  trap stop_bench_work EXIT
}

stop_bench_work() {
  local pid
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -z "$service_pid" ] || stop_pid "$service_pid" INT
  rm -rf "$work"
}

# show_service_warnings LOG FROM: counts the WARN (and worse) lines of LOG
# after its first FROM lines and shows the first 10.
show_service_warnings() {
  local warnings
  warnings=$(tail -n +"$(($2 + 1))" "$1" | grep -E ' (WARN|ERROR|FATAL) ' || true)
  echo "service WARN and worse lines since the start: $(printf '%s' "$warnings" | grep -c '') (the first 10:)"
  [ -z "$warnings" ] || printf '%s\n' "$warnings" | head -n 10 | sed 's/^/  /'
}

rss_kib_of() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }  # PID: its resident set in KiB
descriptors_of() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }  # PID: its open descriptors

# watch_service SERVICE_PID CLIENT_PID: until the client ends, samples the
# service twice a second, shows its RSS and descriptors every 5 s and sets
# peak_rss (KiB) and peak_fds.
watch_service() {
  local start elapsed rss fds last=
  peak_rss=$(rss_kib_of "$1")
  peak_fds=$(descriptors_of "$1")
  start=$(date +%s)
  while kill -0 "$2" 2>/dev/null; do
    rss=$(rss_kib_of "$1")
    fds=$(descriptors_of "$1")
    [ "$rss" -le "$peak_rss" ] || peak_rss=$rss
    [ "$fds" -le "$peak_fds" ] || peak_fds=$fds
    elapsed=$(($(date +%s) - start))
    if [ $((elapsed % 5)) -eq 0 ] && [ "$last" != "$elapsed" ]; then
      echo "  ${elapsed} s: RSS ${rss} KiB, ${fds} descriptors"
      last=$elapsed
    fi
    sleep 0.5
  done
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

#!/usr/bin/env bash
# Load benchmark of the running service: HTTPS keep-alive throughput and
# latency on "/status" (wrk) and new TLS handshakes per second
# (openssl s_time), against a Release build started on the console in a
# temporary machine root. CI does not run it.
#
#   bench/run-load.sh            # 10 s per measurement on port 14443
#   DURATION=30 PORT=15443 CONNECTIONS=128 bench/run-load.sh
set -euo pipefail
cd "$(dirname "$0")/.."

port=${PORT:-14443}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}

# The benchmark's own tools; building needs what the run script installs.
./scripts/install-dependencies.sh
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v openssl >/dev/null || need+=(openssl)
if [ "${#need[@]}" -ne 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUENMARK_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target OrvoWolProxy >/dev/null
binary=$PWD/build/release/wolproxy/OrvoWolProxy

root=$(mktemp -d /tmp/quenmark-bench-XXXXXX)
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -INT "$service_pid"
    for _ in $(seq 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

export QUENMARK_ROOT=$root
mkdir -p "$root/var/lib" "$root/etc/ssl/certs"
for file in etc/os-release etc/ssl/certs/ca-certificates.crt; do
  if [ -e "/$file" ]; then cp "/$file" "$root/$file"; fi
done
"$binary" --config "$port" >/dev/null
"$binary" --interactive error >"$root/service.log" 2>&1 &
service_pid=$!

# The first start creates the RSA-4096 key; allow it a minute.
url=https://127.0.0.1:$port/status
for _ in $(seq 600); do
  curl -ksf "$url" >/dev/null 2>&1 && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$root/service.log"; exit 1; }
  sleep 0.1
done
version=$(curl -ksf "$url") || { echo "service did not answer on port $port" >&2; cat "$root/service.log"; exit 1; }

echo "== OrvoWolProxy $version on 127.0.0.1:$port, $(nproc) CPUs, RSA-4096 self-signed certificate"
echo
echo "== keep-alive GET /status: wrk -t$threads -c$connections -d${duration}s"
wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url"
echo
echo "== new TLS handshake per connection: openssl s_time -new -time $duration"
s_time_output=$(openssl s_time -connect "127.0.0.1:$port" -new -time "$duration" 2>&1)
echo "$s_time_output" | grep -E "connections in|connections/user sec" || echo "$s_time_output"
handshakes=$(echo "$s_time_output" | awk '/connections in .* real seconds/ {printf "%.1f", $1 / $4; exit}')
echo "handshakes per second (wall clock): ${handshakes:-n/a}"

#!/usr/bin/env bash
# A lone client on an idle service, on loopback: the Release service pinned
# to one CPU (taskset). One address (127.0.0.1) opens BURSTS ("200 400") TLS
# connections at once, a burst at a time, and asks /status on each; then it
# holds IDLE (50) TCP connections that send nothing and asks /status over
# one more. It reports how many of each burst were answered, how the /status
# beside the idle connections ended, and the WARN (and worse) lines that the
# service wrote. The clients run on the other CPUs under a time bound; every
# process the script starts is stopped by its pid. CI does not run it. It
# builds the Release service in build/release with JOBS build jobs (default:
# the number of CPUs), unless BINARY names another build.
#
#   bench/connection-burst.sh
#   BURSTS="200 400" IDLE=50 CPU=0 PORT=15448 bench/connection-burst.sh
#   BINARY=/path/to/OrvoWolProxy bench/connection-burst.sh   # measure another build
set -euo pipefail
cd "$(dirname "$0")/.."

port=${PORT:-14448}
bursts=${BURSTS:-200 400}
idle=${IDLE:-50}
cpu=${CPU:-0}
bound=60

./scripts/install-dependencies.sh python3 util-linux curl

source bench/common.sh
choose_service

ulimit -n "$(ulimit -Hn)"

start_bench_work burst

other_cpus=$(cpus_except "$cpu")
start_pinned_service "$work/root" "$port" "$cpu" "$work/service.log"
start_lines=$(wc -l <"$work/service.log")

echo "== $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); service on CPU $cpu, clients on $other_cpus"
client() {  # mode count: from 127.0.0.1, on the other CPUs and bounded in time; prints its line
  taskset -c "$other_cpus" timeout "$((bound + 30))" python3 bench/connection-burst.py "$1" \
    127.0.0.1 "$port" 127.0.0.1 "$2" "$bound" >"$work/client.out" &
  client_pids=($!)
  wait "${client_pids[0]}" || { echo "a client failed" >&2; cat "$work/client.out" >&2; exit 1; }
  client_pids=()
  cat "$work/client.out"
}
settle() {  # until the service holds about its idle descriptors again, 30 s at most
  local _
  for _ in $(seq 60); do
    [ "$(descriptors_of "$service_pid")" -gt "$((idle_fds + 8))" ] || return 0
    sleep 0.5
  done
}
idle_fds=$(descriptors_of "$service_pid")
for count in $bursts; do
  printf 'burst of %s TLS connections at once from 127.0.0.1: ' "$count"
  client burst "$count"
  settle
done
printf '127.0.0.1 holding %s silent TCP connections asks /status: ' "$idle"
client idle "$idle"
show_service_warnings "$work/service.log" "$start_lines"

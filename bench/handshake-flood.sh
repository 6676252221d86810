#!/usr/bin/env bash
# Handshake flood above what the service can sign, on loopback: the Release
# service pinned to one CPU (taskset) gets RATE (300) connections per second
# for DURATION (45) seconds, each sending one ClientHello and then nothing.
# The connections come in turn from SOURCES (64) loopback addresses from
# 127.0.1.1 on: as many clients, whose shares of handshakes together exceed
# the overall bound (SOURCES=1 floods from one client). It reports how long
# the service took to end each connection (every one should end within 25 s
# of its connect), its largest RSS and descriptor count meanwhile, and
# whether /status is served once the flood is over.
# The flood client runs on the other CPUs under a time bound; every process
# the script starts is stopped by its pid. CI does not run it. It builds the
# Release service in build/release with JOBS build jobs (default: the number
# of CPUs), unless BINARY names another build.
#
#   bench/handshake-flood.sh
#   RATE=300 DURATION=45 CPU=0 PORT=15443 SOURCES=64 bench/handshake-flood.sh
#   BINARY=/path/to/OrvoWolProxy bench/handshake-flood.sh   # measure another build
set -euo pipefail
cd "$(dirname "$0")/.."

port=${PORT:-14445}
rate=${RATE:-300}
duration=${DURATION:-45}
cpu=${CPU:-0}
first_source=127.0.1.1
sources=${SOURCES:-64}
# The flood, then time for the last connections to end.
client_bound=$((duration + 60))

# ---- tools -----------------------------------------------------------------

./scripts/install-dependencies.sh python3 util-linux curl

source bench/common.sh
choose_service

# Without a bound of its own the service holds a descriptor per pending handshake.
ulimit -n "$(ulimit -Hn)"

start_bench_work flood
root=$work/root

other_cpus=$(cpus_except "$cpu")

# ---- the service, on one CPU --------------------------------------------------

start_pinned_service "$root" "$port" "$cpu" "$work/service.log"
url=https://127.0.0.1:$port/status

# ---- the flood ------------------------------------------------------------------

echo "== $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); service on CPU $cpu, client on $other_cpus"
echo "== $rate ClientHellos/s for $duration s from $sources client address(es), never finished"
before=$(rss_kib_of "$service_pid")
taskset -c "$other_cpus" timeout "$((client_bound + 30))" python3 bench/handshake-flood.py 127.0.0.1 "$port" \
  "$rate" "$duration" "$client_bound" "$first_source" "$sources" >"$work/flood.out" &
client_pids=($!)
watch_service "$service_pid" "${client_pids[0]}"
wait "${client_pids[0]}" || { echo "the flood client failed" >&2; cat "$work/flood.out" >&2; exit 1; }
client_pids=()

# ---- after it ---------------------------------------------------------------------

status_start=$(date +%s.%N)
status_body=$(curl -ksf --max-time 30 "$url" || echo "(no answer)")
status_seconds=$(awk -v s="$status_start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", e - s}')
after=$(rss_kib_of "$service_pid")

echo "flood: $(cat "$work/flood.out")"
echo "service RSS: ${before} KiB before, ${peak_rss} KiB at most, ${after} KiB after; at most ${peak_fds} descriptors"
echo "/status after the flood: '$status_body' in ${status_seconds} s"
echo "service log lines: $(wc -l <"$work/service.log") (WARN and worse: $(grep -c -E ' (WARN|ERROR|FATAL) ' "$work/service.log" || true))"

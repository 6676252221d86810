#!/usr/bin/env bash
# One client must not hold every connection there is room for, on loopback:
# the Release service pinned to CPUS (0-3, taskset). For DURATION (60)
# seconds PROCESSES (2) processes at one address (127.0.0.1) each open TLS
# connections, PARALLEL (64) in their handshake at a time, keep every one
# they get and reopen each one the service ends; from 20 s on a normal client
# at another address (127.0.0.3) opens a new TLS connection once a second,
# VISITS (30) times, and asks /status. MODES ("keep-alive trickle") runs the
# attack once per mode, each against a fresh service: keep-alive asks
# /status on each connection at once and every 50 s after, trickle sends a
# request header one byte every 10 s. For each it reports how many visits
# got 200 and the slowest, what the attack held, the service's peak RSS and
# descriptors, and the WARN (and worse) lines that it wrote. The clients run
# on the other CPUs under a time bound; every process the script starts is
# stopped by its pid. CI does not run it. It builds the Release service in
# build/release with JOBS build jobs (default: the number of CPUs), unless
# BINARY names another build.
#
#   bench/connection-hold.sh
#   MODES=trickle DURATION=60 PROCESSES=2 PARALLEL=64 VISITS=30 CPUS=0-3 PORT=15449 bench/connection-hold.sh
#   BINARY=/path/to/OrvoWolProxy bench/connection-hold.sh   # measure another build
set -euo pipefail
cd "$(dirname "$0")/.."

port=${PORT:-14449}
modes=${MODES:-keep-alive trickle}
duration=${DURATION:-60}
processes=${PROCESSES:-2}
parallel=${PARALLEL:-64}
visits=${VISITS:-30}
cpus=${CPUS:-0-3}
visits_from=20
[ $((visits_from + visits)) -le "$duration" ] || { echo "VISITS must end within DURATION" >&2; exit 1; }

./scripts/install-dependencies.sh python3 util-linux curl

source bench/common.sh
choose_service

# Each connection held takes a descriptor on both sides.
ulimit -n "$(ulimit -Hn)"

start_bench_work hold

client_cpus=$(cpus_except "$cpus")
echo "== $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); service on CPUs $cpus, clients on $client_cpus," \
  "descriptor limit $(ulimit -Hn)"

client() {  # output file, then the command, on the client CPUs and bounded in time
  local out=$1
  shift
  taskset -c "$client_cpus" timeout "$((duration + 60))" "$@" >"$out" &
  client_pids+=($!)
}

for mode in $modes; do
  start_pinned_service "$work/root-$mode" "$port" "$cpus" "$work/service-$mode.log"
  echo "== $mode: $duration s, $processes processes at 127.0.0.1 hold what they can ($parallel handshakes at a time" \
    "each), 127.0.0.3 visits /status once a second $visits times from ${visits_from} s on"
  before=$(rss_kib_of "$service_pid")
  start_lines=$(wc -l <"$work/service-$mode.log")
  for i in $(seq "$processes"); do
    client "$work/hold-$mode-$i.out" python3 bench/connection-hold.py "$mode" 127.0.0.1 "$port" 127.0.0.1 \
      "$duration" "$parallel"
  done
  client "$work/visit-$mode.out" python3 bench/handshake-share.py visit 127.0.0.1 "$port" 127.0.0.3 "$visits" \
    "$visits_from"
  watch_service "$service_pid" "${client_pids[0]}"  # the attack
  for pid in "${client_pids[@]}"; do
    wait "$pid" || { echo "a client failed" >&2; cat "$work"/*-"$mode"*.out >&2; exit 1; }
  done
  client_pids=()
  echo "normal client: $(cat "$work/visit-$mode.out")"
  for i in $(seq "$processes"); do echo "holding process $i: $(cat "$work/hold-$mode-$i.out")"; done
  echo "service RSS: ${before} KiB at the start, ${peak_rss} KiB at the peak; at most ${peak_fds} descriptors"
  show_service_warnings "$work/service-$mode.log" "$start_lines"
  stop_pid "$service_pid" INT
  service_pid=
  echo
done

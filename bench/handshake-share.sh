#!/usr/bin/env bash
# One client must not lock the others out of the TLS handshake, on loopback:
# the Release service pinned to one CPU (taskset). For DURATION (45) seconds
# one address (127.0.0.1) holds HOLD (2000) connections that never send a
# byte and reopens each one the service ends (with HOLDERS above 1, so does
# each of as many addresses, 127.0.0.1, 127.0.0.11, 127.0.0.12 and on), a
# second (127.0.0.2) sends RATE (50) ClientHellos per second that it never
# finishes, and from 10 s on a normal client at a third (127.0.0.3) opens a
# new TLS connection once a second, VISITS (30) times, and asks /status. It
# reports how many of those visits got 200 and the slowest, the service's
# RSS at the start and at its peak, and the WARN (and worse) lines that the
# service wrote meanwhile. The clients run on the other CPUs under a time
# bound; every process the script starts is stopped by its pid. CI does not
# run it. It builds the Release service in build/release with JOBS build
# jobs (default: the number of CPUs), unless BINARY names another build.
#
#   bench/handshake-share.sh
#   HOLD=2000 HOLDERS=1 RATE=50 VISITS=30 DURATION=45 CPU=0 PORT=15447 bench/handshake-share.sh
#   BINARY=/path/to/OrvoWolProxy bench/handshake-share.sh   # measure another build
set -euo pipefail
cd "$(dirname "$0")/.."

port=${PORT:-14447}
hold=${HOLD:-2000}
holders=${HOLDERS:-1}
rate=${RATE:-50}
visits=${VISITS:-30}
duration=${DURATION:-45}
cpu=${CPU:-0}
visits_from=10
# The visits must fit into the attack.
[ $((visits_from + visits)) -le "$duration" ] || { echo "VISITS must end within DURATION" >&2; exit 1; }

./scripts/install-dependencies.sh python3 util-linux curl

source bench/common.sh
choose_service

# Each connection held or in its handshake takes a descriptor.
ulimit -n "$(ulimit -Hn)"

start_bench_work share

other_cpus=$(cpus_except "$cpu")
start_pinned_service "$work/root" "$port" "$cpu" "$work/service.log"

echo "== $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); service on CPU $cpu, clients on $other_cpus"
holder_addresses=(127.0.0.1)
for i in $(seq 2 "$holders"); do holder_addresses+=("127.0.0.$((i + 9))"); done
echo "== $duration s: ${holder_addresses[*]} each hold $hold silent connections, 127.0.0.2 sends $rate" \
  "ClientHellos/s, 127.0.0.3 visits /status once a second $visits times"
before=$(rss_kib_of "$service_pid")
start_lines=$(wc -l <"$work/service.log")
client() {  # output file, then the command, on the other CPUs and bounded in time
  local out=$1
  shift
  taskset -c "$other_cpus" timeout "$((duration + 60))" "$@" >"$out" &
  client_pids+=($!)
}
for address in "${holder_addresses[@]}"; do
  client "$work/hold-$address.out" python3 bench/handshake-share.py hold 127.0.0.1 "$port" "$address" "$hold" \
    "$duration"
done
# Its last connections end within the handshake deadline of 20 s.
client "$work/hello.out" python3 bench/handshake-flood.py 127.0.0.1 "$port" "$rate" "$duration" \
  "$((duration + 25))" 127.0.0.2
client "$work/visit.out" python3 bench/handshake-share.py visit 127.0.0.1 "$port" 127.0.0.3 "$visits" "$visits_from"
watch_service "$service_pid" "${client_pids[0]}"  # the attack
for pid in "${client_pids[@]}"; do
  wait "$pid" || { echo "a client failed" >&2; cat "$work"/*.out >&2; exit 1; }
done
client_pids=()

echo "normal client: $(cat "$work/visit.out")"
for address in "${holder_addresses[@]}"; do echo "silent client $address: $(cat "$work/hold-$address.out")"; done
echo "ClientHello client: $(cat "$work/hello.out")"
echo "service RSS: ${before} KiB at the start, ${peak_rss} KiB at the peak; at most ${peak_fds} descriptors"
show_service_warnings "$work/service.log" "$start_lines"

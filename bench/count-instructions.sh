#!/usr/bin/env bash
# Instructions the service executes (all threads, user space, by callgrind)
# for one keep-alive "GET /status" over TLS, and for one new connection with
# its RSA-4096 handshake. Counts do not depend on the machine's load, so they
# prove a change where timings on a shared machine cannot. CI does not run it.
#
#   bench/count-instructions.sh            # port 14445
#   PORT=15445 REQUESTS=20000 bench/count-instructions.sh
#
# It builds the Release service in build/release, as ./scripts/run-service.sh
# does, with JOBS build jobs (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

port=${PORT:-14445}
requests=${REQUESTS:-10000}

./scripts/install-dependencies.sh valgrind python3
source bench/common.sh
build_release_service

start_bench_work instructions

prepare_service_root "$work/root" "$binary" "$port"
# A first run outside valgrind creates the RSA-4096 key in seconds, not minutes.
"$binary" --interactive error >"$work/first.log" 2>&1 &
service_pid=$!
wait_for_answer "https://127.0.0.1:$port/status" "$service_pid" "$work/first.log" 60 >/dev/null
stop_pid "$service_pid" INT

valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p" "$binary" --interactive error \
  >"$work/service.log" 2>&1 &
service_pid=$!
wait_for_answer "https://127.0.0.1:$port/status" "$service_pid" "$work/service.log" 120 >/dev/null

# Each run zeroes the counters and dumps them afterwards: dump 1 is the
# warm-up (thread state, allocator arenas, first-use statics), dumps 2 and 3
# one new connection with 100 and with 100 + REQUESTS requests.
for count in 200 100 $((100 + requests)); do
  callgrind_control -z "$service_pid" >/dev/null 2>&1
  timeout 600 python3 bench/keep-alive-requests.py 127.0.0.1 "$port" "$count"
  sleep 1
  callgrind_control -d "$service_pid" >/dev/null 2>&1
done
stop_pid "$service_pid" INT
service_pid=

instructions() { awk '/^summary:/ {print $2}' "$(ls "$work"/callgrind.*."$1")"; }
few=$(instructions 2)
many=$(instructions 3)
per_request=$(((many - few) / requests))
echo "instructions per keep-alive GET /status: $per_request"
echo "instructions per new TLS connection (RSA-4096 handshake, no request): $((few - 100 * per_request))"

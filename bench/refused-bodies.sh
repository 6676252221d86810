#!/usr/bin/env bash
# Error replies to clients that send their whole body before they read, as
# Python's http.client does: "POST /status" with BODY_MIB (30) MiB, over the
# service's 20 MiB limit, first from one client ROUNDS (3) times, then from
# CLIENTS (20) clients at once. Prints how each request ended (the status, or
# the exception instead of a response) and the service's resident set before,
# at its peak while the refused bodies are dropped, and after. CI does not run
# it.
#
#   bench/refused-bodies.sh
#   PORT=15446 BODY_MIB=100 CLIENTS=50 bench/refused-bodies.sh
#
# It builds the Release service in build/release, as ./scripts/run-service.sh
# does, with JOBS build jobs (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

port=${PORT:-14446}
body_mib=${BODY_MIB:-30}
clients=${CLIENTS:-20}
rounds=${ROUNDS:-3}
client_bound=600

./scripts/install-dependencies.sh python3
source bench/common.sh
build_release_service

start_bench_work refused

prepare_service_root "$work/root" "$binary" "$port"
"$binary" --interactive error >"$work/service.log" 2>&1 &
service_pid=$!
# The first start creates the RSA-4096 key; allow it a minute.
wait_for_answer "https://127.0.0.1:$port/status" "$service_pid" "$work/service.log" 60 >/dev/null

# run CLIENTS ROUNDS: the outcomes, and the resident set before, at its peak and after.
run() {
  local before peak
  before=$(rss_kib_of "$service_pid")
  (while kill -0 "$service_pid" 2>/dev/null; do rss_kib_of "$service_pid"; sleep 0.05; done) >"$work/rss" &
  client_pids=($!)
  timeout "$client_bound" python3 bench/whole-body-first.py 127.0.0.1 "$port" $((body_mib * 1024 * 1024)) "$1" "$2" |
    sed "s/^/  /"
  kill "${client_pids[0]}" 2>/dev/null || true
  wait "${client_pids[0]}" 2>/dev/null || true
  client_pids=()
  peak=$(sort -n "$work/rss" | tail -n 1)
  echo "  service RSS: ${before} KiB before, ${peak} KiB at the peak, $(rss_kib_of "$service_pid") KiB after"
}

echo "one client, $rounds times, ${body_mib} MiB body each:"
run 1 "$rounds"
echo "$clients clients at once, ${body_mib} MiB body each:"
run "$clients" 1

#!/usr/bin/env bash
# Side-by-side load benchmark of the service and Debian's nginx on loopback,
# with the same RSA-4096 certificate and the same clients, in one run:
#   - memory per idle TLS connection: RSS growth over IDLE_CONNECTIONS (1000)
#     connections that completed their handshake and send nothing;
#   - keep-alive GET /status: wrk -t4 -c64 -d10s, requests/s and p99 latency;
#   - new TLS handshakes: 8 parallel "openssl s_time -new", handshakes/s;
# and the server CPU each request and handshake cost. nginx answers every
# request with "return 200" of the service's /status body. Every client runs
# under a time bound; every process it starts is stopped by its pid.
# CI does not run it.
#
#   bench/run-load.sh
#   DURATION=30 PORT=15443 NGINX_PORT=15444 bench/run-load.sh
#   BINARY=/path/to/OrvoWolProxy bench/run-load.sh   # measure another build
#
# It builds the Release service in build/release, as ./scripts/run-service.sh
# does, with JOBS build jobs (default: the number of CPUs), unless BINARY
# names another build.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${PORT:-14443}
nginx_port=${NGINX_PORT:-14444}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
handshake_clients=${HANDSHAKE_CLIENTS:-8}
idle_connections=${IDLE_CONNECTIONS:-1000}
client_bound=$((duration + 60))

# ---- tools -----------------------------------------------------------------

./scripts/install-dependencies.sh wrk openssl python3 nginx
nginx_binary=/usr/sbin/nginx

source bench/common.sh
choose_service

# 1000 idle connections need more descriptors than the usual soft limit.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/quenmark-bench-XXXXXX)
root=$work/root
service_pid=
nginx_pid=
nginx_workers=()
client_pids=()

cleanup() {
  for pid in "${client_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  [ -z "$service_pid" ] || stop_pid "$service_pid" INT
  if [ -n "$nginx_pid" ]; then
    stop_pid "$nginx_pid" QUIT
    for pid in "${nginx_workers[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the service -------------------------------------------------------------

prepare_service_root "$root" "$binary" "$port"
"$binary" --interactive error >"$work/service.log" 2>&1 &
service_pid=$!

# The first start creates the RSA-4096 key; allow it a minute.
service_url=https://127.0.0.1:$port/status
body=$(wait_for_answer "$service_url" "$service_pid" "$work/service.log" 60)

certificate=$(find "$root" -name OrvoWOLProxyCert.pem | head -n 1)
key=$(find "$root" -name OrvoWOLProxyKey.pem | head -n 1)
[ -n "$certificate" ] && [ -n "$key" ] || { echo "service certificate not found under $root" >&2; exit 1; }

# ---- nginx, with the service's certificate and key ------------------------------

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
# One worker per CPU, as the service runs one I/O thread per CPU.
worker_processes $(nproc);
worker_rlimit_nofile 65536;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  # The service never ends a keep-alive connection by itself.
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    # The versions the service enables by default; nginx 1.22 would offer 1.0 to 1.2.
    ssl_protocols TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_certificate $certificate;
    ssl_certificate_key $key;
    location / {
      default_type text/plain;
      return 200 "$body";
    }
  }
}
EOF
"$nginx_binary" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
nginx_url=https://127.0.0.1:$nginx_port/status
[ "$(wait_for_answer "$nginx_url" "$nginx_pid" "$work/nginx/error.log" 10)" = "$body" ] ||
  { echo "nginx does not answer with the service's body" >&2; exit 1; }
mapfile -t nginx_workers < <(pgrep -P "$nginx_pid")

# ---- measuring helpers -----------------------------------------------------------

server_pids() {  # name: the processes that serve
  if [ "$1" = service ]; then echo "$service_pid"; else printf '%s\n' "$nginx_pid" "${nginx_workers[@]}"; fi
}

rss_kib() {  # pids...: summed resident set
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}

cpu_ticks() {  # pids...: summed user and system time in clock ticks
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

cpu_ms() {  # ticks
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t * 1000 / hz}'
}

ratio() {  # a b: a / b with two decimals, "n/a" when either is missing or b is 0
  awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b}'
}

to_ms() {  # a wrk duration such as 812.00us, 4.90ms or 1.02s
  awk -v d="$1" 'BEGIN {
    v = d + 0
    if (d ~ /us$/) v /= 1000; else if (d ~ /ms$/) v += 0; else if (d ~ /s$/) v *= 1000
    printf "%.2f", v
  }'
}

declare -A figure

measure_idle_memory() {  # name port
  local name=$1 target=$2 ready=$work/$1.idle.ready release=$work/$1.idle.release
  mapfile -t pids < <(server_pids "$name")
  sleep 1
  local before held failed after
  before=$(rss_kib "${pids[@]}")
  python3 bench/idle-tls-connections.py 127.0.0.1 "$target" "$idle_connections" "$ready" "$release" "$client_bound" &
  local client=$!
  client_pids+=("$client")
  for _ in $(seq $((client_bound * 10))); do
    [ -e "$ready" ] && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  [ -e "$ready" ] || { echo "$name: idle connections not established in time" >&2; return 1; }
  read -r held failed <"$ready"
  sleep 2  # let the server finish what the handshakes left to do
  after=$(rss_kib "${pids[@]}")
  touch "$release"
  wait "$client" || true
  figure[$name.idle_held]=$held
  figure[$name.idle_kib]=$(awk -v a="$after" -v b="$before" -v n="$held" 'BEGIN {if (n > 0) printf "%.1f", (a - b) / n}')
  echo "$name: $held idle TLS connections ($failed failed): RSS ${before} KiB -> ${after} KiB," \
    "${figure[$name.idle_kib]} KiB per connection"
}

measure_keep_alive() {  # name url
  local name=$1 url=$2 output
  mapfile -t pids < <(server_pids "$name")
  local ticks
  ticks=$(cpu_ticks "${pids[@]}")
  output=$(timeout "$client_bound" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url")
  ticks=$(($(cpu_ticks "${pids[@]}") - ticks))
  echo "$output" | sed "s/^/  $name | /"
  local requests p99
  requests=$(echo "$output" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$output" | awk '$1 == "99%" {print $2}')
  figure[$name.rps]=$requests
  figure[$name.p99]=$(to_ms "$p99")
  local total
  total=$(echo "$output" | awk '/requests in/ {print $1}')
  figure[$name.us_per_request]=$(awk -v ms="$(cpu_ms "$ticks")" -v n="$total" 'BEGIN {if (n > 0) printf "%.1f", ms * 1000 / n}')
}

measure_handshakes() {  # name port
  local name=$1 target=$2 i
  mapfile -t pids < <(server_pids "$name")
  local ticks start pids_stime=()
  ticks=$(cpu_ticks "${pids[@]}")
  start=$(date +%s.%N)
  for i in $(seq "$handshake_clients"); do
    timeout "$client_bound" openssl s_time -connect "127.0.0.1:$target" -new -time "$duration" \
      >"$work/$name.s_time.$i" 2>&1 &
    pids_stime+=($!)
  done
  client_pids+=("${pids_stime[@]}")
  for i in "${pids_stime[@]}"; do wait "$i" || true; done
  local elapsed total
  elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {print e - s}')
  ticks=$(($(cpu_ticks "${pids[@]}") - ticks))
  total=$(cat "$work/$name".s_time.* | awk '/connections in .* real seconds/ {n += $1} END {print n + 0}')
  figure[$name.handshakes]=$(awk -v n="$total" -v t="$elapsed" 'BEGIN {printf "%.0f", n / t}')
  figure[$name.ms_per_handshake]=$(awk -v ms="$(cpu_ms "$ticks")" -v n="$total" 'BEGIN {if (n > 0) printf "%.2f", ms / n}')
  echo "$name: $total handshakes by $handshake_clients clients in ${elapsed%.*} s:" \
    "${figure[$name.handshakes]}/s, ${figure[$name.ms_per_handshake]} ms server CPU each"
}

# ---- the run -------------------------------------------------------------------

echo "== $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); RSA-4096 self-signed certificate"
for name in service nginx; do
  target=$port
  [ "$name" = service ] || target=$nginx_port
  session=$(timeout 10 openssl s_client -connect "127.0.0.1:$target" -brief </dev/null 2>&1 |
    awk -F': ' '/Protocol version|Ciphersuite|Signature type|Temp Key/ {printf "%s%s", sep, $2; sep = ", "}')
  echo "$name on 127.0.0.1:$target: $session"
done
echo "/status body: $body"
echo

echo "== memory per idle TLS connection: $idle_connections connections"
measure_idle_memory service "$port"
measure_idle_memory nginx "$nginx_port"
echo

echo "== keep-alive GET /status: wrk -t$threads -c$connections -d${duration}s"
measure_keep_alive service "$service_url"
measure_keep_alive nginx "$nginx_url"
echo

echo "== new TLS handshakes: $handshake_clients x openssl s_time -new -time $duration"
measure_handshakes service "$port"
measure_handshakes nginx "$nginx_port"
echo

row() {  # label service nginx ratio goal
  printf '%-34s %12s %12s %8s   %s\n' "$@"
}
summary_row() {  # label key goal
  row "$1" "${figure[service.$2]}" "${figure[nginx.$2]}" "$(ratio "${figure[service.$2]}" "${figure[nginx.$2]}")" "$3"
}
echo "== summary (ratio = service / nginx)"
row figure service nginx ratio goal
summary_row "keep-alive requests/s" rps ">= 1.0"
summary_row "p99 latency ms" p99 "service <= 2 ms"
summary_row "server CPU us per request" us_per_request ""
summary_row "full TLS handshakes/s" handshakes ">= 0.95"
summary_row "server CPU ms per handshake" ms_per_handshake ""
summary_row "KiB per idle TLS connection" idle_kib "service <= 40 KiB"

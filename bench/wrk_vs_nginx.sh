#!/usr/bin/env bash
# Requests per second of our trivial JSON route against nginx serving the same reply, with the
# same load generator (wrk), the same number of server threads / worker processes and the same
# connection counts. Prints both rates and our ratio to nginx.
#
#   bench/wrk_vs_nginx.sh [build-dir]     (default build/default)
#   WORKERS=4 WRK_THREADS=4 DURATION=5s ROUNDS=5 CONNECTIONS="8 64" bench/wrk_vs_nginx.sh
#   WORKERS=1 WRK_THREADS=1 SERVER_CPUS=6 CLIENT_CPUS=7 bench/wrk_vs_nginx.sh
#
# When the machine has room, servers run on cores 0..WORKERS-1 and wrk on the next WRK_THREADS;
# SERVER_CPUS and CLIENT_CPUS (taskset lists) choose the cores instead, for a machine whose other
# cores are busy.
# Each connection count runs ROUNDS rounds of ours then nginx back to back, so that both see the
# same load from the rest of the machine; printed are the medians of the rates and of the
# rounds' ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
workers="${WORKERS:-4}"
wrk_threads="${WRK_THREADS:-4}"
duration="${DURATION:-5s}"
rounds="${ROUNDS:-5}"
connections="${CONNECTIONS:-8 64}"
body='{"data":[1,2,3],"success":true}'

for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
serve_json="$build/bench/serve_json"
[ -x "$serve_json" ] || { echo "missing: $serve_json (build the bench targets)" >&2; exit 1; }

server_cpus="" ; client_cpus=""
if [ "$(nproc)" -ge $((workers + wrk_threads)) ]; then
  server_cpus="0-$((workers - 1))"
  client_cpus="$workers-$((workers + wrk_threads - 1))"
fi
server_cpus="${SERVER_CPUS:-$server_cpus}"
client_cpus="${CLIENT_CPUS:-$client_cpus}"
pin() {  # pin <cpus> command...
  local cpus="$1"; shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
# The explicit <&0 keeps the caller's stdin: a background job without one reads /dev/null.
start() {  # start <cpus> command...: in the background, its pid in $!
  local cpus="$1"; shift
  if [ -n "$cpus" ]; then
    taskset -c "$cpus" "$@" <&0 &
  else
    "$@" <&0 &
  fi
}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# nginx: the same reply from a fixed location, no logging.
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /json { default_type application/json; return 200 '$body'; }
  }
}
CONF
start "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf"
pids+=($!)

# Ours: stdin held open by a fifo so that it serves until this script ends.
mkfifo "$work/hold"
exec 3<>"$work/hold"
start "$server_cpus" "$serve_json" --threads "$workers" <&3 >"$work/ours.out"
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" "$work/ours.out" 2>/dev/null && break
  sleep 0.05
done
ours_port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$work/ours.out")
[ -n "$ours_port" ] || { echo "serve_json did not start" >&2; exit 1; }

check() {  # both must send the same body
  local got
  got=$(curl -sS "http://127.0.0.1:$1/json" 2>&1 || true)
  [ "$got" = "$body" ] || { echo "unexpected reply from port $1: $got" >&2; exit 1; }
}
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/json" && break; sleep 0.05; done
check "$nginx_port"
check "$ours_port"

rate() {  # rate <port> <connections> [duration]: requests per second reported by wrk
  local t="$wrk_threads"
  [ "$2" -lt "$t" ] && t="$2"
  pin "$client_cpus" wrk -t "$t" -c "$2" -d "${3:-$duration}" "http://127.0.0.1:$1/json" \
    | awk '/^Requests\/sec:/ { print $2 }'
}

median() {  # median of the arguments
  printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf "%-12s %14s %14s %8s\n" connections "ours req/s" "nginx req/s" ratio
for c in $connections; do
  rate "$ours_port" "$c" 2s >/dev/null   # warm both up
  rate "$nginx_port" "$c" 2s >/dev/null
  ours_all=(); theirs_all=(); ratios=()
  for _ in $(seq "$rounds"); do
    ours=$(rate "$ours_port" "$c")
    theirs=$(rate "$nginx_port" "$c")
    ours_all+=("$ours"); theirs_all+=("$theirs")
    ratios+=("$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.4f", a / b }')")
  done
  printf "%-12s %14.0f %14.0f %8.2f\n" "$c" "$(median "${ours_all[@]}")" \
    "$(median "${theirs_all[@]}")" "$(median "${ratios[@]}")"
done

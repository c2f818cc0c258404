#!/usr/bin/env bash
# Runs wrk against a 1 KiB and a 1 MiB body served by our HTTP server and by nginx on this
# machine, one worker each, and prints both request rates and p99 latencies.
# Usage: bench/http_server_vs_nginx.sh [BUILD_DIR]   (default build/release; never run by ./test)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
SERVER="$BUILD/bench/quenfold_http_bench_server"
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-32}

# shellcheck source=tools/setup.sh
source tools/setup.sh
quenfold_install_bench_tools

if [ ! -x "$SERVER" ]; then
  cmake --preset release >/dev/null
  cmake --build "$BUILD" -j3 --target quenfold_http_bench_server
fi

WORK=$(mktemp -d)
cleanup() {
  [ -n "${OUR_PID:-}" ] && kill "$OUR_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# nginx's worker runs as an unprivileged user: the folder and bodies must be readable to it.
chmod 755 "$WORK"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/1k"
head -c 1048576 /dev/zero | tr '\0' 'y' >"$WORK/1m"
NGINX_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK;
  }
}
CONF
nginx -c "$WORK/nginx.conf"

OUR_PORT=$(free_port)
"$SERVER" "$OUR_PORT" $((DURATION * 4 + 30)) &
OUR_PID=$!
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$OUR_PORT/1k" && break; sleep 0.1; done

# Both servers must answer each body whole with 200 before they are measured: an error page is
# far cheaper to serve than the body it stands for.
for body in 1k 1m; do
  want=$(stat -c %s "$WORK/$body")
  for port in "$OUR_PORT" "$NGINX_PORT"; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/$body")
    if [ "$got" != "200 $want" ]; then
      echo "the server on port $port answers /$body with '$got', not '200 $want'" >&2
      exit 1
    fi
  done
done

# Prints "requests/s p99" for one URL.
measure() {
  wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" --latency "$1" |
    awk '/Requests\/sec/ {rate=$2} /^ *99%/ {p99=$2} /Non-2xx/ {bad=$NF} END {if (bad) {print "non-2xx answers: " bad > "/dev/stderr"}; print rate, p99}'
}

printf '%-8s %-8s %14s %10s\n' body server requests/s p99
for body in 1k 1m; do
  read -r ours ours_p99 < <(measure "http://127.0.0.1:$OUR_PORT/$body")
  read -r theirs theirs_p99 < <(measure "http://127.0.0.1:$NGINX_PORT/$body")
  printf '%-8s %-8s %14s %10s\n' "$body" quenfold "$ours" "$ours_p99"
  printf '%-8s %-8s %14s %10s\n' "$body" nginx "$theirs" "$theirs_p99"
  awk -v a="$ours" -v b="$theirs" -v body="$body" 'BEGIN { if (b > 0) printf "%s ratio (ours / nginx): %.2f\n", body, a / b }'
done

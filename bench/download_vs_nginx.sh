#!/usr/bin/env bash
# Fetches a 1 GiB file with the "download" command from agent B into agent A (two agents on
# loopback, each from its own copy of the executable) and with curl from nginx on the same
# machine, a few rounds each, and prints both times, throughputs and the ratio (ours / nginx's
# throughput); then curl fetching it from agent B's file page, and that ratio. Every copy is
# checked (status, byte count, bytes) against the original before a figure is quoted. The
# serving side (agent B, nginx with one worker) runs on SERVER_CORES, the receiving side (agent
# A, curl) on CLIENT_CORES (defaults 2 and 3; empty: no pinning).
# Usage: bench/download_vs_nginx.sh [BUILD_DIR]   (default build/release; never run by ./test)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROUNDS=${ROUNDS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
SERVER_CORES=${SERVER_CORES-2}
CLIENT_CORES=${CLIENT_CORES-3}
on_server_cores() { if [ -n "$SERVER_CORES" ]; then taskset -c "$SERVER_CORES" "$@"; else "$@"; fi; }
on_client_cores() { if [ -n "$CLIENT_CORES" ]; then taskset -c "$CLIENT_CORES" "$@"; else "$@"; fi; }
# The commands to put before an agent started in the background, so that $! is the agent itself.
server_pin() { [ -n "$SERVER_CORES" ] && echo "taskset -c $SERVER_CORES"; true; }
client_pin() { [ -n "$CLIENT_CORES" ] && echo "taskset -c $CLIENT_CORES"; true; }

# shellcheck source=bench/agent_bench_setup.sh
source bench/agent_bench_setup.sh
cleanup() {
  for pid in ${A_PID:-} ${B_PID:-}; do kill "$pid" 2>/dev/null || true; done
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }

mkdir -p "$WORK/a/bench" "$WORK/b/bench" "$WORK/www"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/www/big.bin"
chmod 644 "$WORK/www/big.bin"
cp "$WORK/www/big.bin" "$WORK/b/bench/big.bin"
cp "$AGENT" "$WORK/a/quenfold"
cp "$AGENT" "$WORK/b/quenfold"
WANT=$(stat -c %s "$WORK/www/big.bin")

NGINX_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
on_server_cores nginx -c "$WORK/nginx.conf"

A_PORT=$(free_port)
B_PORT=$(free_port)
# shellcheck disable=SC2046
QUENFOLD_STATE_DIR="$WORK/a-state" $(client_pin) "$WORK/a/quenfold" --httpadmin="http://127.0.0.1:$A_PORT" \
  --settings="$WORK/a-state/agent/" >"$WORK/a.log" 2>&1 &
A_PID=$!
# shellcheck disable=SC2046
QUENFOLD_STATE_DIR="$WORK/b-state" $(server_pin) "$WORK/b/quenfold" --httpadmin="http://127.0.0.1:$B_PORT" \
  --settings="$WORK/b-state/agent/" >"$WORK/b.log" 2>&1 &
B_PID=$!
for port in "$A_PORT" "$B_PORT"; do
  for _ in $(seq 200); do curl -sf -o /dev/null "http://127.0.0.1:$port/hardware/" && break; sleep 0.1; done
done

ours_round() {
  rm -f "$WORK/a/bench/big.bin"
  local start answer
  start=$(now)
  answer=$(curl -s --form-string \
    "command=<commands><command id=\"download\" source=\"bench/big.bin\">http://127.0.0.1:$B_PORT</command></commands>" \
    "http://127.0.0.1:$A_PORT/hardware/command")
  [ "$answer" = $'download - ok\r' ] || [ "$answer" = $'download - ok\r\n' ] || { echo "A answered '$answer'" >&2; exit 1; }
  # The file appears under its name only once whole (it is written as ".tmp" and renamed).
  for _ in $(seq 120000); do
    [ -f "$WORK/a/bench/big.bin" ] && [ "$(stat -c %s "$WORK/a/bench/big.bin")" = "$WANT" ] && break
    sleep 0.005
  done
  local end
  end=$(now)
  cmp -s "$WORK/a/bench/big.bin" "$WORK/www/big.bin" || { echo "agent A's copy differs" >&2; exit 1; }
  echo "$start $end" | awk '{printf "%.3f\n", $2 - $1}'
}

nginx_round() {
  rm -f "$WORK/curl.bin"
  local start end
  start=$(now)
  got=$(on_client_cores curl -s -o "$WORK/curl.bin" -w '%{http_code} %{size_download}' "http://127.0.0.1:$NGINX_PORT/big.bin")
  end=$(now)
  [ "$got" = "200 $WANT" ] || { echo "nginx answered '$got', not '200 $WANT'" >&2; exit 1; }
  cmp -s "$WORK/curl.bin" "$WORK/www/big.bin" || { echo "curl's copy differs" >&2; exit 1; }
  echo "$start $end" | awk '{printf "%.3f\n", $2 - $1}'
}

# For the breakdown: curl fetching the same file from agent B's file page (B's serving alone).
page_round() {
  rm -f "$WORK/page.bin"
  local start end
  start=$(now)
  got=$(on_client_cores curl -s -o "$WORK/page.bin" -w '%{http_code} %{size_download}' "http://127.0.0.1:$B_PORT/hardware/getfile?fn=bench/big.bin")
  end=$(now)
  [ "$got" = "200 $WANT" ] || { echo "agent B's page answered '$got', not '200 $WANT'" >&2; exit 1; }
  cmp -s "$WORK/page.bin" "$WORK/www/big.bin" || { echo "the page's copy differs" >&2; exit 1; }
  echo "$start $end" | awk '{printf "%.3f\n", $2 - $1}'
}

echo "serving side on cores '${SERVER_CORES:-any}', receiving side on cores '${CLIENT_CORES:-any}', $SIZE_MIB MiB"
printf '%-6s %10s %10s %12s %13s %12s %8s %13s %8s\n' round "agents s" "nginx s" "agents MiB/s" "nginx MiB/s" "curl<-B s" ratio \
  "curl<-B MiB/s" "B ratio"
for round in $(seq "$ROUNDS"); do
  ours=$(ours_round)
  theirs=$(nginx_round)
  page=$(page_round)
  awk -v r="$round" -v o="$ours" -v t="$theirs" -v p="$page" -v m="$SIZE_MIB" \
    'BEGIN {printf "%-6s %10.3f %10.3f %12.1f %13.1f %12.3f %7.2fx %13.1f %7.2fx\n", r, o, t, m / o, m / t, p, t / o, m / p, t / p}'
done

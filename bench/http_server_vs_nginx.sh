#!/usr/bin/env bash
# Runs wrk against a 1 KiB and a 1 MiB body served by our HTTP server and by nginx on this
# machine, one worker each, at 1, 32 and 256 keep-alive connections, and prints both request rates,
# both p99 latencies and their ratios; then a new connection's first answer (median and p99), and last
# the idle-connection row of bench/http_idle_vs_nginx.sh (5,000 held connections, one run).
# The 1 MiB body is a static file on both servers; its rows also give each server's CPU time per
# answer. Each server runs on SERVER_CORES and wrk on CLIENT_CORES (bench/http_bench_common.sh).
# Usage: bench/http_server_vs_nginx.sh [BUILD_DIR]   (default build/release; never run by ./test)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${DURATION:-5}
NEW_CONNECTIONS=${NEW_CONNECTIONS:-1000}
# Both servers run on the same cores and wrk on others, so neither side borrows the peer's cores
# or has more of them than the other (SERVER_CORES and CLIENT_CORES, taskset lists; empty: no
# pinning).
SERVER_CORES=${SERVER_CORES-2-3}
CLIENT_CORES=${CLIENT_CORES-4-5}
# BODIES: the bodies measured ("1k 1m"; "1k" for the small page's rows alone).
BODIES=${BODIES:-1k 1m}

# shellcheck source=bench/http_bench_common.sh
source bench/http_bench_common.sh "$@"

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
on_server_cores nginx -c "$WORK/nginx.conf"

OUR_PORT=$(free_port)
# shellcheck disable=SC2046
$(server_pin) "$SERVER" "$OUR_PORT" $((DURATION * 12 + 300)) "$WORK" &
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

# Prints "requests/s p99 errors" for one URL at $2 connections. Errors are wrk's socket errors and
# time-outs plus answers that were not 2xx or came short: bytes read per request below the body size
# mean a body was cut, and then the rate is not quoted as if whole pages were served.
measure() {
  local url=$1 conns=$2 want=$3
  on_client_cores wrk -t1 -c"$conns" -d"${DURATION}s" --timeout 10s --latency "$url" |
    awk -v want="$want" '
      function bytes(t) { u = t; sub(/[0-9.]+/, "", u); n = t + 0;
        if (u == "KB") n *= 1024; else if (u == "MB") n *= 1048576; else if (u == "GB") n *= 1073741824; return n }
      /requests in/ {reqs = $1; read = bytes($5)}
      /Requests\/sec/ {rate = $2}
      /^ *99%/ {p99 = $2}
      /Non-2xx/ {bad += $NF}
      /Socket errors/ {gsub(/,/, ""); bad += $4 + $6 + $8 + $10}
      END { if (reqs > 0 && read / reqs < want * 0.98) bad += reqs; print rate, p99, bad + 0 }'
}

# wrk's latency text (us, ms, s) in milliseconds.
to_ms() { awk -v t="$1" 'BEGIN { n = t + 0; if (t ~ /us$/) n /= 1000; else if (t ~ /ms$/) n *= 1; else if (t ~ /s$/) n *= 1000; printf "%.2f", n }'; }

printf '%-5s %5s | %12s %9s %5s | %12s %9s %5s | %6s %8s\n' \
  body conns "ours req/s" "ours p99" errs "nginx req/s" "ngx p99" errs "ratio" "p99 x"
for body in $BODIES; do
  [ "$body" = 1k ] || continue
  want=$(stat -c %s "$WORK/$body")
  for conns in 1 32 256; do
    read -r ours ours_p99 ours_bad < <(measure "http://127.0.0.1:$OUR_PORT/$body" "$conns" "$want")
    read -r theirs theirs_p99 theirs_bad < <(measure "http://127.0.0.1:$NGINX_PORT/$body" "$conns" "$want")
    a=$(to_ms "$ours_p99"); b=$(to_ms "$theirs_p99")
    awk -v body="$body" -v c="$conns" -v r1="$ours" -v p1="$a" -v e1="$ours_bad" -v r2="$theirs" -v p2="$b" -v e2="$theirs_bad" \
      'BEGIN { printf "%-5s %5d | %12.0f %7.2fms %5d | %12.0f %7.2fms %5d | %5.2fx %7.2fx\n", body, c, r1, p1, e1, r2, p2, e2,
               (r2 > 0 ? r1 / r2 : 0), (p2 > 0 ? p1 / p2 : 0) }'
  done
done

# The static 1 MiB file: rates as above, and each server's CPU time (user + system, all threads)
# per answer over the run, in microseconds, with ours over nginx's.
cpu_ticks() { local t=0 pid; for pid in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done; echo "$t"; }
NGINX_PIDS=$(pgrep -P "$(cat "$WORK/nginx.pid")" | tr '\n' ' ')
HZ=$(getconf CLK_TCK)
printf '%-5s %5s | %12s %9s %5s %9s | %12s %9s %5s %9s | %6s %7s\n' \
  body conns "ours req/s" "ours p99" errs "us/answer" "nginx req/s" "ngx p99" errs "us/answer" "ratio" "cpu x"
want=$(stat -c %s "$WORK/1m")
case " $BODIES " in *" 1m "*) conns_1m="1 32 256" ;; *) conns_1m="" ;; esac
for conns in $conns_1m; do
  c0=$(cpu_ticks "$OUR_PID")
  read -r ours ours_p99 ours_bad < <(measure "http://127.0.0.1:$OUR_PORT/1m" "$conns" "$want")
  c1=$(cpu_ticks "$OUR_PID")
  # shellcheck disable=SC2086
  n0=$(cpu_ticks $NGINX_PIDS)
  read -r theirs theirs_p99 theirs_bad < <(measure "http://127.0.0.1:$NGINX_PORT/1m" "$conns" "$want")
  # shellcheck disable=SC2086
  n1=$(cpu_ticks $NGINX_PIDS)
  a=$(to_ms "$ours_p99"); b=$(to_ms "$theirs_p99")
  awk -v c="$conns" -v r1="$ours" -v p1="$a" -v e1="$ours_bad" -v r2="$theirs" -v p2="$b" -v e2="$theirs_bad" \
    -v oc=$((c1 - c0)) -v nc=$((n1 - n0)) -v hz="$HZ" -v d="$DURATION" \
    'BEGIN { u1 = (r1 > 0 ? oc / hz * 1e6 / (r1 * d) : 0); u2 = (r2 > 0 ? nc / hz * 1e6 / (r2 * d) : 0);
             printf "%-5s %5d | %12.0f %7.2fms %5d %9.0f | %12.0f %7.2fms %5d %9.0f | %5.2fx %6.2fx\n", "1m", c, r1, p1, e1, u1,
               r2, p2, e2, u2, (r2 > 0 ? r1 / r2 : 0), (u2 > 0 ? u1 / u2 : 0) }'
done

# A new connection's first answer: connect, one request, the whole 1 KiB answer, close; the two
# servers take turns. "p99 x" is ours over nginx's (lower is better).
read -r _ new_med new_p99 _ < <(on_client_cores python3 bench/first_answer.py "$NEW_CONNECTIONS" /1k 1024 quenfold="$OUR_PORT" nginx="$NGINX_PORT" | grep '^quenfold')
read -r _ ngx_med ngx_p99 _ < <(on_client_cores python3 bench/first_answer.py "$NEW_CONNECTIONS" /1k 1024 nginx="$NGINX_PORT" quenfold="$OUR_PORT" | grep '^nginx')
awk -v a="$new_med" -v b="$new_p99" -v c="$ngx_med" -v d="$ngx_p99" -v n="$NEW_CONNECTIONS" \
  'BEGIN { printf "new connection, first 1 KiB answer (%d each): ours median %.3f ms p99 %.3f ms | nginx median %.3f ms p99 %.3f ms | median x %.2f, p99 x %.2f\n", n, a, b, c, d, (c > 0 ? a / c : 0), (d > 0 ? b / d : 0) }'

# 5,000 idle keep-alive connections on both servers: memory and threads before, held and after.
# It starts its own servers (ours and nginx) once these are gone.
# IDLE_RUNS=0 leaves it out.
cleanup
trap - EXIT
[ "${IDLE_RUNS:-1}" -gt 0 ] || exit 0
RUNS=${IDLE_RUNS:-1} bench/http_idle_vs_nginx.sh "$BUILD"

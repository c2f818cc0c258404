#!/usr/bin/env bash
# Holds 5,000 idle keep-alive connections (each has had one answer) on our HTTP server and on nginx
# (one worker), and prints the resident memory and thread count of both before, while they are
# held and after they closed, the memory each connection costs and the ratio of the two, and the
# ratio of the whole processes' memory while the connections are held.
# Usage: bench/http_idle_vs_nginx.sh [BUILD_DIR]   (default build/release; never run by ./test)
# Environment: CONNECTIONS (5000), RUNS (3), SETTLE seconds after closing (3).
set -euo pipefail
cd "$(dirname "$0")/.."
CONNECTIONS=${CONNECTIONS:-5000}
RUNS=${RUNS:-3}
SETTLE=${SETTLE:-3}
# Both servers on the same cores, the client on others (taskset lists).
SERVER_CPUS=${SERVER_CPUS:-2-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-5}

# shellcheck source=bench/http_bench_common.sh
source bench/http_bench_common.sh "$@"

# Both servers and the client hold a descriptor per connection.
NEED=$((CONNECTIONS + 1000))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$NEED" ]; then
  echo "the open-file hard limit $(ulimit -Hn) is below $NEED" >&2
  exit 1
fi
ulimit -n "$NEED"

# nginx's worker runs as an unprivileged user: the folder and body must be readable to it.
chmod 755 "$WORK"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/1k"

# The client: opens the connections, asks /1k once on each and reads the whole answer, then holds
# them. It measures the server's processes (the PIDs given) before, while held and after closing:
# "rss_kib threads" for each phase, on one line.
cat >"$WORK/hold.py" <<'PY'
import os, resource, socket, sys, time
port, count, settle = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
pids = [int(p) for p in sys.argv[4:]]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def sample():
    rss = threads = 0
    for pid in pids:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"): rss += int(line.split()[1])
                elif line.startswith("Threads:"): threads += int(line.split()[1])
    return rss, threads

REQUEST = b"GET /1k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
def ask(s):
    s.sendall(REQUEST)
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: raise RuntimeError("closed by the server")
        got += chunk
        head, sep, body = got.partition(b"\r\n\r\n")
        if sep and len(body) >= 1024:
            if not head.startswith(b"HTTP/1.1 200"): raise RuntimeError(head[:40])
            return

warm = socket.create_connection(("127.0.0.1", port), timeout=10)
ask(warm)
warm.close()
time.sleep(1.0)
before = sample()
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    ask(s)
    held.append(s)
time.sleep(1.0)
# Every connection must still be open (and answer again) before the figure is taken.
for s in held[:: max(1, count // 50)]:
    ask(s)
during = sample()
for s in held:
    s.close()
held = []
time.sleep(settle)
after = sample()
print(*before, *during, *after)
PY

# Starts nginx with one worker on a new port; sets NGINX_PORT and NGINX_PIDS (master and worker).
start_nginx() {
  NGINX_PORT=$(free_port)
  cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile $NEED;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections $NEED; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK;
  }
}
CONF
  taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx.conf"
  for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/1k" && break; sleep 0.1; done
  local master
  master=$(cat "$WORK/nginx.pid")
  NGINX_PIDS="$master $(pgrep -P "$master" | tr '\n' ' ')"
}

stop_nginx() {
  kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  for _ in $(seq 50); do [ -f "$WORK/nginx.pid" ] || break; sleep 0.1; done
}

start_ours() {
  OUR_PORT=$(free_port)
  taskset -c "$SERVER_CPUS" "$SERVER" "$OUR_PORT" 600 &
  OUR_PID=$!
  for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$OUR_PORT/1k" && break; sleep 0.1; done
}

stop_ours() {
  kill "$OUR_PID" 2>/dev/null || true
  wait "$OUR_PID" 2>/dev/null || true
  OUR_PID=
}

# "rss_kib threads" before, held, after; then the KiB each connection adds while held.
row() {
  local name=$1 b_rss b_thr h_rss h_thr a_rss a_thr
  read -r b_rss b_thr h_rss h_thr a_rss a_thr <<<"$2"
  awk -v n="$name" -v br="$b_rss" -v bt="$b_thr" -v hr="$h_rss" -v ht="$h_thr" -v ar="$a_rss" -v at="$a_thr" -v c="$CONNECTIONS" \
    'BEGIN { printf "%-9s %9.1f MB %4d   %9.1f MB %4d   %9.1f MB %4d   %8.2f KB\n", n, br/1024, bt, hr/1024, ht, ar/1024, at, (hr-br)/c }'
}

printf '%-9s %16s   %16s   %16s   %11s\n' server "before (RSS thr)" "held (RSS thr)" "closed (RSS thr)" "per conn."
ratios=()
totals=()
for run in $(seq "$RUNS"); do
  echo "run $run: $CONNECTIONS connections"
  start_ours
  ours=$(taskset -c "$CLIENT_CPUS" python3 "$WORK/hold.py" "$OUR_PORT" "$CONNECTIONS" "$SETTLE" "$OUR_PID")
  stop_ours
  start_nginx
  # shellcheck disable=SC2086
  theirs=$(taskset -c "$CLIENT_CPUS" python3 "$WORK/hold.py" "$NGINX_PORT" "$CONNECTIONS" "$SETTLE" $NGINX_PIDS)
  stop_nginx
  row quenfold "$ours"
  row nginx "$theirs"
  ratio=$(awk -v o="$ours" -v t="$theirs" 'BEGIN { split(o, a, " "); split(t, b, " ");
    d = b[3] - b[1]; if (d <= 0) d = 1; printf "%.2f", (a[3] - a[1]) / d }')
  echo "per-connection memory ratio (ours / nginx): $ratio"
  ratios+=("$ratio")
  # The whole process while the connections are held, fixed part included.
  total=$(awk -v o="$ours" -v t="$theirs" 'BEGIN { split(o, a, " "); split(t, b, " "); printf "%.2f", a[3] / b[3] }')
  echo "total memory ratio while held (ours / nginx): $total"
  totals+=("$total")
done
printf '%s\n' "${ratios[@]}" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "ratio over %d runs: %s - %s\n", NR, lo, hi}'
printf '%s\n' "${totals[@]}" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "total ratio over %d runs: %s - %s\n", NR, lo, hi}'

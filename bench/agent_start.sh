#!/usr/bin/env bash
# Starts the agent and nginx alike (one process started in the foreground, a fresh state each time,
# loopback port) and prints for both the median time from exec to the first answered request, and
# the resident memory and CPU use over 30 s of idling after that; then the ratios.
# Usage: bench/agent_start.sh [BUILD_DIR]   (default build/release; never run by ./test)
#   RUNS=N  starts per server for the median (default 9); IDLE=S  idle seconds (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${RUNS:-9}
IDLE=${IDLE:-30}

# shellcheck source=bench/agent_bench_setup.sh
source bench/agent_bench_setup.sh
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

now_ns() { date +%s%N; }

# Polls URL every 2 ms until it answers 200; prints the milliseconds since $1 (ns).
wait_answer() {
  local start=$1 url=$2
  for _ in $(seq 20000); do
    if curl -sf -o /dev/null --max-time 1 "$url"; then
      echo $((($(now_ns) - start) / 1000000))
      return 0
    fi
    sleep 0.002
  done
  echo "no answer from $url" >&2
  return 1
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# CPU ticks (user + system) of a process and its children threads; resident KiB.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

start_agent() {  # $1 port; sets PID
  local state="$WORK/agent-state-$1"
  mkdir -p "$state"
  QUENFOLD_STATE_DIR="$state" "$AGENT" --httpadmin="http://127.0.0.1:$1" --settings="$state/agent/" \
    >"$WORK/agent-$1.log" 2>&1 &
  PID=$!
  PIDS+=("$PID")
}

nginx_config() {  # $1 port: writes $WORK/nginx-$1.conf and its web folder
  mkdir -p "$WORK/www-$1"
  echo ok >"$WORK/www-$1/index.html"
  cat >"$WORK/nginx-$1.conf" <<CONF
daemon off;
worker_processes 1;
pid $WORK/nginx-$1.pid;
error_log $WORK/nginx-$1.err;
events { worker_connections 64; }
http {
  access_log off;
  server { listen 127.0.0.1:$1; root $WORK/www-$1; }
}
CONF
}

start_nginx() {  # $1 port; sets PID (the master, which answers through its one worker)
  nginx_config "$1"
  nginx -c "$WORK/nginx-$1.conf" &
  PID=$!
  PIDS+=("$PID")
}

stop() { kill -INT "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Starts the command (after "--"), polls http://127.0.0.1:PORT/PATH every millisecond from one
# process until it answers 200, prints the milliseconds since the exec, then ends the server with
# SIGINT. Polling from one Python process keeps a client's own start-up out of the figure.
time_first_answer() {  # $1 port, $2 path, rest: the command
  local port=$1 path=$2
  shift 2
  python3 - "$port" "$path" "$@" <<'PY'
import signal, socket, subprocess, sys, time
port, path, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode()
start = time.monotonic()
server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
answered = None
while time.monotonic() - start < 60 and server.poll() is None:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(request)
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                answered = time.monotonic()
                break
    except OSError:
        time.sleep(0.001)
server.send_signal(signal.SIGINT)
server.wait(30)
if answered is None:
    sys.exit("no answer on port %d" % port)
print(int((answered - start) * 1000))
PY
}

measure_start() {  # $1 agent|nginx; prints the median ms over RUNS starts
  local kind=$1 times=()
  for _ in $(seq "$RUNS"); do
    local port state
    port=$(free_port)
    if [ "$kind" = agent ]; then
      state="$WORK/agent-state-start-$port"
      mkdir -p "$state"
      times+=("$(QUENFOLD_STATE_DIR="$state" time_first_answer "$port" /hardware/statistics \
        "$AGENT" --httpadmin="http://127.0.0.1:$port" --settings="$state/agent/")")
    else
      nginx_config "$port"
      times+=("$(time_first_answer "$port" / nginx -c "$WORK/nginx-$port.conf")")
    fi
  done
  printf '%s\n' "${times[@]}" | median
}

measure_idle() {  # $1 agent|nginx; prints "RSS_KiB CPU_percent"
  local kind=$1 port
  port=$(free_port)
  if [ "$kind" = agent ]; then
    start_agent "$port"
    wait_answer "$(now_ns)" "http://127.0.0.1:$port/hardware/statistics" >/dev/null
  else
    start_nginx "$port"
    wait_answer "$(now_ns)" "http://127.0.0.1:$port/" >/dev/null
  fi
  local pid=$PID hz ticks0 ticks1 rss workers
  hz=$(getconf CLK_TCK)
  # nginx's worker is a child of the master: count both.
  workers=$(pgrep -P "$pid" || true)
  ticks0=$(cpu_ticks "$pid")
  for w in $workers; do ticks0=$((ticks0 + $(cpu_ticks "$w"))); done
  sleep "$IDLE"
  ticks1=$(cpu_ticks "$pid")
  rss=$(rss_kib "$pid")
  for w in $workers; do
    ticks1=$((ticks1 + $(cpu_ticks "$w")))
    rss=$((rss + $(rss_kib "$w")))
  done
  stop "$pid"
  awk -v r="$rss" -v t=$((ticks1 - ticks0)) -v hz="$hz" -v s="$IDLE" 'BEGIN {printf "%d %.2f\n", r, 100 * t / hz / s}'
}

AGENT_START=$(measure_start agent)
NGINX_START=$(measure_start nginx)
read -r AGENT_RSS AGENT_CPU < <(measure_idle agent)
read -r NGINX_RSS NGINX_CPU < <(measure_idle nginx)

printf 'exec to first answer (median of %d): quenfold %d ms, nginx %d ms, ratio %.2fx (goal <= 2x)\n' \
  "$RUNS" "$AGENT_START" "$NGINX_START" "$(awk -v a="$AGENT_START" -v b="$NGINX_START" 'BEGIN {print a / (b > 0 ? b : 1)}')"
printf 'after %d s idle: quenfold RSS %d KiB, CPU %s %% of a core; nginx RSS %d KiB, CPU %s %% (goal < 1 %%)\n' \
  "$IDLE" "$AGENT_RSS" "$AGENT_CPU" "$NGINX_RSS" "$NGINX_CPU"

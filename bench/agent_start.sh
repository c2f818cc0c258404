#!/usr/bin/env bash
# Starts the agent and nginx alike (one process started in the foreground, a fresh state each time,
# loopback port, both pinned to the same cores) and prints for both the median time from exec to
# the first answered request, then the ratio. The first answer of each start must be a 200: any
# other status fails the run, so a figure is never that of an error page.
# Usage: bench/agent_start.sh [BUILD_DIR]   (default build/release; never run by ./test)
#   RUNS=N  starts per server for the median (default 9)
#   SERVER_CORES  cores of both servers (default 2-3); CLIENT_CORE  the poller's core (default 4)
# The idle cost of the agent is bench/agent_idle.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${RUNS:-9}
SERVER_CORES=${SERVER_CORES:-2-3}
CLIENT_CORE=${CLIENT_CORE:-4}

# shellcheck source=bench/agent_bench_setup.sh
source bench/agent_bench_setup.sh
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Starts the command (after "--") pinned to SERVER_CORES, polls http://127.0.0.1:PORT/PATH every
# millisecond from one process (pinned to CLIENT_CORE) until a connection is answered, prints the
# milliseconds since the exec, then ends the server with SIGINT and waits for it. The first answer
# must read "HTTP/1.1 200"; a server that ends or stays silent for 60 s fails the run too.
time_first_answer() {  # $1 port, $2 path, rest: the command
  local port=$1 path=$2
  shift 2
  taskset -c "$CLIENT_CORE" python3 - "$port" "$path" "$SERVER_CORES" "$@" <<'PY'
import signal, socket, subprocess, sys, time
port, path, cores, command = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode()
start = time.monotonic()
server = subprocess.Popen(["taskset", "-c", cores] + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
answered, status = None, None
while time.monotonic() - start < 60 and server.poll() is None:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(request)
            head = b""
            while b"\r\n" not in head and len(head) < 256:
                chunk = s.recv(256)
                if not chunk:
                    break
                head += chunk
            if not head:
                continue  # accepted and closed before listening for real: not an answer
            answered = time.monotonic()
            status = head.split(b"\r\n")[0].decode("latin-1")
            break
    except OSError:
        time.sleep(0.001)
server.send_signal(signal.SIGINT)
try:
    server.wait(30)
except subprocess.TimeoutExpired:
    server.kill()
    server.wait(10)
if answered is None:
    sys.exit("no answer on port %d" % port)
if not status.startswith("HTTP/1.1 200"):
    sys.exit("port %d answered %r, not 200" % (port, status))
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
  echo "$kind starts (ms): ${times[*]}" >&2
  printf '%s\n' "${times[@]}" | median
}

AGENT_START=$(measure_start agent)
NGINX_START=$(measure_start nginx)

printf 'exec to first answer (median of %d, servers on cores %s): quenfold %d ms, nginx %d ms, ratio %.2fx (goal <= 2x)\n' \
  "$RUNS" "$SERVER_CORES" "$AGENT_START" "$NGINX_START" \
  "$(awk -v a="$AGENT_START" -v b="$NGINX_START" 'BEGIN {print a / (b > 0 ? b : 1)}')"

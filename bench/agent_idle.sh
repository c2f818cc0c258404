#!/usr/bin/env bash
# The idle cost of the agent beside nginx's: starts each (a fresh state, loopback port, pinned to
# the same cores), checks that it answers 200, waits SETTLE seconds, then reads over IDLE seconds
# the CPU time of the process and all its threads (/proc/<pid>/stat utime + stime, children's
# processes too for nginx's worker), the context switches of every thread (voluntary and not:
# each is a wake-up) and the resident memory at the end. Prints % of a core, wake-ups per second
# and RSS for both.
# Usage: bench/agent_idle.sh [BUILD_DIR]   (default build/release; never run by ./test)
#   IDLE=S  seconds measured (default 30); SETTLE=S  seconds after the first answer (default 5)
#   SERVER_CORES  cores of both servers (default 2-3)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
IDLE=${IDLE:-30}
SETTLE=${SETTLE:-5}
SERVER_CORES=${SERVER_CORES:-2-3}

# shellcheck source=bench/agent_bench_setup.sh
source bench/agent_bench_setup.sh
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Polls URL until it answers (at most 60 s); the first answer's status must be 200.
wait_answer() {
  local url=$1 code
  for _ in $(seq 600); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$url" || true)
    if [ "$code" != "000" ] && [ -n "$code" ]; then
      [ "$code" = 200 ] && return 0
      echo "$url answered $code, not 200" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Context switches of every thread of the process.
switches() { cat /proc/"$1"/task/*/status | awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}'; }

measure_idle() {  # $1 agent|nginx; prints "CPU_percent wakeups_per_s RSS_KiB"
  local kind=$1 port pid
  port=$(free_port)
  if [ "$kind" = agent ]; then
    local state="$WORK/agent-state-$port"
    mkdir -p "$state"
    QUENFOLD_STATE_DIR="$state" taskset -c "$SERVER_CORES" "$AGENT" --httpadmin="http://127.0.0.1:$port" \
      --settings="$state/agent/" >"$WORK/agent-$port.log" 2>&1 &
    pid=$!
    PIDS+=("$pid")
    wait_answer "http://127.0.0.1:$port/hardware/statistics" || { kill -INT "$pid"; wait "$pid" || true; return 1; }
  else
    nginx_config "$port"
    taskset -c "$SERVER_CORES" nginx -c "$WORK/nginx-$port.conf" &
    pid=$!
    PIDS+=("$pid")
    wait_answer "http://127.0.0.1:$port/" || { kill -INT "$pid"; wait "$pid" || true; return 1; }
  fi
  sleep "$SETTLE"
  local procs hz t0=0 t1=0 s0=0 s1=0 rss=0 p
  procs="$pid $(pgrep -P "$pid" || true)"  # nginx's worker is a child of its master
  hz=$(getconf CLK_TCK)
  for p in $procs; do t0=$((t0 + $(cpu_ticks "$p"))); s0=$((s0 + $(switches "$p"))); done
  sleep "$IDLE"
  for p in $procs; do
    t1=$((t1 + $(cpu_ticks "$p")))
    s1=$((s1 + $(switches "$p")))
    rss=$((rss + $(rss_kib "$p")))
  done
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v t=$((t1 - t0)) -v s=$((s1 - s0)) -v r="$rss" -v hz="$hz" -v d="$IDLE" \
    'BEGIN {printf "%.2f %.1f %d\n", 100 * t / hz / d, s / d, r}'
}

AGENT_FIGURES=$(measure_idle agent)
NGINX_FIGURES=$(measure_idle nginx)
read -r AGENT_CPU AGENT_WAKES AGENT_RSS <<<"$AGENT_FIGURES"
read -r NGINX_CPU NGINX_WAKES NGINX_RSS <<<"$NGINX_FIGURES"
printf 'after %d s idle: quenfold %s %% of a core, %s wake-ups/s, RSS %d KiB (goal < 0.5 %%)\n' \
  "$IDLE" "$AGENT_CPU" "$AGENT_WAKES" "$AGENT_RSS"
printf '                 nginx    %s %% of a core, %s wake-ups/s, RSS %d KiB\n' "$NGINX_CPU" "$NGINX_WAKES" "$NGINX_RSS"

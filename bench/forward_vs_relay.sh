#!/usr/bin/env bash
# Compares our port forwarder with haproxy (mode tcp) and socat, each relaying to one iperf3 server
# or one echo server on loopback: throughput (1 and 8 streams, both directions), connections per
# second (each echoing one byte, 32 in flight) and RSS and CPU with 1,000 idle connections held.
# Prints every figure and our ratio to haproxy.
# Usage: bench/forward_vs_relay.sh [BUILD_DIR]   (default build/release; never run by ./test)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
HOST="$BUILD/bench/quenfold_forward_bench_host"
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}

for tool in haproxy socat iperf3 python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$tool" >/dev/null
    else
      echo "Missing for the benchmark: $tool" >&2
      exit 1
    fi
  fi
done
if [ ! -x "$HOST" ]; then
  cmake --preset release >/dev/null
  cmake --build "$BUILD" -j3 --target quenfold_forward_bench_host
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

IPERF=$(free_port); ECHO=$(free_port)
OURS=$(free_port); HAP=$(free_port); SOCAT=$(free_port)
OURS_E=$(free_port); HAP_E=$(free_port); SOCAT_E=$(free_port)

iperf3 -s -p "$IPERF" >/dev/null 2>&1 & PIDS+=($!)
python3 - "$ECHO" >/dev/null 2>&1 <<'PY' & PIDS+=($!)
import asyncio, sys
async def one(r, w):
    try:
        while True:
            d = await r.read(65536)
            if not d: break
            w.write(d); await w.drain()
    except Exception: pass
    w.close()
async def main():
    s = await asyncio.start_server(one, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    await s.serve_forever()
asyncio.run(main())
PY

cat > "$WORK/program.xml" <<XML
<data>
  <forward listen="$OURS" listenBind="127.0.0.1" host="127.0.0.1" port="$IPERF"/>
  <forward listen="$OURS_E" listenBind="127.0.0.1" host="127.0.0.1" port="$ECHO"/>
</data>
XML
"$HOST" "$WORK/program.xml" 100000 > "$WORK/host.out" 2>&1 & OUR_PID=$!; PIDS+=($OUR_PID)
cat > "$WORK/haproxy.cfg" <<CFG
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 5s
  timeout client 300s
  timeout server 300s
listen iperf
  bind 127.0.0.1:$HAP
  server s1 127.0.0.1:$IPERF
listen echo
  bind 127.0.0.1:$HAP_E
  server s1 127.0.0.1:$ECHO
CFG
haproxy -f "$WORK/haproxy.cfg" -db >/dev/null 2>&1 & HAP_PID=$!; PIDS+=($HAP_PID)
socat TCP-LISTEN:"$SOCAT",bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:"$IPERF" & PIDS+=($!)
socat TCP-LISTEN:"$SOCAT_E",bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:"$ECHO" & SOCAT_PID=$!; PIDS+=($SOCAT_PID)
for _ in $(seq 100); do grep -q ready "$WORK/host.out" 2>/dev/null && break; sleep 0.1; done
sleep 1  # the forward's listen thread starts with its first accept step
head -1 "$WORK/host.out"

# Gbit/s received by the iperf3 client side's summary, or 0 when the run failed.
iperf() {
  local port=$1; shift
  iperf3 -c 127.0.0.1 -p "$port" -t "$SECONDS_PER_RUN" -J "$@" 2>/dev/null |
    python3 -c 'import json,sys
try:
    d=json.load(sys.stdin); e=d["end"]
    print("%.2f" % (e["sum_received"]["bits_per_second"]/1e9) if "sum_received" in e else "0")
except Exception: print("0")'
}
ratio() { python3 -c "import sys;a,b=float(sys.argv[1]),float(sys.argv[2]);print('%.2fx' % (a/b) if b else 'n/a')" "$1" "$2"; }

echo "== throughput (Gbit/s), $SECONDS_PER_RUN s per run"
printf '%-22s %8s %8s %8s %8s\n' case ours haproxy socat ours/hap
for args in "-P 1" "-P 8" "-P 1 -R" "-P 8 -R"; do
  o=$(iperf "$OURS" $args); h=$(iperf "$HAP" $args); s=$(iperf "$SOCAT" $args)
  printf '%-22s %8s %8s %8s %8s\n' "streams $args" "$o" "$h" "$s" "$(ratio "$o" "$h")"
done

# Connections per second: 32 in flight, each connects, sends one byte, reads it back and closes.
cps() {
  python3 - "$1" "$SECONDS_PER_RUN" <<'PY'
import asyncio, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
done = 0; failed = 0
async def worker(end):
    global done, failed
    while time.monotonic() < end:
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
            w.write(b"x"); await w.drain()
            b = await asyncio.wait_for(r.readexactly(1), 5)
            w.close()
            done += 1
        except Exception:
            failed += 1
async def main():
    end = time.monotonic() + secs
    await asyncio.gather(*[worker(end) for _ in range(32)])
asyncio.run(main())
print("%.0f %d" % (done / secs, failed))
PY
}
echo "== connections per second (one byte echoed, 32 in flight; failures after the rate)"
o=$(cps "$OURS_E"); h=$(cps "$HAP_E"); s=$(cps "$SOCAT_E")
printf '%-22s %8s %8s %8s %8s\n' "conn/s" "${o%% *}" "${h%% *}" "${s%% *}" "$(ratio "${o%% *}" "${h%% *}")"
echo "   failures: ours ${o##* }, haproxy ${h##* }, socat ${s##* }"

# RSS growth (KiB) and CPU (ms per second) of one relay process with 1,000 idle connections held.
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
idle() {
  local port=$1 pid=$2
  local before; before=$(rss "$pid")
  python3 - "$port" > "$WORK/idle.out" 2>&1 <<'PY' &
import socket, sys, time
socks = [socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) for _ in range(1000)]
print("open", flush=True)
time.sleep(45)
PY
  local holder=$!
  for _ in $(seq 200); do grep -q open "$WORK/idle.out" 2>/dev/null && break; sleep 0.1; done
  # Both relays settle first (threads made for the burst of opens retire, queued closes run):
  # the figure is what holding the connections costs, not opening them.
  sleep 10
  local t0 c0 c1; c0=$(cpu_ticks "$pid"); t0=$(date +%s%N)
  sleep "$SECONDS_PER_RUN"
  c1=$(cpu_ticks "$pid")
  local ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  local after; after=$(rss "$pid")
  kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true
  local hz; hz=$(getconf CLK_TCK)
  echo "$(( after - before )) $(python3 -c "print('%.1f' % (($c1-$c0)*1000.0/$hz/($ms/1000.0)))")"
}
echo "== 1,000 idle connections: RSS growth (KiB) and CPU (ms per s)"
o=$(idle "$OURS_E" "$OUR_PID"); h=$(idle "$HAP_E" "$HAP_PID")
printf '%-22s %8s %8s\n' "rss KiB" "${o%% *}" "${h%% *}"
printf '%-22s %8s %8s\n' "cpu ms/s" "${o##* }" "${h##* }"
python3 -c "import sys;a,b=float(sys.argv[1]),float(sys.argv[2]);print('memory per connection: ours %.1f KiB, haproxy %.1f KiB, ratio %s' % (a/1000,b/1000,('%.2fx' % (a/b)) if b>0 else 'n/a'))" "${o%% *}" "${h%% *}"

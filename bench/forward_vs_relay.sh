#!/usr/bin/env bash
# Compares our port forwarder with haproxy (mode tcp) and socat, each relaying to one iperf3 server,
# one echo server or one nginx on loopback: throughput (1 and 8 streams, both directions),
# connections per second (each echoing one byte, 32 in flight), short HTTP requests (wrk, 32
# connections, each request on a connection of its own; SHORT_RUNS runs, default 3, with each
# relay's peak of open descriptors and its failed requests) and RSS and CPU with 1,000 idle
# connections held. Prints every figure and our ratio to haproxy.
# Each relay runs on cores RELAY_CPUS, its peers (iperf3, echo, nginx) on PEER_CPUS and the clients
# on CLIENT_CPUS, so both relays meet the same machine.
# Usage: bench/forward_vs_relay.sh [BUILD_DIR]   (default build/release; never run by ./test)
#   SECTIONS="throughput cps short idle" picks the parts to run (default: all); LONG_REST=60 also
#   reads the forwarder's threads and memory after a longer rest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
HOST="$BUILD/bench/quenfold_forward_bench_host"
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
SECTIONS=${SECTIONS:-throughput cps short idle}
RELAY_CPUS=${RELAY_CPUS:-2,3}
PEER_CPUS=${PEER_CPUS:-4}
CLIENT_CPUS=${CLIENT_CPUS:-5,6}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }

for tool in haproxy socat iperf3 python3 nginx wrk; do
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
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

IPERF=$(free_port); ECHO=$(free_port); WEB=$(free_port)
OURS=$(free_port); HAP=$(free_port); SOCAT=$(free_port)
OURS_E=$(free_port); HAP_E=$(free_port); SOCAT_E=$(free_port)
OURS_W=$(free_port); HAP_W=$(free_port)

taskset -c "$PEER_CPUS" iperf3 -s -p "$IPERF" >/dev/null 2>&1 & PIDS+=($!)
# nginx (one worker) serves one small page for the short requests.
chmod 755 "$WORK"  # nginx's worker (another user when we are root) reads the page
mkdir -p "$WORK/www" "$WORK/nginx"
head -c 612 /dev/zero | tr '\0' 'q' > "$WORK/www/index.html"
cat > "$WORK/nginx.conf" <<NGX
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$WEB backlog=4096;
    root $WORK/www;
  }
}
NGX
taskset -c "$PEER_CPUS" nginx -c "$WORK/nginx.conf" -p "$WORK/nginx" >/dev/null 2>&1 & PIDS+=($!)
taskset -c "$PEER_CPUS" python3 - "$ECHO" >/dev/null 2>&1 <<'PY' & PIDS+=($!)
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
  <forward listen="$OURS_W" listenBind="127.0.0.1" host="127.0.0.1" port="$WEB"/>
</data>
XML
taskset -c "$RELAY_CPUS" "$HOST" "$WORK/program.xml" 100000 > "$WORK/host.out" 2>&1 & OUR_PID=$!; PIDS+=($OUR_PID)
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
listen web
  bind 127.0.0.1:$HAP_W
  server s1 127.0.0.1:$WEB
CFG
taskset -c "$RELAY_CPUS" haproxy -f "$WORK/haproxy.cfg" -db >/dev/null 2>&1 & HAP_PID=$!; PIDS+=($HAP_PID)
taskset -c "$RELAY_CPUS" socat TCP-LISTEN:"$SOCAT",bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:"$IPERF" & PIDS+=($!)
taskset -c "$RELAY_CPUS" socat TCP-LISTEN:"$SOCAT_E",bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:"$ECHO" & SOCAT_PID=$!; PIDS+=($SOCAT_PID)
for _ in $(seq 100); do grep -q ready "$WORK/host.out" 2>/dev/null && break; sleep 0.1; done
sleep 1  # the forward's listen thread starts with its first accept step
head -1 "$WORK/host.out"
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
echo "forwarder at start: $(threads "$OUR_PID") threads, RSS $(rss "$OUR_PID") KiB"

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

if want throughput; then
echo "== throughput (Gbit/s), $SECONDS_PER_RUN s per run"
printf '%-22s %8s %8s %8s %8s\n' case ours haproxy socat ours/hap
for args in "-P 1" "-P 8" "-P 1 -R" "-P 8 -R"; do
  o=$(iperf "$OURS" $args); h=$(iperf "$HAP" $args); s=$(iperf "$SOCAT" $args)
  printf '%-22s %8s %8s %8s %8s\n' "streams $args" "$o" "$h" "$s" "$(ratio "$o" "$h")"
done
fi

# Connections per second: 32 in flight, each connects, sends one byte, reads it back and closes.
cps() {
  taskset -c "$CLIENT_CPUS" python3 - "$1" "$SECONDS_PER_RUN" <<'PY'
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
if want cps; then
# One Python client caps every relay near its own rate: the short-request section below is the
# measure of short connections; this one stays for the failure count.
echo "== connections per second (one byte echoed, 32 in flight; failures after the rate)"
o=$(cps "$OURS_E"); h=$(cps "$HAP_E"); s=$(cps "$SOCAT_E")
printf '%-22s %8s %8s %8s %8s\n' "conn/s" "${o%% *}" "${h%% *}" "${s%% *}" "$(ratio "${o%% *}" "${h%% *}")"
echo "   failures: ours ${o##* }, haproxy ${h##* }, socat ${s##* }"
fi

# The most descriptors process PID held at once, sampled every 50 ms from /proc/PID/fd until the
# file STOP exists; written to OUT.
peak_fds() {
  local pid=$1 stop=$2 out=$3
  python3 - "$pid" "$stop" "$out" <<'PY'
import os, sys, time
pid, stop, out = sys.argv[1], sys.argv[2], sys.argv[3]
peak = 0
while not os.path.exists(stop):
    try:
        peak = max(peak, len(os.listdir("/proc/%s/fd" % pid)))
    except OSError:
        pass
    time.sleep(0.05)
open(out, "w").write("%d\n" % peak)
PY
}

# Short requests: wrk with "Connection: close" (a connection per request, 32 in flight) through
# the relay to nginx. Prints requests per second, the requests that failed or were not 200 (a
# relay that drops or cuts connections shows here), the relay's CPU per request and the most
# descriptors the relay held at once during the run.
short() {
  local port=$1 pid=$2
  local c0 t0 c1 ms
  rm -f "$WORK/fds.stop" "$WORK/fds.out"
  peak_fds "$pid" "$WORK/fds.stop" "$WORK/fds.out" & local sampler=$!
  c0=$(cpu_ticks "$pid"); t0=$(date +%s%N)
  taskset -c "$CLIENT_CPUS" wrk -t2 -c32 -d"${SECONDS_PER_RUN}s" --timeout 5s -H "Connection: close" \
    "http://127.0.0.1:$port/index.html" > "$WORK/wrk.out" 2>&1 || true
  c1=$(cpu_ticks "$pid"); ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  touch "$WORK/fds.stop"; wait "$sampler" || true
  python3 - "$WORK/wrk.out" "$(( c1 - c0 ))" "$(getconf CLK_TCK)" "$ms" "$(cat "$WORK/fds.out" 2>/dev/null || echo 0)" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
ticks, hz, ms, fds = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
m = re.search(r"(\d+) requests in ([\d.]+)(m?s)", text)
reqs = int(m.group(1)) if m else 0
rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
rps = float(rps.group(1)) if rps else 0.0
m = re.search(r"requests in [\d.]+m?s, ([\d.]+)([KMG]?B) read", text)
read = float(m.group(1)) * {"B": 1, "KB": 1024, "MB": 1 << 20, "GB": 1 << 30}[m.group(2)] if m else 0
errs = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
non2xx = int(non2xx.group(1)) if non2xx else 0
cpu_ms = ticks * 1000.0 / hz
per_req = (cpu_ms * 1000.0 / reqs) if reqs else 0.0
# rate, failures, bytes per request, relay CPU % of one core, relay CPU us per request, peak fds
print("%.0f %d %.0f %.0f %.1f %d" % (rps, errs + non2xx, read / reqs if reqs else 0, cpu_ms * 100.0 / ms, per_req, fds))
PY
}
if want short; then
SHORT_RUNS=${SHORT_RUNS:-3}
[ "$SHORT_RUNS" -ge 3 ] || SHORT_RUNS=3  # failures that come in one run of three need three
echo "== short requests (wrk -c32, Connection: close, to nginx; $SECONDS_PER_RUN s per run, $SHORT_RUNS runs)"
printf '%-8s %4s %9s %8s %10s %8s %10s %9s\n' relay run "req/s" failed "bytes/req" "cpu %" "cpu us/req" "peak fds"
o_fails=(); h_fails=(); o_peaks=(); h_peaks=(); o_rates=(); h_rates=()
for run in $(seq "$SHORT_RUNS"); do
  o=$(short "$OURS_W" "$OUR_PID"); h=$(short "$HAP_W" "$HAP_PID")
  read -r o_rps o_fail o_bytes o_cpu o_us o_fds <<< "$o"
  read -r h_rps h_fail h_bytes h_cpu h_us h_fds <<< "$h"
  printf '%-8s %4s %9s %8s %10s %8s %10s %9s\n' ours "$run" "$o_rps" "$o_fail" "$o_bytes" "$o_cpu" "$o_us" "$o_fds"
  printf '%-8s %4s %9s %8s %10s %8s %10s %9s\n' haproxy "$run" "$h_rps" "$h_fail" "$h_bytes" "$h_cpu" "$h_us" "$h_fds"
  o_fails+=("$o_fail"); h_fails+=("$h_fail"); o_peaks+=("$o_fds"); h_peaks+=("$h_fds"); o_rates+=("$o_rps"); h_rates+=("$h_rps")
done
echo "short requests ours/haproxy (last run): $(ratio "$o_rps" "$h_rps"), cpu per request ours/haproxy: $(ratio "$o_us" "$h_us")"
# The closing note: per relay, the failed requests and the peak of open descriptors of every run.
echo "short requests over $SHORT_RUNS runs: failed ours ${o_fails[*]}, haproxy ${h_fails[*]};" \
  "peak descriptors ours ${o_peaks[*]}, haproxy ${h_peaks[*]}; req/s ours ${o_rates[*]}, haproxy ${h_rates[*]}"
echo "forwarder right after: $(threads "$OUR_PID") threads, RSS $(rss "$OUR_PID") KiB"
sleep 10
echo "forwarder after a 10-s rest: $(threads "$OUR_PID") threads, RSS $(rss "$OUR_PID") KiB"
# The worker pool retires idle workers after a minute: LONG_REST=60 shows the count after that.
if [ "${LONG_REST:-0}" -gt 0 ]; then
  sleep "$LONG_REST"
  echo "forwarder after $(( LONG_REST + 10 )) s of rest: $(threads "$OUR_PID") threads, RSS $(rss "$OUR_PID") KiB"
fi
fi

# RSS growth (KiB) and CPU (ms per second) of one relay process with 1,000 idle connections held.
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
if want idle; then
echo "== 1,000 idle connections: RSS growth (KiB) and CPU (ms per s)"
o=$(idle "$OURS_E" "$OUR_PID"); h=$(idle "$HAP_E" "$HAP_PID")
printf '%-22s %8s %8s\n' "rss KiB" "${o%% *}" "${h%% *}"
printf '%-22s %8s %8s\n' "cpu ms/s" "${o##* }" "${h##* }"
python3 -c "import sys;a,b=float(sys.argv[1]),float(sys.argv[2]);print('memory per connection: ours %.1f KiB, haproxy %.1f KiB, ratio %s' % (a/1000,b/1000,('%.2fx' % (a/b)) if b>0 else 'n/a'))" "${o%% *}" "${h%% *}"
fi

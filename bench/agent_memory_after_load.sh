#!/usr/bin/env bash
# What a fresh agent holds after a burst of work, and what it gives back: resident memory (VmRSS)
# and threads of the agent (/proc/<pid>/status) while idle, at the end of the burst and every
# STEP seconds after it, up to REST seconds, each with the bytes the memory manager has in use and
# their peak (/PrintAppInfoDynamic's "Memory Manager:" line). With CLEARLOG=1 the agent's event
# log is then emptied (/clearlog) and the agent read again 20 s later (the log's saved copy goes
# 10 s after the change, the memory at the next tick). Each run starts its own agents with a fresh
# state.
#
# Scenarios (SCENARIO=):
#   udpn     N concurrent downloads of a 2,000,000-byte file through agent A's "udpn." forward to
#            agent B's admin port (as bench/forward_udpn_many.sh runs them); agent A is measured.
#   routing  N connections to agent A's programmable forward, each naming a routed entry with a
#            routing server of its own ("#127.77.a.b", a port where nothing listens), at most 200
#            open at a time; agent A is measured.
# Usage: bench/agent_memory_after_load.sh [BUILD_DIR]   (default build/release; never run by ./test)
#   SCENARIO=udpn|routing (default udpn)   N=count (default 200 for udpn, 5000 for routing)
#   REST=seconds after the burst (default 200)   STEP=seconds between readings (default 10)
#   RUNS=runs (default 1)   CORES=cores of the agents and the clients (default: all)
#   CLEARLOG=1  empty the event log after the last reading and read again
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
SCENARIO=${SCENARIO:-udpn}
REST=${REST:-200}
STEP=${STEP:-10}
RUNS=${RUNS:-1}
if [ "$SCENARIO" = udpn ]; then N=${N:-200}; else N=${N:-5000}; fi
AGENT="$BUILD/app/quenfold"
[ -x "$AGENT" ] || { echo "no agent at $AGENT (build the quenfold target)" >&2; exit 1; }
PIN=()
[ -n "${CORES:-}" ] && PIN=(taskset -c "$CORES")

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }  # $1 pid, $2 VmRSS|Threads
# The memory manager's bytes in use and their peak, "size:bytes/peak(B/s)" of /PrintAppInfoDynamic
# (a new text comes at most once a second, and none at the first call).
manager_line() { curl -s --max-time 10 "http://127.0.0.1:$1/PrintAppInfoDynamic" | tr -d '\r' | grep -a -o 'size:[^,]*' | head -1 || true; }
wait_listen() {
  for _ in $(seq 600); do
    ss -Htln "sport = :$1" | grep -q ":$1" && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  return 1
}

PIDS=()
WORK=
cleanup() {
  for pid in "${PIDS[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do timeout 30 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true; done
  PIDS=()
  [ -n "$WORK" ] && rm -rf "$WORK"
  WORK=
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

start_agent() {  # $1 name, $2 admin port: starts it on $WORK/$1.xml and waits for the admin port
  QUENFOLD_STATE_DIR="$WORK/state" "${PIN[@]}" "$AGENT" --httpadmin="http://127.0.0.1:$2" \
    --settings="$WORK/$1/" --program="$WORK/$1.xml" --main-log="$WORK/$1-main.log" >"$WORK/$1.out" 2>&1 &
  PIDS+=($!)
  wait_listen "$2"
}

one_run() {
  WORK=$(mktemp -d)
  mkdir -p "$WORK/state"
  local admin_a admin_b fwd pid
  admin_a=$(free_port)
  fwd=$(free_port)
  if [ "$SCENARIO" = udpn ]; then
    admin_b=$(free_port)
    head -c 2000000 /dev/urandom >"$WORK/data.bin"
    echo "<data/>" >"$WORK/b.xml"
    echo "<data><forward listen=\"$fwd\" listenBind=\"127.0.0.1\" host=\"udpn.127.0.0.1\" port=\"$admin_b\"/></data>" >"$WORK/a.xml"
    start_agent b "$admin_b"
  else
    echo "<data><forward listen=\"$fwd\" listenBind=\"127.0.0.1\" programmable=\"true\"/></data>" >"$WORK/a.xml"
  fi
  start_agent a "$admin_a"
  pid=${PIDS[-1]}
  wait_listen "$fwd"
  manager_line "$admin_a" >/dev/null || true  # the first call starts the statistics
  sleep 5  # the start-up's threads settle
  echo "idle: $(status "$pid" VmRSS) kB, $(status "$pid" Threads) threads; manager $(manager_line "$admin_a")"

  local start=$SECONDS
  if [ "$SCENARIO" = udpn ]; then
    "${PIN[@]}" python3 - "$WORK" "$fwd" "$N" <<'PY'
import hashlib, http.client, sys, threading
work, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
want = hashlib.sha256(open(work + "/data.bin", "rb").read()).hexdigest()
path = "/hardware/getfile?fn=" + work + "/data.bin"
whole = [0]
lock = threading.Lock()
def fetch():
    digest = hashlib.sha256()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        c.request("GET", path)
        r = c.getresponse()
        while True:
            b = r.read(65536)
            if not b:
                break
            digest.update(b)
        c.close()
    except Exception:
        pass
    if digest.hexdigest() == want:
        with lock:
            whole[0] += 1
threads = [threading.Thread(target=fetch) for _ in range(n)]
for t in threads: t.start()
for t in threads: t.join()
print("%d/%d transfers whole" % (whole[0], n))
PY
  else
    local nobody
    nobody=$(free_port)
    "${PIN[@]}" python3 - "$fwd" "$nobody" "$N" <<'PY'
import socket, sys, time, selectors
fwd, port, n = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
guid = bytes([0x38,0x69,0x56,0x65,0x75,0x35,0x46,0x46,0x93,0x03,0x7A,0xEB,0x65,0xB0,0x3E,0x38])
sel = selectors.DefaultSelector(); started = 0; open_ = 0
while started < n or open_ > 0:
    while started < n and open_ < 200:
        host = b"127.77.%d.%d" % (started // 250, 1 + started % 250)
        s = socket.socket(); s.settimeout(5)
        try:
            s.connect(("127.0.0.1", fwd)); s.sendall(guid + b"#" + host + b"\0" + port + b"\0"); s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, time.time() + 20); open_ += 1
        except Exception:
            s.close()
        started += 1
    for key, _ in sel.select(0.2):
        try: d = key.fileobj.recv(4096)
        except Exception: d = b""
        if not d: sel.unregister(key.fileobj); key.fileobj.close(); open_ -= 1
    now = time.time()
    for key in list(sel.get_map().values()):
        if key.data < now: sel.unregister(key.fileobj); key.fileobj.close(); open_ -= 1
print("%d routed connections closed" % n)
PY
  fi
  echo "burst took $((SECONDS - start)) s; manager at the end: $(manager_line "$admin_a")"
  local t=0
  while :; do
    echo "  +${t}s: $(status "$pid" VmRSS) kB, $(status "$pid" Threads) threads; manager $(manager_line "$admin_a")"
    [ "$t" -ge "$REST" ] && break
    sleep "$STEP"
    t=$((t + STEP))
  done
  echo "manager at the last reading: $(manager_line "$admin_a")"
  if [ -n "${CLEARLOG:-}" ]; then
    local pages=0
    while [ "$pages" -lt 100 ] && [ "$(curl -s --max-time 60 "http://127.0.0.1:$admin_a/clearlog" | iconv -f UTF-16LE -t UTF-8 2>/dev/null | grep -c eventtime)" -gt 0 ]; do
      pages=$((pages + 1))
    done
    sleep 20
    echo "log emptied ($pages pages): $(status "$pid" VmRSS) kB, $(status "$pid" Threads) threads; manager $(manager_line "$admin_a")"
  fi
  cleanup
}

echo "scenario $SCENARIO, N=$N, agent $AGENT"
for run in $(seq "$RUNS"); do
  echo "run $run"
  one_run
done

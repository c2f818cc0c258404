#!/usr/bin/env bash
# Many concurrent downloads through a forward of the second reliable-UDP protocol, beside the same
# through a plain TCP forward. Agent B serves a 2,000,000-byte file (/hardware/getfile); agent A
# forwards one port to B's admin port over "udpn." and another over TCP. For each N, N clients
# fetch the file through one forward at once; each client's bytes are compared with the file's
# digest. Prints, for each forward and N, how many arrived whole, the time the last one took and
# the ratio of the two forwards' times.
# Usage: bench/forward_udpn_many.sh [BUILD_DIR]   (default build/release; never run by ./test)
#   COUNTS="10 100 300"  the numbers of concurrent transfers (default)
#   CORES=2-3            the cores of both agents and of the clients (default 2-3)
#   LIMIT=300            seconds a client may take before it gives up (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
COUNTS=${COUNTS:-10 100 300}
CORES=${CORES:-2-3}
LIMIT=${LIMIT:-300}

# shellcheck source=bench/agent_bench_setup.sh
source bench/agent_bench_setup.sh
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do timeout 30 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

head -c 2000000 /dev/urandom >"$WORK/data.bin"
ADMIN_A=$(free_port); ADMIN_B=$(free_port); UDPN=$(free_port); TCP=$(free_port)
echo "<data/>" >"$WORK/b.xml"
cat >"$WORK/a.xml" <<XML
<data>
<forward listen="$UDPN" listenBind="127.0.0.1" host="udpn.127.0.0.1" port="$ADMIN_B" comment="udpn"/>
<forward listen="$TCP" listenBind="127.0.0.1" host="127.0.0.1" port="$ADMIN_B" comment="tcp"/>
</data>
XML
mkdir -p "$WORK/state"
for who in b a; do
  admin=$ADMIN_B; [ "$who" = a ] && admin=$ADMIN_A
  QUENFOLD_STATE_DIR="$WORK/state" taskset -c "$CORES" "$AGENT" --httpadmin="http://127.0.0.1:$admin" \
    --settings="$WORK/$who/" --program="$WORK/$who.xml" --main-log="$WORK/$who-main.log" >"$WORK/$who.out" 2>&1 &
  PIDS+=($!)
done

taskset -c "$CORES" python3 - "$WORK" "$UDPN" "$TCP" "$ADMIN_B" "$LIMIT" $COUNTS <<'PY'
import hashlib, http.client, socket, sys, threading, time
work, udpn, tcp, admin_b, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
counts = [int(n) for n in sys.argv[6:]]
want = hashlib.sha256(open(work + "/data.bin", "rb").read()).hexdigest()
path = "/hardware/getfile?fn=" + work + "/data.bin"

def fetch(port):
    """(whole, bytes, seconds) of one download through the port."""
    start = time.monotonic()
    got, digest = 0, hashlib.sha256()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
        c.request("GET", path)
        r = c.getresponse()
        while True:
            b = r.read(65536)
            if not b:
                break
            got += len(b)
            digest.update(b)
        c.close()
    except Exception:
        pass
    return digest.hexdigest() == want, got, time.monotonic() - start

# Both forwards and B answer before the first round.
deadline = time.monotonic() + 60
for port in (admin_b, udpn, tcp):
    while not fetch(port)[0]:
        if time.monotonic() > deadline:
            sys.exit("port %d does not serve the file" % port)
        time.sleep(0.5)

def round_of(port, n):
    results = [None] * n
    def one(i):
        results[i] = fetch(port)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    whole = sum(1 for r in results if r[0])
    cut = sorted(r[1] for r in results if not r[0])
    return whole, seconds, cut

print("%-6s %-6s %12s %10s   %s" % ("N", "via", "whole", "seconds", "short transfers (bytes)"))
for n in counts:
    times = {}
    for name, port in (("tcp", tcp), ("udpn", udpn)):
        whole, seconds, cut = round_of(port, n)
        times[name] = seconds
        print("%-6d %-6s %7d/%-4d %10.1f   %s" % (n, name, whole, n, seconds, " ".join(map(str, cut[:10]))), flush=True)
        time.sleep(2)
    print("%-6d udpn/tcp time ratio %.2f" % (n, times["udpn"] / max(times["tcp"], 1e-3)), flush=True)
PY
# Each agent's main-log lines on reliable-UDP streams that ended early.
for who in a b; do
  echo "agent $who: $(grep -ac "ended early" "$WORK/$who-main.log" || true) streams ended early"
  grep -a "ended early" "$WORK/$who-main.log" | head -3 || true
done

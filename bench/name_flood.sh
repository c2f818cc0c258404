#!/usr/bin/env bash
# A flood of distinct host names through one programmable forward of an agent, in a network
# namespace whose resolver asks a DNS stub: the stub answers every "*.wild.test" name at once with
# 127.0.0.1, where an echo service holds the connections. While NAMES connections arrive at RATE a
# second, each naming a host of its own and held HOLD s, a probe asks the statistics page every
# second and carries 4 KiB through a plain forward and, to a good name of its own, through a second
# programmable forward, each on a new connection. Prints the slowest statistics answer, plain and
# named connection during the flood, the agent's threads and resident memory
# at the flood's end and AFTER s later, whether a new forward connection to a name the stub
# answers (asked for the first time) was carried CHECK s after the flood, and what the stub was
# asked.
# Usage: bench/name_flood.sh [BUILD_DIR]   (default build/release; never run by ./test; needs root)
#   NAMES=20000 RATE=400 HOLD=20   the flood (connections, a second, seconds each is held)
#   ZONES=wild                     zones the names take in turn (wild, slow: 3 s late, never;
#                                  "address" names 127.0.0.1 itself: the same flood without names)
#   CHECK=60 AFTER=130             seconds after the flood for the new connection and the figures
#   STUB_BUILD=build/dev           where quenfold_dns_stub is built (a test program)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
STUB_BUILD=${STUB_BUILD:-build/dev}
NAMES=${NAMES:-20000}
RATE=${RATE:-400}
HOLD=${HOLD:-20}
ZONES=${ZONES:-wild}
CHECK=${CHECK:-60}
AFTER=${AFTER:-130}
AGENT="$BUILD/app/quenfold"
STUB="$STUB_BUILD/app/quenfold_dns_stub"

if [ "$(id -u)" != 0 ]; then echo "name_flood.sh: a network namespace needs root" >&2; exit 2; fi
command -v ip >/dev/null || { echo "name_flood.sh: the ip tool is missing (iproute2)" >&2; exit 2; }
if [ ! -x "$AGENT" ]; then
  cmake --preset release >/dev/null
  cmake --build "$BUILD" -j3 --target quenfold
fi
if [ ! -x "$STUB" ]; then
  cmake --preset dev >/dev/null
  cmake --build "$STUB_BUILD" -j3 --target quenfold_dns_stub
fi

NS=qfflood$$
WORK=$(mktemp -d)
MADE_ETC_NETNS=
[ -d /etc/netns ] || MADE_ETC_NETNS=1
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do timeout 30 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "/etc/netns/$NS"
  if [ -n "$MADE_ETC_NETNS" ]; then rmdir /etc/netns 2>/dev/null || true; fi
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

ip netns add "$NS"
ip -n "$NS" link set lo up
mkdir -p "/etc/netns/$NS"
echo "127.0.0.1 localhost" >"/etc/netns/$NS/hosts"
printf 'nameserver 127.0.0.53\noptions timeout:5 attempts:2\n' >"/etc/netns/$NS/resolv.conf"
IN=(ip netns exec "$NS")
# The namespace is new: every port is free (the admin address also takes UDP ports ADMIN and ADMIN+1).
ADMIN=8810 NAMED=8812 PLAIN=8813 ECHO=8814 GOOD=8815

# The echo service: sends back what each connection sends, holds it until the peer ends.
cat >"$WORK/echo.py" <<'PY'
import resource,selectors,socket,sys
soft,hard=resource.getrlimit(resource.RLIMIT_NOFILE);resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))
s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(4096);s.setblocking(False)
sel=selectors.DefaultSelector();sel.register(s,selectors.EVENT_READ,None)
print('echo listening',flush=True)
while True:
    for key,_ in sel.select():
        if key.data is None:
            for _ in range(256):
                try: c,_=s.accept()
                except OSError: break
                c.settimeout(5);sel.register(c,selectors.EVENT_READ,1)
            continue
        c=key.fileobj
        try: d=c.recv(65536)
        except OSError: d=b''
        if d:
            try: c.sendall(d);continue
            except OSError: pass
        sel.unregister(c);c.close()
PY

# The flood: argv forward, target port, count, rate, hold, zones, tag. Prints "DONE ..." at the end.
cat >"$WORK/flood.py" <<'PY'
import collections,resource,selectors,socket,sys,time
soft,hard=resource.getrlimit(resource.RLIMIT_NOFILE);resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))
fwd=int(sys.argv[1]);port=sys.argv[2].encode();n=int(sys.argv[3]);rate=float(sys.argv[4])
hold=float(sys.argv[5]);zones=sys.argv[6].split(',');tag=sys.argv[7]
guid=bytes([0x38,0x69,0x56,0x65,0x75,0x35,0x46,0x46,0x93,0x03,0x7A,0xEB,0x65,0xB0,0x3E,0x38])
sel=selectors.DefaultSelector();held=collections.deque()
started=0;failed=0;closed=0;kept=0;t0=time.time();last_start=t0+2*n/rate+10
def drop(s):
    try: sel.unregister(s)
    except Exception: pass
    s.close()
while (started<n and time.time()<last_start) or sel.get_map():
    now=time.time()
    while started<n and started<(now-t0)*rate and now<last_start:
        zone=zones[started%len(zones)]
        host=b'127.0.0.1' if zone=='address' else ('n%d-%s.%s.test'%(started,tag,zone)).encode()
        s=socket.socket();s.settimeout(1);started+=1
        try:
            s.connect(('127.0.0.1',fwd));s.sendall(guid+host+b'\0'+port+b'\0');s.setblocking(False)
            sel.register(s,selectors.EVENT_READ);held.append((now+hold,s))
        except Exception:
            failed+=1;s.close()
        now=time.time()
    if (started>=n or now>=last_start) and 'sent' not in globals():
        sent=time.time();print('SENT %.1f s, %d started'%(sent-t0,started),flush=True)
    for key,_ in sel.select(0.01):
        try: d=key.fileobj.recv(4096)
        except BlockingIOError: continue
        except OSError: d=b''
        if not d: closed+=1;drop(key.fileobj)
    while held and held[0][0]<time.time():
        s=held.popleft()[1]
        if s.fileno()>=0: kept+=1;drop(s)
print('DONE started=%d failed=%d closed-by-forward=%d kept-to-the-end=%d seconds=%.1f'%(started,failed,closed,kept,time.time()-t0),flush=True)
PY

# The probe: every second the statistics page, 4 KiB through the plain forward, and 4 KiB through a
# second programmable forward to a good name asked for the first time ("named"), each on a new
# connection and bounded by 10 s. Prints "t kind ms ok" lines (t: seconds since the epoch).
cat >"$WORK/probe.py" <<'PY'
import os,socket,sys,time
admin=int(sys.argv[1]);plain=int(sys.argv[2]);stop=sys.argv[3];good=int(sys.argv[4]);echo=sys.argv[5].encode()
guid=bytes([0x38,0x69,0x56,0x65,0x75,0x35,0x46,0x46,0x93,0x03,0x7A,0xEB,0x65,0xB0,0x3E,0x38])
def exchange(port,data,want):
    t=time.time();got=b''
    try:
        s=socket.create_connection(('127.0.0.1',port),timeout=10);s.sendall(data)
        while time.time()-t<10 and (want==0 or len(got)<want):
            s.settimeout(max(0.01,10-(time.time()-t)));d=s.recv(65536)
            if not d: break
            got+=d
        s.close()
    except Exception: pass
    return int((time.time()-t)*1000),got
n=0
while not os.path.exists(stop):
    t=time.time()
    ms,got=exchange(admin,b'GET /hardware/statistics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n',0)
    print('%.3f statistics %d %d'%(t,ms,got.startswith(b'HTTP/1.1 200')),flush=True)
    data=bytes((i*7+n)&255 for i in range(4096));n+=1
    ms,got=exchange(plain,data,len(data))
    print('%.3f plain %d %d'%(t,ms,got==data),flush=True)
    host=('good%d-%d.wild.test'%(n,os.getpid())).encode()
    ms,got=exchange(good,guid+host+b'\0'+echo+b'\0'+data,len(data))
    print('%.3f named %d %d'%(t,ms,got==data),flush=True)
    time.sleep(max(0,1-(time.time()-t)))
PY

# One connection through the named forward to a host named argv[3]: "carried MS" or "failed MS".
cat >"$WORK/once.py" <<'PY'
import socket,sys,time
fwd=int(sys.argv[1]);port=sys.argv[2].encode();host=sys.argv[3].encode()
guid=bytes([0x38,0x69,0x56,0x65,0x75,0x35,0x46,0x46,0x93,0x03,0x7A,0xEB,0x65,0xB0,0x3E,0x38])
data=bytes((i*7)&255 for i in range(12000));t=time.time();got=b''
try:
    s=socket.create_connection(('127.0.0.1',fwd),timeout=10);s.sendall(guid+host+b'\0'+port+b'\0'+data)
    while time.time()-t<10 and len(got)<len(data):
        s.settimeout(max(0.01,10-(time.time()-t)));d=s.recv(65536)
        if not d: break
        got+=d
except Exception: pass
print('%s %d ms'%('carried' if got==data else 'failed (%d bytes back)'%len(got),(time.time()-t)*1000))
PY

cat >"$WORK/program.xml" <<XML
<data>
<forward listen="$NAMED" listenBind="127.0.0.1" programmable="true"/>
<forward listen="$PLAIN" listenBind="127.0.0.1" host="127.0.0.1" port="$ECHO"/>
<forward listen="$GOOD" listenBind="127.0.0.1" programmable="true"/>
</data>
XML

"${IN[@]}" "$STUB" --listen=127.0.0.53:53 --wild=127.0.0.1 --slow-ms=3000 --lifetime-s=3600 >"$WORK/stub.out" 2>&1 &
PIDS+=($!)
"${IN[@]}" python3 -u "$WORK/echo.py" "$ECHO" >"$WORK/echo.out" 2>&1 &
PIDS+=($!)
mkdir -p "$WORK/state"
# "ip netns exec" runs the agent in its own place: $! is the agent's pid.
QUENFOLD_STATE_DIR="$WORK/state" "${IN[@]}" "$AGENT" --httpadmin="http://127.0.0.1:$ADMIN" --settings="$WORK/settings/" \
  --program="$WORK/program.xml" >"$WORK/agent.out" 2>&1 &
AGENT_PID=$!
PIDS+=("$AGENT_PID")

figure() { awk -v k="$1:" '$1==k {print $2}' "/proc/$AGENT_PID/status" 2>/dev/null || echo "?"; }
for _ in $(seq 300); do
  if "${IN[@]}" python3 "$WORK/once.py" "$NAMED" "$ECHO" before.wild.test | grep -q carried; then break; fi
  sleep 0.1
done
"${IN[@]}" python3 "$WORK/once.py" "$NAMED" "$ECHO" before2.wild.test | grep -q carried ||
  { echo "the agent does not carry a named connection"; cat "$WORK/agent.out"; exit 1; }
sleep 2
echo "idle: $(figure Threads) threads, $(figure VmRSS) kB"

"${IN[@]}" python3 -u "$WORK/probe.py" "$ADMIN" "$PLAIN" "$WORK/stop" "$GOOD" "$ECHO" >"$WORK/probe.out" 2>&1 &
PIDS+=($!)
sleep 2
T_START=$(date +%s.%N)
"${IN[@]}" python3 -u "$WORK/flood.py" "$NAMED" "$ECHO" "$NAMES" "$RATE" "$HOLD" "$ZONES" "run$$" >"$WORK/flood.out" 2>&1 &
FLOOD=$!
PIDS+=("$FLOOD")
PEAK=0
until grep -q '^SENT' "$WORK/flood.out" 2>/dev/null; do
  t=$(figure Threads); [ "${t:-0}" -gt "$PEAK" ] 2>/dev/null && PEAK=$t
  if ! kill -0 "$FLOOD" 2>/dev/null; then break; fi
  sleep 0.5
done
T_END=$(date +%s.%N)
END_THREADS=$(figure Threads) END_RSS=$(figure VmRSS)
echo "flood: $NAMES names ($ZONES) at $RATE/s, sent in $(grep '^SENT' "$WORK/flood.out" | cut -d' ' -f2-);" \
  "peak $PEAK threads; at its end: $END_THREADS threads, $END_RSS kB"
awk -v a="$T_START" -v b="$T_END" '$1>=a && $1<=b {
    n[$2]++; if ($3>m[$2]) m[$2]=$3; if (!$4) bad[$2]++ }
  END { for (k in n) printf "during the flood: %s: %d probes, slowest %d ms, %d failed\n", k, n[k], m[k], bad[k] }' "$WORK/probe.out"

sleep "$CHECK"
echo "a new forward connection $CHECK s after the flood: $("${IN[@]}" python3 "$WORK/once.py" "$NAMED" "$ECHO" "after$$.wild.test")"
sleep $((AFTER - CHECK))
echo "$AFTER s after the flood: $(figure Threads) threads, $(figure VmRSS) kB"
touch "$WORK/stop"
awk -v b="$T_END" '$1>b { n[$2]++; if ($3>m[$2]) m[$2]=$3; if (!$4) bad[$2]++ }
  END { for (k in n) printf "after the flood: %s: %d probes, slowest %d ms, %d failed\n", k, n[k], m[k], bad[k] }' "$WORK/probe.out"
grep '^DONE' "$WORK/flood.out" || echo "flood: $(tail -1 "$WORK/flood.out")"
grep 'dns-stub: queries' "$WORK/stub.out" | tail -1

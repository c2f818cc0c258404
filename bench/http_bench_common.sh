# http_bench_common.sh: sourced by the HTTP server benchmarks that run our bench server beside
# nginx. Takes the build folder as $1 (default build/release); sets BUILD and SERVER, installs the
# bench tools, builds the bench server when it is missing, makes WORK (removed at exit, with both
# servers stopped: OUR_PID and $WORK/nginx.pid) and defines free_port.
BUILD=${1:-build/release}
SERVER="$BUILD/bench/quenfold_http_bench_server"

# shellcheck source=tools/setup.sh
source tools/setup.sh
quenfold_install_bench_tools

if [ ! -x "$SERVER" ]; then
  cmake --preset release >/dev/null
  cmake --build "$BUILD" -j3 --target quenfold_http_bench_server
fi

WORK=$(mktemp -d)
cleanup() {
  [ -n "${OUR_PID:-}" ] && kill "$OUR_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Pinning: the server under test (ours or nginx, the whole process) runs on SERVER_CORES and the
# peer that loads it (curl, wrk, the receiving agent) on CLIENT_CORES, so both servers meet the same
# cores. nginx runs one worker: the default gives our server one core too. Empty: no pinning.
SERVER_CORES=${SERVER_CORES-2}
CLIENT_CORES=${CLIENT_CORES-3}
on_server_cores() { if [ -n "$SERVER_CORES" ]; then taskset -c "$SERVER_CORES" "$@"; else "$@"; fi; }
on_client_cores() { if [ -n "$CLIENT_CORES" ]; then taskset -c "$CLIENT_CORES" "$@"; else "$@"; fi; }
# The command to put before a server started in the background, so that $! is the server itself.
server_pin() { [ -n "$SERVER_CORES" ] && echo "taskset -c $SERVER_CORES"; true; }

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# Sourced by the agent benchmarks after `cd` to the repository root with BUILD set: installs the
# bench tools, builds the release agent when it is missing, and makes the work folder.
# Sets AGENT (the executable) and WORK (a fresh folder, readable by nginx's workers; the caller
# removes it in its own clean-up); defines free_port (a free loopback TCP port).

AGENT="$BUILD/app/quenfold"

# shellcheck source=tools/setup.sh
source tools/setup.sh
quenfold_install_bench_tools

if [ ! -x "$AGENT" ]; then
  cmake --preset release >/dev/null
  cmake --build "$BUILD" -j3 --target quenfold
fi

WORK=$(mktemp -d)
chmod 755 "$WORK"

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

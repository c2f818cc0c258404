# Sourced by the agent benchmarks after `cd` to the repository root with BUILD set: installs the
# bench tools, builds the release agent when it is missing, and makes the work folder.
# Sets AGENT (the executable) and WORK (a fresh folder, readable by nginx's workers; the caller
# removes it in its own clean-up); defines free_port (a free loopback TCP port) and nginx_config.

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

# Writes $WORK/nginx-PORT.conf for nginx as the benchmarks run it (one worker, in the foreground,
# no access log, loopback PORT) and its web folder with an index page.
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

#!/usr/bin/env bash
# Times the agent's stop: Ctrl+C (SIGINT) to "End." (the last thing it writes) and to its exit.
# Fresh agents: each is started, answers a few requests (each on a connection of its own, and some
# on one kept-alive connection) and is stopped, every other one while a kept-alive connection keeps
# requesting; the median and slowest stop are printed. Aged agents: AGED agents serve requests side
# by side for MINUTES minutes (new connections and kept-alive ones, several pages and XML command
# documents), then the requests end and each is stopped in turn; the median and slowest stop are
# printed again. A stop that took long names its slow phases on the agent's console ("Stop took N
# ms; slow phases: ..."): those lines are printed with the figures.
# Usage: bench/agent_stop.sh [BUILD_DIR]   (default build/release; never run by ./test)
#   STOPS=N      fresh stops (default 20)
#   MINUTES=M    minutes of requests before the aged stops (default 30; 0 skips them)
#   AGED=K       aged agents (default 5)
#   PAUSE_MS=P   pause of each requester between requests (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
STOPS=${STOPS:-20}
MINUTES=${MINUTES:-30}
AGED=${AGED:-5}
PAUSE_MS=${PAUSE_MS:-20}
AGENT="$BUILD/app/quenfold"

if [ ! -x "$AGENT" ]; then
  cmake --preset release >/dev/null
  cmake --build "$BUILD" -j3 --target quenfold
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 - "$AGENT" "$WORK" "$STOPS" "$MINUTES" "$AGED" "$PAUSE_MS" <<'PY'
import os, signal, socket, statistics, subprocess, sys, threading, time

agent, work, stops, minutes, aged, pause_ms = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), \
    int(sys.argv[5]), int(sys.argv[6])
# The pages asked for in turn; None stands for an XML command document posted to the command page.
pages = ["/hardware/statistics", "/", "/log", "/hardware/program", None]
command = "command=%3Ccommands%3E%3Ccommand+id%3D%22gettime%22%2F%3E%3C%2Fcommands%3E"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    def __init__(self, name):
        self.port = free_port()
        self.state = os.path.join(work, name)
        os.makedirs(self.state)
        self.output = os.path.join(self.state, "output.txt")
        env = dict(os.environ, QUENFOLD_STATE_DIR=self.state, TMPDIR=self.state)
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen([agent, "--httpadmin=http://127.0.0.1:%d" % self.port,
                                             "--settings=%s/agent/" % self.state],
                                            stdout=out, stderr=subprocess.STDOUT, env=env)

    def text(self):
        with open(self.output, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_answer(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                sys.exit("the agent ended at start:\n" + self.text())
            if get_once(self.port, "/hardware/statistics"):
                return
            time.sleep(0.01)
        sys.exit("the agent did not answer within 60 s")

    def stop(self):
        """SIGINT, then (ms to "End.", ms to the exit, the slow-phase line or "")."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        end_ms = None
        while time.monotonic() - start < 60:
            if end_ms is None and "End." in self.text():
                end_ms = (time.monotonic() - start) * 1000
            if self.process.poll() is not None:
                break
            time.sleep(0.001)
        exit_ms = (time.monotonic() - start) * 1000
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
            sys.exit("the agent did not end within 60 s of Ctrl+C:\n" + self.text()[-2000:])
        text = self.text()
        if end_ms is None and "End." in text:
            end_ms = exit_ms
        if self.process.returncode != 0 or not text.endswith("End."):
            sys.exit("the stop did not end in order (status %d):\n%s" % (self.process.returncode, text[-2000:]))
        slow = [line for line in text.splitlines() if line.startswith("Stop took ")]
        return end_ms, exit_ms, slow[-1] if slow else ""


def read_response(sock, buffer):
    """One whole response from sock (Content-Length framing); (status line, rest) or (None, b"")."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        rest += chunk
    return head.split(b"\r\n")[0], rest[length:]


def request(port, path, keep_alive):
    connection = "keep-alive" if keep_alive else "close"
    if path is None:
        return ("POST /hardware/command HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: %s\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s" %
                (port, connection, len(command), command)).encode()
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: %s\r\n\r\n" % (path, port, connection)).encode()


def get_once(port, path):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(request(port, path, False))
            status, _ = read_response(s, b"")
            return status is not None and status.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def serve_requests(port, until, counter, kept_alive, process=None):
    """Requests until the time `until` (or until the process ends): on one kept-alive connection
    (opened again every 100 requests) or each on a connection of its own; pages in turn."""
    sock, buffer, n = None, b"", 0
    while time.monotonic() < until and (process is None or process.poll() is None):
        path = pages[n % len(pages)]
        n += 1
        try:
            if not kept_alive:
                if get_once(port, path):
                    counter[0] += 1
            else:
                if sock is None or n % 100 == 0:
                    if sock is not None:
                        sock.close()
                    sock, buffer = socket.create_connection(("127.0.0.1", port), timeout=10), b""
                sock.sendall(request(port, path, True))
                status, buffer = read_response(sock, buffer)
                if status is None:
                    sock.close()
                    sock = None
                else:
                    counter[0] += 1
        except OSError:
            if sock is not None:
                sock.close()
            sock = None
        time.sleep(pause_ms / 1000.0)
    if sock is not None:
        sock.close()


def report(what, results):
    if not results:
        return
    ends = sorted(r[0] for r in results)
    exits = sorted(r[1] for r in results)
    print("%s: %d stops, Ctrl+C to End.: median %.0f ms, slowest %.0f ms; to the exit: median %.0f ms, "
          "slowest %.0f ms" % (what, len(results), statistics.median(ends), ends[-1], statistics.median(exits),
                               exits[-1]), flush=True)
    for r in results:
        if r[2]:
            print("  " + r[2], flush=True)


fresh = []
for i in range(stops):
    a = Agent("fresh-%d" % i)
    a.wait_answer()
    for _ in range(3):
        get_once(a.port, "/hardware/statistics")
    serve_requests(a.port, time.monotonic() + 0.2, [0], True)
    # Every other stop comes while a kept-alive connection is requesting.
    requester = None
    if i % 2 == 1:
        requester = threading.Thread(target=serve_requests, args=(a.port, time.monotonic() + 30, [0], True, a.process))
        requester.start()
        time.sleep(0.1)
    fresh.append(a.stop())
    if requester:
        requester.join()
report("fresh agents", fresh)

if minutes > 0 and aged > 0:
    agents = [Agent("aged-%d" % i) for i in range(aged)]
    for a in agents:
        a.wait_answer()
    until = time.monotonic() + minutes * 60
    counters, threads = [], []
    for a in agents:
        for kept_alive in (True, False):
            counter = [0]
            counters.append(counter)
            t = threading.Thread(target=serve_requests, args=(a.port, until, counter, kept_alive))
            t.start()
            threads.append(t)
    for t in threads:
        t.join()
    total = sum(c[0] for c in counters)
    print("aged agents: %d requests in %.1f minutes over %d agents" % (total, minutes, aged), flush=True)
    report("agents after %.1f minutes of requests" % minutes, [a.stop() for a in agents])
PY

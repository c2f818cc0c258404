#!/usr/bin/env bash
# Takes headless-chromium screenshots of the agent's admin index ("/", docs/admin-root.png), its
# command form ("/hardware/") and its answer to the form's sample commands, for the README, notes
# and reviews. Not part of ./test.
# Usage: tools/command_screenshots.sh [OUTPUT_DIR] [BUILD_DIR]   (defaults: ., build/dev)
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-.}")
BUILD=${2:-build/dev}
AGENT="$BUILD/app/quenfold"
mkdir -p "$OUT"
[ -x "$AGENT" ] || { echo "build the agent first ($AGENT is missing)" >&2; exit 1; }

WORK=$(mktemp -d)
cleanup() {
  [ -n "${CHROMIUM_PID:-}" ] && kill "$CHROMIUM_PID" 2>/dev/null && wait "$CHROMIUM_PID" 2>/dev/null || true
  [ -n "${AGENT_PID:-}" ] && kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
# The agent runs from a copy of its own, so "bin" paths name a folder of this run only.
mkdir -p "$WORK/exe/media"
cp "$AGENT" "$WORK/exe/quenfold"
echo "sample" >"$WORK/exe/media/clip.ts"
QUENFOLD_STATE_DIR="$WORK/state" "$WORK/exe/quenfold" --httpadmin="http://127.0.0.1:$PORT" \
  --settings="$WORK/state/agent/" >"$WORK/agent.log" 2>&1 &
AGENT_PID=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$PORT/hardware/" && break; sleep 0.1; done

shoot() {  # shoot <url> <png> [<width>,<height>]
  timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-background-networking --no-first-run \
    --user-data-dir="$(mktemp -d -p "$WORK")" --window-size="${3:-1000,700}" --virtual-time-budget=5000 \
    --screenshot="$2" "$1" >/dev/null 2>&1
  echo "$2"
}

# The index lists every page the agent serves; tall enough to show them all.
shoot "http://127.0.0.1:$PORT/" "$OUT/admin-root.png" 1280,900
shoot "http://127.0.0.1:$PORT/hardware/" "$OUT/hardware-form.png"
# The answer: Chromium opens the agent's own command form and submits its sample document, as an
# operator would (a page of another origin, a file:// page included, is refused with 403). The
# browser is driven over its DevTools protocol; the image is written only when the page shows the
# agent's answers.
SAMPLE=$(curl -s "http://127.0.0.1:$PORT/hardware/" | python3 -c '
import html, re, sys
print(html.unescape(re.search(r"<textarea[^>]*>(.*?)</textarea>", sys.stdin.read(), re.S).group(1)))')
EXPECTED=$(curl -s --form-string "command=$SAMPLE" "http://127.0.0.1:$PORT/hardware/command")
DEVTOOLS=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
chromium --headless --no-sandbox --disable-gpu --disable-background-networking --no-first-run \
  --user-data-dir="$(mktemp -d -p "$WORK")" --window-size=1000,700 --remote-debugging-address=127.0.0.1 \
  --remote-debugging-port="$DEVTOOLS" about:blank >"$WORK/chromium.log" 2>&1 &
CHROMIUM_PID=$!
answer_status=0
timeout 90 python3 - "$DEVTOOLS" "$PORT" "$OUT/hardware-command-answer.png" "$EXPECTED" <<'PY' || answer_status=$?
import base64, json, os, re, socket, struct, sys, time, urllib.request

devtools, port, png, expected = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]

def page_socket_url():
    for _ in range(300):  # the browser opens its DevTools port a moment after it starts
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{devtools}/json/list", timeout=2) as r:
                for target in json.load(r):
                    if target.get("type") == "page":
                        return target["webSocketDebuggerUrl"]
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit("the browser's DevTools port did not answer")

class WebSocket:  # just enough of RFC 6455 for a client on loopback
    def __init__(self, url):
        hostport, path = url[len("ws://"):].split("/", 1)
        host, p = hostport.rsplit(":", 1)
        self.s = socket.create_connection((host, int(p)), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.recv_some()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0] + b" ":
            sys.exit("DevTools refused the connection: " + head.decode(errors="replace"))
    def recv_some(self):
        data = self.s.recv(1 << 16)
        if not data:
            sys.exit("DevTools closed the connection")
        return data
    def take(self, n):
        while len(self.buf) < n:
            self.buf += self.recv_some()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data
    def send(self, text):
        payload = text.encode()
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else
                                bytes([0x80 | 127]) + struct.pack(">Q", n))
        mask = os.urandom(4)
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    def receive(self):
        message = b""
        while True:
            b0, b1 = self.take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.take(8))[0]
            payload = self.take(n)
            if b0 & 0x0F in (0x8,):
                sys.exit("DevTools closed the connection")
            if b0 & 0x0F in (0x9, 0xA):
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

ws = WebSocket(page_socket_url())
next_id = 0
def call(method, **params):
    global next_id
    next_id += 1
    ws.send(json.dumps({"id": next_id, "method": method, "params": params}))
    while True:
        reply = json.loads(ws.receive())
        if reply.get("id") == next_id:
            if "error" in reply:
                raise RuntimeError(f"{method}: {reply['error']}")
            return reply.get("result", {})

def evaluate(expression):
    return call("Runtime.evaluate", expression=expression, returnByValue=True).get("result", {}).get("value")

def wait_for(expression, what):
    for _ in range(600):
        try:
            if evaluate(expression):
                return
        except RuntimeError:
            pass  # the page is between two documents
        time.sleep(0.1)
    sys.exit("timed out waiting for " + what)

# The same size as the form's screenshot.
call("Emulation.setDeviceMetricsOverride", width=1000, height=700, deviceScaleFactor=1, mobile=False)
call("Page.navigate", url=f"http://127.0.0.1:{port}/hardware/")
wait_for("location.pathname == '/hardware/' && document.readyState == 'complete' && !!document.forms[0]", "the form")
evaluate("document.forms[0].submit()")
wait_for("location.pathname == '/hardware/command' && document.readyState == 'complete'", "the answer")
shown = evaluate("document.body ? document.body.innerText : ''") or ""
# The answer lines that do not change between runs (a time does) must all be on the page.
lines = [l for l in expected.replace("\r", "").split("\n") if re.search(r" - (ok|fail)$", l)]
missing = [l for l in lines if l not in shown]
if not lines or missing or "Forbidden" in shown:
    sys.exit("the answer page does not show the answers:\n" + shown[:2000] + "\nmissing: " + repr(missing))
shot = call("Page.captureScreenshot", format="png")
with open(png, "wb") as f:
    f.write(base64.b64decode(shot["data"]))
print(png)
PY
kill "$CHROMIUM_PID" 2>/dev/null && wait "$CHROMIUM_PID" 2>/dev/null || true
CHROMIUM_PID=
[ "$answer_status" -eq 0 ] || { echo "no answer screenshot: the page did not show the answers" >&2; exit 1; }
echo "answer as text:"
printf '%s\n' "$EXPECTED"

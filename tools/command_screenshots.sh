#!/usr/bin/env bash
# Takes headless-chromium screenshots of the agent's command form ("/hardware/") and of its answer
# to the form's sample commands, for notes and reviews. Not part of ./test.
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

shoot() {  # shoot <url> <png>
  timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-background-networking --no-first-run \
    --user-data-dir="$(mktemp -d -p "$WORK")" --window-size=1000,700 --virtual-time-budget=5000 \
    --screenshot="$2" "$1" >/dev/null 2>&1
  echo "$2"
}

shoot "http://127.0.0.1:$PORT/hardware/" "$OUT/hardware-form.png"
# The answer: a page that submits the form's own sample document to the agent as the form would.
SAMPLE=$(curl -s "http://127.0.0.1:$PORT/hardware/" | python3 -c '
import html, re, sys
print(html.unescape(re.search(r"<textarea[^>]*>(.*?)</textarea>", sys.stdin.read(), re.S).group(1)))')
python3 - "$PORT" "$SAMPLE" >"$WORK/submit.html" <<'PY'
import html, sys
port, sample = sys.argv[1], sys.argv[2]
print('<html><body onload="document.forms[0].submit()">'
      f'<form method="post" enctype="multipart/form-data" action="http://127.0.0.1:{port}/hardware/command">'
      f'<textarea name="command">{html.escape(sample)}</textarea></form></body></html>')
PY
shoot "file://$WORK/submit.html" "$OUT/hardware-command-answer.png"
echo "answer as text:"
curl -s --form-string "command=$SAMPLE" "http://127.0.0.1:$PORT/hardware/command"

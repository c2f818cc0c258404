#!/usr/bin/env bash
# Pushes a 256 MiB file in 4 MiB parts to an agent's /backup page twice in one run: once with our
# UploadStream (bench/serve/UploadPusher.cpp: the file-operations service and our HTTP client) and
# once with a curl loop posting the same parts ("name" and "data" fields, one curl per part, the
# parts cut beforehand). Both joined files are checked (size and bytes) before the times, the
# throughputs and the ratio (curl loop's time / ours; above 1.0 ours is faster) are printed.
# Usage: bench/upload_parts_vs_backup.sh [BUILD_DIR]   (default build/release; never run by ./test)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
SIZE_MIB=${SIZE_MIB:-256}
PART_MIB=${PART_MIB:-4}

# shellcheck source=bench/agent_bench_setup.sh
source bench/agent_bench_setup.sh
PUSHER="$BUILD/bench/quenfold_upload_pusher"
if [ ! -x "$PUSHER" ]; then
  cmake --build "$BUILD" -j3 --target quenfold_upload_pusher
fi
cleanup() {
  if [ -n "${A_PID:-}" ]; then
    kill "$A_PID" 2>/dev/null || true
    wait "$A_PID" 2>/dev/null || true  # the agent writes its log as it ends
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }

PART=$((PART_MIB * 1048576))
mkdir -p "$WORK/parts"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/big.bin"
WANT=$(stat -c %s "$WORK/big.bin")
COUNT=$(((WANT - 1) / PART + 1))
split -b "$PART" -d -a 4 "$WORK/big.bin" "$WORK/parts/p"

PORT=$(free_port)
QUENFOLD_STATE_DIR="$WORK/a-state" "$AGENT" --httpadmin="http://127.0.0.1:$PORT" \
  --settings="$WORK/a-state/agent/" >"$WORK/a.log" 2>&1 &
A_PID=$!
for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$PORT/hardware/" && break; sleep 0.1; done
BACKUP="$WORK/a-state/Backup"

# The joined file of a backup name ("<date-time>_NAME"), checked whole against the original.
check_joined() {
  local name=$1 file
  file=$(find "$BACKUP" -maxdepth 1 -name "*_$name" | head -n 1)
  [ -n "$file" ] || { echo "no joined file for $name in $BACKUP: $(ls "$BACKUP")" >&2; exit 1; }
  [ "$(stat -c %s "$file")" = "$WANT" ] || { echo "$file has $(stat -c %s "$file") bytes, not $WANT" >&2; exit 1; }
  cmp -s "$file" "$WORK/big.bin" || { echo "$file differs from the original" >&2; exit 1; }
  if find "$BACKUP" -maxdepth 1 -name "*$name*.part" | grep -q .; then
    echo "parts of $name left behind" >&2
    exit 1
  fi
}

ours_run() {
  local seconds
  seconds=$("$PUSHER" "http://127.0.0.1:$PORT/backup" "$WORK/big.bin" ours.bin "$PART")
  check_joined ours.bin
  echo "$seconds"
}

curl_run() {
  local start end i code
  start=$(now)
  i=0
  for part in "$WORK"/parts/p*; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -F "name=theirs.bin.$i.$COUNT.part" -F "data=@$part" \
      "http://127.0.0.1:$PORT/backup")
    [ "$code" = 200 ] || { echo "part $i answered $code" >&2; exit 1; }
    i=$((i + 1))
  done
  end=$(now)
  check_joined theirs.bin
  echo "$start $end" | awk '{printf "%.3f\n", $2 - $1}'
}

ours=$(ours_run)
theirs=$(curl_run)
printf '%-28s %10s %10s\n' "$SIZE_MIB MiB in $COUNT parts" seconds "MiB/s"
awk -v o="$ours" -v m="$SIZE_MIB" 'BEGIN {printf "%-28s %10.3f %10.1f\n", "UploadStream (ours)", o, m / o}'
awk -v t="$theirs" -v m="$SIZE_MIB" 'BEGIN {printf "%-28s %10.3f %10.1f\n", "curl loop", t, m / t}'
awk -v o="$ours" -v t="$theirs" 'BEGIN {printf "ratio (curl loop s / ours s): %.2fx\n", t / o}'

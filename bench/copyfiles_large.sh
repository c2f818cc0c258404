#!/usr/bin/env bash
# copyfiles_large.sh: pushes one file of random bytes between two agents on loopback with
# copyfiles, then fetches it back with download, and prints for each: whether it arrived whole
# (sha256), the time, and both agents' peak resident memory (VmHWM).
# Usage: bench/copyfiles_large.sh [BYTES] [BUILD_DIR]   (default 1288490189 bytes, build/release)
set -euo pipefail
BYTES=${1:-1288490189}
BUILD=${2:-build/release}
EXE=$(realpath "$BUILD/app/quenfold")
WORK=$(mktemp -d /tmp/qf-copybench.XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
    sleep 1
    for p in "${PIDS[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
    [ -n "${KEEP:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
start_agent() {  # name port
    mkdir -p "$WORK/$1/exe" "$WORK/$1/tmp" "$WORK/$1/settings"
    cp "$EXE" "$WORK/$1/exe/quenfold"
    [ -f "$EXE.map" ] && cp "$EXE.map" "$WORK/$1/exe/quenfold.map"
    QUENFOLD_STATE_DIR="$WORK/$1" TMPDIR="$WORK/$1/tmp" setsid "$WORK/$1/exe/quenfold" \
        --httpadmin="http://127.0.0.1:$2" --settings="$WORK/$1/settings/" >"$WORK/$1/out.txt" 2>&1 &
    PIDS+=($!)
    echo $!
}
wait_up() { for _ in $(seq 1 300); do curl -s --max-time 2 "http://127.0.0.1:$1/hardware/" | grep -q '<form' && return 0; sleep 0.1; done; return 1; }
hwm() { awk '/VmHWM/ {print int($2/1024) " MiB"}' "/proc/$1/status"; }
command() { curl -s --max-time 3600 --form-string "command=<commands>$2</commands>" "http://127.0.0.1:$1/hardware/command"; }

PA=$(free_port); A=$(start_agent a "$PA")
PB=$(free_port); B=$(start_agent b "$PB")
wait_up "$PA"; wait_up "$PB"
mkdir -p "$WORK/a/exe/media"
head -c "$BYTES" /dev/urandom >"$WORK/a/exe/media/big.ts"
SUM=$(sha256sum "$WORK/a/exe/media/big.ts" | cut -c1-64)
echo "file: $BYTES bytes; idle peaks: sender $(hwm "$A"), target $(hwm "$B")"

T0=$(date +%s.%N)
ANSWER=$(command "$PA" "<command id=\"copyfiles\" source=\"media/;big.ts\">http://127.0.0.1:$PB</command>" | tr -d '\r\n')
T1=$(date +%s.%N)
GOT=$(sha256sum "$WORK/b/exe/media/big.ts" 2>/dev/null | cut -c1-64 || true)
echo "copyfiles: '$ANSWER' in $(echo "$T1 - $T0" | bc) s; whole: $([ "$SUM" = "$GOT" ] && echo yes || echo NO);" \
     "peaks: sender $(hwm "$A"), target $(hwm "$B")"
[ "$ANSWER" = "copyfiles - ok" ] || curl -s --max-time 10 "http://127.0.0.1:$PA/log" | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat) |
    grep -o 'copyfiles[^<]*\|answer="[^"]*"\|result="[^"]*"' | tail -5
ls "$WORK/a/tmp"/*/quenfold-copy-* 2>/dev/null && echo "archive file left behind!" || true

# download the same file the other way: B fetches media/big.ts from A's file page anew.
rm -f "$WORK/b/exe/media/big.ts"
T0=$(date +%s.%N)
command "$PB" "<command id=\"download\" source=\"media/big.ts\">http://127.0.0.1:$PA</command>" >/dev/null
for _ in $(seq 1 36000); do
    [ -f "$WORK/b/exe/media/big.ts" ] && [ "$(stat -c %s "$WORK/b/exe/media/big.ts")" = "$BYTES" ] && break
    sleep 0.05
done
T1=$(date +%s.%N)
GOT=$(sha256sum "$WORK/b/exe/media/big.ts" 2>/dev/null | cut -c1-64 || true)
echo "download: $(echo "$T1 - $T0" | bc) s; whole: $([ "$SUM" = "$GOT" ] && echo yes || echo NO)"

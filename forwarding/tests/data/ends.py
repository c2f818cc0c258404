#!/usr/bin/env python3
"""Peers of the forwarding tests about how connections end, each bounded in time.

blast N                   listen on 127.0.0.1:0, print "PORT n pid"; every connection gets N bytes
                          of the pattern at once, then the close
slow PORT N [HOST:PORT]   connect (after a command header naming HOST:PORT), read 64 KiB every
                          10 ms until the end; print "OK n" when the N bytes of the pattern came
                          whole, else "FAIL n why"
touch PORT COUNT KIND [HOST:PORT]  COUNT connections that each send nothing (KIND none), half a
                          command header (half) or a whole one (whole), then close; print "DONE"
hold PORT                 connect, send nothing, print "OPEN 1 pid" and wait to be killed
shorts PORT N PAR         N connections over PAR threads, each sends 1 KiB, reads it back and
                          closes; print "DONE ok failed"
udp-flood PORT N          one datagram from each of N fresh UDP sockets, paced; print "DONE"
"""
import os
import random
import signal
import socket
import sys
import threading
import time

signal.alarm(300)  # never outlive a test

GUID = bytes.fromhex("386956657535464693037AEB65B03E38")
PATTERN = random.Random(1).randbytes(1 << 20)


def out(*parts):
    try:
        print(*parts, flush=True)
    except BrokenPipeError:
        os._exit(0)  # the test has stopped reading


def header(target):
    host, port = target.rsplit(":", 1)
    return GUID + host.encode() + b"\0" + port.encode() + b"\0"


def blast(n):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    out("PORT", listener.getsockname()[1], os.getpid())

    def one(conn):
        try:
            left = n
            while left > 0:
                piece = PATTERN[: min(left, len(PATTERN))]
                conn.sendall(piece)
                left -= len(piece)
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def slow(port, n, target=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    if target:
        sock.sendall(header(target))
    got = 0
    why = ""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            at = got % len(PATTERN)
            expect = PATTERN[at : at + len(data)]
            if len(expect) < len(data):
                expect += PATTERN[: len(data) - len(expect)]
            if data != expect:
                why = "wrong bytes at " + str(got)
                break
            got += len(data)
            time.sleep(0.01)
    except OSError as e:
        why = str(e)
    if got == n and not why:
        out("OK", got)
    else:
        out("FAIL", got, why)


def touch(port, count, kind, target=None):
    whole = header(target or "127.0.0.1:1")
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        if kind == "half":
            sock.sendall(whole[:20])
        elif kind == "whole":
            sock.sendall(whole)
        time.sleep(0.002)
        sock.close()
    out("DONE")


def hold(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    out("OPEN", 1, os.getpid())
    time.sleep(120)
    sock.close()


def shorts(port, n, par):
    counts = [0, 0]
    lock = threading.Lock()
    payload = os.urandom(1024)
    per = [n // par + (1 if i < n % par else 0) for i in range(par)]

    def worker(k):
        ok = failed = 0
        for _ in range(k):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                    sock.sendall(payload)
                    got = b""
                    while len(got) < len(payload):
                        data = sock.recv(4096)
                        if not data:
                            break
                        got += data
                    if got == payload:
                        ok += 1
                    else:
                        failed += 1
            except OSError:
                failed += 1
        with lock:
            counts[0] += ok
            counts[1] += failed

    threads = [threading.Thread(target=worker, args=(k,)) for k in per]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out("DONE", counts[0], counts[1])


def udp_flood(port, n):
    for i in range(n):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.sendto(b"x" * 16, ("127.0.0.1", port))
        sock.close()
        if i % 20 == 19:
            time.sleep(0.005)  # paced, so the forward's socket buffer does not overflow
    out("DONE")


mode = sys.argv[1]
if mode == "blast":
    blast(int(sys.argv[2]))
elif mode == "slow":
    slow(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else None)
elif mode == "touch":
    touch(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
elif mode == "hold":
    hold(int(sys.argv[2]))
elif mode == "shorts":
    shorts(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
elif mode == "udp-flood":
    udp_flood(int(sys.argv[2]), int(sys.argv[3]))

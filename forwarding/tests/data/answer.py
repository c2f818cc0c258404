#!/usr/bin/env python3
"""A server whose answers end with their connection (as a web server's do), and its client; each
bounded in time.

source                    listen on 127.0.0.1:0, print "PORT n pid"; every connection: read a
                          request line "GET N", send N bytes made from N, close
fetch PORT N              connect, ask for N bytes, read until the end of the stream; print
                          "OK n sha" when they are the source's N bytes, else "FAIL n sha|why"
digest N                  print the sha256 of the source's N bytes
"""
import hashlib
import os
import random
import signal
import socket
import sys
import threading

signal.alarm(300)  # never outlive a test


def out(*parts):
    try:
        print(*parts, flush=True)
    except BrokenPipeError:
        os._exit(0)  # the test has stopped reading


def source_bytes(n):
    return random.Random(n).randbytes(n)


def source():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    out("PORT", listener.getsockname()[1], os.getpid())

    def one(conn):
        # Like a web server answering one request: the answer ends with the connection.
        try:
            conn.settimeout(60)
            request = b""
            while not request.endswith(b"\n") and len(request) < 100:
                piece = conn.recv(100)
                if not piece:
                    break
                request += piece
            conn.sendall(source_bytes(int(request.split()[1])))
        except (OSError, IndexError, ValueError):
            pass
        conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def fetch(port, n):
    got = 0
    digest = hashlib.sha256()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        sock.sendall(b"GET %d\n" % n)
        while True:
            data = sock.recv(262144)
            if not data:
                break
            digest.update(data)
            got += len(data)
    except OSError as e:
        out("FAIL", got, str(e))
        return
    same = got == n and digest.digest() == hashlib.sha256(source_bytes(n)).digest()
    out("OK" if same else "FAIL", got, digest.hexdigest())


mode = sys.argv[1]
if mode == "source":
    source()
elif mode == "fetch":
    fetch(int(sys.argv[2]), int(sys.argv[3]))
elif mode == "digest":
    out(hashlib.sha256(source_bytes(int(sys.argv[2]))).hexdigest())

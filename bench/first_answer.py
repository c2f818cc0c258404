#!/usr/bin/env python3
"""Times a new connection's first answer against two HTTP servers on loopback.

Each sample connects, sends one GET with "Connection: close", reads the whole answer (its
Content-Length) and closes; the time runs from the connect to the answer's last byte. The servers
take turns sample by sample, so both meet the same machine load. Prints one line per server:
"NAME median_ms p99_ms samples". A short answer or a status other than 200 fails the run.
Usage: first_answer.py COUNT PATH BODY_BYTES NAME=PORT [NAME=PORT ...]
"""
import socket
import sys
import time


def one_answer(port, path, want):
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode()
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request)
        data = b""
        body_start = -1
        length = -1
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if body_start < 0:
                end = data.find(b"\r\n\r\n")
                if end < 0:
                    continue
                body_start = end + 4
                head = data[:end].decode("latin-1").split("\r\n")
                if head[0].split(" ")[1] != "200":
                    raise SystemExit("port %d answered %s" % (port, head[0]))
                for line in head[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
            if body_start >= 0 and length >= 0 and len(data) - body_start >= length:
                break
        elapsed = time.perf_counter() - start
    finally:
        s.close()
    if body_start < 0 or length != want or len(data) - body_start < want:
        raise SystemExit("port %d: short answer (%d body bytes, want %d)" % (port, max(0, len(data) - body_start), want))
    return elapsed


def main():
    count, path, want = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    servers = [(a.split("=")[0], int(a.split("=")[1])) for a in sys.argv[4:]]
    samples = {name: [] for name, _ in servers}
    for _ in range(count):
        for name, port in servers:
            samples[name].append(one_answer(port, path, want))
    for name, _ in servers:
        values = sorted(samples[name])
        median = values[len(values) // 2]
        p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
        print("%s %.3f %.3f %d" % (name, median * 1000, p99 * 1000, len(values)))


if __name__ == "__main__":
    main()

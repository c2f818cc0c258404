#!/usr/bin/env python3
"""Peers of the forwarding tests, each bounded in time.

echo [ADDRESS]            listen on 127.0.0.1:0 (or ADDRESS:0), print "PORT n", echo every connection
echo-die N                as echo, but the process kills itself (SIGKILL) after N bytes
client PORT N [RATE [HOST:PORT]]  send a command header naming HOST:PORT (in two writes),
                          then N random bytes, read them back, print "OK n sha" or "FAIL why";
                          RATE (bytes per second) paces the sending
client-die PORT N         send N bytes, then the process kills itself (SIGKILL)
hello PORT UID N          park a tunnel with a NAT-client hello on PORT; print the control header
                          the forwarder writes, then "USER" and the first N user bytes, hex
user PORT TEXT            connect, send TEXT, keep the connection until the peer closes
tls-user PORT TEXT        send the line TEXT through "openssl s_client" to PORT, print the first line
                          that comes back, then end the client
udp PORT N                send N datagrams from one socket, print "GOT k" replies
"""
import hashlib
import os
import signal
import socket
import sys
import threading
import time

signal.alarm(300)  # never outlive a test


def out(*parts):
    try:
        print(*parts, flush=True)
    except BrokenPipeError:
        os._exit(0)  # the test has stopped reading


def serve(die_after=None, address="127.0.0.1"):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 0))
    listener.listen(512)
    out("PORT", listener.getsockname()[1], os.getpid())
    total = [0]

    def one(conn):
        try:
            while True:
                data = conn.recv(262144)
                if not data:
                    break
                conn.sendall(data)
                total[0] += len(data)
                if die_after is not None and total[0] >= die_after:
                    os.kill(os.getpid(), signal.SIGKILL)
        except OSError:
            pass
        conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def client(port, n, rate=0, target=None):
    payload = os.urandom(min(n, 1 << 20))
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    if target:
        # A command header naming the target, split over two writes in the middle of its GUID.
        host, tport = target.rsplit(":", 1)
        head = bytes.fromhex("386956657535464693037AEB65B03E38") + host.encode() + b"\0" + tport.encode() + b"\0"
        sock.sendall(head[:7])
        time.sleep(0.2)
        sock.sendall(head[7:])
    sent_hash = hashlib.sha256()
    got_hash = hashlib.sha256()
    err = []

    def sender():
        try:
            left = n
            start = time.monotonic()
            sent = 0
            while left > 0:
                piece = payload[: min(left, 65536)]
                sock.sendall(piece)
                sent_hash.update(piece)
                left -= len(piece)
                sent += len(piece)
                if rate:
                    ahead = sent / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError as e:
            err.append("send " + str(e))

    t = threading.Thread(target=sender)
    t.start()
    got = 0
    try:
        while got < n:
            data = sock.recv(262144)
            if not data:
                break
            got_hash.update(data)
            got += len(data)
    except OSError as e:
        err.append("recv " + str(e))
    t.join()
    if err or got != n or sent_hash.digest() != got_hash.digest():
        out("FAIL", got, ";".join(err))
    else:
        out("OK", got, got_hash.hexdigest())


def client_die(port, n):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(os.urandom(n))
    time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGKILL)


def read_cstring(sock):
    data = b""
    while not data.endswith(b"\0"):
        piece = sock.recv(1)
        if not piece:
            raise OSError("closed")
        data += piece
    return data[:-1].decode()


def hello(port, uid, n):
    guid = bytes.fromhex("6AC6F5455905184A89F35224EC6EF982")
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.sendall(guid + uid.encode() + b"\0" + b"s1\0" + b"portforward\0")
    out("PARKED")
    head = b""
    while len(head) < 16:
        piece = sock.recv(16 - len(head))
        if not piece:
            out("FAIL closed")
            return
        head += piece
    out("HEADER", head.hex().upper(), read_cstring(sock), read_cstring(sock))
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            break
        data += piece
    out("USER", data.decode(errors="replace"))
    sock.sendall(b"reply:" + data)
    time.sleep(1)


def user(port, text):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.sendall(text.encode())
    # The first answer may take long on a busy machine (a TLS server behind the forward shakes
    # hands first); the connection ends 3 s after the last one.
    sock.settimeout(60)
    data = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            data += piece
            sock.settimeout(3)
            out("GOT", piece.decode(errors="replace"))
    except OSError:
        pass
    out("END")


def tls_user(port, text):
    import subprocess
    proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-quiet"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        proc.stdin.write((text + "\n").encode())
        proc.stdin.flush()
        # -quiet keeps the client on after its input; it is ended once the answer came (or the
        # alarm ends all).
        line = proc.stdout.readline()
        out(line.decode(errors="replace").rstrip("\r\n") if line else "END")
    finally:
        proc.kill()
        proc.wait()


def udp(port, n):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(5)
    got = 0
    for i in range(n):
        sock.sendto(("dgram %d" % i).encode(), ("127.0.0.1", port))
        try:
            data, _ = sock.recvfrom(65536)
            if data == ("dgram %d" % i).encode():
                got += 1
        except OSError:
            pass
    out("GOT", got)


def udp_echo():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    out("PORT", sock.getsockname()[1], os.getpid())
    peers = set()

    while True:
        data, addr = sock.recvfrom(65536)
        sock.sendto(data, addr)


def many(port, n, seconds):
    # n connections to port, held for the given time. One that the server accepts and ends at once
    # (it has no descriptor for the connection's other side) may meet the server's reset in its
    # own connect: it was taken all the same and counts, as ended. A refused connect (nothing
    # listens) fails.
    socks = []
    ended = 0
    for _ in range(n):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            ended += 1
    out("OPEN", len(socks) + ended, os.getpid())
    time.sleep(seconds)
    for s in socks:
        s.close()
    out("CLOSED")


mode = sys.argv[1]
if mode == "echo":
    serve(None, sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1")
elif mode == "echo-die":
    serve(int(sys.argv[2]))
elif mode == "client":
    client(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0,
           sys.argv[5] if len(sys.argv) > 5 else None)
elif mode == "client-die":
    client_die(int(sys.argv[2]), int(sys.argv[3]))
elif mode == "hello":
    hello(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
elif mode == "user":
    user(int(sys.argv[2]), sys.argv[3])
elif mode == "tls-user":
    tls_user(int(sys.argv[2]), sys.argv[3])
elif mode == "udp":
    udp(int(sys.argv[2]), int(sys.argv[3]))
elif mode == "many":
    many(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
elif mode == "udp-echo":
    udp_echo()

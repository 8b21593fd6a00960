#!/usr/bin/env python3
"""The streaming tests' misbehaving HTTP peer, on 127.0.0.1 only.

GET /MODE/PATH answers from OUTDIR/www/PATH:
  good            206 with the range asked for (200 and the whole file without one)
  drop            206 announcing the range, half of it, then the connection closes
  short           206 with half the range, announced as such
  wrong           206 with the range, its first byte changed
  endless         206 with the range and then bytes without end, no length
  ignore          200 and the whole file, whatever the range
  stall           206 announcing the range, 10 bytes, then silence (at most 30 s)
  s404, s500      that status
  part0bad        404 for a PATH ending in ".0", else good
  flaky-N         500 for the first N requests of this URL, then good
  corrupt-O       good, with the byte at file offset O changed
  corruptonce-O   corrupt-O for the first answer of this URL that holds O, then good
  quit            stops the peer (and lighttpd with it)
Every request is appended to OUTDIR/peer.log as "MODE PATH RANGE".

Usage: StreamPeer.py OUTDIR PORT LIFETIME.
"""
import os
import signal
import socket
import sys
import threading
import time

OUT = sys.argv[1]
PORT = int(sys.argv[2])
LIFETIME = float(sys.argv[3])
stop = threading.Event()
counts = {}
corrupted = set()  # URLs whose first answer covering the offset was corrupt
lock = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def send_head(conn, status, length=None, extra=()):
    head = "HTTP/1.1 %d Test\r\nConnection: close\r\n" % status
    if length is not None:
        head += "Content-Length: %d\r\n" % length
    for line in extra:
        head += line + "\r\n"
    conn.sendall(head.encode() + b"\r\n")


def handle(conn):
    head = read_head(conn)
    if head is None:
        return
    lines = head.split("\r\n")
    target = lines[0].split(" ")[1]
    asked = None
    for line in lines[1:]:
        if line.lower().startswith("range:"):
            spec = line.split("=", 1)[1].strip()
            first, last = spec.split("-")
            asked = (int(first), int(last))
    parts = target.lstrip("/").split("/", 1)
    mode = parts[0]
    path = parts[1] if len(parts) > 1 else ""
    with lock:
        with open(os.path.join(OUT, "peer.log"), "a") as log:
            log.write("%s %s %s\n" % (mode, path, "%d-%d" % asked if asked else "-"))
        counts[target] = counts.get(target, 0) + 1
        seen = counts[target]
    if mode == "quit":
        send_head(conn, 200, 3)
        conn.sendall(b"bye")
        stop.set()
        return
    if mode in ("s404", "s500"):
        send_head(conn, int(mode[1:]), 0)
        return
    if mode == "part0bad" and path.endswith(".0"):
        send_head(conn, 404, 0)
        return
    if mode.startswith("flaky-") and seen <= int(mode.split("-")[1]):
        send_head(conn, 500, 0)
        return
    try:
        with open(os.path.join(OUT, "www", path), "rb") as f:
            data = f.read()
    except OSError:
        send_head(conn, 404, 0)
        return
    corrupt = None
    if mode.startswith("corrupt-") or mode.startswith("corruptonce-"):
        corrupt = int(mode.split("-")[1])
        covered = asked is None or asked[0] <= corrupt <= asked[1]
        if mode.startswith("corruptonce-"):
            with lock:
                if not covered or target in corrupted:
                    corrupt = None
                else:
                    corrupted.add(target)
    if corrupt is not None and corrupt < len(data):
        data = data[:corrupt] + bytes([data[corrupt] ^ 0xFF]) + data[corrupt + 1:]
    if mode == "ignore" or asked is None:
        send_head(conn, 200, len(data))
        conn.sendall(data)
        return
    first, last = asked
    body = data[first:last + 1]
    if mode == "drop":
        send_head(conn, 206, len(body))
        conn.sendall(body[: len(body) // 2])
    elif mode == "short":
        send_head(conn, 206, len(body) // 2)
        conn.sendall(body[: len(body) // 2])
    elif mode == "wrong":
        send_head(conn, 206, len(body))
        conn.sendall(bytes([body[0] ^ 0x55]) + body[1:])
    elif mode == "endless":
        send_head(conn, 206)
        conn.sendall(body)
        deadline = time.time() + 30
        while not stop.is_set() and time.time() < deadline:
            conn.sendall(b"e" * 16384)
    elif mode == "stall":
        send_head(conn, 206, len(body))
        conn.sendall(body[:10])
        stop.wait(30)
    else:
        send_head(conn, 206, len(body))
        conn.sendall(body)


def guarded(conn):
    try:
        conn.settimeout(60)
        handle(conn)
    except Exception:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", PORT))
    s.listen(64)
    s.settimeout(0.5)
    started = time.time()
    while not stop.is_set() and time.time() - started < LIFETIME:
        try:
            conn, _ = s.accept()
        except socket.timeout:
            continue
        threading.Thread(target=guarded, args=(conn,), daemon=True).start()
    stop.set()
    pid = os.environ.get("LIGHTTPD_PID")
    if pid:
        try:
            with open("/proc/%d/cmdline" % int(pid), "rb") as f:
                if b"lighttpd" in f.read():
                    os.kill(int(pid), signal.SIGTERM)
        except (OSError, ValueError):
            pass
    time.sleep(0.6)


if __name__ == "__main__":
    main()

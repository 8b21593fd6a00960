#!/usr/bin/env python3
"""The streaming tests' misbehaving HTTP peer, on 127.0.0.1 only.

GET /MODE/PATH answers from OUTDIR/www/PATH:
  good            206 with the range asked for (200 and the whole file without one)
  drop            206 announcing the range, half of it, then the connection closes
  short           206 announcing the range, with a length and a body of half of it
  wrong           206 with the range, its first byte changed
  endless         206 with the range and then bytes without end, no length
  ignore          200 and the whole file, whatever the range
  stall           206 announcing the range, 10 bytes, then silence (at most 30 s)
  drip            206 announcing the range, then one byte every 20 ms (at most 30 s)
  driphead        the head of a good answer, padded, one byte every 20 ms (at most 30 s)
  badrange        206 with the bytes asked for under a Content-Range one byte later
  s404, s500      that status
  part0bad        404 for a PATH ending in ".0", else good
  flaky-N         500 for the first N requests of this URL, then good
  corrupt-O       good, with the byte at file offset O changed
  corruptonce-O   corrupt-O for the first answer of this URL that holds O, then good
  invertonce-O    as corruptonce-O, with every byte of that answer changed
  delay-N         good, each answer N ms late
  quit            stops the peer (and lighttpd with it)
Good answers keep the connection open for the next request (HTTP/1.1), the
others close it. Every request is appended to OUTDIR/peer.log as
"MODE PATH RANGE CONNECTION", the last a number per connection.

Usage: StreamPeer.py OUTDIR PORT LIFETIME.
"""
import itertools
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../TestSupport"))
from Servers import stop_lighttpd  # noqa: E402

OUT = sys.argv[1]
PORT = int(sys.argv[2])
LIFETIME = float(sys.argv[3])
SLOW_LIMIT = 30  # no stall or drip may hold a test longer than this
DRIP = 0.02  # well inside any receive time-out, so only a deadline ends it
PIECE = 1 << 20
stop = threading.Event()
counts = {}
corrupted = set()  # URLs whose first answer covering the offset was corrupt
connections = itertools.count(1)
lock = threading.Lock()


class Closed(Exception):
    pass


def read_head(conn, pending):
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise Closed()
        data += chunk
        if len(data) > 65536:
            raise Closed()
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def head_bytes(status, length=None, extra=(), keep=False):
    head = "HTTP/1.1 %d Test\r\nConnection: %s\r\n" % (status, "keep-alive" if keep else "close")
    if length is not None:
        head += "Content-Length: %d\r\n" % length
    for line in extra:
        head += line + "\r\n"
    return head.encode() + b"\r\n"


def send_head(conn, status, length=None, extra=(), keep=False):
    conn.sendall(head_bytes(status, length, extra, keep))


def content_range(first, last, total):
    return "Content-Range: bytes %d-%d/%d" % (first, last, total)


def read_bytes(path, first, count):
    with open(path, "rb") as f:
        f.seek(first)
        return f.read(count)


def send_file(conn, path, first, count, corrupt, invert=False):
    """count bytes of the file from first, in pieces, with the corrupt offset
    (or every byte) changed."""
    with open(path, "rb") as f:
        f.seek(first)
        at = first
        while count > 0:
            data = f.read(min(PIECE, count))
            if not data:
                raise Closed()
            if invert:
                data = bytes(b ^ 0xFF for b in data)
            elif corrupt is not None and at <= corrupt < at + len(data):
                i = corrupt - at
                data = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
            conn.sendall(data)
            at += len(data)
            count -= len(data)


def slowly(conn, data):
    deadline = time.time() + SLOW_LIMIT
    for i in range(len(data)):
        if stop.wait(DRIP) or time.time() > deadline:
            return
        conn.sendall(data[i:i + 1])


def answer(conn, head, number):
    """One answer; True when the connection may carry another request."""
    lines = head.split("\r\n")
    target = lines[0].split(" ")[1]
    asked = None
    wants_close = False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "range":
            first, last = value.split("=", 1)[1].strip().split("-")
            asked = (int(first), int(last))
        elif name == "connection" and value.strip().lower() == "close":
            wants_close = True
    parts = target.lstrip("/").split("/", 1)
    mode = parts[0]
    path = parts[1] if len(parts) > 1 else ""
    with lock:
        with open(os.path.join(OUT, "peer.log"), "a") as log:
            log.write("%s %s %s %d\n" % (mode, path, "%d-%d" % asked if asked else "-", number))
        counts[target] = counts.get(target, 0) + 1
        seen = counts[target]
    if mode == "quit":
        send_head(conn, 200, 3)
        conn.sendall(b"bye")
        stop.set()
        return False
    if mode in ("s404", "s500"):
        send_head(conn, int(mode[1:]), 0)
        return False
    if mode == "part0bad" and path.endswith(".0"):
        send_head(conn, 404, 0)
        return False
    if mode.startswith("flaky-") and seen <= int(mode.split("-")[1]):
        send_head(conn, 500, 0)
        return False
    if mode.startswith("delay-"):
        stop.wait(int(mode.split("-")[1]) / 1000.0)
    full = os.path.join(OUT, "www", path)
    try:
        total = os.path.getsize(full)
    except OSError:
        send_head(conn, 404, 0)
        return False
    corrupt = None
    once = mode.startswith("corruptonce-") or mode.startswith("invertonce-")
    if mode.startswith("corrupt-") or once:
        corrupt = int(mode.split("-")[1])
        covered = asked is None or asked[0] <= corrupt <= asked[1]
        if once:
            with lock:
                if not covered or target in corrupted:
                    corrupt = None
                else:
                    corrupted.add(target)
    keep = not wants_close
    if mode == "ignore" or asked is None:
        send_head(conn, 200, total, keep=keep and mode != "ignore")
        send_file(conn, full, 0, total, corrupt)
        return keep and mode != "ignore"
    first, last = asked
    last = min(last, total - 1)
    if first > last:
        send_head(conn, 416, 0, ["Content-Range: bytes */%d" % total])
        return False
    length = last - first + 1
    announced = content_range(first, last, total)
    if mode == "drop":
        send_head(conn, 206, length, [announced])
        conn.sendall(read_bytes(full, first, length // 2))
    elif mode == "short":
        send_head(conn, 206, length // 2, [announced])
        conn.sendall(read_bytes(full, first, length // 2))
    elif mode == "wrong":
        body = read_bytes(full, first, length)
        send_head(conn, 206, length, [announced])
        conn.sendall(bytes([body[0] ^ 0x55]) + body[1:])
    elif mode == "endless":
        send_head(conn, 206, None, [announced])
        conn.sendall(read_bytes(full, first, length))
        deadline = time.time() + SLOW_LIMIT
        while not stop.is_set() and time.time() < deadline:
            conn.sendall(b"e" * 16384)
    elif mode == "stall":
        send_head(conn, 206, length, [announced])
        conn.sendall(read_bytes(full, first, 10))
        stop.wait(SLOW_LIMIT)
    elif mode == "drip":
        send_head(conn, 206, length, [announced])
        slowly(conn, read_bytes(full, first, length))
    elif mode == "driphead":
        slowly(conn, head_bytes(206, length, [announced, "X-Pad: " + "p" * 4000]))
        conn.sendall(read_bytes(full, first, length))
    elif mode == "badrange":
        send_head(conn, 206, length, [content_range(first + 1, last + 1, total)])
        conn.sendall(read_bytes(full, first, length))
    else:
        send_head(conn, 206, length, [announced], keep=keep)
        send_file(conn, full, first, length, corrupt, mode.startswith("invertonce-") and corrupt is not None)
        return keep
    return False


def guarded(conn):
    number = next(connections)
    try:
        conn.settimeout(60)
        pending = b""
        while not stop.is_set():
            head, pending = read_head(conn, pending)
            if not answer(conn, head, number):
                break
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
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=guarded, args=(conn,), daemon=True).start()
    stop.set()
    stop_lighttpd()


if __name__ == "__main__":
    main()

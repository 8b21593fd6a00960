#!/usr/bin/env python3
"""A repair server that misbehaves on request, on 127.0.0.1 only.

  RepairPeers.py OUTDIR LIFETIME

The client is given the server name "127.0.0.1:PORT/MODE/MD5HEX", so every
request it makes starts with /MODE/MD5HEX/repair/Packed/. An index request
(".../0/xx.IDX") is answered with five entries, the first for MD5HEX with the
data file "data.bin" (plain bytes, B = 0) at position 4096, unless MODE names
an index fault; a data request unless MODE names a data fault:

  index-norange  200 with the whole 480,000-byte index from byte 0
  index-short    240 bytes announced, 100 sent, then the connection closes
  index-endless  206 without a length, bytes for ever
  index-100      206 with 100 bytes (the MD5 starts at byte 96)
  index-nonul    the data file name is 20 bytes without a NUL
  index-space    the data file name holds a space
  index-404, index-500, data-404, data-500
  index-stall    10 of 240 bytes, then silence (at most 30 s)
  index-badrange the entries under a Content-Range one byte later
  data-norange   200 with 1,000,000 bytes from byte 0
  data-short     half the asked bytes, then the connection closes
  data-endless   206 without a length, bytes for ever
  data-stall     10 bytes, then silence
  data-drip      the asked bytes one every 20 ms (at most 30 s)

Every 206 answer names its bytes in a Content-Range, as a server must.

Writes OUTDIR/repairpeer.txt ("repairpeer PORT") once it listens; stops after
LIFETIME seconds or on GET /quit, and takes the lighttpd of LIGHTTPD_PID with
it.
"""
import os
import re
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../TestSupport"))
from Servers import stop_lighttpd  # noqa: E402

OUT = sys.argv[1]
LIFETIME = float(sys.argv[2])
STALL_LIMIT = 30
stop = threading.Event()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk or len(data) > 65536:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def send(conn, status, body=b"", length=None, extra=None):
    head = "HTTP/1.1 %d Test\r\nConnection: close\r\n" % status
    if extra:
        head += extra + "\r\n"
    if length is not False:
        head += "Content-Length: %d\r\n" % (len(body) if length is None else length)
    conn.sendall(head.encode() + b"\r\n" + body)


def answered(first, last, total="*"):
    return "Content-Range: bytes %d-%d/%s" % (first, last, total)


def endless(conn, first, last):
    conn.sendall(("HTTP/1.1 206 Test\r\nConnection: close\r\n%s\r\n\r\n" % answered(first, last)).encode())
    block = bytes(range(256)) * 256
    while not stop.is_set():
        conn.sendall(block)


def stall(conn, length, extra):
    send(conn, 206, b"s" * 10, length, extra)
    stop.wait(STALL_LIMIT)


def drip(conn, body, extra):
    send(conn, 206, b"", len(body), extra)
    for i in range(len(body)):
        if stop.wait(0.02):
            return
        conn.sendall(body[i:i + 1])


def index_entry(digest, name, block=0, position=4096):
    return digest + struct.pack("<II", position, 0) + name.ljust(20, b"\0")[:20] + struct.pack("<I", block)


def handle(conn):
    head = read_head(conn)
    if head is None:
        return
    path = head.split(" ")[1]
    if path == "/quit":
        send(conn, 200, b"bye")
        stop.set()
        return
    match = re.match(r"^/([a-z0-9-]+)/([0-9a-f]{32})/repair/Packed/(.*)$", path)
    if not match:
        send(conn, 404)
        return
    mode, digest, rest = match.group(1), bytes.fromhex(match.group(2)), match.group(3)
    found = re.search(r"bytes=(\d+)-(\d+)", head)
    first, last = (int(found.group(1)), int(found.group(2))) if found else (0, 0)
    count = last - first + 1
    asked = answered(first, last)
    other = bytes(15) + b"\x01"
    if rest.endswith(".IDX"):
        entries = [index_entry(digest, b"data.bin")] + [index_entry(other, b"x.bin")] * 4
        if mode == "index-norange":
            table = bytearray(480000)
            table[first:first + 48] = entries[0]
            send(conn, 200, bytes(table))
        elif mode == "index-short":
            send(conn, 206, b"".join(entries)[:100], 240, asked)
        elif mode == "index-endless":
            endless(conn, first, last)
        elif mode == "index-100":
            # An index that ends 100 bytes in: the answer is cut at its end.
            send(conn, 206, (index_entry(other, b"x.bin") * 2 + digest)[:100], None,
                 answered(first, first + 99, first + 100))
        elif mode == "index-nonul":
            send(conn, 206, index_entry(digest, b"A" * 20) + b"".join(entries[1:]), None, asked)
        elif mode == "index-space":
            send(conn, 206, index_entry(digest, b"bad name.dat") + b"".join(entries[1:]), None, asked)
        elif mode in ("index-404", "index-500"):
            send(conn, int(mode[-3:]), b"no")
        elif mode == "index-stall":
            stall(conn, 240, asked)
        elif mode == "index-badrange":
            send(conn, 206, b"".join(entries), None, answered(first + 1, last + 1))
        else:
            send(conn, 206, b"".join(entries), None, asked)
        return
    if rest != "data.bin":
        send(conn, 404, b"no such data file")
    elif mode == "data-norange":
        send(conn, 200, b"n" * 1000000)
    elif mode == "data-short":
        send(conn, 206, b"h" * (count // 2), count, asked)
    elif mode == "data-endless":
        endless(conn, first, last)
    elif mode in ("data-404", "data-500"):
        send(conn, int(mode[-3:]), b"no")
    elif mode == "data-stall":
        stall(conn, count, asked)
    elif mode == "data-drip":
        drip(conn, b"d" * count, asked)
    else:
        send(conn, 206, b"d" * count, None, asked)


def guarded(conn):
    try:
        handle(conn)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(32)
    sock.settimeout(0.5)
    with open(os.path.join(OUT, "repairpeer.tmp"), "w") as f:
        f.write("repairpeer %d\n" % sock.getsockname()[1])
    os.replace(os.path.join(OUT, "repairpeer.tmp"), os.path.join(OUT, "repairpeer.txt"))
    threading.Timer(LIFETIME, stop.set).start()
    while not stop.is_set():
        try:
            conn, _ = sock.accept()
        except socket.timeout:
            continue
        conn.settimeout(60)
        threading.Thread(target=guarded, args=(conn,), daemon=True).start()
    stop_lighttpd()
    os._exit(0)


main()

#!/usr/bin/env python3
"""Scripted peers of the network tests, all on 127.0.0.1 only.

  http      an HTTP server that misbehaves on request (see HttpHandler)
  https     the same behind TLS with a self-signed certificate
  launcher  a fake launcher for the request/reply channel (see LauncherPeer)
  refusing  a launcher that answers the start handshake with id 5
  hasty     a launcher that sends a 53-byte header right after the handshake

Usage: TestPeers.py OUTDIR LIFETIME [CERT KEY]. Writes OUTDIR/peers.txt
("name port" lines) once every server listens. Stops by itself after
LIFETIME seconds, or at once on GET /quit; with LIGHTTPD_PID set it takes that
server down with it.
"""
import os
import ssl
import struct
import sys
import threading
import time

from CommFrames import HEADER, header, listener, recv_frame, send_frame, serve

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../TestSupport"))
from Servers import stop_lighttpd  # noqa: E402

OUT = sys.argv[1]
LIFETIME = float(sys.argv[2])
STALL_LIMIT = 30  # no single stall may hold a test longer than this
stop = threading.Event()


# ---- HTTP -------------------------------------------------------------------

def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"


def answer(conn, status, body=b"", headers=(), length=None):
    head = "HTTP/1.1 %d Test\r\nConnection: close\r\n" % status
    for h in headers:
        head += h + "\r\n"
    if length is None:
        length = len(body)
    if status not in (204, 304):
        head += "Content-Length: %d\r\n" % length
    conn.sendall(head.encode() + b"\r\n" + body)


def HttpHandler(conn):
    """/status/N  answer N; /stall/S  10 of 100 bytes, S seconds of silence,
    the rest; /short  100 of 1000 bytes, then close; /huge  the same of 5000000000; /trickle  60000 bytes in
    6000-byte pieces 50 ms apart; /nocontent  a 204 that sends a body all
    the same; /endless  a body without a length that never ends, as fast as
    it is read; /drip  one that never ends, 1024 bytes every 50 ms (both
    end after STALL_LIMIT seconds); any path ending in "echo"  the request
    head as the body; /quit  stop every peer."""
    head = read_head(conn)
    if head is None:
        return
    path = head.split(b" ")[1].decode()
    if path.startswith("/status/"):
        code = int(path.split("/")[2])
        answer(conn, code, b"" if code in (204, 304) else b"status %d" % code)
    elif path.startswith("/stall/"):
        seconds = min(float(path.split("/")[2]), STALL_LIMIT)
        answer(conn, 200, b"x" * 10, length=100)
        stop.wait(seconds)
        conn.sendall(b"y" * 90)
    elif path == "/short":
        answer(conn, 200, b"s" * 100, length=1000)
    elif path == "/huge":
        answer(conn, 200, b"h" * 100, length=5000000000)
    elif path == "/trickle":
        answer(conn, 200, b"", length=60000)
        for i in range(10):
            time.sleep(0.05)
            conn.sendall(bytes([65 + i]) * 6000)
    elif path == "/nocontent":
        conn.sendall(b"HTTP/1.1 204 Test\r\nConnection: close\r\nContent-Length: 14\r\n\r\nnot for a text")
    elif path in ("/endless", "/drip"):
        conn.sendall(b"HTTP/1.1 200 Test\r\nConnection: close\r\n\r\n")
        piece = b"e" * (65536 if path == "/endless" else 1024)
        end = time.time() + STALL_LIMIT
        while time.time() < end and not stop.is_set():
            conn.sendall(piece)
            if path == "/drip":
                stop.wait(0.05)
    elif path.endswith("echo"):
        answer(conn, 200, head, headers=("Content-Type: text/plain",))
    elif path == "/quit":
        answer(conn, 200, b"bye")
        stop.set()
    else:
        answer(conn, 404, b"no such test")


# ---- Request/reply channel ----------------------------------------------------

def launcher(conn, handshake_id, hasty=False):
    first = recv_frame(conn, 52)
    fields = list(HEADER.unpack(first.ljust(52, b"\0")))
    if fields[3] != 0x7000:
        return
    fields[3] = handshake_id
    send_frame(conn, HEADER.pack(*fields))
    if hasty:
        send_frame(conn, header(0x9002) + b"!")
        stop.wait(10)
    if handshake_id != 0 or hasty:
        return
    seen = []
    while True:
        fields = HEADER.unpack(recv_frame(conn, 52).ljust(52, b"\0"))
        msg_id, request_id, body_length = fields[3], fields[12], fields[14]
        body = recv_frame(conn) if body_length else b""
        seen.append("%x:%d:%d" % (msg_id, request_id, len(body)))
        LauncherPeer(conn, msg_id, request_id, body, seen)


def LauncherPeer(conn, msg_id, request_id, body, seen):
    """0x8001 is answered by 0x7001 with status 0, and 0x8002 by 0x7001
    carrying the request's body back; 0x9000 sends the ids seen so far to the
    handler (body "id:request:bodylength ..."); 0x9001 sends the handler a
    message with a 10-byte body, followed by a 6-byte header frame; 0x9002 a
    53-byte header frame; 0x9003 a header announcing 0xFFFFFFFF body bytes;
    0x9004 a header announcing 100 body bytes and a body frame of 10; 0x9005
    sends a reply to request 1 as if late, 0x9006 closes the connection.
    Anything else is left unanswered."""
    if msg_id == 0x8001:
        send_frame(conn, header(0x7001, request_id, flags=2))
    elif msg_id == 0x8002:
        send_frame(conn, header(0x7001, request_id, flags=2, body_length=len(body)))
        if body:
            send_frame(conn, body)
    elif msg_id == 0x9000:
        text = " ".join(seen).encode()
        send_frame(conn, header(0x9000, 0, body_length=len(text)))
        send_frame(conn, text)
    elif msg_id == 0x9001:
        send_frame(conn, header(0x9001, 150, args=(1, 2, 3, 4, 5, 6, 7), body_length=10))
        send_frame(conn, b"0123456789")
        send_frame(conn, struct.pack("<BBHH", 0, 0, 0, 0x9011))
    elif msg_id == 0x9002:
        send_frame(conn, header(0x9002) + b"!")
    elif msg_id == 0x9003:
        send_frame(conn, header(0x9003, body_length=0xFFFFFFFF))
    elif msg_id == 0x9004:
        send_frame(conn, header(0x9004, body_length=100))
        send_frame(conn, b"abcdefghij")
    elif msg_id == 0x9005:
        send_frame(conn, header(0x7001, 1, flags=2, args=(77, 0, 0, 0, 0, 0, 0)))
    elif msg_id == 0x9006:
        raise EOFError


def main():
    servers = {name: listener() for name in ("http", "https", "launcher", "refusing", "hasty")}
    wrap = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        wrap = lambda conn: context.wrap_socket(conn, server_side=True)
    handlers = {
        "http": (HttpHandler, None),
        "https": (HttpHandler, wrap),
        "launcher": (lambda c: launcher(c, 0), None),
        "refusing": (lambda c: launcher(c, 5), None),
        "hasty": (lambda c: launcher(c, 0, hasty=True), None),
    }
    for name, sock in servers.items():
        handler, w = handlers[name]
        threading.Thread(target=serve, args=(sock, handler, stop, w), daemon=True).start()
    with open(os.path.join(OUT, "peers.tmp"), "w") as f:
        for name, sock in servers.items():
            f.write("%s %d\n" % (name, sock.getsockname()[1]))
    os.rename(os.path.join(OUT, "peers.tmp"), os.path.join(OUT, "peers.txt"))
    stop.wait(LIFETIME)
    stop.set()
    stop_lighttpd()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fake launchers of the launcher link's tests, on 127.0.0.1 only.

  accepting          answers the hello (0x8001) and each completion (0x8002)
                     with 0x7001 {0}
  refusing-hello     answers the hello with 0x7001 {1}
  launcher-control   HTTP/1.0 requests that drive the others:
               GET /log/NAME         what NAME's latest connection carried,
                                     one message a line (below), then "end"
                                     once it has closed
               GET /count/NAME       NAME's connections so far
               GET /send/NAME/ID     message ID (hexadecimal) to NAME's
                                     latest connection; /send/NAME/ID/reply
                                     asks for a reply
               GET /close/NAME       ends what NAME's latest connection
                                     sends (a half close, so that nothing
                                     sent meanwhile resets it); its "end"
                                     then tells that the installer has
                                     closed its side
               GET /quit             stops every peer

A message is recorded as "ID ARG0 ARG1 FLAGS BODY": the id and the flags in
hexadecimal, the arguments in decimal, the body in hexadecimal ("-" for
none); a frame that cannot be parsed as "bad frame". Each connection's
lines also go to OUTDIR/NAME-N.log.

Usage: LauncherPeers.py OUTDIR LIFETIME. Writes OUTDIR/launchers.txt
("name port" lines) once every server listens. Stops by itself after
LIFETIME seconds, or at once on GET /quit.
"""
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../core/Source/System/Net"))
from CommFrames import WANTS_REPLY, answer_handshake, header, listener, recv_message, reply, serve  # noqa: E402

OUT = sys.argv[1]
LIFETIME = float(sys.argv[2])
stop = threading.Event()
lock = threading.Lock()
connections = {}  # name -> list of Connection


class Connection:
    def __init__(self, name, conn, serial):
        self.conn = conn
        self.lines = []
        self.closed = False
        self.send_lock = threading.Lock()
        self.path = os.path.join(OUT, "%s-%d.log" % (name, serial))

    def record(self, line):
        with lock:
            self.lines.append(line)
        with open(self.path, "a") as f:
            f.write(line + "\n")

    def send(self, data):
        with self.send_lock:
            self.conn.sendall(data)


def describe(fields, body):
    return "%04x %d %d %x %s" % (fields[3], fields[5], fields[6], fields[1], body.hex() if body else "-")


def launcher(name, hello_status):
    def handle(conn):
        with lock:
            serial = len(connections.setdefault(name, [])) + 1
            record = Connection(name, conn, serial)
            connections[name].append(record)
        # An installer may say nothing for long while its run is held.
        conn.settimeout(None)
        try:
            if not answer_handshake(conn):
                return
            while not stop.is_set():
                try:
                    fields, body = recv_message(conn)
                except (EOFError, OSError):
                    break
                except struct.error:
                    record.record("bad frame")
                    break
                record.record(describe(fields, body))
                if fields[3] in (0x8001, 0x8002) and fields[1] & WANTS_REPLY:
                    status = hello_status if fields[3] == 0x8001 else 0
                    with record.send_lock:
                        reply(conn, fields, status)
        finally:
            record.closed = True
            record.record("end")
            try:
                conn.close()
            except OSError:
                pass
    return handle


def latest(name):
    with lock:
        found = connections.get(name, [])
        return found[-1] if found else None


def control(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 4096:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        parts = data.split(b" ")[1].decode().strip("/").split("/")
        text = "unknown"
        target = latest(parts[1]) if len(parts) > 1 else None
        if parts[0] == "quit":
            text = "bye"
            stop.set()
        elif parts[0] == "count" and len(parts) > 1:
            with lock:
                text = str(len(connections.get(parts[1], [])))
        elif parts[0] == "log" and target:
            with lock:
                text = "\n".join(target.lines)
        elif parts[0] == "send" and target and len(parts) > 2:
            wants = len(parts) > 3 and parts[3] == "reply"
            target.send(struct.pack("<I", 52) + header(int(parts[2], 16), 1 if wants else 150,
                                                      flags=WANTS_REPLY if wants else 0))
            text = "sent"
        elif parts[0] == "close" and target:
            try:
                target.conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            text = "closed"
        body = text.encode()
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    except Exception:
        pass
    finally:
        conn.close()


def main():
    servers = {"accepting": launcher("accepting", 0), "refusing-hello": launcher("refusing-hello", 1),
               "launcher-control": control}
    sockets = {name: listener() for name in servers}
    for name, sock in sockets.items():
        threading.Thread(target=serve, args=(sock, servers[name], stop), daemon=True).start()
    with open(os.path.join(OUT, "launchers.tmp"), "w") as f:
        for name, sock in sockets.items():
            f.write("%s %d\n" % (name, sock.getsockname()[1]))
    os.rename(os.path.join(OUT, "launchers.tmp"), os.path.join(OUT, "launchers.txt"))
    stop.wait(LIFETIME)
    stop.set()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A launcher that runs the installer hidden and hears its report.

  DemoLauncher.py [--port N] [--no-show] COMMAND...

Listens on 127.0.0.1 (port N, else one the system picks), starts COMMAND
(the installer, or a command that runs it, such as tools/wine-run and the
program) with --hiddenProcessing=1 --hiddenPort=PORT appended, and speaks
the launcher's side of the link: the hello (0x8001) and each completion
(0x8002) are answered 0x7001 {0}; at the first progress message it asks
once to show the progress window (0x8005, reply asked). Every message is
printed as it comes; an installer that hands over to a replacement opens a
second connection after the first one closes. Exits with the installer's
exit code.
"""
import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../core/Source/System/Net"))
from CommFrames import WANTS_REPLY, answer_handshake, header, listener, recv_message, reply, send_frame  # noqa: E402

TEXT_KINDS = {0: "status", 1: "message list", 3: "message list after a cancel"}
out = threading.Lock()
asked_to_show = threading.Event()


def say(connection, text):
    with out:
        print("launcher: [%d] %s" % (connection, text), flush=True)


def describe(fields, body):
    msg_id, flags, a0, a1 = fields[3], fields[1], fields[5], fields[6]
    if msg_id == 0x8001:
        return "hello %d %d" % (a0, a1)
    if msg_id == 0x8002:
        return "install complete"
    if msg_id == 0x8003:
        return "progress %d/%d (%.1f%%)" % (a0, a1, 100.0 * a0 / a1 if a1 else 0)
    if msg_id == 0x8004:
        text = body.rstrip(b"\0").decode("cp1252", "replace").replace("\n", " | ")
        flag = " (repair button)" if a1 and a0 != 0 else ""
        return "%s%s: %s" % (TEXT_KINDS.get(a0, "text kind %d" % a0), flag, text)
    if msg_id == 0x7001 and flags & 0x02:
        return "answer %d" % a0
    return "message 0x%04x {%d, %d}" % (msg_id, a0, a1)


def talk(conn, connection):
    send_lock = threading.Lock()
    try:
        if not answer_handshake(conn):
            say(connection, "no handshake")
            return
        while True:
            fields, body = recv_message(conn)
            say(connection, describe(fields, body))
            if fields[3] in (0x8001, 0x8002) and fields[1] & WANTS_REPLY:
                with send_lock:
                    reply(conn, fields)
            if fields[3] == 0x8003 and not asked_to_show.is_set():
                asked_to_show.set()
                say(connection, "asking to show the progress window")
                with send_lock:
                    send_frame(conn, header(0x8005, 1, flags=WANTS_REPLY))
    except (EOFError, OSError):
        pass
    finally:
        say(connection, "closed")
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--no-show", action="store_true", help="never ask to show the progress window")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if not options.command:
        parser.error("no command")
    if options.no_show:
        asked_to_show.set()
    sock = listener(options.port)
    port = sock.getsockname()[1]
    sock.settimeout(0.2)
    command = options.command + ["--hiddenProcessing=1", "--hiddenPort=%d" % port]
    print("launcher: listening on 127.0.0.1:%d, starting %s" % (port, " ".join(command)), flush=True)
    installer = subprocess.Popen(command)
    talks = []
    while installer.poll() is None:
        try:
            conn, _ = sock.accept()
        except OSError:
            continue
        conn.settimeout(None)
        talks.append(threading.Thread(target=talk, args=(conn, len(talks) + 1), daemon=True))
        talks[-1].start()
    code = installer.wait()
    for thread in talks:
        thread.join(5)
    print("launcher: the installer ended with code %d" % code, flush=True)
    sys.exit(code)


if __name__ == "__main__":
    main()

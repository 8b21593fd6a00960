"""What the python3 peers on 127.0.0.1 share (the network tests' scripted
servers, the installer's fake launchers, the demo launcher): a listening
socket and its accept loop, and the request/reply channel's framing. A
frame is a 4-byte little-endian length and that many bytes; a
message is a 52-byte header frame, then, when its body length is not 0, a
body frame.

Header fields, in HEADER's order: byte order, flags (1 wants a reply, 2 is a
reply), reserved, message id, reserved, seven 32-bit arguments, request id,
socket, body length, body address.
"""
import socket
import struct
import threading

HEADER = struct.Struct("<BBHHH7iIIII")  # 52 bytes, little-endian
WANTS_REPLY = 0x01
IS_REPLY = 0x02
HANDSHAKE = 0x7000
REPLY = 0x7001


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def recv_frame(conn, limit=1 << 20):
    (n,) = struct.unpack("<I", recv_exact(conn, 4))
    if n > limit:
        raise EOFError
    return recv_exact(conn, n)


def send_frame(conn, data):
    conn.sendall(struct.pack("<I", len(data)) + data)


def header(msg_id, request_id=0, flags=0, args=(0,) * 7, body_length=0):
    args = tuple(args) + (0,) * (7 - len(args))
    return HEADER.pack(0, flags, 0, msg_id, 0, *args, request_id, 0, body_length, 0)


def recv_message(conn):
    """One message: (fields of the header, body bytes). A short header frame
    counts as zero-padded, as the channel reads it."""
    fields = HEADER.unpack(recv_frame(conn, 52).ljust(52, b"\0"))
    body = recv_frame(conn) if fields[14] else b""
    return fields, body


def answer_handshake(conn, handshake_id=0):
    """Answers the client's start handshake with the same header under the
    id given (0 accepts). False when the first frame was no handshake."""
    fields = list(HEADER.unpack(recv_frame(conn, 52).ljust(52, b"\0")))
    if fields[3] != HANDSHAKE:
        return False
    fields[3] = handshake_id
    send_frame(conn, HEADER.pack(*fields))
    return True


def reply(conn, request_fields, status=0, body=b""):
    """The reply 0x7001 {status} to a message that wanted one."""
    send_frame(conn, header(REPLY, request_fields[12], flags=IS_REPLY, args=(status,), body_length=len(body)))
    if body:
        send_frame(conn, body)


def listener(port=0, backlog=32):
    """A socket listening on 127.0.0.1 (port 0: one the system picks) whose
    accept gives up every 0.5 s, so that a loop can see its stop."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(backlog)
    s.settimeout(0.5)
    return s


def serve(sock, handler, stop, wrap=None):
    """Accepts until the stop event is set; each connection (wrapped first,
    with a 60 s time-out) goes to the handler on a thread of its own and is
    closed after it, whatever it raised."""
    while not stop.is_set():
        try:
            conn, _ = sock.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        conn.settimeout(60)
        threading.Thread(target=_guarded, args=(handler, conn, wrap), daemon=True).start()


def _guarded(handler, conn, wrap):
    try:
        if wrap:
            conn = wrap(conn)
        handler(conn)
    except Exception:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass

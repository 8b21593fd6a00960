#!/bin/bash
# The peers of the network tests and the data they serve, on 127.0.0.1 only:
# Debian's lighttpd over a generated tree, socat capturing one connection's
# bytes, and the scripted peers of TestPeers.py. Each server stops by itself
# after $lifetime seconds (the scripted ones also on GET /quit, which the
# tests send when they end, and lighttpd with them). The tests find the
# ports in ports.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
lifetime=${VARDMOOR_NET_LIFETIME:-600}
mkdir -p "$out"
cd "$out"
out=$(pwd)

# The servers recorded in pids: only while that pid still runs one of them.
stop_recorded() {
    [ -f pids ] || return 0
    while read -r pid; do
        if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$out/"; then
            kill "$pid" 2>/dev/null || true
        fi
    done <pids
    sleep 1
}
stop_recorded  # an earlier run's
trap 'if [ $? != 0 ]; then stop_recorded; fi' EXIT
rm -f pids ports.txt peers.txt capture.bin
rm -rf www
mkdir www

# The tree lighttpd serves: a 5 MiB body, what md5sum says of it, the bytes
# 100 to 199 as dd gives them, a small text, and a file it may not read.
python3 -c "
import sys
sys.stdout.buffer.write(bytes(((i * 2654435761) >> 11) & 0xFF for i in range(5 << 20)))" >www/big.bin
md5sum www/big.bin | cut -d' ' -f1 >big.md5
dd if=www/big.bin of=range.bin bs=1 skip=100 count=100 status=none
printf 'small text\n' >www/small.txt
printf 'not for you\n' >www/secret.bin
deny=""
user=""
if [ "$(id -u)" != 0 ]; then
    chmod 000 www/secret.bin
elif runuser -u nobody -- test -r "$out/www/small.txt" 2>/dev/null; then
    # root reads everything: serve as nobody, so the mode bits decide.
    user='server.username = "nobody"'
    chmod 000 www/secret.bin
else
    # nobody cannot reach this folder: lighttpd refuses the file itself.
    deny='url.access-deny = ( "secret.bin" )'
fi

# Ports below the system's ephemeral range, so that no socket bound to port 0
# (the scripted peers', the clients') can take one before its server has it.
free_ports() {
    python3 -c "
import random, socket
ports = []
while len(ports) < $1:
    p = random.randrange(20000, 32000)
    s = socket.socket()
    try:
        s.bind(('127.0.0.1', p))
        if p not in ports: ports.append(p)
    except OSError:
        pass
    s.close()
print(' '.join(map(str, ports)))"
}
# Waits at most 5 s for a LISTEN socket on 127.0.0.1 at the port, without
# connecting to it (socat serves one connection only).
listening() {
    python3 - "$1" <<'EOF'
import sys, time
port = int(sys.argv[1])
deadline = time.time() + 5
while time.time() < deadline:
    with open("/proc/net/tcp") as f:
        if any(l.split()[1] == "0100007F:%04X" % port and l.split()[3] == "0A" for l in f.readlines()[1:]):
            sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
EOF
}
start() {  # a server in its own session, detached from this script's output
    setsid "$@" </dev/null >>"$out/servers.log" 2>&1 &
    echo $! >>pids
}
stop_last() {
    kill "$(tail -1 pids)" 2>/dev/null || true
}
: >servers.log

# Each server on a fresh port until one comes up (a port may be taken
# between the choice and the bind).
for attempt in 1 2 3; do
    read -r http_port < <(free_ports 1)
    cat >lighttpd.conf <<EOF
server.document-root = "$out/www"
server.bind = "127.0.0.1"
server.port = $http_port
server.modules += ( "mod_access" )
mimetype.assign = ( ".txt" => "text/plain", "" => "application/octet-stream" )
$user
$deny
EOF
    start timeout "$lifetime" lighttpd -D -f "$out/lighttpd.conf"
    if listening "$http_port"; then break; fi
    stop_last
    [ "$attempt" = 3 ] && { echo "lighttpd did not start: see servers.log" >&2; exit 1; }
done
lighttpd_pid=$(tail -1 pids)
# One connection's bytes, whole once the file appears.
for attempt in 1 2 3; do
    read -r capture_port < <(free_ports 1)
    start timeout "$lifetime" socat -u "TCP-LISTEN:$capture_port,bind=127.0.0.1,reuseaddr" \
        SYSTEM:"cat >$out/capture.tmp && mv $out/capture.tmp $out/capture.bin"
    if listening "$capture_port"; then break; fi
    stop_last
    [ "$attempt" = 3 ] && { echo "socat did not start: see servers.log" >&2; exit 1; }
done
read -r closed_port < <(free_ports 1)  # nothing listens there

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
    -subj /CN=127.0.0.1 >/dev/null 2>&1
export LIGHTTPD_PID=$lighttpd_pid
start python3 "$here/TestPeers.py" "$out/" "$lifetime" cert.pem key.pem
for i in $(seq 100); do
    [ -f peers.txt ] && break
    sleep 0.1
done
[ -f peers.txt ] || { echo "the scripted peers did not start: see servers.log" >&2; exit 1; }
{
    echo "lighttpd $http_port"
    echo "capture $capture_port"
    echo "closed $closed_port"
    cat peers.txt
} >ports.txt

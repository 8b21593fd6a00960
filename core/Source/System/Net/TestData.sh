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

. "$here/../../../TestSupport/Servers.sh"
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

: >servers.log

# Each server on a fresh port until one comes up (a port may be taken
# between the choice and the bind).
for attempt in 1 2 3; do
    read -r http_port < <(free_ports 1)
    cat >lighttpd.conf <<EOF
server.document-root = "$out/www"
server.bind = "127.0.0.1"
server.stat-cache-engine = "disable"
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

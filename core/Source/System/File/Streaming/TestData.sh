#!/bin/bash
# The servers of the streaming tests and what they serve, on 127.0.0.1 only:
# Debian's lighttpd over a generated tree (its access log records each
# request's Range header) and StreamPeer.py, which answers badly on request.
# Both stop after $lifetime seconds, or when the tests send GET /quit to the
# peer. The tests find the ports in ports.txt.
#
# The tree: src.bin (5 chunks and a bit) plain, and in the remote block
# layout (blocks of 1000 bytes, each followed by its MD5 in hex) whole and
# split into parts of 40000 data bytes; t.bin (2000 bytes) in blocks of 100,
# parts of 1000; the transport manifest naming those layouts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
lifetime=${VARDMOOR_NET_LIFETIME:-900}
mkdir -p "$out"
cd "$out"
out=$(pwd)

. "$here/../../../../TestSupport/Servers.sh"
stop_recorded
trap 'if [ $? != 0 ]; then stop_recorded; fi' EXIT
rm -f pids ports.txt access.log peer.log servers.log
rm -rf www
mkdir -p www/plain www/blk www/blkone www/b100 www/zero
: >servers.log

python3 -c "
import sys
sys.stdout.buffer.write(bytes(((i * 2654435761) >> 13) & 0xFF for i in range(5 * 16384 + 1234)))" >src.bin
python3 -c "
import sys
sys.stdout.buffer.write(bytes((i * 7 + 3) & 0xFF for i in range(2000)))" >t.bin
cp src.bin www/plain/src.bin
cp t.bin www/zero/t.bin
layout="python3 $here/RemoteLayout.py"
$layout src.bin www/blkone/src.bin 1000
$layout src.bin www/blk/src.bin 1000 40000
$layout t.bin www/b100/t.bin 100 1000
truncate -s 65M www/huge.txt  # a manifest past the body cap
printf 'blk/src.bin;1000;40000;\nblkone/src.bin;1000;0;\nb100/t.bin;100;1000;\nzero/t.bin;0;0;\n' >www/transport.txt

for attempt in 1 2 3; do
    read -r http_port < <(free_ports 1)
    cat >lighttpd.conf <<CONF
server.document-root = "$out/www"
server.bind = "127.0.0.1"
server.stat-cache-engine = "disable"
server.port = $http_port
server.modules += ( "mod_accesslog" )
accesslog.filename = "$out/access.log"
accesslog.format = "%h \"%r\" %s %b %{Range}i"
mimetype.assign = ( "" => "application/octet-stream" )
CONF
    start timeout "$lifetime" lighttpd -D -f "$out/lighttpd.conf"
    if listening "$http_port"; then break; fi
    stop_last
    [ "$attempt" = 3 ] && { echo "lighttpd did not start: see servers.log" >&2; exit 1; }
done
lighttpd_pid=$(tail -1 pids)
# The server itself, for the SIGHUP that makes it write its access log.
lighttpd_child=$(ps -o pid= --ppid "$lighttpd_pid" | tr -d ' ')
for attempt in 1 2 3; do
    read -r peer_port < <(free_ports 1)
    LIGHTTPD_PID=$lighttpd_pid start timeout "$lifetime" python3 "$here/StreamPeer.py" "$out/" "$peer_port" "$lifetime"
    if listening "$peer_port"; then break; fi
    stop_last
    [ "$attempt" = 3 ] && { echo "the stream peer did not start: see servers.log" >&2; exit 1; }
done
{
    echo "lighttpd $http_port"
    echo "lighttpd_pid $lighttpd_child"
    echo "peer $peer_port"
} >ports.txt

#!/bin/bash
# The peers of the repair tests, on 127.0.0.1 only: Debian's lighttpd over
# www/ (the tests write repair trees there with RepairTree.py), its access
# log naming each request's Range, and the misbehaving repair server of
# RepairPeers.py. Both stop by themselves after $lifetime seconds, or when
# the tests send GET /quit to the scripted one. The tests find the ports in
# ports.txt.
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
rm -rf pids ports.txt repairpeer.txt www access.log
mkdir www
cp "$here/RepairTree.py" .
: >access.log
: >servers.log

for attempt in 1 2 3; do
    read -r port < <(free_ports 1)
    cat >lighttpd.conf <<EOF
server.document-root = "$out/www"
server.bind = "127.0.0.1"
server.stat-cache-engine = "disable"
server.port = $port
server.modules += ( "mod_accesslog" )
accesslog.filename = "$out/access.log"
accesslog.format = "%r %{Range}i"
mimetype.assign = ( "" => "application/octet-stream" )
EOF
    start timeout "$lifetime" lighttpd -D -f "$out/lighttpd.conf"
    if listening "$port"; then break; fi
    stop_last
    [ "$attempt" = 3 ] && { echo "lighttpd did not start: see servers.log" >&2; exit 1; }
done
export LIGHTTPD_PID=$(tail -1 pids)
start python3 "$here/RepairPeers.py" "$out/" "$lifetime"
for i in $(seq 100); do
    [ -f repairpeer.txt ] && break
    sleep 0.1
done
[ -f repairpeer.txt ] || { echo "the repair peer did not start: see servers.log" >&2; exit 1; }
{
    echo "lighttpd $port"
    cat repairpeer.txt
} >ports.txt

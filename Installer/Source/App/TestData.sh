#!/bin/bash
# The peers of the installer application's tests, on 127.0.0.1 only:
# Debian's lighttpd over www/ (the tests write the texts and archives it
# serves there) with its access log, the misbehaving HTTP server of the
# core's TestPeers.py, and the fake launchers of LauncherPeers.py. Each
# server stops by itself after $lifetime seconds, or when the tests send
# GET /quit (TestPeers.py takes lighttpd with it). The tests find the ports
# in ports.txt, and the build's signing keys in signature/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
lifetime=${VARDMOOR_NET_LIFETIME:-900}
mkdir -p "$out"
cd "$out"
out=$(pwd)

. "$here/../../../core/TestSupport/Servers.sh"
stop_recorded  # an earlier run's
trap 'if [ $? != 0 ]; then stop_recorded; fi' EXIT
rm -rf pids ports.txt peers.txt launchers.txt www access.log ./*.log
mkdir www
: >access.log
: >servers.log

start_lighttpd 'server.modules += ( "mod_accesslog" )' "accesslog.filename = \"$out/access.log\"" \
    'accesslog.format = "%r %s"' 'mimetype.assign = ( "" => "application/octet-stream" )'
export LIGHTTPD_PID=$lighttpd_pid
read -r closed_port < <(free_ports 1)  # nothing listens there

start timeout "$lifetime" python3 "$here/../../../core/Source/System/Net/TestPeers.py" "$out/" "$lifetime"
start timeout "$lifetime" python3 "$here/LauncherPeers.py" "$out/" "$lifetime"
for i in $(seq 100); do
    [ -f peers.txt ] && [ -f launchers.txt ] && break
    sleep 0.1
done
[ -f peers.txt ] && [ -f launchers.txt ] || { echo "the scripted peers did not start: see servers.log" >&2; exit 1; }
{
    echo "lighttpd $lighttpd_port"
    echo "closed $closed_port"
    cat peers.txt launchers.txt
} >ports.txt

bash "$here/../../TestSupport/SigningKeys.sh" "$out"

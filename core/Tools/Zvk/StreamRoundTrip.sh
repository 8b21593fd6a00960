#!/usr/bin/env bash
# zvk over the streaming layer end to end: a packed sample archive is served
# by Debian's lighttpd on 127.0.0.1 in the remote block layout, in two parts;
# `zvk --stream` verifies and extracts it byte for byte from a folder where
# it is only listed, its ".part" file is then complete (checked here), and a
# second run makes no request. With --repair, a sector served damaged once
# (by StreamPeer.py) is downloaded again and the run still verifies.
set -euo pipefail
zvk=$1
work=$2
top=$(cd "$(dirname "$0")/../../.." && pwd)
streaming=$top/core/Source/System/File/Streaming
lifetime=${VARDMOOR_NET_LIFETIME:-300}
win() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "stream round trip: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/in/a" "$work/out" "$work/prog" "$work/www/data" "$work/game/data" "$work/again/data" "$work/fixed/data"
cd "$work"
out=$work
cp "$zvk" prog/zvk.exe
run() { "$top/tools/wine-run" "$work/prog/zvk.exe" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }

seq 1 40000 >in/a/numbers.txt
head -c 300000 /dev/urandom >in/noise.bin
printf 'Emberhold\n' >in/top.txt
run pack "$(win "$work/x.zvk")" "$(win "$work/in")" | grep -q '^3 file(s) packed, 0 failed$'
size=$(stat -c %s x.zvk)
# Blocks of 4096, two parts of whole blocks.
split=$(( (size / 2 + 4095) / 4096 * 4096 ))
python3 "$streaming/RemoteLayout.py" x.zvk www/data/x.zvk 4096 "$split"
[ -f www/data/x.zvk.1 ] && [ ! -f www/data/x.zvk.2 ] || fail "not two parts"
printf 'data/x.zvk;4096;%d;\n' "$split" >www/transport.txt

. "$top/core/TestSupport/Servers.sh"
trap stop_recorded EXIT
: >servers.log
read -r port peer < <(free_ports 2)
cat >lighttpd.conf <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.stat-cache-engine = "disable"
server.port = $port
server.modules += ( "mod_accesslog" )
accesslog.filename = "$work/access.log"
accesslog.format = "%h \"%r\" %s %b %{Range}i"
mimetype.assign = ( "" => "application/octet-stream" )
CONF
start timeout "$lifetime" lighttpd -D -f "$work/lighttpd.conf"
start timeout "$lifetime" python3 "$streaming/StreamPeer.py" "$work/" "$peer" "$lifetime"
listening "$port" && listening "$peer" || fail "the servers did not start: $(cat servers.log)"
# lighttpd writes its log when it likes: a marker request and its line show
# that every earlier line is in.
requests() {
    local marker
    marker=$(date +%s%N)
    python3 -c "import urllib.request, urllib.error
try: urllib.request.urlopen('http://127.0.0.1:$port/marker-$marker', timeout=5)
except urllib.error.HTTPError: pass"
    for i in $(seq 100); do grep -q "marker-$marker " access.log && break; sleep 0.1; done
    grep -c ' bytes=' access.log || true
}
manifest() {  # folder, server, and "plain" for no transport manifest
    { printf 'source=%s/\n' "$2"
      [ "${3:-}" = plain ] || printf 'transportmanifest=http://127.0.0.1:%d/transport.txt\n' "$port"
      printf 'data/x.zvk;%d;tag1;0\n' "$size"; } >"$1/Emh.strm"
}

# Listed, not on disk: every read goes through the layer.
manifest game "http://127.0.0.1:$port"
run --stream "$(win "$work/game/Emh.strm")" --stats verify "$(win "$work/game/data/x.zvk")" >verify1.txt 2>&1 \
    || { cat verify1.txt; fail "verify through the layer failed"; }
grep -q '^3 file(s), 0 failed$' verify1.txt || { cat verify1.txt; fail "verify"; }
tr -d '\r' <verify1.txt | grep -q '^stats: [0-9.]* s, peak [0-9]* KiB$' || fail "no stats line"
[ ! -e game/data/x.zvk ] || fail "the archive itself was written"
for name in a/numbers.txt noise.bin top.txt; do
    run --stream "$(win "$work/game/Emh.strm")" extract "$(win "$work/game/data/x.zvk")" "${name//\//\\}" \
        "$(win "$work/out/${name//\//_}")"
    cmp "in/$name" "out/${name//\//_}"
done

# The ".part" file from the Linux side: the header, every chunk stored, each
# slot the archive's chunk.
python3 - game/data/x.zvk.part x.zvk <<'PY' || fail ".part not complete"
import struct, sys
part = open(sys.argv[1], "rb").read()
source = open(sys.argv[2], "rb").read()
version, tag, flags, size, chunk = struct.unpack_from("<I32sIqI", part, 0)
n = (len(source) + chunk - 1) // chunk
assert (version, tag.rstrip(b"\0"), size, chunk) == (2, b"tag1", len(source), 16384), (version, tag, size, chunk)
assert len(part) == 52 + 20 * n + 16384 * n, len(part)
slots = set()
for i in range(n):
    state, position, reserved = struct.unpack_from("<Iqq", part, 52 + 20 * i)
    assert state == 3 and reserved == 0, (i, state)
    assert (position - 52 - 20 * n) % 16384 == 0 and position not in slots, (i, position)
    slots.add(position)
    want = source[i * 16384:(i + 1) * 16384]
    assert part[position:position + len(want)] == want, i
PY

# A second run finds every chunk stored: no request.
before=$(requests)
run --stream "$(win "$work/game/Emh.strm")" verify "$(win "$work/game/data/x.zvk")" | grep -q '^3 file(s), 0 failed$'
[ "$(requests)" = "$before" ] || fail "the second run made requests"

# Through the peer, in the plain layout (no digests to catch it), one byte
# of the archive comes damaged once: with a repair state the sector's chunks
# are fetched again.
cp x.zvk www/data/x.zvk
offset=$((size / 2))
manifest fixed "http://127.0.0.1:$peer/corruptonce-$offset" plain
run --stream "$(win "$work/fixed/Emh.strm")" --repair "127.0.0.1:$port" verify "$(win "$work/fixed/data/x.zvk")" \
    >verify2.txt 2>&1 || { cat verify2.txt; fail "a sector damaged once was not fetched again"; }
grep -q '^3 file(s), 0 failed$' verify2.txt || fail "verify with --repair"
tr -d '\r' <prog/Logs/Repair.log | grep -q 'Repairing streamed data by forcing it to re-download.  Offset=[0-9]* length=[0-9]*\.$' \
    || fail "no re-download line in the repair log"
covering=$(awk -v o="$offset" '$2 == "data/x.zvk" { split($3, r, "-"); if (r[1] <= o && o <= r[2]) n++ } END { print n + 0 }' peer.log)
[ "$covering" -ge 2 ] || fail "the damaged range was fetched $covering time(s)"
# Bytes that stay bad are fetched again twenty times, then the read fails.
mkdir -p stays/data
manifest stays "http://127.0.0.1:$peer/corrupt-$offset" plain
: >prog/Logs/Repair.log
if run --stream "$(win "$work/stays/Emh.strm")" --repair "127.0.0.1:$port" extract "$(win "$work/stays/data/x.zvk")" \
    noise.bin "$(win "$work/out/stays.bin")" >verify4.txt 2>&1; then
    fail "bytes that stay bad were read"
fi
lines=$(tr -d '\r' <prog/Logs/Repair.log | grep -c 'Repairing streamed data by forcing it to re-download' || true)
[ "$lines" = 20 ] || fail "$lines re-downloads logged, not 20"
covering=$(awk -v o="$offset" '$1 ~ /^corrupt-/ && $2 == "data/x.zvk" { split($3, r, "-"); if (r[1] <= o && o <= r[2]) n++ } END { print n + 0 }' peer.log)
[ "$covering" -ge 21 ] || fail "the bad range was fetched $covering time(s), not 21"
# Without a repair state the same damage fails the read.
manifest again "http://127.0.0.1:$peer/corruptonce-$((offset + 1))" plain
if run --stream "$(win "$work/again/Emh.strm")" verify "$(win "$work/again/data/x.zvk")" >verify3.txt 2>&1; then
    fail "damaged streamed data verified without a repair state"
fi
grep -q 'TFileReadFile - .* - .*x\.zvk\.part' verify3.txt || { cat verify3.txt; fail "the error does not name the .part file"; }

curl_quit() { python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$peer/quit', timeout=5)" || true; }
curl_quit
echo "stream round trip: ok"

#!/usr/bin/env bash
# Streaming benchmark (by hand; CI does not run it). A 200 MB archive made by
# `zvk pack` is served by lighttpd on 127.0.0.1 in the remote block layout,
# in two parts. Best of three, in one run:
#   warm: `zvk --stream --stats verify` with every chunk in the ".part" file,
#         against `zvk --stats verify` of a plain local copy;
#   cold: the same with no ".part" file, against `curl -s -o /dev/null` of
#         the same remote bytes;
# and each side's peak memory (zvk's own figure, GNU time's %M for curl).
# Usage: bench/stream.sh [work folder]   (after tools/test has built zvk)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build/bench-stream}
zvk=$top/build/main/core/zvk.exe
[ -f "$zvk" ] || { echo "build zvk first (tools/test)" >&2; exit 1; }
streaming=$top/core/Source/System/File/Streaming
win() { printf 'Z:%s' "${1//\//\\}"; }
export VARDMOOR_WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix}
zvkrun() { "$top/tools/wine-run" "$zvk" "$@" 2>&1 | tr -d '\r'; }

rm -rf "$work"; mkdir -p "$work/in" "$work/www/data" "$work/game/data" "$work/local"
cd "$work"
out=$work
# 200 MB: 176 MB of noise that does not compress, 64 MB of text that does.
python3 - <<'PY'
import os, random
rng = random.Random(7)
words = [b"ember", b"hold", b"sector", b"stream", b"chunk", b"the", b"of", b"\n"]
for i in range(4):
    with open("in/text%d.txt" % i, "wb") as f:
        f.write(b" ".join(rng.choice(words) for _ in range((16 << 20) // 5))[:16 << 20])
for i in range(11):
    with open("in/noise%d.bin" % i, "wb") as f:
        f.write(os.urandom(16 << 20))
PY
zvkrun pack "$(win "$work/local/x.zvk")" "$(win "$work/in")" | tail -1
size=$(stat -c %s local/x.zvk)
split=$(( (size / 2 + 65535) / 65536 * 65536 ))
python3 "$streaming/RemoteLayout.py" local/x.zvk www/data/x.zvk 65536 "$split"
printf 'data/x.zvk;65536;%d;\n' "$split" >www/transport.txt

. "$top/core/TestSupport/Servers.sh"
trap stop_recorded EXIT
: >servers.log
read -r port < <(free_ports 1)
cat >lighttpd.conf <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
mimetype.assign = ( "" => "application/octet-stream" )
CONF
start timeout 3600 lighttpd -D -f "$work/lighttpd.conf"
listening "$port" || { echo "lighttpd did not start" >&2; exit 1; }
printf 'source=http://127.0.0.1:%d/\ntransportmanifest=http://127.0.0.1:%d/transport.txt\ndata/x.zvk;%d;bench;0\n' \
    "$port" "$port" "$size" >game/Emh.strm

# "seconds peak-KiB" of one zvk run, from its --stats line.
zvkstats() { zvkrun "$@" --stats | sed -n 's/^stats: \([0-9.]*\) s, peak \([0-9]*\) KiB$/\1 \2/p'; }
best() { sort -n | head -1; }
streamed=(--stream "$(win "$work/game/Emh.strm")" verify "$(win "$work/game/data/x.zvk")")

cold=(); curls=()
for i in 1 2 3; do
    rm -f game/data/x.zvk.part
    cold+=("$(zvkstats "${streamed[@]}")")
    curls+=("$( { /usr/bin/time -f '%e %M' curl -s -o /dev/null "http://127.0.0.1:$port/data/x.zvk.0" \
        -o /dev/null "http://127.0.0.1:$port/data/x.zvk.1"; } 2>&1 | tail -1)")
done
warm=(); plain=()
for i in 1 2 3; do
    warm+=("$(zvkstats "${streamed[@]}")")
    plain+=("$(zvkstats verify "$(win "$work/local/x.zvk")")")
done
report() {  # label, ours..., --, theirs...
    local label=$1; shift
    local ours=() theirs=() side=ours
    for v in "$@"; do
        if [ "$v" = -- ]; then side=theirs; continue; fi
        if [ $side = ours ]; then ours+=("$v"); else theirs+=("$v"); fi
    done
    local a b
    a=$(printf '%s\n' "${ours[@]}" | best)
    b=$(printf '%s\n' "${theirs[@]}" | best)
    python3 -c "
a, am = '$a'.split(); b, bm = '$b'.split()
print('%-5s %8.3f s vs %8.3f s  ratio %.2f   peak %s KiB vs %s KiB' % ('$label', float(a), float(b), float(a) / float(b), am, bm))"
}
echo "archive: $size bytes, blocks of 65536 in two parts"
report warm "${warm[@]}" -- "${plain[@]}"
echo "      (zvk --stream verify, every chunk local, vs zvk verify of a local copy)"
report cold "${cold[@]}" -- "${curls[@]}"
echo "      (zvk --stream verify, no .part, vs curl of the same remote bytes)"

#!/usr/bin/env bash
# Streaming benchmark (by hand; CI does not run it). A 200 MB archive made by
# `zvk pack` is served on 127.0.0.1 in the remote block layout (64 KiB blocks,
# each with its MD5), in two parts, by lighttpd and by the stream test peer
# (StreamPeer.py) with 20 ms added to every answer. Three cases, each the
# median of ROUNDS runs (default 3) taken in turn with its peer:
#   cold:  `zvk --stream verify` with no ".part" file (every byte fetched,
#          checked, stored and verified), against curl of the same remote
#          bytes (the two part files, bytes only), and against its floor:
#          that download followed by `zvk verify` of a local copy (the sum
#          of the two medians);
#   warm:  the same with every chunk in the ".part" file, against
#          `zvk verify` of a plain local copy;
#   delay: cold through the peer's 20 ms a request, against curl through it
#          and against that download followed by the local verify.
# Every timed run's exit status and output are checked (zvk: "15 file(s), 0
# failed"; curl: the byte count); a failed run is reported and not timed.
# zvk's time is its own --stats figure (the command, not the process start);
# curl's the whole process. Peak memory: zvk's own, GNU time's %M for curl.
# With ZVK_BEFORE naming another zvk.exe (an older build), that one is timed
# in the same turns, and its figures and ratios are printed beside.
# Usage: bench/stream.sh [work folder]   (after tools/test or tools/run)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$top/build/bench-stream}")
zvk=$top/build/main/core/zvk.exe
before=${ZVK_BEFORE:-}
rounds=${ROUNDS:-3}
[ -f "$zvk" ] || { echo "build zvk first (tools/run or tools/test)" >&2; exit 1; }
[ -z "$before" ] || [ -f "$before" ] || { echo "no such zvk: $before" >&2; exit 1; }
streaming=$top/core/Source/System/File/Streaming
win() { printf 'Z:%s' "${1//\//\\}"; }
export VARDMOOR_WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix}

rm -rf "$work"; mkdir -p "$work/in" "$work/www/data" "$work/lan/data" "$work/far/data" "$work/local"
cd "$work"
out=$work  # where Servers.sh keeps its pids
# 240 MB in: 176 MB of noise that does not compress, 64 MB of text that does.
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
"$top/tools/wine-run" "$zvk" pack "$(win "$work/local/x.zvk")" "$(win "$work/in")" 2>&1 | tr -d '\r' \
    | grep -q '^15 file(s) packed, 0 failed$' || { echo "zvk pack failed" >&2; exit 1; }
size=$(stat -c %s local/x.zvk)
split=$(( (size / 2 + 65535) / 65536 * 65536 ))
python3 "$streaming/RemoteLayout.py" local/x.zvk www/data/x.zvk 65536 "$split"
printf 'data/x.zvk;65536;%d;\n' "$split" >www/transport.txt
remote=$(( $(stat -c %s www/data/x.zvk.0) + $(stat -c %s www/data/x.zvk.1) ))

. "$top/core/TestSupport/Servers.sh"
trap stop_recorded EXIT
: >servers.log
read -r port peer < <(free_ports 2)
cat >lighttpd.conf <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.stat-cache-engine = "disable"
server.port = $port
mimetype.assign = ( "" => "application/octet-stream" )
CONF
start timeout 3600 lighttpd -D -f "$work/lighttpd.conf"
start timeout 3600 python3 "$streaming/StreamPeer.py" "$work/" "$peer" 3600
listening "$port" && listening "$peer" || { echo "the servers did not start: $(cat servers.log)" >&2; exit 1; }
lan=http://127.0.0.1:$port
far=http://127.0.0.1:$peer/delay-20
for case in lan far; do
    base=$lan; [ $case = far ] && base=$far
    printf 'source=%s/\ntransportmanifest=%s/transport.txt\ndata/x.zvk;%d;bench;0\n' "$base" "$lan" "$size" >$case/Emh.strm
done

: >failures  # one line a failed run (the timing functions run in subshells)
fail() { echo "FAILED (not timed): $*" | tee -a failures >&2; }
# "seconds peak-KiB" of one zvk run, from its --stats line; nothing when the
# run failed or did not verify every file.
zvk_time() {  # zvk, label, arguments...
    local exe=$1 label=$2 out rc=0; shift 2
    out=$("$top/tools/wine-run" "$exe" "$@" --stats 2>&1 | tr -d '\r') || rc=$?
    if [ $rc != 0 ] || ! grep -q '^15 file(s), 0 failed$' <<<"$out"; then
        fail "$label: exit $rc: $(tail -2 <<<"$out" | tr '\n' ' ')"; return 0
    fi
    sed -n 's/^stats: \([0-9.]*\) s, peak \([0-9]*\) KiB$/\1 \2/p' <<<"$out"
}
curl_time() {  # label, base URL
    local out rc=0
    out=$( { /usr/bin/time -f '%e %M' curl -sS -f -o /dev/null -w '%{size_download}\n' "$2/data/x.zvk.0" \
        -o /dev/null -w '%{size_download}\n' "$2/data/x.zvk.1"; } 2>&1) || rc=$?
    local got; got=$(head -2 <<<"$out" | awk '{ s += $1 } END { print s + 0 }')
    if [ $rc != 0 ] || [ "$got" != "$remote" ]; then
        fail "$1: exit $rc, $got of $remote bytes"; return 0
    fi
    tail -1 <<<"$out"
}
streamed() { echo --stream "$(win "$work/$1/Emh.strm")" verify "$(win "$work/$1/data/x.zvk")"; }
declare -A runs
add() { [ -n "$2" ] && runs[$1]+="$2"$'\n'; return 0; }
for round in $(seq "$rounds"); do
    for case in lan far; do
        rm -f $case/data/x.zvk.part
        add "cold-$case" "$(zvk_time "$zvk" "cold $case" $(streamed $case))"
        add "curl-$case" "$(curl_time "curl $case" "$([ $case = lan ] && echo "$lan" || echo "$far")")"
        if [ -n "$before" ]; then
            rm -f $case/data/x.zvk.part
            add "before-cold-$case" "$(zvk_time "$before" "before cold $case" $(streamed $case))"
        fi
    done
    add warm "$(zvk_time "$zvk" warm $(streamed lan))"
    add plain "$(zvk_time "$zvk" plain verify "$(win "$work/local/x.zvk")")"
    if [ -n "$before" ]; then
        add before-warm "$(zvk_time "$before" "before warm" $(streamed lan))"
    fi
done

median() { sort -n | awk '{ v[NR] = $0 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
figure() { printf '%s' "${runs[$1]:-}" | median; }
report() {  # label, ours, theirs, what ours does, what theirs does
    local a b; a=$(figure "$2"); b=$(figure "$3")
    if [ -z "$a" ] || [ -z "$b" ]; then echo "$1: no successful run to compare"; return; fi
    python3 -c "
a, am = '$a'.split(); b, bm = '$b'.split()
print('%-12s %8.3f s vs %8.3f s  ratio %5.2f   peak %s KiB vs %s KiB' % ('$1', float(a), float(b), float(a) / float(b), am, bm))"
    echo "             ($4, vs $5)"
}
echo "archive: $size bytes, remote $remote bytes in blocks of 65536 in two parts; medians of $rounds runs"
fetched="zvk --stream verify, no .part: every block fetched, MD5-checked, stored and the archive verified"
# The floor of a cold streamed verify: fetching the bytes, then verifying
# them where they lie (the sum of the two medians; the larger peak).
floor() {  # name, curl's figures, then the local verify's
    local a b; a=$(figure "$2"); b=$(figure "$3")
    [ -n "$a" ] && [ -n "$b" ] || return 0
    runs[$1]=$(python3 -c "
a, am = '$a'.split(); b, bm = '$b'.split()
print('%.3f %d' % (float(a) + float(b), max(int(am), int(bm))))")$'\n'
}
floor floor-lan curl-lan plain
floor floor-far curl-far plain
fetched_floor="curl of the two part files, then zvk verify of a local copy"
cold_cases() {  # prefix of the zvk figures
    report "cold" "${1}cold-lan" curl-lan "$fetched" "curl of the two part files, bytes only"
    report "  floor" "${1}cold-lan" floor-lan "the same" "$fetched_floor"
    report "cold 20 ms" "${1}cold-far" curl-far "the same through the peer, 20 ms a request" "curl through it"
    report "  floor" "${1}cold-far" floor-far "the same" "curl through the peer, then zvk verify of a local copy"
    report "warm" "${1}warm" plain "zvk --stream verify, every chunk in the .part" "zvk verify of a local copy"
}
cold_cases ""
if [ -n "$before" ]; then
    echo "before ($before), in the same turns:"
    cold_cases before-
fi
[ ! -s failures ] || { echo "$(wc -l <failures) run(s) failed" >&2; exit 1; }

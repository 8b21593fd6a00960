#!/usr/bin/env bash
# Streaming benchmark (by hand; CI does not run it). A 200 MB archive made by
# `zvk pack` is served on 127.0.0.1 in the remote block layout (64 KiB blocks,
# each with its MD5), in two parts, by lighttpd and by the stream test peer
# (StreamPeer.py) with 20 ms added to every answer. Each round runs, in turn:
#   cold:  `zvk --stream verify` with no ".part" file (every byte fetched,
#          checked, stored and verified), and curl of the same remote bytes
#          (the two part files, bytes only); its floor in the round is that
#          download followed by `zvk verify` of a local copy (plain, below);
#   delay: the same through the peer's 20 ms a request, against curl
#          through it;
#   warm:  the same with every chunk in the ".part" file, against plain:
#          `zvk verify` of a plain local copy.
# Every other round runs its sides in the reverse order. Every timed run's
# exit status and output are checked (zvk: "15 file(s), 0 failed"; curl: the
# byte count); a failed run is reported and not timed. zvk's time is its own
# --stats figure (the command, not the process start); curl's the whole
# process. Each ratio is the median of the rounds' own ratios, pair by pair,
# with the lowest and the highest; the times are medians of the rounds; the
# peaks are zvk's own (--stats) and GNU time's %M for curl, the highest of
# the rounds. One Wine server serves the whole run (wineserver -p).
# With ZVK_BEFORE naming other zvk.exe files (older builds), a space between
# them, each is timed in the same rounds, its cold and warm runs beside this
# build's, and its figures and ratios are printed, with this build's against
# it pair by pair. With CPUS=<a list for taskset, such as 0-3> every side,
# the servers and the Wine server run on those processors only.
# Usage: bench/stream.sh [work folder]   (after tools/test or tools/run);
# ROUNDS=7 by default.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$top/build/bench-stream}")
zvk=$top/build/main/core/zvk.exe
read -r -a before <<<"${ZVK_BEFORE:-}"
rounds=${ROUNDS:-7}
pin=()
[ -z "${CPUS:-}" ] || pin=(taskset -c "$CPUS")
[ -f "$zvk" ] || { echo "build zvk first (tools/run or tools/test)" >&2; exit 1; }
for exe in "${before[@]}"; do [ -f "$exe" ] || { echo "no such zvk: $exe" >&2; exit 1; }; done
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
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -w 2>/dev/null || true
. "$top/core/TestSupport/Servers.sh"
trap 'stop_recorded; WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true' EXIT
# One server for the whole run: one that went in a pause between runs would
# start again inside the next.
WINEPREFIX=$VARDMOOR_WINEPREFIX "${pin[@]}" wineserver -p
# The prefix's services start with the first program: now, so that they
# hold no timed run's output pipe open.
"$top/tools/wine-run" cmd /c exit >/dev/null 2>&1 || true
"$top/tools/wine-run" "$zvk" pack "$(win "$work/local/x.zvk")" "$(win "$work/in")" 2>&1 | tr -d '\r' \
    | grep -q '^15 file(s) packed, 0 failed$' || { echo "zvk pack failed" >&2; exit 1; }
size=$(stat -c %s local/x.zvk)
split=$(( (size / 2 + 65535) / 65536 * 65536 ))
python3 "$streaming/RemoteLayout.py" local/x.zvk www/data/x.zvk 65536 "$split"
printf 'data/x.zvk;65536;%d;\n' "$split" >www/transport.txt
remote=$(( $(stat -c %s www/data/x.zvk.0) + $(stat -c %s www/data/x.zvk.1) ))

: >servers.log
read -r port peer < <(free_ports 2)
cat >lighttpd.conf <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.stat-cache-engine = "disable"
server.port = $port
mimetype.assign = ( "" => "application/octet-stream" )
CONF
start "${pin[@]}" timeout 3600 lighttpd -D -f "$work/lighttpd.conf"
start "${pin[@]}" timeout 3600 python3 "$streaming/StreamPeer.py" "$work/" "$peer" 3600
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
    out=$("${pin[@]}" "$top/tools/wine-run" "$exe" "$@" --stats 2>&1 | tr -d '\r') || rc=$?
    if [ $rc != 0 ] || ! grep -q '^15 file(s), 0 failed$' <<<"$out"; then
        fail "$label: exit $rc: $(tail -2 <<<"$out" | tr '\n' ' ')"; return 0
    fi
    sed -n 's/^stats: \([0-9.]*\) s, peak \([0-9]*\) KiB$/\1 \2/p' <<<"$out"
}
curl_time() {  # label, base URL
    local out rc=0
    out=$( { "${pin[@]}" /usr/bin/time -f '%e %M' curl -sS -f -o /dev/null -w '%{size_download}\n' "$2/data/x.zvk.0" \
        -o /dev/null -w '%{size_download}\n' "$2/data/x.zvk.1"; } 2>&1) || rc=$?
    local got; got=$(head -2 <<<"$out" | awk '{ s += $1 } END { print s + 0 }')
    if [ $rc != 0 ] || [ "$got" != "$remote" ]; then
        fail "$1: exit $rc, $got of $remote bytes"; return 0
    fi
    tail -1 <<<"$out"
}
streamed() { echo --stream "$(win "$work/$1/Emh.strm")" verify "$(win "$work/$1/data/x.zvk")"; }
# The builds, this one first: label and zvk.
builds=("ours $zvk")
for i in "${!before[@]}"; do builds+=("before$((i + 1)) ${before[$i]}"); done
# One side of a round: name and what it prints ("seconds peak").
side() {
    local name=$1 label exe
    case $name in
        curl-lan) curl_time "curl lan" "$lan" ;;
        curl-far) curl_time "curl far" "$far" ;;
        *)
            local kind=${name%%:*} build=${name#*:}
            for b in "${builds[@]}"; do [ "${b%% *}" = "$build" ] && exe=${b#* }; done
            label="$build $kind"
            case $kind in
                cold-lan) rm -f lan/data/x.zvk.part; zvk_time "$exe" "$label" $(streamed lan) ;;
                cold-far) rm -f far/data/x.zvk.part; zvk_time "$exe" "$label" $(streamed far) ;;
                warm) zvk_time "$exe" "$label" $(streamed lan) ;;
                plain) zvk_time "$exe" "$label" verify "$(win "$work/local/x.zvk")" ;;
            esac ;;
    esac
}
sides=(curl-lan curl-far)
for b in "${builds[@]}"; do
    build=${b%% *}
    sides+=("cold-lan:$build" "cold-far:$build" "plain:$build")
done
# The warm runs read the ".part" the last cold lan run of the round left.
warm_sides=()
for b in "${builds[@]}"; do warm_sides+=("warm:${b%% *}"); done
rm -f rounds.txt; touch rounds.txt
for round in $(seq "$rounds"); do
    order=("${sides[@]}")
    if [ $((round % 2)) = 0 ]; then
        order=(); for ((i = ${#sides[@]} - 1; i >= 0; i--)); do order+=("${sides[$i]}"); done
    fi
    for s in "${order[@]}" "${warm_sides[@]}"; do
        result=$(side "$s")
        [ -z "$result" ] || echo "$round $s $result" >>rounds.txt
    done
done

echo "archive: $size bytes, remote $remote bytes in blocks of 65536 in two parts; $rounds rounds${CPUS:+, on processors $CPUS}"
# report LABEL A B [B2]: A's figures against B's (or against the sum of B
# and B2, a floor), round by round.
python3 - "$work/rounds.txt" "${builds[@]%% *}" <<'PY'
import sys, collections
path, builds = sys.argv[1], sys.argv[2:]
runs = collections.defaultdict(dict)  # side -> round -> (seconds, peak)
for line in open(path):
    r, side, seconds, peak = line.split()
    runs[side][int(r)] = (float(seconds), int(peak))
def med(v):
    v = sorted(v); return v[(len(v) - 1) // 2] if v else None
def figure(side):
    t = med([s for s, _ in runs[side].values()])
    p = max([m for _, m in runs[side].values()], default=None)
    return t, p
def ratio(a, b, b2=None):
    common = [r for r in runs[a] if r in runs[b] and (b2 is None or r in runs[b2])]
    v = sorted(runs[a][r][0] / (runs[b][r][0] + (runs[b2][r][0] if b2 else 0)) for r in common)
    if not v: return "-"
    return "%.2f (%.2f to %.2f, of %d pairs)" % (med(v), v[0], v[-1], len(v))
def show(side, what):
    t, p = figure(side)
    if t is None: return "%-16s no good run" % side
    return "%-16s %7.3f s  peak %7d KiB  (%s)" % (side, t, p, what)
print("medians of the rounds, the peaks the highest:")
print("  " + show("curl-lan", "curl of the two part files, bytes only"))
print("  " + show("curl-far", "the same through the peer, 20 ms a request"))
for b in builds:
    print("%s:" % b)
    print("  " + show("cold-lan:" + b, "zvk --stream verify, no .part: every block fetched, MD5-checked, stored, verified"))
    print("  " + show("cold-far:" + b, "the same through the peer"))
    print("  " + show("warm:" + b, "zvk --stream verify, every chunk in the .part"))
    print("  " + show("plain:" + b, "zvk verify of a local copy"))
    print("  pair by pair, the median ratio (lowest to highest):")
    print("    cold / curl:                  " + ratio("cold-lan:" + b, "curl-lan"))
    print("    cold / (curl + local verify): " + ratio("cold-lan:" + b, "curl-lan", "plain:" + b))
    print("    cold 20 ms / curl 20 ms:      " + ratio("cold-far:" + b, "curl-far"))
    print("    cold 20 ms / (curl 20 ms + local verify): " + ratio("cold-far:" + b, "curl-far", "plain:" + b))
    print("    warm / local verify:          " + ratio("warm:" + b, "plain:" + b))
    if b != builds[0]:
        print("  %s against %s, pair by pair:" % (builds[0], b))
        for kind in ("cold-lan", "cold-far", "warm", "plain"):
            print("    %-9s %s" % (kind + ":", ratio(kind + ":" + builds[0], kind + ":" + b)))
PY
for i in "${!before[@]}"; do echo "before$((i + 1)): ${before[$i]}"; done
[ ! -s failures ] || { echo "$(wc -l <failures) run(s) failed" >&2; exit 1; }

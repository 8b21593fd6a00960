#!/usr/bin/env bash
# Archive benchmark (by hand; CI never runs it). A seeded payload of about
# 400 MB (thousands of files of mixed sizes, half of them text that
# compresses, half noise that does not, one of them a 200 MB file), and a
# tree of 100,000 small files. In one run, alternating, median of $runs:
#   pack:    zvk pack against tar -czf, zip -r and tar | pigz, sizes beside;
#   verify:  zvk verify against unzip -t, tar -xzOf, gzip -dc and cat of the files;
#   extract: zvk extract of the 200 MB file against unzip -p and tar -xzOf;
#   small:   zvk list against unzip -l; lookups and open/read/close per
#            small file from archive-bench; zvk pack of the small files;
#   tables:  zvk list and verify of a full hash table against a sparse one;
#   start:   an empty program under Wine, to read the others without it.
# Wall seconds and peak memory: /usr/bin/time for the peers, zvk's own
# --stats peak for zvk (its time is /usr/bin/time's, Wine's start included).
# Usage: bench/archive.sh [work folder] [runs]   (after tools/test has built zvk)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build/bench-archive}
runs=${2:-3}
zvk=$top/build/main/core/zvk.exe
bench=$top/build/main/core/archive-bench.exe
[ -f "$zvk" ] && [ -f "$bench" ] || { echo "build zvk and archive-bench first (tools/test)" >&2; exit 1; }
export VARDMOOR_WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix}
win() { printf 'Z:%s' "${1//\//\\}"; }

mkdir -p "$work"
cd "$work"
if [ ! -f payload.done ]; then
    rm -rf tree small
    python3 - <<'PY'
import os, random
rng = random.Random(20)
words = [b"ember", b"hold ", b"sector", b"stream ", b"chunk", b"the ", b"of ", b"\n", b"patch ", b"archive ",
         b"install ", b"folder ", b"table ", b"block ", b"data ", b"a "]
text = b"".join(rng.choice(words) for _ in range(4 << 20))[:16 << 20]
def piece(n, compressible):
    if compressible:
        at = rng.randrange(len(text) - n) if n < len(text) else 0
        return (text * (n // len(text) + 1))[at:at + n]
    return rng.randbytes(n)
os.makedirs("tree/big")
with open("tree/big/huge.bin", "wb") as f:  # 200 MB, half text, half noise, in 1 MiB pieces
    for i in range(200):
        f.write(piece(1 << 20, i % 2 == 0))
total, i = 0, 0
while total < 200 << 20:
    size = int(2 ** rng.uniform(7, 19))  # 128 B to 512 KiB
    folder = "tree/d%02d/e%02d" % (i % 37, i % 11)
    os.makedirs(folder, exist_ok=True)
    with open("%s/f%05d.%s" % (folder, i, "txt" if i % 2 == 0 else "bin"), "wb") as f:
        f.write(piece(size, i % 2 == 0))
    total += size
    i += 1
print("payload: %d files beside the 200 MB one, %d MB" % (i, (total >> 20) + 200))
for k in range(100000):
    folder = "small/s%03d" % (k % 500)
    if k < 500:
        os.makedirs(folder)
    with open("%s/n%06d.txt" % (folder, k), "wb") as f:
        f.write(piece(100 + k % 100, True))
PY
    touch payload.done
fi
payload=$(du -sb tree | cut -f1)

# One timed run of a shell command: "seconds peak-KiB", zvk's peak from
# its own --stats line when it printed one.
timed() {
    /usr/bin/time -o time.txt -f '%e %M' bash -c "$1" >/dev/null 2>stderr.txt || true
    local sec peak own
    # A command that fails gets a line of its own before the figures.
    read -r sec peak < <(tail -1 time.txt)
    own=$(tr -d '\r' <stderr.txt | sed -n 's/^stats: [0-9.]* s, peak \([0-9]*\) KiB$/\1/p' | tail -1)
    echo "$sec ${own:-$peak}"
}
median() { tr ' ' '\n' | grep . | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
declare -A seconds peaks
# group <name> <label> <command> [<label> <command>]...: every command in
# turn, $runs times; one line each with the medians, the first compared
# with the others.
group() {
    local name=$1; shift
    local labels=() commands=()
    while [ $# -gt 0 ]; do labels+=("$1"); commands+=("$2"); shift 2; done
    local n=${#commands[@]} r i
    local -a s m
    for ((r = 0; r < runs; r++)); do
        for ((i = 0; i < n; i++)); do
            read -r sec peak < <(timed "${commands[i]}")
            s[i]+="$sec "; m[i]+="$peak "
        done
    done
    local base=""
    for ((i = 0; i < n; i++)); do
        local ms mp
        ms=$(median <<<"${s[i]}"); mp=$(median <<<"${m[i]}")
        seconds[$name/${labels[i]}]=$ms; peaks[$name/${labels[i]}]=$mp
        if [ -z "$base" ]; then
            base=$ms
            printf '%-9s %-28s %8.2f s  peak %8d KiB\n' "$name" "${labels[i]}" "$ms" "$mp"
        else
            printf '%-9s %-28s %8.2f s  peak %8d KiB  first/this %5.2f\n' "$name" "${labels[i]}" "$ms" "$mp" \
                "$(python3 -c "print($base / max($ms, 0.001))")"
        fi
    done
}
W=$(win "$work")
Z="$top/tools/wine-run $zvk"
B="$top/tools/wine-run $bench"

echo "payload: $((payload >> 20)) MiB in $(find tree -type f | wc -l) files; 100000 small files; $runs runs each"
echo "one run's peak is zvk's own working set (--stats) or GNU time's maximum resident size"

group start \
    "archive-bench nothing" "$B nothing" \
    "true" "true"

group pack \
    "zvk pack" "$Z --stats pack '$W\\tree.zvk' '$W\\tree'" \
    "tar -czf" "tar -czf tree.tgz tree" \
    "zip -r" "rm -f tree.zip && zip -qr tree.zip tree" \
    "tar | pigz" "tar -cf - tree | pigz >tree.pigz.tgz" \
    "tar | pigz -p 8" "tar -cf - tree | pigz -p 8 >tree.pigz8.tgz"
printf 'sizes     zvk %d MB, tar.gz %d MB, zip %d MB, pigz %d MB\n' $(( $(stat -c %s tree.zvk) >> 20 )) \
    $(( $(stat -c %s tree.tgz) >> 20 )) $(( $(stat -c %s tree.zip) >> 20 )) $(( $(stat -c %s tree.pigz.tgz) >> 20 ))

group verify \
    "zvk verify" "$Z --stats verify '$W\\tree.zvk'" \
    "unzip -t" "unzip -tq tree.zip" \
    "tar -xzOf >/dev/null" "tar -xzOf tree.tgz >/dev/null" \
    "gzip -dc >/dev/null" "gzip -dc tree.tgz >/dev/null" \
    "cat of the files" "find tree -type f -exec cat {} + >/dev/null"

group extract \
    "zvk extract (200 MB)" "$Z --stats extract '$W\\tree.zvk' 'big\\huge.bin' '$W\\huge.out'" \
    "unzip -p" "unzip -p tree.zip tree/big/huge.bin >huge.out" \
    "tar -xzOf" "tar -xzOf tree.tgz tree/big/huge.bin >huge.out"
cmp huge.out tree/big/huge.bin

[ -f small.zip ] || zip -qr small.zip small
group packsmall \
    "zvk pack (100000 files)" "$Z --stats pack '$W\\small.zvk' '$W\\small'" \
    "zip -r" "rm -f small2.zip && zip -qr small2.zip small"
group list \
    "zvk list (100000 names)" "$Z --stats list '$W\\small.zvk'" \
    "unzip -l" "unzip -l small.zip"
lookups=$($B lookups "$W\\small.zvk" 1000000 | tr -d '\r')
smallread=$($B small "$W\\small.zvk" | tr -d '\r')
readat=$($B readat "$W\\small.zvk" | tr -d '\r')
handoff=$($B handoff | tr -d '\r')
echo "lookups   $lookups"
echo "small     $smallread"
echo "readat    $readat"
echo "handoff   $handoff"

$B table "$W\\full.zvk" full 65535 >/dev/null
$B table "$W\\sparse.zvk" sparse 65535 >/dev/null
group tables \
    "zvk list, full table" "$Z --stats list '$W\\full.zvk'" \
    "zvk list, sparse table" "$Z --stats list '$W\\sparse.zvk'"
group tables \
    "zvk verify, full table" "$Z --stats verify '$W\\full.zvk'" \
    "zvk verify, sparse table" "$Z --stats verify '$W\\sparse.zvk'"

# The targets, as ratios of the medians above; "less start" takes Wine's
# start of an empty program out of zvk's side.
ratio() { python3 -c "print('%.2f' % ($1 / max($2, 0.001)))"; }
less() { python3 -c "print('%.2f' % (max($1 - $3, 0.001) / max($2, 0.001)))"; }
start=${seconds[start/archive-bench nothing]}
v=${seconds[verify/zvk verify]} u=${seconds[verify/unzip -t]}
p=${seconds[pack/zvk pack]} g=${seconds[pack/tar | pigz]}
echo
echo "targets (Wine starts an empty program in ${start} s, which every zvk figure holds):"
echo "  zvk verify / unzip -t:       $(ratio "$v" "$u"), less start $(less "$v" "$u" "$start") (target 0.70);" \
     "each file costs a positional read (below) and, from 8 sectors (32 KiB) on, hand-offs to pool" \
     "workers: $(sed -n 's/^handoff //p' <<<"$handoff") for an empty job"
echo "  zvk pack / pigz:             $(ratio "$p" "$g"), less start $(less "$p" "$g" "$start") (target 2.00;" \
     "zvk pack's default list is zlib alone, so one figure serves both); the sector units use at most" \
     "8 jobs, pigz every core ($(nproc)); against pigz -p 8: $(ratio "$p" "${seconds[pack/tar | pigz -p 8]}")"
echo "  lookup / unordered_map:      $(sed -n 's/.* ratio \([0-9.]*\) .*/\1/p' <<<"$lookups") (target 2.00)"
echo "  small file open+read+close:  $(sed -n 's/.* \([0-9.]*\) us each.*/\1/p' <<<"$smallread") us (target 20);" \
     "it holds one positional read, which costs $(sed -n 's/.*positional \([0-9.]*\) us.*/\1/p' <<<"$readat") us" \
     "under Wine (a seek and a read: $(sed -n 's/.*seek and read \([0-9.]*\) us.*/\1/p' <<<"$readat") us)"
echo "  peaks: pack ${peaks[pack/zvk pack]} KiB, verify ${peaks[verify/zvk verify]} KiB," \
     "extract ${peaks[extract/zvk extract (200 MB)]} KiB, list ${peaks[list/zvk list (100000 names)]} KiB," \
     "pack of small files ${peaks[packsmall/zvk pack (100000 files)]} KiB"

#!/usr/bin/env bash
# Archive benchmark (by hand; CI never runs it). A seeded payload of about
# 400 MB (thousands of files of mixed sizes, half of them text that
# compresses, half noise that does not, one of them a 200 MB file), and a
# tree of 100,000 small files. In one run, alternating, median of $runs:
#   pack:    zvk pack against tar -czf, zip -r and tar | pigz, sizes beside;
#   verify:  zvk verify against unzip -t, tar -xzOf, gzip -dc and cat of the files;
#   extract: zvk extract of the 200 MB file against unzip -p and gzip -dc of
#            that file's own .gz (each inflates the one file);
#   small:   zvk pack of the small files against zip -r and the floor under
#            Wine (archive-bench read: open, read and close each file, no
#            archive); zvk extract of one small file against unzip -p (what
#            a start costs); zvk list against unzip -l; lookups and
#            open/read/close per small file from archive-bench;
#   tables:  zvk list and verify of a full hash table against a sparse one;
#   start:   an empty program under Wine, to read the others without it.
# Every timed run is checked after it, untimed: its exit status, and its
# output (zvk's archives against the first run's and, once, zvk verify; the
# peers' archives by their own tests; extracted files by cmp; listings and
# byte counts by their length). A run that fails stops the bench with what
# it printed: it is never timed. Warm: each group runs every command once,
# checked and untimed, before its timed runs, so every input is in the page
# cache. Wall seconds and peak memory: /usr/bin/time for the peers, zvk's
# own --stats peak for zvk (its time is /usr/bin/time's, Wine's start
# included).
# With VARDMOOR_ZVK_BEFORE naming another zvk.exe (an older build), each zvk
# line gets a "before" line beside it, timed in the same alternation, and
# the two packs must write the same bytes.
# Usage: bench/archive.sh [work folder] [runs]   (after tools/test or tools/run)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$top/build/bench-archive}")
runs=${2:-3}
[ "$runs" -ge 3 ] || { echo "runs: at least 3" >&2; exit 1; }
zvk=$top/build/main/core/zvk.exe
bench=$top/build/main/core/archive-bench.exe
before=${VARDMOOR_ZVK_BEFORE:-}
cmake --build "$top/build/main" --target zvk archive-bench >/dev/null
[ -z "$before" ] || [ -f "$before" ] || { echo "no $before" >&2; exit 1; }
export VARDMOOR_WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix}
# One Wine server for the whole run, kept 120 s past its last program: the
# peers' minute between two Wine programs would otherwise end it, and each
# zvk figure would hold its start again. One that runs already may not be
# persistent: it is waited for first (it ends 3 s after its last program).
wineserver() { WINEPREFIX=$VARDMOOR_WINEPREFIX command wineserver "$@" </dev/null >/dev/null 2>&1; }
wineserver -w || true
wineserver -p120 || true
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
files=$(find tree -type f | wc -l)
payloadBytes=$(find tree -type f -printf '%s\n' | awk '{s += $1} END {print s}')

# One run of a shell command, its standard output in out.txt and error in
# err.txt; "seconds peak-KiB" from GNU time, or zvk's peak from its own
# --stats line when it printed one. Empty when the command failed.
timed() {
    if ! /usr/bin/time -o time.txt -f '%e %M' bash -c "$1" >out.txt 2>err.txt; then
        return 1
    fi
    local sec peak own
    read -r sec peak < <(tail -1 time.txt)
    own=$(tr -d '\r' <err.txt | sed -n 's/^stats: [0-9.]* s, peak \([0-9]*\) KiB$/\1/p' | tail -1)
    echo "$sec ${own:-$peak}"
}
fail() {
    echo "FAILED: $1" >&2
    echo "--- its output:" >&2; tr -d '\r' <out.txt | tail -20 >&2
    echo "--- its error:" >&2; tr -d '\r' <err.txt | tail -20 >&2
    exit 1
}
# The checks, each on out.txt or the files a command wrote.
says() { tr -d '\r' <out.txt | grep -qx -- "$1"; }
lines() { [ "$(tr -d '\r' <out.txt | grep -c .)" -ge "$1" ]; }
count() { [ "$(tr -d '\r ' <out.txt)" = "$1" ]; }
# A zvk archive: the first one verifies and holds every file; later ones
# must be the same bytes (pack is deterministic), and a "before" pack's too.
zvkarchive() {
    local archive=$1 expected=$2 first=$1.first
    if [ -f "$first" ]; then cmp -s "$archive" "$first"; return; fi
    "$top/tools/wine-run" "$zvk" verify "$(win "$work/$archive")" 2>/dev/null | tr -d '\r' \
        | grep -qx "$expected file(s), 0 failed" && cp "$archive" "$first"
}
median() { tr ' ' '\n' | grep . | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

declare -A seconds peaks
labels=() whats=() commands=() checks=() outputs=()
# item <label> <what it does> <command> <check> [<output>]: one command of the
# next group, and the file it writes, removed before each run: a file just
# written has pages the system still writes out, and whoever replaces it
# next would wait for them.
item() { labels+=("$1"); whats+=("$2"); commands+=("$3"); checks+=("$4"); outputs+=("${5:-}"); }
# zvkitem: the same for a zvk command line ("zvk" stands for the tool), and
# its "before" twin when there is one. Its archive or output file names
# take a "-before" for the twin.
zvkitem() {
    local output=${5:-}
    item "$1" "$2" "$top/tools/wine-run $zvk $3" "$4" "$output"
    if [ -n "$before" ]; then
        item "before: $1" "$2" "$top/tools/wine-run $before ${3//.zvk/-before.zvk}" "${4//.zvk/-before.zvk}" \
            "${output//.zvk/-before.zvk}"
    fi
}
# group <name>: the items so far, once untimed to warm up, then $runs times
# in turn; one line each with the medians, the first compared with the
# others, and what each does.
group() {
    local name=$1 n=${#commands[@]} r i sec peak
    local -a s m
    for ((r = -1; r < runs; r++)); do
        for ((i = 0; i < n; i++)); do
            sec="" peak=""
            [ -z "${outputs[i]}" ] || rm -f "${outputs[i]}"
            read -r sec peak < <(timed "${commands[i]}" || true) || true
            [ -n "${sec:-}" ] || fail "${labels[i]}: exit status (${commands[i]})"
            eval "${checks[i]}" || fail "${labels[i]}: its output (${checks[i]})"
            if [ "$r" -ge 0 ]; then s[i]+="$sec "; m[i]+="$peak "; fi
        done
    done
    local base=""
    for ((i = 0; i < n; i++)); do
        local ms mp
        ms=$(median <<<"${s[i]}"); mp=$(median <<<"${m[i]}")
        seconds[$name/${labels[i]}]=$ms; peaks[$name/${labels[i]}]=$mp
        if [ -z "$base" ]; then
            base=$ms
            printf '%-9s %-30s %8.2f s  peak %8d KiB                    %s\n' "$name" "${labels[i]}" "$ms" "$mp" \
                "${whats[i]}"
        else
            printf '%-9s %-30s %8.2f s  peak %8d KiB  first/this %5.2f  %s\n' "$name" "${labels[i]}" "$ms" "$mp" \
                "$(python3 -c "print($base / max($ms, 0.001))")" "${whats[i]}"
        fi
    done
    labels=() whats=() commands=() checks=() outputs=()
}
W=$(win "$work")
B="$top/tools/wine-run $bench"

echo "payload: $((payload >> 20)) MiB in $files files; 100000 small files; $runs runs each, warm (every"
echo "command run once, untimed, before its group's timed runs); every run's exit status and output checked"
echo "one run's peak is zvk's own working set (--stats) or GNU time's maximum resident size"
[ -z "$before" ] || echo "before: $before"

item "archive-bench nothing" "starts and ends under Wine" "$B nothing" "true"
item "true" "starts and ends" "true" "true"
group start

rm -f tree*.zvk.first small*.zvk.first
zvkitem "zvk pack" "zlib per 4 KiB sector, CRC-32, MD5, sector sums" "--stats pack '$W\\tree.zvk' '$W\\tree'" \
    "says '$files file(s) packed, 0 failed' && zvkarchive tree.zvk $files" tree.zvk
item "tar -czf" "one gzip stream, one thread" "tar -czf tree.tgz tree" "gzip -t tree.tgz" tree.tgz
item "zip -r" "deflate per file, CRC-32" "zip -qr tree.zip tree" "unzip -tqq tree.zip" tree.zip
item "tar | pigz" "one gzip stream, every core" "tar -cf - tree | pigz >tree.pigz.tgz" "gzip -t tree.pigz.tgz" \
    tree.pigz.tgz
item "tar | pigz -p 8" "one gzip stream, 8 threads" "tar -cf - tree | pigz -p 8 >tree.pigz8.tgz" \
    "gzip -t tree.pigz8.tgz" tree.pigz8.tgz
group pack
[ -z "$before" ] || cmp tree.zvk tree-before.zvk || fail "zvk pack and its before wrote other bytes"
printf 'sizes     zvk %d MB, tar.gz %d MB, zip %d MB, pigz %d MB\n' $(( $(stat -c %s tree.zvk) >> 20 )) \
    $(( $(stat -c %s tree.tgz) >> 20 )) $(( $(stat -c %s tree.zip) >> 20 )) $(( $(stat -c %s tree.pigz.tgz) >> 20 ))

zvkitem "zvk verify" "inflates every file, CRC-32 and sector sums" "--stats verify '$W\\tree.zvk'" \
    "says '$files file(s), 0 failed'"
item "unzip -t" "inflates every file, CRC-32" "unzip -tqq tree.zip" "true"
item "tar -xzOf | wc -c" "inflates the stream, gzip CRC" "tar -xzOf tree.tgz | wc -c" "count $payloadBytes"
item "gzip -dc | wc -c" "inflates the stream (tar too), gzip CRC" "gzip -dc tree.tgz | wc -c" \
    "count $(gzip -dc tree.tgz | wc -c)"
item "cat of the files | wc -c" "reads the plain files" "find tree -type f -exec cat {} + | wc -c" "count $payloadBytes"
group verify

gzip -c tree/big/huge.bin >huge.bin.gz
zvkitem "zvk extract (200 MB)" "inflates one file, sector sums, writes it" \
    "--stats extract '$W\\tree.zvk' 'big\\huge.bin' '$W\\huge.out'" "cmp -s huge.out tree/big/huge.bin" huge.out
item "unzip -p" "inflates one file, CRC-32, writes it" "unzip -p tree.zip tree/big/huge.bin >huge.out" \
    "cmp -s huge.out tree/big/huge.bin" huge.out
item "gzip -dc of its .gz" "inflates one file, gzip CRC, writes it" "gzip -dc huge.bin.gz >huge.out" \
    "cmp -s huge.out tree/big/huge.bin" huge.out
group extract

[ -f small.zip ] || zip -qr small.zip small
zvkitem "zvk pack (100000 files)" "zlib per file, CRC-32, MD5, sector sums" \
    "--stats pack '$W\\small.zvk' '$W\\small'" \
    "says '100000 file(s) packed, 0 failed' && zvkarchive small.zvk 100000" small.zvk
item "zip -r" "deflate per file, CRC-32" "zip -qr small2.zip small" "unzip -tqq small2.zip" small2.zip
item "floor: archive-bench read" "opens, reads, closes each file" "$B read '$W\\small'" \
    "tr -d '\r' <out.txt | grep -q '^read 100000 files .* failed 0 '"
group packsmall
[ -z "$before" ] || cmp small.zvk small-before.zvk || fail "zvk pack and its before wrote other bytes"
zvkitem "zvk extract (one 123-byte file)" "inflates one file, writes it" \
    "--stats extract '$W\\small.zvk' 's123\\n012623.txt' '$W\\one.out'" "cmp -s one.out small/s123/n012623.txt"
item "unzip -p" "inflates one file, writes it" "unzip -p small.zip small/s123/n012623.txt >one.out" \
    "cmp -s one.out small/s123/n012623.txt"
group extract1
zvkitem "zvk list (100000 names)" "sizes and stored sizes from the tables" "--stats list '$W\\small.zvk'" \
    "lines 100000"
item "unzip -l" "sizes from the central directory" "unzip -l small.zip" "lines 100000"
group list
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
[ -z "$before" ] || { cp full.zvk full-before.zvk; cp sparse.zvk sparse-before.zvk; }
zvkitem "zvk list, full table" "every name of a full table" "--stats list '$W\\full.zvk'" "lines 65535"
zvkitem "zvk list, sparse table" "every name of a sparse table" "--stats list '$W\\sparse.zvk'" "lines 65535"
group tables
# Their files are of a locale nobody asks for: every lookup walks the
# table and misses, so verify fails each file (exit code 1) by design.
zvkitem "zvk verify, full table" "every lookup of a full table misses" \
    "--stats verify '$W\\full.zvk'; [ \$? -eq 1 ]" "says '65535 file(s), 65535 failed'"
zvkitem "zvk verify, sparse table" "every lookup of a sparse table misses" \
    "--stats verify '$W\\sparse.zvk'; [ \$? -eq 1 ]" "says '65535 file(s), 65535 failed'"
group tables

# The targets, as ratios of the medians above; "less start" takes Wine's
# start of an empty program out of zvk's side.
ratio() { python3 -c "print('%.2f' % ($1 / max($2, 0.001)))"; }
less() { python3 -c "print('%.2f' % (max($1 - $3, 0.001) / max($2, 0.001)))"; }
start=${seconds[start/archive-bench nothing]}
v=${seconds[verify/zvk verify]} u=${seconds[verify/unzip -t]}
p=${seconds[pack/zvk pack]} g=${seconds[pack/tar | pigz]}
s=${seconds[packsmall/zvk pack (100000 files)]} z=${seconds[packsmall/zip -r]}
f=${seconds[packsmall/floor: archive-bench read]}
echo
echo "targets (Wine starts an empty program in ${start} s, which every zvk figure holds):"
echo "  zvk verify / unzip -t:       $(ratio "$v" "$u"), less start $(less "$v" "$u" "$start") (target 0.70);" \
     "each file costs a positional read (below) and, from 8 sectors (32 KiB) on, hand-offs to pool" \
     "workers: $(sed -n 's/^handoff //p' <<<"$handoff") for an empty job"
echo "  zvk pack / pigz:             $(ratio "$p" "$g"), less start $(less "$p" "$g" "$start") (target 2.00;" \
     "zvk pack's default list is zlib alone, so one figure serves both); the sector units use at most" \
     "8 jobs, pigz every core ($(nproc)); against pigz -p 8: $(ratio "$p" "${seconds[pack/tar | pigz -p 8]}")"
echo "  zvk pack / zip -r, 100000:   $(ratio "$s" "$z") (target 2.00); the floor alone is $(ratio "$f" "$z") ×" \
     "zip -r: under Wine a file's open, first read and close are three round trips to the Wine server," \
     "which serves one at a time; zvk pack / floor $(ratio "$s" "$f")"
echo "  lookup / unordered_map:      $(sed -n 's/.* ratio \([0-9.]*\) .*/\1/p' <<<"$lookups") (target 2.00)"
echo "  small file open+read+close:  $(sed -n 's/.* \([0-9.]*\) us each.*/\1/p' <<<"$smallread") us (target 20);" \
     "it holds one positional read, which costs $(sed -n 's/.*positional \([0-9.]*\) us.*/\1/p' <<<"$readat") us" \
     "under Wine (a seek and a read: $(sed -n 's/.*seek and read \([0-9.]*\) us.*/\1/p' <<<"$readat") us)"
echo "  peaks: pack ${peaks[pack/zvk pack]} KiB, verify ${peaks[verify/zvk verify]} KiB," \
     "extract ${peaks[extract/zvk extract (200 MB)]} KiB, list ${peaks[list/zvk list (100000 names)]} KiB," \
     "pack of small files ${peaks[packsmall/zvk pack (100000 files)]} KiB"

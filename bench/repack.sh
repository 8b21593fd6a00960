#!/usr/bin/env bash
# Repack benchmark (by hand; CI never runs it). In one run, alternating,
# median of $runs:
#   patch: a patch repack of a 100 MB pair (PTC patches made by bsdiff and
#          make-ptc.py, stored and run-length packed) against bspatch of
#          bsdiff's own patch;
#   copy:  a plain repack copy of a 100 MB and of a 400 MB file against cp.
# The repack side is repack-bench under Wine, timed inside the program (its
# own peak working set through GetProcessMemoryInfo); the peers are timed
# by GNU time (wall seconds and maximum resident size). The copy's peak must
# not grow with the file; the patch holds source, patch and output whole.
# The pair, bsdiff's patch (minutes and about 1.7 GB to make) and the PTC
# file stay in the work folder for the next run.
# Usage: bench/repack.sh [work folder] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build/bench-repack}
runs=${2:-3}
cmake --build "$top/build/main" --target vardmoor-repack-bench >/dev/null
bench=$top/build/main/Installer/Tools/RepackBench/vardmoor-repack-bench.exe
export VARDMOOR_WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix}
win() { printf 'Z:%s' "${1//\//\\}"; }
B="$top/tools/wine-run $bench"

mkdir -p "$work/src" "$work/out"
cd "$work"
if [ ! -f pair.done ]; then
    # 100 MB of 1 MiB pieces, half text, half noise; the new file edits
    # bytes in every piece, inserts 4 KiB every 10 MiB and drops one piece.
    python3 - <<'PY'
import random
rng = random.Random(15)
words = [b"ember", b"hold ", b"patch ", b"the ", b"of ", b"\n", b"sector ", b"map ", b"tile ", b"a "]
text = b"".join(rng.choice(words) for _ in range(1 << 20))[:1 << 20]
old, new = bytearray(), bytearray()
for i in range(100):
    piece = bytearray(text if i % 2 == 0 else rng.randbytes(1 << 20))
    old += piece
    if i == 57:
        continue
    for _ in range(64):
        piece[rng.randrange(len(piece))] = rng.randrange(256)
    if i % 10 == 3:
        piece[4096:4096] = rng.randbytes(4096)
    new += piece
open("src/old.bin", "wb").write(old)
open("new.bin", "wb").write(new)
with open("src/big400.bin", "wb") as f:
    for i in range(400):
        f.write(text if i % 2 == 0 else rng.randbytes(1 << 20))
PY
    cp src/old.bin src/big100.bin
    echo "bsdiff of the 100 MB pair (once):"
    /usr/bin/time -f '  %e s, peak %M KiB' bsdiff src/old.bin new.bin new.bsdiff
    python3 "$top/Installer/Tools/MakePTC/make-ptc.py" bsdiff src/old.bin new.bsdiff src/new.ptc
    touch pair.done
fi
[ -f src/packed.ptc ] || python3 "$top/Installer/Tools/MakePTC/make-ptc.py" bsdiff src/old.bin new.bsdiff \
    src/packed.ptc --packed
printf 'pair: old %d, new %d, bsdiff patch %d, PTC patch %d (packed %d) bytes; %d runs each\n' \
    "$(stat -c %s src/old.bin)" "$(stat -c %s new.bin)" "$(stat -c %s new.bsdiff)" "$(stat -c %s src/new.ptc)" \
    "$(stat -c %s src/packed.ptc)" "$runs"

# One timed run: "seconds peak-KiB". The repack side prints its own; a
# peer's come from GNU time.
peer() {
    /usr/bin/time -o time.txt -f '%e %M' bash -c "$1" >/dev/null
    tail -1 time.txt
}
ours() {
    rm -rf out && mkdir out
    $B "$@" | tr -d '\r' | tail -1
}
median() { tr ' ' '\n' | grep . | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
S=$(win "$work/src") O=$(win "$work/out")
# compare <label> <peer label> <peer command> <repack-bench arguments...>
compare() {
    local label=$1 peerLabel=$2 command=$3; shift 3
    local s1="" m1="" s2="" m2="" r sec peak
    for ((r = 0; r < runs; r++)); do
        read -r sec peak < <(ours "$@"); s1+="$sec "; m1+="$peak "
        read -r sec peak < <(peer "$command"); s2+="$sec "; m2+="$peak "
    done
    local a b
    a=$(median <<<"$s1"); b=$(median <<<"$s2")
    printf '%-22s %8.2f s  peak %8d KiB\n' "$label" "$a" "$(median <<<"$m1")"
    printf '%-22s %8.2f s  peak %8d KiB  repack/peer %5.2f\n' "$peerLabel" "$b" "$(median <<<"$m2")" \
        "$(python3 -c "print($a / max($b, 0.001))")"
}
read -r _ start < <(ours nothing)
echo "repack-bench's peak with nothing done: $start KiB; its seconds leave Wine's start out"

# Each comparison's last repack run leaves its output in out for cmp.
compare "patch repack (100 MB)" "bspatch" "bspatch src/old.bin bspatch.out new.bsdiff" \
    patch "$S" old.bin new.ptc "$O" new.bin
cmp out/new.bin new.bin
compare "packed patch repack" "bspatch" "bspatch src/old.bin bspatch.out new.bsdiff" \
    patch "$S" old.bin packed.ptc "$O" new.bin
cmp out/new.bin new.bin
cmp bspatch.out new.bin
compare "copy repack (100 MB)" "cp (100 MB)" "cp src/big100.bin cp.out" copy "$S" big100.bin "$O"
cmp out/big100.bin src/big100.bin
compare "copy repack (400 MB)" "cp (400 MB)" "cp src/big400.bin cp.out" copy "$S" big400.bin "$O"
cmp out/big400.bin src/big400.bin
rm -f cp.out bspatch.out
echo "outputs cmp equal to the new file and to bspatch's"

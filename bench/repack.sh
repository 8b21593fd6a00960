#!/usr/bin/env bash
# Repack benchmark (by hand; CI never runs it). Warm cache (the files were
# just written or read), in one run, alternating, median of $runs; every
# timed run's exit code and output are checked (cmp against the new file),
# and a run that fails is reported and not timed:
#   patch: a patch repack of a 100 MB pair (PTC patches made by bsdiff and
#          make-ptc.py, stored and run-length packed) against bspatch of
#          bsdiff's own patch;
#   copy:  a plain repack copy of a 100 MB and of a 400 MB file against cp;
#   whole: the update installer (with its probe) patching the installed
#          100 MB file with the packed PTC patch, as a whole process, against
#          bspatch as a whole process, with the installer's steps and what
#          lies outside them: Wine's start and end of a program that does
#          nothing (install-floor refusing its arguments), and the rest.
# The first three repack sides are repack-bench under Wine, timed inside the
# program (its own peak working set through GetProcessMemoryInfo), so
# Wine's start-up is left out of them; the peers are timed by GNU time
# (wall seconds and maximum resident size) as whole processes. The copy's
# peak must not grow with the file; the patch holds source, patch and
# output whole. The pair, bsdiff's patch (minutes and about 1.7 GB to make),
# the PTC files and the update installer stay in the work folder.
# Usage: bench/repack.sh [work folder] [runs]
# With BASE=<another build's main folder> that build's update installer is
# timed too in the whole-process turns, over the same archive.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$top/build/bench-repack}")
runs=${2:-3}
base=${BASE:-}
cmake --build "$top/build/main" --target vardmoor-repack-bench VardmoorUpdaterProbe zvk install-floor >/dev/null
[ -z "$base" ] || cmake --build "$base" --target VardmoorUpdaterProbe >/dev/null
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
printf 'pair: old %d, new %d, bsdiff patch %d, PTC patch %d (packed %d) bytes; %d runs each, warm cache\n' \
    "$(stat -c %s src/old.bin)" "$(stat -c %s new.bin)" "$(stat -c %s new.bsdiff)" "$(stat -c %s src/new.ptc)" \
    "$(stat -c %s src/packed.ptc)" "$runs"
echo "the work differs: bsdiff's patch holds its blocks bzip2-compressed, which bspatch inflates; the PTC body"
echo "holds them unpacked (stored) or run-length packed, which the applier expands as it goes"

# One timed run of a peer: "seconds peak-KiB", or nothing when it failed
# (reported) or its output differs from what CHECK compares.
peer() {
    local command=$1 check=$2
    if ! /usr/bin/time -o time.txt -f '%e %M' bash -c "$command" >/dev/null 2>&1; then
        echo "  peer run FAILED: $command: not timed" >&2; return
    fi
    if ! eval "$check"; then echo "  peer run left a wrong output: not timed" >&2; return; fi
    tail -1 time.txt
}
# One repack-bench run: its "seconds peak-KiB", or nothing when it failed
# or its output is wrong.
ours() {
    local check=$1 out code=0; shift
    rm -rf out && mkdir out
    out=$($B "$@" | tr -d '\r' | tail -1) || code=$?
    if [ "$code" != 0 ]; then echo "  repack-bench $1 FAILED with exit code $code: not timed" >&2; return; fi
    if ! eval "$check"; then echo "  repack-bench $1 left a wrong output: not timed" >&2; return; fi
    echo "$out"
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "nan" }'; }
S=$(win "$work/src") O=$(win "$work/out")
# compare <label> <peer label> <peer command> <peer check> <our check> <repack-bench arguments...>
compare() {
    local label=$1 peerLabel=$2 command=$3 peerCheck=$4 check=$5; shift 5
    local s1="" m1="" s2="" m2="" r sec peak
    for ((r = 0; r < runs; r++)); do
        read -r sec peak < <(ours "$check" "$@") && { s1+="$sec "; m1+="$peak "; }
        read -r sec peak < <(peer "$command" "$peerCheck") && { s2+="$sec "; m2+="$peak "; }
    done
    local a b
    a=$(median <<<"$s1"); b=$(median <<<"$s2")
    printf '%-26s %8.2f s  peak %8s KiB  (in the program)\n' "$label" "$a" "$(median <<<"$m1")"
    printf '%-26s %8.2f s  peak %8s KiB  (a whole process)  repack/peer %5.2f\n' "$peerLabel" "$b" \
        "$(median <<<"$m2")" "$(python3 -c "print($a / max($b, 0.001))")"
}
read -r _ start < <(ours true nothing)
echo "repack-bench's peak with nothing done: $start KiB; its seconds leave Wine's start out"

# Each check compares the run's own output.
patched="bspatch src/old.bin bspatch.out new.bsdiff"
compare "patch repack (100 MB)" "bspatch" "$patched" "cmp -s bspatch.out new.bin" "cmp -s out/new.bin new.bin" \
    patch "$S" old.bin new.ptc "$O" new.bin
compare "packed patch repack" "bspatch" "$patched" "cmp -s bspatch.out new.bin" "cmp -s out/new.bin new.bin" \
    patch "$S" old.bin packed.ptc "$O" new.bin
compare "copy repack (100 MB)" "cp (100 MB)" "cp src/big100.bin cp.out" "cmp -s cp.out src/big100.bin" \
    "cmp -s out/big100.bin src/big100.bin" copy "$S" big100.bin "$O"
compare "copy repack (400 MB)" "cp (400 MB)" "cp src/big400.bin cp.out" "cmp -s cp.out src/big400.bin" \
    "cmp -s out/big400.bin src/big400.bin" copy "$S" big400.bin "$O"
rm -f cp.out

# ---- The whole process --------------------------------------------------------------
# An update installer as the sample's: its archive on channel 1 holds the
# packed patch, channel 0 reads the installed file.
probe=$top/build/main/Installer/VardmoorUpdaterProbe.exe
if [ ! -f update/done ] || [ update/done -ot "$probe" ]; then
    rm -rf update; mkdir -p update/stage/InstallCD/InstallerFileList update/stage/InstallCD/Unpack update/stage/Update
    cp "$top/Installer/Sample/Localization.xml" "$top/Installer/Sample/PageLocalization.xml" update/stage/InstallCD/Unpack/
    printf '<product_data>\nProductName Emberhold Repack Bench\nLogFileName Repack Bench Log\n</product_data>\n' \
        >update/stage/InstallCD/Unpack/ProductData.xml
    cp src/packed.ptc update/stage/Update/big.ptc
    cat >update/stage/InstallCD/InstallerFileList/InstallerFileList.xml <<XML
<install>
  <archive origin="root" path="{InternalArchive}" signature="" channel="1">
    <target location="user">
      <source location="user">
        <repack_into type="file" conflict="replace">
          <repack type="patch" input0="Data\\big.bin" input1="Update\\big.ptc" to="Data\\big.bin" size="$(stat -c %s new.bin)?"/>
        </repack_into>
      </source>
    </target>
  </archive>
</install>
XML
    # Signed without a text: its script beside it checks the archive with the
    # running build's key alone, whichever build's probe runs it.
    bash "$top/Installer/Sample/PackInstaller.sh" --smallest-game "$top/build/main/core/zvk.exe" "$probe" "$top/build/main/signing-keys" \
        "$work/update/stage" "$work/update/update.zvk" "$work/update/Update.exe" ""
    touch update/done
fi
sides="this"
if [ -n "$base" ]; then
    # The same archive, signed with that build's key, on that build's probe.
    cp update/update.zvk update/update-base.zvk
    bash "$top/Installer/Sample/PackInstaller.sh" "$top/build/main/core/zvk.exe" "$base/Installer/VardmoorUpdaterProbe.exe" \
        "$base/signing-keys" - "$work/update/update-base.zvk" "$work/update/Update-base.exe" ""
    sides="base this"
fi
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -w 2>/dev/null || true
# shellcheck source=tools/display
. "$top/tools/display"
start_display
trap 'WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true; stop_display' EXIT
# One whole run of a side's update over a fresh copy of the old file: its
# wall seconds, or nothing when it failed or left another file.
update() {
    local start end code=0 exe=update/Update.exe
    [ "$1" = this ] || exe=update/Update-$1.exe
    rm -rf dest; mkdir -p dest/Data; cp src/old.bin dest/Data/big.bin
    start=$(date +%s.%N)
    VARDMOOR_PROBE=1 "$top/tools/wine-run" "$exe" --destination="$(win "$work/dest")" \
        --errors="$(win "$work/update/messages.log")" >"update/probe-$1.txt" 2>&1 || code=$?
    end=$(date +%s.%N)
    if [ "$code" != 0 ]; then echo "  the update FAILED with exit code $code: not timed" >&2; return; fi
    if ! cmp -s dest/Data/big.bin new.bin; then echo "  the update left a wrong file: not timed" >&2; return; fi
    echo "$end - $start" | bc -l
}
# Wine's start and end alone: a program of ours that refuses its arguments.
empty() {
    local start end
    start=$(date +%s.%N)
    "$top/tools/wine-run" "$top/build/main/Installer/install-floor.exe" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
for side in $sides; do update "$side" >/dev/null; done; empty >/dev/null  # warm
declare -A u last
p="" e=""
for ((r = 0; r < runs; r++)); do
    for side in $sides; do
        w=$(update "$side"); u[$side]+="$w "; [ -z "$w" ] || last[$side]=$w
    done
    read -r sec _ < <(peer "$patched" "cmp -s bspatch.out new.bin") && p+="$sec "
    e+="$(empty) "
done
rm -f bspatch.out
pw=$(median <<<"$p") ew=$(median <<<"$e")
for side in $sides; do
    uw=$(median <<<"${u[$side]}")
    label="update installer"; [ "$side" = this ] || label="$side update installer"
    printf '%-26s %8.2f s  (a whole process: Wine, start-up, the game found, the plan, the patch, the commit, the log)  update/bspatch %5.2f\n' \
        "$label" "$uw" "$(python3 -c "print($uw / max($pw, 0.001))")"
done
printf '%-26s %8.2f s  (a whole process)\n' "bspatch" "$pw"
for side in $sides; do
    echo "where the $side update's time goes (its last good run, ${last[$side]:-none} s): each step, then what lies outside them"
    tr -d '\r' <"update/probe-$side.txt" | sed -n 's/^probe: step \([^:]*\): \([0-9]*\) requests, \([0-9.]*\) ms.*/\1 \3/p' >update/steps.txt
    awk '$2 >= 5 { printf "  %-18s %8.1f ms\n", $1, $2 }' update/steps.txt
    inside=$(awk '{ s += $2 } END { print s / 1000 }' update/steps.txt)
    printf '  %-18s %8.1f ms  (Wine starting and ending a program of ours that does nothing, median)\n' "Wine" \
        "$(python3 -c "print($ew * 1000)")"
    printf '  %-18s %8.1f ms  (the process but its steps and that: loading, static set-up, exit)\n' "outside" \
        "$(python3 -c "print(max(0, (${last[$side]:-0} - $inside - $ew)) * 1000)")"
done

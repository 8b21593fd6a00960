#!/usr/bin/env bash
# Game patch benchmark (by hand; CI never runs it). python3 makes a seeded
# game of about 300 MB at data level 2 (common.ZVK, enUS and deDE locale,
# speech and backup archives, loose files) and a patch that changes about a
# tenth of its files; the bsdiff patches are cached by seed. In one run,
# alternating, median of $runs: the patch (the installer with its probe,
# VARDMOOR_PROBE=1: its steps, "generate" the generator's, and at exit its
# peak working set) against bspatch looped over the same pairs (GNU time's
# %M, the largest of the loop). Then the same game at half size, the largest
# patched file kept: a patch holds its source, its patch and its output
# whole and streams the rest, so the installer's peak stays the same.
# Printed, never asserted.
# Usage: bench/gamepatch.sh [work folder] [runs] [seed]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$top/build/bench-gamepatch}")
runs=${2:-3}
seed=${3:-2027}
cmake --build "$top/build/main" --target zvk VardmoorUpdaterProbe >/dev/null
zvk=$top/build/main/core/zvk.exe
probe=$top/build/main/Installer/VardmoorUpdaterProbe.exe
keys=$top/build/main/signing-keys
makeptc="python3 $top/Installer/Tools/MakePTC/make-ptc.py"
export VARDMOOR_WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix}
win() { printf 'Z:%s' "${1//\//\\}"; }
mkdir -p "$work"
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -w 2>/dev/null || true
# shellcheck source=tools/display
. "$top/tools/display"
start_display
trap 'WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true; stop_display' EXIT

# make NAME SCALE: the game at that scale (pristine/), its patch's stage and
# installer, and pairs.txt (old new patch) for the bspatch loop.
make() {
  local name=$1 scale=$2 dir=$work/$1
  [ -f "$dir/done" ] && return
  rm -rf "$dir"; mkdir -p "$dir/cache"
  python3 - "$dir" "$scale" "$seed" <<'PY'
import os, random, sys
dir, scale, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
r = random.Random(seed)
words = [b"ember", b"hold", b"vardmoor", b"rune", b"forge", b"ash", b"gate", b"\r\n"]
def data(n, size):
    if n % 2:
        chunk = b" ".join(r.choice(words) for _ in range(4000))
        return (chunk * (size // len(chunk) + 1))[:size]
    return r.randbytes(size)
def changed(old):
    new = bytearray(old)
    for _ in range(max(1, len(new) // 20000)):
        at = r.randrange(len(new))
        new[at:at + 8] = r.randbytes(8)
    return bytes(new) + b"appended"
def write(path, bytes_):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(bytes_)
archives = {"Data/common.ZVK": 2400, "Data/enUS/locale-enUS.ZVK": 500, "Data/deDE/locale-deDE.ZVK": 500,
            "Data/enUS/speech-enUS.ZVK": 150, "Data/deDE/speech-deDE.ZVK": 150}
lines, hd, pairs = [], [], []
n = 0
largest = 24 << 20  # kept whole at every scale
for archive, count in archives.items():
    locale = archive.split("/")[1] if archive.count("/") == 2 else "base"
    for i in range(count):
        n += 1
        size = largest if (archive == "Data/common.ZVK" and i == 0) else int(r.randint(2048, 160000) * scale)
        name = "Set%02d\\File%05d.%s" % (i % 40, n, "txt" if n % 2 else "bin")
        old = data(n, size)
        write(os.path.join(dir, "trees", archive, name.replace("\\", "/")), old)
        if i % 10 == 0:
            patch = "p%05d.ptc" % n
            write(os.path.join(dir, "pairs", patch + ".old"), old)
            write(os.path.join(dir, "pairs", patch + ".new"), changed(old))
            lines.append("%s;%s;%s" % (name, patch, locale))
            pairs.append(patch)
for locale in ("enUS", "deDE"):
    for i in range(30):
        n += 1
        name = "Docs\\%s\\Page%03d.txt" % (locale, i)
        old = data(1, int(r.randint(4096, 60000) * scale))
        write(os.path.join(dir, "pristine", name.replace("\\", "/")), old)
        write(os.path.join(dir, "trees", "Data/%s/backup-%s.ZVK" % (locale, locale), name.replace("\\", "/")), old)
        hd.append("%s;%s" % (name, locale))
        if i % 10 == 0:
            patch = "p%05d.ptc" % n
            write(os.path.join(dir, "pairs", patch + ".old"), old)
            write(os.path.join(dir, "pairs", patch + ".new"), changed(old))
            lines.append("%s;%s;%s" % (name, patch, locale))
            pairs.append(patch)
write(os.path.join(dir, "pristine", "Emh.exe"), b"MZ")
stage = os.path.join(dir, "stage")
write(os.path.join(stage, "patch.cmd"), b"TargetVersion 2.0.2.0\r\nPatchVersion bench\r\n")
write(os.path.join(stage, "patch.lst"), "".join(l + "\r\n" for l in lines).encode())
write(os.path.join(stage, "hdfiles.lst"), "".join(l + "\r\n" for l in hd).encode())
for name in ("revert.lst", "delete.lst"):
    write(os.path.join(stage, name), b"\r\n")
open(os.path.join(dir, "pairs.txt"), "w").write("".join(p + "\n" for p in pairs))
PY
  # bsdiff is slow: its patches are kept by seed and content.
  local cache=$work/bsdiff-cache-$seed
  mkdir -p "$cache"
  while read -r patch; do
    local sum; sum=$(cat "$dir/pairs/$patch.old" "$dir/pairs/$patch.new" | sha1sum | cut -c1-16)
    [ -f "$cache/$sum" ] || bsdiff "$dir/pairs/$patch.old" "$dir/pairs/$patch.new" "$cache/$sum"
    cp "$cache/$sum" "$dir/pairs/$patch.bsdiff"
    $makeptc bsdiff "$dir/pairs/$patch.old" "$dir/pairs/$patch.bsdiff" "$dir/stage/$patch"
  done <"$dir/pairs.txt"
  (cd "$dir/trees" && find . -mindepth 2 -maxdepth 3 -name '*.ZVK' -type d) | while read -r tree; do
    mkdir -p "$(dirname "$dir/pristine/${tree#./}")"
    "$top/tools/wine-run" "$zvk" pack "$(win "$dir/pristine/${tree#./}")" "$(win "$dir/trees/${tree#./}")" >/dev/null
  done
  mkdir -p "$dir/stage/InstallCD/Unpack"
  cp "$top/Installer/Sample/Localization.xml" "$top/Installer/Sample/PageLocalization.xml" "$dir/stage/InstallCD/Unpack/"
  printf '<product_data>\nProductName Emberhold Bench\nLogFileName Bench Install Log\n</product_data>\n' \
    >"$dir/stage/InstallCD/Unpack/ProductData.xml"
  mkdir -p "$dir/patch"
  bash "$top/Installer/Sample/PackInstaller.sh" "$zvk" "$probe" "$keys" "$dir/stage" "$dir/patch.zvk" \
    "$dir/patch/Patch.exe" ARCHIVE
  touch "$dir/done"
}

# timed OUTPUT COMMAND...: its wall time (s); what it printed in OUTPUT.
timed() {
  local output=$1 start; shift
  start=$(date +%s.%N)
  "$@" >"$output" 2>&1
  echo "$(date +%s.%N) - $start" | bc
}
# The patch over a fresh copy of the game, from inside the game's folder.
patch() {
  local dir=$work/$1
  rm -rf "$dir/game"; cp -a "$dir/pristine" "$dir/game"; cp "$dir/patch/Patch.exe" "$dir/patch.zvk" "$dir/game/"
  timed "$dir/probe.txt" env VARDMOOR_PROBE=1 "$top/tools/wine-run" "$dir/game/Patch.exe" \
    --errors="$(win "$dir/messages.log")"
}
# bspatch over every pair; GNU time's peak of the largest.
bspatches() {
  local dir=$work/$1
  timed /dev/null bash -c 'while read -r p; do /usr/bin/time -a -o "$1/bspatch.peaks" -f %M \
    bspatch "$1/pairs/$p.old" "$1/pairs/$p.out" "$1/pairs/$p.bsdiff"; done <"$1/pairs.txt"' _ "$dir"
}
median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
peak() { tr -d '\r' <"$work/$1/probe.txt" | sed -n 's/.*peak working set \([0-9]*\) KiB/\1/p'; }

make full 1
make half 0.5
bytes=$(du -sb "$work/full/pristine" | cut -f1)
echo "game: $(( bytes / 1048576 )) MiB; patch: $(wc -l <"$work/full/pairs.txt") files changed"
patch full >/dev/null; bspatches full >/dev/null
: >"$work/full/patch.times"; : >"$work/full/bspatch.times"; : >"$work/full/bspatch.peaks"
for _ in $(seq "$runs"); do
  patch full >>"$work/full/patch.times"
  bspatches full >>"$work/full/bspatch.times"
done
tr -d '\r' <"$work/full/messages.log" | grep -E 'MESSAGE|ERROR' | sed 's/^/  /'
p=$(median <"$work/full/patch.times"); b=$(median <"$work/full/bspatch.times")
echo "patch:   median $p s of $runs ($(tr '\n' ' ' <"$work/full/patch.times"))"
echo "bspatch: median $b s of $runs ($(tr '\n' ' ' <"$work/full/bspatch.times"))"
echo "ratio patch / bspatch: $(echo "scale=2; $p / $b" | bc)"
echo "the patch's steps (last run):"
tr -d '\r' <"$work/full/probe.txt" | grep '^probe:' | sed 's/^/  /'
echo "peak working set, KiB: the patch $(peak full), bspatch $(sort -n "$work/full/bspatch.peaks" | tail -1)"
patch half >/dev/null
echo "at half size, the largest patched file kept: the patch's peak $(peak half) KiB"

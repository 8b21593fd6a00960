#!/usr/bin/env bash
# Install benchmark (by hand; CI never runs it). A seeded payload of about
# 300 MB in some 4,000 nested files (mostly 1 to 64 KiB, a few hundred up
# to 1.5 MiB, a handful of 20 to 40 MB; half text, half random), made by
# python3, becomes a signed installer whose script copies it with plain
# repacks. In one run on one filesystem, alternating, median of $runs:
# the install into an empty folder (the installer with its probe, which
# prints each step's time and, at exit, its peak private bytes and working
# set) against `tar -x` of an uncompressed tar of the payload. Then the same
# with every file at half size: the two peaks must not differ by the
# payload's growth, since copies stream. Printed, never asserted.
# Usage: bench/install.sh [work folder] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build/bench-install}
runs=${2:-3}
cmake --build "$top/build/main" --target zvk VardmoorUpdaterProbe >/dev/null
zvk=$top/build/main/core/zvk.exe
probe=$top/build/main/Installer/VardmoorUpdaterProbe.exe
keys=$top/build/main/signing-keys
export VARDMOOR_WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix}
win() { printf 'Z:%s' "${1//\//\\}"; }
mkdir -p "$work"
# The installer's windows need a display of this run's own; the prefix's
# server starts afresh on it.
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -w 2>/dev/null || true
# shellcheck source=tools/display
. "$top/tools/display"
start_display
trap 'WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true; stop_display' EXIT

# make NAME SCALE: the payload at that scale, its installer and its tar.
make() {
  local name=$1 scale=$2 stage=$work/$1/stage
  [ -f "$work/$name/done" ] && return
  rm -rf "$work/$name"; mkdir -p "$stage/InstallCD/InstallerFileList" "$stage/InstallCD/Unpack" "$stage/Data"
  cp "$top/Installer/Sample/Localization.xml" "$top/Installer/Sample/PageLocalization.xml" "$stage/InstallCD/Unpack/"
  # A product of its own: the single-instance search goes by its name.
  printf '<product_data>\nProductName Emberhold Bench\nLogFileName Bench Install Log\n</product_data>\n' \
    >"$stage/InstallCD/Unpack/ProductData.xml"
  python3 - "$stage" "$scale" <<'PY'
import os, random, sys
stage, scale = sys.argv[1], float(sys.argv[2])
rng = random.Random(2026)
words = [b"ember", b"hold", b"vardmoor", b"rune", b"forge", b"ash", b"gate", b"\n"]
sizes = [rng.randint(1024, 65536) for _ in range(3747)]
sizes += [int(65536 * (24 ** rng.random())) for _ in range(250)]
sizes += [rng.randint(20 << 20, 40 << 20) for _ in range(3)]
rng.shuffle(sizes)
ops = []
for n, size in enumerate(sizes):
    size = int(size * scale)
    name = "Data\\%02d\\%02d\\file%04d.%s" % (n % 16, (n // 16) % 16, n, "txt" if n % 2 else "bin")
    path = os.path.join(stage, *name.split("\\"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if n % 2:
            chunk = b" ".join(rng.choice(words) for _ in range(20000))
            while size > 0:
                f.write(chunk[:size]); size -= len(chunk)
        else:
            f.write(rng.randbytes(size))
    ops.append('      <repack type="raw" input0="%s" to="%s" size="%d"/>' % (name, name, os.path.getsize(path)))
folders = sorted({n.rsplit("\\", 1)[0] for n in (o.split('"')[3] for o in ops)})
with open(os.path.join(stage, "InstallCD", "InstallerFileList", "InstallerFileList.xml"), "w") as f:
    f.write('<install>\n  <archive origin="root" path="{InternalArchive}" signature="" channel="0">\n'
            '    <target location="user">\n')
    f.write('      <create_folder path="Data"/>\n')
    for folder in sorted({"\\".join(p.split("\\")[:k]) for p in folders for k in (2, 3)}):
        f.write('      <create_folder path="%s"/>\n' % folder)
    f.write('      <repack_into type="file">\n' + "\n".join(ops) + '\n      </repack_into>\n')
    f.write('    </target>\n  </archive>\n</install>\n')
PY
  bash "$top/Installer/Sample/PackInstaller.sh" "$zvk" "$probe" "$keys" "$stage" "$work/$name/payload.zvk" \
    "$work/$name/Setup.exe"
  (cd "$stage" && tar -cf "$work/$name/payload.tar" Data)
  touch "$work/$name/done"
}

# timed OUTPUT COMMAND...: its wall time (s); what it printed in OUTPUT.
timed() {
  local output=$1 start; shift
  start=$(date +%s.%N)
  "$@" >"$output" 2>&1
  echo "$(date +%s.%N) - $start" | bc
}
# The install's wall time; its probe lines in probe.txt.
install() {
  local name=$1 dest=$work/$1/dest
  rm -rf "$dest"
  timed "$work/$name/probe.txt" env VARDMOOR_PROBE=1 "$top/tools/wine-run" "$work/$name/Setup.exe" \
    --destination="$(win "$dest")" --errors="$(win "$work/$name/messages.log")"
}
untar() {
  local name=$1 out=$work/$1/untar
  rm -rf "$out"; mkdir -p "$out"
  timed /dev/null tar -xf "$work/$name/payload.tar" -C "$out"
}
median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

make full 1
make half 0.5
bytes=$(du -sb "$work/full/stage/Data" | cut -f1)
files=$(find "$work/full/stage/Data" -type f | wc -l)
echo "payload: $files files, $(( bytes / 1048576 )) MiB (archive $(( $(stat -c %s "$work/full/payload.zvk") / 1048576 )) MiB)"
# Warm cache: one of each first.
install full >/dev/null; untar full >/dev/null
: >"$work/full/install.times"; : >"$work/full/tar.times"
for _ in $(seq "$runs"); do
  install full >>"$work/full/install.times"
  untar full >>"$work/full/tar.times"
done
diff -r "$work/full/stage/Data" "$work/full/dest/Data" >/dev/null && echo "installed tree: equal to the payload" \
  || echo "installed tree: DIFFERS from the payload"
i=$(median <"$work/full/install.times"); t=$(median <"$work/full/tar.times")
echo "install: median $i s of $runs ($(tr '\n' ' ' <"$work/full/install.times"))"
echo "tar -x:  median $t s of $runs ($(tr '\n' ' ' <"$work/full/tar.times"))"
echo "ratio install / tar -x: $(echo "scale=2; $i / $t" | bc)"
echo "the install's steps (last run):"
tr -d '\r' <"$work/full/probe.txt" | grep '^probe:' | sed 's/^/  /'
full=$(tr -d '\r' <"$work/full/probe.txt" | sed -n 's/.*peak private bytes \([0-9]*\) KiB, peak working set \([0-9]*\) KiB/\1 \2/p')
install half >/dev/null
half=$(tr -d '\r' <"$work/half/probe.txt" | sed -n 's/.*peak private bytes \([0-9]*\) KiB, peak working set \([0-9]*\) KiB/\1 \2/p')
hb=$(du -sb "$work/half/stage/Data" | cut -f1)
echo "peak private / working set, KiB: full $full, half $half; the payload grew by $(( (bytes - hb) / 1024 )) KiB"

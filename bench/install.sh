#!/usr/bin/env bash
# Install benchmark (by hand; CI never runs it). A seeded payload of about
# 300 MB in some 4,000 nested files (mostly 1 to 64 KiB, a few hundred up
# to 1.5 MiB, a handful of 20 to 40 MB; half text, half random), made by
# python3, becomes a signed installer whose script copies it with plain
# repacks. Warm cache (each side runs once untimed first), in one run on one
# filesystem, alternating, median of $runs, every side timed as a whole
# process:
#   install: the installer with its probe into an empty folder: Wine's
#            start-up, the script, the plan, the placeholders, the copy out
#            of the signed archive, the commit, the change list, the log;
#   floor:   install-floor under the same Wine: every folder made, every
#            file created at a temporary name, written from an uncompressed
#            tar, closed and moved to its name, which any installer must do;
#   tar -x:  GNU tar of that tar, natively.
# Every timed run must end with exit code 0 and leave the payload's tree
# (diff -r); a run that does not is reported and not timed. Prints the
# install against the floor and against tar -x (each ratio the median of
# the rounds' own, pair by pair), each step's time and
# requests per file (by kind, with the milliseconds spent inside each kind,
# summed over threads) from the probe, then the peak memory at full
# and at half size: the two peaks must not differ by the payload's growth,
# since copies stream. Then the same sides over payloads of many small
# files (1 to 4 KiB, half text, half random, in 256 folders), one row for
# each count in SMALL, each with its peak private bytes, and the slope of
# the peak between the first count and the last: the memory an install
# holds for each planned file. Printed, never asserted.
#
# Usage: bench/install.sh [work folder] [runs]
# With BASE=<another build's main folder> that build's probe is timed too,
# alternating with this one's, over the same payloads; with BEFORE=<a third
# build's main folder> that one's as well, in the same rounds. ROWS="payload small"
# (the default) chooses the rows; SMALL="10000 40000" the small rows' counts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$top/build/bench-install}")
runs=${2:-3}
base=${BASE:-}
before=${BEFORE:-}
rows=${ROWS:-payload small}
small=${SMALL:-10000 40000}
cmake --build "$top/build/main" --target zvk VardmoorUpdaterProbe install-floor >/dev/null
zvk=$top/build/main/core/zvk.exe
probe=$top/build/main/Installer/VardmoorUpdaterProbe.exe
floor=$top/build/main/Installer/install-floor.exe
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
# shellcheck source=bench/rounds.sh
. "$top/bench/rounds.sh"
start_display
trap 'WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true; stop_display' EXIT

# make NAME SCALE [COUNT]: the payload at that scale, its signed archive and
# its tar; with COUNT, that many small files (1 to 4 KiB) instead.
make() {
  local name=$1 scale=$2 count=${3:-0} stage=$work/$1/stage
  [ -f "$work/$name/done" ] && return
  rm -rf "$work/$name"; mkdir -p "$stage/InstallCD/InstallerFileList" "$stage/InstallCD/Unpack" "$stage/Data"
  cp "$top/Installer/Sample/Localization.xml" "$top/Installer/Sample/PageLocalization.xml" "$stage/InstallCD/Unpack/"
  # A product of its own: the single-instance search goes by its name.
  printf '<product_data>\nProductName Emberhold Bench\nLogFileName Bench Install Log\n</product_data>\n' \
    >"$stage/InstallCD/Unpack/ProductData.xml"
  python3 - "$stage" "$scale" "$count" <<'PY'
import os, random, sys
stage, scale, count = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
rng = random.Random(2026)
words = [b"ember", b"hold", b"vardmoor", b"rune", b"forge", b"ash", b"gate", b"\n"]
if count:
    sizes = [rng.randint(1024, 4096) for _ in range(count)]
else:
    sizes = [rng.randint(1024, 65536) for _ in range(3747)]
    sizes += [int(65536 * (24 ** rng.random())) for _ in range(250)]
    sizes += [rng.randint(20 << 20, 40 << 20) for _ in range(3)]
rng.shuffle(sizes)
ops = []
for n, size in enumerate(sizes):
    size = int(size * scale)
    name = "Data\\%02d\\%02d\\file%0*d.%s" % (n % 16, (n // 16) % 16, 5 if count else 4, n, "txt" if n % 2 else "bin")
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
  # Signed without a text: its script beside it checks the archive with the
  # running build's key alone, whichever build's probe runs it (attach).
  bash "$top/Installer/Sample/PackInstaller.sh" --smallest-game "$zvk" "$probe" "$keys" "$stage" "$work/$name/payload.zvk" \
    "$work/$name/Setup.exe" ""
  (cd "$stage" && tar -cf "$work/$name/payload.tar" Data)
  touch "$work/$name/done"
}

# attach BUILD NAME SIDE: the payload's archive, signed with that build's
# key, on that build's probe, made anew every run (so the installer is
# always the build's own) beside the one make() packed, with the game and
# the script it put there.
attach() {
  cp "$work/$2/payload.zvk" "$work/$2/payload-$3.zvk"
  bash "$top/Installer/Sample/PackInstaller.sh" "$zvk" "$1/Installer/VardmoorUpdaterProbe.exe" "$1/signing-keys" - \
    "$work/$2/payload-$3.zvk" "$work/$2/Setup-$3.exe" ""
}

# run SIDE NAME: one run of that side over that payload into its own folder;
# "seconds" when it ended with code 0 and left the payload's tree, else a
# line saying what went wrong (to standard error) and nothing.
run() {
  local side=$1 name=$2 out=$work/$2/out-$1 seconds code
  rm -rf "$out"; mkdir -p "$out"
  case $side in
    install|base|before)
      read -r seconds code < <(timed "$work/$name/probe-$side.txt" env VARDMOOR_PROBE=1 "$top/tools/wine-run" \
        "$work/$name/Setup-$side.exe" --destination="$(win "$out")" --errors="$(win "$work/$name/messages-$side.log")") ;;
    floor)
      read -r seconds code < <(timed "$work/$name/floor.txt" "$top/tools/wine-run" "$floor" \
        "$(win "$work/$name/payload.tar")" "$(win "$out")") ;;
    tar)
      read -r seconds code < <(timed "$work/$name/tar.txt" tar -xf "$work/$name/payload.tar" -C "$out") ;;
  esac
  if [ "$code" != 0 ]; then
    echo "  $side run FAILED with exit code $code: not timed" >&2
  elif ! diff -r "$work/$name/stage/Data" "$out/Data" >/dev/null 2>&1; then
    echo "  $side run left a tree that DIFFERS from the payload: not timed" >&2
  else
    echo "$seconds"
  fi
}

# steps PROBE-OUTPUT FILES: each step's time and requests per file, by kind.
steps() {
  tr -d '\r' <"$1" | sed -n 's/^probe: step \([^:]*\): \([0-9]*\) requests, \([0-9.]*\) ms\(; \)\{0,1\}\(.*\)/\1|\2|\3|\5/p' |
    while IFS='|' read -r step count ms kinds; do
      [ "$count" -ge 40 ] || continue
      printf '  %-16s %9.1f ms %6.2f requests a file' "$step" "$ms" "$(echo "scale=2; $count / $2" | bc)"
      [ -z "$kinds" ] || printf ' (%s)' "$(echo "$kinds" | awk -v n="$2" -F', ' \
        '{ for (i = 1; i <= NF; i++) { split($i, p, " "); printf "%s%s %.2f %s", (i > 1 ? ", " : ""), p[1], p[2] / n, p[3] } }')"
      echo
    done
}
peak() { tr -d '\r' <"$1" | sed -n 's/.*peak private bytes \([0-9]*\) KiB, peak working set \([0-9]*\) KiB/\1 \2/p'; }

# row NAME: the sides over that payload, warm, in $runs alternating rounds;
# their medians, ratios and the probes' steps.
row() {
  local name=$1 side bytes files
  bytes=$(du -sb "$work/$name/stage/Data" | cut -f1)
  files=$(find "$work/$name/stage/Data" -type f | wc -l)
  echo "payload $name: $files files, $(( bytes / 1048576 )) MiB (archive $(( $(stat -c %s "$work/$name/payload.zvk") / 1048576 )) MiB)"
  echo "warm cache: each side runs once untimed first; then $runs alternating rounds, medians"
  # shellcheck disable=SC2086
  rounds "$name" $sides
  # shellcheck disable=SC2086
  medians "$work/$name" $sides
  echo "pair by pair, the median ratio (lowest to highest):"
  echo "  install / floor:  $(pairs "$work/$name" install floor)   (the floor does only the creates, writes, closes and moves)"
  echo "  install / tar -x: $(pairs "$work/$name" install tar)   (tar runs natively, without Wine)"
  echo "  floor / tar -x:   $(pairs "$work/$name" floor tar)   (what Wine's file calls cost)"
  if [ -n "$base" ]; then
    echo "  base / floor:     $(pairs "$work/$name" base floor)   (the build at $base)"
    echo "  base / tar -x:    $(pairs "$work/$name" base tar)"
    echo "  install / base:   $(pairs "$work/$name" install base)"
  fi
  if [ -n "$before" ]; then
    echo "  before / floor:   $(pairs "$work/$name" before floor)   (the build at $before)"
    echo "  install / before: $(pairs "$work/$name" install before)"
    [ -z "$base" ] || echo "  before / base:    $(pairs "$work/$name" before base)"
  fi
  for side in $sides; do
    case $side in install|base|before) echo "$side's steps of $files files (last run; steps of 40 requests or more):"
                                steps "$work/$name/probe-$side.txt" "$files"
                                echo "  peak private / working set, KiB: $(peak "$work/$name/probe-$side.txt")" ;;
    esac
  done
}

sides="install floor tar"
[ -z "$base" ] || { cmake --build "$base" --target VardmoorUpdaterProbe >/dev/null; sides="base $sides"; }
[ -z "$before" ] || { cmake --build "$before" --target VardmoorUpdaterProbe >/dev/null; sides="before $sides"; }
case " $rows " in *" payload "*)
  make full 1
  make half 0.5
  attach "$top/build/main" full install
  attach "$top/build/main" half install
  [ -z "$base" ] || attach "$base" full base
  [ -z "$before" ] || attach "$before" full before
  row full
  full=$(peak "$work/full/probe-install.txt")
  [ -n "$(run install half)" ] || echo "  the half-size install failed"
  half=$(peak "$work/half/probe-install.txt")
  echo "peak private / working set, KiB: full $full, half $half; the payload grew by" \
    "$(( ($(du -sb "$work/full/stage/Data" | cut -f1) - $(du -sb "$work/half/stage/Data" | cut -f1)) / 1024 )) KiB"
esac
case " $rows " in *" small "*)
  # The memory an install holds for each planned file: the peak at each
  # count, and the slope between the first and the last.
  first="" last=""
  for count in $small; do
    make "small-$count" 1 "$count"
    attach "$top/build/main" "small-$count" install
    [ -z "$base" ] || attach "$base" "small-$count" base
    [ -z "$before" ] || attach "$before" "small-$count" before
    row "small-$count"
    read -r private _ < <(peak "$work/small-$count/probe-install.txt")
    [ -n "$first" ] || first="$count $private"
    last="$count $private"
  done
  read -r c1 p1 <<<"$first"; read -r c2 p2 <<<"$last"
  [ "$c1" = "$c2" ] || echo "peak private bytes: $p1 KiB at $c1 files, $p2 KiB at $c2 files:" \
    "$(echo "scale=2; ($p2 - $p1) / ($c2 - $c1)" | bc) KiB a planned file"
esac

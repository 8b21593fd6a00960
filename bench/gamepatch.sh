#!/usr/bin/env bash
# Game patch benchmark (by hand; CI never runs it). python3 makes a seeded
# game of 173 MiB (181 MB) at data level 2 (common.ZVK, enUS and deDE locale,
# speech and backup archives, loose files) and a patch that changes 376 of
# its files (56.9 MB of new versions); the bsdiff patches are cached by seed.
# Warm cache (each side runs once untimed first), in one run under one Wine
# server, alternating (every other round in the reverse order), median of
# $runs, every side timed as a whole process:
#   patch:   the installer with its probe (VARDMOOR_PROBE=1: its steps,
#            "generate" the generator's) patching a fresh copy of the game
#            from inside the game's folder: Wine's start-up, the generator,
#            the script, reading each source out of its archive and each
#            patch out of the patch's own, the applies, the patched entries
#            compressed into the patch archives, the loose files, the commit;
#   bspatch: a plain loop of bspatch over the same 376 pairs, natively;
#   floor:   install-floor (bench/InstallFloor.cpp) under the same Wine
#            writing the patch's 376 outputs, their new versions from an
#            uncompressed tar: each created at a temporary name, written,
#            closed and moved to its name, which any patcher must do.
# Every timed run is checked after it, untimed; a run that fails a check is
# reported and not timed. The patch: exit code 0, no error in its message
# log, each patched entry of the archives it wrote and each patched loose
# file equal to its new version (archive-bench same, cmp), and every archive
# it wrote passing `zvk verify`. bspatch: each output equal to its new
# version (cmp). The floor: exit code 0 and its tree equal to the new
# versions (diff -r). Each ratio is the median of the rounds' own ratios,
# pair by pair, with their lowest and highest. Each side's processor time
# (user + system) is the median over the rounds of what its process tree
# took, and for the Wine sides the Wine server's time over the same run
# too, which no figure of the process itself holds. One more round,
# untimed, runs each side under GNU time once for its peak (%M; for the
# loop, its largest bspatch); the patch also reports its own peak working
# set. Then the same
# game at half size (89 MiB), the largest patched file kept: a patch holds
# its source, its patch and its output whole and streams the rest, so the
# installer's peak stays the same. Printed, never asserted.
# Usage: bench/gamepatch.sh [work folder] [runs] [seed]
# With BASE=<another build's main folder> that build's probe patches the
# same game too, alternating with this one's, checked the same way; after
# the rounds each build patches a copy of the game of its own once more and
# every file the two leave is compared byte for byte. With
# CPUS=<a list for taskset, such as 0-3> every side and the Wine server run
# on those processors only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$top/build/bench-gamepatch}")
runs=${2:-3}
seed=${3:-2027}
base=${BASE:-}
pin=()
[ -z "${CPUS:-}" ] || pin=(taskset -c "$CPUS")
cmake --build "$top/build/main" --target zvk VardmoorUpdaterProbe install-floor archive-bench >/dev/null
zvk=$top/build/main/core/zvk.exe
probe=$top/build/main/Installer/VardmoorUpdaterProbe.exe
floor=$top/build/main/Installer/install-floor.exe
same=$top/build/main/core/archive-bench.exe
keys=$top/build/main/signing-keys
makeptc="python3 $top/Installer/Tools/MakePTC/make-ptc.py"
export VARDMOOR_WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix}
win() { printf 'Z:%s' "${1//\//\\}"; }
mkdir -p "$work"
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true
WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -w 2>/dev/null || true
# shellcheck source=tools/display
. "$top/tools/display"
# shellcheck source=bench/rounds.sh
. "$top/bench/rounds.sh"
start_display
trap 'WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver -k 2>/dev/null || true; stop_display' EXIT
# One server and its services for the whole run: a Wine process that starts
# after the server has gone (it lingers 3 s) pays about 0.6 s to bring them
# up again, which would decide the figures by the pauses between runs.
WINEPREFIX=$VARDMOOR_WINEPREFIX "${pin[@]}" wineserver -p
"$top/tools/wine-run" cmd /c exit >/dev/null 2>&1 || true
# Whose processor time timed adds to each run's (bench/rounds.sh).
wineserver_pid=$(wine_server "$VARDMOOR_WINEPREFIX")
[ -n "$wineserver_pid" ] || echo "no Wine server found for $VARDMOOR_WINEPREFIX: its time is not counted" >&2

# make NAME SCALE: the game at that scale (pristine/), its patch's stage and
# archive, pairs.txt (old new patch) for the bspatch loop, the floor's tar of
# the new versions, and what the checks compare (expected.txt: where each new
# version must end up).
make() {
  local name=$1 scale=$2 dir=$work/$1
  [ -f "$dir/done" ] && [ -f "$dir/floor.tar" ] && return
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
lines, hd, pairs, expected = [], [], [], []
n = 0
largest = 24 << 20  # kept whole at every scale
def changes(name, old, archive):
    patch = "p%05d.ptc" % n
    new = changed(old)
    write(os.path.join(dir, "pairs", patch + ".old"), old)
    write(os.path.join(dir, "pairs", patch + ".new"), new)
    write(os.path.join(dir, "new", name.replace("\\", "/")), new)
    expected.append("%s|%s|%s" % (archive, name, patch))
    pairs.append(patch)
    return patch
for archive, count in archives.items():
    locale = archive.split("/")[1] if archive.count("/") == 2 else "base"
    patched = "Data/patch.ZVK" if locale == "base" else "Data/%s/patch-%s.ZVK" % (locale, locale)
    for i in range(count):
        n += 1
        size = largest if (archive == "Data/common.ZVK" and i == 0) else int(r.randint(2048, 160000) * scale)
        name = "Set%02d\\File%05d.%s" % (i % 40, n, "txt" if n % 2 else "bin")
        old = data(n, size)
        write(os.path.join(dir, "trees", archive, name.replace("\\", "/")), old)
        if i % 10 == 0:
            lines.append("%s;%s;%s" % (name, changes(name, old, patched), locale))
for locale in ("enUS", "deDE"):
    for i in range(30):
        n += 1
        name = "Docs\\%s\\Page%03d.txt" % (locale, i)
        old = data(1, int(r.randint(4096, 60000) * scale))
        backup = "Data/%s/backup-%s.ZVK" % (locale, locale)
        write(os.path.join(dir, "pristine", name.replace("\\", "/")), old)
        write(os.path.join(dir, "trees", backup, name.replace("\\", "/")), old)
        hd.append("%s;%s" % (name, locale))
        if i % 10 == 0:
            # A loose file, patched in place, and its copy in the backup.
            patch = changes(name, old, "-")
            expected.append("%s|%s|%s" % (backup, name, patch))
            lines.append("%s;%s;%s" % (name, patch, locale))
write(os.path.join(dir, "pristine", "Emh.exe"), b"MZ")
stage = os.path.join(dir, "stage")
write(os.path.join(stage, "patch.cmd"), b"TargetVersion 2.0.2.0\r\nPatchVersion bench\r\n")
write(os.path.join(stage, "patch.lst"), "".join(l + "\r\n" for l in lines).encode())
write(os.path.join(stage, "hdfiles.lst"), "".join(l + "\r\n" for l in hd).encode())
for name in ("revert.lst", "delete.lst"):
    write(os.path.join(stage, name), b"\r\n")
open(os.path.join(dir, "pairs.txt"), "w").write("".join(p + "\n" for p in pairs))
open(os.path.join(dir, "expected.txt"), "w").write("".join(e + "\n" for e in expected))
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
  (cd "$dir/new" && tar -cf "$dir/floor.tar" .)
  mkdir -p "$dir/stage/InstallCD/Unpack"
  cp "$top/Installer/Sample/Localization.xml" "$top/Installer/Sample/PageLocalization.xml" "$dir/stage/InstallCD/Unpack/"
  printf '<product_data>\nProductName Emberhold Bench\nLogFileName Bench Install Log\n</product_data>\n' \
    >"$dir/stage/InstallCD/Unpack/ProductData.xml"
  mkdir -p "$dir/patch"
  bash "$top/Installer/Sample/PackInstaller.sh" "$zvk" "$probe" "$keys" "$dir/stage" "$dir/patch.zvk" \
    "$dir/patch/Patch.exe" ARCHIVE
  touch "$dir/done"
}

# attach BUILD NAME SIDE: the patch's archive signed with that build's key on
# that build's probe, made anew every run, so the installer is the build's
# (make's own installer is the build's of the day the game was made).
attach() {
  mkdir -p "$work/$2/patch-$3"
  cp "$work/$2/patch.zvk" "$work/$2/patch-$3/patch.zvk"
  bash "$top/Installer/Sample/PackInstaller.sh" "$zvk" "$1/Installer/VardmoorUpdaterProbe.exe" "$1/signing-keys" - \
    "$work/$2/patch-$3/patch.zvk" "$work/$2/patch-$3/Patch.exe" ARCHIVE
}

# check_patch NAME SIDE: what the patch wrote, as the header says; nothing
# when it holds, else what is wrong (one line).
check_patch() {
  local dir=$work/$1 game=$work/$1/game list=$work/$1/same-$2.txt archive
  if tr -d '\r' <"$dir/messages-$2.log" | grep -q 'ERROR'; then
    echo "its message log holds an error"; return
  fi
  : >"$list"
  while IFS='|' read -r archive entry patch; do
    if [ "$archive" = - ]; then
      cmp -s "$game/${entry//\\//}" "$dir/pairs/$patch.new" || { echo "$entry differs from its new version"; return; }
    else
      echo "$(win "$game/$archive")|$entry|$(win "$dir/pairs/$patch.new")" >>"$list"
    fi
  done <"$dir/expected.txt"
  "$top/tools/wine-run" "$same" same "$(win "$list")" >"$dir/same-$2.out" 2>&1 ||
    { echo "$(tr -d '\r' <"$dir/same-$2.out" | tail -1)"; return; }
  while read -r archive; do
    "$top/tools/wine-run" "$zvk" verify "$(win "$archive")" 2>&1 | tr -d '\r' | grep -q ' 0 failed$' ||
      { echo "${archive#"$game/"} fails zvk verify"; return; }
  done < <(find "$game" -name '*.ZVK' -newer "$dir/started-$2")
}

# execute PROBE-OUTPUT: the probe's Execute step, "milliseconds wake-ups"
# ("-" for a probe that does not count the pool's wake-ups).
execute() {
  tr -d '\r' <"$1" | awk '/^probe: step Execute:/ { ms = $6; getline; wake = $0 ~ /pool wake-ups/ ? $4 : "-" }
    END { print (ms == "" ? "-" : ms), (wake == "" ? "-" : wake) }'
}

# run SIDE NAME [WRAP...]: one run of that side; "seconds cpu-seconds" (the
# patch's: and its Execute step's "milliseconds wake-ups") when it passed
# its checks, else what went wrong (to standard error) and nothing. WRAP
# goes in front of the command (GNU time for the untimed round), after the
# processors of CPUS.
run() {
  local side=$1 name=$2 dir=$work/$2 seconds code output problem=""; shift 2
  set -- "${pin[@]}" "$@"
  case $side in
    patch|base)
      rm -rf "$dir/game"; cp -a "$dir/pristine" "$dir/game"
      cp "$dir/patch-$side/Patch.exe" "$dir/patch-$side/patch.zvk" "$dir/game/"
      rm -f "$dir/messages-$side.log"; touch "$dir/started-$side"
      output=$dir/probe-$side.txt
      read -r seconds code < <(timed "$output" "$@" env VARDMOOR_PROBE=1 "$top/tools/wine-run" \
        "$dir/game/Patch.exe" --errors="$(win "$dir/messages-$side.log")")
      [ "$code" != 0 ] || problem=$(check_patch "$name" "$side") ;;
    bspatch)
      rm -f "$dir"/pairs/*.out
      output=$dir/bspatch.txt
      read -r seconds code < <(timed "$output" "$@" bash -c 'while read -r p; do
        bspatch "$1/pairs/$p.old" "$1/pairs/$p.out" "$1/pairs/$p.bsdiff" || exit; done <"$1/pairs.txt"' _ "$dir")
      if [ "$code" = 0 ]; then
        while read -r p; do
          cmp -s "$dir/pairs/$p.out" "$dir/pairs/$p.new" || { problem="$p differs from its new version"; break; }
        done <"$dir/pairs.txt"
      fi ;;
    floor)
      rm -rf "$dir/floor-out"; mkdir -p "$dir/floor-out"
      output=$dir/floor.txt
      read -r seconds code < <(timed "$output" "$@" "$top/tools/wine-run" "$floor" \
        "$(win "$dir/floor.tar")" "$(win "$dir/floor-out")")
      [ "$code" != 0 ] || diff -r "$dir/new" "$dir/floor-out" >/dev/null 2>&1 ||
        problem="its tree differs from the new versions" ;;
  esac
  if [ "$code" != 0 ]; then
    echo "  $side run FAILED with exit code $code: not timed" >&2
  elif [ -n "$problem" ]; then
    echo "  $side run FAILED its check ($problem): not timed" >&2
  else
    case $side in
      patch|base) echo "$seconds $(cat "$output.cpu") $(execute "$output")" ;;
      *) echo "$seconds $(cat "$output.cpu")" ;;
    esac
  fi
}
peak() { tr -d '\r' <"$1" | sed -n 's/.*peak working set \([0-9]*\) KiB/\1/p'; }

# same NAME: the patch of each build once more, untimed, on a copy of the
# game of its own; then every file the two leave compared byte for byte (the
# install log's entry names its folder and its time: those are set aside).
same() {
  local dir=$work/$1 side log=$2 n
  for side in base patch; do
    rm -rf "$dir/same-$side"; cp -a "$dir/pristine" "$dir/same-$side"
    cp "$dir/patch-$side/Patch.exe" "$dir/patch-$side/patch.zvk" "$dir/same-$side/"
    "${pin[@]}" "$top/tools/wine-run" "$dir/same-$side/Patch.exe" --errors="$(win "$dir/same-$side.log")" >/dev/null 2>&1 ||
      { echo "  the $side run failed"; return; }
    rm -f "$dir/same-$side/Patch.exe" "$dir/same-$side/patch.zvk"
    sed -i "s/same-$side/same-SIDE/g; s/ on [A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9]* [0-9:]* [0-9]*\./ on TIME./" \
      "$dir/same-$side/$log"
  done
  if diff -rq "$dir/same-base" "$dir/same-patch" >"$dir/same.diff"; then
    n=$(find "$dir/same-patch" -name '*.ZVK' -newer "$dir/patch-patch/Patch.exe" | wc -l)
    echo "  every file the same: $(find "$dir/same-patch" -type f | wc -l) files, the $n archives the patch wrote among them"
  else
    echo "  DIFFERENT: $(wc -l <"$dir/same.diff") files differ ($(head -3 "$dir/same.diff" | tr '\n' ' '))"
  fi
}

make full 1
make half 0.5
sides="patch bspatch floor"
attach "$top/build/main" full patch
attach "$top/build/main" half patch
if [ -n "$base" ]; then
  cmake --build "$base" --target VardmoorUpdaterProbe >/dev/null
  attach "$base" full base
  sides="base patch bspatch floor"
fi
bytes=$(du -sb "$work/full/pristine" | cut -f1)
newbytes=$(find "$work/full/new" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "game: $(( bytes / 1048576 )) MiB ($bytes bytes); patch: $(wc -l <"$work/full/pairs.txt") files changed," \
  "$newbytes bytes of new versions"
echo "warm cache: each side runs once untimed first; then $runs alternating rounds, medians"
# shellcheck disable=SC2086
rounds full $sides
tr -d '\r' <"$work/full/messages-patch.log" | grep -E 'MESSAGE|WARNING|ERROR' | sed 's/^/  /'
# shellcheck disable=SC2086
medians "$work/full" $sides
if [ -n "$base" ]; then
  echo "what the two builds write, once more each on a copy of its own:"
  same full "Bench Install Log.html"
fi
echo "pair by pair, the median ratio (lowest to highest):"
echo "  patch / bspatch: $(pairs "$work/full" patch bspatch)   (bspatch runs natively, without Wine)"
echo "  patch / floor:   $(pairs "$work/full" patch floor)   (the floor only writes the outputs, under Wine)"
echo "  floor / bspatch: $(pairs "$work/full" floor bspatch)"
if [ -n "$base" ]; then
  echo "  base / bspatch:  $(pairs "$work/full" base bspatch)   (the build at $base)"
  echo "  base / floor:    $(pairs "$work/full" base floor)"
  echo "  patch / base:    $(pairs "$work/full" patch base)"
fi
echo "processor time (user + system; the Wine sides with the Wine server's), median of the rounds:"
for side in $sides; do
  printf '  %-8s %5s s   (%s)\n' "$side:" "$(cut -d' ' -f2 "$work/full/$side.times" | median)" \
    "$(cut -d' ' -f2 "$work/full/$side.times" | tr '\n' ' ')"
done
echo "the probe's Execute step, median of the rounds: milliseconds, pool wake-ups a file:"
for side in $sides; do
  case $side in patch|base)
    printf '  %-8s %7s ms, %s   (%s)\n' "$side:" "$(cut -d' ' -f3 "$work/full/$side.times" | median)" \
      "$(cut -d' ' -f4 "$work/full/$side.times" | median | awk -v n="$(wc -l <"$work/full/pairs.txt")" \
        '{ print $1 == "-" ? "not counted" : sprintf("%.1f", $1 / n) }')" \
      "$(cut -d' ' -f3 "$work/full/$side.times" | tr '\n' ' ')" ;;
  esac
done
for side in $sides; do
  case $side in patch|base)
    echo "$side's steps (last run):"
    tr -d '\r' <"$work/full/probe-$side.txt" | grep '^probe: step' | sed 's/^/  /' ;;
  esac
done
echo "one more round under GNU time, untimed: the peak of each side"
for side in $sides; do
  [ -n "$(run "$side" full /usr/bin/time -o "$work/full/$side.peak" -f '%M')" ] || continue
  printf '  %-8s peak %s KiB\n' "$side:" "$(cat "$work/full/$side.peak")"
done
for side in $sides; do
  case $side in patch|base) echo "  $side's own peak working set: $(peak "$work/full/probe-$side.txt") KiB" ;; esac
done
[ -n "$(run patch half)" ] || echo "  the half-size patch failed"
echo "at half size, the largest patched file kept: the patch's peak $(peak "$work/half/probe-patch.txt") KiB"

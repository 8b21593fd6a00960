#!/bin/bash
# The conflict manager's commit over trees of 2,500, 5,000 and 10,000 files
# (by hand; CI does not run it). For each tree the bench program, with the
# tree as the run's destination (so the link checks run as in an install),
# plans as an install does (recovery on, each folder listed once) and
# registers every file for replacement at pass 1, makes the placeholders and
# commits (every old file moved aside and deleted, every placeholder moved
# into place), then does it again with the commit's last move failing, so
# every move is undone; then installs the same files new into an empty
# destination; then times the floors with plain Win32 calls in a tree of the
# same shape: one move a file for a new file, and for a replaced one the old
# file moved aside, the new one moved in and the old one deleted. All timed
# inside the program, each run checked by it (the tree it leaves) and here
# (exit code, its "ok"); `cp -a` of the same tree is timed in the same turns
# and checked with diff -r. Warm cache: the tree was just written. Medians
# of $runs alternating runs; a failed run is reported and not counted.
# Prints the time per file of each step at each size, the peak memory, and
# the ratios at the largest: the time per file must stay flat as the tree
# grows.
#
# Usage: bench/commit.sh [runs]; SIZES="2500 5000 10000" and PER_FOLDER=100
# (files a folder) by default.
# With BASE=<another build's main folder> that build's commit-bench is timed
# too, in the same turns (it must print the same steps).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VARDMOOR_BUILD:-$top/build}
runs=${1:-3}
base=${BASE:-}
per_folder=${PER_FOLDER:-100}
cmake --build "$build/main" --target vardmoor-commit-bench >/dev/null
[ -z "$base" ] || cmake --build "$base" --target vardmoor-commit-bench >/dev/null
export VARDMOOR_WINEPREFIX=$build/wineprefix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }
sides="this"
[ -z "$base" ] || sides="base this"
bench_of() { [ "$1" = base ] && echo "$base" || echo "$build/main"; }

# tree N: $per_folder files of 1 KiB a folder, at $work/tree.
tree() {
  rm -rf "$work/tree" "$work/tree-new" "$work/tree-floor" "$work/copy"
  python3 - "$work/tree" "$1" "$per_folder" <<'PY'
import os, sys
root, n, per_folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    folder = os.path.join(root, "group%03d" % (i // per_folder))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%05d.dat" % i), "wb") as f:
        f.write(bytes([i % 251]) * 1024)
PY
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "nan" }'; }

echo "warm cache; medians of $runs alternating runs; $per_folder files a folder; times per file"
printf '%6s %5s %10s %10s %10s %10s %10s %10s %10s %10s %10s %9s %8s\n' files side "register" "place" "commit" \
  "rollback" "uncreate" "new-place" "new-commit" "floor-mv" "floor-repl" "cp -a" "peak KiB"
sizes=${SIZES:-2500 5000 10000}
largest=$(tr ' ' '\n' <<<"$sizes" | sort -n | tail -1)
for n in $sizes; do
  : >"$work/cp.times"
  for side in $sides; do : >"$work/$side.values"; done
  for _ in $(seq "$runs"); do
    for side in $sides; do
      tree "$n"
      start=$(date +%s.%N)
      if cp -a "$work/tree" "$work/copy"; then
        end=$(date +%s.%N)
        if diff -r "$work/tree" "$work/copy" >/dev/null; then echo "$end - $start" | bc -l >>"$work/cp.times"
        else echo "  cp -a left a copy that DIFFERS: not timed" >&2; fi
      else
        echo "  cp -a FAILED: not timed" >&2
      fi
      rm -rf "$work/copy"
      code=0
      out=$("$top/tools/wine-run" "$(bench_of "$side")/Installer/Tools/CommitBench/vardmoor-commit-bench.exe" \
        "$(win "$work/tree")" | tr -d '\r') || code=$?
      if [ "$code" = 0 ] && grep -qx ok <<<"$out"; then
        tr '\n' ' ' <<<"$out" >>"$work/$side.values"; echo >>"$work/$side.values"
      else
        echo "  $side commit-bench FAILED (exit code $code): not counted" >&2; echo "$out" | tail -3 >&2
      fi
    done
  done
  cp=$(median <"$work/cp.times")
  for side in $sides; do
    python3 - "$n" "$cp" "$side" "$work/$side.values" "$largest" <<'PY'
import statistics, sys
n, cp, side, path, largest = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
runs = []
for line in open(path):
    words = line.split()
    runs.append(dict(zip(words[0::2], words[1::2])))
if not runs:
    print("%6d %5s no good run" % (n, side)); sys.exit()
def med(key):
    values = [float(r[key]) for r in runs if key in r]
    return statistics.median_low(values) if values else float("nan")
keys = ["register", "placeholders", "commit", "rollback", "uncreate", "new-placeholders", "new-commit",
        "floor-move", "floor-replace"]
us = lambda s: "%8.1f us" % (s * 1e6 / n)
print("%6d %5s %s %s %9s" % (n, side, " ".join(us(med(k)) for k in keys), us(cp), int(med("peak"))))
if n == largest:
    print("       %s at %d: replacing commit / its floor %.2f, new commit / one move a file %.2f, "
          "replacing commit / cp -a %.2f, placeholders + new commit / cp -a %.2f"
          % (side, n, med("commit") / med("floor-replace"), med("new-commit") / med("floor-move"),
             med("commit") / cp, (med("new-placeholders") + med("new-commit")) / cp))
PY
  done
done
echo "the floors: plain MoveFileW and DeleteFileW under the same Wine, no checks; cp -a runs natively and"
echo "copies 1 KiB a file where the commit moves names; register and place are the plan and the empty files"

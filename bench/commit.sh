#!/bin/bash
# The conflict manager's commit over trees of 2,500, 5,000 and 10,000 files
# (by hand; CI does not run it). For each tree the bench program registers
# every file for replacement at pass 1, makes the placeholders and commits
# (every old file moved aside and deleted, every placeholder moved into
# place), then does it again with the commit's last move failing, so every
# move is undone; both timed inside the program. `cp -a` of the same tree is
# timed in the same run (best of three). Prints the time per file of each
# step at each size, the peak memory, and the ratio commit / cp -a at 10,000:
# the time per file must stay flat as the tree grows.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VARDMOOR_BUILD:-$top/build}
cmake --build "$build/main" --target vardmoor-commit-bench >/dev/null
export VARDMOOR_WINEPREFIX=$build/wineprefix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }

printf '%8s %12s %12s %12s %12s %12s %12s %10s\n' files "register/f" "place/f" "commit/f" \
  "rollback/f" "uncreate/f" "cp -a/f" "peak KiB"
for n in 2500 5000 10000; do
  tree=$work/tree$n
  # 100 files of 1 KiB a folder.
  python3 - "$tree" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    folder = os.path.join(root, "group%03d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%05d.dat" % i), "wb") as f:
        f.write(bytes([i % 251]) * 1024)
PY
  best=""
  for _ in 1 2 3; do
    rm -rf "$work/copy"
    start=$(date +%s.%N)
    cp -a "$tree" "$work/copy"
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  rm -rf "$work/copy"
  out=$("$top/tools/wine-run" "$build/main/Installer/Tools/CommitBench/vardmoor-commit-bench.exe" \
    "$(win "$tree")" | tr -d '\r')
  grep -qx ok <<<"$out" || { echo "$out"; exit 1; }
  python3 - "$n" "$best" <<PY
import sys
n, cp = int(sys.argv[1]), float(sys.argv[2])
v = dict(line.split() for line in """$out""".splitlines() if len(line.split()) == 2)
us = lambda s: "%9.1f us" % (float(s) * 1e6 / n)
print("%8d %12s %12s %12s %12s %12s %12s %10s" % (n, us(v["register"]), us(v["placeholders"]), us(v["commit"]),
      us(v["rollback"]), us(v["uncreate"]), us(cp), v["peak"]))
if n == 10000:
    print("ratio at 10,000: commit / cp -a %.2f, placeholders + commit / cp -a %.2f"
          % (float(v["commit"]) / cp, (float(v["placeholders"]) + float(v["commit"])) / cp))
PY
  rm -rf "$tree"
done

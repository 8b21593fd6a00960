#!/usr/bin/env bash
# The zvk command line end to end: a folder packed, listed, verified and
# extracted again byte for byte; its start loads no library that only the
# repair and streaming paths need; a damaged archive fails verify with a
# clear error; a wrong command line gives exit code 2.
set -euo pipefail
zvk=$1
work=$2
top=$(cd "$(dirname "$0")/../../.." && pwd)
# The tool writes text-mode lines (CR LF).
run() { "$top/tools/wine-run" "$zvk" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
win() { printf 'Z:%s' "${1//\//\\}"; }

rm -rf "$work"; mkdir -p "$work/in/a/b" "$work/out"
seq 1 30000 >"$work/in/a/b/numbers.txt"
head -c 150000 /dev/urandom >"$work/in/a/noise.bin"
printf 'Emberhold\n' >"$work/in/top.txt"
: >"$work/in/empty"

run pack "$(win "$work/x.zvk")" "$(win "$work/in")" | grep -q '^4 file(s) packed, 0 failed$'
run list "$(win "$work/x.zvk")" >"$work/list.txt"
for name in 'a\b\numbers.txt' 'a\noise.bin' 'top.txt' 'empty'; do
  grep -qF "  $name" "$work/list.txt" || { echo "not listed: $name"; exit 1; }
done
run verify "$(win "$work/x.zvk")" | grep -q '^4 file(s), 0 failed$'
for name in a/b/numbers.txt a/noise.bin top.txt empty; do
  run extract "$(win "$work/x.zvk")" "${name//\//\\}" "$(win "$work/out/${name//\//_}")"
  cmp "$work/in/$name" "$work/out/${name//\//_}"
done

# Start-up loads none of user32, shell32 and wininet: only the repair and
# streaming paths need them, and they load at their first call.
VARDMOOR_WINEDEBUG=+loaddll "$top/tools/wine-run" "$zvk" verify "$(win "$work/x.zvk")" >/dev/null 2>"$work/loaded.txt"
grep -qi 'Loaded L".*kernel32\.dll"' "$work/loaded.txt" || { echo "no trace of loaded libraries"; exit 1; }
if grep -iE 'Loaded L".*\\(user32|shell32|wininet)\.dll"' "$work/loaded.txt"; then
  echo "zvk loads these at start: is a function of theirs missing from core/Tools/Zvk/DelayLoad.cpp?"; exit 1
fi

# One byte inverted in the middle of the noise, which does not compress and
# so is stored as it is, in sectors that each carry a checksum: verify must
# fail. Found by its bytes, the damage lands in a sector wherever the packer
# puts the file, and always changes the byte.
python3 - "$work/x.zvk" "$work/in/a/noise.bin" "$work/bad.zvk" <<'PY'
import sys
archive = bytearray(open(sys.argv[1], "rb").read())
noise = open(sys.argv[2], "rb").read()
at = archive.find(noise[:4096])
if at < 0 or archive[at:at + len(noise)] != noise:
    sys.exit("the noise is not stored whole in the archive: damage it elsewhere")
archive[at + len(noise) // 2] ^= 0xFF
open(sys.argv[3], "wb").write(archive)
PY
if run verify "$(win "$work/bad.zvk")" >"$work/bad.txt" 2>&1; then
  echo "a damaged archive verified"; cat "$work/bad.txt"; exit 1
fi
grep -Eq 'cannot|[1-9][0-9]* failed' "$work/bad.txt"

set +e
run frobnicate >/dev/null 2>&1
[ $? -eq 2 ] || { echo "a wrong command line did not give 2"; exit 1; }
echo "zvk round trip: ok"

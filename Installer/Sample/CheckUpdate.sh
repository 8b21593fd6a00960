#!/usr/bin/env bash
# What the sample's update installer left in a destination, read by tools
# the project did not write and by zvk:
#
#   CheckUpdate.sh ZVK UPDATE DEST
#
# UPDATE is the folder MakeUpdate.sh made. The patched noise cmps equal to
# the new file; the decoded theme against oggdec's WAVE through python3's
# wave (the same header fields and frame count, every sample within 8 LSB,
# the difference's RMS below 1 LSB: the integer decoder rounds unlike
# oggdec's floating-point one); the container passes zvk verify, and zvk
# list shows its text compressed, its "mp3" stored, the copied entry with
# the stored size it had in the update's archive, and the delete marker.
# Prints each check; exit code 1 when one fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 update=$2 dest=$3
win() { printf 'Z:%s' "${1//\//\\}"; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

cmp "$dest/Data/noise.bin" "$update/expected/noise.bin" && echo "patched: Data\\noise.bin is the new file" ||
  fail "the patched noise"
python3 - "$dest/Audio/theme.wav" "$update/expected/theme.wav" <<'PY' || fail "the decoded theme"
import array, math, sys, wave
ours, theirs = wave.open(sys.argv[1]), wave.open(sys.argv[2])
print("decoded: Audio\\theme.wav %d channel(s), %d Hz, %d-bit, %d frames" % (
    ours.getnchannels(), ours.getframerate(), 8 * ours.getsampwidth(), ours.getnframes()))
if ours.getparams() != theirs.getparams():
    sys.exit("the header differs from oggdec's: %s" % (theirs.getparams(),))
a = array.array("h", ours.readframes(ours.getnframes()))
b = array.array("h", theirs.readframes(theirs.getnframes()))
worst = max(abs(x - y) for x, y in zip(a, b))
rms = math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)) / len(a))
print("         against oggdec: worst sample %d LSB, RMS %.3f LSB" % (worst, rms))
if worst > 8 or rms >= 1:
    sys.exit("too far from oggdec's")
PY
zvk() { "$top/tools/wine-run" "$zvk" "$@" | tr -d '\r'; }
container=$(win "$dest/Maps/Maps.zvk")
verify=$(zvk verify "$container")
echo "zvk verify Maps\\Maps.zvk: $verify"
[ "$verify" = "3 file(s), 0 failed" ] || fail "zvk verify"
listing=$(zvk list "$container")
echo "zvk list Maps\\Maps.zvk:"; sed 's/^/   /' <<<"$listing"
copied=$(zvk list "$(win "$update/update.zvk")" 'Update\Maps' | awk '$3 == "Update\\Maps\\west.txt" { print $2 }')
stored() { awk -v name="$1" '$3 == name { print $1 " " $2 }' <<<"$listing"; }
read -r size packed <<<"$(stored north.txt)"
[ "$size" = 30000 ] && [ "$packed" -lt 30000 ] || fail "north.txt is not compressed: $size $packed"
[ "$(stored south.mp3)" = "30000 30000" ] || fail "south.mp3 is not stored: $(stored south.mp3)"
[ "$(stored west.txt)" = "24000 $copied" ] || fail "west.txt's stored bytes changed: $(stored west.txt), not $copied"
grep -qxF -- "         -          -  retired.txt (deleted)" <<<"$listing" || fail "no delete marker retired.txt"
[ "$failures" = 0 ] || exit 1

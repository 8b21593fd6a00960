#!/usr/bin/env bash
# The sample game patch end to end under Wine (a display must be set):
#
#   GamePatchTest.sh ZVK PROGRAM KEYS STAMPED WORK
#
# MakeGamePatch.sh makes the game and the patch's installer; the registry
# names the game (InstallPath with forward slashes and no trailing
# separator, and the uninstall value of the patch's product table). The
# patch runs from outside the game folder: its generated script is copied
# out of the temporary data folder while the finished window waits, then OK
# is pressed. Checked and printed: the script is well formed; each patched
# loose file and archive entry cmp-equal to its new version, the optional
# file the user changed byte-identical to what the user left; the files of
# the replaced patch archive carried over; zvk verify and list of every
# archive written; the left-over and the stale file gone; the game's record
# rewritten; the log's entry title. A second run is refused by its version
# condition: its message in the log, exit 2, the game unchanged.
# VARDMOOR_BEFORE_OK, when set, is a command run while the finished window
# waits, before OK is pressed; its failure is the run's.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
zvk=$1 program=$2 keys=$3 stamped=$4 work=$5
win() { printf 'Z:%s' "${1//\//\\}"; }
run() { "$top/tools/wine-run" "$@"; }
failures=0
fail() { echo "   FAILED: $*"; failures=$((failures + 1)); }

rm -rf "$work"; mkdir -p "$work"
bash "$here/MakeGamePatch.sh" "$zvk" "$program" "$keys" "$stamped" "$work" || { echo "FAILED: the game patch"; exit 1; }
game=$work/game
patch=$work/patch/EmberholdPatch.exe
key='HKLM\Software\Vardmoor Entertainment\Emberhold'
forget() { run reg delete "$key" /f >/dev/null 2>&1; true; }
forget
trap forget EXIT
gamepath=$(win "$game"); gamepath=${gamepath//\\//}
run reg add "$key" /v InstallPath /t REG_SZ /d "$gamepath" /f >/dev/null
run reg add "$key" /v UninstallPath /t REG_SZ /d "$(win "$game/Uninstall/Uninstall.exe")" /f >/dev/null
echo "== the game at $gamepath, the patch at $patch"

temp=$(WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix} winepath -u \
  "$(run cmd /c 'echo %TEMP%' | tr -d '\r')" 2>/dev/null)
run "$patch" >"$work/patch.txt" 2>&1 &
pid=$!
window=
for _ in $(seq 1 900); do
  window=$(xdotool search --name '^100% - ' 2>/dev/null | head -1) || true
  [ -n "$window" ] || ! kill -0 "$pid" 2>/dev/null && break
  sleep 0.2
done
if [ -n "$window" ]; then
  script=$(ls -td "$temp"/"Vardmoor Installer Temporary Data - "* 2>/dev/null | head -1)/InstallerFileList.xml
  cp "$script" "$work/InstallerFileList.xml" || fail "no generated script in the temporary data folder"
  if [ -n "${VARDMOOR_BEFORE_OK:-}" ]; then bash -c "$VARDMOOR_BEFORE_OK" || fail "before OK: $VARDMOOR_BEFORE_OK"; fi
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  xdotool key Return
else
  fail "the finished window never came"
fi
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && { fail "the patch did not end after OK"; kill "$pid"; }
code=0; wait "$pid" || code=$?
tr -d '\r' <"$work/patch.txt" | sed 's/^/   /'
echo "   exit code $code"
[ "$code" = 0 ] || fail "the patch ended with $code"

echo "== the generated script"
xmllint --noout "$work/InstallerFileList.xml" && echo "   xmllint --noout: well formed" || fail "the script is not well formed"
grep -c '<repack ' "$work/InstallerFileList.xml" | sed 's/^/   repack lines: /'

echo "== each patched file against its new version"
while read -r kind where name new; do
  if [ "$kind" != entry ]; then  # "file TARGET NEW", "kept TARGET AS-LEFT"
    note=; [ "$kind" = file ] || note=": optional, as the user left it"
    cmp "$game/${where//\\//}" "$name" && echo "   $where$note" || fail "$where"
  else
    out=$work/extracted/${where//\\//}/${name//\\//}
    mkdir -p "$(dirname "$out")"
    run "$zvk" extract "$(win "$game/${where//\\//}")" "$name" "$(win "$out")" >/dev/null &&
      cmp "$out" "$new" && echo "   $where: $name" || fail "$where: $name"
  fi
done <"$work/new/expected.txt"
run "$zvk" extract "$(win "$game/Data/patch.ZVK")" 'Sound\Kept.wav' "$(win "$work/kept.wav")" >/dev/null &&
  cmp "$work/kept.wav" "$work/trees/Data/patch.ZVK/Sound/Kept.wav" &&
  echo "   Data\\patch.ZVK: Sound\\Kept.wav carried over" || fail "the earlier patch's Kept.wav"

echo "== the archives written"
for archive in Data/patch.ZVK Data/enUS/patch-enUS.ZVK Data/deDE/patch-deDE.ZVK Data/enUS/backup-enUS.ZVK \
  Data/deDE/backup-deDE.ZVK; do
  verify=$(run "$zvk" verify "$(win "$game/$archive")" 2>&1 | tr -d '\r') || fail "zvk verify $archive"
  echo "   $archive: $(tail -1 <<<"$verify")"
  run "$zvk" list "$(win "$game/$archive")" | tr -d '\r' | sed 's/^/      /'
done

echo "== the left-over and the stale file"
[ ! -e "$game/Cache/x.Temporary" ] && [ ! -e "$game/stale.txt" ] && echo "   gone" || fail "left-over or stale file kept"
echo "== the game's record"
xmllint --noout "$game/Uninstall/Uninstall.xml" || fail "the record is not well formed"
grep -q 'patch-enUS.ZVK' "$game/Uninstall/Uninstall.xml" && echo "   rewritten: it names the new archives" ||
  fail "the record was not rewritten"
echo "== the install log's entry"
title=$(grep -o '<h2>.*</h2>' "$game/Emberhold Install Log.html" | head -1)
echo "   $title"
[ "$title" = '<h2>Emberhold (<span class="ver">2.0.1.0</span> - <span class="ver">2.0.2.0</span>)</h2>' ] ||
  fail "the log's title"

echo "== a second run, refused by its version condition"
(cd "$game" && find . -type f ! -name '*.html' -print0 | sort -z | xargs -0 sha256sum) >"$work/game.sha256"
run reg query "$key" | tr -d '\r' >"$work/reg-before.txt"
code=0
run "$patch" --errors="$(win "$work/second.log")" >"$work/second.txt" 2>&1 || code=$?
tr -d '\r' <"$work/second.log" | sed 's/^/   /'
echo "   exit code $code"
[ "$code" = 2 ] || fail "the second run ended with $code, not 2"
grep -qF 'ERROR: Emh.exe must be version 2.0.1.0, but you have the newer 2.0.2.0.' <(tr -d '\r' <"$work/second.log") ||
  fail "the second run's message"
(cd "$game" && sha256sum --quiet -c "$work/game.sha256") || fail "the second run changed the game"
[ "$(run reg query "$key" | tr -d '\r')" = "$(cat "$work/reg-before.txt")" ] || fail "the second run changed the registry"

[ "$failures" = 0 ] && echo "game patch: ok" || { echo "game patch: $failures failures"; exit 1; }

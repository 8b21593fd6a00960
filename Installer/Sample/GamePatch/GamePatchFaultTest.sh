#!/usr/bin/env bash
# The sample game patch ended dead inside its commit, then run again (a
# display must be set):
#
#   GamePatchFaultTest.sh ZVK PROBE KEYS STAMPED WORK
#
# PROBE is the installer with the probe (VARDMOOR_PROBE_KILL=commit:N with
# VARDMOOR_PROBE_KILL_KIND=KIND ends it at the commit's Nth request of that
# kind). MakeGamePatch.sh makes
# the game and the patch on PROBE; the registry names the game. One clean
# run gives the patched tree and counts the commit's moves and deletions.
# Then the patch is ended at its commit's first request, at each of its
# moves and at the first, a middle and the last deletion of its removal,
# and run again. Ended before its last move, the next run rolls the commit
# back before it reads the game and patches it: exit 0. Ended inside the
# removal, the game is patched already: the next run finishes the removal,
# then its version condition refuses (exit 2). Either way the game is then
# exactly the patched tree (every file's bytes, no other name), with no
# working or trash name and no journal, and no temporary data folder of
# either run is left.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
zvk=$1 probe=$2 keys=$3 stamped=$4 work=$5
win() { printf 'Z:%s' "${1//\//\\}"; }
run() { "$top/tools/wine-run" "$@"; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

rm -rf "$work"; mkdir -p "$work"
bash "$here/MakeGamePatch.sh" "$zvk" "$probe" "$keys" "$stamped" "$work" >/dev/null ||
  { echo "FAILED: the game patch"; exit 1; }
game=$work/game
patch=$work/patch/EmberholdPatch.exe
log="Emberhold Install Log.html"
key='HKLM\Software\Vardmoor Entertainment\Emberhold'
temp=$(WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix} winepath -u \
  "$(run cmd /c 'echo %TEMP%' | tr -d '\r')" 2>/dev/null)
tempdata() { ls "$temp" 2>/dev/null | grep '^Vardmoor Installer Temporary Data - '; }
tempdata >"$work/temp-before.txt"
forget() { run reg delete "$key" /f >/dev/null 2>&1; true; }
tidy() {
  forget
  tempdata | grep -vxF -f "$work/temp-before.txt" | while read -r folder; do rm -rf "${temp:?}/$folder"; done
}
trap tidy EXIT
forget
run reg add "$key" /v InstallPath /t REG_SZ /d "$(win "$game")" /f >/dev/null
run reg add "$key" /v UninstallPath /t REG_SZ /d "$(win "$game/Uninstall/Uninstall.exe")" /f >/dev/null
cp -a "$game" "$work/old"

# patch [ENV...]: the patch over the game, its exit code; what it said in
# $work/last.txt, its messages in $work/messages.log.
patch() {
  rm -f "$work/messages.log"
  env "$@" "$top/tools/wine-run" "$patch" --errors="$(win "$work/messages.log")" >"$work/last.txt" 2>&1
}
# The tree as names and bytes: every name (the install log aside, which
# grows by a run) and every file's digest.
tree() { (cd "$1" && find . ! -name "$log" | sort && find . -type f ! -name "$log" -print0 | sort -z | xargs -0 sha256sum); }

patch VARDMOOR_PROBE=1 || { echo "FAILED: the clean patch (exit $?)"; cat "$work/last.txt" "$work/messages.log"; exit 1; }
tree "$game" >"$work/patched.txt"
commit=$(tr -d '\r' <"$work/last.txt" | sed -n 's/^probe: step commit: .*; \(.*\)$/\1/p')
count() { sed -n "s/.*\\b$1 \\([0-9]*\\) .*/\\1/p" <<<"$commit"; }
moves=$(count Move) deletions=$(count Delete)
echo "the commit: ${moves:-0} moves, ${deletions:-0} deletions"
[ "${moves:-0}" -gt 0 ] && [ "${deletions:-0}" -gt 0 ] || { echo "FAILED: no commit counted"; exit 1; }

runs=0
# ended NAME KIND N EXIT: the patch over the old game ended at the commit's
# Nth request of KIND (any kind for "-"), then run again, which ends with
# EXIT.
ended() {
  local name=$1 kind=$2 n=$3 expected=$4
  rm -rf "$game"; cp -a "$work/old" "$game"
  if [ "$kind" = - ]; then patch VARDMOOR_PROBE_KILL="commit:$n"; else
    patch VARDMOOR_PROBE_KILL="commit:$n" VARDMOOR_PROBE_KILL_KIND="$kind"; fi
  local code=$?
  [ "$code" = 9 ] || { fail "$name: not ended at the commit's $kind $n (exit $code)"; return; }
  patch
  code=$?
  if [ "$code" != "$expected" ]; then
    fail "$name: the run after it ended with $code, not $expected ($(tr -d '\r' <"$work/messages.log" 2>/dev/null | head -3 | tr '\n' ' '))"
  elif [ "$code" = 2 ] && ! grep -qF 'Emh.exe must be version 2.0.1.0, but you have the newer 2.0.2.0.' \
    <(tr -d '\r' <"$work/messages.log"); then
    fail "$name: the run after it was refused for another reason: $(tr -d '\r' <"$work/messages.log" | head -3 | tr '\n' ' ')"
  fi
  tree "$game" | diff "$work/patched.txt" - >"$work/diff.txt" || fail "$name: not the patched tree: $(head -5 "$work/diff.txt" | tr '\n' ' ')"
  # The run that patched logs the journal's rollback, in its own entry (the
  # first). Read whole first: grep -q ending early would break the pipe.
  if [ "$expected" = 0 ] && [ "$kind" != - ]; then
    local entry
    entry=$(sed -n '0,/<\/pre>/p' "$game/$log" | tr -d '\r')
    grep -qxF "Removed $(win "$game")\\Vardmoor Commit.temp, left by a run that was ended." <<<"$entry" ||
      fail "$name: the install log does not tell of the journal"
  fi
  local left
  left=$(cd "$game" && find . \( -name '*.temp' -o -name '*.Trash' \) | head -3)
  [ -z "$left" ] || fail "$name: staging names left: $(tr '\n' ' ' <<<"$left")"
  left=$(tempdata | grep -vxF -f "$work/temp-before.txt")
  [ -z "$left" ] || fail "$name: temporary data folders left: $(tr '\n' ' ' <<<"$left")"
  runs=$((runs + 1))
}

ended "the journal" - 1 0
for n in $(seq 1 "$moves"); do ended "move $n" Move "$n" 0; done
for n in $(printf '%s\n' 1 $(( (deletions + 1) / 2 )) "$deletions" | sort -un); do
  ended "deletion $n" Delete "$n" 2
done

[ "$failures" = 0 ] && echo "game patch faults: ok ($runs ends)" ||
  { echo "game patch faults: $failures failures in $runs ends"; exit 1; }

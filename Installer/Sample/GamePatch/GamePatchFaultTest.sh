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
# and run again, each time with the game's Emh.exe given a second name
# outside the game. Ended before its last move, the next run rolls the
# commit back before it reads the game and patches it: exit 0. Ended inside
# the removal, the game is patched already: the next run finishes the
# removal, then its version condition refuses (exit 2), and its install log
# entry and message log tell that it finished the ended run. Either way the
# game is then exactly the patched tree (every file's bytes, no other name),
# with no working or trash name, no journal and no record, the second name
# keeps the old program's bytes, and no temporary data folder of either run
# is left. Then two copies are started together on an ended commit (one
# finishes it and patches, the other hands over or is refused), an ended
# commit's journal is deleted and put back, and the
# patch runs over a game folder and from a folder that hold journals planted
# by a stranger, which nothing acts on, and over a game whose Uninstall
# folder is a link to another product's, or with a link where it makes a
# folder, which it refuses, writing its install log entry all the same.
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
# grows by a run) and every file's digest (with "lettered", the uninstall
# record's aside, which names the game by the path it was patched through).
tree() {
  (cd "$1" && find . ! -name "$log" | sort &&
    find . -type f ! -name "$log" ${2:+! -path ./Uninstall/Uninstall.xml} -print0 | sort -z | xargs -0 sha256sum)
}
# The records of this program's open commits into the game, from the
# registry (other tests of the prefix keep their own).
records() {
  run reg query 'HKLM\Software\Vardmoor Entertainment\Vardmoor Updater\Commits' 2>/dev/null | tr -d '\r' |
    grep REG_SZ | grep -icF "$(win "$game")	"
}

patch VARDMOOR_PROBE=1 || { echo "FAILED: the clean patch (exit $?)"; cat "$work/last.txt" "$work/messages.log"; exit 1; }
tree "$game" >"$work/patched.txt"
tree "$game" lettered >"$work/patched-lettered.txt"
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
  # A second name of the program, outside the game, that the user keeps.
  ln -f "$game/Emh.exe" "$work/second-name.exe"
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
  cmp -s "$work/second-name.exe" "$work/old/Emh.exe" || fail "$name: the program's second name lost its bytes"
  # The next run logs the journal's rollback or its removal, in its own
  # entry (the first), also when its version condition then refuses; the
  # message log says it too. Read whole first: grep -q ending early would
  # break the pipe.
  if [ "$kind" != - ]; then
    local entry done=rolled\ back
    [ "$expected" = 2 ] && done=finished
    entry=$(sed -n '0,/<\/pre>/p' "$game/$log" | tr -d '\r')
    grep -qE '^Removed .*\\Vardmoor Commit [0-9a-f]{16}\.temp, the journal of a run that was ended\.$' <<<"$entry" ||
      fail "$name: the install log does not tell of the journal"
    # Once, though a refused run looks at the game twice.
    [ "$(grep -cxF "An installation into $(win "$game") that was ended was $done." <<<"$entry")" = 1 ] ||
      fail "$name: the install log does not say once that the ended run was $done"
    if [ "$expected" = 2 ]; then
      [ "$(grep -cxF "MESSAGE: An installation into $(win "$game") that was ended was $done." \
        <(tr -d '\r' <"$work/messages.log"))" = 1 ] ||
        fail "$name: the message log does not say once that the ended run was $done"
      # Refused before it read its target: the title names the game's version.
      grep -qF '<h2>Emberhold (<span class="ver">2.0.2.0</span>)</h2>' <<<"$entry" ||
        fail "$name: the entry's title: $(grep -m1 '<h2>' <<<"$entry")"
    fi
  fi
  [ ! -e "$game/$log.new" ] || fail "$name: the install log's new copy is left"
  [ "$(records)" = 0 ] || fail "$name: a record of an open commit is left"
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

# Two copies on one ended commit: one finishes it and patches, the other
# waits for the game's lock, then hands over to it (exit 0) or, when the
# first is done by then, is refused by the version condition (exit 2).
rm -rf "$game"; cp -a "$work/old" "$game"
patch VARDMOOR_PROBE_KILL="commit:$(( (moves + 1) / 2 ))" VARDMOOR_PROBE_KILL_KIND=Move
rm -f "$work/messages-1.log" "$work/messages-2.log"
for i in 1 2; do
  "$top/tools/wine-run" "$patch" --errors="$(win "$work/messages-$i.log")" >"$work/copy-$i.txt" 2>&1 &
  eval "copy$i=\$!"
done
wait "$copy1"; first=$?
wait "$copy2"; second=$?
codes=$(printf '%s\n' "$first" "$second" | sort | tr '\n' ' ')
case $codes in "0 0 "|"0 2 ") ;; *) fail "two copies: exit codes $codes" ;; esac
cat "$work/messages-1.log" "$work/messages-2.log" 2>/dev/null | tr -d '\r' | grep -E 'Could not|ERROR' | grep -v 'must be version' &&
  fail "two copies: a step failed"
tree "$game" | diff "$work/patched.txt" - >"$work/diff.txt" || fail "two copies: not the patched tree: $(head -5 "$work/diff.txt" | tr '\n' ' ')"
[ "$(records)" = 0 ] || fail "two copies: a record of an open commit is left"
runs=$((runs + 1))

# The journal of an ended commit deleted (by a cleaner): the next run stops
# on an ERROR that its install log entry holds too, and leaves the game as
# it is; put back, the run after it finishes the ended commit and patches.
rm -rf "$game"; cp -a "$work/old" "$game"
patch VARDMOOR_PROBE_KILL="commit:$(( (moves + 1) / 2 ))" VARDMOOR_PROBE_KILL_KIND=Move
journal=$(cd "$game" && ls | grep -E '^Vardmoor Commit [0-9a-f]{16}\.temp$')
if [ -z "$journal" ]; then fail "journal gone: no journal left by the ended run"; else
  mv "$game/$journal" "$work/journal.saved"
  tree "$game" >"$work/ended.txt"
  patch; code=$?
  [ "$code" = 2 ] || fail "journal gone: the run after it ended with $code, not 2"
  said="ERROR: An installation into $(win "$game") was ended, and its journal $(win "$game/$journal") is gone"
  grep -qF "$said" <(tr -d '\r' <"$work/messages.log") || fail "journal gone: the message log does not say so"
  grep -qF "Error: ${said#ERROR: }" <(sed -n '0,/<\/pre>/p' "$game/$log" 2>/dev/null | tr -d '\r') ||
    fail "journal gone: its install log entry does not say so"
  tree "$game" | diff "$work/ended.txt" - >"$work/diff.txt" || fail "journal gone: the game changed: $(head -5 "$work/diff.txt" | tr '\n' ' ')"
  [ "$(records)" = 1 ] || fail "journal gone: the ended run's record is not kept"
  mv "$work/journal.saved" "$game/$journal"
  patch; code=$?
  [ "$code" = 0 ] || fail "journal put back: the patch ended with $code"
  # The uninstall record aside, which does not list the install log that
  # was there before this patch.
  tree "$game" | grep -v 'Uninstall\.xml$' | diff <(grep -v 'Uninstall\.xml$' "$work/patched.txt") - >"$work/diff.txt" ||
    fail "journal put back: not the patched tree: $(head -5 "$work/diff.txt" | tr '\n' ' ')"
  [ "$(records)" = 0 ] || fail "journal put back: a record of an open commit is left"
fi
runs=$((runs + 1))

# Journals a stranger planted, in the old form and the new, in the game's
# folder and the folder the patch is started from: nothing they name is
# touched, and they stay.
rm -rf "$game"; cp -a "$work/old" "$game"
mkdir -p "$game/Taxes" "$game/Photos" "$game/Photos.Trash" "$work/patch/Taxes"
for folder in "$game" "$work/patch"; do
  printf 'mine' >"$folder/Taxes/2025.pdf"
  printf 'end\r\nremove\tTaxes\\2025.pdf\r\nPhotos.temp\tPhotos\tPhotos.Trash\r\nEmh.exe.temp\tEmh.exe\t\r\ncommitted\r\n' \
    >"$folder/Vardmoor Commit.temp"
  printf 'Vardmoor commit journal\t2\r\nplaced\r\nmade all\r\nmoves\r\nremove\tTaxes\\2025.pdf\tF%016x\r\ncommitted\r\n' \
    "$(stat -c %i "$folder/Taxes/2025.pdf")" >"$folder/Vardmoor Commit 0123456789abcdef.temp"
done
printf 'a' >"$game/Photos/a.jpg"
patch; code=$?
[ "$code" = 0 ] || fail "planted journals: the patch ended with $code"
for folder in "$game" "$work/patch"; do
  [ "$(cat "$folder/Taxes/2025.pdf" 2>/dev/null)" = mine ] || fail "planted journals: a file named in one went in $folder"
  [ -e "$folder/Vardmoor Commit.temp" ] && [ -e "$folder/Vardmoor Commit 0123456789abcdef.temp" ] ||
    fail "planted journals: one went in $folder"
done
[ "$(cat "$game/Photos/a.jpg" 2>/dev/null)" = a ] || fail "planted journals: Photos went"
rm -rf "$work/patch/Taxes" "$work/patch/Vardmoor Commit"*
runs=$((runs + 1))

# A second drive letter naming the game's folder, through its parent,
# mapped or unmapped between the end and the next run: under Wine a
# volume's serial is the drive letter's that reaches it best, so the game's
# folder and every item in it read with another serial. In a prefix of the
# test's own (Wine reads its drives as its server starts): ended in its
# moves through Z:, then run through the new letter G:; ended in its
# removal through G:, then run through Z: with G: gone. Each time the next
# run finishes the ended one there: the patched tree, nothing at a working
# name, no record, and the program's second name outside keeps its bytes.
shared=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix}
export VARDMOOR_WINEPREFIX=$work/prefix
server() { WINEPREFIX=$VARDMOOR_WINEPREFIX wineserver "$1" 2>/dev/null; }
rm -rf "$VARDMOOR_WINEPREFIX"; cp -a "$shared" "$VARDMOOR_WINEPREFIX"; rm -f "$VARDMOOR_WINEPREFIX/dosdevices/g:"
# The copy's registry is the shared one as its server last saved it, with
# records of runs finished since: none of them is this section's.
run reg delete 'HKLM\Software\Vardmoor Entertainment\Vardmoor Updater\Commits' /f >/dev/null 2>&1
# through LETTERED-PATH: the registry names the game there.
through() {
  run reg add "$key" /v InstallPath /t REG_SZ /d "$1" /f >/dev/null
  run reg add "$key" /v UninstallPath /t REG_SZ /d "$1\Uninstall\Uninstall.exe" /f >/dev/null
}
# letter map|unmap: G: for $work, read by the next server.
letter() {
  server -k; server -w
  if [ "$1" = map ]; then ln -sfn "$work" "$VARDMOOR_WINEPREFIX/dosdevices/g:"; else rm -f "$VARDMOOR_WINEPREFIX/dosdevices/g:"; fi
}
for ended in "Move 3 Z: G: 0" "Delete 2 G: Z: 2"; do
  read -r kind n before after expected <<<"$ended"
  name="through $before, ended at $kind $n, then through $after"
  rm -rf "$game"; cp -a "$work/old" "$game"
  ln -f "$game/Emh.exe" "$work/second-name.exe"
  [ "$before" = G: ] && letter map
  if [ "$before" = G: ]; then through 'G:\game'; else through "$(win "$game")"; fi
  patch VARDMOOR_PROBE_KILL="commit:$n" VARDMOOR_PROBE_KILL_KIND="$kind"; code=$?
  [ "$code" = 9 ] || { fail "$name: not ended (exit $code)"; continue; }
  if [ "$after" = G: ]; then letter map; through 'G:\game'; else letter unmap; through "$(win "$game")"; fi
  patch; code=$?
  [ "$code" = "$expected" ] ||
    fail "$name: the next run ended with $code, not $expected ($(tr -d '\r' <"$work/messages.log" | head -3 | tr '\n' ' '))"
  tree "$game" lettered | diff "$work/patched-lettered.txt" - >"$work/diff.txt" ||
    fail "$name: not the patched tree: $(head -5 "$work/diff.txt" | tr '\n' ' ')"
  left=$(cd "$game" && find . \( -name '*.temp' -o -name '*.Trash' \) | head -3)
  [ -z "$left" ] || fail "$name: staging names left: $(tr '\n' ' ' <<<"$left")"
  run reg query 'HKLM\Software\Vardmoor Entertainment\Vardmoor Updater\Commits' 2>/dev/null | tr -d '\r' |
    grep REG_SZ | grep -qiF -e "$(win "$game")	" -e 'G:\game	' && fail "$name: a record of an open commit is left"
  cmp -s "$work/second-name.exe" "$work/old/Emh.exe" || fail "$name: the program's second name lost its bytes"
  runs=$((runs + 1))
done
forget
server -k; server -w
export VARDMOOR_WINEPREFIX=$shared
rm -rf "$work/prefix"

# A link below the game the patch refuses as it plans, before it makes
# anything: the game's Uninstall folder, which the registry names, traded
# for a link to another product's uninstall folder with the same program,
# and a link planted where the run makes a folder ("Cache\Store", to a
# folder of the user's). Each lies below the game, so the patch refuses it
# by name (exit 1) and nothing of what it leads to changes; the refused run
# still writes its entry in the game's install log, with its ERROR.
inodes() { (cd "$1" && find . -printf '%p %i %s\n' | sort); }
for linked in Uninstall Cache/Store; do
  name="a linked $linked"
  rm -rf "$game"; cp -a "$work/old" "$game"
  other=$work/other/$(basename "$linked")
  rm -rf "$work/other"; mkdir -p "$other"
  if [ "$linked" = Uninstall ]; then
    cp "$game/Uninstall/Uninstall.exe" "$other/"
    printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<uninstall product="Other">\r\n<uninstall_file path="C:\\Other\\other.exe" />\r\n</uninstall>\r\n' \
      >"$other/Uninstall.xml"
  else
    printf 'mine' >"$other/keep.txt"
  fi
  rm -rf "${game:?}/$linked"; ln -s "$other" "$game/$linked"
  entries=$(grep -c '<h2>' "$game/$log" 2>/dev/null)
  before=$(tree "$work/other"; inodes "$work/other")
  patch; code=$?
  [ "$code" = 1 ] || fail "$name: the patch ended with $code, not 1"
  said=$(tr -d '\r' <"$work/messages.log" | sed -n 's/^ *ERROR: //p' | grep -F "the link \"$(win "$game")\\${linked//\//\\}\"" | head -1)
  [ -n "$said" ] || fail "$name: no ERROR names the link: $(tr -d '\r' <"$work/messages.log" | head -3 | tr '\n' ' ')"
  [ "$(tree "$work/other"; inodes "$work/other")" = "$before" ] || fail "$name: what the link leads to changed"
  [ "$(grep -c '<h2>' "$game/$log" 2>/dev/null)" = $((${entries:-0} + 1)) ] || fail "$name: the install log has no entry of the run"
  [ -z "$said" ] || grep -qF "Error: $(sed 's/&/\&amp;/g; s/"/\&quot;/g; s/</\&lt;/g; s/>/\&gt;/g' <<<"$said")" \
    <(sed -n '0,/<\/pre>/p' "$game/$log" 2>/dev/null | tr -d '\r') || fail "$name: the install log entry does not hold the ERROR"
  [ "$(records)" = 0 ] || fail "$name: a record of an open commit is left"
  rm -f "$game/$linked"
  runs=$((runs + 1))
done

[ "$failures" = 0 ] && echo "game patch faults: ok ($runs ends)" ||
  { echo "game patch faults: $failures failures in $runs ends"; exit 1; }

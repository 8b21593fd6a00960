#!/usr/bin/env bash
# The install stopped dead at its file-stack requests (a display must be
# set):
#
#   FaultTest.sh ZVK PROBE KEYS WORK
#
# PROBE is the installer with the probe (VARDMOOR_PROBE_KILL=STEP:N ends it
# at the Nth request of that step). The old tree is the sample installed,
# then changed from Linux (other noise, no records, a file of the user's);
# the sample installer over it gives the new tree. One clean run counts each
# step's requests; then the run is ended at the first, a middle and the last
# request of every step, and at every request of the commit, and a variant
# whose last operation fails is ended inside its rollback. After each end:
# the real names (staging names set aside) equal the old tree or the new;
# inside the commit every old and new file's bytes lie under some name; the
# HTML log is the old one or whole with one entry more, never empty or cut;
# the shortcut, when there, reads with lnkinfo and the record with xmllint.
# Then a run to its end over that destination finishes the ended one first:
# it leaves the new tree at every real name, no staging name and no
# temporary data folder of the ended run, a well-formed record (where the
# product keeps one), and a log with every earlier entry. Last, the sample's update is ended at every
# request of its commit and at the first of every other step, and run again:
# the updated tree.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 program=$2 keys=$3 work=$4
# shellcheck source=Installer/Sample/ChangedInstall.sh
. "$here/ChangedInstall.sh"

# install PROGRAM [ENV...]: over $dest, its exit code; what it said in $work/last.txt.
install() {
  local program=$1; shift
  env "$@" "$top/tools/wine-run" "$program" --destination="$W" --errors="$(win "$work/messages.log")" \
    >"$work/last.txt" 2>&1
}

# The old tree and the new one.
rm -rf "$dest"
install "$setup" || { echo "FAILED: the first install"; cat "$work/last.txt"; exit 1; }
change_install
install "$setup" VARDMOOR_PROBE=1 || { echo "FAILED: the clean run"; cat "$work/last.txt"; exit 1; }
cp -a "$dest" "$work/new"
sed -n 's/^probe: step \(.*\): \([0-9]*\) requests.*/\1=\2/p' "$work/last.txt" | tr -d '\r' >"$work/steps.txt"
echo "steps and their requests: $(tr '\n' ' ' <"$work/steps.txt")"

# What counts as the tree: real names only.
same() { diff -r -x '*.temp' -x '*.Trash' -x '*.new' -x '*.old' -x '*.html' -x '*.lnk' "$1" "$2" >/dev/null; }
hashes() { (cd "$1" && find . -type f ! -name '*.lnk' ! -name "$log" -exec sha256sum {} + | cut -d' ' -f1 | sort -u); }
hashes "$work/old" >"$work/old.sha"; hashes "$work/new" >"$work/new.sha"
oldEntries=$(grep -c '<h2>' "$work/old/$log")
oldBody=$(sed -n '/<h2>/,$p' "$work/old/$log")

# check NAME INSIDE-COMMIT: the destination after an end. Ended inside the
# commit's rename walk, the real names may mix the trees until the next run
# undoes it from its journal, but until the walk is done every old and new
# file's bytes lie under a final, trash or working name; once it is done
# (the new tree at the real names) the removal of what was replaced may
# have begun.
check() {
  local name=$1 commit=$2
  if [ "$commit" = 1 ]; then
    (cd "$dest" && find . -type f -exec sha256sum {} + | cut -d' ' -f1 | sort -u) >"$work/now.sha"
    local needed="$work/old.sha $work/new.sha"
    same "$work/new" "$dest" && needed=$work/new.sha
    # shellcheck disable=SC2086
    [ -z "$(comm -23 <(sort -u $needed) "$work/now.sha")" ] || fail "$name: a file's bytes are lost"
  else
    same "$work/old" "$dest" || same "$work/new" "$dest" || fail "$name: the real names are neither the old tree nor the new"
  fi
  local at="$dest/$log"
  [ -s "$at" ] || fail "$name: the install log is gone or empty"
  if ! cmp -s "$at" "$work/old/$log"; then
    [ "$(tail -c 9 "$at" | od -An -c | tr -d ' ')" = '</html>\r\n' ] \
      && [ "$(grep -c '<h2>' "$at")" = $((oldEntries + 1)) ] || fail "$name: the install log is cut"
  fi
  written "$name"
}

# written NAME: the files written after the commit are whole where they are.
written() {
  local lnk="$dest/Emberhold Saves.lnk"
  if [ -e "$lnk" ]; then
    [ -s "$lnk" ] && lnkinfo "$lnk" >/dev/null 2>&1 || fail "$1: the shortcut is empty or cut"
  fi
  [ ! -e "$dest/Uninstall.xml" ] || xmllint --noout "$dest/Uninstall.xml" 2>/dev/null || fail "$1: the record is malformed"
}

# finished NAME: what the run after an end leaves besides the tree.
finished() {
  local name=$1
  written "$name"
  # The record, where the product keeps one in the destination.
  [ ! -e "$work/new/Uninstall.xml" ] || [ -s "$dest/Uninstall.xml" ] || fail "$name: no record after the run"
  [ -z "$(find "$dest" \( -name '*.temp' -o -name '*.Trash' -o -name '*.new' \) | head -3)" ] \
    || fail "$name: staging names left: $(find "$dest" \( -name '*.temp' -o -name '*.Trash' -o -name '*.new' \) | head -3 | tr '\n' ' ')"
  [[ "$(cat "$dest/$log")" == *"$oldBody" ]] || fail "$name: the log lost earlier entries"
  local entries; entries=$(grep -c '<h2>' "$dest/$log")
  [ "$entries" -gt "$oldEntries" ] && [ "$entries" -le $((oldEntries + 2)) ] || fail "$name: the log holds $entries entries"
  local left; left=$(tempdata | grep -xF -f "$work/ended.txt")
  [ -z "$left" ] || fail "$name: the temporary data folder of the ended run is left: $left"
  left=$(tempdata | grep -vxF -f "$work/ended.txt")
  [ -z "$left" ] || fail "$name: the run after it left its temporary data folder: $left ($(ls -A "$temp/$left" | head -5 | tr '\n' ' '))"
}

# The temporary data folders that were not there before the test.
tempdata() { ls "$temp" 2>/dev/null | grep '^Vardmoor Installer Temporary Data - ' | grep -vxF -f "$work/temp-before.txt"; }

# stop NAME PROGRAM STEP N: from the old tree, ended there, checked, run to its end.
stop() {
  local name=$1 program=$2 step=$3 n=$4 commit=0
  [ "$step" = commit ] && commit=1
  rm -rf "$dest"; cp -a "$work/old" "$dest"
  install "$program" VARDMOOR_PROBE_KILL="$step:$n"
  local code=$?
  [ "$code" = 9 ] || fail "$name: not ended at $step:$n (exit $code)"
  { tempdata || true; } >"$work/ended.txt"
  check "$name" "$commit"
  install "$setup" || fail "$name: the run after it failed (exit $?: $(tr -d '\r' <"$work/last.txt" | tail -3))"
  same "$work/new" "$dest" || fail "$name: the run after it did not leave the new tree"
  finished "$name"
  runs=$((runs + 1))
}

runs=0
while IFS== read -r step count; do
  [ "$count" -gt 0 ] || continue
  case $step in
    commit) points=$(seq 1 "$count") ;;
    *) points=$(printf '%s\n' 1 $(( (count + 1) / 2 )) "$count" | sort -un) ;;
  esac
  for n in $points; do stop "$step:$n" "$setup" "$step" "$n"; done
done <"$work/steps.txt"

# The variant whose last operation fails rolls back; it is ended inside that.
rm -rf "$work/stage-failing"; cp -r "$work/sample/stage" "$work/stage-failing"
script=$work/stage-failing/InstallCD/InstallerFileList/InstallerFileList.xml
# Its input is in no archive: the copy fails as it runs.
sed -i 's|    </target>|      <repack_into type="file">\n        <repack type="raw" input0="Data\\missing.bin" to="Data\\missing.bin" size="5"/>\n      </repack_into>\n    </target>|' "$script"
grep -q 'missing.bin' "$script" || fail "the variant has no failing operation"
bash "$here/PackInstaller.sh" --smallest-game "$zvk" "$program" "$keys" "$work/stage-failing" "$work/failing.zvk" "$work/failing.exe"
rm -rf "$dest"; cp -a "$work/old" "$dest"
install "$work/failing.exe" VARDMOOR_PROBE=1
same "$work/old" "$dest" || fail "failing: the failed run changed the tree"
rollback=$(tr -d '\r' <"$work/last.txt" | sed -n 's/^probe: step rollback: \([0-9]*\) requests.*/\1/p')
[ "${rollback:-0}" -gt 0 ] || fail "failing: no rollback"
for n in $(printf '%s\n' 1 $(( (${rollback:-1} + 1) / 2 )) "${rollback:-1}" | sort -un); do
  stop "rollback:$n" "$work/failing.exe" rollback "$n"
done

# The update over the new tree, ended and run again. Ended past its commit,
# the second run finds the noise patched already and fails, leaving the tree.
bash "$here/MakeUpdate.sh" "$zvk" "$program" "$keys" "$work/sample" "$work/update" >/dev/null \
  || { echo "FAILED: the update"; exit 1; }
update=$work/update/EmberholdUpdate.exe
rm -rf "$dest"; cp -a "$work/new" "$dest"
install "$update" VARDMOOR_PROBE=1 || { echo "FAILED: the clean update"; cat "$work/last.txt"; exit 1; }
cp -a "$dest" "$work/updated"
tr -d '\r' <"$work/last.txt" | sed -n 's/^probe: step \(.*\): \([0-9]*\) requests.*/\1=\2/p' >"$work/update-steps.txt"
updated() { diff -r -x '*.temp' -x '*.Trash' -x '*.new' -x '*.html' -x '*.lnk' -x '*.zvk' "$work/updated" "$dest" >/dev/null &&
  bash "$here/CheckUpdate.sh" "$zvk" "$work/update" "$dest" >/dev/null; }
while IFS== read -r step count; do
  [ "$count" -gt 0 ] || continue
  case $step in commit) points=$(seq 1 "$count") ;; *) points=1 ;; esac
  for n in $points; do
    rm -rf "$dest"; cp -a "$work/new" "$dest"
    install "$update" VARDMOOR_PROBE_KILL="$step:$n"
    code=$?
    [ "$code" = 9 ] || fail "update $step:$n: not ended (exit $code)"
    written "update $step:$n"
    install "$update"
    updated || fail "update $step:$n: the run after it did not leave the updated tree ($(tr -d '\r' <"$work/last.txt" | tail -2 | tr '\n' ' '))"
    runs=$((runs + 1))
  done
done <"$work/update-steps.txt"

[ "$failures" = 0 ] && echo "install faults: ok ($runs ends)" || { echo "install faults: $failures failures in $runs ends"; exit 1; }

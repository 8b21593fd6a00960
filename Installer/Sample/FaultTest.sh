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
# the real names (staging names, the log and its ".new"/".old" set aside)
# equal the old tree or the new; inside the commit every old and new file's
# bytes lie under some name; the HTML log is the old one, empty or whole
# with one entry more, never cut; and a run to its end over that
# destination leaves the new tree at every real name.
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

# check NAME INSIDE-COMMIT: the destination after an end. The commit's
# rename walk keeps no journal: ended inside it, the real names may mix the
# trees, but until the walk is done every old and new file's bytes lie
# under a final, trash or working name; once it is done (the new tree at
# the real names) the removal of what was replaced may have begun.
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
  [ -e "$at" ] || at="$dest/$log.old"
  if ! cmp -s "$at" "$work/old/$log" && [ -s "$at" ]; then
    [ "$(tail -c 9 "$at" | od -An -c | tr -d ' ')" = '</html>\r\n' ] \
      && [ "$(grep -c '<h2>' "$at")" = $((oldEntries + 1)) ] || fail "$name: the install log is cut"
  fi
}

# stop NAME PROGRAM STEP N: from the old tree, ended there, checked, run to its end.
stop() {
  local name=$1 program=$2 step=$3 n=$4 commit=0
  [ "$step" = commit ] && commit=1
  rm -rf "$dest"; cp -a "$work/old" "$dest"
  install "$program" VARDMOOR_PROBE_KILL="$step:$n"
  local code=$?
  [ "$code" = 9 ] || fail "$name: not ended at $step:$n (exit $code)"
  check "$name" "$commit"
  install "$setup" || fail "$name: the run after it failed (exit $?: $(tr -d '\r' <"$work/last.txt" | tail -3))"
  same "$work/new" "$dest" || fail "$name: the run after it did not leave the new tree"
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
bash "$here/PackInstaller.sh" "$zvk" "$program" "$keys" "$work/stage-failing" "$work/failing.zvk" "$work/failing.exe"
rm -rf "$dest"; cp -a "$work/old" "$dest"
install "$work/failing.exe" VARDMOOR_PROBE=1
same "$work/old" "$dest" || fail "failing: the failed run changed the tree"
rollback=$(tr -d '\r' <"$work/last.txt" | sed -n 's/^probe: step rollback: \([0-9]*\) requests.*/\1/p')
[ "${rollback:-0}" -gt 0 ] || fail "failing: no rollback"
for n in $(printf '%s\n' 1 $(( (${rollback:-1} + 1) / 2 )) "${rollback:-1}" | sort -un); do
  stop "rollback:$n" "$work/failing.exe" rollback "$n"
done

[ "$failures" = 0 ] && echo "install faults: ok ($runs ends)" || { echo "install faults: $failures failures in $runs ends"; exit 1; }

#!/usr/bin/env bash
# The install held at a request and driven from outside, as a user would
# (a display must be set):
#
#   HoldTest.sh ZVK PROBE KEYS WINDOW-PROBE WORK
#
# PROBE is the installer with the probe (VARDMOOR_PROBE_HOLD=STEP:N holds
# the Nth request of that step until a named event is set), WINDOW-PROBE
# the program that reads and presses the installer's windows. The old tree
# is the sample installed, then changed from Linux; the sample installer
# over it gives the new tree. From the old tree each time:
#  - held in the copy, Cancel pressed once it is enabled: the run ends
#    cancelled and the destination is the old tree again, no "*.temp" left;
#  - held at the worker's first request, WM_CLOSE to the main window: a
#    cancel (the run ends cancelled with the old tree), not the end;
#  - held after the commit: the button is disabled, and a click and
#    WM_CLOSE to both windows change nothing; the run completes with the new
#    tree and no rollback;
#  - held in the copy, posts forged to the main window: it completes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 program=$2 keys=$3 windows=$4 work=$5
# shellcheck source=Installer/Sample/ChangedInstall.sh
. "$here/ChangedInstall.sh"
class="(Vardmoor Entertainment) Emberhold Sample Installer"
held='Local\Vardmoor Probe Held'
release='Local\Vardmoor Probe Release'
look() { "$top/tools/wine-run" "$windows" "$@" 2>&1 | tr -d '\r'; }

# install NAME [ENV...]: over $dest, to its end; its exit code, what it said
# in $work/NAME.txt, its message log in $work/NAME.log.
install() {
  local name=$1; shift
  env "$@" "$top/tools/wine-run" "$setup" --destination="$W" --errors="$(win "$work/$name.log")" \
    >"$work/$name.txt" 2>&1
}

# The old tree and the new one, and what the new one's files hold.
rm -rf "$dest"
install first || { echo "FAILED: the first install"; cat "$work/first.txt"; exit 1; }
change_install
install clean VARDMOOR_PROBE=1 || { echo "FAILED: the clean run"; cat "$work/clean.txt"; exit 1; }
cp -a "$dest" "$work/new"
requests() { tr -d '\r' <"$work/clean.txt" | sed -n "s/^probe: step $1: \([0-9]*\) requests.*/\1/p" | head -1; }
(cd "$work/new" && find . -type f ! -name '*.lnk' ! -name "$log" -exec sha256sum {} +) >"$work/new.sha256"
staging() { find "$dest" \( -name '*.temp' -o -name '*.Trash' -o -name '*.new' -o -name '*.old' \) -printf '%P\n'; }
# A run held after its commit still has its journal, until its last write.
same() { diff -r -x "$log" -x '*.lnk' -x 'Vardmoor Commit *.temp' "$1" "$2" >/dev/null; }
entries() { cat "$1" 2>/dev/null | grep -c '<h2>'; }

# held NAME STEP:N: from the old tree, the run started in the background
# and held there (pid in $pid); false, the run ended, when it never got there.
held() {
  local name=$1 point=$2
  rm -rf "$dest"; cp -a "$work/old" "$dest"
  VARDMOOR_PROBE=1 VARDMOOR_PROBE_HOLD=$point "$top/tools/wine-run" "$setup" --destination="$W" \
    --errors="$(win "$work/$name.log")" >"$work/$name.txt" 2>&1 &
  pid=$!
  if ! look wait-event "$held" 60000 >/dev/null; then
    fail "$name: never held at $point"
    finish "$name" >/dev/null
    return 1
  fi
}

# finish NAME: releases the held run and waits for its end (bounded); its
# exit code in $code.
finish() {
  local name=$1
  look set-event "$release" >/dev/null
  for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$name: did not end after its release"; kill "$pid" 2>/dev/null
  fi
  code=0; wait "$pid" || code=$?
}

# True when the probe reported a rollback step.
rolled_back() { tr -d '\r' <"$work/$1.txt" | grep -q '^probe: step rollback:'; }

execute=$(requests Execute)
echo "steps of the clean run: $(tr -d '\r' <"$work/clean.txt" | sed -n 's/^probe: step \(.*\): \([0-9]*\) requests.*/\1=\2/p' | tr '\n' ' ')"
[ "${execute:-0}" -gt 2 ] || { echo "FAILED: the copy made ${execute:-no} requests"; exit 1; }
middle=$(( (execute + 1) / 2 ))

echo "== Cancel in the copy (held at Execute:$middle)"
if held cancel "Execute:$middle"; then
  temps=$(staging | grep -c '\.temp$')
  before=$(look button "$class" enabled 10000) || fail "cancel: the button never became enabled ($before)"
  look click "$class" >/dev/null || fail "cancel: the click"
  after=$(look button "$class" disabled 5000) || fail "cancel: the button stayed enabled after the click ($after)"
  finish cancel
  echo "   held with $temps staged files; the button: \"$before\", after the click \"$after\"; exit code $code"
  [ "$temps" -gt 0 ] || fail "cancel: nothing was staged when it was held"
  [ "$before" = "enabled Cancel" ] || fail "cancel: the button read \"$before\""
  [ "$code" = 3 ] || fail "cancel: exit code $code, not the cancelled one ($(tr -d '\r' <"$work/cancel.txt" | tail -3))"
  rolled_back cancel || fail "cancel: no rollback"
  diff -r -x "$log" "$work/old" "$dest" || fail "cancel: the destination is not the old tree"
  [ -z "$(staging)" ] || fail "cancel: left $(staging | tr '\n' ' ')"
  # The log keeps its entries and gains the cancelled run's.
  [ "$(entries "$dest/$log")" = $(( $(entries "$work/old/$log") + 1 )) ] || fail "cancel: the install log's entries"
  grep -q ' CANCEL: ' "$work/cancel.log" || fail "cancel: no CANCEL in its message log"
fi

echo "== WM_CLOSE to the main window at the worker's first request"
first=
for step in Preflight Execute; do
  [ "$(requests "$step")" -gt 0 ] 2>/dev/null && { first=$step; break; }
done
if [ -z "$first" ]; then
  fail "the worker makes no request"
elif held close "$first:1"; then
  look close "$class" main >/dev/null || fail "close: WM_CLOSE to the main window"
  kill -0 "$pid" 2>/dev/null || fail "close: the installer ended at the close"
  finish close
  echo "   held at $first:1, closed; exit code $code"
  [ "$code" = 3 ] || fail "close: exit code $code, not the cancelled one ($(tr -d '\r' <"$work/close.txt" | tail -3))"
  diff -r -x "$log" "$work/old" "$dest" || fail "close: the destination is not the old tree"
  [ -z "$(staging)" ] || fail "close: left $(staging | tr '\n' ' ')"
fi

echo "== after the commit"
after=
for step in LogChanges Postflight "log write"; do
  [ "$(requests "$step")" -gt 0 ] 2>/dev/null && { after=$step; break; }
done
if [ -z "$after" ]; then
  fail "no step after the commit makes a request"
elif held commit "$after:1"; then
  same "$work/new" "$dest" || fail "commit: held at $after:1 before the new tree was in place"
  front=$(look foreground)
  # The button's delay after an activation ended: what it reads now is the run's.
  state=$(look settle "$class" disabled 5000)
  look click "$class" >/dev/null || fail "commit: the click"
  look command "$class" >/dev/null || fail "commit: the click's command"
  look close "$class" progress >/dev/null || fail "commit: WM_CLOSE to the progress window"
  look close "$class" main >/dev/null || fail "commit: WM_CLOSE to the main window"
  # Once more, after whatever those posted.
  later=$(look settle "$class" disabled 5000)
  kill -0 "$pid" 2>/dev/null || fail "commit: the installer ended while held"
  finish commit
  echo "   held at $after:1; in front \"$front\"; the button \"$state\", after a click and two closes \"$later\"; exit code $code"
  [ "${front#*% - }" != "$front" ] || fail "commit: the progress window was not in front"
  [ "$state" = "disabled Cancel" ] && [ "$later" = "disabled Cancel" ] || fail "commit: the button"
  [ "$code" = 0 ] || fail "commit: exit code $code ($(tr -d '\r' <"$work/commit.txt" | tail -3))"
  rolled_back commit && fail "commit: rolled back"
  [ "$(entries "$dest/$log")" = $(( $(entries "$work/old/$log") + 1 )) ] || fail "commit: the install log's entries"
  (cd "$dest" && sha256sum --quiet -c "$work/new.sha256") || fail "commit: the new tree's files"
  same "$work/new" "$dest" || fail "commit: not the new tree"
  [ -z "$(staging)" ] || fail "commit: left $(staging | tr '\n' ' ')"
fi

echo "== forged posts in the copy (held at Execute:$middle)"
if held forged "Execute:$middle"; then
  answer=$(look forge "$class")
  # The forged posts handled, and the run still cancellable.
  look settle "$class" enabled 5000 >/dev/null || fail "forged: the posts were not handled"
  kill -0 "$pid" 2>/dev/null || fail "forged: the installer ended while held"
  finish forged
  echo "   the disc request through a bogus pointer answered \"$answer\"; exit code $code"
  [ "$answer" = 0 ] || fail "forged: the answer"
  [ "$code" = 0 ] || fail "forged: exit code $code ($(tr -d '\r' <"$work/forged.txt" | tail -3))"
  (cd "$dest" && sha256sum --quiet -c "$work/new.sha256") || fail "forged: the new tree's files"
  same "$work/new" "$dest" || fail "forged: not the new tree"
fi

[ "$failures" = 0 ] && echo "install hold: ok" || { echo "install hold: $failures failures"; exit 1; }

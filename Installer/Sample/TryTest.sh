#!/usr/bin/env bash
# The README's try of the sample installer and its clean-up ("Using the
# installer"), followed as they stand (tools/readme-section) from a
# repository top of their own, in a shell with no display and no prefix of
# its own, as a reader's:
#
#   TryTest.sh TOP BUILD WORK
#
# The lines must end with exit code 0, the install completed (its message
# log) and its value shown from the try's prefix. A Wine process of the
# build's own prefix, started before them, must outlive them, as a
# tools/test beside the try must; and after them no process may be left
# that belongs to the try: nothing with the try's prefix in its
# environment, which the try's display has too, and no folder build/try.
set -uo pipefail
top=$1 build=$2 work=$3
failures=0
fail() { echo "   FAILED: $*"; failures=$((failures + 1)); }

python3 "$top/tools/readme-section" top "$top" "$build" "$work" || exit 1
# The sample installer where tools/run leaves it.
bash "$top/Installer/Sample/MakeSample.sh" "$build/core/zvk.exe" "$build/Installer/VardmoorUpdater.exe" \
  "$build/signing-keys" "$work/build/run/sample-installer" >/dev/null || exit 1
probe=$build/Installer/Tools/WindowProbe/vardmoor-window-probe.exe
event="Local\\Vardmoor Try Test $$"
"$top/tools/wine-run" "$probe" wait-event "$event" 300000 >"$work/bystander.txt" 2>&1 &
bystander=$!

env -u DISPLAY -u VARDMOOR_WINEPREFIX python3 "$top/tools/readme-section" run "$top/README.md" "Using the installer" \
  "$work" 2>&1 | tr -d '\r' | tee "$work/section.txt"
code=${PIPESTATUS[0]}
echo "== exit code $code"
[ "$code" = 0 ] || fail "the section's lines ended with $code"
grep -qx 'MESSAGE: The installation completed successfully.' "$work/section.txt" ||
  fail "the message log does not say the install completed"
grep -q '^HKEY_CURRENT_USER\\Software\\Vardmoor Entertainment\\Emberhold Sample' "$work/section.txt" ||
  fail "no value shown from the try's prefix"
[ ! -e "$work/build/try" ] || fail "build/try is left"
left=$(grep -lsF "$work/build/try/wineprefix" /proc/[0-9]*/environ | cut -d/ -f3)
if [ -n "$left" ]; then
  fail "the try's processes are left:"$'\n'"$(for pid in $left; do
    echo "     $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done)"
  # They are this test's own, and would outlive it.
  kill $left 2>/dev/null
fi

if kill -0 "$bystander" 2>/dev/null; then
  echo "   the build prefix's Wine process outlived the try"
  # Set once its wait has made the event, which a slow start may not have yet.
  for _ in $(seq 1 300); do
    "$top/tools/wine-run" "$probe" set-event "$event" >/dev/null 2>&1 && break
    kill -0 "$bystander" 2>/dev/null || break
    sleep 0.2
  done
else
  fail "the build prefix's Wine process ended with the try"
fi
wait "$bystander" || fail "the build prefix's Wine process ended with $?: $(tr -d '\r' <"$work/bystander.txt")"
[ "$failures" = 0 ] && { echo "the README's try of the sample installer: ok"; rm -rf "$work"; } || exit 1

#!/usr/bin/env bash
# The README's lines that run the script driver on its sample, as a reader
# types them (tools/readme-section), from a repository top of their own:
#
#   ReadmeTest.sh TOP BUILD WORK
#
# They must end with exit code 0, the install completed into
# build/run-script/dest, and the registry values they wrote removed again.
set -uo pipefail
top=$1 build=$2 work=$3
python3 "$top/tools/readme-section" top "$top" "$build" "$work" || exit 1
out=$(python3 "$top/tools/readme-section" run "$top/README.md" "The script driver on its sample" "$work" 2>&1)
code=$?
tr -d '\r' <<<"$out"
fail() { echo "FAILED: $*"; exit 1; }
[ "$code" = 0 ] || fail "exit code $code"
grep -q '^== Postflight: completed' <<<"$out" || fail "the install did not complete"
grep -q 'The internal archive is open.' <<<"$out" || fail "no internal archive"
[ -d "$work/build/run-script/dest/Maps/Expansion" ] || fail "nothing installed"
"$top/tools/wine-run" reg query 'HKCU\Software\Vardmoor Entertainment\Emberhold Sample' >/dev/null 2>&1 &&
  fail "the registry value is left"
echo "the README's run-script sample: ok"

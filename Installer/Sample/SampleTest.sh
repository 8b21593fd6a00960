#!/usr/bin/env bash
# The sample product installer end to end under Wine (a display must be
# set: a run that starts up makes its hidden main window):
#
#   SampleTest.sh ZVK PROGRAM KEYS WORK
#
# it installs into a folder (exit 0) and leaves no temporary data folder;
# its archive beside a bare program as "emh-final.ZVK" serves as well; an
# archive without "Localization.xml" stops start-up (exit 2) while one
# without "PageLocalization.xml" does not; one changed byte of the payload
# fails the script's signature check (exit 1) and leaves the destination as
# it was; an unknown option and a cut archive stop start-up (exit 2).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 program=$2 keys=$3 work=$4
win() { printf 'Z:%s' "${1//\//\\}"; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

bash "$here/MakeSample.sh" "$zvk" "$program" "$keys" "$work/sample" || { echo "FAILED: the sample"; exit 1; }
setup=$work/sample/EmberholdSetup.exe
temp=$(WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix} winepath -u \
  "$("$top/tools/wine-run" cmd /c 'echo %TEMP%' | tr -d '\r')" 2>/dev/null)
leftovers() { ls "$temp" 2>/dev/null | grep -c '^Vardmoor Installer Temporary Data - ' || true; }

# run NAME EXPECTED-EXIT PROGRAM ARGS...: the output in $work/NAME.txt.
run() {
  local name=$1 expected=$2; shift 2
  local before; before=$(leftovers)
  "$top/tools/wine-run" "$@" >"$work/$name.txt" 2>&1
  local code=$?
  tr -d '\r' <"$work/$name.txt" >"$work/$name.out"
  echo "== $name: exit $code"; sed 's/^/   /' "$work/$name.out"
  [ "$code" = "$expected" ] || fail "$name: exit $code, not $expected"
  [ "$(leftovers)" = "$before" ] || fail "$name: a temporary data folder was left"
}
has() { grep -qxF -- "$2" "$work/$1.out" || fail "$1: no line \"$2\""; }

# The sample installs.
dest=$work/dest
run install 0 "$setup" --destination="$(win "$dest")"
for item in Data "Maps/Expansion" Uninstall.xml; do
  [ -e "$dest/$item" ] || fail "install: no $item in the destination"
done
xmllint --noout "$dest/Uninstall.xml" 2>/dev/null || fail "install: Uninstall.xml is not well formed"

# A bare program with the archive beside it.
mkdir -p "$work/bare"
cp "$program" "$work/bare/Updater.exe"
cp "$work/sample/sample.zvk" "$work/bare/emh-final.ZVK"
run beside 0 "$work/bare/Updater.exe" --destination="$(win "$work/dest-beside")"
[ -d "$work/dest-beside/Maps/Expansion" ] || fail "beside: not installed"

# Tables missing from the archive.
repack() { # repack NAME FILE-TO-DROP: the sample's archive without it, beside the bare program
  rm -rf "$work/stage-$1"; cp -r "$work/sample/stage" "$work/stage-$1"; rm -f "$work/stage-$1/InstallCD/Unpack/$2"
  "$top/tools/wine-run" "$zvk" pack "$(win "$work/$1.zvk")" "$(win "$work/stage-$1")" >/dev/null
  python3 "$here/SignArchive.py" "$work/$1.zvk" "$work/sample/strong-private"
  cp "$work/$1.zvk" "$work/bare/emh-final.ZVK"
}
python3 "$top/core/Source/Packages/Zorvak/ArchiveSignatureKeys.py" raw "$keys/strong.pem" "$work/sample/strong-private"
repack nolocalization Localization.xml
run nolocalization 2 "$work/bare/Updater.exe" --destination="$(win "$work/dest-nolocalization")"
has nolocalization 'ERROR: The file "Localization.xml" could not be loaded.'
repack nopage PageLocalization.xml
run nopage 0 "$work/bare/Updater.exe" --destination="$(win "$work/dest-nopage")"
rm -f "$work/sample/strong-private-d.bin"

# One changed payload byte: the archive no longer verifies, nothing changes.
cp "$setup" "$work/changed.exe"
size=$(stat -c %s "$program"); archive=$(stat -c %s "$work/sample/sample.zvk")
offset=$(( (size + 511) / 512 * 512 + archive / 2 ))
byte=$(od -An -tu1 -j "$offset" -N1 "$work/changed.exe" | tr -d ' ')
printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$work/changed.exe" bs=1 seek="$offset" conv=notrunc status=none
rm -rf "$work/before"; cp -a "$dest" "$work/before"
run changed 1 "$work/changed.exe" --destination="$(win "$dest")"
diff -r "$work/before" "$dest" >/dev/null || fail "changed: the destination changed"

# Start-up's refusals.
run unknown 2 "$setup" --destinaton="$(win "$dest")"
has unknown "ERROR: The command line could not be read: --destinaton=$(win "$dest") (unknown option)"
head -c $(( (size + 511) / 512 * 512 + archive / 2 )) "$setup" >"$work/cut.exe"
run cut 2 "$work/cut.exe" --destination="$(win "$work/dest-cut")"
has cut "ERROR: There is no patch file to apply."
[ ! -e "$work/dest-cut" ] || fail "cut: a destination was made"

[ "$failures" = 0 ] && echo "sample installer: ok" || { echo "sample installer: $failures failures"; exit 1; }

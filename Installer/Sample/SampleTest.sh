#!/usr/bin/env bash
# The sample product installer end to end under Wine (a display must be
# set: a run that starts up makes its hidden main window):
#
#   SampleTest.sh ZVK PROGRAM KEYS WORK
#
# it installs into a folder (exit 0: its payload copied out of its archive,
# its folders, registry values, Add/Remove Programs entry, shortcut, its
# HTML install log; no uninstall record, as the product names no uninstall
# folder) and leaves no temporary data folder; the update installer then
# patches the installed noise, decodes its theme to WAVE and fills a ZVK
# container (CheckUpdate.sh), and the log's newest entry is the update's; a
# non-destructive run over it changes nothing (exit 3). Every run names a message
# log (--errors), where what it shows goes;
# its archive beside a bare program as "emh-final.ZVK" serves as well; the
# installer copied alone beside its game, without its script, patches the
# game as the patch its archive carries asks (exit 0); an
# archive without "Localization.xml" stops start-up (exit 2) while one
# without "PageLocalization.xml" does not; one changed byte of the payload
# fails the script's signature check (exit 1) and leaves the destination as
# it was, but for its own log entry; a cut archive stops start-up (exit 2).
# (A command line that cannot be read names no message log: its refusal is
# a dialog, which StartupProgramTest reads.)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 program=$2 keys=$3 work=$4
win() { printf 'Z:%s' "${1//\//\\}"; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

rm -rf "$work"; mkdir -p "$work"
bash "$here/MakeSample.sh" "$zvk" "$program" "$keys" "$work/sample" || { echo "FAILED: the sample"; exit 1; }
setup=$work/sample/EmberholdSetup.exe
temp=$(WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix} winepath -u \
  "$("$top/tools/wine-run" cmd /c 'echo %TEMP%' | tr -d '\r')" 2>/dev/null)
# A run removes what ended runs left there: only a folder that was not
# there before it counts.
leftovers() { ls "$temp" 2>/dev/null | grep '^Vardmoor Installer Temporary Data - ' || true; }

# run NAME EXPECTED-EXIT PROGRAM ARGS...: the output in $work/NAME.txt, the
# message log in $work/NAME.log; both are read as $work/NAME.out.
run() {
  local name=$1 expected=$2 program=$3; shift 3
  local before; before=$(leftovers)
  rm -f "$work/$name.log"
  "$top/tools/wine-run" "$program" --errors="$(win "$work/$name.log")" "$@" >"$work/$name.txt" 2>&1
  local code=$?
  cat "$work/$name.txt" "$work/$name.log" 2>/dev/null | tr -d '\r' >"$work/$name.out"
  echo "== $name: exit $code"; sed 's/^/   /' "$work/$name.out"
  [ "$code" = "$expected" ] || fail "$name: exit $code, not $expected"
  [ -z "$(leftovers | grep -vxF -e "$before" -e '')" ] || fail "$name: a temporary data folder was left"
}
has() { grep -qxF -- "$2" "$work/$1.out" || fail "$1: no line \"$2\""; }

# What a run writes outside the destination.
key='HKCU\Software\Vardmoor Entertainment\Emberhold Sample'
entry='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Emberhold Sample'
reg() { "$top/tools/wine-run" reg "$@" | tr -d '\r'; }
forget() { reg delete "$key" /f >/dev/null 2>&1; reg delete "$entry" /f >/dev/null 2>&1; true; }
forget
trap forget EXIT

# The sample installs: its folders, the registry values and the entry, the
# shortcut and the record, read by Wine's reg, lnkinfo, xmllint and xmlwf.
dest=$work/dest
W=$(win "$dest")
run install 0 "$setup" --destination="$W"
has install "MESSAGE: The installation completed successfully."
has install "CLICKED: OK"
mkdir -p "$work/expected/Maps/Expansion" "$work/expected/Saves"
cp -r "$work/sample/stage/Data" "$work/expected/Data"
htmllog="$dest/Emberhold Install Log.html"
diff -r -x '*.lnk' -x Uninstall.xml -x "$(basename "$htmllog")" "$work/expected" "$dest" || fail "install: the destination"
entries() { grep -c '<h2>' "$htmllog"; }
[ "$(entries)" = 1 ] || fail "install: the log has not one entry"
grep -q '^Installed Z:.*\\Data\\noise.bin' "$htmllog" || fail "install: the log lacks the change list"
regline() { reg query "$1" /v "$2" | sed -n "s/^ *$2 \{4\}//p" | sed 's/ \{4,\}/ /g'; }
expect() { [ "$2" = "$3" ] || fail "install: $1 is \"$2\", not \"$3\""; }
expect InstallPath "$(regline "$key" InstallPath)" "REG_SZ $W\\"
expect Version "$(regline "$key" Version)" "REG_DWORD 0x3"
expect DisplayName "$(regline "$entry" DisplayName)" "REG_SZ Emberhold Sample"
expect DisplayIcon "$(regline "$entry" DisplayIcon)" "REG_SZ $W\\Emberhold.ico"
# The uninstall folder is the game locator's: the product names none.
expect UninstallString "$(regline "$entry" UninstallString)" "REG_SZ Uninstall.exe"
link=$(lnkinfo "$dest/Emberhold Saves.lnk" 2>&1)
field() { sed -n "s/^[[:space:]]*$1[[:space:]]*: //p" <<<"$link"; }
expect "the shortcut's path" "$(field 'Local path')" "$W\\Saves"
expect "the shortcut's folder" "$(field 'Working directory')" "$W\\"
expect "the shortcut's text" "$(field 'Description')" "The saved games of Emberhold"
[ ! -e "$dest/Uninstall.xml" ] || fail "install: an uninstall record was written"

# The update over what was installed.
bash "$here/MakeUpdate.sh" "$zvk" "$program" "$keys" "$work/sample" "$work/update" || fail "the update"
run update 0 "$work/update/EmberholdUpdate.exe" --destination="$W"
has update "MESSAGE: The installation completed successfully."
# Its entry comes first; the page stays well formed.
[ "$(entries)" = 2 ] || fail "update: the log has not two entries"
# The game's version and the patch's, from the version condition and the target.
[ "$(grep -cF '<h2>Emberhold Sample (<span class="ver">2.0.1.0</span> - <span class="ver">2.0.2.0</span>)</h2>' \
  "$htmllog")" = 2 ] || fail "update: the entries' titles do not name both versions"
[[ "$(grep -m1 -e 'theme.wav' -e 'Data\\empty.dat' "$htmllog")" == *theme.wav* ]] || fail "update: its entry is not first"
[ -z "$(xmllint --html --noout "$htmllog" 2>&1)" ] || fail "update: xmllint finds the log broken"
bash "$here/CheckUpdate.sh" "$zvk" "$work/update" "$dest" || fail "update: what it left"
cmp "$dest/Data/Text/records.txt" "$work/sample/stage/Data/Text/records.txt" || fail "update: records.txt changed"
[ ! -e "$dest/Update" ] || fail "update: its own files were installed"

# A non-destructive run of the installer over it: nothing changes, exit 3.
rm -rf "$work/before"; cp -a "$dest" "$work/before"
run dry 3 "$setup" --destination="$W" --nondestructive=1
has dry " CANCEL: Installation completed successfully in non-destructive mode. All changes have been undone."
diff -r "$work/before" "$dest" >/dev/null || fail "dry: the destination changed"

# A bare program with the archive beside it.
mkdir -p "$work/bare"
cp "$program" "$work/bare/Updater.exe"
# It patches the game it lies in, by the product's script beside it.
bash "$here/MakeGame.sh" "$zvk" "$(dirname "$keys")/stamped/stamped-2.0.1.500.exe" "$work/bare"
cp "$work/sample/InstallerFileList.xml" "$work/bare/"
cp "$work/sample/sample.zvk" "$work/bare/emh-final.ZVK"
run beside 0 "$work/bare/Updater.exe" --destination="$(win "$work/dest-beside")"
[ -d "$work/dest-beside/Maps/Expansion" ] || fail "beside: not installed"

# The installer alone with its game, no script beside it: it runs the patch
# its archive carries (the smallest game's), whose generated script checks
# the installer's own archive with the key and text it was signed with.
mkdir -p "$work/alone"
cp "$setup" "$work/alone/"
bash "$here/MakeGame.sh" "$zvk" "$(dirname "$keys")/stamped/stamped-2.0.1.500.exe" "$work/alone"
run alone 0 "$work/alone/EmberholdSetup.exe"
has alone "MESSAGE: The installation completed successfully."
[ -f "$work/alone/Data/patch.ZVK" ] && [ -f "$work/alone/Data/enUS/patch-enUS.ZVK" ] || fail "alone: the game was not patched"

# Tables missing from the archive.
repack() { # repack NAME FILE-TO-DROP: the sample's signed archive without it, beside the bare program
  rm -rf "$work/stage-$1"; cp -r "$work/sample/stage" "$work/stage-$1"; rm -f "$work/stage-$1/InstallCD/Unpack/$2"
  bash "$here/PackInstaller.sh" --smallest-game "$zvk" "$program" "$keys" "$work/stage-$1" "$work/$1.zvk" "$work/$1.exe"
  cp "$work/$1.zvk" "$work/bare/emh-final.ZVK"
}
repack nolocalization Localization.xml
run nolocalization 2 "$work/bare/Updater.exe" --destination="$(win "$work/dest-nolocalization")"
has nolocalization '  ERROR: The file "Localization.xml" could not be loaded.'
repack nopage PageLocalization.xml
run nopage 0 "$work/bare/Updater.exe" --destination="$(win "$work/dest-nopage")"

# One changed payload byte: the archive no longer verifies, nothing changes.
cp "$setup" "$work/changed.exe"
size=$(stat -c %s "$setup"); archive=$(stat -c %s "$work/sample/sample.zvk")
offset=$(( size - archive + archive / 2 ))
byte=$(od -An -tu1 -j "$offset" -N1 "$work/changed.exe" | tr -d ' ')
printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$work/changed.exe" bs=1 seek="$offset" conv=notrunc status=none
rm -rf "$work/before"; cp -a "$dest" "$work/before"
run changed 1 "$work/changed.exe" --destination="$(win "$dest")"
# Only the log tells of the failed run, in an entry of its own.
diff -r -x "$(basename "$htmllog")" "$work/before" "$dest" >/dev/null || fail "changed: the destination changed"
[ "$(entries)" = 3 ] || fail "changed: the log has no entry of its own"
grep -q '^Error: The file .*changed.exe is damaged' "$htmllog" || fail "changed: the log does not tell why"

# Start-up's refusal of a cut archive.
head -c "$offset" "$setup" >"$work/cut.exe"
run cut 2 "$work/cut.exe" --destination="$(win "$work/dest-cut")"
# The cause first: the program's own archive, cut; nothing of the names
# beside it, which are not there.
cause="MESSAGE: No internal archive in \"$(win "$work/cut.exe")\" (its tables cannot be read)."
[ "$(tr -d '\r' <"$work/cut.log" | grep -v -e '^====' -e '^$')" = "$cause
  ERROR: There is no patch file to apply.
CLICKED: OK" ] || fail "cut: not the cause, then the error"
[ ! -e "$work/dest-cut" ] || fail "cut: a destination was made"

[ "$failures" = 0 ] && echo "sample installer: ok" || { echo "sample installer: $failures failures"; exit 1; }

# shellcheck shell=bash
# Sourced by the tests that run the sample installer over an install changed
# from Linux (FaultTest.sh, HoldTest.sh), with here, top, zvk, program (the
# installer to build the sample from), keys and work set. Builds the sample
# into $work/sample; at exit forgets the sample's registry values and removes
# the temporary data folders that runs ended from outside leave.
win() { printf 'Z:%s' "${1//\//\\}"; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

rm -rf "$work"; mkdir -p "$work"
bash "$here/MakeSample.sh" "$zvk" "$program" "$keys" "$work/sample" >/dev/null || { echo "FAILED: the sample"; exit 1; }
setup=$work/sample/EmberholdSetup.exe
log="Emberhold Install Log.html"
dest=$work/dest
W=$(win "$dest")
key='HKCU\Software\Vardmoor Entertainment\Emberhold Sample'
entry='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Emberhold Sample'
forget() { "$top/tools/wine-run" reg delete "$key" /f >/dev/null 2>&1; "$top/tools/wine-run" reg delete "$entry" /f >/dev/null 2>&1; true; }
temp=$(WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix} winepath -u \
  "$("$top/tools/wine-run" cmd /c 'echo %TEMP%' | tr -d '\r')" 2>/dev/null)
ls "$temp" 2>/dev/null | grep '^Vardmoor Installer Temporary Data - ' >"$work/temp-before.txt" || true
tidy() {
  forget
  ls "$temp" 2>/dev/null | grep '^Vardmoor Installer Temporary Data - ' | grep -vxF -f "$work/temp-before.txt" |
    while read -r folder; do rm -rf "${temp:?}/$folder"; done
}
trap tidy EXIT

# change_install: the sample installed in $dest changed as a user might
# (other noise bytes, the records gone, a file of the user's), then kept as
# $work/old.
change_install() {
  head -c 100000 /dev/urandom >"$dest/Data/noise.bin"
  rm "$dest/Data/Text/records.txt"
  echo "the user's own notes" >"$dest/Data/notes.txt"
  cp -a "$dest" "$work/old"
}

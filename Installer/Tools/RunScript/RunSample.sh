#!/bin/bash
# The script driver over the sample product under Wine, end to end: the
# tables load, the condition given on the command line chooses the branch,
# every element is read,
# and the install commits into a new destination folder: the archive beside
# the installer opened, pushed and popped, and the archive the option path
# names opened as the internal archive, the folders made, the registry
# value, the shortcut and the Add/Remove Programs entry written after the
# commit, and the uninstall record listing it all. A second run with the
# product's BaseUninstallRegistryKey rewrites the record. What the run left
# is read with diff -r, Wine's reg, lnkinfo, xmllint and xmlwf.
set -euo pipefail
driver=$1
sample=$2
zvk=$3
top=$(cd "$(dirname "$0")/../../.." && pwd)
win() { printf 'Z:%s' "${1//\//\\}"; }
for f in "$sample"/*.xml; do xmllint --noout "$f"; xmlwf "$f"; done
key='HKCU\Software\Vardmoor Entertainment\Emberhold Sample'
entry='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Emberhold Sample'
reg() { "$top/tools/wine-run" reg "$@" | tr -d '\r'; }
forget() {  # what a run wrote outside the destination
  reg delete "$key" /f >/dev/null 2>&1 || true
  reg delete "$entry" /f >/dev/null 2>&1 || true
}
forget
work=$(mktemp -d)
dest=$work/Emberhold
trap 'forget; rm -rf "$work"' EXIT
# The archive beside the installer, packed by zvk.
mkdir -p "$work/bundle"
"$top/tools/wine-run" "$zvk" pack "$(win "$work/bundle/Sample.zvk")" "$(win "$sample")" >/dev/null
install() {  # product data, conditions
  "$top/tools/wine-run" "$driver" \
    --externallocalizationxml="$(win "$sample/Localization.xml")" \
    --externalproductdataxml="$(win "$sample/$1")" \
    --script="$(win "$sample/InstallerFileList.xml")" \
    --path="$(win "$work/bundle/Sample.zvk")" \
    --conditions="$2" --destination="$(win "$dest")" | tr -d '\r'
}
out=$(install ProductData.xml Expansion)
echo "$out"
expect() {
  grep -qF -- "$1" <<<"$out" || { echo "missing: $1"; exit 1; }
}
W=$(win "$dest")
expect "Localization.xml: 15 symbols, SUCCESS"
expect "ProductData.xml: 4 symbols, SUCCESS"
expect " Win32=yes"
expect " Expansion=yes"
expect "line 41 <copy>: WARNING: The <copy> and <extract> tags are deprecated."
expect "== Validate: completed"
expect "== ComputeTotals: completed"
if grep -qF "No expansion" <<<"$out"; then echo "the else branch was read"; exit 1; fi
expect "== ConflictCheck: completed"
expect "== placeholders: completed"
expect "== Execute: completed"
expect "== commit: completed"
expect "== Postflight: completed"
expect "The sample archive is open on channel 0."
expect "The internal archive is open."
expect "Installed the folder $W\\Maps\\Expansion"
expect "Installed $W\\Emberhold Saves.lnk"
expect "Installed $W\\Uninstall.xml"
expect "Created the shortcut $W\\Emberhold Saves.lnk."
# The two optional copies fail (the archive has not their sources, and an
# install never reads a relative path from the disk: neither lies in a
# source folder) and leave nothing, not even the folders made for them.
expect "The path &quot;Documentation\\Manual.txt&quot; of &lt;repack&gt; is not a full path"
expect "The path &quot;Tools\\Extra.exe&quot; of &lt;repack&gt; is not a full path"

# The destination, but for the shortcut, the record and the log (read below).
mkdir -p "$work/expected/Emberhold/Maps/Expansion" "$work/expected/Emberhold/Saves"
log="$dest/Emberhold Install Log.html"
diff -r -x '*.lnk' -x Uninstall.xml -x "$(basename "$log")" "$work/expected/Emberhold" "$dest"
# Written whole after the commit: one entry, with the change list.
[ "$(grep -c '<h2>' "$log")" = 1 ] && grep -qF "Installed $W\\Emberhold Saves.lnk" "$log" || { cat "$log"; exit 1; }
# The registry value and the entry, as Wine's reg reads them.
regline() { reg query "$1" /v "$2" | sed -n "s/^ *$2 \{4\}//p" | sed 's/ \{4,\}/ /g'; }
[ "$(regline "$key" InstallPath)" = "REG_SZ $W\\" ] || { echo "InstallPath: $(regline "$key" InstallPath)"; exit 1; }
[ "$(regline "$key" Version)" = "REG_DWORD 0x3" ] || { echo "Version: $(regline "$key" Version)"; exit 1; }
[ "$(regline "$entry" DisplayName)" = "REG_SZ Emberhold Sample" ]
[ "$(regline "$entry" DisplayIcon)" = "REG_SZ $W\\Emberhold.ico" ]
[ "$(regline "$entry" UninstallString)" = "REG_SZ $W\\Uninstall.exe" ]
[ "$(regline "$entry" Publisher)" = "REG_SZ Vardmoor Entertainment" ]
# The shortcut, as lnkinfo reads it.
link=$(lnkinfo "$dest/Emberhold Saves.lnk")
field() { sed -n "s/^[[:space:]]*$1[[:space:]]*: //p" <<<"$link"; }
[ "$(field 'Local path')" = "$W\\Saves" ] || { echo "$link"; exit 1; }
[ "$(field 'Working directory')" = "$W\\" ] || { echo "$link"; exit 1; }
[ "$(field 'Description')" = "The saved games of Emberhold" ] || { echo "$link"; exit 1; }
# The record.
record=$dest/Uninstall.xml
xmllint --noout "$record"
xmlwf "$record"
count() { xmllint --xpath "count($1)" "$record"; }
[ "$(count '/uninstall/uninstall_folder')" = 4 ] || { cat "$record"; exit 1; }  # Emberhold, Maps, Maps\Expansion, Saves
[ "$(count "/uninstall/uninstall_folder[@type='recursive'][@option_message='Keep your saved games?']")" = 1 ]
[ "$(count "/uninstall/uninstall_file[@type='defer']")" = 1 ]
[ "$(count '/uninstall/uninstall_file')" = 3 ]  # the log, the shortcut, the record
[ "$(count "/uninstall/remove_registry_key[@key='Emberhold Sample'][@flags='1']")" = 2 ]
[ "$(count "/uninstall/uninstall_add_remove_programs[@product='Emberhold Sample']")" = 1 ]
[ "$(count '/uninstall/localization')" = 1 ]

# The second run: the product keeps its record and only rewrites it.
cp "$record" "$work/first.xml"
out=$(install ProductDataUpdate.xml Expansion,Update)
echo "$out"
expect "== Postflight: completed"
expect "Installed the folder $W\\Screenshots"
mkdir -p "$work/expected/Emberhold/Screenshots"
diff -r -x '*.lnk' -x Uninstall.xml -x "$(basename "$log")" "$work/expected/Emberhold" "$dest"
[ "$(grep -c '<h2>' "$log")" = 2 ] || { cat "$log"; exit 1; }
xmllint --noout "$record"
xmlwf "$record"
[ "$(count '/uninstall/uninstall_folder')" = 5 ] || { cat "$record"; exit 1; }
[ "$(count "/uninstall/uninstall_folder[contains(@path,'Screenshots')]")" = 1 ]
[ "$(count "/uninstall/remove_registry_key")" = 2 ]  # kept from the first record, not queued again
tail -c 14 "$record" | grep -qF "</uninstall>" || { echo "the root's end"; exit 1; }
echo "run-script sample: ok"

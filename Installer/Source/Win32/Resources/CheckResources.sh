#!/usr/bin/env bash
# Reads the resources back out of the built program with windres and checks
# that every dialog carries its controls, and that the severity bitmaps, the
# icon, the manifest (administrator rights, common controls 6.0) and the
# version resource are there, the version the build's setting. The skinned
# list's rich edit keeps its vertical scroll bar (its frame reads the edit's
# scroll information), and the skinned frames' caption icon comes after the
# installer's.
# Usage: CheckResources.sh <program.exe> <file version>
set -uo pipefail
rc=$(i686-w64-mingw32-windres -i "$1" -O rc) || { echo "windres could not read $1"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The lines of one dialog: from its header to the next resource.
dialog() { awk -v id="$1" '$1 == id && $2 == "DIALOGEX" { on = 1; next } on && /^[0-9]+ / { exit } on' <<<"$rc"; }

declare -A controls=(
  [101]="1067 1046 1070 1004 1005"
  [102]="1025 1004 1005 1011"
  [103]="1029 1028 1019 1017 1020 1018 1021 1042 1045 1004 1005"
  [104]="1048 1016 1004 1005"
  [105]="1067 1024 1022 1004"
  [106]="1026 1032 1005 1004"
  [107]="1067 1024 1023 1022 1004"
  [108]="1026 1032 1094 1005 1004"
)
for id in 101 102 103 104 105 106 107 108; do
  body=$(dialog "$id")
  [ -n "$body" ] || { fail "dialog $id missing"; continue; }
  grep -q 'FONT 8, "MS Shell Dlg"' <<<"$body" || fail "dialog $id: not MS Shell Dlg 8"
  for control in ${controls[$id]}; do
    grep -Eq "(, |^ *[A-Z]+ )$control, " <<<"$body" || fail "dialog $id: control $control missing"
  done
done
grep -q '"RICHEDIT20A"' <<<"$(dialog 106)" || fail "dialog 106: the message text is not a RichEdit20A"
grep -q '"MSCTLS_PROGRESS32"' <<<"$(dialog 105)" || fail "dialog 105: no progress bar"
style=$(awk '$1 == "CONTROL" && $3 == "1032," { sub(",", "", $5); print $5 }' <<<"$(dialog 108)")
(((${style:-0} & 0x00200000) != 0)) || fail "dialog 108: the message text has no WS_VSCROLL (style ${style:-none})"

for id in 120 121 122 170 171 172; do
  grep -q "^$id 2 /\* RT_BITMAP \*/" <<<"$rc" || fail "bitmap $id missing"
done
grep -q '^1 14 /\* RT_GROUP_ICON \*/' <<<"$rc" || fail "the installer icon is missing"
grep -q '^174 14 /\* RT_GROUP_ICON \*/' <<<"$rc" || fail "the caption icon 174 is missing"
first_icon=$(awk '$2 == 14 && $3 == "/*" { print $1; exit }' <<<"$rc")
[ "$first_icon" = 1 ] || fail "the first icon group is $first_icon, not the installer's 1"

manifest=$(awk '/^1 24 \/\* RT_MANIFEST \*\// { on = 1; next } on && /^END/ { exit } on' <<<"$rc")
grep -q 'requestedExecutionLevel level=""requireAdministrator""' <<<"$manifest" ||
  fail "the manifest does not ask for administrator rights"
grep -q 'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""' <<<"$manifest" ||
  fail "the manifest does not ask for common controls 6.0"

# The replacement installers are filed and compared by the file version.
version=$(awk '/^1 VERSIONINFO/ { on = 1; next } on && $1 == "FILEVERSION" { $1 = ""; gsub(/ /, ""); print; exit }' <<<"$rc")
[ "$version" = "${2//./,}" ] || fail "FILEVERSION is \"$version\", not $2"
grep -q "VALUE \"FileVersion\", \"$2\"" <<<"$rc" || fail "the string FileVersion is not \"$2\""

[ "$failures" = 0 ] && echo "resources: dialogs 101-108, bitmaps, icons 1 and 174, manifest and version $2 in place"
exit $((failures > 0))

#!/bin/bash
# The script driver over the sample product under Wine: the tables load, the
# condition given on the command line chooses the branch, every element is
# read (those whose operations are not built yet say so), Validate and the
# costs complete, and the install commits into a new destination folder.
set -euo pipefail
driver=$1
sample=$2
top=$(cd "$(dirname "$0")/../../.." && pwd)
win() { printf 'Z:%s' "${1//\//\\}"; }
for f in "$sample"/*.xml; do xmllint --noout "$f"; xmlwf "$f"; done
dest=$(mktemp -d)/Emberhold
trap 'rm -rf "$(dirname "$dest")"' EXIT
out=$("$top/tools/wine-run" "$driver" \
  --externallocalizationxml="$(win "$sample/Localization.xml")" \
  --externalproductdataxml="$(win "$sample/ProductData.xml")" \
  --script="$(win "$sample/InstallerFileList.xml")" \
  --conditions=Expansion --destination="$(win "$dest")" | tr -d '\r')
echo "$out"
expect() {
  grep -qF -- "$1" <<<"$out" || { echo "missing: $1"; exit 1; }
}
expect "Localization.xml: 12 symbols, SUCCESS"
expect "ProductData.xml: 4 symbols, SUCCESS"
expect " Win32=yes"
expect " Expansion=yes"
expect "line 17 <copy>: ERROR: The element <copy> needs the operation Repack"
expect "line 21 <repack>: ERROR: The element <repack> needs the operation Repack"
expect "== Validate: completed"
expect "== ComputeTotals: completed"
expect "  BeginInstall                 "
expect "  CloseRepackTarget            "
if grep -qF "No expansion" <<<"$out"; then echo "the else branch was read"; exit 1; fi
# The install: what the run registered (the expansion's folders, the install
# log file) is committed under its final names into the folder made for it,
# and nothing else is left.
expect "== ConflictCheck: completed"
expect "== placeholders: completed"
expect "== commit: completed"
expect "== Postflight: completed"
expect "Installed the folder $(win "$dest")"
expect "Installed the folder $(win "$dest")\\Maps\\Expansion"
expect "Installed $(win "$dest")\\Emberhold Install Log.html"
listing=$(cd "$dest/.." && find Emberhold* | LC_ALL=C sort)
[ "$listing" = $'Emberhold\nEmberhold/Emberhold Install Log.html\nEmberhold/Maps\nEmberhold/Maps/Expansion' ] ||
  { echo "destination: $listing"; exit 1; }
echo "run-script sample: ok"

#!/bin/bash
# The script driver over the sample product under Wine: the tables load, the
# condition given on the command line chooses the branch, every element is
# read (those whose operations are not built yet say so) and Validate and
# the costs complete.
set -euo pipefail
driver=$1
sample=$2
top=$(cd "$(dirname "$0")/../../.." && pwd)
win() { printf 'Z:%s' "${1//\//\\}"; }
for f in "$sample"/*.xml; do xmllint --noout "$f"; xmlwf "$f"; done
out=$("$top/tools/wine-run" "$driver" \
  --externallocalizationxml="$(win "$sample/Localization.xml")" \
  --externalproductdataxml="$(win "$sample/ProductData.xml")" \
  --script="$(win "$sample/InstallerFileList.xml")" \
  --conditions=Expansion --destination='C:\Games\Emberhold' | tr -d '\r')
echo "$out"
expect() {
  grep -qF -- "$1" <<<"$out" || { echo "missing: $1"; exit 1; }
}
expect "Localization.xml: 8 symbols, SUCCESS"
expect "ProductData.xml: 4 symbols, SUCCESS"
expect " Win32=yes"
expect " Expansion=yes"
expect "line 10 <create_folder>: ERROR: The element <create_folder> needs the operation CreateFolder, which this installer does not have (line 10). Please contact support. (FileListParser::CreateOp)"
expect "line 17 <copy>: ERROR: The element <copy> needs the operation Repack"
expect "line 21 <repack>: ERROR: The element <repack> needs the operation Repack"
expect "== Validate: completed"
expect "== ComputeTotals: completed"
expect "  BeginInstall                 "
expect "  CloseRepackTarget            "
if grep -qF "No expansion" <<<"$out"; then echo "the else branch was read"; exit 1; fi
echo "run-script sample: ok"

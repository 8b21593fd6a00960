#!/bin/bash
# The generator's test data: the golden scripts, and the build's signing
# keys for the patches that the program itself installs.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"; mkdir -p "$out"
cp "$here"/Golden/*.xml "$out/"
bash "$here/../../TestSupport/SigningKeys.sh" "$out"

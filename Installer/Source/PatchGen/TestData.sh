#!/bin/bash
# The generator's test data: the golden scripts, and the patches of the
# full loop made by Debian's bsdiff and wrapped as PTC patches by the
# project's converter (new files stored whole for copypatch).
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
makeptc="python3 $here/../../Tools/MakePTC/make-ptc.py"
rm -rf "$out"; mkdir -p "$out"
cp "$here"/Golden/*.xml "$out/"

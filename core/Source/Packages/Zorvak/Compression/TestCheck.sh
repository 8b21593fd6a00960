#!/bin/bash
# After the tests: the real tools read back the blocks our codecs wrote
# (LibraryCodecTest writes them, stripped of the method byte, into the
# same folder as TestData.sh's files).
set -euo pipefail
cd "$1"
for name in text small zeros; do
    for f in "$name.ours.zlib" "$name.ours.bz2" "$name.ours.lzma"; do
        [ -s "$f" ] || { echo "missing $f: run the tests first" >&2; exit 1; }
    done
    python3 - "$name" <<'PY'
import bz2, lzma, sys, zlib
name = sys.argv[1]
plain = open(name + ".bin", "rb").read()
assert zlib.decompress(open(name + ".ours.zlib", "rb").read()) == plain, name + " zlib"
assert bz2.decompress(open(name + ".ours.bz2", "rb").read()) == plain, name + " bz2"
assert lzma.decompress(open(name + ".ours.lzma", "rb").read(), format=lzma.FORMAT_ALONE) == plain, name + " lzma"
PY
    bzip2 -dc "$name.ours.bz2" | cmp - "$name.bin"
    xz --format=lzma -dc "$name.ours.lzma" | cmp - "$name.bin"
done
echo "the tools read our zlib, bzip2 and LZMA blocks back"

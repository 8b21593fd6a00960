#!/bin/bash
# Streams of the real tools for the codec tests: python3's zlib, bz2 and lzma
# modules, bzip2 and xz --format=lzma, over inputs made here. The zlib and
# bzip2 libraries on this machine are the versions the project links, so
# their streams for the same parameters are also what ours must be, byte for
# byte.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

python3 - <<'PY'
import random
rng = random.Random(4242)
words = ["archive", "sector", "block", "zlib", "stream", "the", "of", "and", "patch",
         "install", "folder", "checksum", "a", "to", "is", "data", "table", "\n"]
def text(n):
    s = []
    while sum(len(w) + 1 for w in s) < n:
        s.append(rng.choice(words))
    return (" ".join(s)).encode()[:n]
open("text.bin", "wb").write(text(6000))
open("small.bin", "wb").write(text(300))
# Zero-heavy: short records scattered over zeros, like a checksum table.
z = bytearray(20000)
for i in range(0, 20000, 97):
    for j in range(rng.randrange(1, 9)):
        if i + j < len(z):
            z[i + j] = rng.randrange(1, 256)
open("zeros.bin", "wb").write(bytes(z))
open("random.bin", "wb").write(bytes(rng.randrange(256) for _ in range(4000)))
PY

python3 - <<'PY'
import bz2, lzma, zlib
def wbits(n):
    b = 8
    while b < 15 and n > (1 << b):
        b += 1
    return b
for name in ("text", "small", "zeros", "random"):
    data = open(name + ".bin", "rb").read()
    # The dispatcher's parameter byte: 1 is level 9, 2 level 1, else default.
    for param, level in ((0, -1), (1, 9), (2, 1)):
        c = zlib.compressobj(level, zlib.DEFLATED, wbits(len(data)), 8, zlib.Z_DEFAULT_STRATEGY)
        open("%s.zlib%d" % (name, param), "wb").write(c.compress(data) + c.flush())
    open(name + ".pyzlib", "wb").write(zlib.compress(data, 9))
    open(name + ".pybz2", "wb").write(bz2.compress(data, 9))
    open(name + ".pylzma", "wb").write(lzma.compress(data, format=lzma.FORMAT_ALONE))
PY

for name in text small zeros random; do
    bzip2 -9 -c "$name.bin" >"$name.bz2"
    xz --format=lzma -c "$name.bin" >"$name.xzlzma"
done

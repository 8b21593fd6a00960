#!/bin/bash
# Sectored archive entries assembled by python3 from sectors that its zlib,
# bz2 and lzma modules compressed, for the sector read unit to read back.
# Layout of an entry: the offset table (sectors + 2 little-endian words), the
# stored sectors (raw when compression did not make them smaller), then the
# checksum table stored plain: Adler-32 from 0 of each stored sector, 0
# written as 0xFFFFFFFF.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
python3 - <<'PY'
import bz2, hashlib, lzma, random, struct, zlib

SECTOR = 4096
rng = random.Random(2113)
words = [b"archive", b"sector", b"block", b"table", b"install", b"patch", b"the", b"of", b"\n"]

def text(n):
    s = bytearray()
    while len(s) < n:
        s += rng.choice(words) + b" "
    return bytes(s[:n])

# 70 whole sectors and a short last one: text, with a few random sectors
# that stay raw and one sector of zeros.
parts = []
for i in range(70):
    if i in (3, 31, 32, 65):
        parts.append(bytes(rng.randrange(256) for _ in range(SECTOR)))
    elif i == 50:
        parts.append(bytes(SECTOR))
    else:
        parts.append(text(SECTOR))
parts.append(text(1000))
payload = b"".join(parts)
open("payload.bin", "wb").write(payload)
open("payload.sha1", "w").write(hashlib.sha1(payload).hexdigest() + "\n")

methods = {
    "zlib": lambda d: b"\x02" + zlib.compress(d, 9),
    "bz2": lambda d: b"\x10" + bz2.compress(d, 9),
    "lzma": lambda d: b"\x12\x00" + lzma.compress(d, format=lzma.FORMAT_ALONE),
}

def adler(d):
    a = zlib.adler32(d, 0)
    return a if a else 0xFFFFFFFF

for name, compress in methods.items():
    stored = []
    for i in range(0, len(payload), SECTOR):
        plain = payload[i:i + SECTOR]
        block = compress(plain)
        stored.append(block if len(block) < len(plain) else plain)
    n = len(stored)
    table = [4 * (n + 2)]
    for s in stored:
        table.append(table[-1] + len(s))
    sums = struct.pack("<%dI" % n, *[adler(s) for s in stored])
    table.append(table[-1] + len(sums))
    entry = struct.pack("<%dI" % (n + 2), *table) + b"".join(stored) + sums
    open("entry_%s.bin" % name, "wb").write(entry)

# The whole payload as one unit.
open("single_zlib.bin", "wb").write(b"\x02" + zlib.compress(payload, 9))
PY

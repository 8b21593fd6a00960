#!/bin/bash
# Data the checksum and verify units are checked against: files of edge
# lengths and random bytes, with their CRC-32 and Adler-32-from-0 as
# python3's zlib computes them and their MD5 as md5sum does.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
python3 - <<'PY'
import random, zlib
rng = random.Random(20240611)
for n in (0, 1, 4095, 4096, 4097, 100003, 300007):
    data = bytes(rng.randrange(256) for _ in range(n))
    name = "data%d.bin" % n
    open(name, "wb").write(data)
    blocks = [zlib.adler32(data[i:i + 4096], 0) for i in range(0, n, 4096)]
    with open(name + ".sums", "w") as f:
        f.write("%08x\n" % zlib.crc32(data))
        f.write("%08x\n" % zlib.adler32(data, 0))
        f.write(" ".join("%08x" % b for b in blocks) + "\n")
PY
for f in data*.bin; do md5sum "$f" | cut -d' ' -f1 >> "$f.sums"; done

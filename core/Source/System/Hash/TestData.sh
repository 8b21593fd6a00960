#!/bin/bash
# Inputs for the digest tests and what the machine's own tools say of them:
# md5sum and sha1sum for the digests, python3's zlib for CRC-32 and Adler-32.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
rm -f expected.txt
# Sizes around the 56-byte padding edge and the 64-byte block, and 1 MiB.
for size in 0 1 55 56 63 64 65 119 120 1048576; do
    python3 -c "
import sys
n = int(sys.argv[1])
sys.stdout.buffer.write(bytes(((i * 2654435761) >> 13) & 0xFF for i in range(n)))" "$size" >"data$size.bin"
    md5=$(md5sum "data$size.bin" | cut -d' ' -f1)
    sha1=$(sha1sum "data$size.bin" | cut -d' ' -f1)
    sums=$(python3 -c "
import sys, zlib
b = open(sys.argv[1], 'rb').read()
print('%08x %08x %08x' % (zlib.crc32(b),
                          zlib.adler32(b), zlib.adler32(b, 0)))" "data$size.bin")
    echo "data$size.bin $size $md5 $sha1 $sums" >>expected.txt
done

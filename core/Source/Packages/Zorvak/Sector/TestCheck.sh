#!/bin/bash
# After the tests: python3 reads back the entries our sector write unit made
# (SectorWriteUnitTest writes them beside TestData.sh's files): the offset
# table, every sector through zlib, bz2 or lzma, and each sector checksum
# when the checksum table was stored plain.
set -euo pipefail
cd "$1"
for name in zlib bz2 lzma; do
    [ -s "ours_$name.bin" ] || { echo "missing ours_$name.bin: run the tests first" >&2; exit 1; }
done
python3 - <<'PY'
import bz2, lzma, struct, zlib

SECTOR = 4096
payload = open("payload.bin", "rb").read()
n = (len(payload) + SECTOR - 1) // SECTOR
decoders = {
    0x02: lambda b: zlib.decompress(b[1:]),
    0x10: lambda b: bz2.decompress(b[1:]),
    0x12: lambda b: lzma.decompress(b[2:], format=lzma.FORMAT_ALONE),
}
for name in ("zlib", "bz2", "lzma"):
    entry = open("ours_%s.bin" % name, "rb").read()
    table = struct.unpack_from("<%dI" % (n + 2), entry)
    assert table[0] == 4 * (n + 2), name
    assert table[n + 1] == len(entry), name
    plain_sums = table[n + 1] - table[n] == 4 * n
    sums = struct.unpack_from("<%dI" % n, entry, table[n]) if plain_sums else None
    out = bytearray()
    for i in range(n):
        stored = entry[table[i]:table[i + 1]]
        size = min(SECTOR, len(payload) - i * SECTOR)
        out += stored if len(stored) == size else decoders[stored[0]](stored)
        if sums:
            a = zlib.adler32(stored, 0) or 0xFFFFFFFF
            assert sums[i] == a, (name, i)
    assert bytes(out) == payload, name
print("python3 reads our sectored zlib, bz2 and lzma entries back")
PY

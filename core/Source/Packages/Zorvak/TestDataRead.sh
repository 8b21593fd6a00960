#!/bin/bash
# The reader's tests' data, in read/: archives made outside the library.
# python3 writes them from the format note in ArchiveFormat.h (its own code
# of the name hash and the table cipher), with sectors compressed by
# python3's zlib, bz2 and lzma modules. dd then puts one after a copy of a
# program of this project and splices damage into copies of a small one;
# truncate makes a sparse archive past 4 GiB.
set -euo pipefail
top=$1
out=$top/read
mkdir -p "$out"
cd "$out"

python3 - <<'PY'
import bz2, lzma, random, struct, zlib

M = 0xFFFFFFFF
def scramble(x):
    x ^= x >> 16; x = (x * 0x399503BB) & M
    x ^= x >> 13; x = (x * 0x7669180D) & M
    x ^= x >> 16
    return x
def rotl(x, r): return ((x << r) | (x >> (32 - r))) & M
TABLE = [scramble(scramble((0xBDD757A6 + i * 0xD892CD9F) & M)) for i in range(0x500)]

def fold(c):
    if 0x61 <= c <= 0x7A: return c - 0x20
    return 0x5C if c == 0x2F else c
def hash_name(purpose, name):
    base = (purpose & 3) << 8
    h = TABLE[base]
    for c in name.encode():
        h = (rotl(h ^ TABLE[base | fold(c)], 11) * 0x250F2459) & M
    return scramble(h)

def encipher(data, key):
    s = scramble(key ^ 0xF3CC30B0); t = scramble((key + 0x5298ACCD) & M)
    out = bytearray(data)
    for i in range(0, len(data) - len(data) % 4, 4):
        w = struct.unpack_from("<I", data, i)[0]
        s = (s + 0x8F5AE421) & M
        x = s ^ t; x ^= x >> 16; x = (x * 0xEF981B69) & M
        x ^= TABLE[0x400 + (x >> 24)]; x = (x * 0xD683366D) & M; x ^= x >> 15
        struct.pack_into("<I", out, i, w ^ (x or 0xA5607E49))
        t = (rotl((t + w) & M, 9) * 0xEF981B69) & M
    return bytes(out)

HASH_KEY, BLOCK_KEY = 0xFC0A8868, 0x7A6B04A4
EXISTS, CHECKSUMS, SINGLE, CIPHER, ADJUST, COMPRESSED = 0x80000000, 0x04000000, 0x01000000, 0x00010000, 0x00020000, 0x0200

def block(plain, method):
    if method == "zlib": b = b"\x02" + zlib.compress(plain, 9)
    elif method == "bz2": b = b"\x10" + bz2.compress(plain, 9)
    elif method == "lzma": b = b"\x12\x00" + lzma.compress(plain, format=lzma.FORMAT_ALONE)
    else: b = plain
    return b if len(b) < len(plain) else plain

def file_key(name, offset, size, flags):
    key = hash_name(3, name.replace("/", "\\").split("\\")[-1])
    if flags & ADJUST: key = ((key + offset) & M) ^ size
    return key

def stored_form(e, offset, sector):
    data, kind = e["data"], e.get("kind", "plain")
    flags = EXISTS
    if kind == "plain": return data, flags
    flags |= COMPRESSED
    if e.get("cipher"): flags |= CIPHER | (ADJUST if e.get("adjust") else 0)
    key = file_key(e["name"], offset, len(data), flags)
    if kind == "single":
        flags |= SINGLE
        unit = block(data, e["method"])
        return (encipher(unit, key) if e.get("cipher") else unit), flags
    flags |= CHECKSUMS
    n = (len(data) + sector - 1) // sector
    sectors = [block(data[i * sector:(i + 1) * sector], e["method"]) for i in range(n)]
    sums = b"".join(struct.pack("<I", zlib.adler32(s, 0) or 0xFFFFFFFF) for s in sectors)
    table, pos = [], 4 * (n + 2)
    for s in sectors:
        table.append(pos); pos += len(s)
    table += [pos, pos + len(sums)]
    table = struct.pack("<%dI" % len(table), *table)
    if e.get("cipher"):
        table = encipher(table, (key - 1) & M)
        sectors = [encipher(s, (key + i) & M) for i, s in enumerate(sectors)]
    return table + b"".join(sectors) + sums, flags

def write_archive(path, entries, lead=b"", data_at=None, tables_at=None, size=None):
    """Writes the archive at len(lead); data_at and tables_at move the first
    entry's data and the tables to those relative offsets (sparse gaps)."""
    sector = 4096
    names = [e["name"] for e in entries]
    entries = entries + [{"name": "(namelist)", "data": "".join(n + "\r\n" for n in names).encode(),
                          "kind": "sectored", "method": "zlib"}]
    count = len(entries) + 1
    crcs = [zlib.crc32(e["data"]) for e in entries] + [0]
    entries.append({"name": "(attributes)", "data": struct.pack("<II", 100, 1) + struct.pack("<%dI" % count, *crcs),
                    "kind": "sectored", "method": "zlib"})
    f = open(path, "wb")
    hp = len(lead)
    f.write(lead + b"\0" * 44)
    offset = 44
    blocks = []
    for i, e in enumerate(entries):
        if i == 0 and data_at: offset = data_at
        stored, flags = stored_form(e, offset & M, sector)
        f.seek(hp + offset); f.write(stored)
        blocks.append((offset, len(stored), len(e["data"]), flags))
        offset += len(stored)
    if tables_at: offset = tables_at
    hcount = 4
    while hcount < count * 4 // 3: hcount *= 2
    slots = [None] * hcount
    for i, e in enumerate(entries):
        s = hash_name(0, e["name"]) & (hcount - 1)
        while slots[s] is not None: s = (s + 1) % hcount
        slots[s] = struct.pack("<IIHBBI", hash_name(1, e["name"]), hash_name(2, e["name"]), 0, 0, 0, i)
    htable = b"".join(x or b"\xff" * 16 for x in slots)
    btable = b"".join(struct.pack("<IIII", o & M, s, n, fl) for o, s, n, fl in blocks)
    etable = b"".join(struct.pack("<H", o >> 32) for o, s, n, fl in blocks)
    hoff, boff, eoff = offset, offset + len(htable), offset + len(htable) + len(btable)
    f.seek(hp + hoff); f.write(encipher(htable, HASH_KEY) + encipher(btable, BLOCK_KEY) + etable)
    end = eoff + len(etable)
    f.seek(hp)
    f.write(struct.pack("<4sIIHHIIIIQHH", b"ZVK\x1a", 44, end & M, 1, 3, hoff & M, boff & M, hcount, count,
                        eoff, hoff >> 32, boff >> 32))
    if size: f.truncate(size)
    f.close()
    return {"header": hp, "hash": hp + hoff, "block": hp + boff, "hcount": hcount, "blocks": blocks, "htable": htable}

rng = random.Random(5150)
words = ["archive", "sector", "block", "zlib", "stream", "the", "of", "and", "patch", "install",
         "folder", "checksum", "a", "to", "is", "data", "table", "\n"]
def text(n):
    s, length = [], 0
    while length < n:
        s.append(rng.choice(words)); length += len(s[-1]) + 1
    return " ".join(s).encode()[:n]
payload = text(300000)  # 74 sectors: reads of 64 sectors and more go over workers
noise = bytes(rng.randrange(256) for _ in range(20000))
open("py-text.bin", "wb").write(payload)
open("py-noise.bin", "wb").write(noise)

write_archive("py.zvk", [
    {"name": "Text\\zlib.txt", "data": payload, "kind": "sectored", "method": "zlib"},
    {"name": "Text\\bz2.txt", "data": payload, "kind": "sectored", "method": "bz2"},
    {"name": "Text\\lzma.txt", "data": payload, "kind": "sectored", "method": "lzma"},
    {"name": "Text\\cipher.txt", "data": payload, "kind": "sectored", "method": "zlib", "cipher": True, "adjust": True},
    {"name": "Text\\single.txt", "data": payload, "kind": "single", "method": "bz2", "cipher": True},
    {"name": "Noise.bin", "data": noise},
])

# The small archive the damaged copies start from: 512 bytes of lead, then
# a plain file and a file of raw sectors (noise does not compress).
small = write_archive("small.zvk", [
    {"name": "Plain.txt", "data": text(700)},
    {"name": "Raw.bin", "data": noise[:9000], "kind": "sectored", "method": "zlib"},
], lead=b"\0" * 512)
# Hash entry of Plain.txt with a block index far past the block table.
home = hash_name(0, "Plain.txt") & (small["hcount"] - 1)
h = bytearray(small["htable"])
while struct.unpack_from("<I", h, home * 16)[0] != hash_name(1, "Plain.txt"): home = (home + 1) % small["hcount"]
struct.pack_into("<I", h, home * 16 + 12, 0x00100000)
open("patch-blockindex.bin", "wb").write(encipher(bytes(h), HASH_KEY))
open("patch-blockindex.at", "w").write("%d\n" % small["hash"])
# Raw.bin's second offset-table entry: sector 0 then claims 100 bytes more
# than a sector holds.
raw = small["blocks"][1]
sectors = (9000 + 4095) // 4096
open("patch-sector.bin", "wb").write(struct.pack("<I", 4 * (sectors + 2) + 4096 + 100))
open("patch-sector.at", "w").write("%d\n" % (small["header"] + raw[0] + 4))
open("cut-tables.at", "w").write("%d\n" % (small["block"] + 20))

# Past 4 GiB: the one entry's data at 4 GiB + 4 KiB, the tables after it,
# and at 4 KiB (where 32-bit arithmetic would look) other bytes.
far = text(50000)
open("py-far.bin", "wb").write(far)
write_archive("sparse-5g.zvk", [{"name": "Far.bin", "data": far, "kind": "sectored", "method": "zlib"}],
              data_at=0x100001000, tables_at=0x100100000, size=5 << 30)
with open("sparse-5g.zvk", "r+b") as f:
    f.seek(0x1000); f.write(noise)
PY

# A program of this project, padded to 0x180000, with the archive written there.
program=$top/../../core/vardmoor-core-demo.exe
[ -f "$program" ] || { echo "TestData.sh: no program at $program" >&2; exit 1; }
cp "$program" appended.exe
[ "$(stat -c %s appended.exe)" -le $((0x180000)) ] || { echo "TestData.sh: $program passes 0x180000" >&2; exit 1; }
truncate -s $((0x180000)) appended.exe
dd if=py.zvk of=appended.exe bs=512 seek=$((0x180000 / 512)) conv=notrunc status=none

# Damaged copies of small.zvk.
cp small.zvk hostile-offset0.zvk   # a user-data header at 0 whose offset is 0
printf 'ZVK\x1b\0\0\0\0\0\0\0\0' | dd of=hostile-offset0.zvk conv=notrunc status=none
cp small.zvk hostile-counts.zvk    # hash and block counts of 0x10000000
printf '\0\0\0\x10\0\0\0\x10' | dd of=hostile-counts.zvk bs=1 seek=$((512 + 24)) conv=notrunc status=none
cp small.zvk hostile-blockindex.zvk
dd if=patch-blockindex.bin of=hostile-blockindex.zvk bs=1 seek="$(cat patch-blockindex.at)" conv=notrunc status=none
cp small.zvk hostile-sector.zvk
dd if=patch-sector.bin of=hostile-sector.zvk bs=1 seek="$(cat patch-sector.at)" conv=notrunc status=none
head -c "$(cat cut-tables.at)" small.zvk >hostile-truncated.zvk

sha1sum py-text.bin py-noise.bin py-far.bin >sha1.txt

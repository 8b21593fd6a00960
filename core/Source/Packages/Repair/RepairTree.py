#!/usr/bin/env python3
"""Writes the repair server's tree for plain files, as the repair client
reads it, with hashlib's MD5 of each file.

  RepairTree.py ROOT B [--forge OFFSET] [--lead N] FILE BUCKET [FILE BUCKET ...]

ROOT/repair/Packed/<name>: N filler bytes, then the file in blocks of B bytes
each followed by the raw MD5 of the block (B = 0: the plain bytes), where
<name> is the first 12 hex digits of the file's MD5 and ".dat".
ROOT/repair/Packed/0/<first two hex digits>.IDX: 480,000 bytes of 48-byte
entries; the file's entry {MD5, position N, 0, name, B} goes to the first of
the five entries from BUCKET x 48 that is free or already has its MD5.
BUCKET is the name hash of the lower-case hex digits, modulo 10000.
--forge changes the plain byte at OFFSET before the blocks are written, so
the digests match the forged bytes. Prints "hex name" for each file.
"""
import hashlib
import os
import struct
import sys

ENTRY = 48
INDEX_SIZE = 10000 * ENTRY


def main(argv):
    root, block = argv[0], int(argv[1])
    rest = argv[2:]
    forge = None
    lead = 64
    while rest and rest[0].startswith("--"):
        if rest[0] == "--forge":
            forge = int(rest[1])
        elif rest[0] == "--lead":
            lead = int(rest[1])
        else:
            sys.exit("unknown option " + rest[0])
        rest = rest[2:]
    packed = os.path.join(root, "repair", "Packed")
    os.makedirs(os.path.join(packed, "0"), exist_ok=True)
    for path, bucket in zip(rest[0::2], rest[1::2]):
        data = bytearray(open(path, "rb").read())
        digest = hashlib.md5(data).digest()
        hexdigits = digest.hex()
        if forge is not None:
            data[forge] ^= 0xFF
        name = hexdigits[:12] + ".dat"
        body = bytearray(b"L" * lead)
        if block == 0:
            body += data
        else:
            for at in range(0, len(data), block):
                piece = bytes(data[at:at + block])
                body += piece + hashlib.md5(piece).digest()
        with open(os.path.join(packed, name), "wb") as f:
            f.write(body)
        index = os.path.join(packed, "0", hexdigits[:2] + ".IDX")
        table = bytearray(open(index, "rb").read()) if os.path.exists(index) else bytearray(INDEX_SIZE)
        entry = digest + struct.pack("<II", lead, 0) + name.encode().ljust(20, b"\0") + struct.pack("<I", block)
        for slot in range(int(bucket), int(bucket) + 5):
            old = table[slot * ENTRY:slot * ENTRY + 16]
            if old == bytes(16) or old == digest:
                table[slot * ENTRY:(slot + 1) * ENTRY] = entry
                break
        else:
            sys.exit("no free entry for " + hexdigits)
        with open(index + ".tmp", "wb") as f:
            f.write(table)
        os.replace(index + ".tmp", index)
        print(hexdigits, name)


if __name__ == "__main__":
    main(sys.argv[1:])

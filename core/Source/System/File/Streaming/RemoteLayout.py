#!/usr/bin/env python3
"""Writes a file in the remote block layout the streaming transport reads:
each block of BLOCK data bytes followed by its MD5 as 32 hexadecimal
characters, the last block shorter. With SPLIT, the data is cut into parts of
SPLIT bytes, written as OUT.0, OUT.1 ... (each in the block layout);
without it, one file OUT.

Usage: RemoteLayout.py SOURCE OUT BLOCK [SPLIT]
"""
import hashlib
import sys


def layout(data, block):
    out = bytearray()
    for at in range(0, len(data), block):
        piece = data[at:at + block]
        out += piece + hashlib.md5(piece).hexdigest().encode()
    return bytes(out)


def main():
    source, out, block = sys.argv[1], sys.argv[2], int(sys.argv[3])
    split = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    with open(source, "rb") as f:
        data = f.read()
    if not split:
        with open(out, "wb") as f:
            f.write(layout(data, block))
        return
    for part, at in enumerate(range(0, max(len(data), 1), split)):
        with open("%s.%d" % (out, part), "wb") as f:
            f.write(layout(data[at:at + split], block))


if __name__ == "__main__":
    main()

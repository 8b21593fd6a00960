#!/usr/bin/env python3
"""Appends the strong signature to an archive file.

  SignArchive.py ARCHIVE PREFIX [TEXT]

ARCHIVE is a file holding one archive whose header is at position 0 (what
`zvk pack` writes). PREFIX names the key's numbers as ArchiveSignatureKeys.py
raw writes them: PREFIX-n.bin, PREFIX-e.bin and PREFIX-d.bin, little-endian.
The archive end is computed from the header as the archive library computes
it; whatever lies beyond it (an earlier signature) is dropped. The SHA-1 of
the archive (and of TEXT, when given) fills the block: the digest, 0xBB up
to the last byte, 0x0B; the signature is that block, read little-endian, to
the private exponent modulo n, appended after the magic "NGIS".
"""
import hashlib
import struct
import sys


def fail(message):
    sys.exit("SignArchive: " + message)


def archive_end(data):
    if len(data) < 32 or data[:4] != b"ZVK\x1a":
        fail("no archive header at position 0")
    header_size, _, fmt, _, hash_low, block_low, hash_count, block_count = struct.unpack_from("<IIHHIIII", data, 4)
    if (fmt == 0 and header_size != 32) or (fmt >= 1 and header_size < 44):
        fail("a header size that does not match its format")
    hash_offset, block_offset, extended = hash_low, block_low, 0
    if fmt >= 1:
        extended, hash_high, block_high = struct.unpack_from("<QHH", data, 32)
        hash_offset |= hash_high << 32
        block_offset |= block_high << 32
    largest = max(hash_offset + 16 * hash_count, block_offset + 16 * block_count, extended + 2 * block_count)
    return min(largest, len(data))


def main():
    if len(sys.argv) not in (3, 4):
        fail("usage: SignArchive.py ARCHIVE PREFIX [TEXT]")
    path, prefix = sys.argv[1], sys.argv[2]
    text = sys.argv[3].encode() if len(sys.argv) == 4 else b""
    n = int.from_bytes(open(prefix + "-n.bin", "rb").read(), "little")
    d = int.from_bytes(open(prefix + "-d.bin", "rb").read(), "little")
    size = (n.bit_length() + 7) // 8
    data = open(path, "rb").read()
    data = data[:archive_end(data)]
    block = bytearray(hashlib.sha1(data + text).digest()) + b"\xbb" * (size - 20)
    block[-1] = 0x0B
    signature = pow(int.from_bytes(block, "little"), d, n)
    with open(path, "wb") as f:
        f.write(data + b"NGIS" + signature.to_bytes(size, "little"))


if __name__ == "__main__":
    main()

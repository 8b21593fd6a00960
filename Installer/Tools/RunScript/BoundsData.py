#!/usr/bin/env python3
"""Writes the inputs of the driver's bounds test into a folder.

    BoundsData.py FOLDER MINUTE_OGG

claims.ptc  a 4 MB run-length-packed patch whose zero runs give 512 MiB, for
            a target of about as much, against a 16-byte source of zeros
fits.ptc    the same form at the bound: 128 MiB unpacked beside a 128 MiB
            target, against a source of zeros that long (its size in
            fits.size)
long.ogg    MINUTE_OGG (one minute from oggenc) chained thirteen times, each
            link under a serial number of its own
"""
import struct
import sys
import zlib


def packed(source_size, target, unpacked):
    """A flags-4 patch: a BSDIFF40 body with one control entry that adds the
    diff block's zero bytes to the whole source, its 68 bytes of header and
    entry as one literal run, then zero runs for the rest of the claimed
    unpacked length."""
    crc = zlib.crc32(bytes(source_size)) & 0xFFFFFFFF
    header = struct.pack('<HBBIII8x', 24, 4, 4, crc, source_size, target)
    field = lambda value: struct.pack('<I4x', value)
    body = b'BSDIFF40' + field(12) + field(unpacked - 68) + field(target) + struct.pack('<III', target, 0, 0)
    runs = bytearray()
    left = unpacked - 68
    while left > 0:
        runs.append(min(left, 128) - 1)
        left -= min(left, 128)
    return header + struct.pack('<I', unpacked) + bytes([0x80 | (len(body) - 1)]) + body + runs


def page_crc(page):
    # Ogg's: polynomial 0x04C11DB7, most significant bit first, from 0.
    crc = 0
    for byte in page:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def chained(stream, links):
    pages = []
    at = 0
    while at < len(stream):
        segments = stream[at + 26]
        length = 27 + segments + sum(stream[at + 27:at + 27 + segments])
        pages.append(bytearray(stream[at:at + length]))
        at += length
    out = bytearray()
    for link in range(links):
        for page in pages:
            page[14:18] = struct.pack('<I', 0x5EED0000 + link)
            page[22:26] = bytes(4)
            page[22:26] = struct.pack('<I', page_crc(page))
            out += page
    return out


def main(folder, minute):
    with open(folder + '/claims.ptc', 'wb') as f:
        f.write(packed(16, 536870884, 536870940))
    target = ((256 << 20) - 68) // 2
    with open(folder + '/fits.ptc', 'wb') as f:
        f.write(packed(target, target, target + 68))
    with open(folder + '/fits.size', 'w') as f:
        f.write(str(target))
    with open(minute, 'rb') as f:
        stream = f.read()
    with open(folder + '/long.ogg', 'wb') as f:
        f.write(chained(stream, 13))


if __name__ == '__main__':
    main(*sys.argv[1:])

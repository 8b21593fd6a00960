#!/usr/bin/env python3
"""Writes PTC patch files, the installer's patch format.

    make-ptc.py bsdiff OLD BSDIFF_PATCH OUT [--packed]
        wraps a patch of the bsdiff tool (BSDIFF40, three bzip2 blocks,
        8-byte numbers) as a stored BSDIFF40 body (flags 2), or run-length
        packed (flags 4)
    make-ptc.py stored NEW OUT    the new file stored whole (flags 1)
    make-ptc.py ogg OGG OUT       an Ogg Vorbis stream, installed as WAVE (flags 16)

The 24-byte header: u16 header size 24, u8 version 4, u8 flags, u32 CRC-32
of the source, u32 source size, u32 target size, 8 bytes unused. Inside the
stored body every number is a 4-byte sign-magnitude word (bit 31 the sign)
in the low half of an 8-byte field, and control entries are 12 bytes.
"""
import bz2
import struct
import sys
import zlib


def header(flags, source, target_size):
    return struct.pack('<HBBIII8x', 24, 4, flags, zlib.crc32(source) & 0xFFFFFFFF, len(source), target_size)


def sign_magnitude(value):
    if abs(value) > 0x7FFFFFFF:
        raise SystemExit('make-ptc: %d does not fit a 4-byte sign-magnitude word' % value)
    return struct.pack('<I', (0x80000000 | -value) if value < 0 else value)


def bsdiff_number(raw):
    # bsdiff: an 8-byte little-endian magnitude, the sign in bit 63.
    value = struct.unpack('<Q', raw)[0]
    magnitude = value & 0x7FFFFFFFFFFFFFFF
    return -magnitude if value >> 63 else magnitude


def stored_body(patch):
    if len(patch) < 32 or patch[:8] != b'BSDIFF40':
        raise SystemExit('make-ptc: not a BSDIFF40 patch')
    ctrl_length = bsdiff_number(patch[8:16])
    diff_length = bsdiff_number(patch[16:24])
    new_size = bsdiff_number(patch[24:32])
    if ctrl_length < 0 or diff_length < 0 or 32 + ctrl_length + diff_length > len(patch):
        raise SystemExit('make-ptc: block lengths outside the patch')
    ctrl = bz2.decompress(patch[32:32 + ctrl_length])
    diff = bz2.decompress(patch[32 + ctrl_length:32 + ctrl_length + diff_length])
    extra = bz2.decompress(patch[32 + ctrl_length + diff_length:])
    if len(ctrl) % 24:
        raise SystemExit('make-ptc: control block of %d bytes' % len(ctrl))
    entries = b''.join(sign_magnitude(bsdiff_number(ctrl[i:i + 8])) for i in range(0, len(ctrl), 8))
    field = lambda value: sign_magnitude(value) + bytes(4)
    body = b'BSDIFF40' + field(len(entries)) + field(len(diff)) + field(new_size) + entries + diff + extra
    return body, new_size


def run_length(data):
    # Control byte c, count k = (c & 0x7F) + 1: c >= 0x80 copies the next k
    # bytes, c < 0x80 stands for k zero bytes.
    out = bytearray()
    i = 0
    while i < len(data):
        zeros = 0
        while i + zeros < len(data) and data[i + zeros] == 0 and zeros < 128:
            zeros += 1
        if zeros >= 2 or (zeros == 1 and i + 1 == len(data)):
            out.append(zeros - 1)
            i += zeros
            continue
        start = i
        while i < len(data) and i - start < 128 and not (data[i] == 0 and i + 1 < len(data) and data[i + 1] == 0):
            i += 1
        out.append(0x80 | (i - start - 1))
        out += data[start:i]
    return bytes(out)


def main(argv):
    if len(argv) >= 4 and argv[0] == 'bsdiff':
        source = open(argv[1], 'rb').read()
        body, new_size = stored_body(open(argv[2], 'rb').read())
        if argv[4:] == ['--packed']:
            packed = struct.pack('<I', 24 + len(body)) + run_length(body)
            result = header(4, source, new_size) + packed
        elif argv[4:] == []:
            result = header(2, source, new_size) + body
        else:
            raise SystemExit(__doc__)
        out = argv[3]
    elif len(argv) == 3 and argv[0] in ('stored', 'ogg'):
        data = open(argv[1], 'rb').read()
        result = header(1, b'', len(data)) + data if argv[0] == 'stored' else header(16, b'', 0) + data
        out = argv[2]
    else:
        raise SystemExit(__doc__)
    open(out, 'wb').write(result)


if __name__ == '__main__':
    main(sys.argv[1:])

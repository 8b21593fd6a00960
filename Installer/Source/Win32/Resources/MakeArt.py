#!/usr/bin/env python3
"""Draws the program's bitmaps and icon: the severity marks of the message
list (16 x 16, 24 bits; plain on white, skinned on black), the installer
icon (32 x 32 and 16 x 16) and the skinned frames' caption icon (16 x 16).
Run by the build: MakeArt.py <output folder>."""
import math
import struct
import sys
from pathlib import Path

WHITE, BLACK = (255, 255, 255), (0, 0, 0)
RED, BLUE, YELLOW = (200, 30, 30), (30, 80, 200), (240, 200, 20)
GOLD, NAVY = (230, 180, 40), (20, 40, 110)


def inside_disc(x, y, size):
    c = (size - 1) / 2
    return math.hypot(x - c, y - c) <= size / 2 - 1


def inside_triangle(x, y, size):
    # Apex at the top middle, base on the last row but one.
    top, bottom = 1, size - 2
    if y < top or y > bottom:
        return False
    half = (y - top) / (bottom - top) * (size / 2 - 0.5)
    return abs(x - (size - 1) / 2) <= half + 0.5


def error_mark(x, y, size):
    if not inside_disc(x, y, size):
        return None
    d1, d2 = abs(x - y), abs(x + y - (size - 1))
    if (d1 <= 1 or d2 <= 1) and 4 <= x <= size - 5 and 4 <= y <= size - 5:
        return WHITE
    return RED


def warning_mark(x, y, size):
    if not inside_triangle(x, y, size):
        return None
    mid = size // 2
    if x in (mid - 1, mid) and (5 <= y <= 9 or 11 <= y <= 12):
        return BLACK
    return YELLOW


def info_mark(x, y, size):
    if not inside_disc(x, y, size):
        return None
    mid = size // 2
    if x in (mid - 1, mid) and (y in (3, 4) or 6 <= y <= 12):
        return WHITE
    return BLUE


def bitmap(mark, background, size=16):
    rows = []
    for y in reversed(range(size)):  # bottom-up
        row = bytearray()
        for x in range(size):
            r, g, b = mark(x, y, size) or background
            row += bytes((b, g, r))
        row += b"\0" * ((4 - len(row) % 4) % 4)
        rows.append(bytes(row))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, size, size, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + pixels


def emblem(x, y, size):
    """A navy rounded square with a gold diamond: the installer's mark."""
    r = size / 6
    c = (size - 1) / 2
    dx, dy = max(abs(x - c) - (c - r), 0), max(abs(y - c) - (c - r), 0)
    if math.hypot(dx, dy) > r:
        return None
    if abs(x - c) + abs(y - c) <= size * 0.3:
        return GOLD
    return NAVY


def caption_mark(x, y, size):
    """A gold diamond ringed in white, drawn on the skin's dark caption band."""
    c = (size - 1) / 2
    d = abs(x - c) + abs(y - c)
    if d <= size * 0.28:
        return GOLD
    if d <= size * 0.28 + 1.5:
        return WHITE
    return None


def icon_image(size, mark):
    colour, mask = bytearray(), bytearray()
    for y in reversed(range(size)):
        row = bytearray(((size + 31) // 32) * 4)  # the AND mask: set bits are transparent
        for x in range(size):
            pixel = mark(x, y, size)
            if pixel is None:
                colour += b"\0\0\0\0"
                row[x // 8] |= 0x80 >> (x % 8)
            else:
                colour += bytes((pixel[2], pixel[1], pixel[0], 255))
        mask += row
    info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return info + bytes(colour) + bytes(mask)


def icon(mark, sizes):
    images = [icon_image(s, mark) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    marks = {"Info": info_mark, "Warning": warning_mark, "Error": error_mark}
    for name, mark in marks.items():
        (out / f"Severity{name}.bmp").write_bytes(bitmap(mark, WHITE))
        (out / f"Severity{name}Skinned.bmp").write_bytes(bitmap(mark, BLACK))
    (out / "Installer.ico").write_bytes(icon(emblem, (32, 16)))
    (out / "SkinCaption.ico").write_bytes(icon(caption_mark, (16,)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reads the captures the main command saves of the installer's windows.

    Captures.py band PNG RRGGBB

prints the widest solid band of the colour as "LEFT RIGHT TOP BOTTOM"
(right and bottom exclusive): the longest run of the colour on any row, and
the rows above and below with the same run. Prints "0 0 0 0" when the
colour is not there.

    Captures.py count PNG RRGGBB

prints how many pixels have the colour.

    Captures.py pixel PNG X Y

prints the colour at (X, Y) as RRGGBB.

    Captures.py corners PNG ROOT

prints how many pixels of the skinned frame's cut top corners (six at each,
the ones its region leaves out whatever the size) differ between a capture
of the window and one of the same area before it showed. The images are
read through ImageMagick's convert.

    Captures.py shape XID

prints how many of those corner pixels the X window's bounding shape (read
from the X server of DISPLAY) still covers: 0 when the cut reached X."""
import ctypes
import subprocess
import sys


def pixels(png):
    size = subprocess.run(["identify", "-format", "%w %h", png], check=True, capture_output=True, text=True)
    width, height = map(int, size.stdout.split())
    data = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return width, height, data


def runs(row, colour):
    """The longest run of the colour in one row of RGB bytes: (left, right)."""
    best, start = (0, 0), None
    for x in range(len(row) // 3 + 1):
        inside = x < len(row) // 3 and row[3 * x:3 * x + 3] == colour
        if inside and start is None:
            start = x
        elif not inside and start is not None:
            if x - start > best[1] - best[0]:
                best = (start, x)
            start = None
    return best


def band(png, colour):
    width, height, data = pixels(png)
    rows = [runs(data[3 * width * y:3 * width * (y + 1)], colour) for y in range(height)]
    widest = max(range(height), key=lambda y: rows[y][1] - rows[y][0])
    run = rows[widest]
    if run[1] == run[0]:
        return 0, 0, 0, 0
    top = widest
    while top > 0 and rows[top - 1] == run:
        top -= 1
    bottom = widest + 1
    while bottom < height and rows[bottom] == run:
        bottom += 1
    return run[0], run[1], top, bottom


def at(image, x, y):
    width, _, data = image
    return data[3 * (width * y + x):3 * (width * y + x) + 3]


def cut_corners(width):
    cut = [(x, y) for y in range(3) for x in range(3) if x + y <= 2]
    return cut + [(width - 1 - x, y) for x, y in cut]


def corners(png, root):
    window, before = pixels(png), pixels(root)
    if window[:2] != before[:2]:
        raise SystemExit("the captures differ in size")
    return sum(at(window, x, y) != at(before, x, y) for x, y in cut_corners(window[0]))


class XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort), ("height", ctypes.c_ushort)]


def shape(window):
    x11, xext = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXext.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    xext.XShapeGetRectangles.restype = ctypes.POINTER(XRectangle)
    xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise SystemExit("no X display")
    root, number = ctypes.c_ulong(), [ctypes.c_int() for _ in range(2)]
    size = [ctypes.c_uint() for _ in range(4)]
    if not x11.XGetGeometry(display, window, ctypes.byref(root), *map(ctypes.byref, number + size)):
        raise SystemExit("no window %#x" % window)
    count, ordering = ctypes.c_int(), ctypes.c_int()
    rects = xext.XShapeGetRectangles(display, window, 0, ctypes.byref(count), ctypes.byref(ordering))
    boxes = [(r.x, r.y, r.x + r.width, r.y + r.height) for r in rects[:count.value]]
    return sum(any(l <= x < r and t <= y < b for l, t, r, b in boxes) for x, y in cut_corners(size[0].value))


def main(argv):
    if len(argv) == 4 and argv[1] == "band":
        print(*band(argv[2], bytes.fromhex(argv[3].lstrip("#"))))
        return 0
    if len(argv) == 4 and argv[1] == "count":
        width, height, data = pixels(argv[2])
        colour = bytes.fromhex(argv[3].lstrip("#"))
        print(sum(data[i:i + 3] == colour for i in range(0, 3 * width * height, 3)))
        return 0
    if len(argv) == 5 and argv[1] == "pixel":
        print(at(pixels(argv[2]), int(argv[3]), int(argv[4])).hex())
        return 0
    if len(argv) == 4 and argv[1] == "corners":
        print(corners(argv[2], argv[3]))
        return 0
    if len(argv) == 3 and argv[1] == "shape":
        print(shape(int(argv[2], 0)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

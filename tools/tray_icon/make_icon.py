"""Draws the Bridge's tray icon and writes it as a Windows icon file holding 16, 32,
48 and 64 pixel square images (32-bit colour with alpha, each with its mask).
Run at build time; Python 3 standard library only.

Usage: python3 make_icon.py OUT.ico

The design: a record seen from above (a dark disc with two grooves), its label in
the Bridge's amber, the spindle hole, and a white arc over the label: a bridge.
"""

import math
import struct
import sys

SIZES = (16, 32, 48, 64)
SUPERSAMPLE = 4

DISC = (0x1E, 0x2A, 0x44)
GROOVE = (0x3A, 0x4A, 0x6C)
LABEL = (0xF5, 0xA6, 0x23)
ARC = (0xFF, 0xFF, 0xFF)


def colour_at(x, y):
    """The colour (r, g, b, a) at a point of the unit square, (0.5, 0.5) the centre."""
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    if r > 0.48:
        return (0, 0, 0, 0)
    if r < 0.035:
        return (0, 0, 0, 0)  # the spindle hole
    # A bridge's arch over the label: a band of a circle centred below the middle.
    ar = math.hypot(dx, dy - 0.16)
    if 0.27 < ar < 0.33 and dy < 0.10:
        return ARC + (255,)
    if r < 0.19:
        return LABEL + (255,)
    if abs(r - 0.30) < 0.012 or abs(r - 0.40) < 0.012:
        return GROOVE + (255,)
    return DISC + (255,)


def image(size):
    """The image's pixels, top row first, as (r, g, b, a), averaged over a grid of samples."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    a = c[3]
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], acc[3] // (n * n)))
        rows.append(row)
    return rows


def bmp_entry(size):
    """One image as an icon file holds it: a BITMAPINFOHEADER of double height, the
    colour rows bottom-up (BGRA), then the 1-bit mask rows bottom-up, each padded to
    4 bytes."""
    rows = image(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            colour += bytes((b, g, r, a))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(colour) + bytes(mask)


def icon_file():
    entries = [bmp_entry(s) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(entries)))
    offset = 6 + 16 * len(entries)
    for size, data in zip(SIZES, entries):
        # Width and height 0 mean 256; these are all smaller.
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in entries:
        out += data
    return bytes(out)


def main(argv):
    if len(argv) != 2:
        print("usage: make_icon.py OUT.ico", file=sys.stderr)
        return 2
    data = icon_file()
    tmp = argv[1] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    import os
    os.replace(tmp, argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

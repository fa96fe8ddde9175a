#!/usr/bin/env python3
"""Writes Quillmar's icons from the pixel maps beside this script.

usage: make_icons.py OUTPUT_FOLDER

OUTPUT_FOLDER receives quillmar.ico (the 32x32 map: one 24-bit image with a 1-bit mask, for the
Windows program), shell/quillmar.ico (every size at which Windows shows an installed program, for
the setup to install) and an icon theme tree for Linux, hicolor/{32x32,48x48}/apps/*.png and
hicolor/scalable/apps/*.svg (the 48x48 map drawn as squares), named com.velkaro.Quillmar.

The shell's sizes come from the maps: a size that a map's is a whole multiple of, or the other way
round, from the nearest such map (16 from 32, 24 from 48, 64 and 256 from 32, each map pixel a
square of pixels, so they stay sharp), any other from the smallest larger map, each pixel the
average of the map's area it covers (20 from 32, 40 from 48).
"""

import os
import struct
import sys
import zlib

ICON_NAME = "com.velkaro.Quillmar"
SOURCE_FOLDER = os.path.dirname(os.path.abspath(__file__))


def read_map(path, size):
    """The map's rows of (r, g, b) or None for a transparent pixel."""
    palette = {}
    rows = []
    with open(path, encoding="ascii") as source:
        for number, line in enumerate(source, 1):
            line = line.rstrip("\n")
            if line.startswith("#") or not line:
                continue
            if len(line) > 1 and line[1:4] == " = ":
                value = line[4:]
                palette[line[0]] = None if value == "transparent" else bytes.fromhex(value)
                continue
            unknown = set(line) - palette.keys()
            if len(line) != size or unknown:
                sys.exit(f"{path}:{number}: expected {size} pixels of {sorted(palette)}")
            rows.append([palette[c] for c in line])
    if len(rows) != size:
        sys.exit(f"{path}: expected {size} rows, found {len(rows)}")
    return rows


def ico(rows):
    """An .ico file of the one image: BGR rows bottom-up, then the AND mask (1 = see-through)."""
    size = len(rows)
    colour = b"".join(bytes(reversed(p)) if p else b"\0\0\0" for row in reversed(rows) for p in row)
    mask_row_bytes = (size + 31) // 32 * 4
    mask = b""
    for row in reversed(rows):
        bits = 0
        for p in row:
            bits = bits << 1 | (p is None)
        bits <<= mask_row_bytes * 8 - size
        mask += bits.to_bytes(mask_row_bytes, "big")
    # The header's height counts the colour image and the mask together.
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 24, 0, len(colour + mask),
                         0, 0, 0, 0)
    image = header + colour + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 24, len(image), 6 + 16)
    return directory + entry + image


# The sizes of the icon that Windows' shell shows: its lists, menus, Start and the taskbar at
# every display scale, and the largest views of File Explorer.
SHELL_SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
# Windows reads an image of 256 pixels only as PNG; smaller ones as bitmaps.
PNG_SIZES = (256,)


def rgba(rows):
    """The map's rows as (r, g, b, a) pixels, a transparent one black and see-through."""
    return [[tuple(p) + (255,) if p else (0, 0, 0, 0) for p in row] for row in rows]


def resampled(pixels, size):
    """The image at size pixels square: each pixel the average of the source's area that it covers,
    its colour weighted by opacity so that see-through pixels lend no black to an edge."""
    scale = len(pixels) / size

    def spans(index):
        """The source pixels that target pixel index covers, with the length of each overlap."""
        start, end = index * scale, (index + 1) * scale
        return [(i, min(end, i + 1) - max(start, i)) for i in range(int(start), int(-(-end // 1)))
                if min(end, i + 1) > max(start, i)]

    image = []
    for y in range(size):
        row = []
        for x in range(size):
            total = alpha = 0.0
            colour = [0.0, 0.0, 0.0]
            for sy, wy in spans(y):
                for sx, wx in spans(x):
                    r, g, b, a = pixels[sy][sx]
                    weight = wy * wx
                    total += weight
                    alpha += weight * a
                    for channel, value in enumerate((r, g, b)):
                        colour[channel] += weight * a * value
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(c / alpha) for c in colour) + (round(alpha / total),))
        image.append(row)
    return image


def shell_source(size, maps):
    """The map that the image of size pixels is made from (see the module's description)."""
    whole = [m for m in maps if len(m) % size == 0 or size % len(m) == 0]
    if whole:
        return min(whole, key=lambda m: abs(len(m) - size))
    return min((m for m in maps if len(m) > size), key=len)


def bitmap(pixels):
    """An icon's bitmap of the image: 32-bit BGRA rows bottom-up, then the AND mask (1 where it
    is fully see-through), under a header whose height counts both."""
    size = len(pixels)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(pixels) for r, g, b, a in row)
    mask_row_bytes = (size + 31) // 32 * 4
    mask = b""
    for row in reversed(pixels):
        bits = 0
        for p in row:
            bits = bits << 1 | (p[3] == 0)
        bits <<= mask_row_bytes * 8 - size
        mask += bits.to_bytes(mask_row_bytes, "big")
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(colour + mask),
                         0, 0, 0, 0)
    return header + colour + mask


def shell_ico(maps):
    """An .ico file with an image of every size in SHELL_SIZES, smallest first."""
    images = []
    for size in SHELL_SIZES:
        pixels = resampled(rgba(shell_source(size, maps)), size)
        images.append((size, png_rgba(pixels) if size in PNG_SIZES else bitmap(pixels)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, image in images:
        # A size of 256 is written as 0 in the entry's byte.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(image for _, image in images)


def png(rows):
    """A PNG file of the map in 8-bit RGBA."""
    return png_rgba(rgba(rows))


def png_rgba(pixels):
    """A PNG file of the (r, g, b, a) image in 8-bit RGBA."""
    size = len(pixels)
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in pixels)

    def chunk(kind, data):
        checksum = zlib.crc32(kind + data)
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", checksum)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def svg(rows):
    """An SVG of the map: runs of equal pixels in a row, stacked where rows below repeat them."""
    size = len(rows)
    open_rects = {}  # (x, width, colour) of a run in the row above: [y, height]
    rects = []
    for y, row in enumerate(rows + [[None] * size]):
        runs = set()
        x = 0
        while x < size:
            end = x
            while end < size and row[end] == row[x]:
                end += 1
            if row[x]:
                runs.add((x, end - x, row[x]))
            x = end
        for run in list(open_rects):
            if run not in runs:
                rects.append((run, open_rects.pop(run)))
        for run in runs:
            open_rects.setdefault(run, [y, 0])[1] += 1
    rects.sort(key=lambda rect: (rect[1][0], rect[0][0]))  # top to bottom, left to right
    shapes = [f'<rect x="{x}" y="{y}" width="{width}" height="{height}" fill="#{colour.hex()}"/>'
              for (x, width, colour), (y, height) in rects]
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
            f'viewBox="0 0 {size} {size}" shape-rendering="crispEdges">\n'
            + "\n".join(shapes) + "\n</svg>\n").encode("ascii")


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    small = read_map(os.path.join(SOURCE_FOLDER, "icon_32.txt"), 32)
    large = read_map(os.path.join(SOURCE_FOLDER, "icon_48.txt"), 48)
    write(os.path.join(out, "quillmar.ico"), ico(small))
    write(os.path.join(out, "shell", "quillmar.ico"), shell_ico([small, large]))
    write(os.path.join(out, "hicolor", "32x32", "apps", ICON_NAME + ".png"), png(small))
    write(os.path.join(out, "hicolor", "48x48", "apps", ICON_NAME + ".png"), png(large))
    write(os.path.join(out, "hicolor", "scalable", "apps", ICON_NAME + ".svg"), svg(large))


if __name__ == "__main__":
    main()

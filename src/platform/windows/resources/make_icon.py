#!/usr/bin/env python3
"""Draws the application icon and writes quillmar.ico: ten 32-bit PNG images
of 16 to 256 pixels. Standard library only; run it again after changing the
drawing and commit both files."""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256]


def rounded_square(x, y, radius):
    # Signed distance to a square of half-side 1 with rounded corners.
    qx, qy = abs(x) - (1 - radius), abs(y) - (1 - radius)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - radius


def segment(x, y, ax, ay, bx, by):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * t, py - dy * t)


def shade(x, y):
    """Colour (r, g, b, a) at a point of the square -1..1."""
    if rounded_square(x, y, 0.38) > 0:
        return (0, 0, 0, 0)
    # Teal, lighter towards the top left.
    t = (x + y + 2) / 4
    bg = (int(20 + 10 * (1 - t)), int(184 - 70 * t), int(166 - 50 * t), 255)
    # A ring with a quill-like tail: the letter Q.
    ring = abs(math.hypot(x + 0.06, y + 0.06) - 0.46) - 0.13
    tail = segment(x, y, 0.18, 0.18, 0.62, 0.62) - 0.12
    if min(ring, tail) < 0:
        return (255, 255, 255, 255)
    return bg


def render(size):
    samples = 4 if size <= 64 else 3
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    x = ((px + (sx + 0.5) / samples) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / samples) / size) * 2 - 1
                    r, g, b, a = shade(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha == 0:
                row += bytes(4)
            else:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    images = [render(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        side = 0 if size == 256 else size  # 0 means 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("quillmar.ico")
    target.write_bytes(out)


if __name__ == "__main__":
    main()

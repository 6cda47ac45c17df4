#!/usr/bin/env python3
"""Draws the program's icon (1024 x 1024, 8-bit RGBA): five rounded vertical bars of
different heights and a return arrow, in cream on a rounded deep-green square.
Writes it as PNG to the path given (src/ui/icon.png is the committed copy)."""
import math
import struct
import sys
import zlib

N = 1024
GREEN = (22, 84, 60)
CREAM = (246, 238, 214)


def rounded_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - (hw - r)
    qy = abs(py - cy) - (hh - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def segment(px, py, ax, ay, bx, by, r):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - r


BARS = [(250, 150), (340, 290), (430, 380), (520, 240), (610, 120)]  # centre x, height
ARROW = [((760, 330), (760, 560), 26), ((760, 560), (560, 560), 26),
         ((560, 560), (640, 480), 26), ((560, 560), (640, 640), 26)]


def shape(px, py):
    d = min(rounded_box(px, py, cx, 430, 30, h / 2, 30) for cx, h in BARS)
    for a, b, r in ARROW:
        d = min(d, segment(px, py, a[0], a[1] + 120, b[0], b[1] + 120, r))
    return d


def coverage(d):
    return max(0.0, min(1.0, 0.5 - d))


def main():
    rows = []
    for y in range(N):
        row = bytearray([0])
        py = y + 0.5
        for x in range(N):
            px = x + 0.5
            bg = coverage(rounded_box(px, py, 512, 512, 480, 480, 180))
            if bg <= 0:
                row += b"\0\0\0\0"
                continue
            fg = coverage(shape(px, py))
            c = [round(GREEN[i] * (1 - fg) + CREAM[i] * fg) for i in range(3)]
            row += bytes(c + [round(255 * bg)])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", raw) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()

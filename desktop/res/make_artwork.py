#!/usr/bin/env python3
"""Draws the program's own artwork: the icon (velmora.ico), the logo
(logo.png, 88 x 52) and the banner (banner.jpg, 232 x 73).

The shapes are drawn here as distance fields with 4x4 supersampling; ImageMagick
(`convert`) only writes the banner's lettering and packs the icon sizes and the
JPEG. Run it from anywhere; it writes next to itself.
"""
import math
import os
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
NAVY = (11, 37, 69)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def rounded_rect(px, py, x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - r


def segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def arc(px, py, cx, cy, r, a0, a1):
    """Distance to a circular arc from angle a0 to a1 (radians, a0 < a1)."""
    a = math.atan2(py - cy, px - cx)
    if a0 <= a <= a1:
        return abs(math.hypot(px - cx, py - cy) - r)
    ends = [(cx + r * math.cos(t), cy + r * math.sin(t)) for t in (a0, a1)]
    return min(math.hypot(px - ex, py - ey) for ex, ey in ends)


def mark(px, py, size):
    """Coverage of the white mark: a V whose right arm sends two sound waves."""
    u, v = px / size, py / size
    w = 0.085
    d = min(segment(u, v, 0.22, 0.30, 0.42, 0.74), segment(u, v, 0.42, 0.74, 0.60, 0.30))
    d = min(d - w / 2, arc(u, v, 0.60, 0.56, 0.16, -1.1, 0.2) - w / 3,
            arc(u, v, 0.60, 0.56, 0.27, -1.0, 0.15) - w / 3)
    return d * size


def render(width, height, shade, samples=4):
    """shade(x, y) -> (r, g, b, a) in 0..255 floats; returns RGBA rows."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    r, g, b, a = shade(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                row += bytes(int(round(acc[i] / acc[3])) for i in range(3))
            else:
                row += b"\0\0\0"
            row.append(int(round(alpha)))
        rows.append(bytes(row))
    return rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def tile_shader(x0, y0, x1, y1, radius):
    """The blue tile with the white mark, in the box (x0, y0)-(x1, y1)."""
    top, bottom = (66, 165, 245), (21, 84, 170)
    size = min(x1 - x0, y1 - y0)
    mx, my = (x0 + x1 - size) / 2, (y0 + y1 - size) / 2

    def shade(x, y):
        d = rounded_rect(x, y, x0, y0, x1, y1, radius)
        if d > 0.5:
            return (0, 0, 0, 0)
        cover = min(1.0, 0.5 - d)
        t = (y - y0) / max(y1 - y0, 1)
        colour = mix(top, bottom, t)
        m = mark(x - mx, y - my, size)
        if m < 0.5:
            colour = mix(colour, (255, 255, 255), min(1.0, 0.5 - m))
        return (*colour, 255 * cover)

    return shade


def main():
    tmp = tempfile.mkdtemp()

    # Logo: the tile stretched to 88 x 52, the mark centred.
    write_png(os.path.join(HERE, "logo.png"), 88, 52, render(88, 52, tile_shader(0, 0, 88, 52, 10)))

    # Icon: a square tile at 256 pixels, scaled down by ImageMagick.
    icon_png = os.path.join(tmp, "icon.png")
    write_png(icon_png, 256, 256, render(256, 256, tile_shader(8, 8, 248, 248, 52), samples=2))
    subprocess.run(["convert", icon_png, "-define", "icon:auto-resize=256,48,32,24,16",
                    os.path.join(HERE, "velmora.ico")], check=True)

    # Banner: a light sky gradient with the tile on the left and the name.
    sky_top, sky_bottom = (205, 228, 253), (108, 152, 216)
    tile = tile_shader(10, 10, 63, 63, 11)

    def banner(x, y):
        r, g, b, a = tile(x, y)
        back = mix(sky_top, sky_bottom, y / 73)
        t = a / 255
        return (*mix(back, (r, g, b), t), 255)

    banner_png = os.path.join(tmp, "banner.png")
    write_png(banner_png, 232, 73, render(232, 73, banner))
    subprocess.run(["convert", banner_png, "-font", "DejaVu-Sans-Bold", "-pointsize", "19",
                    "-fill", "rgb(%d,%d,%d)" % NAVY, "-annotate", "+74+34", "Velmora",
                    "-font", "DejaVu-Sans", "-pointsize", "15", "-annotate", "+75+55", "Phone",
                    "-strip", "-quality", "90", os.path.join(HERE, "banner.jpg")], check=True)


if __name__ == "__main__":
    main()

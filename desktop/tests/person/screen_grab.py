"""Screenshots of an X display taken in this process and written as PNG.

ImageMagick's import spends a fifth of a second of a core on each shot, most of
it starting up; the person tests poll the screen hundreds of times a run, on
the cores the phone under test needs.
"""
import ctypes
import ctypes.util
import struct
import zlib

Z_PIXMAP = 2
LSB_FIRST = 0
ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as they are read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


class Unsupported(Exception):
    """The display cannot be read here (no Xlib, no display, another pixel
    layout): the caller takes the shot another way."""


_xlib = None


def _library():
    global _xlib
    if _xlib is False:
        raise Unsupported("no libX11")
    if _xlib is None:
        name = ctypes.util.find_library("X11")
        if not name:
            _xlib = False  # looked for once: the search runs ldconfig
            raise Unsupported("no libX11")
        lib = ctypes.CDLL(name)
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XDefaultScreen.argtypes = [ctypes.c_void_p]
        lib.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XGetImage.restype = ctypes.POINTER(XImage)
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        _xlib = lib
    return _xlib


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def grab(display, path, rect=None):
    """Writes what display (":N") shows to path as an RGB PNG: the whole
    screen, or rect (x, y, width, height) clipped to it, as import -crop does."""
    lib = _library()
    conn = lib.XOpenDisplay(display.encode())
    if not conn:
        raise Unsupported("cannot open display " + display)
    try:
        screen = lib.XDefaultScreen(conn)
        screen_w, screen_h = lib.XDisplayWidth(conn, screen), lib.XDisplayHeight(conn, screen)
        x, y, w, h = rect or (0, 0, screen_w, screen_h)
        left, top = max(0, x), max(0, y)
        right, bottom = min(screen_w, x + w), min(screen_h, y + h)
        if right <= left or bottom <= top:
            raise Unsupported("the area is off the screen")
        image = lib.XGetImage(conn, lib.XDefaultRootWindow(conn), left, top, right - left, bottom - top,
                              ALL_PLANES, Z_PIXMAP)
        if not image:
            raise Unsupported("no image of the screen")
        try:
            im = image.contents
            if im.bits_per_pixel != 32 or im.byte_order != LSB_FIRST or im.red_mask != 0xFF0000 \
                    or im.green_mask != 0xFF00 or im.blue_mask != 0xFF:
                raise Unsupported("pixel layout %d bits, masks %x %x %x" % (im.bits_per_pixel, im.red_mask,
                                                                           im.green_mask, im.blue_mask))
            width, height, stride = im.width, im.height, im.bytes_per_line
            data = ctypes.string_at(im.data, stride * height)
        finally:
            lib.XDestroyImage(image)
    finally:
        lib.XCloseDisplay(conn)
    # Blue, green, red, unused in each pixel; each PNG row starts with its
    # filter type (none).
    if stride != width * 4:
        data = b"".join(data[i * stride:i * stride + width * 4] for i in range(height))
    rgb = bytearray(width * height * 3)
    rgb[0::3] = data[2::4]
    rgb[1::3] = data[1::4]
    rgb[2::3] = data[0::4]
    line = width * 3
    rows = b"".join(b"\0" + rgb[i * line:(i + 1) * line] for i in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                _chunk(b"IDAT", zlib.compress(rows, 1)) + _chunk(b"IEND", b""))

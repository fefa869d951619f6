"""Small image encoders for the ImageDecoder tests: PNG, BMP, PNM and TIFF
written here byte by byte, JPEG and WebP through the system's TurboJPEG and
libwebp (ctypes), JPEG 2000 from committed fixtures. Pixels are uint8 arrays
of shape (h, w, c) with c = 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA)."""

import ctypes
import ctypes.util
import struct
import zlib
from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parents[1] / "host" / "data"


def pattern(h, w, c):
    """A smooth gradient, distinct per channel (JPEG stays close to it)."""
    y, x, ch = np.meshgrid(np.arange(h), np.arange(w), np.arange(c), indexing="ij")
    return np.minimum(255, 16 + 6 * x + 4 * y + 50 * ch).astype(np.uint8)


def as_rgb(px):
    """What the decoder yields: gray replicated, alpha dropped."""
    if px.shape[2] <= 2:
        return np.repeat(px[:, :, :1], 3, axis=2)
    return px[:, :, :3]


# ---- PNG -------------------------------------------------------------------------

def _chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(
        ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png(px, bits=8, width=None, height=None):
    """width/height override the header only (the data stays px's); uint16
    pixels are written as they are, 16 bits a sample."""
    h, w, c = px.shape
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[c]
    if px.dtype == np.uint16:
        bits, samples = 16, px.astype(">u2")
    else:
        samples = px.astype(">u2") * 257 if bits == 16 else px
    raw = b"".join(b"\x00" + samples[y].tobytes() for y in range(h))
    ihdr = struct.pack(">IIBBBBB", width or w, height or h, bits, colour, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(raw))
            + _chunk(b"IEND", b""))


# ---- BMP -------------------------------------------------------------------------

def bmp(px, bits=24, width=None, height=None, top_down=False):
    """24- or 32-bit BI_RGB from RGB(A), or 8-bit with a gray palette from gray."""
    h, w, c = px.shape
    rgb = as_rgb(px)
    stride = (w * bits + 31) // 32 * 4
    rows = []
    for y in (range(h) if top_down else reversed(range(h))):
        if bits == 8:
            row = px[y, :, 0].tobytes()
        elif bits == 24:
            row = rgb[y, :, ::-1].tobytes()
        else:
            bgra = np.concatenate([rgb[y, :, ::-1], np.full((w, 1), 255, np.uint8)], axis=1)
            row = bgra.tobytes()
        rows.append(row.ljust(stride, b"\x00"))
    palette = b"".join(bytes([v, v, v, 0]) for v in range(256)) if bits == 8 else b""
    offset = 14 + 40 + len(palette)
    data = b"".join(rows)
    hh = -(height or h) if top_down else (height or h)
    info = struct.pack("<IiiHHIIiiII", 40, width or w, hh, 1, bits, 0, len(data), 2835, 2835,
                       256 if bits == 8 else 0, 0)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + palette + data


# ---- PNM -------------------------------------------------------------------------

def pnm(px, plain=False, maxval=255, width=None, height=None):
    """P2/P5 from gray, P3/P6 from RGB; samples are scaled to maxval (uint16
    pixels are written as they are, with maxval 65535)."""
    h, w, c = px.shape
    if px.dtype == np.uint16:
        maxval = 65535
    magic = (b"P2" if plain else b"P5") if c == 1 else (b"P3" if plain else b"P6")
    header = b"%s\n# made by the test\n%d %d\n%d\n" % (magic, width or w, height or h, maxval)
    v = px if px.dtype == np.uint16 else (px.astype(np.uint32) * maxval + 127) // 255
    if plain:
        return header + b" ".join(b"%d" % s for s in v.ravel()) + b"\n"
    body = v.astype(">u2").tobytes() if maxval > 255 else v.astype(np.uint8).tobytes()
    return header + body


# ---- TIFF ------------------------------------------------------------------------

def tiff(px, width=None, height=None):
    """Uncompressed, one strip, little-endian; a second sample of gray or the
    fourth of RGB is unassociated alpha; uint16 pixels give 16-bit samples."""
    h, w, c = px.shape
    bits = 16 if px.dtype == np.uint16 else 8
    data = px.astype("<u2").tobytes() if bits == 16 else px.tobytes()
    photometric = 1 if c <= 2 else 2
    entries = [(256, 4, 1, width or w), (257, 4, 1, height or h), (258, 3, 1, bits),
               (259, 3, 1, 1), (262, 3, 1, photometric), (273, 4, 1, 0), (277, 3, 1, c),
               (278, 4, 1, h), (279, 4, 1, len(data)), (284, 3, 1, 1)]
    if c in (2, 4):
        entries.append((338, 3, 1, 2))
    if c >= 3:
        entries[2] = (258, 3, c, 0)  # bits per sample: an array of c shorts
    ifd_at = 8
    ifd_size = 2 + 12 * len(entries) + 4
    bits_at = ifd_at + ifd_size
    data_at = bits_at + 2 * c
    out = b"II*\x00" + struct.pack("<I", ifd_at) + struct.pack("<H", len(entries))
    for tag, kind, count, value in sorted(entries):
        if tag == 273:
            value = data_at
        if tag == 258 and count > 1:
            value = bits_at
        field = struct.pack("<H", value) + b"\x00\x00" if kind == 3 and count == 1 else \
            struct.pack("<I", value)
        out += struct.pack("<HHI", tag, kind, count) + field
    out += struct.pack("<I", 0) + struct.pack("<" + "H" * c, *([bits] * c)) + data
    return out


# ---- JPEG and WebP through the system libraries ------------------------------------

def _lib(name):
    return ctypes.CDLL(ctypes.util.find_library(name) or f"lib{name}.so")


def _compress(px, pf, samp, quality):
    tj = _lib("turbojpeg")
    tj.tjInitCompress.restype = ctypes.c_void_p
    tj.tjCompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                               ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.c_int, ctypes.c_int,
                               ctypes.c_int]
    tj.tjDestroy.argtypes = [ctypes.c_void_p]
    tj.tjFree.argtypes = [ctypes.c_void_p]
    h, w, c = px.shape
    handle = tj.tjInitCompress()
    buf, size = ctypes.c_void_p(), ctypes.c_ulong()
    src = np.ascontiguousarray(px).tobytes()
    rc = tj.tjCompress2(handle, src, w, 0, h, pf, ctypes.byref(buf), ctypes.byref(size), samp,
                        quality, 4096)
    assert rc == 0
    out = ctypes.string_at(buf, size.value)
    tj.tjFree(buf)
    tj.tjDestroy(handle)
    return out


def jpeg(px, quality=100):
    """Baseline JPEG, 4:4:4 (gray: one component), accurate DCT."""
    pf, samp = {1: (6, 3), 3: (0, 0), 4: (7, 0)}[px.shape[2]]  # TJPF_GRAY/RGB/RGBA, TJSAMP_GRAY/444
    return _compress(px, pf, samp, quality)


def jpeg_cmyk(px, quality=100):
    """A 4:4:4 JPEG of CMYK samples (TurboJPEG stores them as YCCK with an
    Adobe marker, the inverted convention: 255 is no ink)."""
    return _compress(px, 11, 0, quality)  # TJPF_CMYK, TJSAMP_444


def webp(px):
    """Lossless WebP from RGB or RGBA."""
    lib = _lib("webp")
    h, w, c = px.shape
    enc = lib.WebPEncodeLosslessRGBA if c == 4 else lib.WebPEncodeLosslessRGB
    enc.restype = ctypes.c_size_t
    enc.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                    ctypes.POINTER(ctypes.c_void_p)]
    lib.WebPFree.argtypes = [ctypes.c_void_p]
    out = ctypes.c_void_p()
    size = enc(np.ascontiguousarray(px).tobytes(), w, h, w * c, ctypes.byref(out))
    assert size > 0
    data = ctypes.string_at(out, size)
    lib.WebPFree(out)
    return data


def fixture(name):
    return (DATA / name).read_bytes()


# A 1 x 1 GIF: a format the decoder does not read.
GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00"
       b"\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def _patched(data, at, fmt, *values):
    out = bytearray(data)
    struct.pack_into(fmt, out, at, *values)
    return bytes(out)


def _jpeg_huge(data):
    sof = data.index(b"\xff\xc0")
    return _patched(data, sof + 5, ">HH", 65535, 65535)


def _webp_huge(data):
    # VP8L: 14 bits of width - 1 and 14 of height - 1 after the 0x2f signature.
    out = bytearray(data)
    out[21:24] = b"\xff\xff\xff"
    out[24] |= 0x0F
    return bytes(out)


def _j2k_huge(data):
    # SIZ right after SOC: image and tile extents.
    out = _patched(data, 8, ">II", 65535, 65535)
    return _patched(out, 24, ">II", 65535, 65535)


def valid_files():
    """One small valid file per format, for truncation and bit flips."""
    px = pattern(9, 11, 3)
    return {"png": png(px), "jpeg": jpeg(px, 90), "tiff": tiff(px), "webp": webp(px),
            "bmp": bmp(px), "pnm": pnm(px), "j2k": fixture("pattern_7x5_rgb.j2k"),
            "jp2": fixture("pattern_4x3_rgba.jp2")}


def hostile_corpus():
    """(name, bytes) of streams that hold no decodable image."""
    one = pattern(1, 1, 3)
    out = [("empty", b""), ("one_byte", b"\x89"), ("gif", GIF), ("text", b"hello, world\n"),
           ("png_signature_only", b"\x89PNG\r\n\x1a\n"), ("pnm_magic_only", b"P6\n"),
           ("png_65535", png(one, width=65535, height=65535)),
           ("png_over_budget", png(one, width=8192, height=8192)),
           ("png_2e31", png(one, width=2**31 - 1, height=2**31 - 1)),
           ("bmp_65535", bmp(one, width=65535, height=65535)),
           ("bmp_tall", bmp(one, width=1, height=2**31 - 1, top_down=True)),
           ("pnm_65535", pnm(one, width=65535, height=65535)),
           ("pnm_overflow", b"P6\n99999999999999999999 1\n255\n\x00\x00\x00"),
           ("tiff_65535", tiff(one, width=65535, height=65535)),
           ("jpeg_65535", _jpeg_huge(jpeg(pattern(8, 8, 3)))),
           ("webp_16383", _webp_huge(webp(pattern(8, 8, 3)))),
           ("j2k_65535", _j2k_huge(fixture("pattern_7x5_rgb.j2k")))]
    for name, data in valid_files().items():
        for cut in sorted({1, 2, 8, len(data) // 3, len(data) // 2, len(data) - 1}):
            out.append((f"{name}_cut_{cut}", data[:cut]))
    return out


def bit_flips(count=12, seed=5):
    """(name, bytes) of valid files with one bit flipped, half of them in the
    first 64 bytes (the headers): decodable or not."""
    rng = np.random.default_rng(seed)
    out = []
    for name, data in valid_files().items():
        for k in range(count):
            at = int(rng.integers(0, len(data) if k % 2 else min(64, len(data))))
            flipped = bytearray(data)
            flipped[at] ^= 1 << int(rng.integers(0, 8))
            out.append((f"{name}_flip_{at}", bytes(flipped)))
    return out

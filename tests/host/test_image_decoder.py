"""ImageDecoder through the real ONNX Runtime on the provider: small images of
every format made by the test (gray, gray with alpha, RGB and RGBA sources,
odd sizes, 1 x 1) against the pixels they were made from, the channel orders,
16-bit samples, CMYK JPEGs, images past 2^25 pixels, and a corpus of hostile
streams that must give the empty [0, 0, C] image without a crash, a library
message or a large allocation, each empty result with one warning."""

import functools
import json
import os

import numpy as np
import pytest
from onnx import TensorProto as T

from support import images as I
from support import korvane

# The memory budget the hostile corpus runs under, in RGB pixels.
MAX_PIXELS = 1 << 25
WARNING = "[korvane-core] WARN: ImageDecoder: "


def model(pixel_format="RGB"):
    c = 1 if pixel_format == "Grayscale" else 3
    return korvane.one_node("ImageDecoder", [("x", T.UINT8, [-1])], [("y", T.UINT8, [-1, -1, c])],
                            opset=20, pixel_format=pixel_format)


@functools.lru_cache(maxsize=None)
def session(pixel_format="RGB"):
    sess = korvane.session(model(pixel_format))
    korvane.assert_on_provider(sess, ["n0"])
    return sess


def decode(data, pixel_format="RGB"):
    return session(pixel_format).run(None, {"x": np.frombuffer(data, np.uint8)})[0]


def src(h, w, c):
    return I.pattern(h, w, c)


# (id, encoded bytes, the pixels they hold, largest allowed difference)
CASES = [
    ("png_gray_1x1", I.png(src(1, 1, 1)), src(1, 1, 1), 0),
    ("png_gray_alpha", I.png(src(3, 5, 2)), src(3, 5, 2), 0),
    ("png_rgb_odd", I.png(src(5, 7, 3)), src(5, 7, 3), 0),
    ("png_rgba", I.png(src(4, 3, 4)), src(4, 3, 4), 0),
    ("png_rgb_16bit", I.png(src(2, 3, 3), bits=16), src(2, 3, 3), 0),
    ("bmp_rgb_odd", I.bmp(src(5, 7, 3)), src(5, 7, 3), 0),
    ("bmp_rgba_32bit_top_down", I.bmp(src(3, 2, 4), bits=32, top_down=True), src(3, 2, 4), 0),
    ("bmp_gray_palette", I.bmp(src(3, 5, 1), bits=8), src(3, 5, 1), 0),
    ("bmp_1x1", I.bmp(src(1, 1, 3)), src(1, 1, 3), 0),
    ("pnm_gray_raw", I.pnm(src(3, 5, 1)), src(3, 5, 1), 0),
    ("pnm_rgb_plain", I.pnm(src(5, 7, 3), plain=True), src(5, 7, 3), 0),
    ("pnm_rgb_16bit", I.pnm(src(2, 3, 3), maxval=65535), src(2, 3, 3), 0),
    ("pnm_1x1", I.pnm(src(1, 1, 3)), src(1, 1, 3), 0),
    ("tiff_gray", I.tiff(src(3, 5, 1)), src(3, 5, 1), 0),
    ("tiff_gray_alpha", I.tiff(src(3, 5, 2)), src(3, 5, 2), 0),
    ("tiff_rgb_odd", I.tiff(src(5, 7, 3)), src(5, 7, 3), 0),
    ("tiff_rgba", I.tiff(src(4, 3, 4)), src(4, 3, 4), 0),
    ("tiff_1x1", I.tiff(src(1, 1, 3)), src(1, 1, 3), 0),
    ("webp_rgb_odd", I.webp(src(5, 7, 3)), src(5, 7, 3), 0),
    ("webp_rgba", I.webp(src(4, 3, 4)), src(4, 3, 4), 0),
    ("webp_1x1", I.webp(src(1, 1, 3)), src(1, 1, 3), 0),
    ("jpeg_gray", I.jpeg(src(9, 11, 1)), src(9, 11, 1), 2),
    ("jpeg_rgb_odd", I.jpeg(src(5, 7, 3)), src(5, 7, 3), 2),
    ("jpeg_rgba", I.jpeg(src(4, 3, 4)), src(4, 3, 4), 2),
    ("jpeg_1x1", I.jpeg(src(1, 1, 3)), src(1, 1, 3), 2),
    ("j2k_rgb_odd", I.fixture("pattern_7x5_rgb.j2k"), src(5, 7, 3), 0),
    ("jp2_gray", I.fixture("pattern_3x1_gray.jp2"), src(1, 3, 1), 0),
    ("jp2_rgba", I.fixture("pattern_4x3_rgba.jp2"), src(3, 4, 4), 0),
]


@pytest.mark.parametrize("data, pixels, tol", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_decodes_each_format(data, pixels, tol):
    got = decode(data)
    want = I.as_rgb(pixels)
    assert got.dtype == np.uint8 and got.shape == want.shape
    diff = np.abs(got.astype(np.int16) - want.astype(np.int16)).max()
    assert diff <= tol, f"largest difference {diff}"


@pytest.mark.parametrize("pixel_format, want", [
    ("RGB", [10, 20, 30]),
    ("BGR", [30, 20, 10]),
    # (299 * 10 + 587 * 20 + 114 * 30 + 500) / 1000
    ("Grayscale", [18]),
])
def test_channel_orders(pixel_format, want):
    px = np.array([[[10, 20, 30]]], np.uint8)
    got = decode(I.png(px), pixel_format)
    np.testing.assert_array_equal(got, np.array([[want]], np.uint8))


def test_grayscale_rounds_every_pixel():
    px = np.random.default_rng(3).integers(0, 256, (4, 6, 3), dtype=np.uint8)
    w = px.astype(np.uint32)
    want = (299 * w[..., 0] + 587 * w[..., 1] + 114 * w[..., 2] + 500) // 1000
    np.testing.assert_array_equal(decode(I.bmp(px), "Grayscale")[..., 0], want)


@pytest.mark.parametrize("pixel_format, c", [("RGB", 3), ("Grayscale", 1)])
def test_empty_and_unknown_streams_give_the_empty_image(pixel_format, c):
    for data in (b"", b"plain text, not an image\n", I.GIF):
        got = decode(data, pixel_format)
        assert got.shape == (0, 0, c) and got.dtype == np.uint8


_CORPUS_CHILD = """
    import json, resource, sys
    import numpy as np
    from support import images as I
    from support import korvane
    from onnx import TensorProto as T

    m = korvane.one_node("ImageDecoder", [("x", T.UINT8, [-1])], [("y", T.UINT8, [-1, -1, 3])],
                         opset=20, pixel_format="RGB")
    sess = korvane.session(m)
    run = lambda d: sess.run(None, {"x": np.frombuffer(d, np.uint8)})[0].shape
    for d in I.valid_files().values():
        run(d)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    hostile = {name: run(d) for name, d in I.hostile_corpus()}
    flips = {name: run(d) for name, d in I.bit_flips()}
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"hostile": hostile, "flips": flips, "growth_kib": peak - base}))
"""


def test_hostile_streams_give_the_empty_image_in_bounded_memory():
    budget = {"KORVANE_EP_MEMORY_BUDGET": str(3 * MAX_PIXELS)}
    done = korvane.run_python(_CORPUS_CHILD, env=budget)
    assert done.returncode == 0, done.stderr[-3000:]
    # No decoding library writes to stderr: the only lines are the provider's
    # warnings, one per format and reason.
    lines = done.stderr.splitlines()
    assert lines and all(line.startswith(WARNING) for line in lines), done.stderr[-3000:]
    assert len(set(lines)) == len(lines)
    out = json.loads(done.stdout.strip().splitlines()[-1])
    decoded = {name: shape for name, shape in out["hostile"].items() if shape != [0, 0, 3]}
    assert decoded == {}
    for name, (h, w, c) in out["flips"].items():
        assert c == 3 and h * w <= MAX_PIXELS, name
    # A header over the budget is refused before anything is allocated; the
    # largest working set a decoder may build is 8 bytes per budget pixel.
    # (The sanitizers' allocator keeps freed blocks, so the bound holds only
    # without them.)
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert out["growth_kib"] * 1024 <= 8 * MAX_PIXELS, out["growth_kib"]


def test_sixteen_bit_samples_reduce_by_one_rule():
    v = np.array([0, 127, 128, 383, 384, 511, 32767, 32768, 65279, 65535], np.uint16)
    px = np.stack([v, v[::-1], v], axis=-1).reshape(2, 5, 3)
    want = ((px.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)
    for name, data in (("png", I.png(px)), ("pnm", I.pnm(px)), ("tiff", I.tiff(px))):
        np.testing.assert_array_equal(decode(data), want, err_msg=name)


def test_cmyk_jpeg_decodes_to_rgb():
    # Inverted (Adobe) CMYK: r = c * k / 255.
    cmyk = I.pattern(16, 24, 4)
    got = decode(I.jpeg_cmyk(cmyk))
    want = (cmyk[..., :3].astype(np.uint32) * cmyk[..., 3:] + 127) // 255
    diff = np.abs(got.astype(np.int32) - want.astype(np.int32)).max()
    assert got.shape == (16, 24, 3) and diff <= 3, f"largest difference {diff}"


@pytest.mark.parametrize("kind, h, w", [("png", 6000, 6000), ("jpeg", 6000, 8000)])
def test_images_past_two_to_the_25_pixels_decode(kind, h, w):
    px = np.empty((h, w, 3), np.uint8)
    px[:] = (40, 90, 200)
    px[: h // 2, :, 1] = 160  # two flat halves: small to encode, checks the row order
    data = I.png(px) if kind == "png" else I.jpeg(px, 90)
    got = decode(data)
    assert got.shape == (h, w, 3)
    diff = np.abs(got[:: h // 8, :: w // 8].astype(np.int16) - px[:: h // 8, :: w // 8]).max()
    assert diff <= 2


_BUDGET_CHILD = """
    import numpy as np
    from support import images as I
    from support import korvane
    from onnx import TensorProto as T

    m = korvane.one_node("ImageDecoder", [("x", T.UINT8, [-1])], [("y", T.UINT8, [-1, -1, 3])],
                         opset=20, pixel_format="RGB")
    sess = korvane.session(m)
    run = lambda d: sess.run(None, {"x": np.frombuffer(d, np.uint8)})[0].shape
    big, small = I.png(np.zeros((200, 200, 3), np.uint8)), I.png(np.zeros((20, 20, 3), np.uint8))
    print(run(big), run(big), run(small), run(small[:-20]), run(small[:-20]))
"""


def test_an_image_over_the_memory_budget_gives_the_empty_image_and_one_warning():
    # 200 x 200 x 3 bytes are over a 100000-byte budget, 20 x 20 x 3 are not.
    done = korvane.run_python(_BUDGET_CHILD, env={"KORVANE_EP_MEMORY_BUDGET": "100000"})
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["(0,", "0,", "3)"] * 2 + ["(20,", "20,", "3)"] + ["(0,", "0,", "3)"] * 2
    assert done.stderr.splitlines() == [
        WARNING + "PNG image not decoded (over the memory budget); the output is the empty "
                  "[0, 0, C] image",
        WARNING + "PNG image not decoded (truncated data); the output is the empty [0, 0, C] image",
    ]

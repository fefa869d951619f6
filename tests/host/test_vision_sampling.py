"""GridSample, AffineGrid, Col2Im and MaxUnpool through the real ONNX Runtime,
compared with its CPU provider: every sampling mode and padding, samples off
the image and non-finite grids, reduced-precision inputs, overlapping and
padded blocks, and unpool indices that repeat or leave the output."""

import numpy as np
import pytest
from onnx import TensorProto as T

from support import korvane
from support.korvane import one_node


def matches_cpu(model, feeds, rtol=1e-5, atol=1e-6):
    (got,), (want,) = korvane.run_both(model, feeds)
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol)
    return got


def grid_sample_model(x_shape, grid_shape, dtype=T.FLOAT, grid_dtype=T.FLOAT, **attrs):
    out = [x_shape[0], x_shape[1], grid_shape[1], grid_shape[2]]
    return one_node("GridSample", [("x", dtype, x_shape), ("g", grid_dtype, grid_shape)],
                    [("y", dtype, out)], opset=20, **attrs)


def sample_grid(rng, shape):
    """Positions inside and up to 30% outside the image, plus the exact corners."""
    g = rng.uniform(-1.3, 1.3, size=shape).astype(np.float32)
    g[0, 0, :4] = [[-1, -1], [1, 1], [-1, 1], [1, -1]]
    return g


@pytest.mark.parametrize("mode", ["linear", "nearest"])
@pytest.mark.parametrize("padding_mode", ["zeros", "border"])
@pytest.mark.parametrize("align_corners", [0, 1])
def test_grid_sample_matches_cpu(mode, padding_mode, align_corners):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2, 3, 5, 7)).astype(np.float32)
    g = sample_grid(rng, (2, 4, 6, 2))
    model = grid_sample_model(x.shape, g.shape, mode=mode, padding_mode=padding_mode,
                              align_corners=align_corners)
    matches_cpu(model, {"x": x, "g": g})


def test_grid_sample_half_pixel_edges():
    # align_corners 0 on a 1x4 row: -1 is half of pixel 0 (zeros) or all of it
    # (border); past the right edge border repeats the last column.
    x = np.array([[[[10, 20, 30, 40]]]], np.float32)
    g = np.array([[[[-1, 0], [1, 0], [1.5, 0], [0.5, 0]]]], np.float32)
    zeros = korvane.session(grid_sample_model(x.shape, g.shape)).run(None, {"x": x, "g": g})[0]
    np.testing.assert_allclose(zeros.ravel(), [5, 20, 0, 35])
    border = korvane.session(grid_sample_model(x.shape, g.shape, padding_mode="border")).run(
        None, {"x": x, "g": g})[0]
    np.testing.assert_allclose(border.ravel(), [10, 40, 40, 35])


@pytest.mark.parametrize("mode,padding_mode", [("linear", "zeros"), ("nearest", "border")])
def test_grid_sample_non_finite_grid_stays_inside_the_image(mode, padding_mode):
    # NaN and infinite positions cast to arbitrary integers; the gather must not
    # leave the image, and every finite sample still matches the CPU provider.
    rng = np.random.default_rng(1)
    x = rng.standard_normal((1, 2, 3, 4)).astype(np.float32)
    g = sample_grid(rng, (1, 3, 5, 2))
    g[0, 1, 1] = [np.nan, 0.2]
    g[0, 1, 2] = [0.1, np.inf]
    g[0, 2, 3] = [-np.inf, np.nan]
    model = grid_sample_model(x.shape, g.shape, mode=mode, padding_mode=padding_mode)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, {"x": x, "g": g})
    (want,) = korvane.cpu_session(model).run(None, {"x": x, "g": g})
    finite = np.isfinite(g).all(axis=-1)[:, None].repeat(2, axis=1)
    np.testing.assert_allclose(got[finite], want[finite], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("mode", ["linear", "nearest"])
@pytest.mark.parametrize("padding_mode", ["zeros", "border"])
@pytest.mark.parametrize("align_corners", [0, 1])
def test_grid_sample_infinite_coordinate_samples_as_far_outside(mode, padding_mode,
                                                                align_corners):
    # An infinite coordinate lies outside the image: zeros padding reads 0,
    # border padding the edge pixel, as a coordinate of 1e6 does. (The CPU
    # provider gives other values for infinite coordinates, so the reference
    # is its result for the far finite one.)
    x = np.arange(1, 13, dtype=np.float32).reshape(1, 1, 3, 4)
    g = np.array([[[[np.inf, 0], [-np.inf, 0], [0.3, np.inf], [0, -np.inf],
                    [np.inf, -np.inf], [0.2, -0.3]]]], np.float32)
    model = grid_sample_model(x.shape, g.shape, mode=mode, padding_mode=padding_mode,
                              align_corners=align_corners)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, {"x": x, "g": g})
    far = np.where(np.isinf(g), np.sign(g) * 1e6, g).astype(np.float32)
    (want,) = korvane.cpu_session(model).run(None, {"x": x, "g": far})
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)
    if padding_mode == "zeros":
        np.testing.assert_array_equal(got.ravel()[:5], 0)


def test_grid_sample_fp16_image_with_fp32_grid():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((1, 2, 4, 6)).astype(np.float16)
    g = sample_grid(rng, (1, 3, 4, 2))
    model = grid_sample_model(x.shape, g.shape, dtype=T.FLOAT16)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, {"x": x, "g": g})
    assert got.dtype == np.float16
    ref = korvane.cpu_session(grid_sample_model(x.shape, g.shape)).run(
        None, {"x": x.astype(np.float32), "g": g})[0]
    np.testing.assert_allclose(got.astype(np.float32), ref, rtol=2e-3, atol=2e-3)


def affine_grid_model(size, theta_dtype=T.FLOAT, out_dtype=T.FLOAT, **attrs):
    n, _, h, w = size
    return one_node("AffineGrid", [("theta", theta_dtype, [n, 2, 3]), ("size", T.INT64, [4])],
                    [("y", out_dtype, [n, h, w, 2])], opset=20,
                    initializers=[("size", np.array(size, np.int64))], **attrs)


@pytest.mark.parametrize("align_corners", [0, 1])
def test_affine_grid_matches_cpu(align_corners):
    theta = np.random.default_rng(3).standard_normal((2, 2, 3)).astype(np.float32)
    matches_cpu(affine_grid_model([2, 3, 5, 7], align_corners=align_corners), {"theta": theta})


def test_affine_grid_identity_and_single_column():
    eye = np.array([[[1, 0, 0], [0, 1, 0]]], np.float32)
    run = lambda size, ac: korvane.session(affine_grid_model(size, align_corners=ac)).run(
        None, {"theta": eye})[0]
    y = run([1, 1, 2, 3], 0)
    np.testing.assert_allclose(y[0, 0, :, 0], [-2 / 3, 0, 2 / 3], rtol=1e-6)
    np.testing.assert_allclose(y[0, :, 0, 1], [-0.5, 0.5])
    y = run([1, 1, 2, 3], 1)
    np.testing.assert_allclose(y[0, 0, :, 0], [-1, 0, 1])
    np.testing.assert_allclose(y[0, :, 0, 1], [-1, 1])
    # A single column with align_corners sits at -1, as ONNX's reference
    # linspace(-1, 1, 1) puts it.
    np.testing.assert_allclose(run([1, 1, 2, 1], 1)[0, :, 0, 0], [-1, -1])


def test_affine_grid_fp16_computes_in_fp32():
    theta = np.random.default_rng(4).standard_normal((1, 2, 3)).astype(np.float16)
    sess = korvane.session(affine_grid_model([1, 1, 3, 4], theta_dtype=T.FLOAT16,
                                             out_dtype=T.FLOAT16))
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, {"theta": theta})
    assert got.dtype == np.float16
    ref = korvane.cpu_session(affine_grid_model([1, 1, 3, 4])).run(
        None, {"theta": theta.astype(np.float32)})[0]
    np.testing.assert_allclose(got.astype(np.float32), ref.astype(np.float16).astype(np.float32))


def col2im_model(x_shape, image, block, out_shape, **attrs):
    return one_node("Col2Im", [("x", T.FLOAT, x_shape), ("image", T.INT64, [len(image)]),
                               ("block", T.INT64, [len(block)])],
                    [("y", T.FLOAT, out_shape)], opset=18,
                    initializers=[("image", np.array(image, np.int64)),
                                  ("block", np.array(block, np.int64))], **attrs)


COL2IM = [
    # name, x shape, image, block, output shape, attributes
    ("1d", [1, 2, 4], [5], [2], [1, 1, 5], {}),
    ("1d-pads", [1, 2, 6], [5], [2], [1, 1, 5], {"pads": [1, 1]}),
    ("2d-overlap-batch", [2, 12, 9], [4, 5], [2, 3], [2, 2, 4, 5], {}),
    ("2d-strides-no-overlap", [1, 4, 4], [4, 4], [2, 2], [1, 1, 4, 4], {"strides": [2, 2]}),
    ("2d-all", [1, 18, 6], [6, 7], [3, 3], [1, 2, 6, 7],
     {"strides": [2, 3], "dilations": [2, 1], "pads": [1, 0, 2, 1]}),
    ("3d", [1, 16, 24], [3, 4, 5], [2, 2, 2], [1, 2, 3, 4, 5], {}),
]


@pytest.mark.parametrize("name,xs,image,block,out,attrs", COL2IM, ids=[c[0] for c in COL2IM])
def test_col2im_matches_cpu(name, xs, image, block, out, attrs):
    x = np.random.default_rng(5).standard_normal(xs).astype(np.float32)
    matches_cpu(col2im_model(xs, image, block, out, **attrs), {"x": x})


def test_col2im_with_every_entry_in_the_padding_gives_zeros():
    # The one block position lies in the padding: nothing is scattered.
    model = col2im_model([1, 1, 1], [1], [1], [1, 1, 1], pads=[2, 2], strides=[5])
    y = matches_cpu(model, {"x": np.array([[[3]]], np.float32)})
    np.testing.assert_array_equal(y, np.zeros((1, 1, 1), np.float32))


COL2IM_MISFITS = [
    # name, x shape, image, block, output shape, attributes, failure text
    ("too-few-columns", [1, 2, 3], [5], [2], [1, 1, 5], {}, "has 3 block columns, but"),
    ("too-many-columns", [1, 2, 5], [5], [2], [1, 1, 5], {}, "dilations imply 4"),
    ("2d-columns", [1, 12, 8], [4, 5], [2, 3], [1, 2, 4, 5], {}, "has 8 block columns"),
    ("padded-columns", [1, 1, 2], [1], [1], [1, 1, 1], {"pads": [2, 2]}, "imply 5"),
    ("block-wider-than-image", [1, 3, 1], [1], [3], [1, 1, 1], {},
     "dilated block extent 3 exceeds the padded image extent 1 on spatial axis 0"),
    ("dilated-block", [1, 2, 1], [5], [2], [1, 1, 5], {"dilations": [5]},
     "dilated block extent 6 exceeds the padded image extent 5"),
    ("2d-second-axis", [1, 4, 0], [3, 1], [2, 2], [1, 1, 3, 1], {}, "on spatial axis 1"),
]


@pytest.mark.parametrize("name,xs,image,block,out,attrs,text", COL2IM_MISFITS,
                         ids=[c[0] for c in COL2IM_MISFITS])
def test_col2im_blocks_that_do_not_fit_the_image_fail_as_on_cpu(name, xs, image, block, out,
                                                                attrs, text):
    model = col2im_model(xs, image, block, out, **attrs)
    korvane.assert_fails_as_on_cpu(model, {"x": np.ones(xs, np.float32)}, text)


def max_unpool_model(x_shape, out_shape, **attrs):
    return one_node("MaxUnpool", [("x", T.FLOAT, x_shape), ("i", T.INT64, x_shape)],
                    [("y", T.FLOAT, out_shape)], opset=11, **attrs)


UNPOOL = [
    # name, x shape, output shape, attributes
    ("2d", [1, 1, 2, 2], [1, 1, 4, 4], {"kernel_shape": [2, 2], "strides": [2, 2]}),
    ("2d-pads", [2, 3, 3, 3], [2, 3, 4, 4],
     {"kernel_shape": [2, 2], "strides": [2, 2], "pads": [1, 1, 1, 1]}),
    ("1d", [1, 2, 3], [1, 2, 7], {"kernel_shape": [3], "strides": [2]}),
    ("3d", [1, 1, 2, 2, 2], [1, 1, 4, 4, 4], {"kernel_shape": [2, 2, 2], "strides": [2, 2, 2]}),
]


@pytest.mark.parametrize("name,xs,out,attrs", UNPOOL, ids=[c[0] for c in UNPOOL])
def test_max_unpool_matches_cpu(name, xs, out, attrs):
    rng = np.random.default_rng(6)
    x = rng.standard_normal(xs).astype(np.float32)
    idx = rng.choice(int(np.prod(out)), size=x.size, replace=False).reshape(xs).astype(np.int64)
    matches_cpu(max_unpool_model(xs, out, **attrs), {"x": x, "i": idx})


def test_max_unpool_repeated_index_keeps_one_value_as_cpu_does():
    # Overlapping pool windows report one maximum twice: it is placed once.
    x = np.array([[[[5, 5], [3, 4]]]], np.float32)
    idx = np.array([[[[0, 0], [8, 15]]]], np.int64)
    got = matches_cpu(max_unpool_model(x.shape, [1, 1, 4, 4], kernel_shape=[2, 2],
                                       strides=[2, 2]), {"x": x, "i": idx})
    assert got.ravel()[0] == 5


BIG = (1 << 32) + 1  # narrowed to int32 it would read as 1, a position in range


@pytest.mark.parametrize("bad, ok", [(15, True), (16, False), (-1, False), (BIG, False),
                                     (-BIG, False)])
def test_max_unpool_index_range(bad, ok):
    # Indices address the 16 elements of the [1, 1, 4, 4] output.
    x = np.array([[[[1, 2], [3, 4]]]], np.float32)
    idx = np.array([[[[0, 5], [10, bad]]]], np.int64)
    m = max_unpool_model(x.shape, [1, 1, 4, 4], kernel_shape=[2, 2], strides=[2, 2])
    korvane.assert_index_range(m, {"x": x, "i": idx}, "I", 0, 15, ok)

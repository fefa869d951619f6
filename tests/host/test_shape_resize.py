"""Resize and Upsample through the real ONNX Runtime: samples moved by a scale
that keeps the extent, the integer output length of align_corners, an empty
input axis, and where the claims stop."""

import numpy as np
import pytest
import onnxruntime as ort
from onnx import TensorProto as T

from support import korvane
from support.korvane import one_node


def resize_model(shape, out_shape, scales=None, sizes=None, opset=19, dtype=T.FLOAT, **attrs):
    inputs = [("x", dtype, shape), ("", T.FLOAT, None)]
    inits = []
    if scales is not None:
        inputs.append(("scales", T.FLOAT, [len(scales)]))
        inits.append(("scales", np.array(scales, np.float32)))
    else:
        inputs.append(("", T.FLOAT, None))
        inputs.append(("sizes", T.INT64, [len(sizes)]))
        inits.append(("sizes", np.array(sizes, np.int64)))
    return one_node("Resize", inputs, [("y", dtype, out_shape)], opset=opset,
                    initializers=inits, **attrs)


CASES = [
    # A scale that keeps the extent (floor(3 * 1.2) = 3) still moves the samples
    # when another axis changes; an unchanged shape is a copy.
    ("linear-1.2-half_pixel", [1, 1, 3, 3], [1, 1, 3, 6], [1, 1, 1.2, 2], None,
     {"mode": "linear"}),
    ("nearest-1.2-asymmetric", [1, 1, 3, 3], [1, 1, 3, 6], [1, 1, 1.2, 2], None,
     {"coordinate_transformation_mode": "asymmetric"}),
    ("linear-1.2-same-shape", [1, 1, 3, 3], [1, 1, 3, 3], [1, 1, 1.2, 1.2], None,
     {"mode": "linear"}),
    # align_corners over the integer output length, as the CPU provider computes it.
    ("linear-align_corners-down", [1, 1, 2, 4], [1, 1, 1, 2], [1, 1, 0.6, 0.6], None,
     {"mode": "linear", "coordinate_transformation_mode": "align_corners"}),
    ("linear-pytorch-sizes", [1, 2, 4, 5], [1, 2, 3, 1], None, [1, 2, 3, 1],
     {"mode": "linear", "coordinate_transformation_mode": "pytorch_half_pixel"}),
    ("nearest-ceil-2d", [3, 4], [7, 9], None, [7, 9], {"nearest_mode": "ceil"}),
]


@pytest.mark.parametrize("name,shape,out,scales,sizes,attrs", CASES, ids=[c[0] for c in CASES])
def test_resize_matches_cpu(name, shape, out, scales, sizes, attrs):
    model = resize_model(shape, out, scales=scales, sizes=sizes, **attrs)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    x = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
    (y,) = sess.run(None, {"x": x})
    (want,) = korvane.cpu_session(model).run(None, {"x": x})
    np.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-6)


def test_fp16_nearest_stays_fp16():
    model = resize_model([1, 1, 2, 2], [1, 1, 4, 4], scales=[1, 1, 2, 2], dtype=T.FLOAT16)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    x = np.array([[[[1, 2], [3, 4]]]], np.float16)
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(y, np.repeat(np.repeat(x, 2, axis=2), 2, axis=3))


def test_an_empty_input_axis_is_never_gathered():
    model = resize_model([1, 1, "h", 4], [1, 1, 4, 4], sizes=[1, 1, 4, 4])
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    with pytest.raises(ort.capi.onnxruntime_pybind11_state.EPFail,
                       match="axis 2 of extent 0 cannot be resampled to 4"):
        sess.run(None, {"x": np.zeros((1, 1, 0, 4), np.float32)})
    (y,) = sess.run(None, {"x": np.ones((1, 1, 2, 4), np.float32)})
    np.testing.assert_array_equal(y, np.ones((1, 1, 4, 4), np.float32))


@pytest.mark.parametrize("scale,claimed", [(1.0000001, True), (1.000001, False)])
def test_batch_scale_tolerance(scale, claimed):
    model = resize_model([1, 1, 2, 2], [1, 1, 4, 4], scales=[scale, 1, 2, 2])
    sess = korvane.session(model)
    (korvane.assert_on_provider if claimed else korvane.assert_on_cpu)(sess, ["n0"])


@pytest.mark.parametrize("mode,dtype,np_t,claimed", [
    ("nearest", T.INT32, np.int32, True), ("nearest", T.BOOL, np.bool_, True),
    ("linear", T.INT32, np.int32, False), ("linear", T.FLOAT, np.float32, True),
])
def test_upsample_types(mode, dtype, np_t, claimed):
    model = one_node("Upsample", [("x", dtype, [1, 1, 2, 2]), ("s", T.FLOAT, [4])],
                     [("y", dtype, [1, 1, 4, 6])], opset=9, mode=mode,
                     initializers=[("s", np.array([1, 1, 2, 3], np.float32))])
    sess = korvane.session(model)
    (korvane.assert_on_provider if claimed else korvane.assert_on_cpu)(sess, ["n0"])
    x = (np.arange(4).reshape(1, 1, 2, 2) % 2).astype(np_t)
    (y,) = sess.run(None, {"x": x})
    if mode == "nearest":
        np.testing.assert_array_equal(y, np.repeat(np.repeat(x, 2, axis=2), 3, axis=3))


def conv_resize_concat(scales, sizes, **attrs):
    """x [1, 8, 12, 10] -> Conv 1x1 (a channels-last result) -> Resize -> a
    second Conv -> Concat of both along the channels; and the input itself
    resized (row-major data). sizes: the spatial sizes, for both Resizes."""
    from onnx import helper, numpy_helper
    rng = np.random.default_rng(3)
    inits = {"w1": rng.standard_normal([16, 8, 1, 1]).astype(np.float32),
             "w2": (rng.standard_normal([4, 16, 3, 3]) * 0.2).astype(np.float32)}
    if scales is not None:
        inits["s"] = np.array(scales, np.float32)
        r_in, rx_in = ["c", "", "s"], ["x", "", "s"]
    else:
        inits["s"] = np.array([1, 16] + sizes, np.int64)
        inits["sx"] = np.array([1, 8] + sizes, np.int64)
        r_in, rx_in = ["c", "", "", "s"], ["x", "", "", "sx"]
    nodes = [
        helper.make_node("Conv", ["x", "w1"], ["c"], name="conv1"),
        helper.make_node("Resize", r_in, ["r"], name="resize", **attrs),
        helper.make_node("Conv", ["r", "w2"], ["c2"], name="conv2", pads=[1, 1, 1, 1]),
        helper.make_node("Concat", ["r", "c2"], ["y"], name="concat", axis=1),
        helper.make_node("Resize", rx_in, ["rx"], name="resize_x", **attrs),
    ]
    F = T.FLOAT
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", F, [1, 8, 12, 10])],
                              [helper.make_tensor_value_info("y", F, None),
                               helper.make_tensor_value_info("rx", F, None)],
                              [numpy_helper.from_array(a, n) for n, a in inits.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 19)])


KERNEL_CASES = [
    ("nearest-x2", [1, 1, 2, 2], None, {}),
    ("nearest-1.5-ceil-asymmetric", [1, 1, 1.5, 1.5], None,
     {"coordinate_transformation_mode": "asymmetric", "nearest_mode": "ceil"}),
    ("linear-x2", [1, 1, 2, 2], None, {"mode": "linear"}),
    ("linear-x4-align_corners", [1, 1, 4, 4], None,
     {"mode": "linear", "coordinate_transformation_mode": "align_corners"}),
    ("linear-down-pytorch", [1, 1, 0.6, 0.75], None,
     {"mode": "linear", "coordinate_transformation_mode": "pytorch_half_pixel"}),
    ("linear-sizes-width-only", None, [12, 23], {"mode": "linear"}),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name,scales,sizes,attrs", KERNEL_CASES, ids=[c[0] for c in KERNEL_CASES])
def test_resize_and_concat_of_conv_results_match_cpu(monkeypatch, threads, name, scales, sizes,
                                                     attrs):
    model = conv_resize_concat(scales, sizes, **attrs)
    monkeypatch.setattr(korvane, "INTRA_OP_THREADS", threads)
    x = np.random.default_rng(threads).standard_normal([1, 8, 12, 10]).astype(np.float32)
    got, want = korvane.run_both(model, {"x": x},
                                 ["conv1", "resize", "conv2", "concat", "resize_x"])
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-5)

"""Slice, Split, SplitToSequence, Pad and CenterCropPad through the real ONNX
Runtime: the clamping rules, empty axes (which must never be read), sizes
computed by earlier nodes, and where the claims stop."""

import numpy as np
import pytest
import onnxruntime as ort
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane
from support.korvane import one_node

I64_MAX = np.iinfo(np.int64).max
I64_MIN = np.iinfo(np.int64).min


def slice_model(shape, starts, ends, axes, steps, out_shape):
    inits = [("starts", np.array(starts, np.int64)), ("ends", np.array(ends, np.int64)),
             ("axes", np.array(axes, np.int64)), ("steps", np.array(steps, np.int64))]
    return one_node("Slice", [("x", T.FLOAT, shape)] + [(n, T.INT64, [len(a)]) for n, a in inits],
                    [("y", T.FLOAT, out_shape)], opset=13, initializers=inits)


SLICES = [
    # (starts, ends, step) on one axis of extent 5, as Python slicing reads them.
    ((0,), (I64_MAX,), 1, slice(0, None, 1)),
    ((I64_MAX,), (I64_MIN,), -1, slice(None, None, -1)),
    ((-1,), (I64_MIN,), -1, slice(None, None, -1)),
    ((-2,), (I64_MAX,), 1, slice(-2, None, 1)),
    ((4,), (-6,), -2, slice(4, None, -2)),
    ((3,), (1,), 1, slice(3, 1, 1)),
    ((0,), (3,), -1, slice(0, 3, -1)),
    ((1,), (5,), 3, slice(1, 5, 3)),
]


@pytest.mark.parametrize("starts,ends,step,want", SLICES, ids=[str(s[3]) for s in SLICES])
def test_slice_clamps_like_python_slicing(starts, ends, step, want):
    x = np.arange(10, dtype=np.float32).reshape(5, 2)
    sess = korvane.session(slice_model([5, 2], starts, ends, [0], [step], None))
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(y, x[want])


I32_MAX = np.iinfo(np.int32).max
I32_MIN = np.iinfo(np.int32).min

# Starts, ends and steps at the ends of their ranges, over axes of extent 4
# and 5; steps past the extent select one element.
EXTREME_SLICES = [
    ([I64_MIN, 0], [I64_MAX, 5], [I32_MAX, 1]),
    ([I64_MAX, 0], [I64_MIN, 5], [I32_MIN, 1]),
    ([I64_MAX, I64_MIN], [I64_MIN, I64_MAX], [-I32_MAX, I32_MAX]),
    ([2, -1], [I64_MAX, I64_MIN], [I32_MAX - 1, -2]),
    ([I64_MIN, 3], [I64_MIN, I64_MAX], [1, I32_MAX]),
    ([-3, I64_MAX], [I64_MAX, -2], [3, -I32_MAX]),
]


@pytest.mark.parametrize("starts,ends,steps", EXTREME_SLICES)
def test_slice_with_extreme_starts_ends_and_steps_matches_the_cpu_provider(starts, ends, steps):
    x = np.arange(20, dtype=np.float32).reshape(4, 5)
    model = slice_model([4, 5], starts, ends, [0, 1], steps, None)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    (want,) = korvane.cpu_session(model).run(None, {"x": x})
    assert y.shape == want.shape
    np.testing.assert_array_equal(y, want)


@pytest.mark.parametrize("step", [1, -1])
def test_slice_of_an_empty_axis_stays_empty(step):
    x = np.zeros((0, 3), np.float32)
    sess = korvane.session(slice_model([0, 3], [0, 0], [5, 2], [0, 1], [step, 1], None))
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    assert y.shape == (0, 2)


def test_two_reversed_axes_and_negative_axes():
    x = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    sess = korvane.session(slice_model([2, 3, 4], [-1, 2], [I64_MIN, 0], [-1, 1], [-2, -1], None))
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(y, x[:, 2:0:-1, ::-2])


def test_slice_bounds_computed_by_an_earlier_node():
    # starts/ends come from an Add on the provider: read on the host at Compute.
    nodes = [helper.make_node("Add", ["s", "zero"], ["starts"], name="add_s"),
             helper.make_node("Add", ["e", "zero"], ["ends"], name="add_e"),
             helper.make_node("Slice", ["x", "starts", "ends"], ["y"], name="slice")]
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info("x", T.FLOAT, [4, 6]),
         helper.make_tensor_value_info("s", T.INT64, [2]),
         helper.make_tensor_value_info("e", T.INT64, [2])],
        [helper.make_tensor_value_info("y", T.FLOAT, None)],
        initializer=[numpy_helper.from_array(np.zeros(2, np.int64), "zero")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["add_s", "add_e", "slice"])
    x = np.arange(24, dtype=np.float32).reshape(4, 6)
    for s, e in [([1, 0], [3, 6]), ([0, -3], [4, -1]), ([2, 2], [2, 5])]:
        (y,) = sess.run(None, {"x": x, "s": np.array(s, np.int64), "e": np.array(e, np.int64)})
        np.testing.assert_array_equal(y, x[s[0]:e[0], s[1]:e[1]])


def split_model(shape, outs, sizes=None, axis=0, opset=13):
    inputs = [("x", T.FLOAT, shape)]
    inits = []
    if sizes is not None:
        inits = [("split", np.array(sizes, np.int64))]
        inputs.append(("split", T.INT64, [len(sizes)]))
    return one_node("Split", inputs, [(f"y{i}", T.FLOAT, None) for i in range(outs)],
                    opset=opset, initializers=inits, axis=axis)


def test_split_sizes_with_an_empty_part_and_negative_axis():
    x = np.arange(12, dtype=np.float32).reshape(2, 6)
    sess = korvane.session(split_model([2, 6], 3, sizes=[1, 0, 5], axis=-1))
    korvane.assert_on_provider(sess, ["n0"])
    got = sess.run(None, {"x": x})
    for g, w in zip(got, np.split(x, [1, 1], axis=1)):
        np.testing.assert_array_equal(g, w)


def test_split_of_a_dynamic_extent_into_one_part():
    sess = korvane.session(split_model([2, "n"], 1, axis=1))
    korvane.assert_on_provider(sess, ["n0"])
    x = np.arange(10, dtype=np.float32).reshape(2, 5)
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(y, x)


def test_split_to_sequence_stays_on_cpu():
    model = one_node("SplitToSequence", [("x", T.FLOAT, [4, 2])], [("s", T.FLOAT, None)],
                     opset=24, axis=0)
    model.graph.output[0].CopyFrom(helper.make_tensor_sequence_value_info("s", T.FLOAT, None))
    sess = korvane.session(model)
    korvane.assert_on_cpu(sess, ["n0"])
    (parts,) = sess.run(None, {"x": np.ones((4, 2), np.float32)})
    assert len(parts) == 4


def pad_model(shape, pads, mode, axes=None, value=None, dtype=T.FLOAT):
    np_t = np.float32 if dtype == T.FLOAT else np.int32
    inputs = [("x", dtype, shape), ("pads", T.INT64, [len(pads)])]
    names = ["x", "pads"]
    inits = [("pads", np.array(pads, np.int64))]
    if value is not None:
        inits.append(("value", np.array(value, np_t)))
        inputs.append(("value", dtype, []))
    if axes is not None:
        if value is None:
            inputs.append(("", dtype, []))
        inits.append(("axes", np.array(axes, np.int64)))
        inputs.append(("axes", T.INT64, [len(axes)]))
    return one_node("Pad", inputs, [("y", dtype, None)], opset=19, initializers=inits, mode=mode)


PADS = [
    ("constant", [1, 2], None, 7.5, np.pad(np.arange(1, 4, dtype=np.float32), (1, 2),
                                           constant_values=7.5)),
    ("edge", [2, 1], None, None, np.array([1, 1, 1, 2, 3, 3], np.float32)),
    ("wrap", [2, 1], None, None, np.array([2, 3, 1, 2, 3, 1], np.float32)),
    ("wrap", [4, 0], None, None, np.array([3, 1, 2, 3, 1, 2, 3], np.float32)),
    ("reflect", [2, 2], None, None, np.array([3, 2, 1, 2, 3, 2, 1], np.float32)),
    ("constant", [1, 1], [-1], None, np.array([0, 1, 2, 3, 0], np.float32)),
]


@pytest.mark.parametrize("mode,pads,axes,value,want", PADS,
                         ids=[f"{p[0]}-{p[1]}" for p in PADS])
def test_pad_modes(mode, pads, axes, value, want):
    sess = korvane.session(pad_model([3], pads, mode, axes, value))
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": np.arange(1, 4, dtype=np.float32)})
    np.testing.assert_array_equal(y, want)


@pytest.mark.parametrize("mode", ["edge", "wrap"])
def test_edge_and_wrap_padding_of_an_empty_axis_fail_cleanly(mode):
    # There is nothing to copy from, and wrap's remainder would divide by 0.
    sess = korvane.session(pad_model([0, 2], [1, 0, 1, 0], mode))
    korvane.assert_on_provider(sess, ["n0"])
    with pytest.raises(ort.capi.onnxruntime_pybind11_state.EPFail, match="needs a non-empty axis"):
        sess.run(None, {"x": np.zeros((0, 2), np.float32)})
    # Padding only the non-empty axis is fine.
    sess = korvane.session(pad_model([0, 2], [0, 1, 0, 1], mode))
    (y,) = sess.run(None, {"x": np.zeros((0, 2), np.float32)})
    assert y.shape == (0, 4)


def test_pad_of_an_empty_tensor_gives_zeros():
    sess = korvane.session(pad_model([0, 3], [0, 0, 0, 0], "constant"))
    (y,) = sess.run(None, {"x": np.zeros((0, 3), np.float32)})
    assert y.shape == (0, 3)


def test_negative_pads_stay_on_cpu():
    sess = korvane.session(pad_model([4], [-1, 1], "constant"))
    korvane.assert_on_cpu(sess, ["n0"])


@pytest.mark.parametrize("shape,targets,axes", [
    ([1, 5], [3], [1]), ([2, 7], [4], [-1]), ([3, 3], [6], [0]), ([4, 4], [2, 6], None),
    ([5, 2], [0], [0]),
])
def test_center_crop_pad_matches_cpu(shape, targets, axes):
    out = list(shape)
    for t, a in zip(targets, axes if axes is not None else range(len(shape))):
        out[a] = t
    attrs = {} if axes is None else {"axes": axes}
    model = one_node("CenterCropPad", [("x", T.FLOAT, shape), ("t", T.INT64, [len(targets)])],
                     [("y", T.FLOAT, out)], opset=18,
                     initializers=[("t", np.array(targets, np.int64))], **attrs)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    (y,) = sess.run(None, {"x": x})
    (want,) = korvane.cpu_session(model).run(None, {"x": x})
    np.testing.assert_array_equal(y, want)

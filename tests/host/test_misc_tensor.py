"""OneHot, Trilu, Scatter, Det, NonZero and Unique through the real ONNX
Runtime, compared with its CPU provider: the claimed forms, index values
outside their range, Trilu offsets beyond the matrix and Scatter indices
outside the data. (ONNX Runtime turns Constant nodes into
initializers when it loads a graph; tests/unit/misc_tensor_test.cpp covers
Constant.)"""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper

from support import korvane

RNG = np.random.default_rng(11)


def run(m, feeds):
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    return sess.run(None, feeds)


def compare(m, feeds, tol=0.0):
    got = run(m, feeds)
    want = korvane.cpu_session(m).run(None, feeds)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=tol, atol=tol)
    return got


# ---- OneHot ------------------------------------------------------------------------

def one_hot(indices, depth, out_shape, index_type=T.INT64, values_type=T.FLOAT, **attrs):
    return korvane.one_node(
        "OneHot", [("i", index_type, list(indices.shape)), ("d", T.INT64, []),
                   ("v", values_type, [2])],
        [("y", values_type, out_shape)], opset=11,
        initializers=[("d", np.array(depth, np.int64))], **attrs)


def one_hot_reference(indices, depth, values, axis):
    idx = np.where(indices < 0, indices + depth, indices)
    hot = np.expand_dims(idx, axis) == np.arange(depth).reshape(
        [depth if d == (axis % (indices.ndim + 1)) else 1 for d in range(indices.ndim + 1)])
    return np.where(hot, values[1], values[0])


@pytest.mark.parametrize("indices, index_type, axis, out_shape", [
    # -1 counts from the end, 3 and -4 are outside [-3, 2] and stay all off.
    (np.array([1, -1, 3, -4, 0], np.int64), T.INT64, -1, [5, 3]),
    (np.array([[2, 0], [-3, 1]], np.int64), T.INT64, 0, [3, 2, 2]),
    (np.array([[2, 0], [-3, 1]], np.int32), T.INT32, 1, [2, 3, 2]),
])
def test_one_hot_positions(indices, index_type, axis, out_shape):
    values = np.array([-1.5, 4.0], np.float32)
    m = one_hot(indices, 3, out_shape, index_type=index_type, axis=axis)
    (y,) = run(m, {"i": indices, "v": values})
    np.testing.assert_array_equal(y, one_hot_reference(indices, 3, values, axis))
    if index_type == T.INT64:  # the CPU provider's kernels take int64 indices here
        compare(m, {"i": indices, "v": values})


def test_one_hot_integer_values():
    indices = np.array([0, 2, 5], np.int64)
    m = one_hot(indices, 6, [3, 6], values_type=T.INT32)
    (y,) = run(m, {"i": indices, "v": np.array([0, 9], np.int32)})
    assert y.dtype == np.int32
    assert y.tolist() == [[9, 0, 0, 0, 0, 0], [0, 0, 9, 0, 0, 0], [0, 0, 0, 0, 0, 9]]


# ---- Trilu -------------------------------------------------------------------------

def trilu(shape, onnx_type, k=None, **attrs):
    inputs = [("x", onnx_type, shape)]
    inits = []
    if k is not None:
        inputs.append(("k", T.INT64, []))
        inits.append(("k", np.array(k, np.int64)))
    return korvane.one_node("Trilu", inputs, [("y", onnx_type, shape)], opset=14,
                            initializers=inits, **attrs)


@pytest.mark.parametrize("upper", [0, 1])
@pytest.mark.parametrize("k", [None, -1, 2, 7, -9, 2**33 + 1, -(2**33), 2**63 - 1, -(2**63)])
def test_trilu_offsets_match_cpu(upper, k):
    # Offsets beyond the matrix keep all or nothing, as ONNX Runtime gives them,
    # whatever their low 32 bits are.
    x = RNG.standard_normal((2, 4, 5)).astype(np.float32)
    compare(trilu([2, 4, 5], T.FLOAT, k, upper=upper), {"x": x})


def test_trilu_bool_and_empty():
    x = RNG.integers(0, 2, (3, 4)).astype(np.bool_)
    compare(trilu([3, 4], T.BOOL, -1, upper=0), {"x": x})
    compare(trilu([0, 5], T.INT64, 1), {"x": np.zeros((0, 5), np.int64)})


# ---- Scatter -----------------------------------------------------------------------

def scatter(data_shape, idx_shape, **attrs):
    return korvane.one_node(
        "Scatter", [("data", T.FLOAT, data_shape), ("idx", T.INT64, idx_shape),
                    ("upd", T.FLOAT, idx_shape)],
        [("y", T.FLOAT, data_shape)], opset=10, **attrs)


@pytest.mark.parametrize("data_shape, idx, axis", [
    ([3, 4], np.array([[0, -1], [2, -3]], np.int64), 1),  # negatives count from the end
    ([3, 4], np.array([[2, 0, 1, -1]], np.int64), 0),
    # Indices shorter than the data on the other axis write only its leading part.
    ([4, 3], np.array([[1], [0], [2]], np.int64), 1),
])
def test_scatter_matches_cpu(data_shape, idx, axis):
    m = scatter(data_shape, list(idx.shape), axis=axis)
    feeds = {"data": RNG.standard_normal(data_shape).astype(np.float32), "idx": idx,
             "upd": RNG.standard_normal(idx.shape).astype(np.float32)}
    compare(m, feeds)


BIG = (1 << 32) + 1  # narrowed to int32 it would read as 1, an index in range


@pytest.mark.parametrize("bad, ok", [(-3, True), (3, False), (-4, False), (BIG, False),
                                     (-BIG, False)])
def test_scatter_index_range(bad, ok):
    # Indices along axis 1 of [2, 3] data lie in [-3, 2].
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    idx = np.array([[2, 1, 0], [0, -1, bad]], np.int64)
    feeds = {"data": data, "idx": idx, "upd": -np.ones((2, 3), np.float32)}
    korvane.assert_index_range(scatter([2, 3], [2, 3], axis=1), feeds, "indices", -3, 2, ok)


def test_scatter_rejects_an_axis_outside_the_data():
    m = scatter([2, 3], [2, 3], axis=2)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    feeds = {"data": np.zeros((2, 3), np.float32), "idx": np.zeros((2, 3), np.int64),
             "upd": np.zeros((2, 3), np.float32)}
    with pytest.raises(Exception, match="axis 2 is out of range"):
        sess.run(None, feeds)


# ---- Det ---------------------------------------------------------------------------

def det(shape, onnx_type=T.FLOAT):
    return korvane.one_node("Det", [("x", onnx_type, shape)], [("y", onnx_type, shape[:-2])],
                            opset=22)


@pytest.mark.parametrize("x, want", [
    ([[0, 1], [1, 0]], -1.0),  # one row swap
    ([[1, 2], [2, 4]], 0.0),   # singular
    ([[0, 1, 2], [0, 3, 4], [0, 5, 6]], 0.0),  # zero first column
    ([[2, 0, 0], [0, 3, 0], [1, 1, 4]], 24.0),
])
def test_det_values(x, want):
    x = np.array(x, np.float32)
    (y,) = run(det(list(x.shape)), {"x": x})
    assert y.shape == ()
    assert float(y) == pytest.approx(want, abs=1e-6)


@pytest.mark.parametrize("shape, dtype, onnx_type, tol", [
    ([3, 2, 2], np.float32, T.FLOAT, 1e-5),
    ([2, 3, 5, 5], np.float32, T.FLOAT, 1e-4),
    ([4, 4], np.float16, T.FLOAT16, 1e-2),
])
def test_det_matches_cpu(shape, dtype, onnx_type, tol):
    x = RNG.standard_normal(shape).astype(dtype)
    compare(det(shape, onnx_type), {"x": x}, tol=tol)


# ---- NonZero -----------------------------------------------------------------------

@pytest.mark.parametrize("x", [
    np.array([[1, 0], [0, 3]], np.float32),
    np.zeros((2, 3, 4), np.int32),
    (RNG.standard_normal((3, 4, 5)) > 0.3).astype(np.bool_),
    np.array([0, 7, 0, -2, 0, 0, 1], np.int64),
])
def test_nonzero_matches_cpu(x):
    onnx_type = {np.float32: T.FLOAT, np.int32: T.INT32, np.bool_: T.BOOL,
                 np.int64: T.INT64}[x.dtype.type]
    m = korvane.one_node("NonZero", [("x", onnx_type, list(x.shape))],
                         [("y", T.INT64, [x.ndim, None])], opset=13)
    (y,) = compare(m, {"x": x})
    np.testing.assert_array_equal(y, np.array(np.nonzero(x)))


# ---- Unique ------------------------------------------------------------------------

UNIQUE_OUTS = ["y", "indices", "inverse", "counts"]


def unique(x_shape, onnx_type=T.FLOAT, outputs=UNIQUE_OUTS, **attrs):
    types = {"y": onnx_type}
    node = helper.make_node("Unique", ["x"], outputs, name="n0", **attrs)
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("x", onnx_type, x_shape)],
        [helper.make_tensor_value_info(o, types.get(o, T.INT64), [None]) for o in outputs if o])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])


@pytest.mark.parametrize("is_sorted, want", [
    (1, ([1, 2, 3, 4], [1, 0, 3, 4], [1, 0, 0, 2, 3, 2], [2, 1, 2, 1])),
    (0, ([2, 1, 3, 4], [0, 1, 3, 4], [0, 1, 1, 2, 3, 2], [1, 2, 2, 1])),
])
def test_unique_example(is_sorted, want):
    x = np.array([2, 1, 1, 3, 4, 3], np.int64)
    got = compare(unique([6], T.INT64, sorted=is_sorted), {"x": x})
    assert [g.tolist() for g in got] == list(want)


@pytest.mark.parametrize("x, onnx_type", [
    (RNG.integers(-3, 4, (4, 5)).astype(np.int64), T.INT64),  # flattened row-major
    (np.round(RNG.standard_normal((3, 7)), 1).astype(np.float32), T.FLOAT),
])
@pytest.mark.parametrize("is_sorted", [0, 1])
def test_unique_matches_cpu(x, onnx_type, is_sorted):
    compare(unique(list(x.shape), onnx_type, sorted=is_sorted), {"x": x})


def test_unique_int32_matches_numpy():
    # The CPU provider has no int32 Unique kernel.
    x = RNG.integers(-3, 4, (4, 5)).astype(np.int32)
    y, indices, inverse, counts = run(unique([4, 5], T.INT32), {"x": x})
    want = np.unique(x.reshape(-1), return_index=True, return_inverse=True, return_counts=True)
    assert y.dtype == np.int32
    for g, w in zip((y, indices, inverse, counts), want):
        np.testing.assert_array_equal(g, w.reshape(-1))


def test_unique_signed_zero_and_nan_groups():
    # -0.0 and +0.0 form one group (the first occurrence's value), as on the
    # CPU provider; equal NaNs form one group, sorted after every number (the
    # CPU provider folds the whole input into one NaN group instead).
    x = np.array([np.nan, -0.0, 2.0, 0.0, np.nan, -1.0, 0.0], np.float32)
    y, indices, inverse, counts = run(unique([7]), {"x": x})
    np.testing.assert_array_equal(y[:3], [-1.0, 0.0, 2.0])
    assert np.signbit(y[1]) and np.isnan(y[3])
    assert indices.tolist() == [5, 1, 2, 0]
    assert inverse.tolist() == [3, 1, 2, 1, 3, 0, 1]
    assert counts.tolist() == [1, 3, 1, 2]
    zeros = np.array([0.0, 2.0, -0.0, -1.0, 0.0], np.float32)
    for s in (0, 1):
        compare(unique([5], sorted=s), {"x": zeros})


def test_unique_binds_only_named_outputs():
    x = np.array([5, 5, 1], np.int64)
    y, inverse = run(unique([3], T.INT64, outputs=["y", "", "inverse"]), {"x": x})
    assert y.tolist() == [1, 5] and inverse.tolist() == [1, 1, 0]


def test_unique_of_an_empty_input():
    got = compare(unique([0, 3]), {"x": np.zeros((0, 3), np.float32)})
    assert [g.shape for g in got] == [(0,)] * 4


def test_host_computed_operators_inside_a_compiled_graph():
    # The host reads keep the graph out of the general compiled path; repeated
    # runs give the same values as the CPU provider.
    nodes = [helper.make_node("Add", ["x", "x"], ["a"], name="add"),
             helper.make_node("Det", ["a"], ["d"], name="n0"),
             helper.make_node("NonZero", ["a"], ["nz"], name="nz"),
             helper.make_node("Unique", ["d"], ["u"], name="u")]
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", T.FLOAT, [3, 2, 2])],
        [helper.make_tensor_value_info("d", T.FLOAT, [3]),
         helper.make_tensor_value_info("nz", T.INT64, [3, None]),
         helper.make_tensor_value_info("u", T.FLOAT, [None])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 22)])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["add", "n0", "nz", "u"])
    cpu = korvane.cpu_session(m)
    for _ in range(3):
        x = np.round(RNG.standard_normal((3, 2, 2)), 0).astype(np.float32)
        for g, w in zip(sess.run(None, {"x": x}), cpu.run(None, {"x": x})):
            np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-5)

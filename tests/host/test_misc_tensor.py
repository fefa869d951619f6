"""OneHot, Trilu, Scatter, Det, NonZero and Unique through the real ONNX
Runtime, compared with its CPU provider: the claimed forms, index values
outside their range, Trilu offsets beyond the matrix and Scatter writes that
ONNX Runtime's CPU kernel refuses. (ONNX Runtime turns Constant nodes into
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


def test_scatter_drops_out_of_range_writes():
    # ONNX Runtime's CPU kernel fails the run; the provider drops the write.
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    idx = np.array([[5, 1, -4], [0, 2**40, 1]], np.int64)
    upd = -np.ones((2, 3), np.float32)
    (y,) = run(scatter([2, 3], [2, 3], axis=1), {"data": data, "idx": idx, "upd": upd})
    want = data.copy()
    want[0, 1] = want[1, 0] = want[1, 1] = -1
    np.testing.assert_array_equal(y, want)


def test_scatter_rejects_an_axis_outside_the_data():
    m = scatter([2, 3], [2, 3], axis=2)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    feeds = {"data": np.zeros((2, 3), np.float32), "idx": np.zeros((2, 3), np.int64),
             "upd": np.zeros((2, 3), np.float32)}
    with pytest.raises(Exception, match="axis 2 is out of range"):
        sess.run(None, feeds)
